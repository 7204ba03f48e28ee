"""The documents' generated parts:

  docs reliability     writes build/docs/reliability.md from the last scripts/test run
  docs readme [--check]  writes (or checks) the guide's parts (docs/) that the release program's own
                       facts give: the paragraph on the locked OpenSSL, the list of bundled
                       components, and the text of the get steps in get/, also inside the GitLab
                       and Azure Pipelines templates
  docs update          records the last run's generated documents in the tracked files: the
                       table of what inspect says (docs/pipeline.md, packaging/what-inspect-says.txt),
                       docs/reliability.md, and the pipeline cases' summaries, annotations and
                       JUnit reports (tests/golden/pipeline/)"""

import datetime
import os
import platform
import re
from pathlib import Path

from .. import generated_docs
from ..clone import ROOT
from ..failure import Failure, say
from ..markers import splice

HELP = "write the documents' generated parts"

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


def arguments(parser):
    parser.add_argument("what", choices=["reliability", "update", "readme"],
                        help="reliability: build/docs/reliability.md from the last test run; update: record the "
                             "last run's generated documents in the tracked files; readme: the guide's parts that "
                             "the release program's facts give (docs/developing.md's paragraph on the locked "
                             "OpenSSL, docs/releasing.md's list of bundled components, the get steps in docs/ and in "
                             "the GitLab and Azure templates)")
    parser.add_argument("--check", action="store_true", help="with readme: only check that those parts are current")


def run(args):
    if args.what == "readme":
        generated_docs.write(args.check)
    elif args.what == "reliability":
        reliability()
    else:
        update()


def inspect_table(rows_dir, kind):
    """The table of what inspect says, joined from the rows the tests wrote:
    kind "md" for README.md (with its header), "txt" for README.txt."""
    rows_dir = Path(rows_dir)
    count_file = rows_dir / "count"
    if not count_file.is_file():
        raise Failure(f"{count_file} is missing: run the release suite's Inspect tests first")
    count = int(count_file.read_text())
    if count <= 0:
        raise Failure(f"{count_file} says no rows were written")
    names = [rows_dir / f"{i}.{kind}" for i in range(count)]
    missing = [str(n) for n in names if not n.is_file()]
    if missing:
        raise Failure(f"{', '.join(missing)} missing: run the release suite's Inspect tests first")
    header = (rows_dir / "header.md").read_text(encoding="utf-8") if kind == "md" else ""
    return header + "".join(n.read_text(encoding="utf-8") for n in names)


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
    template = (Path(__file__).parent.parent / "reliability.md.in").read_text(encoding="utf-8")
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
