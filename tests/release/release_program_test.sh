#!/usr/bin/env bash
# The release program's refusals, each on a small input made here: every
# failure is one line "release <command>: ..." and status 1, never a Python
# traceback; a missing, empty or malformed SHA256SUMS is refused; a failed
# signing leaves the last dist/signed/ as it was; the clean-tree refusal names
# untracked files apart and never advises committing them; a suite without
# results counts as failed. The program runs from a copy in a folder of its
# own, so that nothing here touches the clone's dist/ or build/.
# One part at a time, so that each stays short on a busy machine:
#   release_program_test.sh <scripts/release> commands|sign|manifests|winget|scoop|provenance|tree
set -uo pipefail
release=$1 part=${2:-}
case "$part" in
  commands|sign|manifests|winget|scoop|provenance|tree) ;;
  *) echo "usage: release_program_test.sh <scripts/release> commands|sign|manifests|winget|scoop|provenance|tree"; exit 2 ;;
esac
source_root=$(cd "$(dirname "$release")/.." && pwd)
work=$(mktemp -d "${TMPDIR:-/tmp}/udc-test-XXXXXXXX")
trap 'rm -rf "$work"' EXIT
failures=0 cases=0
fail() { echo "FAILED: $*"; failures=$((failures + 1)); }

# A copy of the release program, as its own clone: root/scripts/release.
root=$work/root
mkdir -p "$root/scripts" "$root/tools" "$root/packaging"
cp "$release" "$root/scripts/release"
cp -r "$source_root/tools/udcrelease" "$root/tools/"
mkdir -p "$root/tests/support" && cp "$source_root/tests/support/count_tests.py" "$root/tests/support/"
cp "$source_root/packaging/inputs.lock" "$source_root/packaging/openssl-support.txt" "$root/packaging/"
cp -r "$source_root/packaging/sbom-check" "$root/packaging/"
# The published schemas the manifests are checked against, beside the clone.
export UDC_MANIFEST_SCHEMAS=$source_root/../shared/schemas

# Runs the copy; $status and $work/out hold what it did.
run() { status=0; (cd "$root" && scripts/release "$@") >"$work/out" 2>&1 || status=$?; }
# The test command's counter of a preset's results, the same way.
count_tests() { status=0; (cd "$root" && python3 tests/support/count_tests.py "$@") >"$work/out" 2>&1 || status=$?; }
# <case> <text the last line must hold>: status 1, one line of its own at the end
# ("release <command>: ..." or the counter's "count-tests: ..."), no traceback.
refused() {
  cases=$((cases + 1))
  local last; last=$(tail -n 1 "$work/out")
  if [ "$status" != 1 ] || grep -q "Traceback" "$work/out" || [[ $last != "release "* && $last != "count-tests: "* ]] || [[ $last != *"$2"* ]]; then
    fail "$1: status $status; output:"; sed 's/^/    /' "$work/out"; echo "    (expected status 1 and a last line holding: $2)"
  else
    echo "ok: $1: $last"
  fi
}

if [ "$part" = commands ]; then
run openssl show no-such-key
refused "a fact the lock does not have" "the lock has no fact 'no-such-key'"
# bump writes the OpenSSL lock as the pins file's last part: every other
# input's pin above it stays byte for byte, and the file reads back as written.
rewrite_lock() {  # <file>: the lock written again with version=9.9.9
  status=0
  (cd "$root/tools" && python3 -c 'import sys
from udcrelease.openssl_lock import read_lock, write_lock
lock = read_lock(sys.argv[1]); lock["version"] = "9.9.9"; write_lock(sys.argv[1], lock)' "$1") >"$work/out" 2>&1 ||
    status=$?
}
cases=$((cases + 1))
cp "$root/packaging/inputs.lock" "$work/pins"
rewrite_lock "$work/pins"
above() { sed -n '/^# The OpenSSL release the Windows build links/q;p' "$1"; }
if [ "$status" = 0 ] && [ -n "$(above "$work/pins" | grep '^sqlcipher\.')" ] &&
   [ "$(above "$work/pins")" = "$(above "$root/packaging/inputs.lock")" ] &&
   [ "$(grep -c '^version=9\.9\.9$' "$work/pins")" = 1 ] &&
   diff <(grep -v '^version=' "$work/pins") <(grep -v '^version=' "$root/packaging/inputs.lock") >/dev/null; then
  echo "ok: a rewritten lock keeps every other pin and changes only its own lines"
else
  fail "a rewritten lock: status $status"; diff "$root/packaging/inputs.lock" "$work/pins" | sed 's/^/    /'; sed 's/^/    /' "$work/out"
fi
# Without the line where the lock starts, writing it would overwrite the pins above.
sed '/^# The OpenSSL release the Windows build links/d' "$root/packaging/inputs.lock" >"$work/pins"
cp "$work/pins" "$work/pins.before"
rewrite_lock "$work/pins"
cases=$((cases + 1))
if [ "$status" != 0 ] && grep -q "has other inputs' pins but no line" "$work/out" && cmp -s "$work/pins" "$work/pins.before"; then
  echo "ok: a pins file without the lock's first line is not overwritten"
else
  fail "a pins file without the lock's first line: status $status"; sed 's/^/    /' "$work/out"
fi
# Every command and every openssl command answers --help, and each --check
# runs; the lists come from the program's own help, and an empty one fails.
cp "$source_root/README.md" "$root/" && mkdir -p "$root/docs" && cp "$source_root"/docs/*.md "$root/docs/" && cp -r "$source_root/ci" "$source_root/get" "$source_root/templates" "$source_root/azure-pipelines" "$root/"
commands_of() { sed -n '/^  COMMAND$/,/^options:/s/^    \([a-z][a-z-]*\)\( .*\)\{0,1\}$/\1/p' "$work/out"; }
answers_help() {  # <words of the command>
  cases=$((cases + 1))
  run "$@" --help
  if [ "$status" = 0 ] && head -n 1 "$work/out" | grep -qF "usage: scripts/release $*" && ! grep -q Traceback "$work/out"; then
    echo "ok: $* --help"
  else
    fail "$* --help: status $status:"; sed 's/^/    /' "$work/out"
  fi
}
run --help
release_commands=$(commands_of)
run openssl --help
openssl_commands=$(commands_of)
[ "$(wc -w <<<"$release_commands")" -ge 10 ] && [ "$(wc -w <<<"$openssl_commands")" -ge 4 ] ||
  fail "the help lists too few commands: '$(xargs <<<"$release_commands")' and openssl's '$(xargs <<<"$openssl_commands")'"
for c in $release_commands; do answers_help "$c"; done
for c in $openssl_commands; do answers_help openssl "$c"; done
for check in "docs readme --check"; do
  cases=$((cases + 1))
  # shellcheck disable=SC2086
  run $check
  [ "$status" = 0 ] && ! grep -q Traceback "$work/out" && echo "ok: $check" ||
    { fail "$check: status $status:"; sed 's/^/    /' "$work/out"; }
done

# README.txt is made from the documents' steps, tables and marked passages:
# the whole of it, with no placeholder left; and a passage whose marker is
# gone is refused by name, not left out.
cp -r "$source_root/packaging/README.txt" "$source_root/packaging/what-inspect-says.txt" "$root/packaging/"
readme_txt() {
  status=0
  (cd "$root/tools" && python3 -c 'from udcrelease.readme_txt import readme_txt
from udcrelease.openssl_lock import read_lock, LOCK
print(readme_txt("1.0.0", "0123456", "upgrade-data-check-1.0.0-windows-x86_64", read_lock(LOCK)), end="")') \
    >"$work/README.txt" 2>"$work/out" || status=$?
}
readme_txt
cases=$((cases + 1))
if [ "$status" = 0 ] && grep -q "^WHAT \"ok\": true PROVES" "$work/README.txt" && grep -q "UDC_EXPECT_MIGRATION" "$work/README.txt" &&
   ! grep -q "@[A-Z_]*@" "$work/README.txt" && ! grep -qP '[^\x00-\x7F]' "$work/README.txt"; then
  echo "ok: README.txt is made whole, in ASCII, from the documents"
else
  fail "README.txt: status $status"; sed 's/^/    /' "$work/out"
fi
cp "$root/docs/pipeline.md" "$work/pipeline.md"
sed -i '/^<!-- txt: quoting -->$/d' "$root/docs/pipeline.md"
readme_txt
cases=$((cases + 1))
if [ "$status" != 0 ] && grep -q "0 of README.md and docs/\*.md mark a passage <!-- txt: quoting -->" "$work/out"; then
  echo "ok: a passage without its marker is refused by name"
else
  fail "a passage without its marker: status $status"; sed 's/^/    /' "$work/out"
fi
cp "$work/pipeline.md" "$root/docs/pipeline.md"

# A mirror setting becomes a line of apt's sources: a line feed in it could add an option.
UDC_DEBIAN_MIRROR=$'http://deb.debian.org/debian\nTrusted: yes' run openssl check
refused "a Debian mirror that adds an apt option" "UDC_DEBIAN_MIRROR is not an http(s) address"
UDC_DEBIAN_SECURITY_MIRROR='http://security.debian.org/debian-security?x=1' run openssl check
refused "a security mirror with a query" "UDC_DEBIAN_SECURITY_MIRROR is not an http(s) address"
mkdir -p "$work/downloaded"
run verify "$work/downloaded"
refused "verify: a folder without SHA256SUMS" "is not the release as published: SHA256SUMS failed"
grep -q "^FAILED: SHA256SUMS: .*SHA256SUMS is missing" "$work/out" || fail "verify does not say that SHA256SUMS is missing"
run check-sbom /nonexistent.zip 0123
refused "a zip that does not exist" "/nonexistent.zip: No such file or directory"

fi

# A package in dist/ as `package` leaves it, the .exe a stand-in (signing
# fails before it is read as a program), and an earlier signing beside it.
package=upgrade-data-check-0.0.0-windows-x86_64
make_dist() {
  rm -rf "$root/dist" "$work/stage"
  mkdir -p "$root/dist/signed" "$work/stage/$package"
  echo '{"metadata":{"timestamp":"2026-01-01T00:00:00Z"}}' > "$work/stage/$package/upgrade-data-check.cdx.json"
  echo "not a program" > "$work/stage/$package/upgrade-data-check.exe"
  (cd "$work/stage" && python3 -c 'import sys, zipfile
with zipfile.ZipFile(sys.argv[1], "w") as z:
    for n in sys.argv[2:]: z.write(n)' "$root/dist/$package.zip" "$package/upgrade-data-check.cdx.json" "$package/upgrade-data-check.exe")
  cp "$work/stage/$package/upgrade-data-check.cdx.json" "$root/dist/"
  (cd "$root/dist" && sha256sum "$package.zip" upgrade-data-check.cdx.json > SHA256SUMS)
  echo "published signature" > "$root/dist/signed/upgrade-data-check.exe.sig.pem"
}
openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj "/CN=udc test" -keyout "$work/key.pem" -out "$work/cert.pem" 2>/dev/null
echo right > "$work/right"; echo wrong > "$work/wrong"
openssl pkcs12 -export -inkey "$work/key.pem" -in "$work/cert.pem" -out "$work/cert.p12" -passout "file:$work/right"
sign() { run sign --pkcs12 "$work/cert.p12" --password-file "$work/wrong"; }
# The package's manifests, made for a release address; $work/good-dist keeps them.
good_manifests() {
  make_dist
  UDC_RELEASE_BASE_URL=https://downloads.example.org/udc run manifests dist
  cp -r "$root/dist" "$work/good-dist"
}
# Reads "<case>|<file under root>|<sed expression>|<text the refusal must hold>"
# lines: each changes one file of a copy of the good manifests, which --check
# must refuse for that fault. No line at all is a failure.
manifest_faults() {
  local name file expression expected read_any=
  while IFS='|' read -r name file expression expected; do
    read_any=1
    rm -rf "$root/dist" && cp -r "$work/good-dist" "$root/dist"
    sed -i -e "$expression" "$root/$file"
    cmp -s "$root/$file" "$work/good-dist/${file#dist/}" && { fail "$name: the change to $file changed nothing"; continue; }
    run manifests --check dist </dev/null
    refused "manifests: $name" "$expected"
  done
  [ -n "$read_any" ] || fail "a table of manifest faults holds no case"
  rm -rf "$root/dist" && cp -r "$work/good-dist" "$root/dist"
}

if [ "$part" = sign ]; then
# A package of uncommitted changes is refused before anything is signed.
make_dist
for f in "$root/dist/$package.zip"; do mv "$f" "${f%.zip}-dirty.zip"; done
(cd "$root/dist" && sha256sum "$package-dirty.zip" upgrade-data-check.cdx.json > SHA256SUMS)
sign
refused "signing a -dirty package" "was packaged from uncommitted changes (-dirty)"
make_dist; : > "$root/dist/SHA256SUMS"; sign
refused "an empty SHA256SUMS" "lists no file: it checks nothing"
make_dist; echo "not a digest line" > "$root/dist/SHA256SUMS"; sign
refused "a malformed SHA256SUMS line" "line 1 is not"
make_dist; sed -i "1s/  .*/  ..\/outside.zip/" "$root/dist/SHA256SUMS"; sign
refused "a SHA256SUMS line naming a file outside dist/" "line 1 is not"
make_dist; rm "$root/dist/upgrade-data-check.cdx.json"; sign
refused "a file SHA256SUMS lists is missing" "which $root/dist/SHA256SUMS lists, is missing"
make_dist; sign
refused "a signing with the wrong password" "sign"
cases=$((cases + 1))
if [ "$(cat "$root/dist/signed/upgrade-data-check.exe.sig.pem" 2>/dev/null)" = "published signature" ] &&
   [ -z "$(find "$root/dist" -mindepth 1 -maxdepth 1 ! -name signed ! -name "$package.zip" ! -name SHA256SUMS ! -name upgrade-data-check.cdx.json)" ]; then
  echo "ok: the failed signing left dist/signed/ as it was, and nothing else behind"
else
  fail "the failed signing changed dist/: $(cd "$root/dist" && find . | sort | xargs)"
fi

# A signature that does not chain to the CAs it is checked against: the
# cause first, and what to do, in the last line, without osslsigncode's report.
echo 'int main(void) { return 0; }' | x86_64-w64-mingw32-gcc -x c - -o "$work/tiny.exe"
run sign-exe --pkcs12 "$work/cert.p12" --password-file "$work/right" "$work/tiny.exe" "$work/tiny-signed.exe"
refused "a signature by a self-signed certificate, without --cafile" "self-signed certificate: name the CA certificate"
cases=$((cases + 1))
if [ "$(wc -l < "$work/out")" -le 2 ] && grep -q -- "--cafile FILE" "$work/out" && [ ! -e "$work/tiny-signed.exe" ]; then
  echo "ok: it names --cafile, shows no report, and leaves no signed file"
else
  fail "the refusal is not short, names no --cafile or left a file:"; sed 's/^/    /' "$work/out"
fi
run sign-exe --pkcs12 "$work/cert.p12" --password-file "$work/right" --cafile "$work/cert.pem" "$work/tiny.exe" "$work/tiny-signed.exe"
cases=$((cases + 1))
[ "$status" = 0 ] && [ -s "$work/tiny-signed.exe" ] && echo "ok: with --cafile naming its CA, it signs" ||
  { fail "signing with --cafile failed:"; sed 's/^/    /' "$work/out"; }

fi

if [ "$part" = manifests ]; then
# The winget and Scoop manifests of the package in dist/: none without a
# release address, and with one, valid against the published schemas; a copy
# with one fault is refused for that fault.
make_dist
run manifests dist
cases=$((cases + 1))
if [ "$status" = 0 ] && grep -q "UDC_RELEASE_BASE_URL is not set" "$work/out" && [ ! -e "$root/dist/winget" ]; then
  echo "ok: without UDC_RELEASE_BASE_URL no manifests, and a line that says why"
else
  fail "manifests without UDC_RELEASE_BASE_URL: status $status"; sed 's/^/    /' "$work/out"
fi
good_manifests
run manifests --check dist
cases=$((cases + 1))
if [ "$status" = 0 ] && [ "$(grep -c ": valid against " "$work/out")" = 4 ]; then
  echo "ok: the four manifests are valid"
else
  fail "the manifests made for dist/ do not pass: status $status"; sed 's/^/    /' "$work/out"
fi
UDC_MANIFEST_SCHEMAS=$work/no-schemas run manifests --check dist
refused "manifests: the published schemas missing" "manifest.version.1.28.0.json is missing"
mkdir -p "$work/changed-schemas" && cp -r "$UDC_MANIFEST_SCHEMAS"/. "$work/changed-schemas/" && chmod -R u+w "$work/changed-schemas"
sed -i 's/"minItems": 1/"minItems": 0/' "$work/changed-schemas/winget-1.28.0/manifest.installer.1.28.0.json"
UDC_MANIFEST_SCHEMAS=$work/changed-schemas run manifests --check dist
refused "manifests: a changed copy of a published schema" "is not the published schema"
UDC_RELEASE_BASE_URL='https://downloads.example.org/udc?x=1' run manifests dist
refused "manifests: a release address with a query" "UDC_RELEASE_BASE_URL is not an http(s) address"
# npm's lock of the validators is an input like the others: changed without
# its pin, it is refused by name before npm runs.
cp "$root/packaging/sbom-check/package-lock.json" "$work/validators-lock"
sed -i '1s/^{/{ /' "$root/packaging/sbom-check/package-lock.json"
run manifests --check dist
refused "manifests: the validators' lock changed without its pin" \
  "packaging/sbom-check/package-lock.json has SHA-256 $(sha256sum "$root/packaging/sbom-check/package-lock.json" | cut -c1-64), but packaging/inputs.lock pins"
cp "$work/validators-lock" "$root/packaging/sbom-check/package-lock.json"

fi

if [ "$part" = winget ]; then
# winget's manifests, refused for each fault that would install the wrong thing.
good_manifests
manifest_faults <<'CASES'
a wrong InstallerSha256|dist/winget/Tavrin.UpgradeDataCheck.installer.yaml|s/InstallerSha256: "[0-9A-F]*"/InstallerSha256: "ABABABABABABABABABABABABABABABABABABABABABABABABABABABABABABABAB"/|InstallerSha256 ABABABAB
no NestedInstallerType|dist/winget/Tavrin.UpgradeDataCheck.installer.yaml|/NestedInstallerType/d|a zip without a portable nested installer (NestedInstallerType: none)
a RelativeFilePath not in the zip|dist/winget/Tavrin.UpgradeDataCheck.installer.yaml|s/upgrade-data-check.exe"/udc.exe"/|is not in upgrade-data-check-0.0.0-windows-x86_64.zip
a $schema line of another version|dist/winget/Tavrin.UpgradeDataCheck.yaml|1s/1\.28\.0/1.27.0/|its $schema line names version 1.27.0
an InstallerType the schema does not know|dist/winget/Tavrin.UpgradeDataCheck.installer.yaml|s/InstallerType: "zip"/InstallerType: "tarball"/|not valid against manifest.installer.1.28.0.json
CASES
fi

if [ "$part" = scoop ]; then
# Scoop's manifest, refused for each fault that would install the wrong thing
# or never see the next release.
good_manifests
manifest_faults <<'CASES'
a Scoop hash that is not the zip's|dist/scoop/upgrade-data-check.json|s/"hash": "[0-9a-f]*"/"hash": "0000000000000000000000000000000000000000000000000000000000000000"/|is not the SHA-256 of
a Scoop bin not in the zip|dist/scoop/upgrade-data-check.json|s/"bin": "upgrade-data-check.exe"/"bin": "udc.exe"/|bin udc.exe is not in
a Scoop autoupdate that names another zip|dist/scoop/upgrade-data-check.json|s/-$version-windows-x86_64.zip/-$version-win64.zip/|autoupdate for 0.0.0 gives
a LATEST that names another version|dist/scoop/LATEST|s/0.0.0/0.0.1/|not the version 0.0.0
a Scoop checkver that reads the folder index|dist/scoop/upgrade-data-check.json|s#/udc/LATEST"#/udc/"#|checkver reads https://downloads.example.org/udc/, not
CASES
# Scoop's updater after 1.9.0 and then 1.10.0 are published as the README
# says (each version's folder, then its scoop/LATEST as LATEST): the release
# address's index lists the folders in name order, 1.10.0 before 1.9.0, and
# checkver, done as Scoop does it, must still find 1.10.0.
site=$work/site
for version in 1.9.0 1.10.0; do
  package=upgrade-data-check-$version-windows-x86_64
  make_dist
  UDC_RELEASE_BASE_URL=https://downloads.example.org/udc/ run manifests dist
  [ "$status" = 0 ] || { fail "manifests for $version: status $status"; sed 's/^/    /' "$work/out"; }
  mkdir -p "$site/$version" && cp -r "$root/dist"/. "$site/$version/"
  cp "$root/dist/scoop/LATEST" "$site/LATEST" 2>/dev/null || rm -f "$site/LATEST"
done
package=upgrade-data-check-0.0.0-windows-x86_64
cases=$((cases + 1))
if found=$(python3 - "$site" "$site/1.10.0/scoop/upgrade-data-check.json" 2>&1 <<'PY'
import json, os, re, sys
site, manifest = sys.argv[1:]
base = "https://downloads.example.org/udc/"
checkver = json.load(open(manifest))["checkver"]
path = os.path.join(site, checkver["url"].removeprefix(base))
if checkver["url"].endswith("/"):
    # A web server's folder index, sorted by name.
    page = "".join(f'<a href="{n}/">{n}/</a>\n' for n in sorted(os.listdir(path)) if os.path.isdir(os.path.join(path, n)))
else:
    page = open(path).read()
matches = list(re.finditer(checkver["regex"], page))
if not matches:
    sys.exit(f"checkver finds nothing in {checkver['url']}")
print((matches[-1] if checkver.get("reverse") else matches[0]).group(1))
PY
) && [ "$found" = 1.10.0 ]; then
  echo "ok: Scoop's checkver finds 1.10.0 published after 1.9.0"
else
  fail "Scoop's checkver after 1.9.0 and 1.10.0 finds: $found"
fi

fi

if [ "$part" = provenance ]; then
# The provenance names a commit by digest only when the tree was that commit;
# the signed statement lists what the signed bytes also come from.
cases=$((cases + 1))
if problems=$(python3 - "$root/tools" 2>&1 <<'PY'
import json, sys
sys.path.insert(0, sys.argv[1])
from udcrelease import provenance
from udcrelease.debian_packages import installed_version
from udcrelease.openssl_lock import LOCK, read_lock
head = "0123456789abcdef0123456789abcdef01234567"
text = provenance.statement("p.zip", "a" * 64, "b" * 64, head + "-dirty", "0.0.0", 1767225600, read_lock(LOCK),
                            "https://example.org/udc")
body = json.loads(text)
definition = body["predicate"]["buildDefinition"]
problems = []
if "gitCommit" in text or f"@{head}" in text or f"/{head}" in text:
    problems.append(f"a -dirty tree's provenance names {head} as its source: {text}")
if head not in definition["externalParameters"].get("uncommitted", ""):
    problems.append(f"a -dirty tree's provenance does not say its changes were uncommitted: {definition['externalParameters']}")
signed = json.loads(provenance.signed_statement(text, "p.zip", "c" * 64, "d" * 64, [("upgrade-data-check.exe.sig.pem", "e" * 64)]))
inputs = signed["predicate"]["buildDefinition"]["resolvedDependencies"]
if {"name": "upgrade-data-check.exe.sig.pem", "digest": {"sha256": "e" * 64}} not in inputs:
    problems.append("the signed statement does not list the published signature by its digest")
if not any(d["name"] == "osslsigncode" and d["annotations"]["version"] == installed_version("osslsigncode") for d in inputs):
    problems.append("the signed statement does not list osslsigncode with its version")
if [s["digest"]["sha256"] for s in signed["subject"]] != ["c" * 64, "d" * 64]:
    problems.append(f"the signed statement's subject is {signed['subject']}")
print("\n".join(problems))
sys.exit(1 if problems else 0)
PY
); then
  echo "ok: the provenance of a -dirty tree names no commit digest; the signed one lists the signature and osslsigncode"
else
  fail "provenance: $problems"
fi

# reproduce takes <zip>.intoto.jsonl by name once SHA256SUMS names it, and
# stops before building when a toolchain package here is not the version the
# release records, naming it and where to get it.
kept=$work/kept
mkdir -p "$kept"
echo "an archive" > "$kept/upgrade-data-check-0.0.0-sources.tar"
echo "a zip" > "$kept/$package.zip"
statement() {  # <package> <version>: a provenance that records one toolchain package
  printf '{"predicate":{"buildDefinition":{"internalParameters":{"SOURCE_DATE_EPOCH":"1767225600"},"resolvedDependencies":[{"name":"%s","uri":"pkg:deb/debian/%s@%s","annotations":{"version":"%s"}}]}}}\n' "$1" "$1" "$2" "$2"
}
statement cmake 0.0-not-this > "$kept/$package.zip.intoto.jsonl"
statement perl 0.0-decoy > "$kept/0-first-by-name.intoto.jsonl"
(cd "$kept" && sha256sum "$package.zip" "upgrade-data-check-0.0.0-sources.tar" "$package.zip.intoto.jsonl" > SHA256SUMS)
run reproduce "$kept/upgrade-data-check-0.0.0-sources.tar"
refused "reproduce: a toolchain package of another version than the release's" \
  "cmake $(dpkg-query -W -f='${Version}' cmake) here, 0.0-not-this in $package.zip.intoto.jsonl"
cases=$((cases + 1))
if grep -qF "https://snapshot.debian.org/binary/cmake/" "$work/out" && ! grep -q "decoy" "$work/out"; then
  echo "ok: reproduce says where to get the recorded cmake, and reads no other provenance"
else
  fail "reproduce's refusal:"; sed 's/^/    /' "$work/out"
fi
statement cmake "$(dpkg-query -W -f='${Version}' cmake)" > "$kept/$package.zip.intoto.jsonl"
run reproduce "$kept/upgrade-data-check-0.0.0-sources.tar"
refused "reproduce: a provenance that is not the one SHA256SUMS names" "is missing or not the file it names"

fi

if [ "$part" = tree ]; then
# The clean-tree refusal: a changed file, and an untracked key.
git -C "$root" init -q && git -C "$root" add -A && git -C "$root" -c user.name=t -c user.email=t@t commit -qm t
echo changed >> "$root/packaging/openssl-support.txt"
echo key > "$root/release.p12"
run package
refused "a tree with a changed and an untracked file" "the tree is not the commit"
cases=$((cases + 1))
if grep -qxF "  packaging/openssl-support.txt" <(sed -n '/changed and not committed:/,/untracked/p' "$work/out") &&
   grep -qxF "  release.p12" <(sed -n '/untracked (in no commit):/,$p' "$work/out") &&
   ! grep -q "commit them" "$work/out" && grep -q "a signing key belongs outside the clone" "$work/out"; then
  echo "ok: the refusal names the untracked key apart and does not advise committing it"
else
  fail "the clean-tree refusal does not name the untracked key apart:"; sed 's/^/    /' "$work/out"
fi

mkdir -p "$root/build"
count_tests no-such-preset
refused "a suite without results" "the no-such-preset suite counts as failed"
cases=$((cases + 1))
grep -qx "no-such-preset 0 1 0" "$root/build/test-counts.txt" && echo "ok: it counts as one failure" ||
  fail "a suite without results was not counted as a failure: $(cat "$root/build/test-counts.txt" 2>&1)"

# A suite whose GoogleTest result file does not parse: one failure more.
mkdir -p "$root/build/torn/test-results"
echo '<testsuite><testcase name="A" status="run"/></testsuite>' > "$root/build/torn/ctest-junit.xml"
echo '<testsuites><testsuite' > "$root/build/torn/test-results/torn.xml"
count_tests torn
refused "a GoogleTest result file that does not parse" "do not parse; each counts as a failure"
cases=$((cases + 1))
grep -qx "torn 1 1 0" "$root/build/test-counts.txt" && echo "ok: it counts as a failure beside the passed test" ||
  fail "the unreadable result file was not counted as a failure: $(cat "$root/build/test-counts.txt" 2>&1)"

# What scripts/release package installs (setup's package set): what packaging
# needs, no test tool and no .NET. With no package installed and no root,
# setup names the missing ones and stops.
mkdir -p "$work/bin"
printf '#!/bin/sh\nexit 1\n' > "$work/bin/dpkg-query"; printf '#!/bin/sh\necho 1000\n' > "$work/bin/id"
chmod +x "$work/bin/dpkg-query" "$work/bin/id"
cases=$((cases + 1))
setup_status=0
PATH="$work/bin:$PATH" bash "$source_root/scripts/setup" package > "$work/setup.out" 2>&1 || setup_status=$?
missing=$(sed -n 's/^setup: missing packages: //p' "$work/setup.out")
if [ "$setup_status" = 1 ] && grep -qw g++-mingw-w64-x86-64-posix <<<"$missing" && grep -qw cmake <<<"$missing" &&
   ! grep -qwE "clang-16|valgrind|wine64|osslsigncode|curl" <<<"$missing" && ! grep -qi dotnet "$work/setup.out"; then
  echo "ok: package installs the build set and the cross-build only: $missing"
else
  fail "setup package (status $setup_status) wants: ${missing:-nothing}; $(cat "$work/setup.out")"
fi

# CTest's "not run": a test that asked to be skipped is a skip; one that could
# not run (no executable, a failed fixture) is a failure.
mkdir -p "$root/build/notrun"
cat > "$root/build/notrun/ctest-junit.xml" <<'XML'
<testsuite>
<testcase name="Passes" status="run"/>
<testcase name="SkipsItself" status="notrun"><skipped message="SKIP_REGULAR_EXPRESSION_MATCHED"/></testcase>
<testcase name="Disabled" status="disabled"/>
<testcase name="NoExecutable" status="notrun"><skipped message="Unable to find executable"/></testcase>
<testcase name="FixtureFailed" status="notrun"><skipped message="Fixture dependency failed"/></testcase>
</testsuite>
XML
count_tests notrun
cases=$((cases + 1))
if grep -qx "notrun 1 2 2" "$root/build/test-counts.txt" && grep -q "not run in notrun, counted as failed: NoExecutable: Unable to find executable" "$work/out"; then
  echo "ok: tests that could not run count as failed, with the reason"
else
  fail "tests that could not run were not counted as failures: $(grep notrun "$root/build/test-counts.txt"); $(cat "$work/out")"
fi

fi

[ "$cases" -gt 0 ] || { echo "FAILED: no case ran"; exit 1; }
echo "$cases cases, $failures failed"
[ "$failures" -eq 0 ]
