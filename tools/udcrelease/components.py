"""The components bundled in the .exe, in one table that the bill of
materials, THIRD-PARTY-NOTICES.txt, the package check and README.md's list
all read. Each row names the component, a text its notice must hold, its
bill-of-materials entry and its notice, both made from what the build used:
the pins in packaging/inputs.lock, the store library's source, Debian's package database and the
copyright files of Debian's packages, and the linker's map.

Adding a bundled library is one row here (and its Debian package in
scripts/setup)."""

import functools
import os
import re
from dataclasses import dataclass
from typing import Callable, Optional

from .clone import ROOT
from .debian_packages import deb_purl, debian_upstream, installed_version
from .failure import Failure
from .licences import (GCC_PACKAGES, MINGW_PACKAGE, comment_block, copyright_file, described, linked_text,
                       winpthreads_licence)
from .inputs_lock import sqlcipher
from .sources import npm_address


def define(source, name):
    found = re.search(rf'^#define {name}\s+"?([^"\s]+)"?', source, re.MULTILINE)
    if not found:
        raise Failure(f"the store library's source defines no {name}")
    return found.group(1)


def source_archive(url, digest, comment):
    """A source archive the build checked against a digest: a reference, not the component's own hash."""
    return {"type": "source-distribution", "url": url, "comment": comment,
            "hashes": [{"alg": "SHA-256", "content": digest}]}



def patch_entry(path):
    """A patch with what it does in the Windows build, from the lines above its diff."""
    text = path.read_text()
    header = text[:text.find("--- a/")] if "--- a/" in text else ""
    fields = dict(re.findall(r"^(What|Type|In the Windows build): (.*(?:\n(?![A-Z][a-zA-Z ]*: ).+)*)", header, re.MULTILINE))
    if set(fields) != {"What", "Type", "In the Windows build"}:
        raise Failure(f"{path.name} does not begin with its What:, Type: and In the Windows build: lines")
    def join(value):
        return " ".join(value.split())
    return {"type": "unofficial", "diff": {"text": {"content": text}},
            "resolves": [{"type": fields["Type"].strip(), "name": path.name,
                          "description": f"{join(fields['What'])} In the Windows build: "
                                         f"{join(fields['In the Windows build'])}"}]}


def component_of(path, package):
    """The bill of materials' entry that a linked runtime library belongs to."""
    name = os.path.basename(path)
    if name == "libstdc++.a":
        return "libstdc++"
    if name in ("libpthread.a", "libwinpthread.a"):
        return "winpthreads"
    return {GCC_PACKAGES["libgcc and libssp"]: "gcc-runtime", MINGW_PACKAGE: "mingw-w64-runtime"}.get(package)


# Debian's licence names as SPDX identifiers; the rest become LicenseRef-<name>.
SPDX = {"ZPL-2.1": "ZPL-2.1", "expat": "MIT", "BSD-3-clause": "BSD-3-Clause", "ISC": "ISC"}


def linked_licence(linked, ref, otherwise):
    """The SPDX expression of the licences of what the linker took for one
    entry, where the copyright file names them per file; otherwise as given."""
    names = sorted({licence for path, entry in linked.items() if component_of(path, entry["package"]) == ref
                    for _, _, licence in entry["members"] if licence})
    if not names:
        return otherwise
    return " AND ".join(sorted(SPDX.get(n, "LicenseRef-" + re.sub(r"[^A-Za-z0-9.-]", "-", n)) for n in names))


def linked_property(linked, ref):
    """What the linker took for one component, as a property of its entry."""
    parts = [f"{os.path.basename(path)}: {', '.join(described(entry))}"
             for path, entry in linked.items() if component_of(path, entry["package"]) == ref]
    return {"name": "upgrade-data-check:linked-from-the-map", "value": "; ".join(parts) or "nothing"}


def licences(spdx):
    # A single licence as an id, which the schema checks against SPDX's list;
    # a compound one as an expression.
    return [{"expression": spdx}] if " " in spdx else [{"license": {"id": spdx}}]


def component(ref, name, version, licence, purl, description, sha=None, **extra):
    entry = {"type": "library", "bom-ref": ref, "name": name, "version": version, "description": description,
             "licenses": licences(licence), "purl": purl}
    if sha:
        entry["hashes"] = [{"alg": "SHA-256", "content": sha}]
    entry.update(extra)
    return entry



class Build:
    """What one build used, each read once: the build folder's configuration
    (a BuildConfig), the lock's facts and what the linker took."""

    def __init__(self, config, openssl_facts, linked):
        self.config, self.openssl, self.linked = config, openssl_facts, linked

    @functools.cached_property
    def source(self):
        return self.config.sqlite_source.read_bytes()

    @functools.cached_property
    def source_text(self):
        return self.source.decode("latin-1")

    def debian(self, package):
        return installed_version(package)

    def copyright(self, package):
        path = copyright_file(package)
        if not os.path.isfile(path) or os.path.getsize(path) == 0:
            raise Failure(f"{path} is missing")
        return open(path, "rb").read()


# ---- Each component's entry and notice --------------------------------------------------------

def sqlcipher_entry(b):
    version = define(b.source_text, "CIPHER_VERSION_NUMBER")
    pins = sqlcipher()
    package = pins["package"]  # @journeyapps/sqlcipher@6.0.0
    npm_name, _, npm_version = package.rpartition("@")
    patches = sorted((ROOT / "patches").glob("sqlcipher-*.patch"))
    return component("sqlcipher", "SQLCipher", version, "BSD-3-Clause",
                     f"pkg:github/sqlcipher/sqlcipher@v{version}",
                     "The store library: SQLite with page encryption, built from the amalgamation that the npm "
                     f"package {package} carries, with our patches.",
                     supplier={"name": "Zetetic LLC"},
                     externalReferences=[source_archive(
                         npm_address(), pins["tarball_sha256"],
                         f"the npm package {package}, which carries the amalgamation")],
                     pedigree={
                         "ancestors": [{"type": "library", "name": npm_name, "version": npm_version,
                                        "purl": f"pkg:npm/{npm_name.replace('@', '%40')}@{npm_version}"}],
                         "patches": [patch_entry(p) for p in patches],
                     },
                     properties=[{"name": "upgrade-data-check:compiled-source-sha256",
                                  "value": pins["patched_sha256"]}])


def sqlcipher_notice(b):
    cipher = re.search(rb"^#define CIPHER_VERSION_NUMBER (.*)$", b.source, re.MULTILINE).group(1).decode()
    sqlite = re.search(rb'^#define SQLITE_VERSION  *"(.*)"$', b.source, re.MULTILINE).group(1).decode()
    return (f"SQLCipher {cipher}, on SQLite {sqlite}",
            comment_block(b.source, rb"^\*\* SQLCipher$", rb"SUCH DAMAGE\.$"))


def sqlite_entry(b):
    version = define(b.source_text, "SQLITE_VERSION")
    return component("sqlite", "SQLite", version, "blessing", f"pkg:generic/sqlite@{version}",
                     "The database engine that SQLCipher extends, part of the same amalgamation.",
                     cpe=f"cpe:2.3:a:sqlite:sqlite:{version}:*:*:*:*:*:*:*")


def sqlite_notice(b):
    return ("SQLite (the database engine that SQLCipher extends)",
            comment_block(b.source, rb"The author disclaims copyright to this source code", rb"May you share freely"))


def openssl_entry(b):
    f = b.openssl
    return component("openssl", "OpenSSL", f["version"], "Apache-2.0",
                     f"pkg:generic/openssl@{f['version']}",
                     f"libcrypto, built for Windows from upstream's tarball {f['tarball_name']} as Debian's source package "
                     f"openssl {f['debian_version']} ({f['suite']}) carries it, with that package's "
                     f"{f['patch_count']} patches to OpenSSL's code. The digest is that of the libcrypto.a "
                     "linked into the .exe.",
                     f["libcrypto_sha256"],
                     cpe=f"cpe:2.3:a:openssl:openssl:{f['version']}:*:*:*:*:*:*:*",
                     externalReferences=[
                         source_archive(f["tarball_url"], f["tarball_sha256"],
                                        f"upstream's tarball, signed by OpenSSL's key {f['signing_key']}"),
                         source_archive(f["debian_tarball_url"], f["debian_tarball_sha256"],
                                        "Debian's changes to it, with the patches applied"),
                     ],
                     pedigree={"ancestors": [{"type": "library", "name": "openssl",
                                              "version": f["debian_version"],
                                              "purl": deb_purl("openssl", f["debian_version"], "source",
                                                               "debian-13" if f["suite"].startswith("trixie")
                                                               else "debian-12")}]},
                     properties=[
                         {"name": "upgrade-data-check:upstream-support-end", "value": f["support_end"]},
                         {"name": "upgrade-data-check:series", "value": f"{f['series']} {f['series_kind']}".strip()},
                         {"name": "upgrade-data-check:debian-patches-applied", "value": f["patches"]},
                         {"name": "upgrade-data-check:newer-releases-listed-not-served",
                          "value": f["listed_not_served"] or "none"},
                         {"name": "upgrade-data-check:archive-checked", "value": f["checked"]},
                     ])


def openssl_notice(b):
    licence = b.config.openssl_dir / "LICENSE.txt"
    if not licence.is_file() or licence.stat().st_size == 0:
        raise Failure(f"{licence} is missing")
    return f"OpenSSL {b.openssl['version']} (libcrypto)", licence.read_bytes()


def json_entry(b):
    version = b.debian("nlohmann-json3-dev")
    return component("nlohmann-json", "nlohmann/json", debian_upstream(version), "MIT",
                     deb_purl("nlohmann-json3-dev", version, "all"), "JSON for the reports (header-only).")


def json_notice(b):
    return "nlohmann/json (Debian package nlohmann-json3-dev)", b.copyright("nlohmann-json3-dev")


def mingw_entry(b):
    version = b.debian(MINGW_PACKAGE)
    return component("mingw-w64-runtime", "MinGW-w64 runtime", debian_upstream(version),
                     linked_licence(b.linked, "mingw-w64-runtime", "ZPL-2.1"),
                     deb_purl(MINGW_PACKAGE, version, "all"),
                     f"The C runtime start-up and import libraries (Debian package {MINGW_PACKAGE}). The "
                     "licences are those its copyright file gives the source files of the members linked in (the "
                     "property below, from the linker's map); THIRD-PARTY-NOTICES.txt carries that whole file.",
                     properties=[linked_property(b.linked, "mingw-w64-runtime")])


def mingw_notice(b):
    return (f"MinGW-w64 runtime (Debian package {MINGW_PACKAGE}; its whole copyright file, which also "
            "covers headers and tools that are not linked)", b.copyright(MINGW_PACKAGE))


def winpthreads_entry(b):
    version = b.debian(MINGW_PACKAGE)
    return component("winpthreads", "winpthreads", debian_upstream(version),
                     linked_licence(b.linked, "winpthreads", "MIT AND BSD-3-Clause"),
                     deb_purl(MINGW_PACKAGE, version, "all") + "#usr/x86_64-w64-mingw32/lib/libwinpthread.a",
                     f"POSIX threads for MinGW-w64: libwinpthread.a of the Debian package {MINGW_PACKAGE}. "
                     "THIRD-PARTY-NOTICES.txt gives its part of that package's copyright file.",
                     properties=[linked_property(b.linked, "winpthreads")])


def winpthreads_notice(b):
    return (f"winpthreads (Debian package {MINGW_PACKAGE}, the part of its copyright file on winpthreads' "
            "library)", winpthreads_licence(b.copyright(MINGW_PACKAGE).decode("utf-8")))


def libstdcxx_entry(b):
    version = b.debian(GCC_PACKAGES["libstdc++"])
    return component("libstdc++", "GCC's C++ standard library (libstdc++)", debian_upstream(version),
                     "GPL-3.0-or-later WITH GCC-exception-3.1",
                     deb_purl(GCC_PACKAGES["libstdc++"], version, "amd64"),
                     f"The C++ standard library, linked statically, from the Debian package {GCC_PACKAGES['libstdc++']}.",
                     properties=[linked_property(b.linked, "libstdc++")])


def gcc_runtime_entry(b):
    version = b.debian(GCC_PACKAGES["libgcc and libssp"])
    return component("gcc-runtime", "GCC runtime libraries (libgcc, libssp)", debian_upstream(version),
                     "GPL-3.0-or-later WITH GCC-exception-3.1",
                     deb_purl(GCC_PACKAGES["libgcc and libssp"], version, "amd64"),
                     "Compiler support and the stack-protector runtime, linked statically, from the Debian package "
                     f"{GCC_PACKAGES['libgcc and libssp']}.",
                     properties=[linked_property(b.linked, "gcc-runtime")])


def gcc_notice(b):
    """One notice for libstdc++, libgcc and libssp: their packages share one copyright file."""
    text = b.copyright(GCC_PACKAGES["libstdc++"])
    if text != b.copyright(GCC_PACKAGES["libgcc and libssp"]):
        raise Failure("the two GCC packages' copyright files differ: the notices would need both")
    return ("GCC runtime libraries: "
            + ", ".join(f"{libs} (Debian package {package})" for libs, package in GCC_PACKAGES.items())
            + "; GCC Runtime Library Exception", text)


# ---- The table --------------------------------------------------------------------------------

@dataclass(frozen=True)
class Component:
    ref: str                 # the bill of materials' bom-ref
    listed_as: str           # README.md's list
    marker: str              # a text THIRD-PARTY-NOTICES.txt must hold for it
    entry: Callable          # Build -> its bill-of-materials entry
    notice: Optional[Callable] = None  # Build -> (title, licence text); None where another row's covers it


COMPONENTS = [
    Component("sqlcipher", "SQLCipher", "ZETETIC LLC", sqlcipher_entry, sqlcipher_notice),
    Component("sqlite", "SQLite", "May you do good and not evil", sqlite_entry, sqlite_notice),
    Component("openssl", "OpenSSL", "Apache License", openssl_entry, openssl_notice),
    Component("nlohmann-json", "nlohmann/json", "nlohmann", json_entry, json_notice),
    Component("mingw-w64-runtime", "the MinGW-w64 runtime", f"Debian package {MINGW_PACKAGE}", mingw_entry,
              mingw_notice),
    Component("winpthreads", "winpthreads", "winpthreads", winpthreads_entry, winpthreads_notice),
    Component("libstdc++", "libstdc++", "GCC RUNTIME LIBRARY EXCEPTION", libstdcxx_entry, gcc_notice),
    Component("gcc-runtime", "GCC's libgcc and libssp", "GCC RUNTIME LIBRARY EXCEPTION", gcc_runtime_entry),
]


def entries(build):
    return [c.entry(build) for c in COMPONENTS]


def section(title):
    rule = b"=" * 80
    return rule + b"\n" + title.encode() + b"\n" + rule + b"\n\n"


def notices(build):
    """THIRD-PARTY-NOTICES.txt: licence texts as their sources give them (the
    store library's from its own source file, OpenSSL's from its tarball, the
    rest from Debian's copyright files of the packages the build used), then
    what the linker took from the runtime libraries."""
    text = (b"upgrade-data-check.exe links these libraries statically; upgrade-check-step.exe links the runtime\n"
            b"libraries and nlohmann/json of them. Their licences follow.\n\n")
    for c in COMPONENTS:
        if c.notice:
            title, licence = c.notice(build)
            text += section(title) + licence + b"\n"
    text += section("What of the runtime libraries above is in the two programs") + linked_text(build.linked)
    missing = [c.ref for c in COMPONENTS if c.marker.encode() not in text]
    if missing:
        raise Failure(f"THIRD-PARTY-NOTICES.txt would lack the licence of {', '.join(missing)}")
    return text


def readme_list():
    """README.md's list of what the .exe bundles."""
    names = [c.listed_as for c in COMPONENTS]
    return ", ".join(names[:-1]) + " and " + names[-1]
