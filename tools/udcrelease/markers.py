"""The marked parts of README.md and docs/*.md: pipeline snippets, and parts
between a begin and an end line that the release program writes."""

import re

from .clone import ROOT
from .failure import Failure


def marking(marker, what, root=ROOT):
    """The one document, of README.md and docs/*.md under root, that holds the line marker."""
    documents = [root / "README.md", *sorted((root / "docs").glob("*.md"))]
    holding = [d for d in documents if d.is_file() and f"{marker}\n" in d.read_text(encoding="utf-8")]
    if len(holding) != 1:
        raise Failure(f"{len(holding)} of README.md and docs/*.md mark {what} {marker}"
                      + (f" ({', '.join(str(d.relative_to(root)) for d in holding)})" if holding else "")
                      + ", not one")
    return holding[0]


def document_of(name, root=ROOT):
    """The one document, of README.md and docs/*.md under root, that marks the snippet name."""
    return marking(f"<!-- pipeline: {name} -->", "a pipeline snippet", root)


def marked_snippet(name, root=ROOT):
    """The snippet marked name, from the one document under root that marks it."""
    return snippet(document_of(name, root).read_text(encoding="utf-8"), name)


def snippet(readme, name):
    """The pipeline snippet README.md marks with <!-- pipeline: NAME -->, without its fences."""
    found = re.search(rf"^<!-- pipeline: {re.escape(name)} -->\n```[a-z]*\n(.*?)\n```$", readme, re.MULTILINE | re.DOTALL)
    if not found:
        raise Failure(f"README.md has no pipeline snippet marked <!-- pipeline: {name} -->")
    return found.group(1)


def with_snippet(text, name, part):
    """text with the pipeline snippet marked name holding part."""
    old = snippet(text, name)
    marker = f"<!-- pipeline: {name} -->\n"
    start = text.index(old, text.index(marker))
    return text[:start] + part.rstrip("\n") + text[start + len(old):]


def indented(text, prefix="  "):
    return "\n".join(prefix + line for line in text.splitlines())


def splice(text, begin, end, part, where="README.md"):
    """text with what lies between the lines begin and end replaced by part."""
    if begin not in text or end not in text:
        raise Failure(f"{where} lacks the markers {begin.strip()} and {end.strip()}")
    start, stop = text.index(begin) + len(begin), text.index(end)
    return text[:start] + part + text[stop:]
