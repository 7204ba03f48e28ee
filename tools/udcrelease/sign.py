"""Signing, a step of its own after the package is made: it reads dist/ (the
unsigned package) and writes dist/signed/, and the build never sees the
certificate, its password file or this step's options.

  dist/signed/<package>.zip                   the package with the .exe and the PowerShell scripts
                                              of ci/ signed (Authenticode, SHA-256) and the bill of
                                              materials naming the .exe
  dist/signed/upgrade-data-check.cdx.json     a copy of that bill of materials
  dist/signed/upgrade-data-check.exe.sig.pem  each signature alone (PKCS#7, PEM): attached to the
  dist/signed/seed.ps1.sig.pem,               file of a rebuild, it gives the shipped bytes
    inspect.ps1.sig.pem, verdict.ps1.sig.pem
  dist/signed/<package>.zip.intoto.jsonl      the provenance, naming the signed zip and .exe
  dist/signed/<version>-sources.tar           the sources archive, as dist/ has it
  dist/signed/SHA256SUMS                      the SHA-256 of them all
  dist/signed/winget/, dist/signed/scoop/     the manifests, naming the signed zip's digest
                                              (when UDC_RELEASE_BASE_URL is set)

The signing time is the package's own time (SOURCE_DATE_EPOCH, or the commit's),
so one package signed twice with one certificate gives the same bytes. A
time-stamp server adds its own time and signature, different on every run.
The password is only ever read by osslsigncode from its file."""

import calendar
import json
import re
import shutil
import subprocess
import tempfile
import time
from pathlib import Path

from . import manifests, provenance, sbom
from .readme_txt import UNSIGNED_NOTE, signed_note
from .common import (ROOT, SIGNATURE, SIGNED, SIGNATURES, Failure, provenance_name, replace_folder, say, sha256, unpack_zip, verified_sums,
                     write_sums, write_zip)


def osslsigncode(*args, quiet=True):
    if shutil.which("osslsigncode") is None:
        raise Failure("osslsigncode is missing (scripts/setup installs it)")
    return subprocess.run(["osslsigncode", *map(str, args)], capture_output=quiet, text=True)


def verify(exe, cafile=None):
    """Whether exe's signature verifies (against cafile, or the system's CA certificates)."""
    result = osslsigncode("verify", *(["-CAfile", cafile] if cafile else []), "-in", exe)
    good = result.returncode == 0 and "\nSignature verification: ok" in "\n" + result.stdout
    return good, result.stdout + result.stderr


# What OpenSSL says when a certificate chain does not verify, and what to do about each.
CHAIN_ERRORS = [
    (r"self[- ]signed certificate in certificate chain|self[- ]signed certificate|unable to get local issuer "
     r"certificate|unable to get issuer certificate",
     "name the CA certificate that issued the publisher's certificate with --cafile FILE (or UDC_SIGN_CAFILE); "
     "without it only the system's CAs count"),
    (r"certificate has expired|certificate is not yet valid",
     "the certificate is outside its validity at the signing time (the package's time); use one valid then, "
     "or a time-stamp server (--timestamp-url)"),
    (r"unsupported certificate purpose", "the certificate is not for code signing (extendedKeyUsage codeSigning)"),
]


def not_verified(exe, report, cafile):
    """The failure for a signature that does not verify: its cause first, when
    OpenSSL named one, and what to do; else osslsigncode's whole report."""
    for pattern, advice in CHAIN_ERRORS:
        found = re.search(pattern, report, re.IGNORECASE)
        if found:
            against = f"the CAs in {cafile}" if cafile else "the system's CAs"
            return Failure(f"the signature of {exe} does not verify against {against}: {found.group(0)}: {advice}")
    return Failure(f"the signature of {exe} does not verify (osslsigncode's report above)", report)


def sign_exe(unsigned, signed, pkcs12, password_file, epoch, timestamp_url=None, cafile=None):
    """Signs unsigned into signed, with the signing time epoch, and verifies it;
    returns the signer's subject."""
    for what, path in (("the certificate", pkcs12), ("the password file", password_file)):
        if not Path(path).is_file():
            raise Failure(f"cannot read {what} {path}")
    Path(signed).unlink(missing_ok=True)
    args = ["sign", "-pkcs12", pkcs12, "-readpass", password_file, "-h", "sha256", "-n", "upgrade-data-check",
            "-time", epoch]
    if timestamp_url:
        args += ["-ts", timestamp_url]
    result = osslsigncode(*args, "-in", unsigned, "-out", signed)
    if result.returncode != 0:
        raise Failure(f"signing {unsigned} failed (osslsigncode's output above): check the certificate, its password "
                      "file and the time-stamp server", result.stdout + result.stderr)
    good, report = verify(signed, cafile)
    if not good:
        Path(signed).unlink(missing_ok=True)
        raise not_verified(signed, report, cafile)
    return signer(signed, report)


def signer(exe, report):
    """The signer's subject in osslsigncode's verify report of exe."""
    subject = re.search(r"Signer #0:\s*\n\s*Subject: *(.+)", report)
    if not subject:
        raise Failure(f"osslsigncode named no signer for {exe} (its report above)", report)
    return subject.group(1).strip()


def checksum_offset(image):
    """Where the PE header's CheckSum field lies: the signature's tool rewrites it."""
    pe = int.from_bytes(image[0x3C:0x40], "little")
    if image[:2] != b"MZ" or image[pe:pe + 4] != b"PE\0\0":
        raise Failure("not a PE image")
    return pe + 4 + 20 + 64


def reduction_problem(signed, unsigned, work):
    """Why signed is not unsigned plus a signature, or None. osslsigncode takes
    the signature out; what is left must be unsigned's bytes but for the PE
    checksum, followed by at most 7 zero bytes: the signature's table starts
    on an 8-byte boundary."""
    reduced = Path(work) / "reduced.exe"
    reduced.unlink(missing_ok=True)
    result = osslsigncode("remove-signature", "-in", signed, "-out", reduced)
    if result.returncode != 0:
        return f"osslsigncode could not take the signature out of {signed}: {result.stdout}{result.stderr}"
    a, b = reduced.read_bytes(), Path(unsigned).read_bytes()
    at = checksum_offset(b)
    if len(a) < len(b) or len(a) - len(b) > 7 or a[len(b):].strip(b"\0"):
        return f"without its signature {signed} is {len(a)} bytes, not the {len(b)} of {unsigned} and its padding"
    mask = lambda image: image[:at] + b"\0\0\0\0" + image[at + 4:len(b)]  # noqa: E731
    if mask(a) != mask(b):
        first = next(i for i, (x, y) in enumerate(zip(mask(a), mask(b))) if x != y)
        return f"without its signature {signed} differs from {unsigned} at byte {first}"
    return None


def attach(signature, unsigned, out, cafile=None):
    """The .exe that attaching a detached signature to unsigned gives."""
    Path(out).unlink(missing_ok=True)
    result = osslsigncode("attach-signature", "-sigin", signature, *(["-CAfile", cafile] if cafile else []),
                          "-in", unsigned, "-out", out)
    if result.returncode != 0:
        raise Failure(f"attaching {signature} to {unsigned} failed (osslsigncode's output above)", result.stdout + result.stderr)


def sign_package(dist, pkcs12, password_file, timestamp_url=None, cafile=None, release_url="", allow_dirty=False):
    dist = Path(dist)
    if not (dist / "SHA256SUMS").is_file():
        raise Failure(f"{dist / 'SHA256SUMS'} is missing: run scripts/release package first")
    listed = verified_sums(dist)
    zips = [name for name in listed if name.endswith(".zip")]
    if len(zips) != 1:
        raise Failure(f"{dist / 'SHA256SUMS'} lists {len(zips)} zips, not one")
    # The release key vouches for a commit; a package of uncommitted changes is no commit's.
    if zips[0].removesuffix(".zip").endswith("-dirty") and not allow_dirty:
        raise Failure(f"{zips[0]} was packaged from uncommitted changes (-dirty): package a committed tree to sign "
                      "it, or give --allow-dirty to sign this one anyway")
    # Everything is written into a new folder, which replaces dist/signed/
    # only once every check has passed: a failed signing leaves the last one.
    target = dist / "signed"
    with tempfile.TemporaryDirectory(prefix="signing.", dir=dist) as work:
        out = Path(work) / "signed"
        out.mkdir()
        exe_sha = signed_result(dist, zips[0], out, Path(work), pkcs12, password_file, timestamp_url, cafile)
        names = [zips[0], "upgrade-data-check.cdx.json", *SIGNATURES]
        # The rest of the release, so that dist/signed/ is complete to publish:
        # the sources archive as it is, the provenance naming the signed files.
        for name in listed:
            if name.endswith("-sources.tar"):
                shutil.copyfile(dist / name, out / name)
                names.append(name)
            elif name == provenance_name(zips[0]):
                (out / name).write_text(provenance.signed_statement(
                    (dist / name).read_text(encoding="utf-8"), zips[0], sha256(out / zips[0]), exe_sha,
                    [(s, sha256(out / s)) for s in SIGNATURES]), encoding="utf-8")
                names.append(name)
        lines = write_sums(out, names)
        manifests.write(out, release_url, zips[0], "sign")
        replace_folder(out, target, "sign", "an earlier signing")
    shown = target.relative_to(ROOT) if target.is_relative_to(ROOT) else target
    say("sign", f"signed and verified; the .exe is the unsigned one plus its signature; in {shown}:")
    print(lines, end="")
    say("sign", f"publish {shown}/ as it is: it is the whole signed release. The zip in dist/ has the same name and "
                "another digest: publish none of dist/'s files beside it")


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
    signed_bom = sbom.with_exe(bom, sha256(stage / "upgrade-data-check.exe"))
    (stage / "upgrade-data-check.cdx.json").write_text(signed_bom, encoding="utf-8")
    write_zip(stage, target, epoch)
    return signed_bom


def signed_result(dist, zip_name, out, work, pkcs12, password_file, timestamp_url, cafile):
    """The signed zip, its bill of materials and the detached signatures, in out;
    returns the signed .exe's SHA-256."""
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
        result = osslsigncode("extract-signature", "-pem", "-in", target, "-out", work / signature)
        if result.returncode != 0:
            raise Failure(f"extracting the signature of {inside} failed (osslsigncode's output above)",
                          result.stdout + result.stderr)
        attach(work / signature, unsigned, work / f"attached-{target.name}", cafile)
        if (work / f"attached-{target.name}").read_bytes() != target.read_bytes():
            raise Failure(f"{signature} attached to the unsigned {inside} does not give the signed one")
        shutil.copyfile(work / signature, out / signature)
    if len(subjects) != 1:
        raise Failure(f"the signed files name {len(subjects)} signers: {', '.join(sorted(subjects))}")
    signed_bom = finish_signed(stage, bom, subjects.pop(), out / zip_name, epoch)
    (out / "upgrade-data-check.cdx.json").write_text(signed_bom, encoding="utf-8")
    return sha256(stage / "upgrade-data-check.exe")


def with_signature(unsigned_zip, signatures, target, work, cafile=None):
    """The signed package that the published detached signatures, in the
    folder signatures, make of an unsigned one, without the signing key: the
    rebuild of a signed release."""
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
    finish_signed(stage, bom, subjects.pop(), target, epoch)
