#!/usr/bin/env bash
# Runs one of README.md's pipeline snippets as written, Bash or PowerShell,
# with its "install the new build" line replaced by a simulated newer build.
# Both snippets get the same cases and must end the same way: each case
# checks the job's exit status and the last line of its standard error.
#   gates: one that migrates the store passes; one that does nothing fails on
#     the schema gate; one that loses the marked history fails on inspect's
#     verdict. reports: the gate fails closed on a retried seed step (which
#     fails, the folder being seeded) followed by an upgrade that does
#     nothing, and on a seed report emptied or missing before an upgrade that
#     migrates.
#   stale, refused, refused-more: an inspect report left by an earlier run never passes the
#     gate, whatever INSPECT_TRIES and INSPECT_PAUSE_SECONDS hold; a value
#     that is not a whole number from 1 to 9999 stops the job before inspect.
#   kept, unmigrated, lost, changed, key, damaged: every simulated newer
#     build gets the action of the README's triage table, and one case takes
#     its catch-all row.
#   held: a store held until inspect's first try has failed on it is waited
#     out; one held past the last try gets "wait".
# A job that fails on inspect or the gate shows both reports on standard error.
#
#   readme_pipeline_test.sh bash <part> <scripts/release> <upgrade-data-check> <udc-fixture>
#   readme_pipeline_test.sh powershell <part> <scripts/release> <upgrade-data-check.exe> <udc-fixture.exe> \
#       <cmake/wine-run> <wine> <run_command_line.exe> <cmd_double.sh>
# PowerShell is the project's pinned .NET tool, run as GitHub Actions runs a
# pwsh step; `cmd` is the test double that hands its line to Wine's cmd.exe,
# and the tool and the fixture are the Windows build's, under Wine, which
# sees this machine's root as drive Z:.
set -euo pipefail
shell=$1 part=$2 release=$3 tool=$4 fixture=$5
work=$(mktemp -d "${TMPDIR:-/tmp}/udc-test-XXXXXXXX")
trap 'for p in "$work"/*/holder.pid; do [ -f "$p" ] && kill "$(cat "$p")" 2>/dev/null || true; done; rm -rf "$work"' EXIT
root=$(cd "$(dirname "$0")/.." && pwd)
mkdir "$work/bin"

snippet=$("$release" snippet "$shell")
upgrade_line='# ... install the new build, let it open the data folder, and close it ...'
grep -qxF "$upgrade_line" <<<"$snippet" || { echo "README.md's $shell snippet lacks the line: $upgrade_line"; exit 1; }
# The lines before the upgrade (seed), and those after it (inspect and the gate).
before_upgrade=$(sed "/^$(sed 's/[.[*^$/]/\\&/g' <<<"$upgrade_line")\$/,\$d" <<<"$snippet")
after_upgrade=$(sed "1,/^$(sed 's/[.[*^$/]/\\&/g' <<<"$upgrade_line")\$/d" <<<"$snippet")
[ -n "$before_upgrade" ] && [ -n "$after_upgrade" ] || { echo "cannot split the snippet at its upgrade line"; exit 1; }

# The job's environment: nothing of the caller's but what its shell needs.
# Its temporary files (dotnet's and PowerShell's among them) go with the test's folder.
mkdir "$work/tmp"
job_env=(PATH="$work/bin:/usr/bin:/bin" HOME="${HOME:-/root}" TMPDIR="$work/tmp")
case "$shell" in
  bash)
    ln -s "$tool" "$work/bin/upgrade-data-check"
    ln -s "$fixture" "$work/bin/udc-fixture"
    host_path() { printf '%s' "$1"; }
    # A step of the job, as a runner starts it: <script> in the current folder.
    printf '#!/bin/sh\nexec bash "$1"\n' > "$work/bin/run-step"
    step() { printf '%s\n' "$@"; }
    case_files() { :; }
    call_between='bash ./between.sh'
    ext=sh
    ;;
  powershell)
    [ $# -eq 9 ] || { echo "usage: see the head of $0"; exit 2; }
    wine_run=$6 wine=$7 run_command_line=$8 cmd_double=$9
    printf '#!/bin/sh\nexec "%s" "%s" "%s" "$@"\n' "$wine_run" "$wine" "$fixture" > "$work/bin/udc-fixture"
    chmod +x "$work/bin/udc-fixture"
    ln -s "$cmd_double" "$work/bin/cmd"
    # PowerShell, the version the tool manifest pins; dotnet finds the
    # manifest from the clone.
    printf '#!/bin/sh\ncd "%s" && exec dotnet tool run pwsh -- -NoLogo -NoProfile -NonInteractive -WorkingDirectory "$OLDPWD" -Command ". '"'"'$1'"'"'"\n' \
      "$root" > "$work/bin/run-step"
    host_path() { local p=${1//\//\\}; printf 'Z:%s' "$p"; }
    # The snippet runs in the unpacked package's folder.
    case_files() { ln -s "$tool" "$1/upgrade-data-check.exe"; }
    first_line='$TavrinData = "C:\path\to\the\data folder"'
    [ "$(head -n 1 <<<"$before_upgrade")" = "$first_line" ] ||
      { echo "README.md's powershell snippet does not start with the line: $first_line"; exit 1; }
    # As GitHub Actions runs a pwsh step: errors stop it, and the status of
    # the last program it ran is its own. Wine's drive Z: is this machine's
    # root, so Windows paths work in PowerShell as in the programs.
    step() {
      printf '%s\n' "\$ErrorActionPreference = 'stop'" \
        'New-PSDrive -Name Z -PSProvider FileSystem -Root / | Out-Null' \
        'Set-Location -LiteralPath ("Z:" + (Get-Location).ProviderPath)' \
        '# As a profile may (PowerShell 7.4 and later): a native status other than 0 is an error.' \
        'if ($env:UDC_TEST_PROFILE_NATIVE_ERRORS) { $PSNativeCommandUseErrorActionPreference = $true }' \
        "\$TavrinData = \"$(host_path "$data")\"" "$(tail -n +2 <<<"$1")" "${@:2}" \
        'if ((Test-Path -LiteralPath variable:\LASTEXITCODE)) { exit $LASTEXITCODE }'
    }
    call_between='& bash ./between.sh; if ($LASTEXITCODE -ne 0) { throw "the simulated upgrade failed" }'
    ext=ps1
    job_env+=(UDC_WINE_RUN="$wine_run" UDC_WINE="$wine" UDC_RUN_COMMAND_LINE="$run_command_line"
              WINEPREFIX="${WINEPREFIX:?the Windows tests set WINEPREFIX}" WINEDEBUG="${WINEDEBUG:--all}"
              NO_COLOR=1 DOTNET_CLI_TELEMETRY_OPTOUT=1 DOTNET_NOLOGO=1 POWERSHELL_TELEMETRY_OPTOUT=1 POWERSHELL_UPDATECHECK=Off)
    for v in DOTNET_ROOT NUGET_PACKAGES DOTNET_CLI_HOME; do
      [ -z "${!v:-}" ] || job_env+=("$v=${!v}")
    done
    ;;
  *) echo "usage: readme_pipeline_test.sh bash|powershell <part> ..."; exit 2 ;;
esac
chmod +x "$work/bin/run-step"

failures=0 cases=0
# $1: the case's name; $2: the simulated newer build, "nothing", or shell
# that stands for the upgrade step; $3: what happens between seed and the
# upgrade (shell, or ""; UDC_TEST_DATA is the data folder as this machine
# names it); $4: the status expected; $5: the last line of
# standard error expected ("" for an empty standard error); $6: environment
# for the job.
check() {
  local dir="$work/$1" upgrade status=0 problem="" data
  cases=$((cases + 1))
  mkdir "$dir"
  data="$dir/data folder"
  case_files "$dir"
  udc_fixture create "$(host_path "$data")" >/dev/null
  case "$2" in
    nothing) upgrade=":" ;;
    *" "*) upgrade=$2 ;;
    *) upgrade="udc-fixture migrate \"\$TAVRIN_DATA\" $2 >/dev/null" ;;
  esac
  printf '%s\n' "set -euo pipefail" "${3:-:}" "$upgrade" > "$dir/between.sh"
  step "$before_upgrade" > "$work/seed-step.$ext"
  step "$before_upgrade" "$call_between" "$after_upgrade" > "$dir/job.$ext"
  # shellcheck disable=SC2086
  (cd "$dir" && env -i "${job_env[@]}" TAVRIN_DATA="$data" UDC_TEST_DATA="$data" ${6:-} run-step "$dir/job.$ext") \
    >"$dir/out" 2>"$dir/err" </dev/null || status=$?
  # A pwsh step, run with -Command as GitHub Actions runs it, ends with
  # status 1 whatever number the script's exit gives.
  local expected=$4
  [ "$shell" != powershell ] || [ "$expected" = 0 ] || expected=1
  [ "$status" = "$expected" ] || problem="status $status (expected $expected)"
  if [ -z "$5" ]; then
    [ ! -s "$dir/err" ] || problem="$problem; standard error is not empty"
  elif [ "$(tail -n 1 "$dir/err")" != "$5" ]; then
    problem="$problem; the last line of standard error is not \"$5\""
  fi
  if [ "$4" = 1 ]; then
    # A failed job shows the reports in its log.
    grep -q '^inspect-report.json: ' "$dir/err" && grep -q '^seed-report.json: ' "$dir/err" ||
      problem="$problem; the reports are not in the log"
  fi
  if [ -n "$problem" ]; then
    echo "FAILED: $1: ${problem#; }; standard error:"; sed 's/^/    /' "$dir/err"
    failures=$((failures + 1))
  else
    echo "ok: $1: status $status: $(tail -n 1 "$dir/err")"
  fi
}
udc_fixture() { PATH="$work/bin:$PATH" udc-fixture "$@"; }
schema3='"schema":{"latest":3,"migrations":3}'
not_migrated="the new build did not migrate the store: $schema3"
# The line the triage ends with, for an action of the table.
what_to_do() { echo "upgrade check failed with status 1; what to do: $1"; }
lost_rows=$(what_to_do "fail the release: the new build lost or changed marked rows (see the inspect report)")
key=$(what_to_do "fail the release: the store no longer opens with its key file (re-keyed without writing the key file, other cipher settings, or decrypted)")
damaged=$(what_to_do "fresh folder: the store is damaged; run the check again on a fresh data folder, and fail the release if it is damaged again")
keychain=$(what_to_do "cannot check: the new build moved the key to the system keychain; if it is meant to, check it another way, otherwise fail the release")

# Every simulated newer build the fixture knows has its case in one of the
# triage parts below.
triaged=(add-favourites rebuild-history rekey wal vacuum lose-history drop-history-table fail-history move-port
         rename-environments lose-environments rekey-forgetting-key-file other-cipher-settings decrypt key-to-keychain
         torn-page cut-store crash-mid-commit nocase-profiles nocase-profiles-lowercased rtrim-history-text
         uppercase-sql-text uppercase-sql-text-changed)
triage_covers_the_fixture() {
  local listed
  listed=$(udc_fixture migrations | sed -n 's/^\([a-z-]*\): .*/\1/p' | sort)
  [ -n "$listed" ] || { echo "FAILED: udc-fixture migrations listed no simulated upgrade"; failures=$((failures + 1)); return; }
  local missing
  missing=$(comm -23 <(echo "$listed") <(printf '%s\n' "${triaged[@]}" | sort))
  [ -z "$missing" ] || { echo "FAILED: simulated upgrades without a triage case: $(xargs <<<"$missing")"; failures=$((failures + 1)); }
}

# A report that would pass the gate, left by an earlier run; the upgrade
# moves the key to the keychain, so this run's inspect fails and writes no
# report.
stale="printf '%s\n' '{\"ok\":true,\"profiles\":[\"Upgrade check orders\"],\"schema\":{\"latest\":4,\"migrations\":4},\"seededHistory\":true,\"seededProfile\":true}' > inspect-report.json"
refused() { echo "$1 must be a whole number from 1 to 9999, not '$2'"; }
# The new build migrates, then is still running and holds the store; with
# "until-the-first-try", it exits once inspect's first try has failed on it.
still_running() {
  echo "udc-fixture migrate \"\$TAVRIN_DATA\" add-favourites >/dev/null
    udc-fixture hold \"\$TAVRIN_DATA\" 120 > holder.out 2> holder.err < /dev/null & echo \$! > holder.pid
    until grep -q holding holder.out; do sleep 0.1; done"
  [ "${1:-}" != until-the-first-try ] ||
    echo "(for _ in \$(seq 1200); do grep -q 'could not unlock' inspect-errors.txt 2>/dev/null && break; sleep 0.1; done
      kill \$(cat holder.pid)) > /dev/null 2>&1 < /dev/null &"
}
# The folder the PowerShell snippet hands the tool, for folders as a user
# writes them: no trailing backslash, and a drive's root kept a root.
data_folder_values() {
  cases=$((cases + 1))
  local line got
  line=$(grep -m 1 '^\$env:TAVRIN_DATA = ' <<<"$before_upgrade") || { echo "FAILED: no \$env:TAVRIN_DATA line"; failures=$((failures + 1)); return; }
  # Each folder as written, and what the tool must get.
  cat > "$work/folders.txt" <<'FOLDERS'
C:\ => C:\.
C:\\ => C:\.
d: => d:\.
C:\data folder\ => C:\data folder
C:\data folder => C:\data folder
\\server\share\data\ => \\server\share\data
FOLDERS
  { echo 'foreach ($case in @(Get-Content -LiteralPath folders.txt)) {'
    echo '  $TavrinData = ($case -split " => ")[0]'
    echo "  $line"
    echo '  [Console]::Out.WriteLine("$TavrinData => $env:TAVRIN_DATA") }'; } > "$work/values.ps1"
  got=$(cd "$work" && env -i "${job_env[@]}" run-step "$work/values.ps1" 2>&1) || true
  if [ "$got" = "$(cat "$work/folders.txt")" ]; then
    echo "ok: data folders as written: $(paste -sd ';' <<<"$got")"
  else
    echo "FAILED: the folder the snippet hands the tool:"; diff "$work/folders.txt" <(echo "$got") | sed 's/^/    /'
    failures=$((failures + 1))
  fi
}

# Each part takes a few cases, so that PowerShell's, at some seconds a case
# under Wine, stays well inside its timeout on a busy machine.
case "$part" in
  gates)
    check migrates add-favourites "" 0 ""
    check does-nothing nothing "" 1 "$not_migrated"
    check loses-history lose-history "" 1 "$lost_rows"
    if [ "$shell" = powershell ]; then
      check loses-history-profile-native-errors lose-history "" 1 "$lost_rows" "UDC_TEST_PROFILE_NATIVE_ERRORS=1"
      data_folder_values
    fi
    ;;
  reports)
    # The seed step retried after it succeeded, as a step of its own: the
    # retry fails (status 1, the folder is seeded) and the job goes on, as the
    # READMEs allow.
    check retried-seed-then-nothing nothing "run-step \"$work/seed-step.$ext\" >/dev/null 2>&1 || true" 1 "$not_migrated"
    check emptied-seed-report add-favourites ": > seed-report.json" 1 "a report is missing or holds no schema"
    check missing-seed-report add-favourites "rm seed-report.json" 1 "a report is missing or holds no schema"
    ;;
  stale)
    check stale-report-default-tries key-to-keychain "$stale" 1 "$keychain"
    check stale-report-empty-tries key-to-keychain "$stale" 1 "$keychain" "INSPECT_TRIES= INSPECT_PAUSE_SECONDS="
    check stale-report-one-try key-to-keychain "$stale" 1 "$keychain" "INSPECT_TRIES=1"
    ;;
  refused)
    check stale-report-zero-tries key-to-keychain "$stale" 2 "$(refused INSPECT_TRIES 0)" "INSPECT_TRIES=0"
    check stale-report-word-tries key-to-keychain "$stale" 2 "$(refused INSPECT_TRIES six)" "INSPECT_TRIES=six"
    check stale-report-negative-tries key-to-keychain "$stale" 2 "$(refused INSPECT_TRIES -1)" "INSPECT_TRIES=-1"
    ;;
  refused-more)
    check stale-report-fraction-tries key-to-keychain "$stale" 2 "$(refused INSPECT_TRIES 2.5)" "INSPECT_TRIES=2.5"
    check stale-report-too-many-tries key-to-keychain "$stale" 2 "$(refused INSPECT_TRIES 10000)" "INSPECT_TRIES=10000"
    check stale-report-zero-pause key-to-keychain "$stale" 2 "$(refused INSPECT_PAUSE_SECONDS 0)" "INSPECT_PAUSE_SECONDS=0"
    check stale-report-word-pause key-to-keychain "$stale" 2 "$(refused INSPECT_PAUSE_SECONDS ten)" "INSPECT_PAUSE_SECONDS=ten"
    ;;
  kept)
    triage_covers_the_fixture
    check add-favourites add-favourites "" 0 ""
    check rebuild-history rebuild-history "" 0 ""
    ;;
  unmigrated)
    triage_covers_the_fixture
    for m in rekey wal vacuum; do check "$m" "$m" "" 1 "$not_migrated"; done
    ;;
  lost)
    triage_covers_the_fixture
    for m in lose-history drop-history-table fail-history; do check "$m" "$m" "" 1 "$lost_rows"; done
    ;;
  changed)
    triage_covers_the_fixture
    for m in move-port rename-environments; do check "$m" "$m" "" 1 "$lost_rows"; done
    check lose-environments lose-environments "" 1 \
      "$(what_to_do "fail the release: the marked profile lost its environment, or that environment its workspace")"
    ;;
  collations)
    # Newer schemas that declare collations or rename a column in another
    # letter case: kept data passes ...
    triage_covers_the_fixture
    for m in nocase-profiles uppercase-sql-text; do check "$m" "$m" "" 0 ""; done
    ;;
  collations-changed)
    # ... and a value changed only in case or by a trailing blank fails.
    for m in nocase-profiles-lowercased rtrim-history-text uppercase-sql-text-changed; do check "$m" "$m" "" 1 "$lost_rows"; done
    ;;
  key)
    triage_covers_the_fixture
    for m in rekey-forgetting-key-file other-cipher-settings decrypt; do check "$m" "$m" "" 1 "$key"; done
    check key-to-keychain key-to-keychain "" 1 "$keychain"
    ;;
  damaged)
    triage_covers_the_fixture
    check torn-page torn-page "" 1 "$damaged"
    check cut-store cut-store "" 1 "$damaged"
    # Any other failure: the catch-all row of the table, which statuses 2 and
    # 101 take too.
    check invalid-key-file "printf 'not a key file' > \"\$UDC_TEST_DATA/metadata.bootstrap\"" "" 1 \
      "$(what_to_do "stop: see the message above and the README's triage table")"
    check crash-mid-commit crash-mid-commit "" 1 "$(what_to_do "reopen: a crash mid-commit left tavrin-metadata.sqlite3-journal; open the folder once with the new build, close it, run inspect again, and find out why it crashed")"
    ;;
  held)
    check held-then-released "$(still_running until-the-first-try)" "" 0 \
      "upgrade check: the store is still held; trying again in 3 s (1 of 3)" "INSPECT_TRIES=3 INSPECT_PAUSE_SECONDS=3"
    check held-past-the-last-try "$(still_running)" "" 1 \
      "$(what_to_do "wait: the store was still held after 2 tries; make the job wait until the new build has exited")" \
      "INSPECT_TRIES=2 INSPECT_PAUSE_SECONDS=1"
    ;;
  *) echo "usage: readme_pipeline_test.sh bash|powershell <part> ...: no part named '$part'"; exit 2 ;;
esac
[ "$cases" -gt 0 ] || { echo "no case ran"; exit 1; }
echo "$cases cases, $failures failed"
[ "$failures" -eq 0 ]
