"""An archive of the test's own in Debian's layout, its indexes signed by a
key of the test's own: the answer to "what does Debian list?" that depends
on nothing but the test. The program reads it through the stand-in archive
(archive_standin.py) on the loopback address, in a mount namespace that
gives the test's key as Debian's keyring (which needs root)."""

import contextlib
import hashlib
import os
import shutil
import subprocess
import time
from pathlib import Path

KEYRING = "/usr/share/keyrings/debian-archive-keyring.gpg"
SUITES = {"bookworm": "debian", "bookworm-updates": "debian", "bookworm-security": "security",
          "trixie": "debian", "trixie-updates": "debian", "trixie-security": "security"}
FOLDERS = {"debian": "debian", "security": "debian-security"}


def lock_facts(path):
    return dict(line.split("=", 1) for line in Path(path).read_text().splitlines()
                if "=" in line and not line.startswith("#"))


def make_archive(lock_path, root, upstream=None, better=True):
    """The archive in root: every suite's index lists the locked release, and,
    with better, trixie-security a better one (upstream version upstream, else
    the locked series' .999), whose Debian version it returns. The indexes are
    signed by gpg's key in GNUPGHOME."""
    lock = lock_facts(lock_path)
    root = Path(root)

    def stanza(version, directory, files, package="openssl"):
        sums = "".join(f" {digest} 1000 {name}\n" for name, digest in files)
        return f"Package: {package}\nVersion: {version}\nDirectory: {directory}\nChecksums-Sha256:\n{sums}"
    locked = [lock[k].split() for k in ("tarball", "signature", "debian_tarball")]
    # The locked release's files are served (empty: only their presence is asked).
    home = root / FOLDERS[SUITES[lock["suite"]]] / lock["directory"]
    home.mkdir(parents=True, exist_ok=True)
    for name, _ in locked:
        (home / name).write_text("")
    upstream = upstream or f"{lock['series']}.999"
    version = f"{upstream}-1~deb13u1"
    newer = [(f"openssl_{upstream}.orig.tar.gz", "1" * 64), (f"openssl_{upstream}.orig.tar.gz.asc", "2" * 64),
             (f"openssl_{version}.debian.tar.xz", "3" * 64)]
    if better:
        # The better release's files are there too: whether they are served is the stand-in's answer.
        pool = root / "debian-security" / "pool" / "updates" / "main" / "o" / "openssl"
        pool.mkdir(parents=True, exist_ok=True)
        for name, _ in newer:
            (pool / name).write_text("")
    now = time.time()
    stamp = lambda t: time.strftime("%a, %d %b %Y %H:%M:%S UTC", time.gmtime(t))  # noqa: E731
    for suite, archive in SUITES.items():
        # Another package in every index: apt keeps no list of an empty one.
        stanzas = [stanza("1.0-1", "pool/main/h/hello", [("hello_1.0.orig.tar.gz", "4" * 64)], "hello")]
        if suite == lock["suite"]:
            stanzas.append(stanza(lock["debian_version"], lock["directory"], locked))
        if better and suite == "trixie-security":
            stanzas.append(stanza(version, "pool/updates/main/o/openssl", newer))
        sources = "\n".join(stanzas).encode()
        dists = root / FOLDERS[archive] / "dists" / suite
        (dists / "main" / "source").mkdir(parents=True, exist_ok=True)
        (dists / "main" / "source" / "Sources").write_bytes(sources)
        (dists / "Release").write_text(
            f"Origin: Debian\nLabel: Debian\nSuite: {suite}\nCodename: {suite}\nDate: {stamp(now - 60)}\n"
            f"Valid-Until: {stamp(now + 7 * 86400)}\nArchitectures: amd64\nComponents: main\nSHA256:\n"
            f" {hashlib.sha256(sources).hexdigest()} {len(sources)} main/source/Sources\n")
        subprocess.run(["gpg", "--batch", "--quiet", "--yes", "--clearsign", "--output", dists / "InRelease",
                        dists / "Release"], check=True, capture_output=True)
    return version


@contextlib.contextmanager
def signing_key(keyring):
    """A key of the test's own in a gpg home of its own (GNUPGHOME while it
    lasts), exported as the keyring file keyring. gpg's agent listens on a
    socket in its home, whose path holds at most 107 bytes: the home is a
    short folder of its own, removed with its agent."""
    home = subprocess.run(["mktemp", "-d", "/tmp/udc-gpg-XXXXXX"], check=True, capture_output=True,
                          text=True).stdout.strip()
    kept = os.environ.get("GNUPGHOME")
    os.environ["GNUPGHOME"] = home
    try:
        subprocess.run(["gpg", "--batch", "--quiet", "--passphrase", "", "--quick-gen-key", "udc test archive",
                        "ed25519", "sign", "never"], check=True, capture_output=True)
        Path(keyring).write_bytes(subprocess.run(["gpg", "--batch", "--quiet", "--export"], check=True,
                                                 capture_output=True).stdout)
        yield Path(keyring)
    finally:
        subprocess.run(["gpgconf", "--kill", "all"], capture_output=True)
        shutil.rmtree(home, ignore_errors=True)
        if kept is None:
            os.environ.pop("GNUPGHOME", None)
        else:
            os.environ["GNUPGHOME"] = kept


def with_keyring(keyring, *command):
    """command in a mount namespace whose Debian keyring is keyring."""
    return ["unshare", "-m", "sh", "-c", f'mount --bind "$0" {KEYRING} && exec "$@"', str(keyring), *map(str, command)]
