#!/usr/bin/env bash
# upgrade-data-check's inspect step, after the new build has opened and
# migrated the data folder in TAVRIN_DATA, and has exited: checks the marked
# rows with the upgrade-data-check.exe of the folder above this one, applies
# the README's triage and the schema gate, and leaves inspect-report.json and
# inspect-errors.txt in the current folder, beside seed-report.json. Settings
# come from the environment (the README's table). On GitHub Actions it also
# gives the step's outputs: ok (the verdict), status (the tool's), action (the
# log's last line on a failure) and the reports' paths. verdict.sh shows
# the verdict: a job summary, an annotation and a JUnit report.
set -euo pipefail
ok=false status=none
# Ends the step; on a failure both reports, then why, as the log's last line.
stop() {  # <status> [<message>]
  if [ "$1" != 0 ]; then
    # A # is only ever inside a JSON string, where \u0023 reads the same: so
    # a name cannot start a workflow command (Azure reads ##vso[ anywhere).
    local r text
    for r in seed-report.json inspect-report.json; do text=$(cat "$r" 2>&1) || true; echo "$r: ${text//#/\\u0023}" >&2; done
  fi
  # The verdict's files never change the step's status.
  (write_verdict inspect "$1" "${2:-}") ||
    echo "upgrade check: the summary or the JUnit report was not written" >&2
  [ -z "${2:-}" ] || echo "$2" >&2
  # One line each: a line feed in a value (a setting echoed in a message)
  # would start an output of its own.
  local message=${2:-} here=${PWD//[$'\r\n']/ }
  [ -z "${GITHUB_OUTPUT:-}" ] || printf '%s\n' "ok=$ok" "status=$status" "action=${message//[$'\r\n']/ }" \
    "seed-report=$here/seed-report.json" "inspect-report=$here/inspect-report.json" "inspect-errors=$here/inspect-errors.txt" \
    >> "$GITHUB_OUTPUT"
  exit "$1"
}
# An earlier run's report never counts: it is removed first, and the gate
# needs this run's status 0.
rm -f inspect-report.json inspect-errors.txt
# shellcheck source-path=SCRIPTDIR source=verdict.sh
. "$(dirname "${BASH_SOURCE[0]}")/verdict.sh"
[ -n "${TAVRIN_DATA:-}" ] || stop 2 "set TAVRIN_DATA to the data folder the new build has opened and closed"
udc=$(dirname "${BASH_SOURCE[0]}")/../upgrade-data-check.exe
tries=${INSPECT_TRIES:-6} pause=${INSPECT_PAUSE_SECONDS:-10} expect=${UDC_EXPECT_MIGRATION:-yes}
for setting in "INSPECT_TRIES=$tries" "INSPECT_PAUSE_SECONDS=$pause"; do
  [[ ${setting#*=} =~ ^[1-9][0-9]{0,3}$ ]] ||
    stop 2 "${setting%%=*} must be a whole number from 1 to 9999, not '${setting#*=}'"
done
[[ $expect =~ ^(yes|no)$ ]] || stop 2 "UDC_EXPECT_MIGRATION must be yes or no, not '$expect'"
[[ ${UDC_SUMMARY:-yes} =~ ^(yes|no)$ ]] || stop 2 "UDC_SUMMARY must be yes or no, not '$UDC_SUMMARY'"
# inspect, with the README's triage; a store still held is tried again.
for try in $(seq "$tries"); do
  status=0
  "$udc" inspect "$TAVRIN_DATA" > inspect-report.json 2> inspect-errors.txt || status=$?
  cat inspect-errors.txt >&2
  if [ "$status" -eq 0 ]; then
    for n in 1 2 3 4; do set_check "$n" pass; done
    break
  fi
  said=$(tail -n 1 inspect-errors.txt)
  # Which check failed; the triage below may take the first one back.
  set_check 1 fail "$said"
  case "$status:$said" in
    1:) if grep -q '^{"ok":false,' inspect-report.json; then
          action="fail the release: the new build lost or changed marked rows (see the inspect report)"
          set_check 1 pass; set_check 2 pass
          for c in 3:seededProfile 4:seededHistory; do
            if grep -q "\"${c#*:}\":true" inspect-report.json; then set_check "${c%%:*}" pass
            else set_check "${c%%:*}" fail "inspect-report.json holds ${c#*:} false"; fi
          done
        else
          action="stop: inspect gave neither a message nor a verdict; see the log"
          set_check 1 fail "inspect gave neither a message nor a verdict"
        fi ;;
    1:*"could not unlock its encrypted local data.")
      if grep -q "hmac check failed" inspect-errors.txt; then
        action="fail the release: the store no longer opens with its key file (re-keyed without writing the key file, other cipher settings, or decrypted)"
      elif [ -e "$TAVRIN_DATA/tavrin-metadata.sqlite3-journal" ]; then
        action="reopen: a crash mid-commit left tavrin-metadata.sqlite3-journal; open the folder once with the new build, close it, run inspect again, and find out why it crashed"
      elif [ "$try" -lt "$tries" ]; then
        echo "upgrade check: the store is still held; trying again in $pause s ($try of $tries)" >&2
        sleep "$pause"; continue
      else
        action="wait: the store was still held after $tries tries; make the job wait until the new build has exited"
      fi ;;
    1:*"could not be verified.")
      action="fresh folder: the store is damaged; run the check again on a fresh data folder, and fail the release if it is damaged again"
      set_check 1 pass; set_check 2 fail "$said" ;;
    1:*"Query returned no rows")
      action="fail the release: the marked profile lost its environment, or that environment its workspace"
      set_check 1 pass; set_check 2 pass; set_check 3 fail "$said" ;;
    1:*"keychain-secured"*) action="cannot check: the new build moved the key to the system keychain; if it is meant to, check it another way, otherwise fail the release" ;;
    *) action="stop: see the message above and the README's triage table" ;;
  esac
  stop "$status" "upgrade check failed with status $status; what to do: $action"
done
[ "$status" = 0 ] || stop 1 "upgrade check: inspect did not pass (status $status); there is no verdict to gate on"
ok=true
# UDC_EXPECT_MIGRATION=yes: fail when the new build did not migrate the store,
# or when a report is missing or holds no schema.
[ "$expect" = yes ] || { set_check 5 "not run" "not run: UDC_EXPECT_MIGRATION is no"; stop 0; }
schema() { grep -oE '"schema":\{"latest":[0-9]+,"migrations":[0-9]+\}' "$1" 2>/dev/null; }
if ! before=$(schema seed-report.json) || ! after=$(schema inspect-report.json); then
  set_check 5 fail "a report is missing or holds no schema"
  stop 1 "a report is missing or holds no schema"
fi
[ "$before" != "$after" ] || { set_check 5 fail "the schema is the same before and after"; stop 1 "the new build did not migrate the store: $after"; }
set_check 5 pass
stop 0
