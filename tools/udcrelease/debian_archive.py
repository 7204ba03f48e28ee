"""Debian's archive, as the OpenSSL lock reads it: the signed source indexes,
through a private apt that trusts Debian's archive keyring alone and none of
the machine's apt settings; whether the archive serves a file; and downloads,
each checked against a digest before use. Every network step has a time limit.

The archive's addresses are the machine's own (its apt sources name the
mirror it reaches Debian through), unless UDC_DEBIAN_MIRROR and
UDC_DEBIAN_SECURITY_MIRROR name others; the indexes are checked against
Debian's keyring whichever mirror serves them."""

import os
import pwd
import re
import shutil
import stat
import subprocess
import tempfile
import time
import urllib.error
import urllib.request
from pathlib import Path

from .addresses import http_address
from .debian_packages import debian_formats
from .digests import sha256
from .failure import Failure, say as say_as

KEYRING = "/usr/share/keyrings/debian-archive-keyring.gpg"
APT_HELPER = "/usr/lib/apt/apt-helper"
SANDBOX_USER = "_apt"
# Debian 12 and 13 with their point-release and security suites: where a
# maintained OpenSSL source package for the build can come from.
SUITES = {"bookworm": "debian", "bookworm-updates": "debian", "bookworm-security": "security",
          "trixie": "debian", "trixie-updates": "debian", "trixie-security": "security"}
# Debian's own addresses: what the bill of materials names, whichever mirror served.
DEBIAN_ARCHIVES = {"debian": "deb.debian.org/debian", "security": "deb.debian.org/debian-security"}
VARIABLES = {"debian": "UDC_DEBIAN_MIRROR", "security": "UDC_DEBIAN_SECURITY_MIRROR"}

UPDATE_SECONDS = 600
DOWNLOAD_SECONDS = 900
ASK_SECONDS = 60
# The only answers that mean a file is not there; anything else (403, 429,
# 500, 503, a proxy's error page) says nothing about it.
NOT_FOUND = (404, 410)


def say(message):
    say_as("openssl", message)


# ---- The archive's addresses ------------------------------------------------------------------

def machine_sources():
    """(URI, suites) of each enabled entry of the machine's apt sources, in
    apt's order, as apt itself reads them (also where no index was fetched yet)."""
    listing = subprocess.run(["apt-get", "indextargets", "--no-release-info", "--format", "$(REPO_URI) $(RELEASE)"],
                             capture_output=True, text=True, timeout=60, check=True).stdout
    entries = []
    for line in listing.splitlines():
        uri, _, suite = line.partition(" ")
        if uri and (uri, [suite]) not in entries:
            entries.append((uri, [suite]))
    return entries


def mirrors():
    """The address of each archive: its variable, else the machine's first apt
    source of one of its suites, else Debian's own."""
    chosen = {}
    sources = None
    for archive, variable in VARIABLES.items():
        if os.environ.get(variable):
            # It becomes a line of apt's sources: a line feed in it could add an option such as "Trusted: yes".
            chosen[archive] = (http_address(os.environ[variable], variable), variable)
            continue
        if sources is None:
            try:
                sources = machine_sources()
            except (OSError, subprocess.SubprocessError):
                sources = []
        wanted = {s for s, a in SUITES.items() if a == archive}
        uri = next((u for u, suites in sources if wanted & set(suites) and u.startswith(("http://", "https://"))),
                   None)
        chosen[archive] = (uri.rstrip("/"), "this machine's apt sources") if uri else \
            (f"http://{DEBIAN_ARCHIVES[archive]}", "Debian's own address")
    return chosen


_mirrors = None


def mirror(archive):
    global _mirrors
    if _mirrors is None:
        _mirrors = mirrors()
    return _mirrors[archive][0]


def url(archive, directory, name):
    return f"{mirror(archive)}/{directory}/{name}"


# ---- The private apt --------------------------------------------------------------------------

def reachable_by_others(folder):
    """Whether every folder from / to folder can be passed through by any user,
    as apt's sandbox user must to write there."""
    for part in [Path(folder), *Path(folder).parents]:
        if not part.stat().st_mode & stat.S_IXOTH:
            return False
    return True


class PrivateApt:
    """An apt of its own for one run: a new folder, a configuration file given
    as APT_CONFIG that reads nothing of the machine's apt configuration, and
    every trust setting given explicitly. Downloads run as apt's sandbox user:
    as root, the downloads folder is handed to it, and any warning of any apt
    call (such as "performed unsandboxed as root") fails the call."""

    def __enter__(self):
        base = next((Path(d) for d in (tempfile.gettempdir(), "/tmp", "/var/tmp")
                     if Path(d).is_dir() and reachable_by_others(d)), None)
        self.folder = Path(tempfile.mkdtemp(prefix="udc-apt.", dir=base))
        self.folder.chmod(0o755)
        for sub in ("lists/partial", "cache/archives/partial", "sources", "conf.d", "preferences.d",
                    "trusted.gpg.d", "downloads"):
            (self.folder / sub).mkdir(parents=True)
        if os.geteuid() == 0:
            # apt drops to its sandbox user to download, and warns and goes on
            # as root when that user cannot write the target's folder.
            try:
                sandbox = pwd.getpwnam(SANDBOX_USER)
            except KeyError:
                raise Failure(f"this machine has no user {SANDBOX_USER}, which apt downloads as; "
                              "reinstall apt, or run this as another user than root") from None
            os.chown(self.folder / "downloads", sandbox.pw_uid, sandbox.pw_gid)
        f = self.folder
        settings = {
            # Nothing of the machine's: no apt.conf, no apt.conf.d, no sources,
            # no preferences, no trusted keys, no package status.
            "Dir::Etc::Main": "/dev/null", "Dir::Etc::Parts": f"{f}/conf.d",
            "Dir::Etc::SourceList": "/dev/null", "Dir::Etc::SourceParts": f"{f}/sources",
            "Dir::Etc::Preferences": "/dev/null", "Dir::Etc::PreferencesParts": f"{f}/preferences.d",
            "Dir::Etc::Trusted": "/dev/null", "Dir::Etc::TrustedParts": f"{f}/trusted.gpg.d",
            "Dir::State::Lists": f"{f}/lists", "Dir::State::Status": "/dev/null", "Dir::Cache": f"{f}/cache",
            # Trust: signed indexes only, in date, with no downgrade to unsigned.
            "Acquire::AllowInsecureRepositories": "false", "Acquire::AllowDowngradeToInsecureRepositories": "false",
            "Acquire::AllowWeakRepositories": "false", "Acquire::Check-Valid-Until": "true",
            "Acquire::Check-Date": "true", "APT::Get::AllowUnauthenticated": "false",
            "Acquire::http::Timeout": "60", "Acquire::https::Timeout": "60", "Acquire::Retries": "2",
            "Acquire::Languages": "none",
        }
        self.config = f / "apt.conf"
        self.config.write_text("".join(f'{key} "{value}";\n' for key, value in settings.items()))
        # The caller's proxy variables are apt's too; nothing else of the environment.
        self.env = dict(os.environ, APT_CONFIG=str(self.config))
        return self

    def __exit__(self, *exc):
        shutil.rmtree(self.folder, ignore_errors=True)

    def run(self, args, seconds, what, consequence=""):
        """apt's run of args; its status, or any warning or error it printed, fails."""
        try:
            result = subprocess.run(args, env=self.env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
                                    timeout=seconds)
        except subprocess.TimeoutExpired:
            raise Failure(f"{what} took longer than {seconds // 60} minutes; the archive or the network is too slow "
                          "or stuck: run this again, or name a nearer mirror (UDC_DEBIAN_MIRROR, "
                          "UDC_DEBIAN_SECURITY_MIRROR)")
        if result.returncode != 0 or re.search(r"^(W|E): ", result.stdout, re.MULTILINE):
            raise Failure(f"{what} failed (apt's output above){consequence}", result.stdout)
        return result

    def update(self):
        """Debian's signed source indexes, each pinned to Debian's archive
        keyring, so no other repository of the machine, and no other key it
        trusts, can offer a release. Any error or warning fails."""
        stanzas = []
        for archive in ("debian", "security"):
            suites = " ".join(s for s, a in SUITES.items() if a == archive)
            stanzas.append(f"Types: deb-src\nURIs: {mirror(archive)}\nSuites: {suites}\nComponents: main\n"
                           f"Signed-By: {KEYRING}\n")
        (self.folder / "sources" / "debian.sources").write_text("\n".join(stanzas))
        where = {a: f"{m} ({why})" for a, (m, why) in (_mirrors or mirrors()).items()}
        say(f"reading Debian's source indexes ({', '.join(SUITES)}) from {where['debian']} and {where['security']}")
        self.run(["apt-get", "-q", "--error-on=any", "update"], UPDATE_SECONDS,
                 "apt-get update of Debian's source indexes", "; nothing can be said about the newest OpenSSL")

    def sources_index(self, suite):
        matches = list((self.folder / "lists").glob(f"*_dists_{suite}_main_source_Sources*"))
        if len(matches) != 1:
            raise Failure(f"apt left no single source index for {suite} in {self.folder}/lists")
        return self.run([APT_HELPER, "cat-file", str(matches[0])], 300, f"reading the index of {suite}").stdout

    def download(self, archive, directory, name, digest, folder):
        """One file into folder, checked against digest before it is used."""
        address = url(archive, directory, name)
        fetched = self.folder / "downloads" / name
        # apt's helper checks the digest as it fetches, with apt's own proxy settings.
        self.run([APT_HELPER, "download-file", address, str(fetched), f"SHA256:{digest}"],
                 DOWNLOAD_SECONDS, f"downloading {address}")
        target = Path(folder) / name
        shutil.move(fetched, target)
        actual = sha256(target)
        if actual != digest:
            raise Failure(f"{name} has SHA-256 {actual}, not {digest}")
        return target


def openssl_releases(apt):
    """Every openssl source package the indexes list, with its files' digests."""
    deb822 = debian_formats()[1]
    releases = []
    for suite, archive in SUITES.items():
        for stanza in deb822.Sources.iter_paragraphs(apt.sources_index(suite), use_apt_pkg=False):
            if stanza.get("Package") != "openssl":
                continue
            files = {f["name"]: f["sha256"] for f in stanza["Checksums-Sha256"]}
            releases.append({"version": stanza["Version"], "suite": suite, "archive": archive,
                             "directory": stanza["Directory"], "files": files})
    return releases


# ---- Whether the archive serves a file --------------------------------------------------------

def ask(address):
    """The archive's HTTP status for a HEAD request of address."""
    request = urllib.request.Request(address, method="HEAD")
    try:
        with urllib.request.urlopen(request, timeout=ASK_SECONDS) as response:
            return response.status
    except urllib.error.HTTPError as e:
        return e.code
    except (urllib.error.URLError, OSError) as e:
        raise Failure(f"asking the archive for {address} failed: {e}")


def served_files(archive, directory, names, what):
    """What the archive answers for each file: (all served, [(name, status)]).
    A file counts as not served only when two requests both answer "not
    found"; any other answer fails."""
    answers = []
    for name in names:
        address = url(archive, directory, name)
        code = ask(address)
        if code in NOT_FOUND:
            time.sleep(1)
            again = ask(address)
            if again != code:
                raise Failure(f"the archive answered {code}, then {again}, for {address}: it cannot be told whether "
                              "the file is served; run the check again")
        if code != 200 and code not in NOT_FOUND:
            raise Failure(f"the archive answered {code} for {address}, which says neither that it serves the file "
                          f"(200) nor that it does not (404, 410): {what} cannot be judged; "
                          "run the check again later, or fix the mirror or proxy in between")
        answers.append((name, code))
    return all(code == 200 for _, code in answers), answers

