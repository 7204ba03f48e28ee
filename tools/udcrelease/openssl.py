"""The OpenSSL that the Windows build links: one release, locked in
packaging/openssl.lock, built from Debian's source package of it.

  scripts/release openssl build            build (or take from the cache) the locked libcrypto for
                                   MinGW-w64 and print its folder; needs no network when the
                                   cache holds it. The mingw preset's configure step runs it.
  scripts/release openssl check            ask Debian's archive whether a better release can be had;
                                   fails when it serves one that the lock does not name
  scripts/release openssl bump [VERSION]   lock the best release the archive serves (or that Debian
                                   version of the source package), after building it once
  scripts/release openssl show KEY|--json  what the lock says, for the package and the bill of materials
  scripts/release openssl docs [--check]   write (or check) README.md's paragraph on the locked release

--lock FILE (before the command) reads and writes another lock, for tests.

Environment: UDC_CACHE_DIR (default ~/.cache/upgrade-data-check) holds the
built libraries and the archive's indexes; UDC_DEBIAN_MIRROR and
UDC_DEBIAN_SECURITY_MIRROR name other mirrors of Debian's archive and its
security archive (the indexes are still checked against Debian's keyring).

What makes the cache safe to share: an entry is used only when the digest of
its file list, and of its libcrypto.a, are the ones in the lock, which lives in
the repository. The list it holds beside the files is only believed through
that digest."""

import datetime
import fcntl
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time
import base64
import urllib.error
import urllib.request
from pathlib import Path

from .common import ROOT, Failure, build_environment, run, sha256, splice

LOCK = ROOT / "packaging" / "openssl.lock"
SUPPORT = ROOT / "packaging" / "openssl-support.txt"
KEYRING = "/usr/share/keyrings/debian-archive-keyring.gpg"
APT_HELPER = "/usr/lib/apt/apt-helper"
# Debian 12 and 13 with their point-release and security suites: where a
# maintained OpenSSL source package for the build can come from.
SUITES = {"bookworm": "debian", "bookworm-updates": "debian", "bookworm-security": "security",
          "trixie": "debian", "trixie-updates": "debian", "trixie-security": "security"}
DEBIAN_ARCHIVES = {"debian": "deb.debian.org/debian", "security": "deb.debian.org/debian-security"}
MIRRORS = {"debian": os.environ.get("UDC_DEBIAN_MIRROR") or f"http://{DEBIAN_ARCHIVES['debian']}",
           "security": os.environ.get("UDC_DEBIAN_SECURITY_MIRROR") or f"http://{DEBIAN_ARCHIVES['security']}"}

CC = "x86_64-w64-mingw32-gcc-posix"
TOOLS = {"AR": "x86_64-w64-mingw32-ar", "RANLIB": "x86_64-w64-mingw32-ranlib", "RC": "x86_64-w64-mingw32-windres"}
# The Debian packages whose versions decide the library's bytes.
TOOLCHAIN_PACKAGES = ["gcc-mingw-w64-x86-64-posix", "binutils-mingw-w64-x86-64", "mingw-w64-x86-64-dev"]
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
NEAR_END_DAYS = 365


def say(message):
    print(f"openssl: {message}", file=sys.stderr, flush=True)


def loud(message):
    # A line that stands out in a long CI log.
    print(f"openssl: !!!!! {message} !!!!!", file=sys.stderr, flush=True)


def newer(a, b):
    """Whether Debian version a sorts after b."""
    return subprocess.run(["dpkg", "--compare-versions", a, "gt", b]).returncode == 0


def series_of(version):
    return ".".join(re.sub(r"^\d+:", "", version).split(".")[:2])


def upstream_of(debian_version):
    return re.sub(r"^\d+:", "", debian_version).rsplit("-", 1)[0]


def today():
    return datetime.date.today()


# ---- The lock and the support dates -----------------------------------------------------------

LOCK_HEADER = """\
# The OpenSSL release the Windows build links, and what it is built from.
# Written by `scripts/release openssl bump`; read by `scripts/release openssl build`, which the
# mingw preset's configure step runs. The build fetches nothing else and
# believes no cache entry whose digests differ from these.
"""
LOCK_KEYS = ["version", "series", "debian_version", "suite", "directory", "tarball", "signature", "debian_tarball",
             "signing_key", "release_date", "patches", "patches_not_applied", "toolchain", "libcrypto_sha256",
             "tree_sha256", "checked", "listed_not_served", "unsupported_accepted"]


def read_lock(path):
    lock = {}
    for number, line in enumerate(Path(path).read_text(encoding="utf-8").splitlines(), 1):
        if not line.strip() or line.startswith("#"):
            continue
        key, sep, value = line.partition("=")
        if not sep or key not in LOCK_KEYS:
            raise Failure(f"{path}:{number}: not a line of the lock: {line}")
        lock[key] = value
    for key in LOCK_KEYS[:-1]:
        if key not in lock:
            raise Failure(f"{path} has no {key}= line; `scripts/release openssl bump` writes a whole lock")
    lock.setdefault("unsupported_accepted", "")
    return lock


def write_lock(path, lock):
    text = LOCK_HEADER + "".join(f"{key}={lock.get(key, '')}\n" for key in LOCK_KEYS)
    Path(path).write_text(text, encoding="utf-8")


def named_file(lock, key):
    """A "name sha256" field of the lock."""
    name, _, digest = lock[key].partition(" ")
    if not re.fullmatch(r"[0-9a-f]{64}", digest):
        raise Failure(f"the lock's {key} has no SHA-256 digest: {lock[key]}")
    return name, digest


def support_dates():
    dates = {}
    for line in SUPPORT.read_text(encoding="utf-8").splitlines():
        fields = line.split()
        if fields and not fields[0].startswith("#"):
            dates[fields[0]] = (datetime.date.fromisoformat(fields[1]), " ".join(fields[2:]))
    return dates


def support_end(series):
    dates = support_dates()
    if series not in dates:
        raise Failure(f"packaging/openssl-support.txt gives no end of upstream support for OpenSSL {series}: "
                      "add it from OpenSSL's release strategy before building or locking that series")
    return dates[series][0]


def check_supported(lock):
    """The build's own look at the support dates; it has no network to ask for a better release."""
    end = support_end(lock["series"])
    if end >= today():
        if (end - today()).days <= NEAR_END_DAYS:
            loud(f"OpenSSL {lock['series']}, which the build links, loses upstream support on {end}; "
                 "run scripts/release openssl check")
        return
    if lock["unsupported_accepted"]:
        loud(f"OpenSSL {lock['series']} lost upstream support on {end}; linked anyway: {lock['unsupported_accepted']}")
        return
    raise Failure(f"the lock names OpenSSL {lock['version']}, whose series lost upstream support on {end}. "
                  "Run `scripts/release openssl check` to see what Debian's archive serves, then `scripts/release openssl bump`: "
                  "it locks the best-supported release that can be fetched (and records it when none is supported)")


# ---- The toolchain and the cache --------------------------------------------------------------

def toolchain():
    versions = []
    for package in TOOLCHAIN_PACKAGES:
        result = subprocess.run(["dpkg-query", "-W", "-f=${Version}", package], capture_output=True, text=True)
        if result.returncode != 0 or not result.stdout:
            raise Failure(f"the Debian package {package} is not installed (scripts/setup installs it)")
        versions.append(f"{package} {result.stdout}")
    return "; ".join(versions)


def cache_root():
    root = os.environ.get("UDC_CACHE_DIR") or \
        os.path.join(os.environ.get("XDG_CACHE_HOME") or os.path.expanduser("~/.cache"), "upgrade-data-check")
    Path(root).mkdir(parents=True, exist_ok=True)
    return Path(root)


class CacheLock:
    """One build at a time per cache: two configure steps share the indexes and the result."""

    def __enter__(self):
        self.file = open(cache_root() / "openssl.lock", "w")
        fcntl.flock(self.file, fcntl.LOCK_EX)
        return self

    def __exit__(self, *exc):
        self.file.close()


def contents(folder):
    """The file list with each file's SHA-256, as sha256sum writes it."""
    files = sorted(p.relative_to(folder).as_posix() for p in folder.rglob("*")
                   if p.is_file() and p.name != "CONTENTS.sha256")
    return "".join(f"{sha256(folder / name)}  {name}\n" for name in files)


def entry_problem(folder, lock):
    """Why a cache entry is not the locked build, or None when it is."""
    listing = folder / "CONTENTS.sha256"
    if not listing.is_file():
        return "it has no CONTENTS.sha256"
    if sha256(listing) != lock["tree_sha256"]:
        return "its file list is not the one the lock names"
    if listing.read_text() != contents(folder):
        return "its files do not match its file list"
    if sha256(folder / "lib" / "libcrypto.a") != lock["libcrypto_sha256"]:
        return "its libcrypto.a does not have the lock's SHA-256"
    return None


def entry_path(lock):
    return cache_root() / f"openssl-{lock['version']}-mingw64-{lock['tree_sha256'][:16]}"


# ---- Debian's archive -------------------------------------------------------------------------

def apt_dir():
    folder = cache_root() / "openssl-apt"
    for sub in ("lists/partial", "cache/archives/partial", "parts", "etc"):
        (folder / sub).mkdir(parents=True, exist_ok=True)
    return folder


def apt_options(folder):
    return ["-o", f"Dir::Etc::SourceList={folder}/etc/none.list", "-o", f"Dir::Etc::SourceParts={folder}/parts",
            "-o", f"Dir::State::Lists={folder}/lists", "-o", f"Dir::Cache={folder}/cache",
            "-o", "Dir::Etc::Preferences=/dev/null", "-o", f"Dir::Etc::PreferencesParts={folder}/etc",
            "-o", "Debug::NoLocking=1", "-o", "APT::Sandbox::User=root"]


def update_indexes():
    """Debian's signed source indexes through a private apt: fixed stanzas, each
    pinned to Debian's archive keyring, so no other repository of the machine,
    and no other key it trusts, can offer a release. Any error fails."""
    folder = apt_dir()
    (folder / "etc" / "none.list").write_text("")
    stanzas = []
    for archive in ("debian", "security"):
        suites = " ".join(s for s, a in SUITES.items() if a == archive)
        stanzas.append(f"Types: deb-src\nURIs: {MIRRORS[archive]}\nSuites: {suites}\nComponents: main\n"
                       f"Signed-By: {KEYRING}\n")
    (folder / "parts" / "debian.sources").write_text("\n".join(stanzas))
    say(f"reading Debian's source indexes ({', '.join(SUITES)}) from {MIRRORS['debian']} and {MIRRORS['security']}")
    result = subprocess.run(["apt-get", *apt_options(folder), "-q", "--error-on=any", "update"],
                            stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
    if result.returncode != 0:
        sys.stderr.write(result.stderr)
        raise Failure("apt-get update of Debian's source indexes failed (apt's errors above); "
                      "nothing can be said about the newest OpenSSL")
    releases = []
    for suite, archive in SUITES.items():
        matches = list((folder / "lists").glob(f"*_dists_{suite}_main_source_Sources*"))
        if len(matches) != 1:
            raise Failure(f"apt left no single source index for {suite} in {folder}/lists")
        text = subprocess.run([APT_HELPER, "cat-file", str(matches[0])], check=True, capture_output=True,
                              text=True).stdout
        for stanza in text.split("\n\n"):
            if not re.search(r"^Package: openssl$", stanza, re.MULTILINE):
                continue
            version = re.search(r"^Version: (\S+)$", stanza, re.MULTILINE).group(1)
            directory = re.search(r"^Directory: (\S+)$", stanza, re.MULTILINE).group(1)
            block = re.search(r"^Checksums-Sha256:\n((?: .*\n?)*)", stanza, re.MULTILINE).group(1)
            files = {name: digest for digest, _, name in (line.split() for line in block.splitlines())}
            releases.append({"version": version, "suite": suite, "archive": archive, "directory": directory,
                             "files": files})
    return releases


def release_files(release):
    """The three files a build needs: upstream's tarball, its signature and Debian's changes."""
    version = upstream_of(release["version"])
    names = [f"openssl_{version}.orig.tar.gz", f"openssl_{version}.orig.tar.gz.asc",
             f"openssl_{release['version'].split(':')[-1]}.debian.tar.xz"]
    missing = [n for n in names if n not in release["files"]]
    if missing:
        raise Failure(f"openssl {release['version']} in {release['suite']} lists no {', '.join(missing)}")
    return [(n, release["files"][n]) for n in names]


def url(archive, directory, name):
    return f"{MIRRORS[archive]}/{directory}/{name}"


_answers = {}


# The only answers that mean a file is not there; anything else (403, 429,
# 500, 503, a proxy's error page) says nothing about it.
NOT_FOUND = (404, 410)


def ask(address):
    """The archive's HTTP status for a HEAD request of address."""
    request = urllib.request.Request(address, method="HEAD")
    try:
        with urllib.request.urlopen(request, timeout=60) as response:
            return response.status
    except urllib.error.HTTPError as e:
        return e.code
    except (urllib.error.URLError, OSError) as e:
        raise Failure(f"asking the archive for {address} failed: {e}")


def served(release):
    """What the archive answers for each file of a release: (all served, [(name, status)]); asked once a run.
    A file counts as not served only when two requests both answer "not found"; any other answer fails."""
    asked = (release["archive"], release["directory"], release["version"])
    if asked in _answers:
        return _answers[asked]
    answers = []
    for name, _ in release_files(release):
        address = url(release["archive"], release["directory"], name)
        code = ask(address)
        if code in NOT_FOUND:
            time.sleep(1)
            again = ask(address)
            if again != code:
                raise Failure(f"the archive answered {code}, then {again}, for {address}: it cannot be told whether "
                              "the file is served; run the check again")
        if code != 200 and code not in NOT_FOUND:
            raise Failure(f"the archive answered {code} for {address}, which says neither that it serves the file "
                          f"(200) nor that it does not (404, 410): openssl {release['version']} cannot be judged; "
                          "run the check again later, or fix the mirror or proxy in between")
        answers.append((name, code))
    _answers[asked] = (all(code == 200 for _, code in answers), answers)
    return _answers[asked]


def download(archive, directory, name, digest, folder):
    target = folder / name
    # apt's helper checks the digest as it fetches, with apt's own proxy settings.
    result = subprocess.run([APT_HELPER, "-o", "APT::Sandbox::User=root", "download-file",
                             url(archive, directory, name), str(target), f"SHA256:{digest}"],
                            stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
    if result.returncode != 0:
        sys.stderr.write(result.stderr)
        raise Failure(f"downloading {url(archive, directory, name)} failed")
    actual = sha256(target)
    if actual != digest:
        raise Failure(f"{name} has SHA-256 {actual}, not {digest}")
    return target


def dearmor(armored):
    """The binary form of an ASCII-armored OpenPGP key, which gpgv takes as a keyring."""
    lines = armored.strip().splitlines()
    body_start = lines.index("") + 1
    body = [line for line in lines[body_start:] if not line.startswith("-----") and not line.startswith("=")]
    return base64.b64decode("".join(body))


def verify_signature(tarball, signature, debian_folder, expected_key):
    """Upstream's signature on the tarball, with the signing key Debian's source
    package carries (its digest is in Debian's signed index); returns the key's
    fingerprint, which must be the lock's when the lock names one."""
    key = debian_folder / "upstream" / "signing-key.asc"
    if not key.is_file():
        raise Failure("Debian's source package carries no debian/upstream/signing-key.asc")
    keyring = debian_folder.parent / "upstream-keys.gpg"
    keyring.write_bytes(dearmor(key.read_text()))
    result = subprocess.run(["gpgv", "--status-fd", "1", "--keyring", str(keyring), str(signature), str(tarball)],
                            capture_output=True, text=True)
    valid = re.search(r"^\[GNUPG:\] VALIDSIG (\S+)(?: \S+)* (\S+)$", result.stdout, re.MULTILINE)
    if result.returncode != 0 or not valid:
        sys.stderr.write(result.stderr)
        raise Failure(f"upstream's signature {signature.name} does not verify with Debian's copy of the signing key")
    fingerprints = {valid.group(1), valid.group(2)}
    if expected_key and expected_key not in fingerprints:
        raise Failure(f"{tarball.name} is signed by {valid.group(2)}, not by the lock's key {expected_key}")
    return valid.group(2)


# ---- Building ---------------------------------------------------------------------------------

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
            sys.stderr.write(result.stdout + result.stderr)
            raise Failure(f"Debian's patch {name} does not apply to OpenSSL {version}")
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
            if subprocess.run(step, cwd=src, env=env, stdout=out, stderr=subprocess.STDOUT).returncode != 0:
                sys.stderr.write("".join(log.read_text(errors="replace").splitlines(True)[-40:]))
                raise Failure(f"the OpenSSL build failed at `{' '.join(step[:2])}`; its log: {log}")
    staged = work / "out"
    (staged / "lib").mkdir(parents=True)
    shutil.copy2(src / "libcrypto.a", staged / "lib" / "libcrypto.a")
    shutil.copytree(src / "include" / "openssl", staged / "include" / "openssl")
    shutil.copy2(src / "LICENSE.txt", staged / "LICENSE.txt")
    # The folder compiled in as OPENSSLDIR, for the tests that plant a configuration there.
    (staged / "openssldir").write_text(f"{WINDOWS_DIR}/ssl\n")
    (staged / "CONTENTS.sha256").write_text(contents(staged))
    return staged


def fetch_locked(lock, work):
    """The lock's three files, each checked against the lock's digest before use."""
    archive = SUITES.get(lock["suite"])
    if archive is None:
        raise Failure(f"the lock names suite {lock['suite']}, which is not one of {', '.join(SUITES)}")
    files = []
    for key in ("tarball", "signature", "debian_tarball"):
        name, digest = named_file(lock, key)
        say(f"fetching {name} ({lock['debian_version']}, {lock['suite']})")
        files.append(download(archive, lock["directory"], name, digest, work))
    return files


def build(lock):
    """The folder of the locked build: the cached one when it verifies against the lock, else built anew."""
    check_supported(lock)
    with CacheLock():
        out = entry_path(lock)
        if out.exists():
            problem = entry_problem(out, lock)
            if problem is None:
                return out
            say(f"WARNING: the cached OpenSSL in {out} is not the locked build: {problem}; building it again")
            shutil.rmtree(out)
        here = toolchain()
        if here != lock["toolchain"]:
            raise Failure(
                "the lock's library digest is for another toolchain, and another toolchain builds other bytes.\n"
                f"  the lock's: {lock['toolchain']}\n  this one:   {here}\n"
                f"To record this toolchain's digest, run `scripts/release openssl bump {lock['debian_version']}` and commit "
                "packaging/openssl.lock (it fetches that same release again and checks it against Debian's index)")
        work = Path(tempfile.mkdtemp(prefix="build.", dir=cache_root()))
        keep = False
        try:
            src, debian_folder, _ = unpack_sources(fetch_locked(lock, work), work, lock["version"], lock["signing_key"])
            staged = build_tree(lock, src, debian_folder, work)
            built = sha256(staged / "lib" / "libcrypto.a")
            if built != lock["libcrypto_sha256"] or sha256(staged / "CONTENTS.sha256") != lock["tree_sha256"]:
                keep = True
                raise Failure(f"the build of {lock['version']} gives libcrypto.a {built}, not the lock's "
                              f"{lock['libcrypto_sha256']}, with the lock's toolchain: it is not reproducible "
                              f"here, and is not used (its files are kept in {work})")
            staged.rename(out)
        finally:
            if not keep:
                shutil.rmtree(work, ignore_errors=True)
        return out


# ---- Freshness --------------------------------------------------------------------------------

def survey(lock, releases):
    """Every listed release that would be better than the locked one, with whether the archive serves it."""
    locked_end = support_end(lock["series"])
    better = []
    for release in releases:
        series = series_of(release["version"])
        end = support_end(series)
        if (series == lock["series"] and newer(release["version"], lock["debian_version"])) or end > locked_end:
            ok, answers = served(release)
            better.append(dict(release, end=end, served=ok, answers=answers))
    return better


def describe(release):
    return f"openssl {release['version']} ({release['suite']}; series {series_of(release['version'])}, " \
           f"supported until {release['end']})"


def answers_text(answers):
    return ", ".join(f"{name}: {code}" for name, code in answers)


def not_served_text(better):
    unavailable = [r for r in better if not r["served"]]
    return ", ".join(f"{r['version']} ({r['suite']})" for r in unavailable)


def check(lock_path):
    lock = read_lock(lock_path)
    end = support_end(lock["series"])
    say(f"the lock: OpenSSL {lock['version']} from Debian's openssl {lock['debian_version']} ({lock['suite']}); "
        f"series {lock['series']}, supported upstream until {end}")
    releases = update_indexes()
    locked = [r for r in releases if r["version"] == lock["debian_version"] and r["suite"] == lock["suite"]]
    failures = []
    if not locked:
        failures.append(f"Debian's {lock['suite']} no longer lists openssl {lock['debian_version']}: "
                        "a build without a cached library cannot be made")
    else:
        ok, answers = served(locked[0])
        if not ok:
            failures.append(f"the archive no longer serves openssl {lock['debian_version']} "
                            f"({answers_text(answers)}): a build without a cached library "
                            "cannot be made")
    better = survey(lock, releases)
    for release in better:
        if release["served"]:
            failures.append(f"the archive serves {describe(release)}, better than the lock's {lock['debian_version']}")
        else:
            # A release Debian lists but cannot serve is most often a security
            # release that cannot be taken yet: as loud as an end of support.
            loud(f"Debian lists {describe(release)} but its archive does not serve it "
                 f"({answers_text(release['answers'])}), so it cannot be taken; the lock stays at "
                 f"{lock['debian_version']} until it is served")
    if not better:
        say("Debian lists no newer release of this series and none of a series supported longer")
    days = (end - today()).days
    if days < 0:
        loud(f"OpenSSL {lock['series']}, which the Windows build links, lost upstream support on {end}")
    elif days <= NEAR_END_DAYS:
        loud(f"OpenSSL {lock['series']}, which the Windows build links, loses upstream support on {end}, "
             f"in {days} days")
    if failures:
        for failure in failures:
            say(f"STALE: {failure}")
        raise Failure("the lock is stale: run `scripts/release openssl bump`, which locks the best release the archive "
                      "serves after building it once, and commit packaging/openssl.lock")
    if not_served_text(better) != lock["listed_not_served"]:
        say(f"note: the lock records as listed but not served \"{lock['listed_not_served']}\"; today that is "
            f"\"{not_served_text(better)}\" (`scripts/release openssl bump {lock['debian_version']}` records it)")
    say(f"the lock is current: OpenSSL {lock['version']} is the best release Debian's archive serves")


def bump(lock_path, wanted):
    releases = update_indexes()
    candidates = []
    for release in releases:
        if wanted and release["version"] != wanted:
            continue
        ok, answers = served(release)
        if ok:
            candidates.append(release)
        elif wanted:
            raise Failure(f"the archive does not serve openssl {wanted}: {answers_text(answers)}")
    if not candidates:
        raise Failure(f"Debian's archive lists {'no openssl ' + wanted if wanted else 'no OpenSSL release it serves'}")
    best = candidates[0]
    for release in candidates[1:]:
        rank, best_rank = support_end(series_of(release["version"])), support_end(series_of(best["version"]))
        if rank > best_rank or (rank == best_rank and newer(release["version"], best["version"])):
            best = release
    version = upstream_of(best["version"])
    files = release_files(best)
    lock = {"version": version, "series": series_of(version), "debian_version": best["version"],
            "suite": best["suite"], "directory": best["directory"],
            "tarball": " ".join(files[0]), "signature": " ".join(files[1]), "debian_tarball": " ".join(files[2]),
            "signing_key": "", "toolchain": toolchain(), "checked": today().isoformat(), "unsupported_accepted": ""}
    end = support_end(lock["series"])
    if end < today():
        lock["unsupported_accepted"] = (f"no release of a supported series was served on {lock['checked']}")
    say(f"locking openssl {best['version']} from {best['suite']} (series {lock['series']}, supported until {end})")
    with CacheLock():
        work = Path(tempfile.mkdtemp(prefix="bump.", dir=cache_root()))
        try:
            downloaded = [download(best["archive"], best["directory"], name, digest, work) for name, digest in files]
            src, debian_folder, lock["signing_key"] = unpack_sources(downloaded, work, version, "")
            applied, skipped = split_patches(debian_folder)
            lock["patches"], lock["patches_not_applied"] = " ".join(applied), " ".join(skipped)
            lock["release_date"] = release_date_of(src)
            staged = build_tree(lock, src, debian_folder, work)
            lock["libcrypto_sha256"] = sha256(staged / "lib" / "libcrypto.a")
            lock["tree_sha256"] = sha256(staged / "CONTENTS.sha256")
            out = entry_path(lock)
            shutil.rmtree(out, ignore_errors=True)
            staged.rename(out)
        finally:
            shutil.rmtree(work, ignore_errors=True)
    lock["listed_not_served"] = not_served_text(survey(lock, releases))
    write_lock(lock_path, lock)
    say(f"wrote {lock_path}: OpenSSL {version}, libcrypto.a {lock['libcrypto_sha256']}")


# ---- What the lock says, for the package and the README ----------------------------------------

def facts(lock):
    end = support_end(lock["series"])
    kind = support_dates()[lock["series"]][1]
    archive = DEBIAN_ARCHIVES[SUITES[lock["suite"]]]
    out = dict(lock, support_end=end.isoformat(), series_kind=kind, patch_count=len(lock["patches"].split()))
    for key in ("tarball", "debian_tarball"):
        name, digest = named_file(lock, key)
        out.update({f"{key}_name": name, f"{key}_sha256": digest,
                    f"{key}_url": f"https://{archive}/{lock['directory']}/{name}"})
    return out


def summary(lock):
    """One paragraph for README.md and README.txt (wrapped by the caller)."""
    f = facts(lock)
    kind = f" {f['series_kind']}" if f["series_kind"] else ""
    text = (f"The .exe links OpenSSL {f['version']} (libcrypto only), of the {f['series']}{kind} series, which "
            f"OpenSSL supports upstream until {f['support_end']}. It is built from upstream's tarball as Debian's "
            f"source package openssl {f['debian_version']} ({f['suite']}) carries it, with that package's "
            f"{f['patch_count']} patches that change OpenSSL's code applied (the security fixes Debian added "
            "since the release among them). ")
    if f["listed_not_served"]:
        text += (f"Newer releases that Debian's indexes listed on {f['checked']} but its archive did not serve, "
                 f"so that they could not be built: {f['listed_not_served']}.")
    else:
        text += f"On {f['checked']} Debian's archive served no newer release."
    return text


README_BEGIN, README_END = "<!-- openssl-lock: begin -->\n", "<!-- openssl-lock: end -->"


def docs(lock_path, check_only):
    readme_path = ROOT / "README.md"
    readme = readme_path.read_text(encoding="utf-8")
    wanted = splice(readme, README_BEGIN, README_END, summary(read_lock(lock_path)) + "\n")
    if wanted == readme:
        return
    if check_only:
        raise Failure("README.md does not say what packaging/openssl.lock says; run `scripts/release openssl docs`")
    readme_path.write_text(wanted, encoding="utf-8")
    say("README.md: the paragraph on the locked OpenSSL")


def main(argv):
    lock_path = LOCK
    if len(argv) >= 2 and argv[0] == "--lock":
        lock_path, argv = Path(argv[1]).resolve(), argv[2:]
    command, args = (argv[0], argv[1:]) if argv else ("", [])
    if command == "build" and not args:
        print(build(read_lock(lock_path)))
    elif command == "check" and not args:
        check(lock_path)
    elif command == "bump" and len(args) <= 1:
        bump(lock_path, args[0] if args else "")
    elif command == "show" and args == ["--json"]:
        print(json.dumps(facts(read_lock(lock_path)), indent=2, default=str))
    elif command == "show" and args == ["--summary"]:
        print(summary(read_lock(lock_path)))
    elif command == "show" and len(args) == 1:
        known = facts(read_lock(lock_path))
        if args[0] not in known:
            raise Failure(f"the lock has no fact {args[0]!r}; it has: {', '.join(sorted(known))}")
        print(known[args[0]])
    elif command == "docs" and args in ([], ["--check"]):
        docs(lock_path, bool(args))
    else:
        print(__doc__.split("\n\n")[1], file=sys.stderr)
        return 2
    return 0


