"""What the release documents say of the project itself, in one place."""

import os

NAME = "upgrade-data-check"
DESCRIPTION = "Checks that an upgrade of Tavrin keeps its encrypted local metadata readable and intact."
LICENCE = "MIT"
# The page that says how a release is built: the provenance's build type.
BUILD_PAGE = "docs/release-build.md"


def repository():
    """Where the source is published, for the provenance: UDC_REPOSITORY_URL.
    Unset, the provenance names the source by its commit alone."""
    return (os.environ.get("UDC_REPOSITORY_URL") or "").rstrip("/")
