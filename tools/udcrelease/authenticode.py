"""Authenticode with osslsigncode: sign a file and verify it, name its signer,
take a signature out, and attach a detached one. The password is only ever
read by osslsigncode from its file."""

import re
import shutil
import subprocess
from pathlib import Path

from .failure import Failure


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


def windows_subject(subject):
    """osslsigncode's "/C=US/O=Example/CN=Name" as Windows shows a signer's
    subject, which the get steps and the Chocolatey package compare with:
    its parts last to first, S for a state, E for an e-mail address, and a
    value with a separator in double quotes (a quote in it doubled)."""
    parts = []
    for part in reversed(subject.removeprefix("/").split("/")):
        key, _, value = part.partition("=")
        key = {"ST": "S", "emailAddress": "E"}.get(key, key)
        if re.search(r'[,+=";<>#\n]|^ | $', value):
            value = '"' + value.replace('"', '""') + '"'
        parts.append(f"{key}={value}")
    return ", ".join(parts)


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


def extract_signature(signed, out, what):
    """The signature of signed alone, PEM, into out."""
    result = osslsigncode("extract-signature", "-pem", "-in", signed, "-out", out)
    if result.returncode != 0:
        raise Failure(f"extracting the signature of {what} failed (osslsigncode's output above)",
                      result.stdout + result.stderr)
