"""Makes the Windows release package from a cross-build of its own:
  dist/upgrade-data-check-<version>-windows-x86_64.zip  the .exe, README.txt, LICENSE, THIRD-PARTY-NOTICES.txt,
                                                        the bill of materials upgrade-data-check.cdx.json
                                                        and ci/, the scripts of a job's seed and inspect steps
  dist/upgrade-data-check.cdx.json                      a copy of that bill of materials
  dist/upgrade-data-check-<version>-sources.tar         every input archive, for a rebuild
  dist/<zip>.intoto.jsonl                               the provenance
  dist/SHA256SUMS                                       the SHA-256 of those, for `sha256sum -c`
  dist/winget/, dist/scoop/                             the manifests that install the zip, when
                                                        UDC_RELEASE_BASE_URL says where it is published

The build folder, build/package/mingw, is made anew from the mingw preset
alone, in an environment of named variables only, so that nothing set by hand
in another build folder or in the shell (compiler flags, another OpenSSL, a
signing certificate) reaches the package. The result depends on nothing but
the commit: no time (the zip's entries carry the commit's date, or
SOURCE_DATE_EPOCH) and no folder.

It packages committed work only: a tree with uncommitted changes is refused,
unless allow_dirty; then the package's name ends in "-dirty" and the commit
it names does too."""

import os
import shutil
import subprocess

from . import components, manifests, openssl, project, provenance, sbom, sources
from .components import Build
from .licences import linked_runtime
from .openssl_lock import LOCK, facts, read_lock
from .readme_txt import readme_txt
from .common import (ROOT, BuildConfig, Failure, build_environment, git, provenance_name, replace_folder, run, say, sha256,
                     write_sums, write_zip)

BUILD = ROOT / "build" / "package"
DIST = ROOT / "dist"


def scrub_environment():
    """Leaves only the variables a build may see; returns the names dropped."""
    kept = build_environment()
    dropped = sorted(n for n in os.environ if n not in kept)
    for name in dropped:
        del os.environ[name]
    return dropped


def commit_of_tree(allow_dirty):
    try:
        commit = git(ROOT, "rev-parse", "HEAD")
    except subprocess.CalledProcessError:
        raise Failure("not a git checkout: the package names the commit it is made from")
    status = subprocess.run(["git", "-C", str(ROOT), "status", "--porcelain", "--untracked-files=all", "-z"],
                            check=True, capture_output=True, text=True).stdout
    fields = status.split("\0")
    changed, untracked = [], []
    while fields and fields[0]:
        entry = fields.pop(0)
        (untracked if entry.startswith("??") else changed).append(entry[3:])
        if "R" in entry[:2] or "C" in entry[:2]:
            fields.pop(0)  # a rename's or copy's source path
    if not changed and not untracked:
        return commit, ""
    if not allow_dirty:
        advice = []
        if changed:
            say("package", "changed and not committed:\n  " + "\n  ".join(changed))
            advice.append("commit the changes or undo them")
        if untracked:
            say("package", "untracked (in no commit):\n  " + "\n  ".join(untracked))
            advice.append("move the untracked files out of the clone, or list them in .gitignore (a signing key "
                          "belongs outside the clone and never in a commit)")
        raise Failure(f"the tree is not the commit: {'; '.join(advice)}; or run scripts/release package --allow-dirty "
                      "for a package named ...-dirty")
    say("package", "packaging uncommitted changes; the package is named -dirty")
    return commit + "-dirty", "-dirty"


def build(commit, root, rebuild=False):
    """Configures root/mingw from the preset alone and builds the .exe. The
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
        for step in (configure, ["cmake", "--build", str(build_dir), "--target", "upgrade-data-check"]):
            if subprocess.run(step, cwd=ROOT, stdout=out, stderr=subprocess.STDOUT).returncode != 0:
                print(log.read_text(errors="replace")[-6000:])
                raise Failure(f"{' '.join(step)} failed (all of its output: {log})")
    return BuildConfig(build_dir)


def package(allow_dirty):
    commit, suffix = commit_of_tree(allow_dirty)
    # Read before the environment is scrubbed: the provenance and the manifests
    # name them, the build never sees them.
    repository, release_url = project.repository(), project.release_url()
    dropped = scrub_environment()
    if dropped:
        say("package", f"the build does not see these variables: {' '.join(dropped)}")
    run([str(ROOT / "scripts" / "setup"), "package"])
    # A release names the best OpenSSL that can be had: a lock that Debian's
    # archive has moved past is refused (this asks the archive; the build does not).
    try:
        openssl.check(openssl.LOCK)
    except Failure as failure:
        raise Failure(f"{failure}; until then no package: it would ship an OpenSSL that can be bettered")
    epoch = int(os.environ.get("SOURCE_DATE_EPOCH") or git(ROOT, "log", "-1", "--format=%ct"))
    dist, name, sums = make(commit, suffix, BUILD, epoch, repository=repository)
    manifests.write(dist, release_url, f"{name}.zip", "package")
    replace_folder(dist, DIST, "package", "an earlier package")
    print(f"made dist/{name}.zip")
    print(sums, end="")
    say("package", "publish dist/ as it is for an unsigned release; or sign it (scripts/release sign) and publish "
                   "dist/signed/ instead, never files of both")


def make(commit, suffix, root, epoch, rebuild=False, repository=""):
    """Builds in root and writes root/dist: the zip, its bill of materials, the
    sources archive, the provenance and SHA256SUMS. Returns (that folder, the
    package's name, the SHA256SUMS text)."""
    config = build(commit, root, rebuild)
    name = project.package_name(config.version, suffix)
    stage = root / "stage" / name
    # Made in a folder of its own, which replaces dist/ only when complete.
    dist = root / "dist"
    stage.mkdir(parents=True)
    dist.mkdir()

    shutil.copyfile(config.exe, stage / "upgrade-data-check.exe")
    shutil.copyfile(ROOT / "LICENSE", stage / "LICENSE")
    (stage / "ci").mkdir()
    for script in project.SCRIPTS:
        text = (ROOT / "ci" / script).read_bytes()
        # Windows PowerShell 5.1 reads a file without a byte-order mark in the
        # machine's code page: the scripts keep to ASCII, which reads the same.
        if not text.isascii():
            raise Failure(f"ci/{script} holds a character outside ASCII, which Windows PowerShell 5.1 would misread")
        (stage / "ci" / script).write_bytes(text)
    # The lock and the link, each read once for every document that names them.
    lock = read_lock(LOCK)
    linked = linked_runtime(config)
    (stage / "README.txt").write_text(readme_txt(config.version, commit, name, lock), encoding="utf-8")
    (stage / "THIRD-PARTY-NOTICES.txt").write_bytes(components.notices(Build(config, facts(lock), linked)))
    # What is inside, for scanners and auditors; a copy goes beside the zip.
    bom = sbom.make(stage / "upgrade-data-check.exe", config.version, commit, epoch, config, facts(lock), linked)
    (stage / "upgrade-data-check.cdx.json").write_text(bom, encoding="utf-8")
    (dist / "upgrade-data-check.cdx.json").write_text(bom, encoding="utf-8")
    write_zip(stage, dist / f"{name}.zip", epoch)
    # Every input archive, for a rebuild when the archives have moved on.
    tar_name = sources.archive_name(config.version, suffix)
    sources.write(dist / tar_name, lock, epoch, root / "sources-work", offline=rebuild)
    statement = provenance_name(f"{name}.zip")
    (dist / statement).write_text(provenance.statement(
        f"{name}.zip", sha256(dist / f"{name}.zip"), sha256(stage / "upgrade-data-check.exe"), commit, config.version,
        epoch, lock, repository), encoding="utf-8")
    sums = write_sums(dist, [f"{name}.zip", "upgrade-data-check.cdx.json", tar_name, statement])
    return dist, name, sums
