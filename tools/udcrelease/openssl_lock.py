"""The OpenSSL lock, the OpenSSL part of packaging/inputs.lock: its format, the upstream support
dates, the toolchain it was built with, and the cache entry it vouches for.

What makes the cache safe to share: an entry is used only when the digest of
its file list, and of its libcrypto.a, are the ones in the lock, which lives in
the repository. The list it holds beside the files is only believed through
that digest. The build links a copy, checked again, in its own folder: the
shared cache is only ever a source for copies."""

import datetime
import re
import shutil
from pathlib import Path

from .cache import cache_root
from .debian_archive import DEBIAN_ARCHIVES, SUITES
from .clone import ROOT
from .debian_packages import LIBCRYPTO_TOOLCHAIN, installed_version
from .digests import sha256
from .failure import Failure, say as say_as
from .inputs_lock import PINS, SECTIONS, lines

LOCK = PINS
SUPPORT = ROOT / "packaging" / "openssl-support.txt"
NEAR_END_DAYS = 365

LOCK_HEADER = """\
# The OpenSSL release the Windows build links, and what it is built from.
# Written by `scripts/release openssl bump`; read by `scripts/release openssl build`, which the
# mingw preset's configure step runs. The build fetches nothing else and
# believes no cache entry whose digests differ from these.
"""
LOCK_KEYS = ["version", "series", "debian_version", "suite", "directory", "tarball", "signature", "debian_tarball",
             "signing_key", "release_date", "patches", "patches_not_applied", "toolchain", "libcrypto_sha256",
             "tree_sha256", "checked", "listed_not_served", "unsupported_accepted"]
SOURCE_KEYS = ("tarball", "signature", "debian_tarball")


def say(message):
    say_as("openssl", message)


def loud(message):
    # A line that stands out in a long CI log.
    say(f"!!!!! {message} !!!!!")


def today():
    return datetime.date.today()


def series_of(version):
    return ".".join(re.sub(r"^\d+:", "", version).split(".")[:2])


def read_lock(path=LOCK):
    lock = {}
    for number, key, value in lines(path, "not a line of the lock"):
        if key.startswith(SECTIONS):
            continue  # another input's pin
        if key not in LOCK_KEYS:
            raise Failure(f"{path}:{number}: not a line of the lock: {key}={value}")
        lock[key] = value
    for key in LOCK_KEYS[:-1]:
        if key not in lock:
            raise Failure(f"{path} has no {key}= line; `scripts/release openssl bump` writes a whole lock")
    lock.setdefault("unsupported_accepted", "")
    return lock


def write_lock(path, lock):
    """The lock written as the file's last part; the other inputs' pins above
    it are kept as they are."""
    kept = ""
    if Path(path).is_file():
        text = Path(path).read_text(encoding="utf-8")
        start = text.find(LOCK_HEADER.splitlines()[0])
        kept = text[:start] if start >= 0 else ""
        if start < 0 and any(line.startswith(SECTIONS) for line in text.splitlines()):
            raise Failure(f"{path} has other inputs' pins but no line {LOCK_HEADER.splitlines()[0]!r} "
                          "where the OpenSSL lock starts: the lock would overwrite them")
    text = kept + LOCK_HEADER + "".join(f"{key}={lock.get(key, '')}\n" for key in LOCK_KEYS)
    Path(path).write_text(text, encoding="utf-8")


def named_file(lock, key):
    """A "name sha256" field of the lock."""
    name, _, digest = lock[key].partition(" ")
    if not re.fullmatch(r"[0-9a-f]{64}", digest) or not re.fullmatch(r"[A-Za-z0-9][A-Za-z0-9.+~_-]*", name):
        raise Failure(f"the lock's {key} is not a file name and a SHA-256 digest: {lock[key]}")
    return name, digest


def source_files(lock):
    """The lock's three source archives: [(name, sha256)]."""
    return [named_file(lock, key) for key in SOURCE_KEYS]


# ---- Upstream support -------------------------------------------------------------------------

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


# ---- The toolchain ----------------------------------------------------------------------------

def toolchain():
    return "; ".join(f"{package} {installed_version(package)}" for package in LIBCRYPTO_TOOLCHAIN)


def toolchain_versions(text):
    """The lock's toolchain line as {package: version}."""
    return dict(part.strip().split(" ", 1) for part in text.split(";") if part.strip())


# ---- The cache entry and the build's copy -----------------------------------------------------

def contents(folder):
    """The file list with each file's SHA-256, as sha256sum writes it."""
    files = sorted(p.relative_to(folder).as_posix() for p in folder.rglob("*")
                   if p.is_file() and p.name != "CONTENTS.sha256")
    return "".join(f"{sha256(folder / name)}  {name}\n" for name in files)


def entry_problem(folder, lock):
    """Why a folder is not the locked build, or None when it is."""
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


def checked_copy(entry, lock, target):
    """target as a copy of the cache entry, checked against the lock after
    copying; a target that already is the locked build is left as it is, so
    that its files keep their times and nothing is linked again."""
    target = Path(target)
    if target.is_dir() and entry_problem(target, lock) is None:
        return target
    partial = target.with_name(target.name + ".partial")
    shutil.rmtree(partial, ignore_errors=True)
    shutil.copytree(entry, partial)
    problem = entry_problem(partial, lock)
    if problem:
        shutil.rmtree(partial, ignore_errors=True)
        raise Failure(f"the copy of {entry} is not the locked build: {problem}; run the build again")
    if target.exists():
        shutil.rmtree(target)
    partial.rename(target)
    return target


# ---- What the lock says, for the documents -----------------------------------------------------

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
