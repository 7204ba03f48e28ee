"""scripts/release manifests FOLDER [--check]: writes, or checks, the winget
and Scoop manifests of the one package that FOLDER/SHA256SUMS lists, as
package and sign write them; --check also checks the Chocolatey package's
.nuspec against Chocolatey's published schema."""

from pathlib import Path

from .. import chocolatey, package_manifests, project
from ..digests import verified_sums
from ..failure import say
from ..release_folder import only_zip

HELP = ("write the winget and Scoop manifests of the package in a folder, for the release address "
        "UDC_RELEASE_BASE_URL, as package and sign do")


def arguments(parser):
    parser.add_argument("folder", help="the published folder: dist/ or dist/signed/")
    parser.add_argument("--check", action="store_true",
                        help="only check them, and the Chocolatey package's .nuspec, against the published "
                             "schemas (packaging/schemas/, pinned in packaging/inputs.lock) and the zip")


def run(args):
    folder = Path(args.folder)
    listed = verified_sums(folder)
    zip_name = only_zip(listed, folder / "SHA256SUMS")
    if args.check:
        print(package_manifests.check(folder, folder / zip_name, folder / "SHA256SUMS"), end="")
        package = chocolatey.listed(listed)
        if package:
            print(chocolatey.check_nuspec(folder / package), end="")
        say("manifests", f"the manifests in {folder} are valid and name {zip_name} and its SHA-256"
                         + (f"; {package}'s .nuspec is valid" if package else ""))
        return
    for path in package_manifests.write(folder, project.release_url(), zip_name, "manifests"):
        print(f"wrote {path}")
