"""What the release documents say of the project itself, in one place: the
bill of materials, the provenance and the winget and Scoop manifests read it."""

import os
import re

from .addresses import http_address

NAME = "upgrade-data-check"
DESCRIPTION = "Checks that an upgrade of Tavrin keeps its encrypted local metadata readable and intact."
LICENCE = "MIT"
PUBLISHER = "The upgrade-data-check developers"  # as LICENSE names them
# winget's identifier: "Publisher.Package", unique in a winget source.
PACKAGE_IDENTIFIER = "Tavrin.UpgradeDataCheck"
# The page that says how a release is built: the provenance's build type.
BUILD_PAGE = "docs/release-build.md"
# The release's programs: the tool, and the step program a job's seed and
# inspect steps run, which starts the tool beside it.
TOOL = "upgrade-data-check.exe"
STEP_PROGRAM = "upgrade-check-step.exe"
PROGRAMS = [TOOL, STEP_PROGRAM]
STEP_DESCRIPTION = "Runs upgrade-data-check's seed and inspect steps in a CI job."
# What the zip holds, in its one folder, in this order.
ZIP_ENTRIES = ["LICENSE", "README.txt", "THIRD-PARTY-NOTICES.txt", "upgrade-check-step.exe", "upgrade-data-check.cdx.json",
               "upgrade-data-check.exe"]


def package_name(version, suffix=""):
    """The zip's name without .zip, and the folder it unpacks to."""
    return f"{NAME}-{version}-windows-x86_64{suffix}"


def version_of(package):
    """The version in a package's name; None for a package of uncommitted changes."""
    found = re.fullmatch(re.escape(NAME) + r"-(.+)-windows-x86_64", package)
    return found.group(1) if found else None


def repository():
    """Where the source is published, for the provenance: UDC_REPOSITORY_URL.
    Unset, the provenance names the source by its commit alone."""
    return (os.environ.get("UDC_REPOSITORY_URL") or "").rstrip("/")


def release_url():
    """Where releases are published, for the manifests: UDC_RELEASE_BASE_URL, a base
    address to which "<version>/<file>" is added; "" when unset. It ends in "/"."""
    base = os.environ.get("UDC_RELEASE_BASE_URL") or ""
    if not base:
        return ""
    return http_address(base, "UDC_RELEASE_BASE_URL") + "/"


def homepage(release_base):
    """The project's page for the manifests: the repository when it is named,
    else the release address."""
    named = repository()
    return named if re.match(r"https?://", named) else release_base
