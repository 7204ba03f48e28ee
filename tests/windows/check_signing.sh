#!/usr/bin/env bash
# Signs a copy of the .exe with the release program's sign-exe and a throwaway self-signed
# code-signing certificate made here, then checks that the signature
# verifies, that one flipped byte makes it fail, and that the signed copy
# still seeds and inspects a data folder under Wine.
# Usage: check_signing.sh <wine-run> <wine> <udc_windows_tests.exe> <upgrade-data-check.exe> <scripts/release>
set -euo pipefail
wine_run=$1 wine=$2 tests=$3 exe=$4 release=$5
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*"; exit 1; }

# The password only ever in a file, as the release program expects it.
head -c 24 /dev/urandom | base64 > "$work/password"
openssl req -x509 -newkey rsa:3072 -sha256 -days 2 -nodes -subj "/CN=upgrade-data-check test signer" \
  -addext "extendedKeyUsage=codeSigning" -addext "keyUsage=digitalSignature" \
  -keyout "$work/key.pem" -out "$work/cert.pem" 2>/dev/null
openssl pkcs12 -export -inkey "$work/key.pem" -in "$work/cert.pem" -out "$work/cert.p12" \
  -passout "file:$work/password"

"$release" sign-exe --pkcs12 "$work/cert.p12" --password-file "$work/password" --cafile "$work/cert.pem" \
  "$exe" "$work/signed.exe" || fail "scripts/release sign-exe failed"
osslsigncode verify -CAfile "$work/cert.pem" -in "$work/signed.exe" > "$work/verify.log" 2>&1 ||
  { cat "$work/verify.log"; fail "the signature does not verify"; }
echo "signed copy verifies"
osslsigncode verify -CAfile "$work/cert.pem" -in "$exe" > /dev/null 2>&1 && fail "the unsigned .exe verifies"

# One byte of the image, half-way through, flipped: the signature must no longer hold.
cp "$work/signed.exe" "$work/tampered.exe"
offset=$(( $(stat -c %s "$exe") / 2 ))
byte=$(od -An -tu1 -j "$offset" -N1 "$work/tampered.exe" | tr -d ' ')
printf "$(printf '\\%03o' $(( byte ^ 0xff )))" | dd of="$work/tampered.exe" bs=1 seek="$offset" conv=notrunc status=none
cmp -s "$work/signed.exe" "$work/tampered.exe" && fail "the byte was not flipped"
osslsigncode verify -CAfile "$work/cert.pem" -in "$work/tampered.exe" > "$work/tampered.log" 2>&1 &&
  { cat "$work/tampered.log"; fail "a tampered .exe still verifies"; }
echo "a flipped byte at $offset fails verification"

# The signed copy still runs: seed and inspect end to end.
# The filter must match that one test: GoogleTest passes a filter that
# matches nothing, so its closing line is checked too.
UDC_SIGNED_EXECUTABLE="Z:$work/signed.exe" "$wine_run" "$wine" "$tests" --gtest_also_run_disabled_tests \
  --gtest_filter='WindowsExecutable.DISABLED_SignedCopySeedsAndInspects' > "$work/run.log" 2>&1 ||
  { cat "$work/run.log"; fail "the signed .exe does not run"; }
cat "$work/run.log"
tr -d '\r' < "$work/run.log" | grep -qx '\[  PASSED  \] 1 test\.' ||
  fail "the filter ran no test or more than one: WindowsExecutable.DISABLED_SignedCopySeedsAndInspects was renamed?"
echo "all signing checks passed"
