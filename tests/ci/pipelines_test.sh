#!/usr/bin/env bash
# The GitHub actions and the CI templates are valid against their systems'
# published schemas (scripts/release pipelines --check). As controls, a copy
# of the release program's clone with one changed line in each checked file
# must fail the same check, naming that file.
#   pipelines_test.sh <scripts/release>
set -euo pipefail
release=$1
source_root=$(cd "$(dirname "$0")/../.." && pwd)
work=$(mktemp -d "${TMPDIR:-/tmp}/udc-test-XXXXXXXX")
trap 'rm -rf "$work"' EXIT
fail() { echo "FAILED: $*"; exit 1; }
export UDC_MANIFEST_SCHEMAS=${UDC_MANIFEST_SCHEMAS:-$source_root/../shared/schemas}

"$release" pipelines --check > "$work/out" 2>&1 || { cat "$work/out"; fail "the pipelines check fails"; }
checked=$(grep -c ': valid against ' "$work/out" || true)
[ "$checked" -gt 0 ] || { cat "$work/out"; fail "the pipelines check named no file it checked"; }
echo "ok: $checked files valid against their schemas"

# The controls, each in a clone of its own: the release program, its pins,
# the checked files, and the validators already installed.
files=$(sed -n "s|^$source_root/\(.*\): valid against .*|\1|p" "$work/out" | sed 's/ document [0-9]*$//' | uniq)
# shellcheck disable=SC2016
faults=('s/^runs:$/run:/' 's/^    runs-on: windows-latest$/    runs-on: [windows-latest, 3]/' 's/^  using: composite$/  using: compost/'
        's/^    type: string$/    type: strings/' 's/^    pool:$/    pools:/' 's/^  stage: /  stages: /' 's/^  - local: /  - locals: /')
controls=0
for file in $files; do
  root=$work/clone-$controls
  mkdir -p "$root/scripts" "$root/build" "$root/packaging"
  cp "$release" "$root/scripts/release"
  cp -r "$source_root/tools" "$root/"
  cp -r "$source_root/packaging/inputs.lock" "$source_root/packaging/sbom-check" "$root/packaging/"
  ln -s "$source_root/build/sbom-check" "$root/build/sbom-check"
  for f in $files; do mkdir -p "$root/$(dirname "$f")"; cp "$source_root/$f" "$root/$f"; done
  for fault in "${faults[@]}"; do sed -i "$fault" "$root/$file"; done
  ! cmp -s "$source_root/$file" "$root/$file" || fail "no control changes a line of $file"
  if (cd "$root" && scripts/release pipelines --check) > "$work/control.out" 2>&1; then
    cat "$work/control.out"; fail "a copy of $file with a changed line passes"
  fi
  grep -F "$root/$file" "$work/control.out" | grep -q " does not validate against" ||
    { cat "$work/control.out"; fail "the control of $file failed for another reason"; }
  echo "ok: a copy of $file with a changed line fails: $(grep -m 1 -A1 'does not validate' "$work/control.out" | tail -n 1)"
  controls=$((controls + 1))
done
echo "all $checked files valid, and $controls controls fail"
