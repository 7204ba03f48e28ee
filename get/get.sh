#!/usr/bin/env bash
# upgrade-data-check's get step: downloads the release, checks it and leaves
# the tool in UDC_TOOL. The job's settings: see the README's table.
set -euo pipefail
setting() { [ -n "${!1:-}" ] || { echo "set $1 to $2" >&2; exit 2; }; }
setting UDC_RELEASE_URL "the folder the release is published in"
setting UDC_VERSION "the release, for example 1.0.0"
setting UDC_ZIP_SHA256 "the SHA-256 of the release zip"
setting UDC_PUBLISHER "the signer's whole subject as Windows shows it (CN=..., O=..., ...), or to none for an unsigned release"
tool=${UDC_TOOL:-upgrade-data-check}
[[ $UDC_VERSION =~ ^[0-9]+\.[0-9]+\.[0-9]+$ ]] || { echo "UDC_VERSION is not a version: '$UDC_VERSION'" >&2; exit 2; }
[[ $UDC_ZIP_SHA256 =~ ^[0-9A-Fa-f]{64}$ ]] || { echo "UDC_ZIP_SHA256 is not a SHA-256: '$UDC_ZIP_SHA256'" >&2; exit 2; }
package=upgrade-data-check-$UDC_VERSION-windows-x86_64
# An earlier run's tool goes first, so that a refused download leaves none.
rm -rf "$package" "$tool"
curl -fsSL -o "$package.zip" "$UDC_RELEASE_URL/$package.zip" -o SHA256SUMS "$UDC_RELEASE_URL/SHA256SUMS"
actual=$(sha256sum "$package.zip" | cut -c1-64)
[ "$actual" = "${UDC_ZIP_SHA256,,}" ] ||
  { echo "the zip's SHA-256 is $actual, not UDC_ZIP_SHA256 $UDC_ZIP_SHA256" >&2; exit 1; }
# The zip's own line of SHA256SUMS must name the same digest.
listed=$(awk -v f="$package.zip" 'substr($0, 67) == f' SHA256SUMS)
[ "$listed" = "$actual  $package.zip" ] || { echo "SHA256SUMS does not list $actual for $package.zip" >&2; exit 1; }
# Unpacked aside, and put in place only once checked.
unzip -q "$package.zip"
if [ "$UDC_PUBLISHER" != none ]; then
  for file in upgrade-data-check.exe ci/seed.ps1 ci/inspect.ps1 ci/verdict.ps1; do
    osslsigncode verify -CAfile "${UDC_CAFILE:-/etc/ssl/certs/ca-certificates.crt}" \
      -in "$package/$file" > verify.txt || { cat verify.txt >&2; echo "$file: the signature does not verify" >&2; exit 1; }
    # The signer's subject as Windows shows it (its parts last to first, S for a
    # state, E for an e-mail address, a value with a separator in quotes), then
    # compared as it is written (not as a pattern).
    subject=$(sed -n '/Signer #0:/{n;s/^[[:space:]]*Subject: \///p;q;}' verify.txt | awk -F/ '{
      for (i = NF; i >= 1; i--) { k = substr($i, 1, index($i, "=") - 1); v = substr($i, index($i, "=") + 1)
        k = k == "ST" ? "S" : k == "emailAddress" ? "E" : k
        if (v ~ /[,+=";<>#\n]|^ | $/) { gsub(/"/, "\"\"", v); v = "\"" v "\"" }
        printf "%s%s=%s", (i < NF ? ", " : ""), k, v } }')
    [ "$subject" = "$UDC_PUBLISHER" ] ||
      { echo "$file is not signed by $UDC_PUBLISHER:" >&2; grep -A1 "Signer #0:" verify.txt >&2; exit 1; }
  done
fi
mv "$package" "$tool"
[ -z "${GITHUB_OUTPUT:-}" ] || { folder=$(cd "$tool" && pwd); echo "tool=${folder//[$'\r\n']/ }" >> "$GITHUB_OUTPUT"; }
