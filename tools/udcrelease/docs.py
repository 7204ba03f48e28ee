"""The documents' generated parts:

  docs reliability     writes build/docs/reliability.md from the last scripts/test run
  docs readme [--check]  writes (or checks) the guide's parts (docs/) that the release program's own
                       facts give: the paragraph on the locked OpenSSL, the list of bundled
                       components, the text of the scripts in ci/ and of the get steps in get/,
                       also inside the GitLab and Azure Pipelines templates
  docs update          records the last run's generated documents in the tracked files: the
                       table of what inspect says (docs/pipeline.md, packaging/what-inspect-says.txt),
                       docs/reliability.md, and the pipeline cases' summaries, annotations and
                       JUnit reports (tests/golden/pipeline/)
  splice FILE BEGIN END  replaces what lies between the lines BEGIN and END of FILE with
                       standard input"""

import datetime
import os
import platform
import re
import sys
from pathlib import Path

from . import components
from .common import ROOT, Failure, document_of, inspect_table, say, snippet, splice
from .openssl_lock import LOCK, read_lock, summary

ROWS = ROOT / "build" / "release" / "docs" / "what-inspect-says"
REPORT = ROOT / "build" / "docs" / "reliability.md"
# What the pipeline cases gave, per build, form and case; and where it is kept.
GAVE = [ROOT / "build" / "release" / "golden", ROOT / "build" / "mingw" / "golden"]
GOLDEN = ROOT / "tests" / "golden" / "pipeline"


class Figures:
    """The figures one suite's tests recorded as GoogleTest properties, summed
    over its result files; figures[name] is 0 when none recorded it."""

    def __init__(self, preset):
        results = ROOT / "build" / preset / "test-results"
        self.text = "".join(p.read_text(encoding="utf-8", errors="replace") for p in sorted(results.rglob("*.xml")))

    def __getitem__(self, name):
        return sum(int(v) for v in re.findall(rf'name="{re.escape(name)}" value="([0-9]*)"', self.text) if v)

    def count(self, needle):
        return self.text.count(needle)


class FuzzRuns:
    def __init__(self):
        path = ROOT / "build" / "fuzz" / "figures.txt"
        lines = path.read_text().splitlines() if path.is_file() else []
        self.runs = {f[0]: f[1] for f in (line.split() for line in lines) if len(f) >= 2}

    def __getitem__(self, target):
        return self.runs.get(target, "")


def reliability():
    release, windows, asan = Figures("release"), Figures("mingw"), Figures("asan")
    windows_run, windows_skipped = windows.count("<testcase "), windows.count('result="skipped"')
    windows_failed = windows.count("<failure ")
    # Why each skipped Windows test was skipped, in the test's own words.
    reasons_file = ROOT / "build" / "mingw" / "skip-reasons.txt"
    reasons = []
    for line in reasons_file.read_text(encoding="utf-8").splitlines() if reasons_file.is_file() else []:
        reason = line.split("\t", 1)[1] if "\t" in line else ""
        if reason not in reasons:
            reasons.append(reason)
    package_figures = ROOT / "build" / "package-figures.txt"
    template = (Path(__file__).parent / "reliability.md.in").read_text(encoding="utf-8")
    text = template.format(
        release=release, windows=windows, asan=asan, fuzz=FuzzRuns(),
        date=datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%d"), machine=platform.machine(),
        cores=os.cpu_count(), passed=release.count("<testcase "), failed=release.count("<failure "),
        windows_run=windows_run, windows_skipped=windows_skipped, windows_failed=windows_failed,
        windows_passed=windows_run - windows_skipped - windows_failed,
        windows_skip_reasons="; ".join(reasons) or "none",
        package=package_figures.read_text().strip() if package_figures.is_file() else "not run")
    REPORT.parent.mkdir(parents=True, exist_ok=True)
    REPORT.write_text(text, encoding="utf-8")
    print("wrote build/docs/reliability.md (scripts/release docs update records it in docs/)")


def record_golden():
    """Each case's summary and JUnit report as the Bash run gave them (a
    PowerShell form's, for a case only those run), and each form's own
    annotation; the forms must agree, and their tests say where they do not."""
    cases = {}
    for gave in GAVE:
        for case in sorted(gave.glob("*/*")):
            cases.setdefault(case.name, []).append(case)
    for name, folders in sorted(cases.items()):
        target = GOLDEN / name
        target.mkdir(parents=True, exist_ok=True)
        first = min(folders, key=lambda f: (f.parent.name != "bash", f.parent.name))
        for file in ("summary.md", "upgrade-check.junit.xml"):
            if (first / file).is_file():
                (target / file).write_bytes((first / file).read_bytes())
            else:
                (target / file).unlink(missing_ok=True)
        for folder in folders:
            annotation = f"annotation-{folder.parent.name}.txt"
            if (folder / annotation).is_file():
                (target / annotation).write_bytes((folder / annotation).read_bytes())
            else:
                (target / annotation).unlink(missing_ok=True)
    if cases:
        say("docs", f"tests/golden/pipeline/: {len(cases)} cases, from {', '.join(str(g.relative_to(ROOT)) for g in GAVE if g.is_dir())}/")
    return bool(cases)


def update():
    """scripts/test itself never changes a tracked file; this records what it generated."""
    have_rows, have_report = (ROWS / "count").is_file(), REPORT.is_file() and REPORT.stat().st_size > 0
    have_golden = record_golden()
    if not have_rows and not have_report and not have_golden:
        raise Failure(f"neither {ROWS.relative_to(ROOT)}/ nor {REPORT.relative_to(ROOT)} nor what the pipeline cases gave is there: run scripts/test first")
    if have_rows:
        page = ROOT / "docs" / "pipeline.md"
        table = inspect_table(ROWS, "md")
        page.write_text(splice(page.read_text(encoding="utf-8"), "<!-- what-inspect-says: begin -->\n",
                               "<!-- what-inspect-says: end -->", table, "docs/pipeline.md"), encoding="utf-8")
        (ROOT / "packaging" / "what-inspect-says.txt").write_text(inspect_table(ROWS, "txt"), encoding="utf-8")
        say("docs", f"docs/pipeline.md's and packaging/what-inspect-says.txt's tables of what inspect says, from {ROWS.relative_to(ROOT)}/")
    if have_report:
        (ROOT / "docs" / "reliability.md").write_text(REPORT.read_text(encoding="utf-8"), encoding="utf-8")
        say("docs", f"docs/reliability.md, from {REPORT.relative_to(ROOT)}")


# The guide's parts written from the release program's facts: (file, begin, end, text).
def readme_parts():
    scripts = [(f"ci/{name}", "powershell" if name.endswith(".ps1") else "sh")
               for name in ("seed.ps1", "inspect.ps1", "verdict.ps1", "seed.sh", "inspect.sh", "verdict.sh")]
    get = (ROOT / "get" / "get.ps1").read_text(encoding="utf-8")
    templates = [(path, " " * indent) for path, indent in (("templates/upgrade-data-check.yml", 6),
                                                           ("azure-pipelines/get.yml", 8))]
    return [*((path, f"{pad}# get/get.ps1: begin\n", f"{pad}# get/get.ps1: end",
               "".join(f"{pad}{line}\n" if line else "\n" for line in get.splitlines())) for path, pad in templates),
            *(("docs/pipeline.md", f"<!-- {path}: begin -->\n", f"<!-- {path}: end -->",
              f"```{fence}\n{(ROOT / path).read_text(encoding='utf-8')}```\n") for path, fence in scripts),
            ("docs/developing.md", "<!-- openssl-lock: begin -->\n", "<!-- openssl-lock: end -->",
             summary(read_lock(LOCK)) + "\n"),
            ("docs/releasing.md", "<!-- bundled-components: begin -->\n", "<!-- bundled-components: end -->",
             components.readme_list() + ".\n")]


# The pasted get steps, each shown as its file holds it: (snippet, file).
GET_STEPS = (("get-powershell", "get/get.ps1"), ("get-bash", "get/get.sh"))


def with_snippet(text, name, part):
    """text with the pipeline snippet marked name holding part."""
    old = snippet(text, name)
    marker = f"<!-- pipeline: {name} -->\n"
    start = text.index(old, text.index(marker))
    return text[:start] + part.rstrip("\n") + text[start + len(old):]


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


def readme(check_only):
    """Each document read once, all its generated parts written, and written
    back once when one of them changed."""
    stale = []
    for name, edits in generated_edits().items():
        path = ROOT / name
        text = wanted = path.read_text(encoding="utf-8")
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
                      f"components, ci/ and get/ say; run `scripts/release docs readme` and commit {' and '.join(stale)}")


def splice_file(path, begin, end):
    """FILE with the lines between the line BEGIN and the line END replaced by
    standard input; a file without them gets them at its end."""
    path = Path(path)
    text = path.read_text(encoding="utf-8") if path.is_file() else ""
    part = sys.stdin.read()
    if begin + "\n" in text:
        text = splice(text, begin + "\n", end, part, str(path))
    else:
        text = text.rstrip("\n") + "\n\n" + begin + "\n" + part + end + "\n"
    path.write_text(text, encoding="utf-8")
