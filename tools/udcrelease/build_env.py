"""What a build may see, and what a configured build folder says it was made from."""

import os
import re
from pathlib import Path

from .failure import Failure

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


def scrub_environment():
    """Leaves only the variables a build may see; returns the names dropped."""
    kept = build_environment()
    dropped = sorted(n for n in os.environ if n not in kept)
    for name in dropped:
        del os.environ[name]
    return dropped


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
        self.step = self.dir / "upgrade-check-step.exe"
        if not self.version:
            raise Failure(f"no project version in {self.dir}/CMakeCache.txt")
        if not (self.openssl_dir / "lib" / "libcrypto.a").is_file():
            raise Failure(f"{self.dir} names no OpenSSL build")
        if not self.sqlite_source.is_file():
            raise Failure(f"{self.dir} names no store-library source (an installed SQLCipher is not packaged)")
