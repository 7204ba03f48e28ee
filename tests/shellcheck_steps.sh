#!/usr/bin/env bash
# The Bash steps: the get step that docs/pipeline.md gives a pipeline's author,
# and the seed, inspect and verdict scripts the zip ships (ci/), pass Debian's
# shellcheck at every severity, as written. As a
# control, a step with an unquoted expansion must fail the same check.
#   shellcheck_steps.sh <scripts/release>
set -euo pipefail
release=$1
work=$(mktemp -d "${TMPDIR:-/tmp}/udc-test-XXXXXXXX")
trap 'rm -rf "$work"' EXIT
fail() { echo "FAILED: $*"; exit 1; }
command -v shellcheck >/dev/null || fail "shellcheck is missing (scripts/setup installs it)"
# -x: the seed and inspect scripts source verdict.sh from their own folder.
lint() { shellcheck -x --shell=bash --severity=style "$1"; }
checked=0
root=$(cd "$(dirname "$0")/.." && pwd)
"$release" snippet get-bash > "$work/get.sh"
cp "$root/ci/seed.sh" "$root/ci/inspect.sh" "$root/ci/verdict.sh" "$work/"
for name in get seed inspect verdict; do
  [ -s "$work/$name.sh" ] || fail "the $name step is empty"
  lint "$work/$name.sh" || fail "the $name step does not pass shellcheck"
  echo "ok: the $name step passes shellcheck"
  checked=$((checked + 1))
done
# The control: the inspect step with one expansion unquoted.
sed '0,/"\$TAVRIN_DATA"/s//$TAVRIN_DATA/' "$work/inspect.sh" > "$work/unquoted.sh"
! cmp -s "$work/inspect.sh" "$work/unquoted.sh" || fail "the control changed nothing in the inspect step"
if lint "$work/unquoted.sh" > "$work/control.out"; then fail "an unquoted expansion passed shellcheck"; fi
grep -q "SC2086" "$work/control.out" || { cat "$work/control.out"; fail "the control failed for another reason than the unquoted expansion"; }
echo "ok: the control, an unquoted expansion, fails"
[ "$checked" = 4 ] || fail "checked $checked steps, not 4"
echo "all $checked steps pass, and the control fails"
