#!/usr/bin/env bash
# upgrade-data-check's seed step, before the upgrade: writes the marked rows
# into the data folder in TAVRIN_DATA with the upgrade-data-check.exe of the
# folder above this one, and leaves seed-report.json (and the tool's messages,
# seed-errors.txt) in the current folder.
# Settings come from the environment (the README's table). On GitHub Actions
# it also gives the step's outputs: status (the tool's) and report. On a
# failure verdict.sh shows it: a job summary, an annotation and a JUnit report.
set -euo pipefail
status=none
# shellcheck source-path=SCRIPTDIR source=verdict.sh
. "$(dirname "${BASH_SOURCE[0]}")/verdict.sh"
stop() {  # <status> [<message>]
  # The verdict's files never change the step's status.
  [ "$1" = 0 ] || (write_verdict seed "$1" "${2:-}") ||
    echo "upgrade check: the summary or the JUnit report was not written" >&2
  [ -z "${2:-}" ] || echo "$2" >&2
  # One line each: a line feed in a value would start an output of its own.
  local here=${PWD//[$'\r\n']/ }
  [ -z "${GITHUB_OUTPUT:-}" ] || printf 'status=%s\nreport=%s\n' "$status" "$here/seed-report.json" >> "$GITHUB_OUTPUT"
  exit "$1"
}
[ -n "${TAVRIN_DATA:-}" ] || stop 2 "set TAVRIN_DATA to the data folder a fresh install of the old build made"
[[ ${UDC_SUMMARY:-yes} =~ ^(yes|no)$ ]] || stop 2 "UDC_SUMMARY must be yes or no, not '$UDC_SUMMARY'"
udc=$(dirname "${BASH_SOURCE[0]}")/../upgrade-data-check.exe
# Moved into place only on success: a retried step keeps the first report.
status=0
"$udc" seed "$TAVRIN_DATA" > seed-report.json.part 2> seed-errors.txt || status=$?
cat seed-errors.txt >&2
[ "$status" -ne 0 ] || { mv seed-report.json.part seed-report.json; stop 0; }
said=$(tail -n 1 seed-errors.txt)
stop "$status" "upgrade check: seed failed with status $status${said:+: $said}"
