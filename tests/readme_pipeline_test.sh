#!/usr/bin/env bash
# Runs the pipeline's steps as the documents give them, Bash or PowerShell, in
# sequence as a CI job runs them: each step a new process in the case's
# folder, the job's settings in its environment. Get the tool (the pasted get
# step, from a release served on the loopback address, pinned by its zip's
# SHA-256, whose zip holds ci/ as the release ships it), seed, install the new
# build (a simulated newer build), inspect; seed and inspect are the one-line
# steps that run the zip's ci/ scripts. The job stops at the first step
# that fails. Both shells get the same cases and must end the same way: each
# case checks the job's exit status and the last line of its standard error.
# The cases are tests/pipeline_cases.sh's, one a run: CMake makes a test of
# each for each form that runs it.
# A job that fails on inspect or the gate shows both reports on standard error.
#
#   readme_pipeline_test.sh bash <case> <scripts/release> <upgrade-data-check> <udc-fixture>
#   readme_pipeline_test.sh powershell|github|azure|gitlab <case> <scripts/release> <upgrade-data-check.exe> <udc-fixture.exe> \
#       <cmake/wine-run> <wine> <run_command_line.exe> <cmd_double.sh>
# The Bash job gets a release whose upgrade-data-check.exe is the Debian build
# (this machine runs the Windows one only under Wine). PowerShell is the
# project's pinned .NET tool, run as GitHub Actions runs a pwsh step; `cmd` is
# the test double that hands its line to Wine's cmd.exe, and the tool and the
# fixture are the Windows build's, under Wine, which sees this machine's root
# as drive Z:.
set -euo pipefail
shell=$1 case_name=$2 release=$3 tool=$4 fixture=$5
[[ $case_name =~ ^[a-z0-9-]+$ ]] || { echo "not a case's name: '$case_name'"; exit 2; }
# The PowerShell job's folders are handed to Windows programs under Wine as
# Z:\..., where a working folder or a path of more than 260 characters fails:
# theirs are in /tmp, whatever folder the clone is in.
if [ "$shell" != bash ]; then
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

# The steps of the job, in order, and what each runs. bash and powershell:
# the documents' steps, pasted; github: the example workflow's steps, which
# use the actions; azure: the steps templates' tasks; gitlab: the
# component's one job, whose session also installs the new build. An Azure
# parameter or a GitLab input comes from its setting, and is left out when
# the setting is empty, so that its default holds as in the example pipelines.
declare -A steps
job_steps=(get seed install-new-build inspect)
given='given() { [ -z "${!2:-}" ] || printf "%s\n" "$1=${!2}"; }'
for name in get seed inspect; do
  case "$shell" in
    github) steps[$name]="python3 \"$root/tests/ci/github_step.py\" \"$root/docs/examples/github-actions-windows.yml\" $name steps.json run-wrapped-pwsh" ;;
    azure)
      case "$name" in
        get) parameters='releaseUrl="$UDC_RELEASE_URL" version="$UDC_VERSION" zipSha256="$UDC_ZIP_SHA256" publisher="$UDC_PUBLISHER"' ;;
        seed) parameters='dataFolder="$TAVRIN_DATA" "${optional[@]}"' ;;
        inspect) parameters='dataFolder="$TAVRIN_DATA" "${optional[@]}"' ;;
      esac
      steps[$name]="$given
mapfile -t optional < <([ $name = seed ] || { given tries INSPECT_TRIES; given pauseSeconds INSPECT_PAUSE_SECONDS; given expectMigration UDC_EXPECT_MIGRATION; }; given summary UDC_SUMMARY)
python3 \"$root/tests/ci/azure_step.py\" \"$root/azure-pipelines/$name.yml\" $name $parameters \\
  --macro \"System.DefaultWorkingDirectory=Z:\${PWD//\\//\\\\}\" -- run-wrapped-pwsh" ;;
    # A gitlab step alone (a retried seed) runs its job line in a session of its own.
    gitlab) steps[$name]="printf '%s\\n' '& .\\upgrade-data-check\\ci\\$name.ps1' > $name-line.ps1; run-wrapped-pwsh $name-line.ps1" ;;
    *) steps[$name]=$("$release" snippet "$name-$shell") ;;
  esac
  [ -n "${steps[$name]}" ] || { echo "README.md's $name-$shell step is empty"; exit 1; }
done
if [ "$shell" = gitlab ]; then
  job_steps=(job)
  steps[job]="$given
mapfile -t optional < <(given tries INSPECT_TRIES; given pause-seconds INSPECT_PAUSE_SECONDS; given expect-migration UDC_EXPECT_MIGRATION; given summary UDC_SUMMARY)
python3 \"$root/tests/ci/gitlab_job.py\" \"$root/templates/upgrade-data-check.yml\" \"\$UDC_TEST_PREAMBLE\" \\
  release-url=\"\$UDC_RELEASE_URL\" version=\"\$UDC_VERSION\" zip-sha256=\"\$UDC_ZIP_SHA256\" publisher=\"\$UDC_PUBLISHER\" \\
  data-folder=\"\$TAVRIN_DATA\" install-old-build='[]' install-new-build='[\"bash ./install-new-build.sh\"]' \"\${optional[@]}\" \\
  -- run-pwsh"
fi

# The release the get step downloads: its zip (one folder, as the release
# makes it), and SHA256SUMS, which lists a file beside it whose name starts
# with the zip's.
version=1.0.0
package=upgrade-data-check-$version-windows-x86_64
mkdir -p "$work/www/release" "$work/content/$package"
cp "$tool" "$work/content/$package/upgrade-data-check.exe"
cp -r "$root/ci" "$work/content/$package/ci"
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
case "$shell" in
  bash)
    ln -s "$fixture" "$work/bin/udc-fixture"
    host_path() { printf '%s' "$1"; }
    # A step of the job, as a runner starts it: <script> in the current folder.
    printf '#!/bin/sh\nexec bash "$1"\n' > "$work/bin/run-step"
    ln -s run-step "$work/bin/start-step"
    step() { printf '%s\n' "$1"; }
    # A tool that fails with neither a message nor a report.
    silent_tool() { printf '#!/bin/sh\nexit 1\n' > "$1"; chmod +x "$1"; }
    ext=sh
    ;;
  powershell|github|azure|gitlab)
    [ $# -eq 9 ] || { echo "usage: see the head of $0"; exit 2; }
    wine_run=$6 wine=$7 run_command_line=$8 cmd_double=$9
    printf '#!/bin/sh\nexec "%s" "%s" "%s" "$@"\n' "$wine_run" "$wine" "$fixture" > "$work/bin/udc-fixture"
    chmod +x "$work/bin/udc-fixture"
    ln -s "$cmd_double" "$work/bin/cmd"
    # PowerShell, the version the tool manifest pins, started directly.
    # shellcheck source=support/pinned_pwsh.sh
    . "$root/tests/support/pinned_pwsh.sh"
    pinned_pwsh "$root"
    printf '#!/bin/sh\nexec dotnet exec "%s" -NoLogo -NoProfile -NonInteractive -Command ". '"'"'$1'"'"'"\n' \
      "$pwsh_dll" > "$work/bin/run-step"
    host_path() { local p=${1//\//\\}; printf 'Z:%s' "$p"; }
    # As GitHub Actions runs a pwsh step: errors stop it, and the status of
    # the last program it ran is its own. Wine's drive Z: is this machine's
    # root, so Windows paths work in PowerShell as in the programs.
    pwsh_step() {
      printf '%s\n' "\$ErrorActionPreference = 'stop'" \
        'New-PSDrive -Name Z -PSProvider FileSystem -Root / -Scope Global | Out-Null' \
        'Set-Location -LiteralPath ("Z:" + (Get-Location).ProviderPath)' \
        '# As a profile may (PowerShell 7.4 and later): a native status other than 0 is an error.' \
        'if ($env:UDC_TEST_PROFILE_NATIVE_ERRORS) { $PSNativeCommandUseErrorActionPreference = $true }' \
        "$1" \
        'if ((Test-Path -LiteralPath variable:\LASTEXITCODE)) { exit $LASTEXITCODE }'
    }
    if [ "$shell" != powershell ]; then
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
      ln -s run-step "$work/bin/start-step"
      ext=ps1
    fi
    silent_tool() { echo 'int main(void) { return 1; }' | x86_64-w64-mingw32-gcc -x c - -o "$1"; }
    job_env+=(UDC_WINE_RUN="$wine_run" UDC_WINE="$wine" UDC_RUN_COMMAND_LINE="$run_command_line"
              WINEPREFIX="${WINEPREFIX:?the Windows tests set WINEPREFIX}" WINEDEBUG="${WINEDEBUG:--all}"
              NO_COLOR=1 DOTNET_CLI_TELEMETRY_OPTOUT=1 DOTNET_NOLOGO=1 POWERSHELL_TELEMETRY_OPTOUT=1 POWERSHELL_UPDATECHECK=Off)
    for v in DOTNET_ROOT NUGET_PACKAGES DOTNET_CLI_HOME; do
      [ -z "${!v:-}" ] || job_env+=("$v=${!v}")
    done
    ;;
  *) echo "usage: readme_pipeline_test.sh bash|powershell|github|azure|gitlab <case> ..."; exit 2 ;;
esac
chmod +x "$work/bin/run-step"

failures=0 cases=0
# $1: the case's name; $2: the simulated newer build, "nothing", or shell
# that stands for the upgrade step; $3: what happens between seed and the
# upgrade (shell, or ""; UDC_TEST_DATA is the data folder as this machine
# names it); $4: the status expected; $5: the last line of
# standard error expected ("" for an empty standard error); $6: environment
# for the job.
# Wine on a busy machine now and then fails to start a process (cmd.exe then
# "Can't recognize" a program that is there, or the tool of the seed or the
# inspect step ends with a status and not a word, which the tool never does);
# such a case runs once more, in a folder of its own. Any other failure, or
# the same one twice, stands (the case whose tool says nothing on purpose
# expects that line, and passes).
wine_start_failure="^(run_command_line: CreateProcess failed with error 1359|Can't recognize '.*' as an internal or external command|upgrade check: seed failed with status [0-9]+$|upgrade check failed with status [0-9]+; what to do: stop: inspect gave neither a message nor a verdict)"
wine_could_not_start() {
  [ "$shell" != bash ] && grep -qE "$wine_start_failure" "$1/err"
}
check() {
  local before=$failures
  check_once "$@"
  if [ "$failures" -gt "$before" ] && wine_could_not_start "$work/$1"; then
    echo "retried: $1: Wine did not start a process ($(grep -m 1 -E "$wine_start_failure" "$work/$1/err" | cut -c1-120))"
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
  [[ $shell =~ ^(bash|gitlab)$ ]] || [ "$expected" = 0 ] || expected=1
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
  if [ "$shell" = github ] && [ "$name" = inspect ]; then
    # The inspect action's outputs: the verdict as the report gives it, the
    # tool's status, and on a failure the log's last line.
    local outputs
    outputs=$(python3 -c 'import json, sys; o = json.load(open(sys.argv[1]))["inspect"]
print(o["ok"], o["status"], o["inspect-report"].endswith("inspect-report.json"), o["action"], sep="\n")' "$dir/steps.json") ||
      problem="$problem; the inspect action gave no outputs"
    local want_ok=false
    [ "$(sed -n 2p <<<"$outputs")" != 0 ] || ! grep -q '^{"ok":true,' "$dir/inspect-report.json" || want_ok=true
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
  verdict=$(python3 "$root/tests/ci/verdict_check.py" "$dir" "$shell" "$name" "$(host_path "$data")" \
    "$root/tests/golden/pipeline" "${UDC_GOLDEN_OUT:-$work/golden}" "$summary" 2>&1) ||
    problem="$problem; $(paste -sd ';' <<<"$verdict")"
  if [ "$4" = 1 ]; then
    # A failed job shows the reports in its log.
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
not_migrated="the new build did not migrate the store: $schema3"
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

# The folder the PowerShell steps hand the tool, for folders as a user
# writes them: no trailing backslash, and a drive's root kept a root. The
# seed and inspect steps must make it with the same line.
data_folder_values() {
  cases=$((cases + 1))
  local line got
  line=$(grep -m 1 '^\$env:TAVRIN_DATA = ' "$root/ci/seed.ps1") || { echo "FAILED: no \$env:TAVRIN_DATA line"; failures=$((failures + 1)); return; }
  if [ "$(grep -m 1 '^\$env:TAVRIN_DATA = ' "$root/ci/inspect.ps1")" != "$line" ]; then
    echo "FAILED: the seed and the inspect step make the folder with different lines"; failures=$((failures + 1)); return
  fi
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
    echo '  $env:TAVRIN_DATA = $written = ($case -split " => ")[0]'
    echo "  $line"
    echo '  [Console]::Out.WriteLine("$written => $env:TAVRIN_DATA") }'; } > "$work/values.ps1"
  got=$(cd "$work" && env -i "${job_env[@]}" run-step "$work/values.ps1" 2>&1) || true
  if [ "$got" = "$(cat "$work/folders.txt")" ]; then
    echo "ok: data folders as written: $(paste -sd ';' <<<"$got")"
  else
    echo "FAILED: the folder the steps hand the tool:"; diff "$work/folders.txt" <(echo "$got") | sed 's/^/    /'
    failures=$((failures + 1))
  fi
}

# The one case, from the cases file: its line is read only now, with what
# this script defines, and in a form that runs it.
case "$shell" in
  bash) forms=" all bash " ;;
  powershell) forms=" all windows powershell " ;;
  *) forms=" all windows " ;;
esac
runs_here() { [[ $forms == *" $1 "* ]] || { echo "the case $2 does not run in the $shell form (its forms: $1)"; exit 2; }; }
pipeline_case() { runs_here "$1" "$2"; shift; check "$@"; }
pipeline_check() { runs_here "$1" "$2"; "$3"; }
entries=$(grep -E "^pipeline_(case|check) [a-z]+ $case_name " "$root/tests/pipeline_cases.sh" || true)
[ "$(grep -c . <<<"$entries")" = 1 ] ||
  { echo "tests/pipeline_cases.sh has $(grep -c . <<<"$entries") cases named '$case_name', not one"; exit 2; }
eval "$entries"
[ "$cases" -gt 0 ] || { echo "no case ran"; exit 1; }
echo "$cases cases, $failures failed"
[ "$failures" -eq 0 ]
