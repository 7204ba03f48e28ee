"""Whether the OpenSSL lock is the best release that can be had: what
Debian's indexes list, what its archive serves, and which is better (a newer
release of the locked series, or a series supported longer). The package
refuses a stale lock; `scripts/release openssl check` reports it."""

from . import debian_archive
from .debian_packages import debian_upstream, newer
from .failure import Failure
from .openssl_lock import NEAR_END_DAYS, loud, read_lock, say, series_of, support_end, today


# What a maintainer does when the lock is stale: one sequence, as docs/releasing.md and docs/developing.md give it.
NEXT_STEPS = ("run `scripts/release openssl bump` (it locks the best release the archive serves after building it "
              "once, and writes docs/developing.md's paragraph on it), raise the version in CMakeLists.txt's project() "
              "(another OpenSSL makes another .exe), commit packaging/inputs.lock, docs/developing.md and CMakeLists.txt "
              "together, then run scripts/release package")


def release_files(release):
    """The three files a build needs: upstream's tarball, its signature and Debian's changes."""
    version = debian_upstream(release["version"])
    names = [f"openssl_{version}.orig.tar.gz", f"openssl_{version}.orig.tar.gz.asc",
             f"openssl_{release['version'].split(':')[-1]}.debian.tar.xz"]
    missing = [n for n in names if n not in release["files"]]
    if missing:
        raise Failure(f"openssl {release['version']} in {release['suite']} lists no {', '.join(missing)}")
    return [(n, release["files"][n]) for n in names]


_answers = {}


def served(release):
    """What the archive answers for each file of a release (asked once a run)."""
    asked = (release["archive"], release["directory"], release["version"])
    if asked not in _answers:
        _answers[asked] = debian_archive.served_files(release["archive"], release["directory"],
                                                      [n for n, _ in release_files(release)],
                                                      f"openssl {release['version']}")
    return _answers[asked]


def indexes():
    with debian_archive.PrivateApt() as apt:
        apt.update()
        return debian_archive.openssl_releases(apt)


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
    releases = indexes()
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
        raise Failure(f"the lock is stale: {NEXT_STEPS}")
    if not_served_text(better) != lock["listed_not_served"]:
        say(f"note: the lock records as listed but not served \"{lock['listed_not_served']}\"; today that is "
            f"\"{not_served_text(better)}\" (`scripts/release openssl bump {lock['debian_version']}` records it)")
    say(f"the lock is current: OpenSSL {lock['version']} is the best release Debian's archive serves")
