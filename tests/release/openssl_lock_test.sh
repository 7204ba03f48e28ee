#!/usr/bin/env bash
# What `scripts/release openssl` believes, without building OpenSSL: a cache entry
# counts only through the lock's digests, never through the file list stored
# beside it; a series past its upstream support, or missing from the support
# dates, stops the build; and (with "bump", which downloads the locked
# release from Debian's archive) bump takes upstream's signature only by the
# lock's key. With "served", as root, through a stand-in archive of the
# test's own on the loopback address, whose signed indexes list a better
# release whatever Debian lists today: a better release it serves makes the
# lock stale, and one counts as not served only when the archive says "not
# found". With
# "machine", in a mount namespace whose /etc/apt is the test's: the archive's
# addresses come from the machine's apt sources unless the variables name
# others, and no apt setting of the machine's lets an unsigned index through.
# With "download", as root: apt downloads as its sandbox user, and a warning
# of apt's fails the download.
#   openssl_lock_test.sh <scripts/release> <packaging/inputs.lock> cache|bump|served|machine|download
set -uo pipefail
tool=$1 real_lock=$2 part=$3
work=$(mktemp -d "${TMPDIR:-/tmp}/udc-test-XXXXXXXX")
standin=
# shellcheck source=../support/loopback_server.sh
. "$(dirname "$0")/../support/loopback_server.sh"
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

  # What a build links: a copy in its own folder, checked after copying. A
  # later change to the cache entry does not reach the copy, and the next
  # configure refuses the entry; a changed copy is made again.
  openssl_tool --lock "$work/lock" build --into "$work/build-copy"
  expect "the build's copy is made and named" 0 "$work/build-copy"
  cmp -s "$folder/lib/libcrypto.a" "$work/build-copy/lib/libcrypto.a" || fail "the copy is not the entry's library"
  printf 'changed after configure' > "$folder/lib/libcrypto.a"
  [ "$(cat "$work/build-copy/lib/libcrypto.a")" = "the genuine library" ] || fail "a change to the cache reached the copy"
  openssl_tool --lock "$work/lock" build --into "$work/build-copy"
  expect "an entry changed after the copy is refused at the next configure" 1 "its files do not match its file list"
  [ "$(cat "$work/build-copy/lib/libcrypto.a")" = "the genuine library" ] || fail "the refused entry reached the copy"
  folder=$(entry "the genuine library")
  printf 'changed in the build folder' > "$work/build-copy/lib/libcrypto.a"
  openssl_tool --lock "$work/lock" build --into "$work/build-copy"
  expect "a changed copy is made again from the entry" 0 "$work/build-copy"
  [ "$(cat "$work/build-copy/lib/libcrypto.a")" = "the genuine library" ] || fail "the changed copy was kept"
  # A build killed midway leaves a work folder; the next one removes it.
  mkdir -p "$work/cache/build.killed/out"
  openssl_tool --lock "$work/lock" build
  expect "a killed build's work folder is removed" 0 "removing $work/cache/build.killed"
  [ ! -e "$work/cache/build.killed" ] || fail "a killed build's work folder is still in the cache"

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
elif [ "$part" = bump ]; then
  # bump takes upstream's signature only by the lock's key, or a key it is
  # told: a tarball signed by another key is refused, the lock left alone.
  locked=$(sed -n 's/^debian_version=//p' "$real_lock")
  key=$(sed -n 's/^signing_key=//p' "$real_lock")
  lock_with "$work/lock" "signing_key=0000000000000000000000000000000000000000"
  cp "$work/lock" "$work/lock.before"
  openssl_tool --lock "$work/lock" bump "$locked"
  expect "bump refuses a tarball signed by a key the lock does not name" 1 "is signed by $key, not by the lock's key"
  grep -qF -- "--new-signing-key $key" "$work/out" || fail "the refusal does not say how to take a new key"
  cmp -s "$work/lock" "$work/lock.before" || fail "a refused bump changed the lock"
  openssl_tool --lock "$work/lock" bump "$locked" --new-signing-key "not-a-key"
  expect "bump refuses a new signing key that is no fingerprint" 1 "is not a key fingerprint"
elif [ "$part" = served ] || [ "$part" = machine ]; then
  # A stand-in archive on the loopback address forwards Debian's signed
  # indexes and the locked release's files, and answers every other openssl
  # file with one status: only "not found" may pass as "not served".
  read -r -a kept < <(sed -n 's/^\(tarball\|signature\|debian_tarball\)=\([^ ]*\) .*/\2/p' "$real_lock" | xargs)
  [ "${#kept[@]}" = 3 ] || { echo "FAILED: the lock names ${#kept[@]} files, not 3"; exit 1; }
  # <status> [<pattern> [<upstream>]]: the stand-in's port in $port, its pid
  # in $standin. Upstream is Debian's archive, or a folder the stand-in serves.
  standin() {
    # A file of its own each time: the port of a stand-in stopped before must
    # never be read while the new one has yet to open its file.
    local out; out=$(mktemp "$work/standin-$1.XXXXXX")
    loopback_start "$out" 's/^listening on //p' \
      python3 "$(dirname "$0")/archive_standin.py" "${3:-http://deb.debian.org}" "$1" "${2:-^openssl_}" "${kept[@]}"
    standin=$server
  }
fi
if [ "$part" = served ]; then
  [ "$(id -u)" = 0 ] || { echo "FAILED: this part replaces Debian's keyring in a mount namespace, which needs root"; exit 1; }
  # An archive of the test's own, whatever Debian lists today: every suite's
  # index lists the locked release, and one lists a better release of the
  # locked series. A key of the test's own signs the indexes, and the check
  # runs in a mount namespace that gives it that key as Debian's keyring.
  # gpg's agent listens on a socket in its home, and a socket's path holds at
  # most 107 bytes: a home under a deep clone's temporary folder has no room
  # for it. So the home is a short folder of its own, removed with its agent.
  GNUPGHOME=$(mktemp -d /tmp/udc-gpg-XXXXXX) || { echo "FAILED: no folder for gpg's home"; exit 1; }
  export GNUPGHOME
  trap 'gpgconf --kill all 2>/dev/null; rm -rf "$GNUPGHOME"; [ -z "$standin" ] || kill "$standin" 2>/dev/null; rm -rf "$work"' EXIT
  gpg --batch --quiet --passphrase '' --quick-gen-key "udc test archive" ed25519 sign never 2>"$work/gpg.err" ||
    { cat "$work/gpg.err"; echo "FAILED: gpg could not make the test archive's key"; exit 1; }
  gpg --batch --quiet --export > "$work/keyring.gpg"
  # <lock> <folder> [<better upstream version>]: the archive, signed; prints
  # the better release's Debian version.
  make_archive() {
    local made
    made=$(python3 - "$@" <<'PY'
import hashlib, os, sys, time
lock = dict(line.split("=", 1) for line in open(sys.argv[1]).read().splitlines() if "=" in line and not line.startswith("#"))
root = sys.argv[2]
suites = {"bookworm": "debian", "bookworm-updates": "debian", "bookworm-security": "security",
          "trixie": "debian", "trixie-updates": "debian", "trixie-security": "security"}
folders = {"debian": "debian", "security": "debian-security"}
def stanza(version, directory, files):
    sums = "".join(f" {digest} 1000 {name}\n" for name, digest in files)
    return f"Package: openssl\nVersion: {version}\nDirectory: {directory}\nChecksums-Sha256:\n{sums}"
locked = [lock[k].split() for k in ("tarball", "signature", "debian_tarball")]
# The locked release's files are served (empty: only their presence is asked).
for name, _ in locked:
    os.makedirs(f"{root}/{folders[suites[lock['suite']]]}/{lock['directory']}", exist_ok=True)
    open(f"{root}/{folders[suites[lock['suite']]]}/{lock['directory']}/{name}", "w").close()
upstream = sys.argv[3] if len(sys.argv) > 3 else f"{lock['series']}.999"
version = f"{upstream}-1~deb13u1"
better = [(f"openssl_{upstream}.orig.tar.gz", "1" * 64), (f"openssl_{upstream}.orig.tar.gz.asc", "2" * 64),
          (f"openssl_{version}.debian.tar.xz", "3" * 64)]
# The better release's files are there too: whether they are served is the
# stand-in's answer.
os.makedirs(f"{root}/debian-security/pool/updates/main/o/openssl", exist_ok=True)
for name, _ in better:
    open(f"{root}/debian-security/pool/updates/main/o/openssl/{name}", "w").close()
now = time.time()
stamp = lambda t: time.strftime("%a, %d %b %Y %H:%M:%S UTC", time.gmtime(t))
for suite, archive in suites.items():
    # Another package in every index: apt keeps no list of an empty one.
    stanzas = [stanza("1.0-1", "pool/main/h/hello", [("hello_1.0.orig.tar.gz", "4" * 64)]).replace("openssl", "hello", 1)]
    if suite == lock["suite"]:
        stanzas.append(stanza(lock["debian_version"], lock["directory"], locked))
    if suite == "trixie-security":
        stanzas.append(stanza(version, "pool/updates/main/o/openssl", better))
    sources = "\n".join(stanzas).encode()
    dists = f"{root}/{folders[archive]}/dists/{suite}"
    os.makedirs(f"{dists}/main/source", exist_ok=True)
    open(f"{dists}/main/source/Sources", "wb").write(sources)
    open(f"{dists}/Release", "w").write(
        f"Origin: Debian\nLabel: Debian\nSuite: {suite}\nCodename: {suite}\nDate: {stamp(now - 60)}\n"
        f"Valid-Until: {stamp(now + 7 * 86400)}\nArchitectures: amd64\nComponents: main\nSHA256:\n"
        f" {hashlib.sha256(sources).hexdigest()} {len(sources)} main/source/Sources\n")
print(version)
PY
    ) || { echo "FAILED: the test archive could not be made"; exit 1; }
    local release
    for release in "$2"/*/dists/*/Release; do
      gpg --batch --quiet --yes --clearsign --output "${release%Release}InRelease" "$release" 2>"$work/gpg.err" ||
        { cat "$work/gpg.err"; echo "FAILED: gpg could not sign $release"; exit 1; }
    done
    echo "$made"
  }
  # <status> <pattern> <archive> <lock>: the check, against the stand-in.
  check_against() {
    standin "$1" "$2" "$3"
    status=0
    UDC_CACHE_DIR="$work/cache" UDC_DEBIAN_MIRROR="http://127.0.0.1:$port/debian" \
      UDC_DEBIAN_SECURITY_MIRROR="http://127.0.0.1:$port/debian-security" \
      unshare -m sh -c 'mount --bind "$0" /usr/share/keyrings/debian-archive-keyring.gpg && exec "$@"' "$work/keyring.gpg" \
      "$tool" openssl --lock "$4" check >"$work/out" 2>&1 || status=$?
    kill "$standin" 2>/dev/null; wait "$standin" 2>/dev/null
  }
  better=$(make_archive "$real_lock" "$work/archive") || exit 1
  # Served (a pattern that no file matches): a better release of the locked
  # series makes the lock stale, and the check says what to do.
  check_against 404 '^$' "$work/archive" "$real_lock"
  expect "a better release that the archive serves makes the lock stale" 1 "the lock is stale: run \`scripts/release openssl bump\`"
  grep -qF "STALE: the archive serves openssl $better" "$work/out" || fail "the stale check does not name $better"
  # A lock of 3.0, past its upstream support, overtaken by a series supported
  # longer: stale, and said loudly.
  lock_with "$work/lock-3.0" "version=3.0.22" "series=3.0" "debian_version=3.0.22-1~deb12u2" "suite=bookworm-security" \
    "directory=pool/updates/main/o/openssl" "tarball=openssl_3.0.22.orig.tar.gz $(printf '%064d' 5)" \
    "signature=openssl_3.0.22.orig.tar.gz.asc $(printf '%064d' 6)" \
    "debian_tarball=openssl_3.0.22-1~deb12u2.debian.tar.xz $(printf '%064d' 7)"
  newer=$(make_archive "$work/lock-3.0" "$work/archive-3.0" 3.5.999) || exit 1
  check_against 404 '^$' "$work/archive-3.0" "$work/lock-3.0"
  expect "a lock naming a series past its support, which a longer one overtook, is stale" 1 "the lock is stale"
  grep -qF "STALE: the archive serves openssl $newer (trixie-security; series 3.5" "$work/out" ||
    fail "the stale check names no release of the series supported longer"
  grep -qF "!!!!! OpenSSL 3.0, which the Windows build links, lost upstream support" "$work/out" ||
    fail "the check does not say, loudly, that 3.0 is past its support"
  # Not found (the control, which passes), a server's error, a client error.
  for code in 404 503 403; do
    check_against "$code" '^openssl_' "$work/archive" "$real_lock"
    grep -qF "$better" "$work/out" || fail "answered $code, the check does not name the better release $better"
    if [ "$code" = 404 ] || [ "$code" = 410 ]; then
      expect "better releases answered $code are not served, and the check passes" 0 "but its archive does not serve it"
      grep -q "^openssl: !!!!! Debian lists openssl .*: $code" "$work/out" ||
        fail "answered $code, no better release was reported loudly as listed but not served"
    else
      expect "better releases answered $code fail the check, which names the answer" 1 "the archive answered $code for"
    fi
  done
elif [ "$part" = machine ]; then
  [ "$(id -u)" = 0 ] || { echo "FAILED: this part replaces /etc/apt in a mount namespace, which needs root"; exit 1; }
  # A copy of the machine's /etc/apt whose sources name the stand-in: in a
  # mount namespace of its own, the tool sees it as the machine's.
  cp -a /etc/apt "$work/etc-apt"
  rm -rf "$work/etc-apt/sources.list" "$work/etc-apt/sources.list.d"
  mkdir "$work/etc-apt/sources.list.d"
  machine_sources() {
    printf 'Types: deb\nURIs: http://127.0.0.1:%s/debian\nSuites: bookworm bookworm-updates\nComponents: main\n\n' "$port"
    printf 'Types: deb\nURIs: http://127.0.0.1:%s/debian-security/\nSuites: bookworm-security\nComponents: main\n' "$port"
  }
  on_this_machine() {
    status=0
    env -u UDC_DEBIAN_MIRROR -u UDC_DEBIAN_SECURITY_MIRROR UDC_CACHE_DIR="$work/cache" "$@" \
      unshare -m sh -c 'mount --bind "$0" /etc/apt && exec "$@"' "$work/etc-apt" "$tool" openssl --lock "$real_lock" check \
      >"$work/out" 2>&1 || status=$?
  }
  # The stand-in answers 503 for every signed index: a check that fails on
  # it went through the machine's mirror, whatever releases Debian lists today.
  standin 503 '^InRelease$'
  machine_sources > "$work/etc-apt/sources.list.d/mirror.sources"
  on_this_machine
  expect "the archive's addresses come from the machine's apt sources" 1 "127.0.0.1:$port/debian/dists/"
  grep -qF "from http://127.0.0.1:$port/debian (this machine's apt sources)" "$work/out" ||
    fail "the check does not say where the addresses came from"
  # Whether Debian serves a newer release today is not this case's question:
  # only that the stand-in was never asked.
  on_this_machine UDC_DEBIAN_MIRROR=http://deb.debian.org/debian UDC_DEBIAN_SECURITY_MIRROR=http://deb.debian.org/debian-security
  cases=$((cases + 1))
  if grep -qF "from http://deb.debian.org/debian (UDC_DEBIAN_MIRROR)" "$work/out" && ! grep -qF "127.0.0.1:$port" "$work/out"; then
    echo "ok: the variables name other addresses than the machine's"
  else
    fail "the variables name other addresses than the machine's: status $status, output:"; sed 's/^/    /' "$work/out"
  fi
  kill "$standin" 2>/dev/null; wait "$standin" 2>/dev/null

  # An archive whose indexes carry no signature, on a machine whose apt
  # configuration lets unsigned and out-of-date indexes through: refused.
  standin 404 '^(InRelease|Release\.gpg)$'
  machine_sources > "$work/etc-apt/sources.list.d/mirror.sources"
  cat > "$work/etc-apt/apt.conf.d/99-insecure" <<'EOF'
Acquire::AllowInsecureRepositories "true";
Acquire::AllowDowngradeToInsecureRepositories "true";
Acquire::Check-Valid-Until "false";
APT::Get::AllowUnauthenticated "true";
EOF
  on_this_machine
  expect "an unsigned index is refused whatever the machine's apt allows" 1 "is not signed"
  grep -qF "apt-get update of Debian's source indexes failed" "$work/out" || fail "the refusal is not the update's"
  kill "$standin" 2>/dev/null; wait "$standin" 2>/dev/null
elif [ "$part" = download ]; then
  [ "$(id -u)" = 0 ] || { echo "FAILED: this part checks apt's sandbox user, which only root hands files to"; exit 1; }
  # One small locked file through the private apt, as root: apt downloads it as
  # its sandbox user and says nothing; with the folder left to root, apt
  # downloads unsandboxed with a warning, and the warning fails the download.
  read -r name digest < <(sed -n 's/^signature=//p' "$real_lock")
  directory=$(sed -n 's/^directory=//p' "$real_lock")
  # The security suites have an archive of their own.
  case "$(sed -n 's/^suite=//p' "$real_lock")" in *-security) archive=security ;; *) archive=debian ;; esac
  download() {  # <case> <what to do to the private apt's downloads folder first: keep|root>
    cases=$((cases + 1))
    rm -rf "$work/into"; mkdir "$work/into"
    status=0
    PYTHONPATH="$(dirname "$tool")/../tools" python3 - "$2" "$archive" "$directory" "$name" "$digest" "$work/into" \
      >"$work/out" 2>&1 <<'PY' || status=$?
import os, subprocess, sys
from udcrelease import debian_archive
from udcrelease.failure import Failure
what, archive, directory, name, digest, into = sys.argv[1:]
real_run = subprocess.run
def recorded(*args, **kwargs):
    result = real_run(*args, **kwargs)
    print(result.stdout, end="")
    return result
debian_archive.subprocess.run = recorded
with debian_archive.PrivateApt() as apt:
    if what == "root":
        os.chown(apt.folder / "downloads", 0, 0)
    try:
        apt.download(archive, directory, name, digest, into)
    except Failure as failure:
        print(f"refused: {failure}")
        sys.exit(1)
print("downloaded")
PY
  }
  download "as root, downloads run as apt's sandbox user, with no warning" keep
  if [ "$status" != 0 ] || grep -q '^[WE]: ' "$work/out" || [ ! -f "$work/into/$name" ] ||
     [ "$(sha256sum < "$work/into/$name" | cut -d' ' -f1)" != "$digest" ]; then
    fail "the sandboxed download: status $status, output:"; sed 's/^/    /' "$work/out"
  else
    echo "ok: the sandboxed download"
  fi
  download "an apt warning fails the download" root
  if [ "$status" = 1 ] && grep -q '^W: Download is performed unsandboxed' "$work/out" &&
     grep -q "^refused: downloading .*$name failed (apt's output above)" "$work/out"; then
    echo "ok: apt's warning fails the download"
  else
    fail "a download apt warned about: status $status, output:"; sed 's/^/    /' "$work/out"
  fi
elif [ "$part" != cache ] && [ "$part" != bump ]; then
  echo "usage: openssl_lock_test.sh <scripts/release> <inputs.lock> cache|bump|served|machine|download"; exit 2
fi

[ "$cases" -gt 0 ] || { echo "FAILED: no case ran"; exit 1; }
[ "$failures" -eq 0 ] || { echo "$failures failure(s)"; exit 1; }
echo "all $cases case(s) passed"
