"""The OpenSSL that the Windows build links: one release, locked in
packaging/inputs.lock, built from Debian's source package of it.

  scripts/release openssl build [--into FOLDER]
                       build (or take from the cache) the locked libcrypto for MinGW-w64; with
                       --into, copy it into FOLDER and check the copy; print the folder. Needs no
                       network when the cache holds the build or its sources. The mingw preset's
                       configure step runs it with --into its build folder.
  scripts/release openssl check
                       ask Debian's archive whether a better release can be had; fails when it
                       serves one that the lock does not name
  scripts/release openssl bump [VERSION] [--new-signing-key FINGERPRINT]
                       lock the best release the archive serves (or that Debian version of the
                       source package), after building it once; upstream's signature must be by
                       the lock's signing key unless a new one is named
  scripts/release openssl show KEY|--json|--summary
                       what the lock says, for the package and the bill of materials

--lock FILE (before the command) reads and writes another lock, for tests.

Environment: UDC_CACHE_DIR (default ~/.cache/upgrade-data-check) holds the
built libraries and the source archives; UDC_DEBIAN_MIRROR and
UDC_DEBIAN_SECURITY_MIRROR name mirrors of Debian's archive and its security
archive other than the machine's apt sources name (the indexes are still
checked against Debian's keyring)."""

import argparse
import json
import re
import shutil
from pathlib import Path

from .. import cache, debian_archive, generated_docs, openssl_build
from ..debian_packages import debian_upstream, newer
from ..digests import sha256
from ..failure import Failure
from ..openssl_freshness import answers_text, check, indexes, not_served_text, release_files, served, survey
from ..openssl_lock import LOCK, entry_path, facts, read_lock, say, series_of, summary, support_end, today, toolchain, write_lock

HELP = "the OpenSSL lock: build, check, bump, show (`scripts/release openssl --help`)"


def bump(lock_path, wanted, new_signing_key=""):
    """Locks the best release the archive serves, or the Debian version wanted,
    after building it once. Upstream's signature must be by the signing key
    the lock names, or by new_signing_key when the maintainer names one: a
    key that changed with the tarball is not taken on the tarball's word."""
    old = read_lock(lock_path) if Path(lock_path).is_file() else None
    signing_key = new_signing_key or (old["signing_key"] if old else "")
    if not signing_key:
        raise Failure(f"{lock_path} does not exist, so it names no signing key: give upstream's with "
                      "--new-signing-key FINGERPRINT, checked against OpenSSL's own announcement")
    if not re.fullmatch(r"[0-9A-F]{40}", signing_key):
        raise Failure(f"{signing_key!r} is not a key fingerprint (40 hexadecimal digits, in capitals)")
    releases = indexes()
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
    version = debian_upstream(best["version"])
    files = release_files(best)
    lock = {"version": version, "series": series_of(version), "debian_version": best["version"],
            "suite": best["suite"], "directory": best["directory"],
            "tarball": " ".join(files[0]), "signature": " ".join(files[1]), "debian_tarball": " ".join(files[2]),
            "signing_key": signing_key, "toolchain": toolchain(), "checked": today().isoformat(),
            "unsupported_accepted": ""}
    end = support_end(lock["series"])
    if end < today():
        lock["unsupported_accepted"] = (f"no release of a supported series was served on {lock['checked']}")
    say(f"locking openssl {best['version']} from {best['suite']} (series {lock['series']}, supported until {end})")
    with cache.CacheLock(f"scripts/release openssl bump ({best['version']})"):
        work = cache.work_folder("bump.")
        try:
            with debian_archive.PrivateApt() as apt:
                downloaded = [apt.download(best["archive"], best["directory"], name, digest, work)
                              for name, digest in files]
            src, debian_folder, _ = openssl_build.unpack_sources(downloaded, work, version, signing_key)
            applied, skipped = openssl_build.split_patches(debian_folder)
            lock["patches"], lock["patches_not_applied"] = " ".join(applied), " ".join(skipped)
            lock["release_date"] = openssl_build.release_date_of(src)
            staged = openssl_build.build_tree(lock, src, debian_folder, work)
            lock["libcrypto_sha256"] = sha256(staged / "lib" / "libcrypto.a")
            lock["tree_sha256"] = sha256(staged / "CONTENTS.sha256")
            for path, (_, digest) in zip(downloaded, files):
                cache.store_source(path, digest)
            out = entry_path(lock)
            shutil.rmtree(out, ignore_errors=True)
            staged.rename(out)
        finally:
            shutil.rmtree(work, ignore_errors=True)
    lock["listed_not_served"] = not_served_text(survey(lock, releases))
    write_lock(lock_path, lock)
    say(f"wrote {lock_path}: OpenSSL {version}, libcrypto.a {lock['libcrypto_sha256']}")
    if Path(lock_path) == LOCK:
        generated_docs.write(False)
        say("next: raise the version in CMakeLists.txt's project() (another OpenSSL makes another .exe), commit "
            "packaging/inputs.lock, docs/developing.md and CMakeLists.txt together, then run scripts/release package")


def main(argv):
    parser = argparse.ArgumentParser(prog="scripts/release openssl", description=__doc__.split("\n\n")[0],
                                     epilog=__doc__.split("\n\n", 3)[3],
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--lock", default=str(LOCK), help="read and write this lock instead (for tests)")
    commands = parser.add_subparsers(dest="command", required=True, metavar="COMMAND")
    build = commands.add_parser("build", help="build (or take from the cache) the locked libcrypto; print its folder")
    build.add_argument("--into", metavar="FOLDER", help="copy the build into FOLDER, check the copy, print FOLDER")
    build.add_argument("--rebuild", action="store_true",
                       help="the rebuild of a release: no decision from today's date (the support dates)")
    build.add_argument("--offline", action="store_true",
                       help="never use the network: the sources must be in the cache")
    commands.add_parser("check", help="fail when Debian's archive serves a better release than the lock names")
    bump_command = commands.add_parser("bump", help="lock the best release the archive serves, after building it once")
    bump_command.add_argument("version", nargs="?", default="", help="lock this Debian version of openssl instead")
    bump_command.add_argument("--new-signing-key", metavar="FINGERPRINT", default="",
                              help="take upstream's signature by this key instead of the lock's")
    show = commands.add_parser("show", help="print one fact of the lock, or all of them")
    show.add_argument("what", metavar="KEY|--json|--summary")
    # "show --json" is a value, not an option.
    if len(argv) >= 2 and argv[-2] == "show" and argv[-1] in ("--json", "--summary"):
        argv = [*argv[:-1], "--", argv[-1]]
    args = parser.parse_args(argv)
    lock_path = Path(args.lock).resolve()
    if args.command == "build":
        print(openssl_build.build(read_lock(lock_path), args.into and Path(args.into).resolve(), args.rebuild,
                                  args.offline))
    elif args.command == "check":
        check(lock_path)
    elif args.command == "bump":
        bump(lock_path, args.version, args.new_signing_key)
    elif args.command == "show" and args.what == "--json":
        print(json.dumps(facts(read_lock(lock_path)), indent=2, default=str))
    elif args.command == "show" and args.what == "--summary":
        print(summary(read_lock(lock_path)))
    else:
        known = facts(read_lock(lock_path))
        if args.what not in known:
            raise Failure(f"the lock has no fact {args.what!r}; it has: {', '.join(sorted(known))}")
        print(known[args.what])
    return 0
