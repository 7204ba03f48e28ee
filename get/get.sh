#!/usr/bin/env bash
# upgrade-data-check's get step: downloads the release, checks it and leaves
# the tool in UDC_TOOL. The job's settings: see the README's table.
set -euo pipefail
stop() { echo "$2" >&2; exit "$1"; }
setting() { [ -n "${!1:-}" ] || stop 2 "set $1 to $2"; }
setting UDC_RELEASE_URL "the folder the release is published in"
setting UDC_VERSION "the release, for example 1.0.0"
setting UDC_ZIP_SHA256 "the SHA-256 of the release zip"
setting UDC_PUBLISHER "the signer's whole subject as Windows shows it (CN=..., O=..., ...), or to none for an unsigned release"
tool=${UDC_TOOL:-upgrade-data-check} release=$UDC_RELEASE_URL
[[ $release =~ ^https?://[^/] ]] || stop 2 "UDC_RELEASE_URL is not an http or https address: '$release'"
[[ $UDC_VERSION =~ ^[0-9]+\.[0-9]+\.[0-9]+$ ]] || stop 2 "UDC_VERSION is not a version: '$UDC_VERSION'"
[[ $UDC_ZIP_SHA256 =~ ^[0-9A-Fa-f]{64}$ ]] || stop 2 "UDC_ZIP_SHA256 is not a SHA-256: '$UDC_ZIP_SHA256'"
[[ $tool != */* ]] || [ -d "${tool%/*}/" ] || stop 2 "UDC_TOOL is in a folder that does not exist: '$tool'"
package=upgrade-data-check-$UDC_VERSION-windows-x86_64
rm -rf "$package" "$tool"  # an earlier run's tool goes first, so that a refused download leaves none
for file in "$package.zip" SHA256SUMS; do
  curl -fsSL -o "$file" "$release/$file" || stop 1 "cannot download $release/$file (check UDC_RELEASE_URL and UDC_VERSION)"
done
actual=$(sha256sum "$package.zip" | cut -c1-64)
[ "$actual" = "${UDC_ZIP_SHA256,,}" ] || stop 1 "the zip's SHA-256 is $actual, not UDC_ZIP_SHA256 $UDC_ZIP_SHA256"
# The zip's own line of SHA256SUMS must name the same digest.
[ "$(awk -v f="$package.zip" 'substr($0, 67) == f' SHA256SUMS)" = "$actual  $package.zip" ] ||
  stop 1 "SHA256SUMS does not list $actual for $package.zip"
unzip -q "$package.zip"  # aside, and put in place only once checked
[ "$UDC_PUBLISHER" = none ] || for file in upgrade-data-check.exe upgrade-check-step.exe; do
  osslsigncode verify -CAfile "${UDC_CAFILE:-/etc/ssl/certs/ca-certificates.crt}" -in "$package/$file" > verify.txt ||
    { cat verify.txt >&2; stop 1 "$file: the signature does not verify"; }
  # The signer's subject as Windows shows it (its parts last to first, S for a state, E for an e-mail
  # address, a value with a separator in quotes), then compared as it is written (not as a pattern).
  subject=$(sed -n '/Signer #0:/{n;s/^[[:space:]]*Subject: \///p;q;}' verify.txt | awk -F/ '{
    for (i = NF; i >= 1; i--) { k = substr($i, 1, index($i, "=") - 1); v = substr($i, index($i, "=") + 1)
      k = k == "ST" ? "S" : k == "emailAddress" ? "E" : k
      if (v ~ /[,+=";<>#\n]|^ | $/) { gsub(/"/, "\"\"", v); v = "\"" v "\"" }
      printf "%s%s=%s", (i < NF ? ", " : ""), k, v } }')
  [ "$subject" = "$UDC_PUBLISHER" ] || { echo "$file is not signed by $UDC_PUBLISHER:" >&2; grep -A1 "Signer #0:" verify.txt >&2; exit 1; }
done
mv "$package" "$tool"
[ -z "${GITHUB_OUTPUT:-}" ] || { folder=$(cd "$tool" && pwd); echo "tool=${folder//[$'\r\n']/ }" >> "$GITHUB_OUTPUT"; }
