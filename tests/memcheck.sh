#!/usr/bin/env bash
# valgrind memcheck over the executable: a seed and an inspect on a fresh data
# folder report no memory error and nothing definitely lost.
# Usage: memcheck.sh <valgrind> <upgrade-data-check> <udc-fixture>
set -euo pipefail
valgrind=$1 tool=$2 fixture=$3
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
"$fixture" create "$dir/data" >/dev/null
for command in seed inspect; do
  "$valgrind" --quiet --error-exitcode=99 --leak-check=full --errors-for-leak-kinds=definite \
    --show-leak-kinds=definite "$tool" "$command" "$dir/data" > "$dir/$command.out"
  echo "memcheck $command: no errors, nothing definitely lost"
done
grep -q '"seeded":true' "$dir/seed.out"
grep -q '"ok":true' "$dir/inspect.out"
