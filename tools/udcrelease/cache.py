"""The cache outside the clone, shared by every clone of one user: the OpenSSL
builds, the store library's npm tarball and the source archives. Nothing in
it vouches for itself: each reader checks what it takes against a digest
committed in the repository, and takes a copy, so that the cache cannot
change under the check.

  cache_root()   the one rule for where it is; CMake asks `scripts/release cache-dir`
  CacheLock      one writer at a time, with a time limit on the wait
  sources        the source archives, by digest"""

import os
import shutil
import tempfile
import time
from pathlib import Path

from .digests import sha256
from .failure import Failure, say

# How long a build waits for another build that holds the cache. An OpenSSL
# build takes a few minutes, more on a busy machine; an hour means a stuck one.
LOCK_WAIT_SECONDS = 3600


def cache_root():
    """$UDC_CACHE_DIR; else $XDG_CACHE_HOME/upgrade-data-check; else, on
    Windows, %LOCALAPPDATA%\\upgrade-data-check; else ~/.cache/upgrade-data-check."""
    if os.environ.get("UDC_CACHE_DIR"):
        root = Path(os.environ["UDC_CACHE_DIR"])
    elif os.environ.get("XDG_CACHE_HOME"):
        root = Path(os.environ["XDG_CACHE_HOME"]) / "upgrade-data-check"
    elif os.name == "nt" and os.environ.get("LOCALAPPDATA"):
        root = Path(os.environ["LOCALAPPDATA"]) / "upgrade-data-check"
    else:
        root = Path.home() / ".cache" / "upgrade-data-check"
    root.mkdir(parents=True, exist_ok=True)
    return root.resolve()


class CacheLock:
    """One writer at a time per cache. The holder writes what it is into the
    lock file, so that a waiting build can say whom it waits for."""

    def __init__(self, what, wait=LOCK_WAIT_SECONDS):
        self.what, self.wait = what, wait

    def __enter__(self):
        import fcntl  # the release's builds run on Linux; cache_root() is asked on Windows too
        path = cache_root() / "openssl.lock"
        self.file = open(path, "a+")
        deadline, told = time.monotonic() + self.wait, False
        while True:
            try:
                fcntl.flock(self.file, fcntl.LOCK_EX | fcntl.LOCK_NB)
                break
            except BlockingIOError:
                if time.monotonic() >= deadline:
                    self.file.close()
                    raise Failure(f"another build has held {path} for {self.wait // 60} minutes "
                                  f"({self.holder() or 'it says nothing of itself'}); if it is stuck, stop it "
                                  "and run this again")
                if not told:
                    say("cache", f"waiting for {path}, which another build holds ({self.holder() or 'unknown'}); "
                                 f"at most {self.wait // 60} minutes")
                    told = True
                time.sleep(1)
        self.file.seek(0)
        self.file.truncate()
        self.file.write(f"process {os.getpid()}: {self.what}\n")
        self.file.flush()
        remove_leftovers()
        return self

    def holder(self):
        self.file.seek(0)
        return self.file.read().strip()

    def __exit__(self, *exc):
        self.file.close()


def work_folder(prefix):
    """A new folder in the cache for one build's work; call under the lock."""
    return Path(tempfile.mkdtemp(prefix=prefix, dir=cache_root()))


def remove_leftovers():
    """Work folders that a killed build left: under the lock, no other build
    is using them. Nothing in them was ever trusted: an entry is renamed
    into place only when complete, and is checked by digest when read."""
    for folder in sorted(cache_root().glob("build.*")) + sorted(cache_root().glob("bump.*")):
        say("cache", f"removing {folder}, which a build that did not finish left")
        shutil.rmtree(folder, ignore_errors=True)
    for partial in cache_root().glob("sources/*.partial"):
        partial.unlink(missing_ok=True)


# ---- Source archives, by digest ---------------------------------------------------------------

def sources_folder():
    folder = cache_root() / "sources"
    folder.mkdir(exist_ok=True)
    return folder


def stored_source(name, digest, target):
    """Copies the cached source archive name to target when it has digest;
    returns whether it did. The copy is what is checked and used."""
    cached = sources_folder() / name
    if not cached.is_file():
        return False
    shutil.copyfile(cached, target)
    if sha256(target) == digest:
        return True
    Path(target).unlink()
    say("cache", f"the cached {cached} does not have the locked SHA-256; it is not used")
    return False


def store_source(path, digest):
    """Keeps a checked source archive in the cache, for a rebuild without the network."""
    if sha256(path) != digest:
        raise Failure(f"{path} has not the SHA-256 {digest}; not kept")
    partial = sources_folder() / (Path(path).name + ".partial")
    shutil.copyfile(path, partial)
    partial.replace(sources_folder() / Path(path).name)
