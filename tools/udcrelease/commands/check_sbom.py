"""scripts/release check-sbom ZIP COMMIT: checks the bill of materials in a
release zip against the .exe beside it."""

import tempfile
from pathlib import Path

from .. import sbom

HELP = "check the bill of materials in a release zip against the .exe beside it"


def arguments(parser):
    parser.add_argument("zip", help="the release zip")
    parser.add_argument("commit", help="the commit it must name")


def run(args):
    with tempfile.TemporaryDirectory() as work:
        sbom.check(Path(args.zip).resolve(), args.commit, work)
