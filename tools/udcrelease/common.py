"""What the release program's parts share: the clone, failures, digests, the
build folder's configuration, README.md's marked parts and the zip format."""

import hashlib
import os
import re
import shutil
import subprocess
import sys
import time
import zipfile
from pathlib import Path

ROOT = Path(__file__).resolve().parents[2]


class Failure(Exception):
    """A failure with a message for the user; the program ends with status 1.
    details (another program's output, say) are shown before the message,
    which stays the last line."""

    def __init__(self, message, details=""):
        super().__init__(message)
        self.details = details


def say(who, message):
    print(f"{who}: {message}", file=sys.stderr, flush=True)


def http_address(value, variable):
    """value, the http(s) address a setting names, without a trailing "/".
    Refused unless it is a plain address: it goes into files (apt's sources,
    YAML, JSON) and is joined with paths, so no white space, line feed, query,
    fragment or other scheme may stand in it."""
    if not re.fullmatch(r"https?://[A-Za-z0-9.-]+(:[0-9]+)?(/[A-Za-z0-9._~%!&'()*+,;=:@/-]*)?", value):
        raise Failure(f"{variable} is not an http(s) address without white space, a query or a fragment: {value!r}")
    return value.rstrip("/")


def sha256(path):
    digest = hashlib.sha256()
    with open(path, "rb") as f:
        for block in iter(lambda: f.read(1 << 20), b""):
            digest.update(block)
    return digest.hexdigest()


def run(args, **kwargs):
    return subprocess.run(args, check=True, **kwargs)


def output(args, **kwargs):
    return subprocess.run(args, check=True, capture_output=True, text=True, **kwargs).stdout.strip()


def git(root, *args):
    return output(["git", "-C", str(root), *args])


# ---- Debian's packages -------------------------------------------------------------------------

# The cross-toolchain's Debian packages, named once: the OpenSSL lock records
# three of them, the notices and the bill of materials name what they link
# from them, and the provenance records them all.
MINGW_GCC = "gcc-mingw-w64-x86-64-posix"
MINGW_GXX = "g++-mingw-w64-x86-64-posix"
MINGW_BINUTILS = "binutils-mingw-w64-x86-64"
MINGW_RUNTIME = "mingw-w64-x86-64-dev"

def debian_upstream(debian_version):
    """The upstream version of a Debian version: no epoch, no Debian revision
    (the part after the last hyphen; an upstream version may hold hyphens)."""
    return re.sub(r"^\d+:", "", debian_version).rsplit("-", 1)[0]


def provenance_name(zip_name):
    """The provenance published beside a zip."""
    return f"{zip_name}.intoto.jsonl"


def installed_version(package):
    """The version of an installed Debian package."""
    result = subprocess.run(["dpkg-query", "-W", "-f=${Version}", package], capture_output=True, text=True)
    if result.returncode != 0 or not result.stdout:
        raise Failure(f"the Debian package {package} is not installed (scripts/setup installs it)")
    return result.stdout


# ---- What a build may see ----------------------------------------------------------------------

# Of the caller's environment: where things are, how to reach and trust
# Debian's and npm's registries, and the package's time. Anything else
# (CFLAGS, CC, MAKEFLAGS, CMAKE_*, UDC_SIGN_*) could change or see the build.
BUILD_VARIABLES = {
    "PATH", "HOME", "USER", "LOGNAME", "LANG", "LC_ALL", "TERM", "TMPDIR", "XDG_CACHE_HOME", "DEBIAN_FRONTEND",
    "UDC_CACHE_DIR", "UDC_DEBIAN_MIRROR", "UDC_DEBIAN_SECURITY_MIRROR", "SOURCE_DATE_EPOCH",
    "CMAKE_BUILD_PARALLEL_LEVEL", "http_proxy", "https_proxy", "no_proxy", "HTTP_PROXY", "HTTPS_PROXY", "NO_PROXY",
    "SSL_CERT_FILE", "SSL_CERT_DIR", "CURL_CA_BUNDLE", "REQUESTS_CA_BUNDLE", "NODE_EXTRA_CA_CERTS"}
BUILD_VARIABLE_PREFIXES = ("npm_config_", "NPM_CONFIG_")


def build_environment(**extra):
    env = {n: v for n, v in os.environ.items() if n in BUILD_VARIABLES or n.startswith(BUILD_VARIABLE_PREFIXES)}
    env.update(extra)
    return env


# ---- The build folder's configuration -----------------------------------------------------------

def cmake_cache(build_dir):
    """The variables of a configured build folder's CMakeCache.txt."""
    path = Path(build_dir) / "CMakeCache.txt"
    if not path.is_file():
        raise Failure(f"{path} is missing: the build folder is not configured")
    cache = {}
    for line in path.read_text(encoding="utf-8", errors="replace").splitlines():
        found = re.match(r"^([A-Za-z_][A-Za-z0-9_.+-]*):[A-Z]+=(.*)$", line)
        if found:
            cache[found.group(1)] = found.group(2)
    return cache


class BuildConfig:
    """What a packaged build was made from, as its own cache names it."""

    def __init__(self, build_dir):
        cache = cmake_cache(build_dir)
        self.dir = Path(build_dir)
        self.version = cache.get("CMAKE_PROJECT_VERSION", "")
        self.openssl_dir = Path(cache.get("UDC_OPENSSL_MINGW_DIR", "/nonexistent"))
        self.sqlite_source = Path(cache.get("UDC_SQLCIPHER_SOURCE", "/nonexistent"))
        self.exe = self.dir / "upgrade-data-check.exe"
        if not self.version:
            raise Failure(f"no project version in {self.dir}/CMakeCache.txt")
        if not (self.openssl_dir / "lib" / "libcrypto.a").is_file():
            raise Failure(f"{self.dir} names no OpenSSL build")
        if not self.sqlite_source.is_file():
            raise Failure(f"{self.dir} names no store-library source (an installed SQLCipher is not packaged)")


# ---- README.md's marked parts -------------------------------------------------------------------

def marking(marker, what, root=ROOT):
    """The one document, of README.md and docs/*.md under root, that holds the line marker."""
    documents = [root / "README.md", *sorted((root / "docs").glob("*.md"))]
    holding = [d for d in documents if d.is_file() and f"{marker}\n" in d.read_text(encoding="utf-8")]
    if len(holding) != 1:
        raise Failure(f"{len(holding)} of README.md and docs/*.md mark {what} {marker}"
                      + (f" ({', '.join(str(d.relative_to(root)) for d in holding)})" if holding else "")
                      + ", not one")
    return holding[0]


def document_of(name, root=ROOT):
    """The one document, of README.md and docs/*.md under root, that marks the snippet name."""
    return marking(f"<!-- pipeline: {name} -->", "a pipeline snippet", root)


def marked_snippet(name, root=ROOT):
    """The snippet marked name, from the one document under root that marks it."""
    return snippet(document_of(name, root).read_text(encoding="utf-8"), name)


def snippet(readme, name):
    """The pipeline snippet README.md marks with <!-- pipeline: NAME -->, without its fences."""
    found = re.search(rf"^<!-- pipeline: {re.escape(name)} -->\n```[a-z]*\n(.*?)\n```$", readme, re.MULTILINE | re.DOTALL)
    if not found:
        raise Failure(f"README.md has no pipeline snippet marked <!-- pipeline: {name} -->")
    return found.group(1)


def indented(text, prefix="  "):
    return "\n".join(prefix + line for line in text.splitlines())


def splice(text, begin, end, part, where="README.md"):
    """text with what lies between the lines begin and end replaced by part."""
    if begin not in text or end not in text:
        raise Failure(f"{where} lacks the markers {begin.strip()} and {end.strip()}")
    start, stop = text.index(begin) + len(begin), text.index(end)
    return text[:start] + part + text[stop:]


def inspect_table(rows_dir, kind):
    """The table of what inspect says, joined from the rows the tests wrote:
    kind "md" for README.md (with its header), "txt" for README.txt."""
    rows_dir = Path(rows_dir)
    count_file = rows_dir / "count"
    if not count_file.is_file():
        raise Failure(f"{count_file} is missing: run the release suite's Inspect tests first")
    count = int(count_file.read_text())
    if count <= 0:
        raise Failure(f"{count_file} says no rows were written")
    names = [rows_dir / f"{i}.{kind}" for i in range(count)]
    missing = [str(n) for n in names if not n.is_file()]
    if missing:
        raise Failure(f"{', '.join(missing)} missing: run the release suite's Inspect tests first")
    header = (rows_dir / "header.md").read_text(encoding="utf-8") if kind == "md" else ""
    return header + "".join(n.read_text(encoding="utf-8") for n in names)


# ---- The release zip ----------------------------------------------------------------------------

def write_zip(stage, target, epoch):
    """The stage folder's files, its subfolders' too, as one top folder, in
    a fixed order, with the given time and fixed attributes: the same files
    give the same bytes."""
    stage = Path(stage)
    stamp = max(time.gmtime(epoch)[:6], (1980, 1, 1, 0, 0, 0))
    files = sorted(p.relative_to(stage).as_posix() for p in stage.rglob("*") if p.is_file())
    with zipfile.ZipFile(target, "w") as archive:
        for entry in files:
            info = zipfile.ZipInfo(f"{stage.name}/{entry}", date_time=stamp)
            info.compress_type = zipfile.ZIP_DEFLATED
            info.create_system = 3
            info.external_attr = (0o100755 if entry.endswith((".exe", ".sh")) else 0o100644) << 16
            archive.writestr(info, (stage / entry).read_bytes(), compresslevel=9)


def first_difference(a_zip, b_zip):
    """The first entry, in name order, whose bytes differ between two zips."""
    with zipfile.ZipFile(a_zip) as a, zipfile.ZipFile(b_zip) as b:
        for name in sorted(set(a.namelist()) | set(b.namelist())):
            if name not in a.namelist() or name not in b.namelist() or a.read(name) != b.read(name):
                return name
    return "none of its files (the zip's own metadata differs)"


def unpack_zip(zip_path, folder):
    """Unpacks a release zip into folder; returns the top folder it holds."""
    with zipfile.ZipFile(zip_path) as archive:
        tops = {name.split("/", 1)[0] for name in archive.namelist()}
        if len(tops) != 1:
            raise Failure(f"{zip_path} does not unpack into one folder: {sorted(tops)}")
        archive.extractall(folder)
    return Path(folder) / tops.pop()


def verified_sums(dist):
    """The files dist/SHA256SUMS lists, each checked against its digest there."""
    sums = Path(dist) / "SHA256SUMS"
    if not sums.is_file():
        raise Failure(f"{sums} is missing")
    listed = []
    for number, line in enumerate(sums.read_text(encoding="utf-8", errors="replace").splitlines(), 1):
        found = re.fullmatch(r"([0-9a-f]{64})  ([^/\\]+)", line)
        if not found or found.group(2) in (".", ".."):
            raise Failure(f"{sums} line {number} is not \"<SHA-256>  <file name>\": {line!r}")
        listed.append(found.groups())
    if not listed:
        raise Failure(f"{sums} lists no file: it checks nothing")
    for digest, name in listed:
        if not (Path(dist) / name).is_file():
            raise Failure(f"{Path(dist) / name}, which {sums} lists, is missing")
        if sha256(Path(dist) / name) != digest:
            raise Failure(f"{Path(dist) / name} is not the file {sums} names")
    return [name for _, name in listed]


# What signing signs, as the zip's folder holds it, each with the detached
# signature it writes beside the signed package: the .exe, and the PowerShell
# scripts a job runs, so that a job under AllSigned runs them too.
SIGNED = (("upgrade-data-check.exe", "upgrade-data-check.exe.sig.pem"),
          ("ci/seed.ps1", "seed.ps1.sig.pem"),
          ("ci/inspect.ps1", "inspect.ps1.sig.pem"),
          ("ci/verdict.ps1", "verdict.ps1.sig.pem"))
SIGNATURE = SIGNED[0][1]  # the .exe's, whose presence marks a signed release
SIGNATURES = [name for _, name in SIGNED]


def replace_folder(new, target, who, what):
    """Moves the finished folder new to target. An earlier target is never
    removed without a word: one that holds signed results is kept as
    target.previous (an earlier copy of that is removed, and named)."""
    new, target = Path(new), Path(target)
    if target.exists():
        signed = [p for p in (target / "signed", target) if (p / SIGNATURE).is_file()]
        if signed:
            previous = target.with_name(target.name + ".previous")
            if previous.exists():
                say(who, f"removing {previous}, the signed results kept by the run before")
                shutil.rmtree(previous)
            target.rename(previous)
            say(who, f"the earlier {target.name}/ held signed results ({signed[0] / SIGNATURE}); "
                     f"it is kept as {previous}/")
        else:
            say(who, f"replacing the earlier {target}/ ({what})")
            shutil.rmtree(target)
    new.rename(target)


def write_sums(dist, names):
    lines = "".join(f"{sha256(Path(dist) / n)}  {n}\n" for n in names)
    (Path(dist) / "SHA256SUMS").write_text(lines)
    return lines
