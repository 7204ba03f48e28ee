#!/usr/bin/env bash
# The Bash get step that docs/pipeline.md gives a pipeline's author passes
# Debian's shellcheck at every severity, as written. As a control, the step
# with an unquoted expansion must fail the same check.
#   shellcheck_steps.sh <scripts/release>
set -euo pipefail
release=$1
work=$(mktemp -d "${TMPDIR:-/tmp}/udc-test-XXXXXXXX")
trap 'rm -rf "$work"' EXIT
fail() { echo "FAILED: $*"; exit 1; }
command -v shellcheck >/dev/null || fail "shellcheck is missing (scripts/setup installs it)"
lint() { shellcheck --shell=bash --severity=style "$1"; }
"$release" snippet get-bash > "$work/get.sh"
[ -s "$work/get.sh" ] || fail "the get step is empty"
lint "$work/get.sh" || fail "the get step does not pass shellcheck"
echo "ok: the get step passes shellcheck"
# The control: the step with one expansion unquoted.
sed '0,/"\$file"/s//$file/' "$work/get.sh" > "$work/unquoted.sh"
! cmp -s "$work/get.sh" "$work/unquoted.sh" || fail "the control changed nothing in the get step"
if lint "$work/unquoted.sh" > "$work/control.out"; then fail "an unquoted expansion passed shellcheck"; fi
grep -q "SC2086" "$work/control.out" || { cat "$work/control.out"; fail "the control failed for another reason than the unquoted expansion"; }
echo "ok: the control, an unquoted expansion, fails"
