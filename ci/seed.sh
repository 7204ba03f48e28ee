#!/usr/bin/env bash
# upgrade-data-check's seed step, before the upgrade: writes the marked rows
# into the data folder in TAVRIN_DATA with the upgrade-data-check.exe of the
# folder above this one, and leaves seed-report.json in the current folder.
# Settings come from the environment (the README's table). On GitHub Actions
# it also gives the step's outputs: status (the tool's) and report.
set -euo pipefail
status=none
stop() {  # <status> [<message>]
  [ -z "${2:-}" ] || echo "$2" >&2
  # One line each: a line feed in a value would start an output of its own.
  local here=${PWD//[$'\r\n']/ }
  [ -z "${GITHUB_OUTPUT:-}" ] || printf 'status=%s\nreport=%s\n' "$status" "$here/seed-report.json" >> "$GITHUB_OUTPUT"
  exit "$1"
}
[ -n "${TAVRIN_DATA:-}" ] || stop 2 "set TAVRIN_DATA to the data folder a fresh install of the old build made"
udc=$(dirname "${BASH_SOURCE[0]}")/../upgrade-data-check.exe
# Moved into place only on success: a retried step keeps the first report.
status=0
"$udc" seed "$TAVRIN_DATA" > seed-report.json.part || status=$?
[ "$status" -ne 0 ] || mv seed-report.json.part seed-report.json
stop "$status"
