"""The signed package made from an unsigned one: with the certificate (the
sign command), or with the published detached signatures alone (the rebuild
of a signed release). Either way README.txt names the signer and the bill of
materials the signed .exe."""

import calendar
import json
import shutil
import time
from pathlib import Path

from . import sbom
from .authenticode import attach, extract_signature, not_verified, reduction_problem, sign_exe, signer, verify
from .digests import program_digests, sha256
from .failure import Failure
from .readme_txt import UNSIGNED_NOTE, signed_note
from .release_folder import SIGNED
from .zips import unpack_zip, write_zip


def unpacked_package(zip_path, work):
    """The unsigned package unpacked in work: (its folder, its bill of materials' text, the package's time)."""
    stage = unpack_zip(zip_path, Path(work) / "unsigned")
    bom = (stage / "upgrade-data-check.cdx.json").read_text(encoding="utf-8")
    stamp = json.loads(bom)["metadata"]["timestamp"]
    return stage, bom, calendar.timegm(time.strptime(stamp, "%Y-%m-%dT%H:%M:%SZ"))


def finish_signed(stage, bom, subject, target, epoch):
    """The signed zip from an unpacked package whose .exe is signed: README.txt
    says who signed it, where it said that the package is not signed, and the
    bill of materials names the signed .exe. Returns that bill of materials."""
    readme = stage / "README.txt"
    text = readme.read_text(encoding="utf-8")
    if UNSIGNED_NOTE not in text:
        raise Failure("README.txt does not say that the package is unsigned: is it already signed?")
    readme.write_text(text.replace(UNSIGNED_NOTE, signed_note(subject)), encoding="utf-8")
    signed_bom = sbom.with_programs(bom, program_digests(stage))
    (stage / "upgrade-data-check.cdx.json").write_text(signed_bom, encoding="utf-8")
    write_zip(stage, target, epoch)
    return signed_bom


def signed_result(dist, zip_name, out, work, pkcs12, password_file, timestamp_url, cafile):
    """The signed zip, its bill of materials and the detached signatures, in out;
    returns ({program: the signed program's SHA-256}, the signer's subject as
    osslsigncode gives it, the package's time)."""
    work = Path(work)
    stage, bom, epoch = unpacked_package(dist / zip_name, work)
    subjects = set()
    for inside, signature in SIGNED:
        target = stage / inside
        unsigned = work / f"unsigned-{target.name}"
        shutil.copyfile(target, unsigned)
        subjects.add(sign_exe(unsigned, target, pkcs12, password_file, epoch, timestamp_url, cafile))
        if target.suffix == ".exe":
            problem = reduction_problem(target, unsigned, work)
            if problem:
                raise Failure(problem)
        # The detached signature, and proof that it gives these bytes back;
        # only then is it written beside the package.
        extract_signature(target, work / signature, inside)
        attach(work / signature, unsigned, work / f"attached-{target.name}", cafile)
        if (work / f"attached-{target.name}").read_bytes() != target.read_bytes():
            raise Failure(f"{signature} attached to the unsigned {inside} does not give the signed one")
        shutil.copyfile(work / signature, out / signature)
    if len(subjects) != 1:
        raise Failure(f"the signed files name {len(subjects)} signers: {', '.join(sorted(subjects))}")
    subject = subjects.pop()
    signed_bom = finish_signed(stage, bom, subject, out / zip_name, epoch)
    (out / "upgrade-data-check.cdx.json").write_text(signed_bom, encoding="utf-8")
    return program_digests(stage), subject, epoch


def with_signature(unsigned_zip, signatures, target, work, cafile=None):
    """The signed package that the published detached signatures, in the
    folder signatures, make of an unsigned one, without the signing key: the
    rebuild of a signed release. Returns (the signer's subject, the package's
    time)."""
    stage, bom, epoch = unpacked_package(unsigned_zip, work)
    subjects = set()
    for inside, signature in SIGNED:
        path = stage / inside
        unsigned = Path(work) / f"unsigned-{path.name}"
        shutil.copyfile(path, unsigned)
        attach(Path(signatures) / signature, unsigned, path, cafile)
        good, report = verify(path, cafile)
        if not good:
            raise not_verified(path, report, cafile)
        subjects.add(signer(path, report))
    if len(subjects) != 1:
        raise Failure(f"the signatures name {len(subjects)} signers: {', '.join(sorted(subjects))}")
    subject = subjects.pop()
    finish_signed(stage, bom, subject, target, epoch)
    return subject, epoch
