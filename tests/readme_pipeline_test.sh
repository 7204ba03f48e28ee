#!/usr/bin/env bash
# Runs the pipeline's steps in sequence as a CI job runs them: each step a new
# process in the case's folder, the job's settings in its environment. Get
# the tool (the get step, from a release served on the loopback address,
# pinned by its zip's SHA-256), seed, install the new build (a simulated
# newer build), inspect. Seed and inspect are one line each, which runs the
# step program the zip ships beside the tool. The job stops at the first step
# that fails; each case checks the job's exit status and the last line of its
# standard error, and the verdict's files against the golden ones.
# The cases are tests/pipeline_cases.sh's, one a run: CMake makes a test of
# each for each form that runs it. The forms:
#   bash: README's Bash lines, with the Debian build of the tool and the step
#     program (this machine runs the Windows ones only under Wine).
#   exe: the Windows step program under Wine, started directly.
#   powershell, github, azure, gitlab: README's PowerShell lines, the example
#     workflow's actions, the Azure templates, the GitLab component; each run
#     as its system starts it, by the pinned PowerShell on Debian, the Windows
#     programs under Wine.
#
#   readme_pipeline_test.sh bash <case> <scripts/release> <upgrade-data-check> <upgrade-check-step> <udc-fixture>
#   readme_pipeline_test.sh exe|powershell|github|azure|gitlab <case> <scripts/release> <upgrade-data-check.exe>
#       <upgrade-check-step.exe> <udc-fixture.exe> <cmake/wine-run> <wine>
set -euo pipefail
form=$1 case_name=$2 release=$3 tool=$4 step_program=$5 fixture=$6
[[ $case_name =~ ^[a-z0-9-]+$ ]] || { echo "not a case's name: '$case_name'"; exit 2; }
# The Windows forms' folders are handed to Windows programs under Wine as
# Z:\..., where a working folder or a path of more than 260 characters fails:
# theirs are in /tmp, whatever folder the clone is in.
if [ "$form" != bash ]; then
  work=$(mktemp -d /tmp/udc-ps-XXXXXXXX)
else
  work=$(mktemp -d "${TMPDIR:-/tmp}/udc-test-XXXXXXXX")
fi
server=
# A holder's process id is killed only while it is still the holder's: once
# it has exited, the id may be another program's (another test's, say).
kill_holder() { local pid; pid=$(cat "$1" 2>/dev/null) && grep -qa udc-fixture "/proc/$pid/cmdline" 2>/dev/null && kill "$pid" 2>/dev/null || true; }
trap '[ -z "$server" ] || kill "$server" 2>/dev/null; for p in "$work"/*/holder.pid; do kill_holder "$p"; done; rm -rf "$work"' EXIT
root=$(cd "$(dirname "$0")/.." && pwd)
mkdir "$work/bin"

# The release the get step downloads: its zip (one folder, as the release
# makes it), and SHA256SUMS, which lists a file beside it whose name starts
# with the zip's. The bash form's zip holds the Debian builds under their
# Debian names. For the forms that PowerShell runs, the zip's .exe are
# stand-ins that hand the Windows programs (in windows/) to Wine: on Debian,
# PowerShell cannot start a Windows program itself, as Windows would.
version=1.0.0
package=upgrade-data-check-$version-windows-x86_64
content=$work/content/$package
mkdir -p "$work/www/release" "$content"
case "$form" in
  bash) cp "$tool" "$content/upgrade-data-check"; cp "$step_program" "$content/upgrade-check-step"
        tool_file=upgrade-data-check/upgrade-data-check ;;
  exe) cp "$tool" "$content/upgrade-data-check.exe"; cp "$step_program" "$content/upgrade-check-step.exe"
       tool_file=upgrade-data-check/upgrade-data-check.exe ;;
  powershell|github|azure|gitlab)
    [ $# -eq 8 ] || { echo "usage: see the head of $0"; exit 2; }
    mkdir "$content/windows"
    cp "$tool" "$content/windows/upgrade-data-check.exe"; cp "$step_program" "$content/windows/upgrade-check-step.exe"
    for program in upgrade-data-check upgrade-check-step; do
      printf '#!/bin/sh\nexec "$UDC_WINE_RUN" "$UDC_WINE" "$(dirname "$0")/windows/%s.exe" "$@"\n' "$program" > "$content/$program.exe"
      chmod +x "$content/$program.exe"
    done
    tool_file=upgrade-data-check/windows/upgrade-data-check.exe ;;
  *) echo "usage: readme_pipeline_test.sh bash|exe|powershell|github|azure|gitlab <case> ..."; exit 2 ;;
esac
(cd "$work/content" && python3 -c 'import pathlib, sys, zipfile
with zipfile.ZipFile(sys.argv[1], "w", zipfile.ZIP_DEFLATED) as z:
    for f in sorted(pathlib.Path(sys.argv[2]).rglob("*")):
        z.write(f)' "$work/www/release/$package.zip" "$package")
(cd "$work/www/release" && sha256sum "$package.zip" > SHA256SUMS &&
  echo "$(printf '%064d' 0)  $package.zip.intoto.jsonl" >> SHA256SUMS)
zip_sha256=$(sha256sum "$work/www/release/$package.zip" | cut -c1-64)
# shellcheck source=support/loopback_server.sh
. "$root/tests/support/loopback_server.sh"
loopback_serve "$work/www" "$work/server.log"

# The job's environment: its settings, and nothing of the caller's but what
# its shell needs. Its temporary files (dotnet's and PowerShell's among them)
# go with the test's folder.
mkdir "$work/tmp"
job_env=(PATH="$work/bin:/usr/bin:/bin" HOME="${HOME:-/root}" TMPDIR="$work/tmp"
         UDC_RELEASE_URL="http://127.0.0.1:$port/release" UDC_VERSION="$version" UDC_ZIP_SHA256="$zip_sha256"
         UDC_PUBLISHER=none)

# The steps of the job, in order, and what each runs. bash and exe: a Bash
# script each (the get step, pasted, then the line); powershell: the pasted
# steps in a pwsh step; github: the example workflow's steps, which use the
# actions; azure: the steps templates' tasks; gitlab: the component's one
# job, whose session also installs the new build. An Azure parameter or a
# GitLab input comes from its setting, and is left out when the setting is
# empty, so that its default holds as in the example pipelines.
declare -A steps
job_steps=(get seed install-new-build inspect)
given='given() { [ -z "${!2:-}" ] || printf "%s\n" "$1=${!2}"; }'
for name in get seed inspect; do
  case "$form" in
    bash) steps[$name]=$("$release" snippet "$name-bash") ;;
    exe) if [ $name = get ]; then steps[$name]=$("$release" snippet get-bash)
         else steps[$name]="exec \"\$UDC_WINE_RUN\" \"\$UDC_WINE\" upgrade-data-check/upgrade-check-step.exe $name"; fi ;;
    powershell) steps[$name]=$("$release" snippet "$name-powershell") ;;
    github) steps[$name]="python3 \"$root/tests/ci/github_step.py\" \"$root/docs/examples/github-actions-windows.yml\" $name steps.json run-wrapped-pwsh" ;;
    azure)
      case "$name" in
        get) parameters='releaseUrl="$UDC_RELEASE_URL" version="$UDC_VERSION" zipSha256="$UDC_ZIP_SHA256" publisher="$UDC_PUBLISHER"' ;;
        *) parameters='dataFolder="$TAVRIN_DATA" "${optional[@]}"' ;;
      esac
      steps[$name]="$given
mapfile -t optional < <([ $name = seed ] || { given tries INSPECT_TRIES; given pauseSeconds INSPECT_PAUSE_SECONDS; given expectMigration UDC_EXPECT_MIGRATION; }; given summary UDC_SUMMARY)
python3 \"$root/tests/ci/azure_step.py\" \"$root/azure-pipelines/$name.yml\" $name $parameters \\
  --macro \"System.DefaultWorkingDirectory=Z:\${PWD//\\//\\\\}\" -- run-wrapped-pwsh" ;;
    gitlab) steps[$name]=unused ;;
  esac
  [ -n "${steps[$name]}" ] || { echo "the $name step of the $form form is empty"; exit 1; }
done
if [ "$form" = gitlab ]; then
  job_steps=(job)
  steps[job]="$given
mapfile -t optional < <(given tries INSPECT_TRIES; given pause-seconds INSPECT_PAUSE_SECONDS; given expect-migration UDC_EXPECT_MIGRATION; given summary UDC_SUMMARY)
python3 \"$root/tests/ci/gitlab_job.py\" \"$root/templates/upgrade-data-check.yml\" \"\$UDC_TEST_PREAMBLE\" \\
  release-url=\"\$UDC_RELEASE_URL\" version=\"\$UDC_VERSION\" zip-sha256=\"\$UDC_ZIP_SHA256\" publisher=\"\$UDC_PUBLISHER\" \\
  data-folder=\"\$TAVRIN_DATA\" install-old-build='[]' install-new-build='[\"bash ./install-new-build.sh\"]' \"\${optional[@]}\" \\
  -- run-pwsh"
fi

case "$form" in
  bash|exe)
    host_path() { printf '%s' "$1"; }
    printf '#!/bin/sh\nexec bash "$1"\n' > "$work/bin/run-step"
    step() { printf '%s\n' "set -euo pipefail" "$1"; }
    ext=sh
    if [ "$form" = bash ]; then
      ln -s "$fixture" "$work/bin/udc-fixture"
      silent_tool() { printf '#!/bin/sh\nexit 1\n' > "$1"; chmod +x "$1"; }
    fi
    ;;&
  exe|powershell|github|azure|gitlab)
    wine_run=$7 wine=$8
    printf '#!/bin/sh\nexec "%s" "%s" "%s" "$@"\n' "$wine_run" "$wine" "$fixture" > "$work/bin/udc-fixture"
    chmod +x "$work/bin/udc-fixture"
    host_path() { local p=${1//\//\\}; printf 'Z:%s' "$p"; }
    silent_tool() { echo 'int main(void) { return 1; }' | x86_64-w64-mingw32-gcc -x c - -o "$1.exe" && mv "$1.exe" "$1"; }
    job_env+=(UDC_WINE_RUN="$wine_run" UDC_WINE="$wine" WINEPREFIX="${WINEPREFIX:?the Windows tests set WINEPREFIX}"
              WINEDEBUG="${WINEDEBUG:--all}")
    ;;&
  bash|exe) ;;
  powershell|github|azure|gitlab)
    # PowerShell, the version the tool manifest pins, started directly.
    # shellcheck source=support/pinned_pwsh.sh
    . "$root/tests/support/pinned_pwsh.sh"
    pinned_pwsh "$root"
    printf '#!/bin/sh\nexec dotnet exec "%s" -NoLogo -NoProfile -NonInteractive -Command ". '"'"'$1'"'"'"\n' \
      "$pwsh_dll" > "$work/bin/run-step"
    # As GitHub Actions runs a pwsh step: errors stop it, and the status of
    # the last program it ran is its own. Wine's drive Z: is this machine's
    # root, so Windows paths work in PowerShell as in the programs.
    pwsh_step() {
      printf '%s\n' "\$ErrorActionPreference = 'stop'" \
        'New-PSDrive -Name Z -PSProvider FileSystem -Root / -Scope Global | Out-Null' \
        'Set-Location -LiteralPath ("Z:" + (Get-Location).ProviderPath)' \
        "$1" \
        'if ((Test-Path -LiteralPath variable:\LASTEXITCODE)) { exit $LASTEXITCODE }'
    }
    if [ "$form" != powershell ]; then
      # A step of the job is a Bash line that runs it through the CI
      # system's runner (tests/ci/); the script the runner writes starts as a
      # pwsh step does, with this machine's drive Z: (run-wrapped-pwsh); a
      # GitLab session starts with the same lines (UDC_TEST_PREAMBLE).
      step() { printf '%s\n' "set -euo pipefail" "$1"; }
      { echo '#!/usr/bin/env bash'; echo 'set -euo pipefail'; declare -f pwsh_step
        echo 'pwsh_step "$(sed "1s/^\xEF\xBB\xBF//" "$1")" > "$1.wrapped.ps1"'; echo 'exec run-step "$1.wrapped.ps1"'; } > "$work/bin/run-wrapped-pwsh"
      printf '#!/bin/sh\nexec dotnet exec "%s" "$@"\n' "$pwsh_dll" > "$work/bin/run-pwsh"
      pwsh_step "" | sed '1d;$d' > "$work/preamble.ps1"
      job_env+=(UDC_TEST_PREAMBLE="$work/preamble.ps1")
      chmod +x "$work/bin/run-wrapped-pwsh" "$work/bin/run-pwsh"
      printf '#!/bin/sh\nexec bash "$1"\n' > "$work/bin/start-step"; chmod +x "$work/bin/start-step"
      ext=sh
    else
      step() { pwsh_step "$1"; }
      ext=ps1
    fi
    job_env+=(NO_COLOR=1 DOTNET_CLI_TELEMETRY_OPTOUT=1 DOTNET_NOLOGO=1 POWERSHELL_TELEMETRY_OPTOUT=1 POWERSHELL_UPDATECHECK=Off)
    for v in DOTNET_ROOT NUGET_PACKAGES DOTNET_CLI_HOME; do
      [ -z "${!v:-}" ] || job_env+=("$v=${!v}")
    done
    ;;
esac
chmod +x "$work/bin/run-step"
[ -e "$work/bin/start-step" ] || ln -s run-step "$work/bin/start-step"

failures=0 cases=0
# $1: the case's name; $2: the simulated newer build, "nothing", or shell
# that stands for the upgrade step; $3: what happens between seed and the
# upgrade (shell, or ""; UDC_TEST_DATA is the data folder as this machine
# names it); $4: the status expected; $5: the last line of
# standard error expected ("" for an empty standard error); $6: environment
# for the job.
# Wine on a busy machine now and then fails to start a program. Only Wine's
# own sign of that counts (its loader's "wine: " lines, or its "err:" channel
# where WINEDEBUG lets it through), never a line the step program or the tool
# can print, nor silence, which a crash gives too: such a case runs once more,
# in a folder of its own, and the log says so. Any other failure, or the same
# one twice, stands.
wine_start_failure='^(wine: |[0-9a-f]{4}:err:)'
wine_could_not_start() {
  [ "$form" != bash ] && grep -qE "$wine_start_failure" "$1/err"
}
retried=0
check() {
  local before=$failures
  check_once "$@"
  if [ "$failures" -gt "$before" ] && wine_could_not_start "$work/$1"; then
    retried=$((retried + 1))
    echo "retried: $1: Wine did not start a program ($(grep -m 1 -E "$wine_start_failure" "$work/$1/err" | cut -c1-120))"
    mv "$work/$1" "$work/$1.first"
    failures=$before cases=$((cases - 1))
    check_once "$@"
  fi
}
check_once() {
  local dir="$work/$1" upgrade status=0 problem="" data name
  cases=$((cases + 1))
  mkdir "$dir"
  data="$dir/data folder"
  udc_fixture create "$(host_path "$data")" >/dev/null
  case "$2" in
    nothing) upgrade=":" ;;
    *" "*) upgrade=$2 ;;
    *) upgrade="udc-fixture migrate \"\$TAVRIN_DATA\" $2 >/dev/null" ;;
  esac
  for name in "${!steps[@]}"; do step "${steps[$name]}" > "$dir/$name.$ext"; done
  # The step that installs the new build: here, the simulated one.
  printf '%s\n' "set -euo pipefail" "${3:-:}" "$upgrade" > "$dir/install-new-build.sh"
  : > "$dir/err"
  for name in "${job_steps[@]}"; do
    local run=(start-step "$dir/$name.$ext")
    [ "$name" != install-new-build ] || run=(bash "$dir/install-new-build.sh")
    # shellcheck disable=SC2086
    (cd "$dir" && env -i "${job_env[@]}" TAVRIN_DATA="$(host_path "$data")" UDC_TEST_DATA="$data" ${6:-} "${run[@]}") \
      >>"$dir/out" 2>>"$dir/err" </dev/null || status=$?
    [ "$status" = 0 ] || break
  done
  # A pwsh step, run with -Command as GitHub Actions and Azure's PowerShell
  # task run it, ends with status 1 whatever number the script's exit gives;
  # a GitLab session, fed on standard input, keeps the number.
  local expected=$4
  [[ $form =~ ^(bash|exe|gitlab)$ ]] || [ "$expected" = 0 ] || expected=1
  [ "$status" = "$expected" ] || problem="status $status after the $name step (expected $expected)"
  if [ -z "$5" ]; then
    [ ! -s "$dir/err" ] || problem="$problem; standard error is not empty"
  elif [ "$(tail -n 1 "$dir/err")" != "$5" ]; then
    problem="$problem; the last line of standard error is not \"$5\""
  fi
  # A stale report is gone once inspect has run, also when it refused a setting.
  if [ "${3:-}" = "$stale" ] && [[ $name =~ ^(inspect|job)$ ]] && [ -e "$dir/inspect-report.json" ] &&
     grep -q '"migrations":4' "$dir/inspect-report.json"; then
    problem="$problem; the stale inspect report is still there"
  fi
  if [ "$form" = github ] && [ "$name" = inspect ]; then
    # The inspect action's outputs: ok true only when the step passed (its
    # gate included), the tool's status, and on a failure the log's last line.
    local outputs
    outputs=$(python3 -c 'import json, sys; o = json.load(open(sys.argv[1]))["inspect"]
print(o["ok"], o["status"], o["inspect-report"].endswith("inspect-report.json"), o["action"], sep="\n")' "$dir/steps.json") ||
      problem="$problem; the inspect action gave no outputs"
    local want_ok=false
    [ "$status" != 0 ] || want_ok=true
    [ "$(sed -n 1p <<<"$outputs")" = "$want_ok" ] || problem="$problem; the ok output is not $want_ok"
    [[ $(sed -n 2p <<<"$outputs") =~ ^([0-9]+|none)$ ]] || problem="$problem; the status output is not a status"
    [ "$(sed -n 3p <<<"$outputs")" = True ] || problem="$problem; the inspect-report output does not name the report"
    [ "$status" = 0 ] || [ "$(sed -n 4p <<<"$outputs")" = "$(tail -n 1 "$dir/err")" ] ||
      problem="$problem; the action output is not the log's last line"
  fi
  # The verdict: its summary, annotation and JUnit report against the
  # committed ones, and what no case may do whatever the store holds.
  local verdict summary=yes
  [[ " ${6:-} " != *" UDC_SUMMARY=no "* ]] || summary=no
  verdict=$(python3 "$root/tests/ci/verdict_check.py" "$dir" "$form" "$name" "$(host_path "$data")" \
    "$root/tests/golden/pipeline" "${UDC_GOLDEN_OUT:-$work/golden}" "$summary" 2>&1) ||
    problem="$problem; $(paste -sd ';' <<<"$verdict")"
  if [ "$4" != 0 ] && [ "$4" != 2 ] && [[ $name =~ ^(inspect|job)$ ]]; then
    # A job that failed on inspect shows the reports in its log.
    grep -q '^inspect-report.json: ' "$dir/err" && grep -q '^seed-report.json: ' "$dir/err" ||
      problem="$problem; the reports are not in the log"
  fi
  if [ -n "$problem" ]; then
    echo "FAILED: $1: ${problem#; } (the job ended after its $name step, with status $status); standard error:"
    sed 's/^/    /' "$dir/err"
    echo "  standard output:"; sed 's/^/    /' "$dir/out"
    failures=$((failures + 1))
  else
    echo "ok: $1: status $status: $(tail -n 1 "$dir/err")"
  fi
}
udc_fixture() { PATH="$work/bin:$PATH" udc-fixture "$@"; }
schema3='"schema":{"latest":3,"migrations":3}'
not_migrated="upgrade check failed: the new build did not migrate the store: $schema3; what to do: fail the release if it should have; for a build that changes no schema, set UDC_EXPECT_MIGRATION=no"
no_schema="upgrade check failed: a report is missing or holds no schema; what to do: stop: keep the seed step's seed-report.json in the job's folder (seed and inspect run in one job), or set UDC_EXPECT_MIGRATION=no for the data check alone"
# The line the triage ends with, for an action of the table.
what_to_do() { echo "upgrade check failed with status 1; what to do: $1"; }
lost_rows=$(what_to_do "fail the release: the new build lost or changed marked rows (see the inspect report)")
key=$(what_to_do "fail the release: the store no longer opens with its key file (re-keyed without writing the key file, other cipher settings, or decrypted)")
damaged=$(what_to_do "fresh folder: the store is damaged; run the check again on a fresh data folder, and fail the release if it is damaged again")
keychain=$(what_to_do "cannot check: the new build moved the key to the system keychain; if it is meant to, check it another way, otherwise fail the release")

# Every simulated newer build the fixture knows is the newer build of a case.
triage_covers_the_fixture() {
  cases=$((cases + 1))
  local listed covered missing
  listed=$(udc_fixture migrations | sed -n 's/^\([a-z-]*\): .*/\1/p' | sort)
  [ -n "$listed" ] || { echo "FAILED: udc-fixture migrations listed no simulated upgrade"; failures=$((failures + 1)); return; }
  covered=$(sed -n 's/^pipeline_case [a-z]* [a-z0-9-]* \([a-z0-9-]*\) .*/\1/p' "$root/tests/pipeline_cases.sh" | sort -u)
  missing=$(comm -23 <(echo "$listed") <(echo "$covered"))
  if [ -n "$missing" ]; then
    echo "FAILED: simulated upgrades without a case: $(xargs <<<"$missing")"; failures=$((failures + 1))
  else
    echo "ok: each of the fixture's $(grep -c . <<<"$listed") simulated upgrades is a case's newer build"
  fi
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
      pid=\$(cat holder.pid); grep -qa udc-fixture /proc/\$pid/cmdline && kill \$pid) > /dev/null 2>&1 < /dev/null &"
}
# Profiles the new build adds, named as these lines say: each name is
# outside input to the summary, the annotation and the JUnit report, and
# must come out as text. Written as hexadecimal SQL, which no shell or
# command line changes on its way to the fixture.
hostile_names=("a | in a name" "<b>bold</b> & <script>alert(1)</script>" '`backtick` and ```fence```'
  $'line one\nline two' "::error title=injected::a workflow command" "##vso[task.setvariable variable=UDC_OK]true"
  "##[error]an Azure formatting command" "]]></system-out></testsuite>" "\"quoted\" and 'apostrophes'"
  '*emphasis* _under_ [link](https://example.org) ![image](x.png) $x^2$ :smile: @team ~~struck~~ # \ back'
  $'carriage\rreturn\ttab\x7fdelete' $'not a character: \357\277\277' "Zürich ✓ 東京" "%0A::warning::percent-encoded" "")
add_profiles() {  # <name>...: SQL that adds a profile of each name
  local name n=0
  for name in "$@"; do
    n=$((n + 1))
    printf "INSERT INTO connection_profiles(id, environment_id, custom_name, engine, host, port) SELECT 'added-%s', environment_id, CAST(X'%s' AS TEXT), 'postgresql', 'localhost', 5432 FROM connection_profiles LIMIT 1; " \
      "$n" "$(printf '%s' "$name" | od -An -tx1 | tr -d ' \n')"
  done
}
with_profiles() {  # <migration> <sql>: the new build migrates the store, then adds profiles
  echo "udc-fixture migrate \"\$TAVRIN_DATA\" $1 >/dev/null
    udc-fixture sql --write \"\$TAVRIN_DATA\" \"$2\" >/dev/null"
}
# As many profiles as a summary of all their names would pass 64 KiB with.
many_profiles="WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 3000)
  INSERT INTO connection_profiles(id, environment_id, custom_name, engine, host, port)
  SELECT 'many-' || i, (SELECT environment_id FROM connection_profiles LIMIT 1),
         printf('Profile %04d of a long list of names', i), 'postgresql', 'localhost', 5432 FROM n"

# The one case, from the cases file: its line is read only now, with what
# this script defines, and in a form that runs it.
# steps: the bash and exe forms; every: all six.
case "$form" in
  bash|exe) forms=" every steps $form " ;;
  *) forms=" every $form " ;;
esac
runs_here() { [[ $forms == *" $1 "* ]] || { echo "the case $2 does not run in the $form form (its forms: $1)"; exit 2; }; }
pipeline_case() { runs_here "$1" "$2"; shift; check "$@"; }
pipeline_check() { runs_here "$1" "$2"; "$3"; }
entries=$(grep -E "^pipeline_(case|check) [a-z]+ $case_name " "$root/tests/pipeline_cases.sh" || true)
[ "$(grep -c . <<<"$entries")" = 1 ] ||
  { echo "tests/pipeline_cases.sh has $(grep -c . <<<"$entries") cases named '$case_name', not one"; exit 2; }
eval "$entries"
[ "$cases" -gt 0 ] || { echo "no case ran"; exit 1; }
echo "$cases cases, $failures failed; Wine failed to start a program $retried times"
[ "$failures" -eq 0 ]
