#!/usr/bin/env bash
# Runs README.md's download checks as written, against a package served over
# HTTP on the loopback address: the good zip passes and is unpacked; a zip
# with one byte changed is refused before anything is unpacked.
#   powershell: by the pinned PowerShell, as GitHub Actions runs a pwsh step
#     and as a script file (-File); Get-AuthenticodeSignature exists only on
#     Windows, so the lines after "# A signed release (Windows only...)" are
#     left out, and only they. Run again in the same folder with a newer
#     build served, it unpacks the newer .exe.
#   bash: the .exe signed by a publisher under a private CA made here, which
#     the check trusts through its CA file; a zip signed by another publisher
#     of the same CA is refused too, one whose name the expected one would
#     match as a pattern. Then the README's line that attaches a
#     published signature to a rebuilt .exe gives the signed .exe.
#   download_check_test.sh powershell|bash <scripts/release> <upgrade-data-check.exe>
set -euo pipefail
shell=$1 release=$2 exe=$3
root=$(cd "$(dirname "$0")/../.." && pwd)
work=$(mktemp -d "${TMPDIR:-/tmp}/udc-test-XXXXXXXX")
server=
trap '[ -z "$server" ] || kill "$server" 2>/dev/null; rm -rf "$work"' EXIT
fail() { echo "FAILED: $*"; exit 1; }

snippet=$("$release" snippet "download-$shell")
case "$shell" in
  powershell) version=$(sed -n 's/^\$Version = "\([^"]*\)"$/\1/p' <<<"$snippet") ;;
  bash) version=$(sed -n 's/^version=\([0-9.]*\)$/\1/p' <<<"$snippet") ;;
  *) fail "usage: download_check_test.sh powershell|bash <scripts/release> <upgrade-data-check.exe>" ;;
esac
[ -n "$version" ] || fail "the $shell download check sets no version"
package=upgrade-data-check-$version-windows-x86_64

# A package: the zip as the release makes it (one folder), and SHA256SUMS,
# which also lists a file that the check does not download.
make_zip() {  # <exe> <zip>
  mkdir -p "$work/content/$package"
  cp "$1" "$work/content/$package/upgrade-data-check.exe"
  (cd "$work/content" && python3 -c 'import sys, zipfile
with zipfile.ZipFile(sys.argv[1], "w", zipfile.ZIP_DEFLATED) as z:
    z.write(sys.argv[2] + "/upgrade-data-check.exe")' "$2" "$package")
  rm -rf "$work/content"
}
serve() {  # <folder> <zip>: the zip and SHA256SUMS in the folder
  mkdir -p "$1"
  cp "$2" "$1/$package.zip"
  (cd "$1" && sha256sum "$package.zip" > SHA256SUMS && echo "$(printf '%064d' 0)  upgrade-data-check.cdx.json" >> SHA256SUMS)
}

exe_to_ship=$exe
if [ "$shell" = bash ]; then
  # A private CA, the publisher it vouches for, and another one.
  openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj "/CN=udc test CA" -keyout "$work/ca.key" -out "$work/ca.pem" \
    -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign 2>/dev/null
  printf 'extendedKeyUsage=codeSigning\nkeyUsage=digitalSignature\n' > "$work/signer.ext"
  head -c 24 /dev/urandom | base64 > "$work/password"
  sign() {  # <subject> <output>
    openssl req -newkey rsa:2048 -nodes -subj "$1" -keyout "$work/s.key" -out "$work/s.csr" 2>/dev/null
    openssl x509 -req -in "$work/s.csr" -CA "$work/ca.pem" -CAkey "$work/ca.key" -CAcreateserial -days 2 \
      -extfile "$work/signer.ext" -out "$work/s.pem" 2>/dev/null
    openssl pkcs12 -export -inkey "$work/s.key" -in "$work/s.pem" -certfile "$work/ca.pem" -out "$work/s.p12" \
      -passout "file:$work/password"
    "$release" sign-exe --pkcs12 "$work/s.p12" --password-file "$work/password" --cafile "$work/ca.pem" \
      "$exe" "$2" >/dev/null || fail "scripts/release sign-exe failed for $1"
  }
  # The publisher's name has a pattern's characters; the other one is what
  # that name matches as a pattern.
  sign "/CN=udc test publisher (CI)" "$work/signed.exe"
  sign "/CN=udc test publisher CI" "$work/other.exe"
  exe_to_ship=$work/signed.exe
  make_zip "$work/other.exe" "$work/other.zip"
  serve "$work/www/other" "$work/other.zip"
fi
make_zip "$exe_to_ship" "$work/good.zip"
serve "$work/www/good" "$work/good.zip"
# A newer build of the same version: other bytes in the .exe.
{ cat "$exe_to_ship"; echo newer; } > "$work/newer.exe"
make_zip "$work/newer.exe" "$work/newer.zip"
serve "$work/www/newer" "$work/newer.zip"
# One byte changed half-way through the zip; SHA256SUMS is the good one's.
cp "$work/good.zip" "$work/changed.zip"
offset=$(( $(stat -c %s "$work/changed.zip") / 2 ))
byte=$(od -An -tu1 -j "$offset" -N1 "$work/changed.zip" | tr -d ' ')
printf "$(printf '\\%03o' $(( byte ^ 0xff )))" | dd of="$work/changed.zip" bs=1 seek="$offset" conv=notrunc status=none
serve "$work/www/changed" "$work/changed.zip"
cp "$work/www/good/SHA256SUMS" "$work/www/changed/SHA256SUMS"

# The server, on a free loopback port.
python3 -u -m http.server --bind 127.0.0.1 --directory "$work/www" 0 > "$work/server.log" 2>&1 &
server=$!
for _ in $(seq 100); do
  port=$(sed -n 's/.* port \([0-9]*\) .*/\1/p' "$work/server.log")
  [ -z "$port" ] || break
  sleep 0.1
done
[ -n "$port" ] || { cat "$work/server.log"; fail "the HTTP server did not start"; }

# The snippet with the release's address (and, in Bash, the trusted CAs and
# the publisher) set for this package; every other line as written.
job() {  # <served folder>
  local url="http://127.0.0.1:$port/$1"
  case "$shell" in
    powershell)
      local kept signature='# A signed release (Windows only: Get-AuthenticodeSignature):'
      grep -qxF "$signature" <<<"$snippet" || fail "the PowerShell download check lacks the line: $signature"
      kept=$(sed "/^# A signed release (Windows only/,\$d" <<<"$snippet")
      sed -n "/^# A signed release (Windows only/,\$p" <<<"$snippet" | tail -n +2 | grep -vq 'signature' &&
        fail "the lines after the signature comment do more than check the signature"
      # As GitHub Actions runs a step: its own preference first; a script file runs as it is.
      [ "$mode" = file ] || echo "\$ErrorActionPreference = 'stop'"
      sed "s|^\\\$Release = .*|\$Release = \"$url\"|" <<<"$kept" ;;
    bash)
      sed -e "s|^release=.*|release=$url|" -e "s|^publisher=.*|publisher=\"/CN=udc test publisher (CI)\"|" \
          -e "s|^cafile=.*|cafile=$work/ca.pem|" <<<"$snippet" ;;
  esac
}
# How the PowerShell job runs: "actions" (-Command, as GitHub Actions runs a
# step) or "file" (-File); the folder it runs in; the .exe it must unpack.
mode=actions dir= expected_exe=$exe_to_ship
run() {  # <served folder> 0, or a text the refusal prints; then "unpacked" if it refuses after unpacking
  local status=0
  [ -n "$dir" ] || { dir="$work/run-$1"; mkdir "$dir"; }
  local file="$dir/job.$([ "$shell" = bash ] && echo sh || echo ps1)"
  job "$1" > "$file"
  grep -q "127.0.0.1:$port" "$file" || fail "the snippet's release address was not replaced"
  case "$shell" in
    powershell)
      mkdir -p "$work/tmp"
      local how=(-Command ". '$file'")
      [ "$mode" != file ] || how=(-File "$file")
      (cd "$root" && env TMPDIR="$work/tmp" NO_COLOR=1 DOTNET_CLI_TELEMETRY_OPTOUT=1 DOTNET_NOLOGO=1 POWERSHELL_TELEMETRY_OPTOUT=1 POWERSHELL_UPDATECHECK=Off \
        dotnet tool run pwsh -- -NoLogo -NoProfile -NonInteractive -WorkingDirectory "$dir" "${how[@]}") \
        > "$dir/out" 2>&1 || status=$? ;;
    bash) (cd "$dir" && env -i PATH=/usr/bin:/bin bash "$file") > "$dir/out" 2>&1 || status=$? ;;
  esac
  sed 's/^/    /' "$dir/out"
  if [ "$2" = 0 ]; then
    [ "$status" = 0 ] || fail "$1: status $status"
    cmp -s "$dir/$package/upgrade-data-check.exe" "$expected_exe" || fail "$1: the .exe was not unpacked"
    echo "ok: $1${dir:+ in $(basename "$dir")}: passed, and the .exe is unpacked"
  else
    [ "$status" != 0 ] || fail "$1: the check passed"
    grep -q "$2" "$dir/out" || fail "$1: refused without saying \"$2\""
    if [ "${3:-}" = unpacked ]; then
      echo "ok: $1: refused with status $status"
    else
      [ ! -e "$dir/$package" ] || fail "$1: refused, but only after unpacking"
      echo "ok: $1: refused with status $status before unpacking"
    fi
  fi
  dir=
}
run good 0
case "$shell" in
  powershell)
    run changed "checksum mismatch"
    # Twice in one folder, the second time with a newer build served: the
    # newer .exe is the one unpacked, however the job runs.
    for mode in actions file; do
      mkdir "$work/again-$mode"
      dir=$work/again-$mode expected_exe=$exe_to_ship run good 0
      dir=$work/again-$mode expected_exe=$work/newer.exe run newer 0
    done
    ;;
  bash)
    run changed "FAILED"
    # The signature is checked on the unpacked .exe, so this one is refused
    # after unpacking.
    run other "not signed by /CN=udc test publisher (CI)" unpacked
    # The README's line that gives the shipped .exe from a rebuilt one and the
    # published signature, as written, with the CA file set.
    attach=$("$release" snippet attach-signature)
    mkdir -p "$work/attach/build/package/mingw"
    cp "$exe" "$work/attach/build/package/mingw/upgrade-data-check.exe"
    osslsigncode extract-signature -pem -in "$work/signed.exe" -out "$work/attach/upgrade-data-check.exe.sig.pem" >/dev/null
    (cd "$work/attach" && env -i PATH=/usr/bin:/bin bash -c "$(sed "s|^cafile=.*|cafile=$work/ca.pem|" <<<"$attach")") > "$work/attach.out" 2>&1 ||
      { cat "$work/attach.out"; fail "attaching the published signature failed"; }
    cmp "$work/attach/upgrade-data-check.exe" "$work/signed.exe" || fail "the attached .exe is not the signed one"
    echo "ok: the published signature attached to the rebuilt .exe gives the signed .exe"
    ;;
esac
echo "all $shell download checks passed"
