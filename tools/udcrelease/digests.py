"""SHA-256 digests, and SHA256SUMS, the list of a release's files with theirs."""

import hashlib
import re
from pathlib import Path

from .failure import Failure
from .release_folder import CHOCOLATEY


def sha256(source):
    """The SHA-256 of a file, named by its path or open for reading in binary."""
    digest = hashlib.sha256()
    with (open(source, "rb") if isinstance(source, (str, Path)) else source) as f:
        for block in iter(lambda: f.read(1 << 20), b""):
            digest.update(block)
    return digest.hexdigest()


def program_digests(folder):
    """{program: SHA-256} of the release's two programs in an unpacked package's folder."""
    from .project import PROGRAMS
    return {name: sha256(Path(folder) / name) for name in PROGRAMS}


def listed_sums(folder, missing_advice=""):
    """{file name: SHA-256}, in its order, of the SHA256SUMS in folder: every
    line "<SHA-256>  <file name>", a name without a folder (but for the
    Chocolatey package's), and at least one."""
    sums = Path(folder) / "SHA256SUMS"
    if not sums.is_file():
        raise Failure(f"{sums} is missing{missing_advice}")
    listed = {}
    for number, line in enumerate(sums.read_text(encoding="utf-8", errors="replace").splitlines(), 1):
        found = re.fullmatch(r"([0-9a-f]{64})  ((?:" + CHOCOLATEY + r"/)?[^/\\]+)", line)
        if not found or found.group(2).rpartition("/")[2] in (".", ".."):
            raise Failure(f"{sums} line {number} is not \"<SHA-256>  <file name>\": {line!r}")
        if found.group(2) in listed:
            raise Failure(f"{sums} line {number} names {found.group(2)} a second time")
        listed[found.group(2)] = found.group(1)
    if not listed:
        raise Failure(f"{sums} lists no file: it checks nothing")
    return listed


def verified_sums(folder):
    """The files folder/SHA256SUMS lists, each checked against its digest there."""
    sums = Path(folder) / "SHA256SUMS"
    listed = listed_sums(folder)
    for name, digest in listed.items():
        if not (Path(folder) / name).is_file():
            raise Failure(f"{Path(folder) / name}, which {sums} lists, is missing")
        if sha256(Path(folder) / name) != digest:
            raise Failure(f"{Path(folder) / name} is not the file {sums} names")
    return list(listed)


def write_sums(folder, names):
    lines = "".join(f"{sha256(Path(folder) / n)}  {n}\n" for n in names)
    (Path(folder) / "SHA256SUMS").write_text(lines)
    return lines
