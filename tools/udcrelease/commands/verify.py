"""scripts/release verify FOLDER [--publisher SUBJECT] [--cafile FILE]: checks
a release folder as it was published, for anyone who downloaded it, offline
and with no build. One line per check, then the verdict; status 0 only when
every check passed.

  SHA256SUMS      every line "<SHA-256>  <file name>", every file it lists there with that digest
  zip             one zip, which unpacks into the one folder its name says, holding the package's files
  bill of materials  the copy beside the zip is the zip's, and names the .exe's digest and the
                  version in the zip's name
  provenance      <zip>.intoto.jsonl names the zip, the .exe and the Chocolatey package by
                  digest; every input it names by digest is in the sources archive with that
                  digest; for a signed release, it lists the published signatures by digest
  manifests       where there are any, each names the zip's digest and address, and LATEST its
                  version
  Chocolatey package  chocolatey/<id>.<version>.nupkg embeds the zip as published, and its install
                  script names the zip's digest and, for a signed release, the publisher
  signature       for a signed release (SHA256SUMS lists the detached signature): the .exe's
                  signature verifies (against --cafile, else the system's CAs) and its signer is
                  --publisher, compared as written"""

import json
import tarfile
import tempfile
from pathlib import Path

from .. import chocolatey, project
from ..authenticode import signer, verify as verifies, windows_subject
from ..digests import sha256, verified_sums
from ..failure import Failure, say
from ..package_manifests import names_the_zip
from ..provenance import check_subject, statement_of
from ..release_folder import SIGNATURE, SIGNATURES, SIGNED, only_zip, provenance_name
from ..zips import unpack_zip

HELP = ("check a release folder as published, offline and with no build: SHA256SUMS, the zip, its bill of "
        "materials, its provenance, its manifests, its Chocolatey package and, for a signed release, the signature "
        "and its publisher")


def arguments(parser):
    parser.add_argument("folder", help="the folder the release was published in, as downloaded")
    parser.add_argument("--publisher", metavar="SUBJECT",
                        help="the signer you expect, as osslsigncode shows it (e.g. \"/CN=Example Publisher\"); "
                             "needed for a signed release")
    parser.add_argument("--cafile", metavar="FILE", help="the CA certificates that may vouch for the publisher "
                                                        "(default: the system's)")


def check_zip(folder, zip_name, work):
    top = unpack_zip(folder / zip_name, work / "unpacked")
    if top.name != zip_name.removesuffix(".zip"):
        raise Failure(f"{zip_name} unpacks into {top.name}, not the folder its name says")
    entries = sorted(p.name for p in top.iterdir())
    if entries != project.ZIP_ENTRIES:
        raise Failure(f"{zip_name} holds {entries}, not {project.ZIP_ENTRIES}")
    return top


def check_bom(folder, top, zip_name):
    inside = (top / "upgrade-data-check.cdx.json").read_bytes()
    if (folder / "upgrade-data-check.cdx.json").is_file() and \
            (folder / "upgrade-data-check.cdx.json").read_bytes() != inside:
        raise Failure("upgrade-data-check.cdx.json beside the zip is not the one in it")
    tool = json.loads(inside)["metadata"]["component"]
    named = {h["alg"]: h["content"] for h in tool.get("hashes", [])}.get("SHA-256")
    exe = sha256(top / "upgrade-data-check.exe")
    if named != exe:
        raise Failure(f"the bill of materials names the .exe's SHA-256 as {named}, the zip's .exe has {exe}")
    step = sha256(top / project.STEP_PROGRAM)
    named_step = [h["content"] for c in json.loads(inside)["components"] if c["bom-ref"] == "upgrade-check-step"
                  for h in c.get("hashes", []) if h["alg"] == "SHA-256"]
    if named_step != [step]:
        raise Failure(f"the bill of materials names {project.STEP_PROGRAM}'s SHA-256 as {' '.join(named_step) or 'none'}, "
                      f"the zip's has {step}")
    if project.version_of(zip_name.removesuffix(".zip")) not in (tool["version"], None):
        raise Failure(f"the bill of materials names version {tool['version']}, the zip's name another")
    return f"names the .exe's SHA-256 {exe}, the step program's {step}, version {tool['version']}, commit {tool['pedigree']['commits'][0]['uid']}"


def check_provenance(folder, listed, zip_name):
    name = provenance_name(zip_name)
    if name not in listed:
        raise Failure(f"SHA256SUMS lists no {name}")
    package = chocolatey.listed(listed)
    check_subject(folder / name, folder / zip_name, [package] if package else [])
    inputs = statement_of(folder / name)["predicate"]["buildDefinition"].get("resolvedDependencies", [])
    digests = {d["name"]: d["digest"]["sha256"] for d in inputs if "sha256" in d.get("digest", {})}
    tars = [n for n in listed if n.endswith("-sources.tar")]
    if len(tars) != 1:
        raise Failure(f"SHA256SUMS lists {len(tars)} sources archives, not one")
    with tarfile.open(folder / tars[0]) as archive:
        carried = {}
        for member in archive.getmembers():
            if member.isfile():
                carried[Path(member.name).name] = sha256(archive.extractfile(member))
    for input_name, digest in digests.items():
        if input_name in SIGNATURES:
            if input_name not in listed or sha256(folder / input_name) != digest:
                raise Failure(f"{name} names {input_name} with SHA-256 {digest}, not the published one")
        elif carried.get(input_name) != digest:
            raise Failure(f"{name} names the input {input_name} with SHA-256 {digest}; {tars[0]} "
                          f"{'holds another' if input_name in carried else 'does not hold it'}")
    if SIGNATURE in listed:
        missing = [s for s in SIGNATURES if s not in listed or s not in digests]
        if missing:
            raise Failure(f"{name} of a signed release, or SHA256SUMS, does not list {', '.join(missing)}")
    return (f"names the zip, the .exe{' and the Chocolatey package' if package else ''}, and {len(digests)} inputs "
            "by digest, each as published")


def check_chocolatey(folder, listed, zip_name, publisher):
    package = chocolatey.listed(listed)
    if package is None:
        return "none in this release"
    if SIGNATURE in listed:
        if not publisher:
            raise Failure("this release is signed: name the publisher you expect with --publisher SUBJECT")
        return chocolatey.check(folder, package, zip_name, windows_subject(publisher))
    return chocolatey.check(folder, package, zip_name)


def check_signature(top, publisher, cafile):
    if not publisher:
        raise Failure("this release is signed: name the publisher you expect with --publisher SUBJECT")
    for inside, _ in SIGNED:
        good, report = verifies(top / inside, cafile)
        if not good:
            raise Failure(f"the signature of {inside} does not verify" + (
                f" against {cafile}" if cafile else " against the system's CAs (--cafile names others)"))
        subject = signer(top / inside, report)
        if subject != publisher:
            raise Failure(f"{inside} is signed by {subject}, not by {publisher}")
    return f"{', '.join(inside for inside, _ in SIGNED)}: each verifies, signed by {publisher}"


def run(args):
    folder, publisher, cafile = Path(args.folder).resolve(), args.publisher, args.cafile
    failed = []

    def check(what, step):
        try:
            detail = step()
        except Failure as failure:
            failed.append(what)
            print(f"FAILED: {what}: {' '.join(str(failure).split())}", flush=True)
            return None
        except (OSError, KeyError, ValueError, TypeError, tarfile.TarError) as e:
            failed.append(what)
            print(f"FAILED: {what}: cannot be read ({type(e).__name__}: {e})", flush=True)
            return None
        print(f"ok: {what}: {detail}", flush=True)
        return detail

    listed = []

    def sums():
        listed.extend(verified_sums(folder))
        return f"{len(listed)} files, each with its digest: {', '.join(listed)}"
    check("SHA256SUMS", sums)
    with tempfile.TemporaryDirectory(prefix="udc-verify.") as work:
        zip_name = check("zip", lambda: only_zip(listed)) if listed else None
        top = None
        if zip_name:
            def contents():
                nonlocal top
                top = check_zip(folder, zip_name, Path(work))
                return f"unpacks into {top.name}/, holding {', '.join(project.ZIP_ENTRIES)}"
            check("zip contents", contents)
        if top:
            check("bill of materials", lambda: check_bom(folder, top, zip_name))
            check("provenance", lambda: check_provenance(folder, listed, zip_name))
            check("manifests", lambda: names_the_zip(folder, zip_name))
            check("Chocolatey package", lambda: check_chocolatey(folder, listed, zip_name, publisher))
            if SIGNATURE in listed:
                check("signature", lambda: check_signature(top, publisher, cafile))
            elif publisher:
                failed.append("signature")
                print(f"FAILED: signature: the release is not signed (SHA256SUMS lists no {SIGNATURE}), "
                      f"and --publisher expects {publisher}")
        elif not failed:
            failed.append("zip")
    if failed:
        raise Failure(f"{folder} is not the release as published: {', '.join(failed)} failed")
    say("verify", f"{folder} is a release as published: {zip_name}"
                  + (f", signed by {publisher}" if SIGNATURE in listed else ", not signed"))
