#!/usr/bin/env bash
# The inspect script's GitHub outputs stay one line each, whatever a setting
# holds: a setting with a line feed and "ok=true" after it, echoed in the
# refusal, must not add an output of its own. Both shells' scripts, by Bash
# and by the project's pinned PowerShell; the setting is refused before the
# tool would run, so an empty file stands in for it.
#   outputs_test.sh
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
work=$(mktemp -d "${TMPDIR:-/tmp}/udc-test-XXXXXXXX")
trap 'rm -rf "$work"' EXIT
fail() { echo "FAILED: $*"; exit 1; }
mkdir -p "$work/tool" "$work/run" "$work/tmp"
cp -r "$root/ci" "$work/tool/ci"
: > "$work/tool/upgrade-data-check.exe"
# shellcheck source=../support/pinned_pwsh.sh
. "$root/tests/support/pinned_pwsh.sh"
pinned_pwsh "$root"
checked=0
for shell in bash powershell; do
  out=$work/outputs-$shell
  : > "$out"
  case "$shell" in
    bash) run=(bash "$work/tool/ci/inspect.sh") ;;
    powershell) run=(dotnet exec "$pwsh_dll" -NoLogo -NoProfile -NonInteractive -File "$work/tool/ci/inspect.ps1") ;;
  esac
  status=0
  (cd "$work/run" && env GITHUB_OUTPUT="$out" TAVRIN_DATA="$work/no data" INSPECT_TRIES=$'6\nok=true' TMPDIR="$work/tmp" \
    DOTNET_CLI_TELEMETRY_OPTOUT=1 DOTNET_NOLOGO=1 POWERSHELL_TELEMETRY_OPTOUT=1 "${run[@]}") > "$work/err" 2>&1 || status=$?
  [ "$status" = 2 ] || { cat "$work/err"; fail "$shell: status $status, not 2 for the refused setting"; }
  [ -s "$out" ] || fail "$shell: no outputs written"
  grep -qv '^[a-z-]*=' "$out" && { cat "$out"; fail "$shell: a line of the outputs is not name=value"; }
  [ "$(grep -c '^ok=' "$out")" = 1 ] && grep -qx 'ok=false' "$out" || { cat "$out"; fail "$shell: the setting added an output"; }
  grep -q '^action=INSPECT_TRIES must be a whole number from 1 to 9999, not .6 ok=true.$' "$out" ||
    { cat "$out"; fail "$shell: the action output is not the refusal on one line"; }
  echo "ok: $shell: $(grep -c . "$out") outputs, one line each: $(grep '^action=' "$out")"
  checked=$((checked + 1))
done
[ "$checked" = 2 ] || fail "checked $checked scripts, not 2"
