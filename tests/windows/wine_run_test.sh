#!/usr/bin/env bash
# The wrapper that runs Windows tests under Wine, stopped as CTest stops a test
# at its timeout (every process below it killed outright): what the program
# printed before it hung is already out, and no folder of the wrapper's is left.
#   wine_run_test.sh <wine-run> <wine> <print_and_hang.exe>
set -uo pipefail
wine_run=$1 wine=$2 program=$3
work=$(mktemp -d "${TMPDIR:-/tmp}/udc-test-XXXXXXXX")
trap 'rm -rf "$work"' EXIT
mkdir "$work/tmp"

TMPDIR="$work/tmp" sh "$wine_run" "$wine" "$program" >"$work/out" 2>"$work/err" &
wrapper=$!
for _ in $(seq 600); do
  grep -q "printed before the hang" "$work/out" && grep -q "error line before the hang" "$work/err" && break
  sleep 0.1
done

# Every process below the wrapper, then the wrapper, killed as CTest kills a
# test that ran out of time. Wine's server is no descendant: it detaches.
descendants() {
  local child
  for child in $(ps -o pid= --ppid "$1"); do
    echo "$child"
    descendants "$child"
  done
}
victims=$(descendants "$wrapper")
kill -KILL "$wrapper" $victims 2>/dev/null
wait "$wrapper" 2>/dev/null || true

failures=0
# The C runtime writes text mode: CR LF.
sed -i 's/\r$//' "$work/out" "$work/err"
grep -qxF "printed before the hang" "$work/out" || { echo "FAILED: standard output before the hang is lost: $(cat "$work/out")"; failures=$((failures + 1)); }
grep -qxF "error line before the hang" "$work/err" || { echo "FAILED: standard error before the hang is lost: $(cat "$work/err")"; failures=$((failures + 1)); }
# wine-*: Wine's server keeps its socket folder there; it is not the wrapper's.
left=$(find "$work/tmp" -mindepth 1 -maxdepth 1 ! -name 'wine-*')
[ -z "$left" ] || { echo "FAILED: the wrapper left $left"; failures=$((failures + 1)); }
[ -n "$victims" ] || { echo "FAILED: the wrapper had started no process to stop"; failures=$((failures + 1)); }
[ "$failures" -eq 0 ] || exit 1
echo "ok: output shown after the stop, nothing left in the wrapper's temporary folder"
