"""The package built from the committed tree in a build folder of its own:
the zip, its bill of materials, the Chocolatey package, the sources archive,
the provenance and SHA256SUMS. The package command and the rebuild of a release both make it."""

import shutil
import subprocess

from . import chocolatey, components, project, provenance, sbom, sources
from .build_env import BuildConfig
from .clone import ROOT
from .components import Build
from .digests import program_digests, sha256, write_sums
from .failure import Failure
from .licences import linked_runtime
from .openssl_lock import LOCK, facts, read_lock
from .readme_txt import readme_txt
from .release_folder import provenance_name
from .zips import write_zip


def build(commit, root, rebuild=False):
    """Configures root/mingw from the preset alone and builds the two programs. The
    store library's sources are unpacked in root too, so that nothing of an
    earlier build is taken; rebuild: a release's rebuild, which uses no
    network and takes no decision from today's date."""
    shutil.rmtree(root, ignore_errors=True)
    build_dir = root / "mingw"
    log = root / "build.log"
    root.mkdir(parents=True)
    configure = ["cmake", "--preset", "mingw", "-B", str(build_dir), f"-DUDC_COMMIT={commit}",
                 f"-DUDC_DEPS_DIR={root / 'deps'}"]
    if rebuild:
        configure.append("-DUDC_REBUILD_OF_RELEASE=ON")
    with open(log, "w") as out:
        for step in (configure, ["cmake", "--build", str(build_dir), "--target", "upgrade-data-check",
                                 "upgrade-check-step"]):
            if subprocess.run(step, cwd=ROOT, stdout=out, stderr=subprocess.STDOUT).returncode != 0:
                print(log.read_text(errors="replace")[-6000:])
                raise Failure(f"{' '.join(step)} failed (all of its output: {log})")
    return BuildConfig(build_dir)


def make(commit, suffix, root, epoch, rebuild=False, repository=""):
    """Builds in root and writes root/dist: the zip, its bill of materials, the
    Chocolatey package (but for uncommitted changes), the sources archive, the
    provenance and SHA256SUMS. Returns (that folder, the package's name, the
    SHA256SUMS text)."""
    config = build(commit, root, rebuild)
    name = project.package_name(config.version, suffix)
    stage = root / "stage" / name
    # Made in a folder of its own, which replaces dist/ only when complete.
    dist = root / "dist"
    stage.mkdir(parents=True)
    dist.mkdir()

    shutil.copyfile(config.exe, stage / project.TOOL)
    shutil.copyfile(config.step, stage / project.STEP_PROGRAM)
    shutil.copyfile(ROOT / "LICENSE", stage / "LICENSE")
    # The lock and the link, each read once for every document that names them.
    lock = read_lock(LOCK)
    linked = linked_runtime(config)
    (stage / "README.txt").write_text(readme_txt(config.version, commit, name, lock), encoding="utf-8")
    (stage / "THIRD-PARTY-NOTICES.txt").write_bytes(components.notices(Build(config, facts(lock), linked)))
    # What is inside, for scanners and auditors; a copy goes beside the zip.
    # It can name the Chocolatey package only by name: that package holds it.
    nupkg = None if suffix else chocolatey.listed_name(config.version)
    bom = sbom.make(stage, config.version, commit, epoch, config, facts(lock), linked, nupkg)
    (stage / "upgrade-data-check.cdx.json").write_text(bom, encoding="utf-8")
    (dist / "upgrade-data-check.cdx.json").write_text(bom, encoding="utf-8")
    write_zip(stage, dist / f"{name}.zip", epoch)
    chocolatey.package(dist, f"{name}.zip", epoch, repository)  # none for -dirty, as nupkg says
    packages = [(nupkg, sha256(dist / nupkg))] if nupkg else []
    # Every input archive, for a rebuild when the archives have moved on.
    tar_name = sources.archive_name(config.version, suffix)
    sources.write(dist / tar_name, lock, epoch, root / "sources-work", offline=rebuild)
    statement = provenance_name(f"{name}.zip")
    (dist / statement).write_text(provenance.statement(
        f"{name}.zip", sha256(dist / f"{name}.zip"), program_digests(stage), commit, config.version,
        epoch, lock, repository, packages), encoding="utf-8")
    sums = write_sums(dist, [f"{name}.zip", "upgrade-data-check.cdx.json", *(n for n, _ in packages), tar_name,
                             statement])
    return dist, name, sums
