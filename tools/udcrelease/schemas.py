"""The published schemas that the manifests and the CI templates are checked
against: each pinned by its digest in packaging/inputs.lock, read from the
clone's packaging/schemas/, and applied with the pinned validator."""

import json
from pathlib import Path

from .clone import ROOT
from .digests import sha256
from .failure import Failure
from .inputs_lock import PINS, SCHEMAS, schemas as pinned_digests
from .node import validate_schema


def pinned_schema(name):
    """The published schema name, refused unless it has the digest the commit pins."""
    digest = pinned_digests().get(name)
    if not digest:
        raise Failure(f"{PINS.name} pins no schema {name}: add its schema.{name}=<SHA-256> line")
    path = SCHEMAS / name
    shown = path.relative_to(ROOT)
    if not path.is_file():
        raise Failure(f"the published schema {shown} is missing from the clone: restore it (git checkout -- {shown})")
    if sha256(path) != digest:
        raise Failure(f"{shown} is not the published schema {PINS.name} pins ({digest})")
    return path


def validate(schema, files, work, *options):
    """Runs the pinned validator (with its options); returns (its output, {file: parsed document})."""
    parsed = Path(work) / "parsed.json"
    status, output = validate_schema("--published", *options, "--documents", parsed, schema, *files)
    if status != 0:
        raise Failure(f"{', '.join(Path(f).name for f in files)}: not valid against {Path(schema).name} "
                      "(the validator's output above)", output)
    return output, json.loads(parsed.read_text(encoding="utf-8"))
