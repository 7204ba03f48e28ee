"""tests/support/count_tests.py PRESET: sums one preset's CTest results into
build/test-counts.txt and prints the reason of every skipped test (GoogleTest
writes it only into its XML); the reasons also go to
build/PRESET/skip-reasons.txt, for the reliability report."""

import glob
import sys
import xml.etree.ElementTree as ET
from pathlib import Path

ROOT = Path(__file__).resolve().parents[2]


class Failure(Exception):
    pass


def count_tests(preset):
    build = ROOT / "build" / preset
    junit = build / "ctest-junit.xml"
    try:
        cases = list(ET.parse(junit).getroot().iter("testcase"))
    except (OSError, ET.ParseError) as e:
        cases, problem = [], f"{junit} cannot be read ({e})"
    else:
        problem = f"{junit} names no test" if not cases else ""
    if problem:
        # No results is no verdict: it counts as a failure, never as a pass.
        with open(ROOT / "build" / "test-counts.txt", "a") as counts:
            counts.write(f"{preset} 0 1 0\n")
        raise Failure(f"{problem}; the {preset} suite counts as failed (did ctest run with --output-junit?)")
    reasons, unreadable = {}, []
    for path in glob.glob(str(build / "test-results" / "*.xml")):
        try:
            root = ET.parse(path).getroot()
        except ET.ParseError as e:
            unreadable.append(f"{path} ({e})")
            continue
        for case in root.iter("testcase"):
            skipped = case.find("skipped")
            if skipped is not None:
                message = skipped.get("message", "").splitlines()
                reasons[f"{case.get('classname')}.{case.get('name')}"] = message[-1] if message else ""
    # The reasons GoogleTest gave, for the reliability report.
    with open(build / "skip-reasons.txt", "w", encoding="utf-8") as out:
        out.writelines(f"{name}\t{reason}\n" for name, reason in sorted(reasons.items()))
    passed = failed = skipped = 0
    for case in cases:
        status = case.get("status", "")
        name = case.get("name", "").split("  #")[0]
        # CTest's "not run" is a skip only when the test itself asked for it;
        # otherwise (no executable, required files missing, a failed fixture)
        # the test could not run at all, which is a failure.
        not_run = case.find("skipped")
        why = not_run.get("message", "") if not_run is not None else ""
        if status in ("run", "passed"):
            passed += 1
        elif status in ("fail", "failed"):
            failed += 1
        elif status == "notrun" and not why.startswith(("SKIP_REGULAR_EXPRESSION_MATCHED", "SKIP_RETURN_CODE")):
            failed += 1
            print(f"not run in {preset}, counted as failed: {name}: {why or 'no reason given'}", file=sys.stderr)
        else:
            skipped += 1
            reason = reasons.get(name) or ("disabled: another test runs it" if status == "disabled" else status)
            print(f"skipped in {preset}: {name}: {reason}", file=sys.stderr)
    # A result file that does not parse hides what its test recorded: a failure.
    for path in unreadable:
        print(f"unreadable in {preset}: {path}", file=sys.stderr)
    failed += len(unreadable)
    with open(ROOT / "build" / "test-counts.txt", "a") as counts:
        counts.write(f"{preset} {passed} {failed} {skipped}\n")
    if unreadable:
        raise Failure(f"{len(unreadable)} GoogleTest result file(s) of {preset} do not parse; each counts as a failure")


def main(argv):
    if len(argv) != 1:
        print("usage: tests/support/count_tests.py PRESET", file=sys.stderr)
        return 2
    try:
        count_tests(argv[0])
    except Failure as failure:
        print(f"count-tests: {failure}", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
