"""What `scripts/release openssl` believes, without building OpenSSL.

- cache: a cache entry counts only through the lock's digests, never through
  the file list stored beside it; a build links a checked copy; a series past
  its upstream support, or missing from the support dates, stops the build.
- bump (downloads the locked release from Debian's archive): upstream's
  signature is taken only by the lock's key.
- served (root): through a stand-in archive of the test's own on the
  loopback address, whose signed indexes list a better release whatever
  Debian lists today, a better release it serves makes the lock stale, and
  one counts as not served only when the archive says "not found".
- machine (root, network): in a mount namespace whose /etc/apt is the
  test's, the archive's addresses come from the machine's apt sources unless
  the variables name others, and no apt setting lets an unsigned index through.
- download (root, network): apt downloads as its sandbox user, and a warning
  of apt's fails the download."""

import hashlib
import os
import re
import shutil
import sys
import time

import pytest

from conftest import SOURCE, Clone, support_dates, support_end
from signed_archive import lock_facts, make_archive, signing_key, with_keyring

REAL_LOCK = SOURCE / "packaging" / "inputs.lock"
STANDIN = SOURCE / "tests" / "release" / "archive_standin.py"


@pytest.fixture
def root():
    """These cases need root (a mount namespace, apt's sandbox user): without it they fail, never pass."""
    if os.geteuid() != 0:
        pytest.fail("this case needs root: it mounts in a namespace of its own, or hands files to apt's sandbox user")


@pytest.fixture
def clone(tmp_path):
    """The copy, its support dates counted from today."""
    copy = Clone(tmp_path / "root")
    (copy.root / "packaging" / "openssl-support.txt").write_text(support_dates())
    return copy


def sha256(data):
    return hashlib.sha256(data if isinstance(data, bytes) else data.encode()).hexdigest()


def lock_with(out, **changes):
    """A lock like the real one with some lines replaced."""
    lines = REAL_LOCK.read_text().splitlines(True)
    out.write_text("".join(f"{line.split('=', 1)[0]}={changes[line.split('=', 1)[0]]}\n"
                           if line.split("=", 1)[0] in changes and not line.startswith("#") else line
                           for line in lines))
    return out


def openssl(clone, *args, env=None):
    return clone.run("openssl", *args, env={"UDC_CACHE_DIR": str(clone.root.parent / "cache"), **(env or {})})


# ---- cache ------------------------------------------------------------------------------------

def list_files(folder):
    """The folder's file list with each file's SHA-256, as the tool writes it."""
    names = sorted(p.relative_to(folder).as_posix() for p in folder.rglob("*")
                   if p.is_file() and p.name != "CONTENTS.sha256")
    (folder / "CONTENTS.sha256").write_text("".join(f"{sha256((folder / n).read_bytes())}  {n}\n" for n in names))


class Entry:
    """A small stand-in for a built entry in a cache of the test's own, and a
    lock naming its digests. The lock's toolchain is not this machine's, so
    an entry the tool rejects is never rebuilt (which would take minutes and
    the network): it stops."""

    def __init__(self, clone, library=b"the genuine library"):
        cache = clone.root.parent / "cache"
        shutil.rmtree(cache, ignore_errors=True)
        staged = cache / "staged"
        (staged / "lib").mkdir(parents=True)
        (staged / "include" / "openssl").mkdir(parents=True)
        (staged / "lib" / "libcrypto.a").write_bytes(library)
        (staged / "include" / "openssl" / "opensslv.h").write_text('#define OPENSSL_VERSION_TEXT "stand-in"\n')
        (staged / "LICENSE.txt").write_text("licence\n")
        (staged / "openssldir").write_text("C:/Program Files/upgrade-data-check/openssl/ssl\n")
        list_files(staged)
        self.lock = lock_with(clone.root.parent / "lock", series="3.5", unsupported_accepted="",
                              toolchain="a toolchain this machine does not have", libcrypto_sha256=sha256(library),
                              tree_sha256=sha256((staged / "CONTENTS.sha256").read_bytes()))
        facts = lock_facts(self.lock)
        self.folder = cache / f"openssl-{facts['version']}-mingw64-{facts['tree_sha256'][:16]}"
        staged.rename(self.folder)

    def set(self, **changes):
        text = self.lock.read_text()
        for key, value in changes.items():
            text = re.sub(rf"^{key}=.*$", f"{key}={value}", text, flags=re.MULTILINE)
        self.lock.write_text(text)


@pytest.mark.cache
def test_an_entry_with_the_locks_digests_is_used(clone):
    entry = Entry(clone)
    ran = openssl(clone, "--lock", entry.lock, "build")
    assert ran.status == 0 and str(entry.folder) in ran.out, ran.out


@pytest.mark.cache
def test_a_build_links_a_checked_copy(clone):
    # A later change to the cache entry does not reach the copy, and the next
    # configure refuses the entry; a changed copy is made again.
    entry = Entry(clone)
    copy = clone.root.parent / "build-copy"
    ran = openssl(clone, "--lock", entry.lock, "build", "--into", copy)
    assert ran.status == 0 and str(copy) in ran.out, ran.out
    assert (copy / "lib" / "libcrypto.a").read_bytes() == b"the genuine library"
    (entry.folder / "lib" / "libcrypto.a").write_bytes(b"changed after configure")
    assert (copy / "lib" / "libcrypto.a").read_bytes() == b"the genuine library"
    ran = openssl(clone, "--lock", entry.lock, "build", "--into", copy)
    assert ran.status == 1 and "its files do not match its file list" in ran.out, ran.out
    assert (copy / "lib" / "libcrypto.a").read_bytes() == b"the genuine library"
    entry = Entry(clone)
    (copy / "lib" / "libcrypto.a").write_bytes(b"changed in the build folder")
    ran = openssl(clone, "--lock", entry.lock, "build", "--into", copy)
    assert ran.status == 0 and str(copy) in ran.out, ran.out
    assert (copy / "lib" / "libcrypto.a").read_bytes() == b"the genuine library"


@pytest.mark.cache
def test_a_killed_builds_work_folder_is_removed(clone):
    entry = Entry(clone)
    killed = entry.folder.parent / "build.killed"
    (killed / "out").mkdir(parents=True)
    ran = openssl(clone, "--lock", entry.lock, "build")
    assert ran.status == 0 and f"removing {killed}" in ran.out, ran.out
    assert not killed.exists()


@pytest.mark.cache
def test_a_swapped_libcrypto_with_its_file_list_redone_is_refused(clone):
    entry = Entry(clone)
    (entry.folder / "lib" / "libcrypto.a").write_bytes(b"a planted library")
    list_files(entry.folder)
    ran = openssl(clone, "--lock", entry.lock, "build")
    assert ran.status == 1 and "its file list is not the one the lock names" in ran.out, ran.out
    assert str(entry.folder) not in ran.last, "the swapped entry was printed as the build's folder"
    assert not entry.folder.exists(), "the swapped entry is still in the cache"
    assert "another toolchain" in ran.out, "the refusal does not go on to say why it cannot rebuild"


@pytest.mark.cache
@pytest.mark.parametrize("change", ["swapped", "added"], ids=["a swapped libcrypto.a with the old file list",
                                                               "a file the list does not name"])
def test_an_entry_whose_files_are_not_its_list_is_refused(clone, change):
    entry = Entry(clone)
    if change == "swapped":
        (entry.folder / "lib" / "libcrypto.a").write_bytes(b"a planted library")
    else:
        (entry.folder / "include" / "openssl" / "planted.h").write_text("extra\n")
    ran = openssl(clone, "--lock", entry.lock, "build")
    assert ran.status == 1 and "its files do not match its file list" in ran.out, ran.out


@pytest.mark.cache
def test_the_support_dates_decide_whether_the_build_goes_on(clone):
    # A series past its end stops the build, unless bump recorded that nothing
    # supported could be fetched; an unknown one stops it.
    entry = Entry(clone)
    entry.set(series="3.0")
    ran = openssl(clone, "--lock", entry.lock, "build")
    assert ran.status == 1 and f"lost upstream support on {support_end('3.0')}" in ran.out, ran.out
    assert "scripts/release openssl bump" in ran.out
    entry.set(unsupported_accepted="no release of a supported series was served")
    ran = openssl(clone, "--lock", entry.lock, "build")
    assert ran.status == 0 and "!!!!! OpenSSL 3.0 lost upstream support" in ran.out, ran.out
    entry.set(series="3.9", unsupported_accepted="")
    ran = openssl(clone, "--lock", entry.lock, "build")
    assert ran.status == 1 and "gives no end of upstream support for OpenSSL 3.9" in ran.out, ran.out


@pytest.mark.cache
def test_an_unknown_lock_line_is_refused(clone):
    entry = Entry(clone)
    with open(entry.lock, "a") as f:
        f.write("libcrypto_sha256_override=0\n")
    ran = openssl(clone, "--lock", entry.lock, "build")
    assert ran.status == 1 and "not a line of the lock" in ran.out, ran.out


# ---- bump -------------------------------------------------------------------------------------

@pytest.mark.bump
def test_bump_takes_upstreams_signature_only_by_the_locks_key(clone):
    facts = lock_facts(REAL_LOCK)
    lock = lock_with(clone.root.parent / "lock", signing_key="0" * 40)
    before = lock.read_bytes()
    ran = openssl(clone, "--lock", lock, "bump", facts["debian_version"])
    assert ran.status == 1 and f"is signed by {facts['signing_key']}, not by the lock's key" in ran.out, ran.out
    assert f"--new-signing-key {facts['signing_key']}" in ran.out, "the refusal does not say how to take a new key"
    assert lock.read_bytes() == before, "a refused bump changed the lock"


@pytest.mark.bump
def test_bump_refuses_a_new_signing_key_that_is_no_fingerprint(clone):
    ran = openssl(clone, "--lock", REAL_LOCK, "bump", lock_facts(REAL_LOCK)["debian_version"],
                  "--new-signing-key", "not-a-key")
    assert ran.status == 1 and "is not a key fingerprint" in ran.out, ran.out


# ---- served and machine: a stand-in archive -----------------------------------------------------

def kept_files(lock=REAL_LOCK):
    facts = lock_facts(lock)
    return [facts[k].split()[0] for k in ("tarball", "signature", "debian_tarball")]


def standin(loopback, folder, status, pattern="^openssl_", upstream="http://deb.debian.org"):
    """A stand-in archive on the loopback address: it forwards to upstream (Debian's
    archive, or a folder it serves) and answers every other openssl file with status."""
    log = folder / f"standin-{status}-{time.monotonic_ns()}.log"
    return loopback(log, "s/^listening on //p", sys.executable, STANDIN, upstream, str(status), pattern,
                    *kept_files())


@pytest.fixture(scope="module")
def keyring(tmp_path_factory):
    """A key of the test's own, which signs the stand-in's indexes."""
    with signing_key(tmp_path_factory.mktemp("keyring") / "keyring.gpg") as keyring:
        yield keyring


def check_against(clone, loopback, keyring, status, pattern, archive, lock):
    server = standin(loopback, clone.root.parent, status, pattern, str(archive))
    try:
        return clone.run(*with_keyring(keyring, clone.root / "scripts" / "release", "openssl", "--lock", lock, "check"),
                         program=(),
                         env={"UDC_CACHE_DIR": str(clone.root.parent / "cache"),
                              "UDC_DEBIAN_MIRROR": f"http://127.0.0.1:{server.port}/debian",
                              "UDC_DEBIAN_SECURITY_MIRROR": f"http://127.0.0.1:{server.port}/debian-security"})
    finally:
        server.stop()


@pytest.mark.served
def test_a_better_release_that_the_archive_serves_makes_the_lock_stale(root, clone, loopback, keyring):
    archive = clone.root.parent / "archive"
    better = make_archive(REAL_LOCK, archive)
    # Served: a pattern that no file matches.
    ran = check_against(clone, loopback, keyring, 404, "^$", archive, REAL_LOCK)
    assert ran.status == 1 and "the lock is stale: run `scripts/release openssl bump`" in ran.out, ran.out
    assert f"STALE: the archive serves openssl {better}" in ran.out, ran.out


@pytest.mark.served
def test_a_lock_past_its_support_that_a_longer_series_overtook_is_stale(root, clone, loopback, keyring):
    lock = lock_with(clone.root.parent / "lock-3.0", version="3.0.22", series="3.0",
                     debian_version="3.0.22-1~deb12u2", suite="bookworm-security",
                     directory="pool/updates/main/o/openssl", tarball=f"openssl_3.0.22.orig.tar.gz {'0' * 63}5",
                     signature=f"openssl_3.0.22.orig.tar.gz.asc {'0' * 63}6",
                     debian_tarball=f"openssl_3.0.22-1~deb12u2.debian.tar.xz {'0' * 63}7")
    archive = clone.root.parent / "archive-3.0"
    newer = make_archive(lock, archive, "3.5.999")
    ran = check_against(clone, loopback, keyring, 404, "^$", archive, lock)
    assert ran.status == 1 and "the lock is stale" in ran.out, ran.out
    assert f"STALE: the archive serves openssl {newer} (trixie-security; series 3.5" in ran.out, ran.out
    assert "!!!!! OpenSSL 3.0, which the Windows build links, lost upstream support" in ran.out, ran.out


@pytest.mark.served
@pytest.mark.parametrize("code", [404, 503, 403])
def test_only_not_found_counts_as_not_served(root, clone, loopback, keyring, code):
    # Not found (the control, which passes), a server's error, a client error.
    archive = clone.root.parent / "archive"
    better = make_archive(REAL_LOCK, archive)
    ran = check_against(clone, loopback, keyring, code, "^openssl_", archive, REAL_LOCK)
    assert better in ran.out, ran.out
    if code == 404:
        assert ran.status == 0 and "but its archive does not serve it" in ran.out, ran.out
        assert re.search(rf"^openssl: !!!!! Debian lists openssl .*: {code}", ran.out, re.MULTILINE), ran.out
    else:
        assert ran.status == 1 and f"the archive answered {code} for" in ran.out, ran.out


@pytest.fixture
def machine_apt(clone):
    """A copy of the machine's /etc/apt with no sources, and a way to run the
    check on this machine with that copy as its /etc/apt (a mount namespace)."""
    etc = clone.root.parent / "etc-apt"
    shutil.copytree("/etc/apt", etc, symlinks=True)
    for name in ("sources.list", "sources.list.d"):
        path = etc / name
        shutil.rmtree(path) if path.is_dir() else path.unlink(missing_ok=True)
    (etc / "sources.list.d").mkdir()

    def on_this_machine(port, **env):
        (etc / "sources.list.d" / "mirror.sources").write_text(
            f"Types: deb\nURIs: http://127.0.0.1:{port}/debian\nSuites: bookworm bookworm-updates\n"
            "Components: main\n\n"
            f"Types: deb\nURIs: http://127.0.0.1:{port}/debian-security/\nSuites: bookworm-security\n"
            "Components: main\n")
        return clone.run("unshare", "-m", "sh", "-c", 'mount --bind "$0" /etc/apt && exec "$@"', etc,
                         clone.root / "scripts" / "release", "openssl", "--lock", REAL_LOCK, "check", program=(),
                         env={"UDC_DEBIAN_MIRROR": None, "UDC_DEBIAN_SECURITY_MIRROR": None,
                              "UDC_CACHE_DIR": str(clone.root.parent / "cache"), **env})
    on_this_machine.etc = etc
    return on_this_machine


@pytest.mark.machine
def test_the_archives_addresses_come_from_the_machines_apt_sources(root, clone, loopback, machine_apt):
    # The stand-in answers 503 for every signed index: a check that fails on
    # it went through the machine's mirror, whatever releases Debian lists today.
    server = standin(loopback, clone.root.parent, 503, "^InRelease$")
    ran = machine_apt(server.port)
    assert ran.status == 1 and f"127.0.0.1:{server.port}/debian/dists/" in ran.out, ran.out
    assert f"from http://127.0.0.1:{server.port}/debian (this machine's apt sources)" in ran.out, ran.out
    # Whether Debian serves a newer release today is not this case's
    # question: only that the stand-in was never asked.
    ran = machine_apt(server.port, UDC_DEBIAN_MIRROR="http://deb.debian.org/debian",
                      UDC_DEBIAN_SECURITY_MIRROR="http://deb.debian.org/debian-security")
    assert "from http://deb.debian.org/debian (UDC_DEBIAN_MIRROR)" in ran.out, ran.out
    assert f"127.0.0.1:{server.port}" not in ran.out, ran.out


@pytest.mark.machine
def test_an_unsigned_index_is_refused_whatever_the_machines_apt_allows(root, clone, loopback, machine_apt):
    server = standin(loopback, clone.root.parent, 404, "^(InRelease|Release\\.gpg)$")
    (machine_apt.etc / "apt.conf.d" / "99-insecure").write_text(
        'Acquire::AllowInsecureRepositories "true";\nAcquire::AllowDowngradeToInsecureRepositories "true";\n'
        'Acquire::Check-Valid-Until "false";\nAPT::Get::AllowUnauthenticated "true";\n')
    ran = machine_apt(server.port)
    assert ran.status == 1 and "is not signed" in ran.out, ran.out
    assert "apt-get update of Debian's source indexes failed" in ran.out, ran.out


# ---- download ---------------------------------------------------------------------------------

DOWNLOAD = """import os, subprocess, sys
sys.path.insert(0, "tools")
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
"""


def download(clone, what):
    """One small locked file through the private apt, as root; what: keep the
    downloads folder as the program made it, or hand it to root first."""
    facts = lock_facts(REAL_LOCK)
    name, digest = facts["signature"].split()
    into = clone.root.parent / "into"
    shutil.rmtree(into, ignore_errors=True)
    into.mkdir()
    archive = "security" if facts["suite"].endswith("-security") else "debian"
    ran = clone.run(what, archive, facts["directory"], name, digest, into,
                    program=("/usr/bin/python3", "-c", DOWNLOAD))
    return ran, into / name, digest


@pytest.mark.download
def test_as_root_downloads_run_as_apts_sandbox_user_with_no_warning(root, clone):
    ran, file, digest = download(clone, "keep")
    assert ran.status == 0 and not re.search(r"^[WE]: ", ran.out, re.MULTILINE), ran.out
    assert file.is_file() and sha256(file.read_bytes()) == digest


@pytest.mark.download
def test_an_apt_warning_fails_the_download(root, clone):
    ran, file, _ = download(clone, "root")
    assert ran.status == 1 and re.search(r"^W: Download is performed unsandboxed", ran.out, re.MULTILINE), ran.out
    assert re.search(rf"^refused: downloading .*{re.escape(file.name)} failed \(apt's output above\)", ran.out,
                     re.MULTILINE), ran.out
