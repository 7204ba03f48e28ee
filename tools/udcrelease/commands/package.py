"""Makes the Windows release package from a cross-build of its own:
  dist/upgrade-data-check-<version>-windows-x86_64.zip  the .exe, README.txt, LICENSE, THIRD-PARTY-NOTICES.txt,
                                                        the bill of materials upgrade-data-check.cdx.json
                                                        and upgrade-check-step.exe, the program of a job's seed and inspect steps
  dist/upgrade-data-check.cdx.json                      a copy of that bill of materials
  dist/chocolatey/upgrade-data-check.<version>.nupkg    the Chocolatey package, which embeds the zip
                                                        (none for uncommitted changes)
  dist/upgrade-data-check-<version>-sources.tar         every input archive, for a rebuild, and the published
                                                        schemas the release's checks read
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

from .. import openssl_freshness, package_manifests, project
from ..build_env import scrub_environment
from ..build_package import make
from ..clone import ROOT, commit_of_tree, git, run as run_program
from ..failure import Failure, say
from ..openssl_lock import LOCK
from ..release_folder import replace_folder

HELP = ("build the Windows package from the committed tree, in a build folder of its own, into dist/: the zip, its "
        "bill of materials, the Chocolatey package, the sources archive, the provenance and SHA256SUMS; and the "
        "winget and Scoop manifests when UDC_RELEASE_BASE_URL names where it is published")
BUILD = ROOT / "build" / "package"
DIST = ROOT / "dist"


def arguments(parser):
    parser.add_argument("--allow-dirty", action="store_true",
                        help="package uncommitted changes too, under a name ending in -dirty")


def run(args):
    commit, suffix = commit_of_tree(args.allow_dirty)
    # Read before the environment is scrubbed: the provenance and the manifests
    # name them, the build never sees them.
    repository, release_url = project.repository(), project.release_url()
    dropped = scrub_environment()
    if dropped:
        say("package", f"the build does not see these variables: {' '.join(dropped)}")
    run_program([str(ROOT / "scripts" / "setup"), "package"])
    # A release names the best OpenSSL that can be had: a lock that Debian's
    # archive has moved past is refused (this asks the archive; the build does not).
    try:
        openssl_freshness.check(LOCK)
    except Failure as failure:
        raise Failure(f"{failure}; until then no package: it would ship an OpenSSL that can be bettered")
    epoch = int(os.environ.get("SOURCE_DATE_EPOCH") or git(ROOT, "log", "-1", "--format=%ct"))
    dist, name, sums = make(commit, suffix, BUILD, epoch, repository=repository)
    package_manifests.write(dist, release_url, f"{name}.zip", "package")
    replace_folder(dist, DIST, "package", "an earlier package")
    print(f"made dist/{name}.zip")
    print(sums, end="")
    say("package", "publish dist/ as it is for an unsigned release; or sign it (scripts/release sign) and publish "
                   "dist/signed/ instead, never files of both")
