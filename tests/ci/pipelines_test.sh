#!/usr/bin/env bash
# The GitHub actions and the CI templates are valid against their systems'
# published schemas (scripts/release pipelines --check). As the control, a
# clone of the release program with one changed line in each checked file
# must fail the same check, naming every one of those files.
#   pipelines_test.sh <scripts/release>
set -euo pipefail
release=$1
source_root=$(cd "$(dirname "$0")/../.." && pwd)
work=$(mktemp -d "${TMPDIR:-/tmp}/udc-test-XXXXXXXX")
trap 'rm -rf "$work"' EXIT
fail() { echo "FAILED: $*"; exit 1; }

"$release" pipelines --check > "$work/out" 2>&1 || { cat "$work/out"; fail "the pipelines check fails"; }
checked=$(grep -c ': valid against ' "$work/out" || true)
[ "$checked" -gt 0 ] || { cat "$work/out"; fail "the pipelines check named no file it checked"; }
echo "ok: $checked files valid against their schemas"

# The control: a clone of the release program, its pins, the checked files
# (each with one changed line) and the validators already installed; the
# check must fail and name every one of the files as not valid.
files=$(sed -n "s|^$source_root/\(.*\): valid against .*|\1|p" "$work/out" | sed 's/ document [0-9]*$//' | uniq)
# shellcheck disable=SC2016
faults=('s/^runs:$/run:/' 's/^    runs-on: windows-latest$/    runs-on: [windows-latest, 3]/' 's/^  using: composite$/  using: compost/'
        's/^    type: string$/    type: strings/' 's/^    pool:$/    pools:/' 's/^  stage: /  stages: /' 's/^  - local: /  - locals: /')
root=$work/clone
mkdir -p "$root/scripts" "$root/build" "$root/packaging"
cp "$release" "$root/scripts/release"
cp -r "$source_root/tools" "$root/"
cp -r "$source_root/packaging/inputs.lock" "$source_root/packaging/sbom-check" "$source_root/packaging/schemas" "$root/packaging/"
ln -s "$source_root/build/sbom-check" "$root/build/sbom-check"
for file in $files; do
  mkdir -p "$root/$(dirname "$file")"
  cp "$source_root/$file" "$root/$file"
  for fault in "${faults[@]}"; do sed -i "$fault" "$root/$file"; done
  ! cmp -s "$source_root/$file" "$root/$file" || fail "no control changes a line of $file"
done
if (cd "$root" && scripts/release pipelines --check) > "$work/control.out" 2>&1; then
  cat "$work/control.out"; fail "copies with a changed line pass"
fi
controls=0
for file in $files; do
  grep -F "$root/$file" "$work/control.out" | grep -q " does not validate against" ||
    { cat "$work/control.out"; fail "the copy of $file with a changed line is not named as not valid"; }
  echo "ok: a copy of $file with a changed line fails: $(awk -v f="$root/$file" 'found { sub(/^ */, ""); print; exit }
    index($0, f) == 1 && / does not validate against / { found = 1 }' "$work/control.out")"
  controls=$((controls + 1))
done
echo "all $checked files valid, and each of the $controls copies with a changed line fails"
