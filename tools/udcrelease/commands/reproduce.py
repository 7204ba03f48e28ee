"""scripts/release reproduce <sources.tar>: in a clone of the release's
commit, builds the package from that archive alone: with an empty cache of
its own, with no network (it never asks for one; the test command runs it
with the network cut off), with no freshness check and no decision from
today's date. It compares the zip, and the Chocolatey package where the
release has one, with those the SHA256SUMS beside the archive names; for a
signed release, with the published signatures attached."""

import json
import os
import shutil
import tempfile
from pathlib import Path

from .. import chocolatey
from ..authenticode import windows_subject
from ..build_env import scrub_environment
from ..build_package import make
from ..clone import ROOT, commit_of_tree, git
from ..debian_packages import installed_version
from ..digests import listed_sums, sha256
from ..failure import Failure, say
from ..openssl_lock import LOCK, read_lock, toolchain_versions
from ..provenance import repository_of
from ..release_folder import SIGNATURE, SIGNATURES, only_zip, provenance_name
from ..signed_package import with_signature
from ..sources import unpack_checked
from ..zips import first_difference

HELP = ("in a clone of a release's commit, rebuild its package from its sources archive alone (no network, no date "
        "checks) and compare the zip and the Chocolatey package with the SHA256SUMS beside the archive; for a signed "
        "release, with its published signatures attached")


def arguments(parser):
    parser.add_argument("sources", help="the release's upgrade-data-check-<version>-sources.tar")
    parser.add_argument("--cafile", metavar="FILE", default=os.environ.get("UDC_SIGN_CAFILE") or None,
                        help="for a signed release whose publisher's CA the system does not know: that CA's "
                             "certificate (default: $UDC_SIGN_CAFILE, else the system's CAs)")


def published_sums(folder):
    """{file name: SHA-256} of the SHA256SUMS in folder."""
    return listed_sums(folder, ": keep the release's SHA256SUMS beside its sources archive, so that the rebuild "
                               "can be compared with what was published")


def release_provenance(folder, published):
    """The release's own provenance, <zip>.intoto.jsonl, once it is the file
    the SHA256SUMS beside it names; None when that SHA256SUMS lists none."""
    name = provenance_name(only_zip(published, "the SHA256SUMS beside the sources archive"))
    if name not in published:
        return None
    path = Path(folder) / name
    if not path.is_file() or sha256(path) != published[name]:
        raise Failure(f"{path}, which the SHA256SUMS beside the sources archive lists, is missing or not the file "
                      "it names: keep the release's folder as it was published")
    return path


def toolchain_differences(statement):
    """The toolchain packages installed here whose versions differ from the
    OpenSSL lock's, or from those that the release's provenance records."""
    recorded = {"packaging/inputs.lock": toolchain_versions(read_lock(LOCK)["toolchain"])}
    if statement:
        recorded[statement.name] = {d["name"]: d["annotations"]["version"]
                                    for d in provenance_of(statement)["buildDefinition"]["resolvedDependencies"]
                                    if d.get("uri", "").startswith("pkg:deb/")}
    differences = []
    for where, packages in recorded.items():
        for name, version in sorted(packages.items()):
            try:
                here = installed_version(name)
            except Failure:
                here = "not installed"
            if here != version:
                differences.append((name, here, version, where))
    return differences


def provenance_of(statement):
    """The predicate of a release's provenance file."""
    try:
        return json.loads(Path(statement).read_text(encoding="utf-8").splitlines()[0])["predicate"]
    except (ValueError, KeyError, IndexError):
        raise Failure(f"{statement} is not a release's provenance (one in-toto statement on one line)")


def compare(made_zip, made_name, folder):
    """None when the rebuilt zip is the published one; else what differs."""
    published = published_sums(folder)
    if made_name not in published:
        return f"the SHA256SUMS beside the sources archive lists no {made_name}: it is another version's"
    if sha256(made_zip) == published[made_name]:
        return None
    beside = Path(folder) / made_name
    where = ""
    if beside.is_file() and sha256(beside) == published[made_name]:
        where = f"; the first file that differs: {first_difference(made_zip, beside)}"
    return f"the rebuilt {made_name} is not the published one (SHA-256 {sha256(made_zip)}, not {published[made_name]}){where}"


def compare_package(made_folder, published):
    """None when the rebuilt Chocolatey package is the one the release's
    SHA256SUMS names (or the release has none); else what differs."""
    name = chocolatey.listed(published)
    if name is None:
        return None
    if not (Path(made_folder) / name).is_file():
        return f"the rebuild made no {name}, which the SHA256SUMS beside the sources archive lists"
    made = sha256(Path(made_folder) / name)
    if made != published[name]:
        return f"the rebuilt {name} is not the published one (SHA-256 {made}, not {published[name]})"
    return None


def epoch_of(statement, commit):
    """The package's time: the release's provenance's SOURCE_DATE_EPOCH, else the commit's."""
    if statement:
        value = provenance_of(statement)["buildDefinition"].get("internalParameters", {}).get("SOURCE_DATE_EPOCH")
        if value:
            return int(value)
    return int(git(ROOT, "log", "-1", "--format=%ct", commit))


def refuse_other_toolchain(statement):
    """Stops before anything is built when a toolchain package here is not
    the version the lock or the release's provenance records: another version
    builds other bytes, and the lock's cross-compiler is what OpenSSL's
    cached build is checked against."""
    differences = toolchain_differences(statement)
    if differences:
        named = "; ".join(f"{package} {here} here, {version} in {where}" for package, here, version, where in differences)
        wanted = " ".join(sorted({f"https://snapshot.debian.org/binary/{package}/" for package, *_ in differences}))
        raise Failure(f"not rebuilt: this machine's toolchain is not the release's ({named}); install the recorded "
                      f"versions (Debian 12's archive while it keeps them, else {wanted}) and run this again")


def run(args):
    tar_path = Path(args.sources).resolve()
    cafile = args.cafile
    if not tar_path.is_file():
        raise Failure(f"{tar_path} is missing")
    folder = tar_path.parent
    published = published_sums(folder)
    if published.get(tar_path.name) != sha256(tar_path):
        raise Failure(f"{tar_path.name} is not the sources archive the SHA256SUMS beside it names")
    statement = release_provenance(folder, published)
    refuse_other_toolchain(statement)
    commit, _ = commit_of_tree(False)
    dropped = scrub_environment()
    if dropped:
        say("reproduce", f"the build does not see these variables: {' '.join(dropped)}")
    lock = read_lock(LOCK)
    root = ROOT / "build" / "reproduce"
    cache = Path(tempfile.mkdtemp(prefix="udc-reproduce-cache."))
    try:
        unpack_checked(tar_path, lock, cache)
        # An empty cache of its own, holding only the archive's files.
        os.environ["UDC_CACHE_DIR"] = str(cache)
        say("reproduce", f"building {commit[:12]} from {tar_path.name} alone, in {root} (no network, no date checks)")
        # The repository the release named goes into its Chocolatey package.
        repository = repository_of(statement) if statement else ""
        dist, name, _ = make(commit, "", root, epoch_of(statement, commit), rebuild=True, repository=repository)
    finally:
        shutil.rmtree(cache, ignore_errors=True)
    made = dist / f"{name}.zip"
    made_folder = dist
    if SIGNATURE in published:
        # A signed release: its published signatures, attached to the rebuilt
        # files, must give the signed package.
        for signature in SIGNATURES:
            if signature not in published or published[signature] != (
                    sha256(folder / signature) if (folder / signature).is_file() else None):
                raise Failure(f"{folder / signature}, which a signed release's SHA256SUMS lists, is missing or not "
                              "the file it names: keep it with the signed release")
        made = root / "signed" / f"{name}.zip"
        made.parent.mkdir()
        with tempfile.TemporaryDirectory(prefix="udc-reproduce-signed.") as work:
            subject, epoch = with_signature(dist / f"{name}.zip", folder, made, work, cafile)
        made_folder = made.parent
        if chocolatey.listed(published):
            chocolatey.package(made_folder, made.name, epoch, repository, windows_subject(subject))
    problem = compare(made, f"{name}.zip", folder) or compare_package(made_folder, published)
    if problem:
        raise Failure(problem)
    kind = "signed " if SIGNATURE in published else ""
    package = chocolatey.listed(published)
    say("reproduce", f"the same {kind}{name}.zip: SHA-256 {sha256(made)}, as published"
                     + (f"; and the same {package}: SHA-256 {published[package]}" if package else ""))
