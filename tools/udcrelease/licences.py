"""Licences as the build's inputs give them: what the linker took from
Debian's runtime libraries (from its map), the licence each Debian copyright
file gives the source files of those members, and the licence texts in the
store library's source. The notices and the bill of materials both read them."""

import os
import re
import subprocess
import textwrap

from .clone import output
from .debian_packages import MINGW_GCC, MINGW_GXX, MINGW_RUNTIME, debian_formats
from .failure import Failure


# The Debian packages of the runtime libraries linked into the .exe; the
# notices name the same ones.
MINGW_PACKAGE = MINGW_RUNTIME
GCC_PACKAGES = {"libstdc++": MINGW_GXX, "libgcc and libssp": MINGW_GCC}


def copyright_file(package):
    return f"/usr/share/doc/{package}/copyright"


def dep5_paragraphs(copyright_text):
    """The paragraphs of a machine-readable Debian copyright file, in order, as
    (their text as the file holds it, the Files patterns or [])."""
    deb822 = debian_formats()[1]
    return [(paragraph.dump().rstrip("\n"), paragraph.get("Files", "").split())
            for paragraph in deb822.Deb822.iter_paragraphs(copyright_text.splitlines(True), use_apt_pkg=False)]


def dep5_licences(copyright_text):
    """The copyright file, read as Debian's copyright format reads it."""
    return debian_formats()[0].Copyright(copyright_text.splitlines(True), strict=False)


def licence_of(source, rules):
    """The licence the copyright file gives a source path (its last matching
    Files paragraph's), as its first word; None when none matches."""
    paragraph = rules.find_files_paragraph(source)
    synopsis = paragraph.license.synopsis.split() if paragraph and paragraph.license else []
    return synopsis[0] if synopsis else None


def member_source(archive, member):
    """The source file an archive member was compiled from, as its debugging
    information names it (Debian builds MinGW-w64's libraries with it)."""
    data = subprocess.run(["x86_64-w64-mingw32-ar", "p", archive, member], check=True, capture_output=True).stdout \
        if member else open(archive, "rb").read()
    found = re.search(rb"\./((?:mingw-w64-[\w.-]+)/[\w./+-]+\.(?:c|cc|cpp|S|s))\0", data)
    return found.group(1).decode() if found else None


# The links whose maps say what they took: the tool's and the step program's.
MAPS = ("upgrade-data-check.map", "upgrade-check-step.map")


def linked_runtime(config):
    """What the linkers took from Debian's runtime libraries, from their maps
    (the two programs' together): for each archive or object under /usr, its
    Debian package, how many import stubs it gave (an import library's
    members are stubs for a Windows DLL), and the members it gave with code:
    their names and, where the package's copyright file is machine-readable,
    their source files and licences."""
    taken = {}
    for name in MAPS:
        map_file = config.dir / name
        if not map_file.is_file():
            raise Failure(f"{map_file} is missing: the program's link writes it")
        text = map_file.read_text(encoding="utf-8", errors="replace")
        head = "Archive member included to satisfy reference by file (symbol)\n"
        if head not in text:
            raise Failure(f"{map_file} lists no archive members")
        members_part = re.split(r"^(?:Discarded input sections|Allocating common symbols|Memory Configuration)",
                                text.split(head, 1)[1], maxsplit=1, flags=re.MULTILINE)[0]
        for archive, member in re.findall(r"^(/\S+\.a)\(([^)]+)\)", members_part, re.MULTILINE):
            taken.setdefault(os.path.realpath(archive), set()).add(member)
        for obj in re.findall(r"^LOAD (/usr/\S+\.o)$", text, re.MULTILINE):
            taken.setdefault(os.path.realpath(obj), {""})
    rules = {}
    linked = {}
    for path in sorted(p for p in taken if p.startswith("/usr/")):
        package = output(["dpkg", "-S", path]).split(":")[0]
        if package not in rules:
            copyright_text = open(copyright_file(package), encoding="utf-8").read()
            machine_readable = copyright_text.startswith("Format: https://www.debian.org/doc/packaging-manuals/copyright-format/")
            rules[package] = dep5_licences(copyright_text) if machine_readable else None
        stubs = [m for m in taken[path] if re.fullmatch(r"lib\w+?(h|t|s\d+)\.o", m)]
        members = []
        for member in sorted(m for m in taken[path] if m not in stubs):
            name = re.sub(r"^lib\w*?_(?:a|la)-", "", member).removesuffix(".o") or os.path.basename(path)
            source = member_source(path, member) if rules[package] is not None else None
            licence = licence_of(source, rules[package]) if source else None
            if rules[package] is not None and not licence:
                raise Failure(f"no source or licence found for {member or path} of {package}")
            members.append((name, source, licence))
        linked[path] = {"package": package, "stubs": len(stubs), "members": members}
    if not linked:
        raise Failure(f"the maps {', '.join(MAPS)} name no runtime library under /usr")
    return linked


def described(entry):
    """One library's part of the link, in words."""
    parts = [f"{entry['stubs']} import stubs"] if entry["stubs"] else []
    parts += [f"{source} ({licence})" if source else name for name, source, licence in entry["members"]]
    return parts


def comment_block(source, start, stop):
    """The comment lines of source from the line matching start to the one
    matching stop, without their leading "** "."""
    out, on = [], False
    for line in source.split(b"\n"):
        if not on and re.search(start, line):
            on = True
        if on:
            out.append(re.sub(rb"^\*\*( |$)", b"", line, count=1) + b"\n")
            if re.search(stop, line):
                return b"".join(out)
    raise Failure("the store library's licence texts were not found in its source")


WINPTHREADS = "mingw-w64-libraries/winpthreads/"


def linked_text(linked):
    lines = ["Taken from the linkers' maps of upgrade-data-check.exe and upgrade-check-step.exe:",
             "each runtime library under /usr that gave them code, its Debian package, and",
             "what it gave. An import library gives import stubs for a Windows DLL, no code",
             "of its own. Members of MinGW-w64's libraries are named by the source file",
             "their debugging information names, with the licence that the package's",
             "copyright file gives that file; GCC's libraries are under the GCC Runtime",
             "Library Exception.", ""]
    for path, entry in linked.items():
        lines.append(f"{path} ({entry['package']}):")
        parts = described(entry)
        # Members known by name only share a wrapped line; those with a source, one each.
        plain = [p for p in parts if " (" not in p]
        if plain:
            lines.extend(textwrap.wrap(" ".join(plain), 76, initial_indent="  ", subsequent_indent="  ",
                                       break_on_hyphens=False))
        lines.extend(f"  {p}" for p in parts if " (" in p)
    return ("\n".join(lines) + "\n").encode()


def winpthreads_licence(copyright_text):
    """winpthreads' part of the MinGW-w64 copyright file (machine-readable
    format): the paragraphs of its library's files (not its tests), and the
    texts of the licences they name without text."""
    paragraphs = dep5_paragraphs(copyright_text)
    own, names = [], []
    for paragraph, patterns in paragraphs:
        if patterns and all(p.startswith(WINPTHREADS) and "/tests_pthread/" not in p for p in patterns):
            own.append(paragraph)
            named = re.search(r"^License: (\S+)$(?!\n )", paragraph, re.MULTILINE)
            if named and named.group(1) not in names:
                names.append(named.group(1))
    if not own:
        raise Failure(f"{copyright_file(MINGW_PACKAGE)} has no paragraph for winpthreads")
    texts = []
    for name in names:
        found = next((m for m in (re.search(rf"^License: {re.escape(name)}\n((?: .*(?:\n|$))+)", p, re.MULTILINE)
                                   for p, _ in paragraphs) if m), None)
        if not found:
            raise Failure(f"{copyright_file(MINGW_PACKAGE)} has no text for the licence {name}")
        texts.append(found.group(0).rstrip("\n"))
    return ("\n\n".join(own + texts) + "\n").encode()


