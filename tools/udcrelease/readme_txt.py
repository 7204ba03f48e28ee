"""The package's README.txt, made from packaging/README.txt: the version and
commit, README.md's pipeline steps, the plain-text table of what inspect
says and the paragraph on the locked OpenSSL, so that none can drift; and
what it says of the signature, which the signing step rewrites."""

import re
import textwrap

from .common import ROOT, Failure, indented, snippet
from .openssl_lock import summary


UNSIGNED_NOTE = """\
This package is not signed: its .exe carries no Authenticode signature, and
Get-AuthenticodeSignature reports NotSigned for it. A checksum from the same
place as the download only shows that the download is complete, not who made
it: take SHA256SUMS from a source you trust."""


def signed_note(subject):
    """What README.txt says of a package that the signing step signed."""
    return ("This package's .exe is signed with Authenticode (SHA-256) by\n"
            f"  {subject}\n"
            "Check the signature and its publisher, in the unpacked folder:\n\n"
            "  $signature = Get-AuthenticodeSignature .\\upgrade-data-check.exe\n"
            '  if ($signature.Status -ne "Valid") { throw "signature: $($signature.Status)" }\n'
            "  $signature.SignerCertificate.Subject     # the publisher you expect\n\n"
            "A checksum from the same place as the download only shows that the download\n"
            "is complete; the signature shows who made it.")


# The pipeline's steps, in the order a job runs them, each with the line
# README.txt gives it.
STEPS = (("get", "Get the tool (in the job's workspace):"),
         ("seed", "Seed, after installing the old build:"),
         ("inspect", "Inspect, after the new build has opened the folder and has exited:"))


def steps_text(readme, shell):
    """README.md's steps for one shell, each under its line, as README.txt holds them."""
    return "\n\n".join(f"{title}\n\n{indented(snippet(readme, f'{name}-{shell}'))}" for name, title in STEPS)


def readme_txt(version, commit, package, lock):
    """README.txt: the version and commit, README.md's pipeline steps and the
    plain-text table of what inspect says, so that neither can drift."""
    readme = (ROOT / "README.md").read_text(encoding="utf-8")
    text = (ROOT / "packaging" / "README.txt").read_text(encoding="utf-8")
    text = text.replace("@STEPS_POWERSHELL@", steps_text(readme, "powershell"))
    text = text.replace("@STEPS_BASH@", steps_text(readme, "bash"))
    text = text.replace("@WHAT_INSPECT_SAYS@\n", (ROOT / "packaging" / "what-inspect-says.txt").read_text(encoding="utf-8"))
    text = text.replace("@OPENSSL_SUMMARY@", textwrap.fill(summary(lock), 78, break_on_hyphens=False))
    text = text.replace("@SIGNATURE@", UNSIGNED_NOTE)
    text = (text.replace("@PACKAGE@", package).replace("@VERSION@", version).replace("@COMMIT@", commit)
            .replace("@OPENSSL_VERSION@", str(lock["version"])))
    left = re.search(r"@[A-Z_]+@", text)
    if left:
        raise Failure(f"README.txt still holds a placeholder: {left.group()}")
    return text
