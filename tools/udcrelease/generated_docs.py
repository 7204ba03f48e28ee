"""The guide's parts that the release program's own facts give: the
paragraph on the locked OpenSSL, the list of bundled components, and the
text of the get steps in get/, also inside the GitLab and Azure Pipelines
templates. `scripts/release docs readme` writes them,
and `scripts/release openssl bump` after it changes the lock."""

from . import components
from .clone import ROOT
from .failure import Failure, say
from .markers import document_of, splice, with_snippet
from .openssl_lock import LOCK, read_lock, summary


# The guide's parts written from the release program's facts: (file, begin, end, text).
def readme_parts():
    get = (ROOT / "get" / "get.ps1").read_text(encoding="utf-8")
    templates = [(path, " " * indent) for path, indent in (("templates/upgrade-data-check.yml", 6),
                                                           ("azure-pipelines/get.yml", 8))]
    return [*((path, f"{pad}# get/get.ps1: begin\n", f"{pad}# get/get.ps1: end",
               "".join(f"{pad}{line}\n" if line else "\n" for line in get.splitlines())) for path, pad in templates),
            ("docs/developing.md", "<!-- openssl-lock: begin -->\n", "<!-- openssl-lock: end -->",
             summary(read_lock(LOCK)) + "\n"),
            ("docs/releasing.md", "<!-- bundled-components: begin -->\n", "<!-- bundled-components: end -->",
             components.readme_list() + ".\n")]


# The pasted get steps, each shown as its file holds it: (snippet, file).
GET_STEPS = (("get-powershell", "get/get.ps1"), ("get-bash", "get/get.sh"))


def generated_edits():
    """{document: [(what, edit)]}: each edit gives the document's text with one
    generated part written as its source holds it."""
    edits = {}
    for name, begin, end, part in readme_parts():
        edits.setdefault(name, []).append(
            (f"{begin.strip()} ... {end}", lambda text, b=begin, e=end, p=part, n=name: splice(text, b, e, p, n)))
    for name, path in GET_STEPS:
        part = (ROOT / path).read_text(encoding="utf-8")
        edits.setdefault(str(document_of(name).relative_to(ROOT)), []).append(
            (f"the {name} step", lambda text, n=name, p=part: with_snippet(text, n, p)))
    return edits


def write(check_only):
    """Each document read once, all its generated parts written, and written
    back once when one of them changed."""
    stale = []
    for name, edits in generated_edits().items():
        path = ROOT / name
        wanted = path.read_text(encoding="utf-8")
        changed = []
        for what, edit in edits:
            edited = edit(wanted)
            if edited != wanted:
                changed.append(what)
                wanted = edited
        if not changed:
            continue
        stale.append(name)
        if not check_only:
            path.write_text(wanted, encoding="utf-8")
            for what in changed:
                say("docs", f"{name}: {what}, written again")
    if stale and check_only:
        raise Failure(f"{' and '.join(stale)} {'does' if len(stale) == 1 else 'do'} not say what packaging/inputs.lock, the table of bundled "
                      f"components and get/ say; run `scripts/release docs readme` and commit {' and '.join(stale)}")
