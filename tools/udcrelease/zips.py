"""The release zip: written the same from the same files, compared, unpacked."""

import time
import zipfile
from pathlib import Path

from .failure import Failure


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
