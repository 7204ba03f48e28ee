#!/usr/bin/env bash
# Runs README.md's Bash pipeline snippet as written, with its "install the new
# build" line replaced by a simulated newer build: one that migrates the store
# passes, one that does nothing fails on the schema gate, and one that loses
# the marked history fails on inspect's verdict.
#   readme_pipeline_test.sh <scripts/release> <upgrade-data-check> <udc-fixture>
set -euo pipefail
release=$1 tool=$2 fixture=$3
work=$(mktemp -d "${TMPDIR:-/tmp}/udc-test-XXXXXXXX")
trap 'rm -rf "$work"' EXIT

snippet=$("$release" snippet bash)
[ -n "$snippet" ] || { echo "README.md's Bash snippet is empty"; exit 1; }
upgrade_line='# ... install the new build, let it open the data folder, and close it ...'
grep -qxF "$upgrade_line" <<<"$snippet" || { echo "README.md's Bash snippet lacks the line: $upgrade_line"; exit 1; }
mkdir "$work/bin"
ln -s "$tool" "$work/bin/upgrade-data-check"

failures=0
# $1: the simulated newer build, or "nothing"; $2: the status expected;
# $3: the standard error expected.
check() {
  local dir="$work/$1" script upgrade=":" status=0
  mkdir "$dir"
  "$fixture" create "$dir/data" >/dev/null
  [ "$1" = nothing ] || upgrade="udc-fixture migrate \"\$TAVRIN_DATA\" $1 >/dev/null"
  script=$(while IFS= read -r line; do
             if [ "$line" = "$upgrade_line" ]; then echo "$upgrade"; else printf '%s\n' "$line"; fi
           done <<<"$snippet")
  ln -sf "$fixture" "$work/bin/udc-fixture"
  (cd "$dir" && env -i PATH="$work/bin:/usr/bin:/bin" TAVRIN_DATA="$dir/data" bash -c "$script") \
    >"$dir/out" 2>"$dir/err" || status=$?
  if [ "$status" != "$2" ] || [ "$(cat "$dir/err")" != "$3" ] || [ ! -s "$dir/seed-report.json" ]; then
    echo "FAILED: $1: status $status (expected $2), standard error \"$(cat "$dir/err")\" (expected \"$3\")"
    failures=$((failures + 1))
  else
    echo "ok: $1: status $status"
  fi
}
check add-favourites 0 ""
check nothing 1 'the new build did not migrate the store: "schema":{"latest":3,"migrations":3}'
check lose-history 1 ""
[ "$failures" -eq 0 ]
