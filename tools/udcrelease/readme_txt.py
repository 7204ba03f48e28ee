"""The package's README.txt, made from packaging/README.txt: the version and
commit; from README.md and docs/, the pipeline's steps, the tables of
settings, statuses and failures, and every passage marked <!-- txt: name -->,
so that both manuals say the same in the same words; the plain-text table of
what inspect says and the paragraph on the locked OpenSSL; and what it says of
the signature, which the signing step rewrites."""

import itertools
import re
import textwrap

from .clone import ROOT
from .failure import Failure
from .markers import indented, marked_snippet, marking
from .openssl_lock import summary


UNSIGNED_NOTE = """\
This package is not signed: its .exe carries no Authenticode signature, and
Get-AuthenticodeSignature reports NotSigned for it. A checksum from the same
place as the download only shows that the download is complete, not who made
it: take SHA256SUMS from a source you trust."""


def signed_note(subject):
    """What README.txt says of a package that the signing step signed."""
    return ("This package's two programs, upgrade-data-check.exe and upgrade-check-step.exe,\n"
            "are signed with Authenticode (SHA-256) by\n"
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


def plain(text, quote='"'):
    """Markdown text as README.txt says it, in ASCII: code in quotes (unless it holds
    quotes of its own), links and bold as their words, a Windows path's backslash."""
    text = re.sub(r"`([^`]*)`", lambda m: m.group(1) if '"' in m.group(1) else f"{quote}{m.group(1)}{quote}", text)
    text = re.sub(r"\[([^]]*)\]\([^)]*\)", r"\1", text).replace("**", "")
    return text.replace("<folder>/", "<folder>\\").replace("\u2026", "...")


def passage(name, root=ROOT):
    """The passage that README.md or a page of docs/ marks <!-- txt: name -->, as README.txt's
    wrapped text: paragraphs, and list items with their nested items."""
    begin, end = f"<!-- txt: {name} -->\n", "<!-- txt: end -->"
    document = marking(begin.strip(), "a passage", root)
    text = document.read_text(encoding="utf-8")
    start = text.index(begin) + len(begin)
    if end not in text[start:]:
        raise Failure(f"{document.relative_to(root)}: the passage {begin.strip()} has no {end}")
    blocks = []
    for line in text[start:text.index(end, start)].splitlines():
        item = re.match(r"( *)- (.*)", line)
        if item:
            depth = len(item.group(1)) // 2
            blocks.append(("item", depth, item.group(2)))
        elif not line.strip():
            blocks.append(("gap", 0, ""))
        elif blocks and blocks[-1][0] in ("item", "text"):
            kind, depth, words = blocks[-1]
            blocks[-1] = (kind, depth, f"{words} {line.strip()}")
        else:
            blocks.append(("text", 0, line.strip()))
    out = []
    for kind, depth, words in blocks:
        if kind == "gap":
            if out and out[-1] != "":
                out.append("")
        elif kind == "item":
            lead = "  " + "  " * depth
            out.append(textwrap.fill(plain(words), 78, initial_indent=lead + "- ", subsequent_indent=lead + "  ",
                                     break_on_hyphens=False, break_long_words=False))
        else:
            out.append(wrapped(plain(words), ""))
    if not any(out):
        raise Failure(f"the passage {begin.strip()} is empty")
    return "\n".join(out).strip("\n")


# The passages README.txt takes as they are, by their placeholders.
PASSAGES = ("installing", "steps", "artifacts", "why-get", "why-lines", "proves", "data-folder", "waiting", "which-windows",
            "quoting", "inspect-notes")


def settings_text(readme):
    """README.md's table of the steps' settings, as README.txt's list."""
    return "\n".join(wrapped(plain(setting, quote=""), "  ") + "\n" + wrapped(plain(meaning), "      ")
                     for setting, meaning in table_rows(readme, "settings"))


def wrapped(text, indent):
    return textwrap.fill(text, 78, initial_indent=indent, subsequent_indent=indent, break_on_hyphens=False,
                         break_long_words=False)


def sentence(text):
    return text[0].upper() + text[1:] + ("" if text.endswith(".") else ".")


def triage_text(readme):
    """README.md's triage tables (the step program's, which a test holds them
    to) as README.txt's lists: (inspect's, seed's)."""
    def items(step):
        return "\n".join(wrapped(f"status {status}: {plain(shows)}", "  ") + "\n"
                         + wrapped(f"{sentence(plain(cause))} What to do: {plain(action)}. The step ends with "
                                   f"{plain(ends)}.", "      ")
                         for status, shows, cause, action, ends in table_rows(readme, f"triage: {step}"))
    return items("inspect"), items("seed")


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
    text = text.replace("@STATUSES@", statuses_text(readme)).replace("@SETTINGS@", settings_text(readme))
    for name in PASSAGES:
        text = text.replace(f"@TXT_{name.upper().replace('-', '_')}@", passage(name))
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
