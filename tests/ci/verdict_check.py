"""Checks the verdict a pipeline case's job left: its job summary, its
annotation and its JUnit report, byte for byte against the committed files
in tests/golden/pipeline/<case>/, and what no case may do whatever the store
holds: a summary of 64 KiB or more, a table row that a name splits, a
workflow command that is not the step's own, a JUnit report that either
published schema refuses, or the key's bytes anywhere.

  verdict_check.py <case folder> <form> <the step the job ended at> <data folder as the tool got it>
                   <golden folder> <where to write what the case gave> <yes|no: a summary is expected>

What the case gave, normalised (the run's time, host and data folder
replaced), is written to <where>/<form>/<case>/, which
`scripts/release docs update` records in the golden folder. Prints each
problem on a line; exits 1 if there is one.
"""
import re
import subprocess
import sys
from pathlib import Path

SCHEMAS = Path(__file__).resolve().parents[2] / "packaging" / "schemas" / "junit"
SPECIAL = re.compile(r'[\x00-\x1f\x7f&<>"|`*_\[\]#~\\$:@\ufffe\uffff]')


def as_text(text):
    """The verdict scripts' rule for text from the store or the tool."""
    def one(m):
        c = ord(m.group(0))
        return f"&#{c + 0x2400 if c < 32 else 0x2421 if c == 0x7f else 0xfffd if c >= 0xfffe else c};"
    return SPECIAL.sub(one, text)


def main(case, form, step, data, golden, written, summary_expected):
    case, golden = Path(case), Path(golden) / Path(case).name
    problems = []
    summary_file = case / (f"step-summary-{step}.md" if form == "github" else "upgrade-check-summary.md")
    junit_file = case / "upgrade-check.junit.xml"
    log = [(name, line) for name in ("out", "err") if (case / name).is_file()
           for line in (case / name).read_text(encoding="utf-8", errors="replace").splitlines()]

    # The step's own workflow commands, and no other.
    annotations = []
    for name, line in log:
        own = None
        if form == "github" and line.startswith("::error title=upgrade check::"):
            own = annotations
        elif form == "azure" and line.startswith("##vso[task.logissue type=error]"):
            own = annotations
        elif form == "azure" and re.fullmatch(r"##vso\[task\.(debug|uploadsummary)\].*", line):
            own = []  # the task's own debug lines, and the summary's upload
            uploaded = line.split("]", 1)[1]
            if re.match(r"[Zz]:\\", uploaded):  # a Windows program's path, drive Z: being this machine's root
                uploaded = uploaded[2:].replace("\\", "/")
            if "uploadsummary" in line and Path(uploaded).resolve() != summary_file.resolve():
                problems.append(f"the uploaded summary is not the one written: {line}")
        if own is not None:
            own.append(line)
        elif line.lstrip().startswith("::") or "##[" in line or "##vso[" in line:
            problems.append(f"a workflow command that is not the step's own, in standard {name}: {line[:200]}")

    # Normalised: the run's time and host, and the data folder, as the golden files hold them.
    folder = as_text(data)
    def normalised(text):
        text = re.sub(r' time="[0-9]+" timestamp="[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}" hostname="[^"]+">\n',
                      ' time="0" timestamp="2000-01-01T00:00:00" hostname="host">\n', text, count=1)
        return re.sub(re.escape(folder) + r"(&#92;|/)", "{data folder}/", text)
    gave = {}
    if summary_file.is_file():
        gave["summary.md"] = normalised(summary_file.read_text(encoding="utf-8"))
    elif summary_expected == "yes":
        problems.append(f"no summary: {summary_file.name} is missing")
    if summary_expected == "no" and "summary.md" in gave:
        problems.append("a summary was written with UDC_SUMMARY=no")
    if junit_file.is_file():
        gave["upgrade-check.junit.xml"] = normalised(junit_file.read_text(encoding="utf-8"))
    else:
        problems.append("no JUnit report: upgrade-check.junit.xml is missing")
    if annotations:
        gave[f"annotation-{form}.txt"] = normalised("\n".join(annotations) + "\n")
    out = Path(written) / form / case.name
    out.mkdir(parents=True, exist_ok=True)
    for old in out.iterdir():
        old.unlink()
    for name, text in gave.items():
        (out / name).write_text(text, encoding="utf-8")

    # Byte for byte, against the committed files.
    if not golden.is_dir():
        problems.append(f"no golden files in tests/golden/pipeline/{case.name}/ (scripts/release docs update records a run's)")
    else:
        expected = {p.name: p.read_text(encoding="utf-8") for p in golden.iterdir()
                    if not p.name.startswith("annotation-") or p.name == f"annotation-{form}.txt"}
        if summary_expected == "no":
            expected.pop("summary.md", None)
        for name in sorted(set(expected) | set(gave)):
            if expected.get(name) != gave.get(name):
                what = "missing" if name not in gave else "not expected" if name not in expected else "different"
                problems.append(f"{name} is {what}: compare {out / name} with tests/golden/pipeline/{case.name}/{name}")

    # Whatever the names: under 64 KiB, and every row of a table has its header's cells.
    if summary_file.is_file():
        summary = summary_file.read_bytes()
        if len(summary) >= 65536:
            problems.append(f"the summary is {len(summary)} bytes, not under 64 KiB")
        cells = None
        for line in summary.decode("utf-8").split("\n"):
            if not line.startswith("|"):
                cells = None
            elif cells is None:
                cells = line.count("|")
            elif line.count("|") != cells:
                problems.append(f"a table row with {line.count('|')} bars under a header with {cells}: {line[:200]}")
    if junit_file.is_file():
        for schema in ("JUnit.xsd", "junit-10.xsd"):
            run = subprocess.run(["xmllint", "--noout", "--schema", str(SCHEMAS / schema), str(junit_file)],
                                 capture_output=True, text=True)
            if run.returncode != 0:
                problems.append(f"upgrade-check.junit.xml is not valid against {schema}: {run.stderr.strip()[:400]}")

    # The key: neither its bytes nor their hexadecimal form, in any case.
    key_file = Path(case / "data folder" / "metadata.bootstrap")
    if key_file.is_file() and key_file.stat().st_size > 1:
        key = key_file.read_bytes()[1:]
        for path in [summary_file, junit_file, case / "out", case / "err"]:
            if path.is_file():
                body = path.read_bytes()
                if key in body or key.hex().encode() in body.lower():
                    problems.append(f"the key is in {path.name}")
    for p in problems:
        print(p)
    return 1 if problems else 0


if __name__ == "__main__":
    if len(sys.argv) != 8:
        raise SystemExit(__doc__)
    sys.exit(main(*sys.argv[1:]))
