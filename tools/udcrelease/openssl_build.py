"""Building the locked OpenSSL for MinGW-w64: the source archives (from the
cache's copies or Debian's archive, each checked against the lock's digest),
upstream's signature, Debian's patches, and libcrypto.a, whose digest must be
the lock's."""

import contextlib
import datetime
import os
import re
import shutil
import subprocess
import sys

from . import cache, debian_archive
from .build_env import build_environment
from .clone import run
from .digests import sha256
from .failure import Failure
from .openssl_lock import (check_supported, checked_copy, contents, entry_path, entry_problem, say, source_files,
                           toolchain)

CC = "x86_64-w64-mingw32-gcc-posix"
TOOLS = {"AR": "x86_64-w64-mingw32-ar", "RANLIB": "x86_64-w64-mingw32-ranlib", "RC": "x86_64-w64-mingw32-windres"}
# The process holds the store key, so this OpenSSL loads nothing at run time:
# no configuration file, no engine, no provider module, no DLL. The registry
# lookup of its folders (OSSL_WINCTX) is off unless asked for, and is not.
CONFIGURE = ["mingw64", "no-shared", "no-dso", "no-engine", "no-module", "no-autoload-config", "no-tests"]
# Only what the store library uses is built: AES-256-CBC, SHA-1, SHA-256 and
# SHA-512 with HMAC and PBKDF2, and the random generator. The rest would be
# code in the .exe that nothing calls, and most of the build's time.
CONFIGURE += """no-ssl no-tls no-dtls no-psk no-srp no-srtp no-nextprotoneg no-sock no-dgram no-legacy no-quic
  no-http no-aria no-bf no-blake2 no-camellia no-cast no-chacha no-des no-idea no-md4 no-mdc2 no-ocb no-poly1305
  no-rc2 no-rc4 no-rc5 no-rmd160 no-scrypt no-argon2 no-seed no-siphash no-siv no-sm2 no-sm3 no-sm4 no-whirlpool
  no-dh no-dsa no-ec no-ec2m no-gost no-ml-kem no-ml-dsa no-slh-dsa no-cmp no-cms no-comp no-ct no-ocsp
  no-rfc3779 no-ts no-ui-console no-winstore""".split()
# Configure takes only paths that are absolute on the build machine, so the
# Windows folders are given to make, which compiles them in. They are folders
# an ordinary Windows user cannot write; never read anyway, but a folder a
# user can create (as a build path on drive C would be) would let any local
# user plant a configuration.
WINDOWS_DIR = "C:/Program Files/upgrade-data-check/openssl"
MAKE_DIRS = [f"OPENSSLDIR={WINDOWS_DIR}/ssl", f"ENGINESDIR={WINDOWS_DIR}/engines", f"MODULESDIR={WINDOWS_DIR}/modules"]
# Debian patches that change only how Configure sets up Debian's own
# packages; every other patch in the source package's series is applied.
BUILD_SETUP = re.compile(r"^(Configure|Configurations/.*)$")
# A stuck compiler or make, not a slow one.
STEP_SECONDS = 3600


# ---- Upstream's signature ---------------------------------------------------------------------

def gpg(home, *args):
    return subprocess.run(["gpg", "--batch", "--no-tty", "--no-options", "--homedir", str(home), *args],
                          capture_output=True, text=True, timeout=120)


def verify_signature(tarball, signature, debian_folder, expected_key):
    """Upstream's signature on the tarball, with the signing key Debian's source
    package carries (its digest is in Debian's signed index); returns the key's
    fingerprint, which must be expected_key when one is given."""
    key = debian_folder / "upstream" / "signing-key.asc"
    if not key.is_file():
        raise Failure("Debian's source package carries no debian/upstream/signing-key.asc")
    home = debian_folder.parent / "gnupg"
    home.mkdir(mode=0o700, exist_ok=True)
    keyring = debian_folder.parent / "upstream-keys.gpg"
    dearmored = gpg(home, "--output", str(keyring), "--dearmor", str(key))
    if dearmored.returncode != 0:
        raise Failure(f"gpg --dearmor could not read {key}", dearmored.stderr)
    # A user id in the status lines is the key holder's bytes, not always UTF-8.
    result = subprocess.run(["gpgv", "--status-fd", "1", "--keyring", str(keyring), str(signature), str(tarball)],
                            capture_output=True, text=True, encoding="utf-8", errors="replace", timeout=120)
    valid = re.search(r"^\[GNUPG:\] VALIDSIG (\S+)(?: \S+)* (\S+)$", result.stdout, re.MULTILINE)
    if result.returncode != 0 or not valid:
        raise Failure(f"upstream's signature {signature.name} does not verify with Debian's copy of the signing key",
                      result.stderr)
    fingerprints = {valid.group(1), valid.group(2)}
    if expected_key and expected_key not in fingerprints:
        raise Failure(f"{tarball.name} is signed by {valid.group(2)}, not by the lock's key {expected_key}. If "
                      "OpenSSL has moved to a new key, check that key's fingerprint against OpenSSL's own "
                      f"announcement, then run `scripts/release openssl bump --new-signing-key {valid.group(2)}`")
    return valid.group(2)


# ---- The source tree --------------------------------------------------------------------------

def patch_files(patch):
    return [re.sub(r"^[ab]/", "", line[4:].split("\t")[0].strip())
            for line in patch.read_text(errors="replace").splitlines() if line.startswith("+++ ")]


def split_patches(debian_folder):
    """Debian's series, split into the patches a build applies and those that only set up Debian's packages."""
    series = (debian_folder / "patches" / "series").read_text().split()
    applied, skipped = [], []
    for name in series:
        files = patch_files(debian_folder / "patches" / name)
        (skipped if files and all(BUILD_SETUP.match(f) for f in files) else applied).append(name)
    return applied, skipped


def unpack(archive, folder):
    folder.mkdir(parents=True, exist_ok=True)
    run(["tar", "-xf", str(archive), "-C", str(folder), "--no-same-owner", "--no-same-permissions"])


def unpack_sources(files, work, version, expected_key):
    """Debian's folder and upstream's tree from the downloaded files, upstream's
    signature checked first: (upstream tree, Debian folder, signing key's fingerprint)."""
    tarball, signature, debian_tarball = files
    unpack(debian_tarball, work / "debian-source")
    debian_folder = work / "debian-source" / "debian"
    fingerprint = verify_signature(tarball, signature, debian_folder, expected_key)
    unpack(tarball, work)
    src = work / f"openssl-{version}"
    if not (src / "VERSION.dat").is_file():
        raise Failure(f"{tarball.name} holds no openssl-{version}/VERSION.dat")
    return src, debian_folder, fingerprint


def release_date_of(src):
    return re.search(r'^RELEASE_DATE="(.*)"$', (src / "VERSION.dat").read_text(), re.MULTILINE).group(1)


def build_tree(lock, src, debian_folder, work):
    """Patches, configures and builds libcrypto in an unpacked tree, into work/out; returns that folder."""
    version = lock["version"]
    for name in lock["patches"].split():
        result = subprocess.run(["patch", "--batch", "--forward", "-p1", "-i", str(debian_folder / "patches" / name)],
                                cwd=src, capture_output=True, text=True)
        if result.returncode != 0:
            raise Failure(f"Debian's patch {name} does not apply to OpenSSL {version}", result.stdout + result.stderr)
    release_date = release_date_of(src)
    # Only named variables of the caller's: CFLAGS or MAKEFLAGS would change the library.
    env = build_environment(CC=CC, **TOOLS,
               # OpenSSL records a build time; its release date keeps the bytes independent of when they were built.
               SOURCE_DATE_EPOCH=str(int(datetime.datetime.strptime(release_date, "%d %b %Y")
                                         .replace(tzinfo=datetime.timezone.utc).timestamp())))
    for tool in [CC, *TOOLS.values()]:
        if not shutil.which(tool):
            raise Failure(f"{tool} is missing (scripts/setup installs it)")
    log = work / "build.log"
    say(f"building libcrypto {version} for Windows x86-64 (a few minutes, once per lock and cache; log in {log})")
    jobs = str(os.cpu_count() or 1)
    with open(log, "w") as out:
        for step in (["perl", "./Configure", *CONFIGURE], ["make", "-s", f"-j{jobs}", *MAKE_DIRS, "build_generated"],
                     ["make", "-s", f"-j{jobs}", *MAKE_DIRS, "libcrypto.a"]):
            try:
                status = subprocess.run(step, cwd=src, env=env, stdout=out, stderr=subprocess.STDOUT,
                                        timeout=STEP_SECONDS).returncode
            except subprocess.TimeoutExpired:
                status = f"stopped after {STEP_SECONDS // 60} minutes"
            if status != 0:
                sys.stderr.write("".join(log.read_text(errors="replace").splitlines(True)[-40:]))
                raise Failure(f"the OpenSSL build failed at `{' '.join(step[:2])}` ({status}); its log: {log}")
    staged = work / "out"
    (staged / "lib").mkdir(parents=True)
    shutil.copy2(src / "libcrypto.a", staged / "lib" / "libcrypto.a")
    shutil.copytree(src / "include" / "openssl", staged / "include" / "openssl")
    shutil.copy2(src / "LICENSE.txt", staged / "LICENSE.txt")
    # The folder compiled in as OPENSSLDIR, for the tests that plant a configuration there.
    (staged / "openssldir").write_text(f"{WINDOWS_DIR}/ssl\n")
    (staged / "CONTENTS.sha256").write_text(contents(staged))
    return staged


# ---- The locked sources -----------------------------------------------------------------------

def fetch_locked(lock, work, offline=False):
    """The lock's three files in work, each checked against the lock's digest
    before use: the cache's copy when it has one, else downloaded (and kept
    in the cache). Call under the cache lock."""
    archive = debian_archive.SUITES.get(lock["suite"])
    if archive is None:
        raise Failure(f"the lock names suite {lock['suite']}, which is not one of {', '.join(debian_archive.SUITES)}")
    files, apt = [], None
    with contextlib.ExitStack() as stack:
        for name, digest in source_files(lock):
            target = work / name
            if not cache.stored_source(name, digest, target):
                if offline:
                    raise Failure(f"{name} is not in the cache, and this build may not use the network "
                                  "(a rebuild takes it from the release's sources archive)")
                if apt is None:
                    apt = stack.enter_context(debian_archive.PrivateApt())
                say(f"fetching {name} ({lock['debian_version']}, {lock['suite']})")
                apt.download(archive, lock["directory"], name, digest, work)
                cache.store_source(target, digest)
            files.append(target)
    return files


def fetch_sources(lock, work, offline=False):
    """fetch_locked, under the cache lock: for the release's sources archive."""
    with cache.CacheLock(f"fetching the sources of OpenSSL {lock['version']}"):
        return fetch_locked(lock, work, offline)


def build(lock, into=None, rebuild=False, offline=False):
    """The folder of the locked build: into, as a checked copy of the cache
    entry, when given; else the cache entry itself. The entry is the cached one
    when it verifies against the lock, else built anew. rebuild: the build of a
    past release, which takes no decision from today's date; offline: no network."""
    if not rebuild:
        check_supported(lock)
    with cache.CacheLock(f"scripts/release openssl build ({lock['version']})"):
        out = entry_path(lock)
        if out.exists():
            problem = entry_problem(out, lock)
            if problem is not None:
                say(f"WARNING: the cached OpenSSL in {out} is not the locked build: {problem}; building it again")
                shutil.rmtree(out)
        if not out.exists():
            build_entry(lock, out, offline)
        return checked_copy(out, lock, into) if into else out


def build_entry(lock, out, offline):
    here = toolchain()
    if here != lock["toolchain"]:
        raise Failure(
            "the lock's library digest is for another toolchain, and another toolchain builds other bytes.\n"
            f"  the lock's: {lock['toolchain']}\n  this one:   {here}\n"
            f"To record this toolchain's digest, run `scripts/release openssl bump {lock['debian_version']}` and commit "
            "packaging/inputs.lock (it fetches that same release again and checks it against Debian's index)")
    work = cache.work_folder("build.")
    keep = False
    try:
        src, debian_folder, _ = unpack_sources(fetch_locked(lock, work, offline), work, lock["version"],
                                               lock["signing_key"])
        staged = build_tree(lock, src, debian_folder, work)
        built = sha256(staged / "lib" / "libcrypto.a")
        if built != lock["libcrypto_sha256"] or sha256(staged / "CONTENTS.sha256") != lock["tree_sha256"]:
            keep = True
            raise Failure(f"the build of {lock['version']} gives libcrypto.a {built}, not the lock's "
                          f"{lock['libcrypto_sha256']}, with the lock's toolchain: it is not reproducible "
                          f"here, and is not used (its files are kept in {work} until the next build)")
        staged.rename(out)
    finally:
        if not keep:
            shutil.rmtree(work, ignore_errors=True)

