#!/usr/bin/env bash
# What `scripts/release openssl` believes, without building OpenSSL: a cache entry
# counts only through the lock's digests, never through the file list stored
# beside it; a series past its upstream support, or missing from the support
# dates, stops the build; and (with "check", which asks Debian's archive) a
# lock that names an older release than the archive serves is stale.
# With "served", through a stand-in archive on the loopback address: a better
# release counts as not served only when the archive says "not found".
#   openssl_lock_test.sh <scripts/release> <packaging/openssl.lock> cache|check|served
set -uo pipefail
tool=$1 real_lock=$2 part=$3
work=$(mktemp -d "${TMPDIR:-/tmp}/udc-test-XXXXXXXX")
standin=
trap '[ -z "$standin" ] || kill "$standin" 2>/dev/null; rm -rf "$work"' EXIT
failures=0 cases=0
fail() { echo "FAILED: $*"; failures=$((failures + 1)); }

# A lock like the real one with some lines replaced: lock_with <file> key=value...
lock_with() {
  local out=$1; shift
  cp "$real_lock" "$out"
  local pair
  for pair in "$@"; do
    sed -i "s|^${pair%%=*}=.*|${pair//|/\\|}|" "$out"
  done
}
# Runs the tool; leaves its status in $status and its output in $work/out.
openssl_tool() { status=0; UDC_CACHE_DIR="$work/cache" "$tool" openssl "$@" >"$work/out" 2>&1 || status=$?; }
expect() {  # <case> <status expected> <text the output must hold, or "">
  cases=$((cases + 1))
  if [ "$status" != "$2" ] || { [ -n "$3" ] && ! grep -qF -- "$3" "$work/out"; }; then
    fail "$1: status $status (expected $2), output:"; sed 's/^/    /' "$work/out"
    [ -z "$3" ] || echo "    (expected it to hold: $3)"
  else
    echo "ok: $1"
  fi
}

if [ "$part" = cache ]; then
  # A folder's file list with each file's SHA-256, as the tool writes it.
  list_files() {
    (cd "$1" && find . -type f ! -name CONTENTS.sha256 | sed 's|^\./||' | LC_ALL=C sort | xargs sha256sum > CONTENTS.sha256)
  }
  # A small stand-in for a built entry, and a lock naming its digests. The
  # lock's toolchain is not this machine's, so an entry the tool rejects is
  # never rebuilt (which would take minutes and the network): it stops.
  entry() {  # <libcrypto bytes> -> the entry's folder, for the lock in $work/lock
    local folder
    rm -rf "$work/cache"
    mkdir -p "$work/cache/staged/lib" "$work/cache/staged/include/openssl"
    printf '%s' "$1" > "$work/cache/staged/lib/libcrypto.a"
    echo '#define OPENSSL_VERSION_TEXT "stand-in"' > "$work/cache/staged/include/openssl/opensslv.h"
    echo "licence" > "$work/cache/staged/LICENSE.txt"
    echo "C:/Program Files/upgrade-data-check/openssl/ssl" > "$work/cache/staged/openssldir"
    list_files "$work/cache/staged"
    lock_with "$work/lock" "series=3.5" "unsupported_accepted=" \
      "toolchain=a toolchain this machine does not have" \
      "libcrypto_sha256=$(sha256sum < "$work/cache/staged/lib/libcrypto.a" | cut -d' ' -f1)" \
      "tree_sha256=$(sha256sum < "$work/cache/staged/CONTENTS.sha256" | cut -d' ' -f1)"
    folder="$work/cache/openssl-$(sed -n 's/^version=//p' "$work/lock")-mingw64-$(sed -n 's/^tree_sha256=//p' "$work/lock" | cut -c1-16)"
    mv "$work/cache/staged" "$folder"
    echo "$folder"
  }

  folder=$(entry "the genuine library")
  openssl_tool --lock "$work/lock" build
  expect "an entry with the lock's digests is used" 0 "$folder"

  # Swapped, with its file list redone to match: the list is not the lock's.
  folder=$(entry "the genuine library")
  printf 'a planted library' > "$folder/lib/libcrypto.a"
  list_files "$folder"
  openssl_tool --lock "$work/lock" build
  expect "a swapped libcrypto.a with its file list redone is refused" 1 "its file list is not the one the lock names"
  grep -qF "$folder" <(tail -n 1 "$work/out") && fail "the swapped entry was printed as the build's folder"
  [ ! -e "$folder" ] || fail "the swapped entry is still in the cache"
  grep -qF "another toolchain" "$work/out" || fail "the refusal does not go on to say why it cannot rebuild"

  # Swapped, file list left alone.
  folder=$(entry "the genuine library")
  printf 'a planted library' > "$folder/lib/libcrypto.a"
  openssl_tool --lock "$work/lock" build
  expect "a swapped libcrypto.a with the old file list is refused" 1 "its files do not match its file list"

  # A file list that matches the lock, with a file added beside it.
  folder=$(entry "the genuine library")
  echo "extra" > "$folder/include/openssl/planted.h"
  openssl_tool --lock "$work/lock" build
  expect "an entry with a file the list does not name is refused" 1 "its files do not match its file list"

  # The support dates: a series past its end stops the build, unless bump
  # recorded that nothing supported could be fetched; an unknown one stops it.
  folder=$(entry "the genuine library")
  sed -i 's/^series=.*/series=3.0/' "$work/lock"
  openssl_tool --lock "$work/lock" build
  expect "a series past its upstream support stops the build" 1 "lost upstream support on 2026-09-07"
  grep -qF "scripts/release openssl bump" "$work/out" || fail "the stop does not say what to run"
  sed -i 's/^unsupported_accepted=.*/unsupported_accepted=no release of a supported series was served/' "$work/lock"
  openssl_tool --lock "$work/lock" build
  expect "a series past its support builds, loudly, when bump found nothing better" 0 "!!!!! OpenSSL 3.0 lost upstream support"
  sed -i 's/^series=.*/series=3.9/; s/^unsupported_accepted=.*/unsupported_accepted=/' "$work/lock"
  openssl_tool --lock "$work/lock" build
  expect "a series missing from the support dates stops the build" 1 "gives no end of upstream support for OpenSSL 3.9"

  # A lock line the tool does not know is an error, not ignored.
  folder=$(entry "the genuine library")
  echo "libcrypto_sha256_override=0" >> "$work/lock"
  openssl_tool --lock "$work/lock" build
  expect "an unknown lock line is refused" 1 "not a line of the lock"
elif [ "$part" = check ]; then
  # The real lock is checked by the test command itself; here, one that names
  # Debian 12's 3.0 release, which a series supported longer has overtaken.
  lock_with "$work/lock" "version=3.0.22" "series=3.0" "debian_version=3.0.22-1~deb12u2" "suite=bookworm-security" \
    "directory=pool/updates/main/o/openssl"
  openssl_tool --lock "$work/lock" check
  expect "a lock naming an older series than the archive serves is stale" 1 "the lock is stale: run \`scripts/release openssl bump\`"
  grep -qE "STALE: the archive serves openssl 3\.[5-9]" "$work/out" || fail "the stale check names no better release"
  grep -qF "!!!!! OpenSSL 3.0, which the Windows build links, lost upstream support" "$work/out" ||
    fail "the check does not say, loudly, that 3.0 is past its support"
  # What the archive answered for a release it lists but does not serve, if any today.
  grep -F "but its archive does not serve it" "$work/out" | sed 's/^/  (seen) /' || true
elif [ "$part" = served ]; then
  # A stand-in archive on the loopback address forwards Debian's signed
  # indexes and the locked release's files, and answers every other openssl
  # file with one status: only "not found" may pass as "not served".
  read -r -a kept < <(sed -n 's/^\(tarball\|signature\|debian_tarball\)=\([^ ]*\) .*/\2/p' "$real_lock" | xargs)
  [ "${#kept[@]}" = 3 ] || { echo "FAILED: the lock names ${#kept[@]} files, not 3"; exit 1; }
  standin() {  # <status>: the stand-in's port in $port, its pid in $standin
    # A file of its own each time: the port of a stand-in stopped before must
    # never be read while the new one has yet to open its file.
    local out="$work/standin-$1.out"
    python3 "$(dirname "$0")/archive_standin.py" http://deb.debian.org "$1" '^openssl_' "${kept[@]}" \
      > "$out" 2>&1 < /dev/null &
    standin=$!
    port=
    for _ in $(seq 300); do
      port=$(sed -n 's/^listening on //p' "$out" 2>/dev/null)
      [ -z "$port" ] || break
      sleep 0.1
    done
    [ -n "$port" ] || { cat "$out"; echo "FAILED: the stand-in archive did not start"; exit 1; }
  }
  # Not found (the control, which passes), a server's error, a client error.
  for code in 404 503 403; do
    standin "$code"
    UDC_DEBIAN_MIRROR="http://127.0.0.1:$port/debian" UDC_DEBIAN_SECURITY_MIRROR="http://127.0.0.1:$port/debian-security" \
      openssl_tool --lock "$real_lock" check
    kill "$standin" 2>/dev/null; wait "$standin" 2>/dev/null
    if [ "$code" = 404 ] || [ "$code" = 410 ]; then
      expect "better releases answered $code are not served, and the check passes" 0 "but its archive does not serve it"
      grep -q "^openssl: !!!!! Debian lists openssl .*: $code" "$work/out" ||
        fail "answered $code, no better release was reported loudly as listed but not served"
    else
      expect "better releases answered $code fail the check, which names the answer" 1 "the archive answered $code for"
    fi
  done
else
  echo "usage: openssl_lock_test.sh <scripts/release> <openssl.lock> cache|check|served"; exit 2
fi

[ "$cases" -gt 0 ] || { echo "FAILED: no case ran"; exit 1; }
[ "$failures" -eq 0 ] || { echo "$failures failure(s)"; exit 1; }
echo "all $cases case(s) passed"
