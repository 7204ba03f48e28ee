#!/usr/bin/env bash
# Runs README.md's get-the-tool steps as written, with the job's settings in
# their environment, against a release served over HTTP on the loopback
# address. The good zip passes and is put in place as ./upgrade-data-check/;
# a zip with one byte changed, a pin that is not the zip's, and a SHA256SUMS
# that lists another digest, lists no line for the zip or is missing are each
# refused before anything is unpacked; a setting left out or malformed is
# refused by name, and so is a release address that serves nothing. Run again in the same folder with a
# newer build served (and pinned), the newer .exe is the one in place; run a
# third time with a changed zip, it is refused and no tool is left.
#   powershell: by the pinned PowerShell, as GitHub Actions runs a pwsh step
#     and as a script file (-File), for an unsigned release
#     (Get-AuthenticodeSignature exists only on Windows).
#   bash: the .exe signed by a publisher under a private CA made here, which
#     the step trusts through UDC_CAFILE; a zip signed by another publisher
#     of the same CA is refused too, one whose name the expected one would
#     match as a pattern, and its .exe is not put in place; a subject of
#     several parts passes as Windows shows it, and not by its common name
#     alone. Then the README's
#     line that attaches a published signature to a rebuilt .exe gives the
#     signed .exe.
# In parts, so that PowerShell's stay short on a busy machine: checks (the
# good zip and the refusals of a download), settings (the refusals of a
# setting), again (twice in one folder; in Bash also the other publisher and
# the attached signature).
#   download_check_test.sh powershell|bash checks|settings|again <scripts/release> <upgrade-data-check.exe> <upgrade-check-step.exe>
set -euo pipefail
shell=$1 part=$2 release=$3 exe=$4 step_exe=$5
root=$(cd "$(dirname "$0")/../.." && pwd)
work=$(mktemp -d "${TMPDIR:-/tmp}/udc-test-XXXXXXXX")
server=
trap '[ -z "$server" ] || kill "$server" 2>/dev/null; rm -rf "$work"' EXIT
fail() { echo "FAILED: $*"; exit 1; }

case "$shell" in
  powershell|bash) snippet=$("$release" snippet "get-$shell") ;;
  *) fail "usage: download_check_test.sh powershell|bash checks|settings|again <scripts/release> <upgrade-data-check.exe> <upgrade-check-step.exe>" ;;
esac
[ -n "$snippet" ] || fail "the $shell get step is empty"
version=1.0.0
package=upgrade-data-check-$version-windows-x86_64

# A package: the zip as the release makes it (one folder), and SHA256SUMS,
# which also lists a file that the check does not download.
make_zip() {  # <exe> <zip> [<the step program>, the given one by default]
  mkdir -p "$work/content/$package"
  cp "$1" "$work/content/$package/upgrade-data-check.exe"
  cp "${3:-$step_exe}" "$work/content/$package/upgrade-check-step.exe"
  (cd "$work/content" && python3 -c 'import pathlib, sys, zipfile
with zipfile.ZipFile(sys.argv[1], "w", zipfile.ZIP_DEFLATED) as z:
    for f in sorted(pathlib.Path(sys.argv[2]).rglob("*")):
        z.write(f)' "$2" "$package")
  rm -rf "$work/content"
}
serve() {  # <folder> <zip>: the zip and SHA256SUMS in the folder
  mkdir -p "$1"
  cp "$2" "$1/$package.zip"
  # Beside the zip's line, one for a file whose name starts with the zip's.
  (cd "$1" && sha256sum "$package.zip" > SHA256SUMS && echo "$(printf '%064d' 0)  $package.zip.intoto.jsonl" >> SHA256SUMS)
}
digest() { sha256sum "$1" | cut -c1-64; }
exe_to_ship=$exe step_to_ship=
if [ "$shell" = bash ]; then
  # A private CA, the publisher it vouches for, and another one.
  openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj "/CN=udc test CA" -keyout "$work/ca.key" -out "$work/ca.pem" \
    -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign 2>/dev/null
  printf 'extendedKeyUsage=codeSigning\nkeyUsage=digitalSignature\n' > "$work/signer.ext"
  head -c 24 /dev/urandom | base64 > "$work/password"
  signer() {  # <subject> <name>: <name>.p12, a certificate for subject
    openssl req -newkey rsa:2048 -nodes -subj "$1" -keyout "$work/s.key" -out "$work/s.csr" 2>/dev/null
    openssl x509 -req -in "$work/s.csr" -CA "$work/ca.pem" -CAkey "$work/ca.key" -CAcreateserial -days 2 \
      -extfile "$work/signer.ext" -out "$work/s.pem" 2>/dev/null
    openssl pkcs12 -export -inkey "$work/s.key" -in "$work/s.pem" -certfile "$work/ca.pem" -out "$work/$2.p12" \
      -passout "file:$work/password"
  }
  sign() {  # <signer's name> <input> <output>: an .exe, signed
    "$release" sign-exe --pkcs12 "$work/$1.p12" --password-file "$work/password" --cafile "$work/ca.pem" \
      "$2" "$3" >/dev/null || fail "scripts/release sign-exe failed for $2 by $1"
  }
  # The publisher's name has a pattern's characters; the other one is what
  # that name matches as a pattern.
  signer "/CN=udc test publisher (CI)" publisher
  signer "/CN=udc test publisher CI" other
  # A subject of several parts, one with a comma, as commercial certificates have.
  signer "/C=US/ST=Washington/L=Redmond/O=udc test, Inc./CN=udc test publisher (CI)" several
  for who in publisher other several; do
    sign "$who" "$exe" "$work/$who.exe"
    sign "$who" "$step_exe" "$work/$who-step.exe"
  done
  exe_to_ship=$work/publisher.exe step_to_ship=$work/publisher-step.exe
  make_zip "$work/other.exe" "$work/other.zip" "$work/other-step.exe"
  serve "$work/www/other" "$work/other.zip"
  make_zip "$work/several.exe" "$work/several.zip" "$work/several-step.exe"
  serve "$work/www/several" "$work/several.zip"
  # The publisher's tool beside a step program signed by the other one, and
  # beside its own with one byte changed after signing.
  make_zip "$work/publisher.exe" "$work/step-by-other.zip" "$work/other-step.exe"
  serve "$work/www/step-by-other" "$work/step-by-other.zip"
  cp "$work/publisher-step.exe" "$work/changed-step.exe"
  printf 'X' | dd of="$work/changed-step.exe" bs=1 seek=4096 conv=notrunc status=none
  ! cmp -s "$work/changed-step.exe" "$work/publisher-step.exe" || fail "the changed step program is not changed"
  make_zip "$work/publisher.exe" "$work/changed-step.zip" "$work/changed-step.exe"
  serve "$work/www/changed-step" "$work/changed-step.zip"
fi
make_zip "$exe_to_ship" "$work/good.zip" "${step_to_ship:-}"
serve "$work/www/good" "$work/good.zip"
# A newer build of the same version: other bytes in the .exe (in Bash, signed as the first).
{ cat "$exe"; echo newer; } > "$work/newer.exe"
[ "$shell" != bash ] || { mv "$work/newer.exe" "$work/newer-unsigned.exe"; sign publisher "$work/newer-unsigned.exe" "$work/newer.exe"; }
make_zip "$work/newer.exe" "$work/newer.zip" "${step_to_ship:-}"
serve "$work/www/newer" "$work/newer.zip"
# One byte changed half-way through the zip; SHA256SUMS is the good one's.
cp "$work/good.zip" "$work/changed.zip"
offset=$(( $(stat -c %s "$work/changed.zip") / 2 ))
byte=$(od -An -tu1 -j "$offset" -N1 "$work/changed.zip" | tr -d ' ')
printf "$(printf '\\%03o' $(( byte ^ 0xff )))" | dd of="$work/changed.zip" bs=1 seek="$offset" conv=notrunc status=none
serve "$work/www/changed" "$work/changed.zip"
cp "$work/www/good/SHA256SUMS" "$work/www/changed/SHA256SUMS"
# The good zip, and a SHA256SUMS whose line for it names the changed zip's digest.
serve "$work/www/listed-otherwise" "$work/good.zip"
sed -i "s/^$(digest "$work/good.zip")  /$(digest "$work/changed.zip")  /" "$work/www/listed-otherwise/SHA256SUMS"
good=$(digest "$work/good.zip")
# The good zip, with a SHA256SUMS that lists only the other file; and with none.
serve "$work/www/unlisted" "$work/good.zip"
sed -i "/  $package\.zip\$/d" "$work/www/unlisted/SHA256SUMS"
serve "$work/www/no-sums" "$work/good.zip"
rm "$work/www/no-sums/SHA256SUMS"

# The server, on a free loopback port.
# shellcheck source=../support/loopback_server.sh
. "$root/tests/support/loopback_server.sh"
loopback_serve "$work/www" "$work/server.log"

# How the PowerShell job runs: "actions" (-Command, as GitHub Actions runs a
# step) or "file" (-File); the folder it runs in; the .exe it must put in place.
mode=actions dir= expected_exe=$exe_to_ship
if [ "$shell" = powershell ]; then
  # shellcheck source=../support/pinned_pwsh.sh
  . "$root/tests/support/pinned_pwsh.sh"
  pinned_pwsh "$root"
fi
run() {  # <served folder> <pinned digest> 0, or a text the refusal prints; then settings
  local status=0 served=$1 pin=$2 expected=$3
  shift 3
  [ -n "$dir" ] || { dir="$work/run-$served-$cases"; mkdir "$dir"; }
  cases=$((cases + 1))
  local file="$dir/get.$([ "$shell" = bash ] && echo sh || echo ps1)"
  local settings=(UDC_RELEASE_URL="http://127.0.0.1:$port/$served" UDC_VERSION="$version" UDC_ZIP_SHA256="$pin")
  case "$shell" in
    powershell)
      settings+=(UDC_PUBLISHER=none)
      # As GitHub Actions runs a step: its own preference first; a script file runs as it is.
      { [ "$mode" = file ] || echo "\$ErrorActionPreference = 'stop'"; printf '%s\n' "$snippet"; } > "$file"
      mkdir -p "$work/tmp"
      local how=(-Command ". '$file'")
      [ "$mode" != file ] || how=(-File "$file")
      (cd "$dir" && env "${settings[@]}" "$@" TMPDIR="$work/tmp" NO_COLOR=1 DOTNET_CLI_TELEMETRY_OPTOUT=1 DOTNET_NOLOGO=1 \
        POWERSHELL_TELEMETRY_OPTOUT=1 POWERSHELL_UPDATECHECK=Off \
        dotnet exec "$pwsh_dll" -NoLogo -NoProfile -NonInteractive "${how[@]}") \
        > "$dir/out" 2>&1 || status=$? ;;
    bash)
      settings+=(UDC_PUBLISHER="CN=udc test publisher (CI)" UDC_CAFILE="$work/ca.pem")
      printf '%s\n' "$snippet" > "$file"
      (cd "$dir" && env -i PATH=/usr/bin:/bin "${settings[@]}" "$@" bash "$file") > "$dir/out" 2>&1 || status=$? ;;
  esac
  sed 's/^/    /' "$dir/out"
  if [ "$expected" = 0 ]; then
    [ "$status" = 0 ] || fail "$served: status $status"
    cmp -s "$dir/upgrade-data-check/upgrade-data-check.exe" "$expected_exe" || fail "$served: the .exe was not put in place"
    cmp -s "$dir/upgrade-data-check/upgrade-check-step.exe" "${expected_step:-${step_to_ship:-$step_exe}}" ||
      fail "$served: the step program was not put in place"
    echo "ok: $served in $(basename "$dir"): passed, and both programs are in place"
  else
    [ "$status" != 0 ] || fail "$served: the step passed"
    grep -qF "$expected" "$dir/out" || fail "$served: refused without saying \"$expected\""
    [ ! -e "$dir/upgrade-data-check" ] || fail "$served: refused, but the tool is in place"
    # A signer is checked on the unpacked .exe: only those refusals come after unpacking.
    [ ! -e "$dir/$package" ] || [[ $served =~ ^(other|several|step-by-other|changed-step)$ ]] ||
      fail "$served: refused, but only after unpacking"
    echo "ok: $served: refused with status $status: $(grep -F "$expected" "$dir/out" | head -n 1 | sed 's/^ *//')"
  fi
  dir=
}
cases=0
case "$part" in
  checks)
    run good "$good" 0
    run changed "$good" "the zip's SHA-256 is $(digest "$work/changed.zip"), not UDC_ZIP_SHA256 $good"
    run good "$(digest "$work/changed.zip")" "not UDC_ZIP_SHA256"
    run listed-otherwise "$good" "SHA256SUMS does not list $good for $package.zip"
    run unlisted "$good" "SHA256SUMS does not list $good for $package.zip"
    run no-sums "$good" "404"
    ;;
  settings)
    run good "$good" "set UDC_VERSION to" UDC_VERSION=
    run good "$good" "set UDC_PUBLISHER to" UDC_PUBLISHER=
    run good "$good" "UDC_VERSION is not a version: '1.0.0/../x'" UDC_VERSION=1.0.0/../x
    run good "${good:0:63}" "UDC_ZIP_SHA256 is not a SHA-256: '${good:0:63}'"
    run good "$good" "UDC_RELEASE_URL is not an http or https address: 'ftp://x'" UDC_RELEASE_URL=ftp://x
    run good "$good" "UDC_TOOL is in a folder that does not exist: 'no such folder/tool'" "UDC_TOOL=no such folder/tool"
    # An address that serves no release: named, not the server's page.
    run nothing-here "$good" "cannot download http://127.0.0.1:$port/nothing-here/$package.zip"
    ;;
  again)
    # Twice in one folder, the second time with a newer build served and
    # pinned: the newer .exe is the one in place, however the job runs.
    modes=(actions)
    [ "$shell" = bash ] || modes+=(file)
    for mode in "${modes[@]}"; do
      mkdir "$work/again-$mode"
      dir=$work/again-$mode expected_exe=$exe_to_ship run good "$good" 0
      dir=$work/again-$mode expected_exe=$work/newer.exe run newer "$(digest "$work/newer.zip")" 0
      # Then a refused download in that folder: the earlier run's tool is gone too.
      dir=$work/again-$mode run changed "$good" "the zip's SHA-256 is $(digest "$work/changed.zip"), not UDC_ZIP_SHA256 $good"
    done
    if [ "$shell" = bash ]; then
      # The signature is checked on the unpacked .exe, so this one is refused
      # after unpacking, and not put in place.
      run other "$(digest "$work/other.zip")" "not signed by CN=udc test publisher (CI)"
      # The whole subject as Windows shows it is the one form of UDC_PUBLISHER:
      # for a subject of several parts, its common name alone is refused.
      expected_exe=$work/several.exe expected_step=$work/several-step.exe run several "$(digest "$work/several.zip")" 0 \
        UDC_PUBLISHER='CN=udc test publisher (CI), O="udc test, Inc.", L=Redmond, S=Washington, C=US'
      run several "$(digest "$work/several.zip")" "not signed by CN=udc test publisher (CI):"
      # The step program is checked as the tool is: one signed by another
      # publisher, and one changed after signing, each refused.
      run step-by-other "$(digest "$work/step-by-other.zip")" "upgrade-check-step.exe is not signed by CN=udc test publisher (CI):"
      run changed-step "$(digest "$work/changed-step.zip")" "upgrade-check-step.exe: the signature does not verify"
      # The README's line that gives the shipped .exe from a rebuilt one and the
      # published signature, as written, with the CA file set.
      attach=$("$release" snippet attach-signature)
      mkdir -p "$work/attach/build/package/mingw"
      cp "$exe" "$work/attach/build/package/mingw/upgrade-data-check.exe"
      osslsigncode extract-signature -pem -in "$work/publisher.exe" -out "$work/attach/upgrade-data-check.exe.sig.pem" >/dev/null
      (cd "$work/attach" && env -i PATH=/usr/bin:/bin bash -c "$(sed "s|^cafile=.*|cafile=$work/ca.pem|" <<<"$attach")") > "$work/attach.out" 2>&1 ||
        { cat "$work/attach.out"; fail "attaching the published signature failed"; }
      cmp "$work/attach/upgrade-data-check.exe" "$work/publisher.exe" || fail "the attached .exe is not the signed one"
      echo "ok: the published signature attached to the rebuilt .exe gives the signed .exe"
      cases=$((cases + 1))
    fi
    ;;
  *) fail "usage: download_check_test.sh powershell|bash checks|settings|again <scripts/release> <upgrade-data-check.exe> <upgrade-check-step.exe>" ;;
esac
[ "$cases" -gt 0 ] || fail "no case ran"
echo "all $cases $shell $part cases passed"
