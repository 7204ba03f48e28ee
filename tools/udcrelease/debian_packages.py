"""Debian's packages on this machine: the cross-toolchain's names, their
versions, and how a bill of materials and a provenance name one."""

import re
import subprocess
from urllib.parse import quote

from .failure import Failure

# The cross-toolchain's Debian packages, named once: the OpenSSL lock records
# three of them, the notices and the bill of materials name what they link
# from them, and the provenance records them all.
MINGW_GCC = "gcc-mingw-w64-x86-64-posix"
MINGW_GXX = "g++-mingw-w64-x86-64-posix"
MINGW_BINUTILS = "binutils-mingw-w64-x86-64"
MINGW_RUNTIME = "mingw-w64-x86-64-dev"
# The packages whose versions decide libcrypto.a's bytes, which the OpenSSL lock records.
LIBCRYPTO_TOOLCHAIN = [MINGW_GCC, MINGW_BINUTILS, MINGW_RUNTIME]


def debian_upstream(debian_version):
    """The upstream version of a Debian version: no epoch, no Debian revision
    (the part after the last hyphen; an upstream version may hold hyphens)."""
    return re.sub(r"^\d+:", "", debian_version).rsplit("-", 1)[0]


def installed_version(package):
    """The version of an installed Debian package."""
    result = subprocess.run(["dpkg-query", "-W", "-f=${Version}", package], capture_output=True, text=True)
    if result.returncode != 0 or not result.stdout:
        raise Failure(f"the Debian package {package} is not installed (scripts/setup installs it)")
    return result.stdout


def debian_formats():
    """python3-debian's modules (copyright, deb822, debian_support), which read
    Debian's formats as Debian's own tools do."""
    try:
        from debian import copyright, deb822, debian_support
    except ImportError:
        raise Failure("python3-debian is missing: scripts/setup installs it; the release program runs on Debian's "
                      "/usr/bin/python3, where it is installed")
    return copyright, deb822, debian_support


def newer(a, b):
    """Whether Debian version a sorts after b, as dpkg sorts them."""
    version = debian_formats()[2].Version
    return version(a) > version(b)


def deb_purl(package, version, arch="amd64", distro="debian-12"):
    """The package URL of a Debian package."""
    return f"pkg:deb/debian/{package}@{quote(version, safe='.-_~')}?arch={arch}&distro={distro}"
