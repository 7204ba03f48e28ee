#!/usr/bin/env bash
# valgrind memcheck over the executable: one command on a fresh data folder
# (for inspect, one that seed, run natively, has seeded) reports no memory
# error and nothing definitely lost. One command per test keeps each well
# inside its timeout on a busy machine.
# Usage: memcheck.sh <valgrind> <upgrade-data-check> <udc-fixture> <seed|inspect>
set -euo pipefail
valgrind=$1 tool=$2 fixture=$3 command=$4
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
"$fixture" create "$dir/data" >/dev/null
if [ "$command" = inspect ]; then
  "$tool" seed "$dir/data" >/dev/null
fi
"$valgrind" --quiet --error-exitcode=99 --leak-check=full --errors-for-leak-kinds=definite \
  --show-leak-kinds=definite "$tool" "$command" "$dir/data" > "$dir/out"
case $command in
  seed) grep -q '"seeded":true' "$dir/out" ;;
  inspect) grep -q '"ok":true' "$dir/out" ;;
  *) echo "memcheck.sh: no command named '$command'"; exit 2 ;;
esac || { echo "memcheck $command: the command did not succeed under valgrind:"; cat "$dir/out"; exit 1; }
echo "memcheck $command: no errors, nothing definitely lost"
