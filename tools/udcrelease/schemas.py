"""The published schemas that the manifests and the CI templates are checked
against: each pinned by its digest in packaging/inputs.lock, read from the
schemas folder, and applied with the pinned validator."""

import json
import os
from pathlib import Path

from .clone import ROOT
from .digests import sha256
from .failure import Failure
from .inputs_lock import PINS, schemas as pinned_digests
from .node import validate_schema


def schemas_folder():
    """The published schemas: UDC_MANIFEST_SCHEMAS, else shared/schemas beside the clone."""
    return Path(os.environ.get("UDC_MANIFEST_SCHEMAS") or ROOT.parent / "shared" / "schemas")


def pinned_schema(name, holding=None):
    """The published schema name, refused unless it has the digest the commit
    pins; holding: the folders to name when it is missing (its own by default)."""
    digest = pinned_digests().get(name)
    if not digest:
        raise Failure(f"{PINS.name} pins no schema {name}: add its schema.{name}=<SHA-256> line")
    path = schemas_folder() / name
    if not path.is_file():
        raise Failure(f"the published schema {path} is missing: set UDC_MANIFEST_SCHEMAS to the folder that holds "
                      f"{' and '.join(holding or [name.split('/')[0] + '/'])}")
    if sha256(path) != digest:
        raise Failure(f"{path} is not the published schema {PINS.name} pins ({digest})")
    return path


def validate(schema, files, work, *options):
    """Runs the pinned validator (with its options); returns (its output, {file: parsed document})."""
    parsed = Path(work) / "parsed.json"
    status, output = validate_schema("--published", *options, "--documents", parsed, schema, *files)
    if status != 0:
        raise Failure(f"{', '.join(Path(f).name for f in files)}: not valid against {Path(schema).name} "
                      "(the validator's output above)", output)
    return output, json.loads(parsed.read_text(encoding="utf-8"))
