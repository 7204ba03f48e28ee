#!/usr/bin/env bash
# Runs README.md's Bash pipeline snippet as written, with its "install the new
# build" line replaced by a simulated newer build.
#   gates: one that migrates the store passes; one that does nothing fails on
#     the schema gate; one that loses the marked history fails on inspect's
#     verdict. The gate fails closed: a retried seed step (which fails, the
#     folder being seeded) followed by an upgrade that does nothing, and a seed
#     report emptied or missing before an upgrade that migrates, all fail.
#   triage: every simulated newer build gets the action of the README's
#     triage table.
#   held: a store held a little longer than inspect waits is waited out; one
#     held past the last try gets "wait".
# A failure shows both reports on standard error.
#   readme_pipeline_test.sh <scripts/release> <upgrade-data-check> <udc-fixture> gates|triage|held
set -euo pipefail
release=$1 tool=$2 fixture=$3 part=${4:-}
work=$(mktemp -d "${TMPDIR:-/tmp}/udc-test-XXXXXXXX")
trap 'for p in "$work"/*/holder.pid; do [ -f "$p" ] && kill "$(cat "$p")" 2>/dev/null || true; done; rm -rf "$work"' EXIT

snippet=$("$release" snippet bash)
upgrade_line='# ... install the new build, let it open the data folder, and close it ...'
grep -qxF "$upgrade_line" <<<"$snippet" || { echo "README.md's Bash snippet lacks the line: $upgrade_line"; exit 1; }
# The lines before the upgrade (seed), and those after it (inspect and the gate).
before_upgrade=$(sed "/^$(sed 's/[.[*^$/]/\\&/g' <<<"$upgrade_line")\$/,\$d" <<<"$snippet")
after_upgrade=$(sed "1,/^$(sed 's/[.[*^$/]/\\&/g' <<<"$upgrade_line")\$/d" <<<"$snippet")
[ -n "$before_upgrade" ] && [ -n "$after_upgrade" ] || { echo "cannot split the snippet at its upgrade line"; exit 1; }
mkdir "$work/bin"
ln -s "$tool" "$work/bin/upgrade-data-check"
ln -s "$fixture" "$work/bin/udc-fixture"

failures=0 cases=0
# $1: the case's name; $2: the simulated newer build, "nothing", or shell
# that stands for the upgrade step; $3: what happens between seed and the
# upgrade (shell, or ""); $4: the status expected; $5: the line of standard
# error that must be there ("" for none at all); $6: environment for the job.
check() {
  local dir="$work/$1" upgrade status=0 problem=""
  cases=$((cases + 1))
  mkdir "$dir"
  "$fixture" create "$dir/data" >/dev/null
  case "$2" in
    nothing) upgrade=":" ;;
    *" "*) upgrade=$2 ;;
    *) upgrade="udc-fixture migrate \"\$TAVRIN_DATA\" $2 >/dev/null" ;;
  esac
  printf '%s\n' "$before_upgrade" "${3:-:}" "$upgrade" "$after_upgrade" > "$dir/job.sh"
  # shellcheck disable=SC2086
  (cd "$dir" && env -i PATH="$work/bin:/usr/bin:/bin" TAVRIN_DATA="$dir/data" ${6:-} bash "$dir/job.sh") \
    >"$dir/out" 2>"$dir/err" || status=$?
  [ "$status" = "$4" ] || problem="status $status (expected $4)"
  if [ -z "$5" ]; then
    [ ! -s "$dir/err" ] || problem="$problem; standard error is not empty"
  elif ! grep -qxF -- "$5" "$dir/err"; then
    problem="$problem; standard error lacks the line \"$5\""
  fi
  if [ "$4" != 0 ]; then
    # A failed job shows the reports in its log.
    grep -q '^inspect-report.json: ' "$dir/err" && grep -q '^seed-report.json: ' "$dir/err" ||
      problem="$problem; the reports are not in the log"
  fi
  if [ -n "$problem" ]; then
    echo "FAILED: $1: ${problem#; }; standard error:"; sed 's/^/    /' "$dir/err"
    failures=$((failures + 1))
  else
    echo "ok: $1: status $status"
  fi
}
schema3='"schema":{"latest":3,"migrations":3}'
not_migrated="the new build did not migrate the store: $schema3"
# The line the triage ends with, for an action of the table.
what_to_do() { echo "upgrade check failed with status 1; what to do: $1"; }
lost_rows=$(what_to_do "fail the release: the new build lost or changed marked rows (see the inspect report)")
key=$(what_to_do "fail the release: the store no longer opens with its key file (re-keyed without writing the key file, other cipher settings, or decrypted)")
damaged=$(what_to_do "fresh folder: the store is damaged; run the check again on a fresh data folder, and fail the release if it is damaged again")

case "$part" in
  gates)
    check migrates add-favourites "" 0 ""
    check does-nothing nothing "" 1 "$not_migrated"
    check loses-history lose-history "" 1 "$lost_rows"
    # The seed step retried after it succeeded, as a step of its own: the
    # retry fails (status 1, the folder is seeded) and the job goes on, as the
    # READMEs allow.
    printf '%s\n' "$before_upgrade" > "$work/seed-step.sh"
    check retried-seed-then-nothing nothing "bash \"$work/seed-step.sh\" 2>/dev/null || true" 1 "$not_migrated"
    check emptied-seed-report add-favourites ": > seed-report.json" 1 "a report is missing or holds no schema"
    check missing-seed-report add-favourites "rm seed-report.json" 1 "a report is missing or holds no schema"
    ;;
  triage)
    check add-favourites add-favourites "" 0 ""
    check rebuild-history rebuild-history "" 0 ""
    for m in lose-history drop-history-table fail-history move-port rename-environments; do
      check "$m" "$m" "" 1 "$lost_rows"
    done
    check lose-environments lose-environments "" 1 \
      "$(what_to_do "fail the release: the marked profile lost its environment, or that environment its workspace")"
    for m in rekey wal vacuum; do check "$m" "$m" "" 1 "$not_migrated"; done
    for m in rekey-forgetting-key-file other-cipher-settings decrypt; do check "$m" "$m" "" 1 "$key"; done
    check key-to-keychain key-to-keychain "" 1 "$(what_to_do "cannot check: the new build moved the key to the system keychain; if it is meant to, check it another way, otherwise fail the release")"
    check torn-page torn-page "" 1 "$damaged"
    check cut-store cut-store "" 1 "$damaged"
    check crash-mid-commit crash-mid-commit "" 1 "$(what_to_do "reopen: a crash mid-commit left tavrin-metadata.sqlite3-journal; open the folder once with the new build, close it, run inspect again, and find out why it crashed")"
    # Every simulated newer build the fixture knows has its case above.
    listed=$("$fixture" migrations | sed -n 's/^\([a-z-]*\): .*/\1/p' | sort)
    covered=$(cd "$work" && ls -d -- */ | tr -d / | sort)
    [ "$listed" = "$(comm -12 <(echo "$listed") <(echo "$covered"))" ] ||
      { echo "FAILED: simulated upgrades without a triage case: $(comm -23 <(echo "$listed") <(echo "$covered") | xargs)"; failures=$((failures + 1)); }
    ;;
  held)
    # The new build migrates, then is still running: it holds the store for
    # $1 seconds after the step ends.
    still_running() {
      echo "udc-fixture migrate \"\$TAVRIN_DATA\" add-favourites >/dev/null
        udc-fixture hold \"\$TAVRIN_DATA\" $1 > holder.out & echo \$! > holder.pid
        until grep -q holding holder.out; do sleep 0.1; done"
    }
    check held-then-released "$(still_running 8)" "" 0 \
      "upgrade check: the store is still held; trying again in 1 s (1 of 3)" "INSPECT_TRIES=3 INSPECT_PAUSE_SECONDS=1"
    check held-past-the-last-try "$(still_running 30)" "" 1 \
      "$(what_to_do "wait: the store was still held after 2 tries; make the job wait until the new build has exited")" \
      "INSPECT_TRIES=2 INSPECT_PAUSE_SECONDS=1"
    ;;
  *) echo "usage: readme_pipeline_test.sh <scripts/release> <upgrade-data-check> <udc-fixture> gates|triage|held"; exit 2 ;;
esac
[ "$cases" -gt 0 ] || { echo "no case ran"; exit 1; }
echo "$cases cases, $failures failed"
[ "$failures" -eq 0 ]
