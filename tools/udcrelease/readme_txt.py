"""The package's README.txt, made from packaging/README.txt: the version and
commit, README.md's pipeline steps, the plain-text table of what inspect
says and the paragraph on the locked OpenSSL, so that none can drift; and
what it says of the signature, which the signing step rewrites."""

import itertools
import re
import textwrap

from .common import ROOT, Failure, indented, marked_snippet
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


def steps_text(shell, root=ROOT):
    """The documents' steps for one shell, each under its line, as README.txt holds them."""
    return "\n\n".join(f"{title}\n\n{indented(marked_snippet(f'{name}-{shell}', root))}" for name, title in STEPS)


def table_rows(readme, name):
    """The rows of the Markdown table that follows <!-- name --> in readme, each a list of cells."""
    marker = f"<!-- {name} -->\n"
    if marker not in readme:
        raise Failure(f"README.md has no table marked {marker.strip()}")
    lines = readme[readme.index(marker) + len(marker):].splitlines()
    rows = [[cell.strip() for cell in line.strip("|").split(" | ")] for line in itertools.takewhile(
        lambda line: line.startswith("|"), lines)][2:]
    if not rows:
        raise Failure(f"the table marked {marker.strip()} in README.md has no row")
    return rows


def plain(cell, quote='"'):
    """A table cell as README.txt says it, in ASCII: code in quotes, a Windows path's backslash."""
    return re.sub(r"`([^`]*)`", rf"{quote}\1{quote}", cell).replace("<folder>/", "<folder>\\").replace("\u2026", "...")


def wrapped(text, indent):
    return textwrap.fill(text, 78, initial_indent=indent, subsequent_indent=indent, break_on_hyphens=False,
                         break_long_words=False)


def sentence(text):
    return text[0].upper() + text[1:] + ("" if text.endswith(".") else ".")


def triage_text(readme):
    """README.md's triage tables as README.txt's lists: (inspect's, seed's)."""
    inspect = []
    for status, shows, cause, action in table_rows(readme, "triage: inspect"):
        inspect.append(wrapped(f"status {status}: {plain(shows)}", "  ") + "\n"
                       + wrapped(f"{sentence(plain(cause))} What to do: {plain(action)}.", "      "))
    seed = []
    for message, cause, action in table_rows(readme, "triage: seed"):
        seed.append(wrapped(plain(message, quote=""), "  ") + "\n"
                    + wrapped(f"{sentence(plain(cause))} What to do: {plain(action)}.", "      "))
    return "\n".join(inspect), "\n".join(seed)


def statuses_text(readme):
    """README.md's table of exit statuses, as README.txt's list."""
    return "\n".join(textwrap.fill(plain(meaning), 78, initial_indent=f"  {status:<5}", subsequent_indent=" " * 7,
                                   break_on_hyphens=False)
                     for status, meaning in table_rows(readme, "statuses"))


def readme_txt(version, commit, package, lock):
    """README.txt: the version and commit, README.md's pipeline steps and the
    plain-text table of what inspect says, so that neither can drift."""
    readme = (ROOT / "README.md").read_text(encoding="utf-8")
    text = (ROOT / "packaging" / "README.txt").read_text(encoding="utf-8")
    inspect, seed = triage_text(readme)
    text = text.replace("@TRIAGE_INSPECT@", inspect).replace("@TRIAGE_SEED@", seed)
    text = text.replace("@STATUSES@", statuses_text(readme))
    text = text.replace("@STEPS_POWERSHELL@", steps_text("powershell"))
    text = text.replace("@STEPS_BASH@", steps_text("bash"))
    text = text.replace("@WHAT_INSPECT_SAYS@\n", (ROOT / "packaging" / "what-inspect-says.txt").read_text(encoding="utf-8"))
    text = text.replace("@OPENSSL_SUMMARY@", textwrap.fill(summary(lock), 78, break_on_hyphens=False))
    text = text.replace("@SIGNATURE@", UNSIGNED_NOTE)
    text = (text.replace("@PACKAGE@", package).replace("@VERSION@", version).replace("@COMMIT@", commit)
            .replace("@OPENSSL_VERSION@", str(lock["version"])))
    left = re.search(r"@[A-Z_]+@", text)
    if left:
        raise Failure(f"README.txt still holds a placeholder: {left.group()}")
    return text
