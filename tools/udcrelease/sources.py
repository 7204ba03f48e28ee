"""A release's sources archive:

  dist/upgrade-data-check-<version>-sources.tar
      every input archive the build fetches, as the commit pins them: OpenSSL's
      tarball and its signature and Debian's changes, and the store library's
      npm tarball (packaging/inputs.lock); and in schemas/, the published
      schemas that the release's checks read, with their licences, as
      packaging/schemas/ holds them

the reproduce command rebuilds a release from it."""

import shutil
import tarfile
from pathlib import Path

from . import openssl_build
from .cache import cache_root
from .clone import ROOT
from .digests import sha256
from .failure import Failure
from .openssl_lock import source_files
from .inputs_lock import SCHEMAS, schema_files, sqlcipher

# The schemas' folder in the archive.
SCHEMAS_IN_ARCHIVE = "schemas"


def archive_name(version, suffix=""):
    return f"upgrade-data-check-{version}{suffix}-sources.tar"


def npm_address():
    """Where npm serves the store library's pinned tarball."""
    name, _, version = sqlcipher()["package"].rpartition("@")
    return f"https://registry.npmjs.org/{name}/-/{name.split('/')[-1]}-{version}.tgz"


def inputs(lock):
    """Every input archive: (name, SHA-256, the cache's folder for it)."""
    store = sqlcipher()
    npm = (store["tarball"], store["tarball_sha256"], "npm")
    return [(name, digest, "sources") for name, digest in source_files(lock)] + [npm]


def carried(lock):
    """Every file of the archive, by its path below the archive's top folder:
    (path, SHA-256, the cache's folder for it, or None for a schema)."""
    return sorted(inputs(lock)) + [(f"{SCHEMAS_IN_ARCHIVE}/{name}", digest, None)
                                   for name, digest in sorted(schema_files().items())]


def write(target, lock, epoch, work, offline=False):
    """The sources archive: each input taken from the cache (OpenSSL's fetched
    once more if the cache lacks them) and each schema from the clone, checked
    against its pin, in a fixed order with fixed times and owners, so that the
    same commit gives the same bytes."""
    work = Path(work)
    work.mkdir(parents=True, exist_ok=True)
    openssl_build.fetch_sources(lock, work, offline)
    top = Path(target).name.removesuffix(".tar")
    with tarfile.open(target, "w", format=tarfile.USTAR_FORMAT) as archive:
        for name, digest, folder in carried(lock):
            path, shown = work / name, f"{name} in the cache"
            if folder is None:
                path = SCHEMAS / name.removeprefix(f"{SCHEMAS_IN_ARCHIVE}/")
                shown = path.relative_to(ROOT)
                if not path.is_file():
                    raise Failure(f"{shown} is missing from the clone: restore it (git checkout -- {shown})")
            elif folder == "npm":
                cached = cache_root() / "npm" / name
                if not cached.is_file():
                    raise Failure(f"{cached} is missing: the build takes the store library from it")
                shutil.copyfile(cached, path)
            if sha256(path) != digest:
                raise Failure(f"{shown} does not have its pinned SHA-256 {digest}")
            info = tarfile.TarInfo(f"{top}/{name}")
            info.size, info.mtime, info.mode = path.stat().st_size, epoch, 0o644
            info.uid = info.gid = 0
            info.uname = info.gname = ""
            with open(path, "rb") as data:
                archive.addfile(info, data)
    shutil.rmtree(work, ignore_errors=True)


def unpack_checked(tar_path, lock, folder):
    """The archive's files in folder: exactly the inputs and schemas the
    commit pins, each with its digest, as plain files (the inputs in the
    cache's folders, the schemas in schemas/); anything else refuses the
    archive."""
    wanted = {name: (digest, where or "") for name, digest, where in carried(lock)}
    seen = {}
    with tarfile.open(tar_path) as archive:
        for member in archive.getmembers():
            name = member.name.partition("/")[2]
            if member.isdir():
                continue
            if not member.isfile() or name not in wanted or name in seen:
                inputs_named = ", ".join(name for name, (_, where) in sorted(wanted.items()) if where)
                raise Failure(f"{tar_path} holds {member.name}, which is not one of the commit's input archives "
                              f"({inputs_named}) or its pinned schemas: is it this commit's sources archive?")
            target = Path(folder) / wanted[name][1] / name
            target.parent.mkdir(parents=True, exist_ok=True)
            with archive.extractfile(member) as data, open(target, "wb") as out:
                shutil.copyfileobj(data, out)
            if sha256(target) != wanted[name][0]:
                raise Failure(f"{member.name} in {tar_path} is not the file this commit pins "
                              f"(SHA-256 {wanted[name][0]}): is it this commit's sources archive?")
            seen[name] = target
    absent = sorted(set(wanted) - set(seen))
    if absent:
        raise Failure(f"{tar_path} lacks {', '.join(absent)}")
