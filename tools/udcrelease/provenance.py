"""The release's provenance: dist/<zip>.intoto.jsonl, one in-toto Statement v1
whose predicate is SLSA provenance v1. It is SLSA Build L1: written by the
release program on the maintainer's machine, unsigned, so it says how the
package was made and from what, and proves nothing about who made it.

It names the zip and its .exe by SHA-256, and the Chocolatey package that
embeds the zip; the commit (by digest only when
the tree was that commit), the version and the repository; the package's time and the environment variables the build may
see; every input archive by digest; and the Debian toolchain packages with
their versions, which a rebuild needs (scripts/release reproduce compares
this machine's with them). The same inputs give the same bytes."""

import hashlib
import json
import zipfile
from pathlib import Path

from . import project
from .project import PROGRAMS
from .build_env import BUILD_VARIABLE_PREFIXES, BUILD_VARIABLES
from .clone import ROOT
from .debian_packages import MINGW_BINUTILS, MINGW_GCC, MINGW_GXX, MINGW_RUNTIME, deb_purl, installed_version
from .digests import sha256
from .failure import Failure
from .debian_archive import DEBIAN_ARCHIVES, SUITES
from .node import validate_schema
from .sources import inputs, npm_address

STATEMENT = "https://in-toto.io/Statement/v1"
PREDICATE = "https://slsa.dev/provenance/v1"
# The Debian packages that make the .exe's bytes: the cross-compilers and
# their runtime, the JSON header library, and the build tools.
RECORDED_PACKAGES = [MINGW_GCC, MINGW_GXX, MINGW_BINUTILS, MINGW_RUNTIME, "nlohmann-json3-dev", "cmake", "ninja-build",
                      "patch", "perl", "make"]
# What attaches the signature in a signed package.
SIGNING_TOOL = "osslsigncode"


def subjects(zip_name, zip_sha, programs, packages=()):
    """What the statement is about: the zip, its two programs ({file:
    SHA-256}) and the packages that embed the zip ((name, SHA-256) each)."""
    return [{"name": zip_name, "digest": {"sha256": zip_sha}},
            *({"name": name, "digest": {"sha256": programs[name]}} for name in PROGRAMS),
            *({"name": name, "digest": {"sha256": digest}} for name, digest in packages)]


def statement(zip_name, zip_sha, programs, commit, version, epoch, lock, repository, packages=()):
    """The statement, as one line of JSON. A tree with uncommitted changes
    (commit ends in -dirty) is no commit's: it names no source digest."""
    dependencies = []
    if commit.endswith("-dirty"):
        uncommitted = (f"the tree had uncommitted changes on top of {commit.removesuffix('-dirty')}: no commit holds "
                       "it, so no source is named by digest")
    else:
        uncommitted = None
        source = {"name": "the source", "digest": {"gitCommit": commit}}
        if repository:
            source["uri"] = f"git+{repository}@{commit}"
        dependencies.append(source)
    archive = DEBIAN_ARCHIVES[SUITES[lock["suite"]]]
    for name, digest, folder in inputs(lock):
        uri = npm_address() if folder == "npm" else f"https://{archive}/{lock['directory']}/{name}"
        dependencies.append({"name": name, "uri": uri, "digest": {"sha256": digest}})
    for package in RECORDED_PACKAGES:
        version_here = installed_version(package)
        dependencies.append({"name": package, "uri": deb_purl(package, version_here),
                             "annotations": {"version": version_here}})
    build_type = (f"{repository}/blob/{commit}/{project.BUILD_PAGE}" if repository and not uncommitted
                  else f"urn:{project.NAME}:{project.BUILD_PAGE}")
    body = {
        "_type": STATEMENT,
        "subject": subjects(zip_name, zip_sha, programs, packages),
        "predicateType": PREDICATE,
        "predicate": {
            "buildDefinition": {
                "buildType": build_type,
                "externalParameters": {"repository": repository or "(not named: UDC_REPOSITORY_URL was not set)",
                                       "commit": commit, "version": version,
                                       **({"uncommitted": uncommitted} if uncommitted else {})},
                "internalParameters": {
                    "SOURCE_DATE_EPOCH": str(epoch),
                    "environment": sorted(BUILD_VARIABLES) + [f"{p}*" for p in BUILD_VARIABLE_PREFIXES]},
                "resolvedDependencies": dependencies,
            },
            "runDetails": {
                "builder": {"id": f"urn:{project.NAME}:builder:scripts-release-package:local"},
                "metadata": {},
            },
        },
    }
    return json.dumps(body, separators=(",", ":"), ensure_ascii=False) + "\n"


def signed_statement(text, zip_name, zip_sha, programs, signatures, packages=()):
    """The statement for the signed package: the same build with the signed
    zip and .exe (and the packages that embed it) as its subject, and what their bytes also come from, the
    published detached signatures ((name, SHA-256) each) and the osslsigncode
    that attached them."""
    body = json.loads(text)
    body["subject"] = subjects(zip_name, zip_sha, programs, packages)
    signer = installed_version(SIGNING_TOOL)
    body["predicate"]["buildDefinition"]["resolvedDependencies"] += [
        *({"name": name, "digest": {"sha256": digest}} for name, digest in signatures),
        {"name": SIGNING_TOOL, "uri": deb_purl(SIGNING_TOOL, signer), "annotations": {"version": signer}},
    ]
    return json.dumps(body, separators=(",", ":"), ensure_ascii=False) + "\n"


SCHEMA = ROOT / "packaging" / "provenance.schema.json"


def statement_of(statement_path):
    """The one statement a provenance file holds."""
    lines = Path(statement_path).read_text(encoding="utf-8").splitlines()
    if len(lines) != 1:
        raise Failure(f"{statement_path} holds {len(lines)} lines, not one statement")
    try:
        return json.loads(lines[0])
    except ValueError as e:
        raise Failure(f"{Path(statement_path).name} is not JSON: {e}") from None


def repository_of(statement_path):
    """The repository a release's provenance names (UDC_REPOSITORY_URL when it
    was made), "" when it names none: a rebuild or a signing writes the
    Chocolatey package's addresses from it."""
    named = statement_of(statement_path)["predicate"]["buildDefinition"]["externalParameters"].get("repository", "")
    return "" if named.startswith("(not named") else named


def check_subject(statement_path, zip_path, packages=()):
    """That the statement names the zip's and its .exe's digests, and those
    of the packages beside it that embed it (their names in its folder),
    and nothing else."""
    named = {s["name"]: s["digest"]["sha256"] for s in statement_of(statement_path).get("subject", [])}
    with zipfile.ZipFile(zip_path) as archive:
        found = {name: next((n for n in archive.namelist() if n.endswith(f"/{name}")), None) for name in PROGRAMS}
        programs = {name: hashlib.sha256(archive.read(n)).hexdigest() if n else None for name, n in found.items()}
    wanted = {Path(zip_path).name: sha256(zip_path), **programs,
              **{name: sha256(Path(zip_path).parent / name) for name in packages}}
    if named != wanted:
        raise Failure(f"{Path(statement_path).name} names {named}, not the zip's and its programs' digests"
                      f"{' and its packages' if packages else ''} {wanted}")
    return wanted


def check(statement_path, zip_path, packages=()):
    """The provenance beside a zip: valid against the fields that in-toto and
    SLSA require (packaging/provenance.schema.json), one statement, naming the
    zip's and its .exe's digests, and its packages'."""
    status, output = validate_schema(SCHEMA, statement_path)
    if status != 0:
        raise Failure(f"{Path(statement_path).name} is not valid in-toto SLSA provenance (the validator's output above)",
                      output)
    check_subject(statement_path, zip_path, packages)
