"""The pinned Node validators: the CycloneDX project's validator and schema
library, and Ajv for the manifests and the provenance, at the versions
packaging/sbom-check/package-lock.json pins (itself pinned by its digest in
packaging/inputs.lock), installed under build/."""

import subprocess

from .clone import ROOT
from .failure import Failure
from .inputs_lock import check_validators_lock

VALIDATOR = ROOT / "packaging" / "sbom-check"


def validator():
    """The CycloneDX project's validator and schema library, at the versions
    packaging/sbom-check/package-lock.json pins, installed under build/."""
    tools = ROOT / "build" / "sbom-check"
    lock = check_validators_lock().read_bytes()
    installed = tools / "package-lock.json"
    if not (installed.is_file() and installed.read_bytes() == lock and (tools / "node_modules").is_dir()):
        subprocess.run(["rm", "-rf", str(tools)], check=True)
        tools.mkdir(parents=True)
        for name in ("package.json", "package-lock.json"):
            (tools / name).write_bytes((VALIDATOR / name).read_bytes())
        result = subprocess.run(["npm", "ci", "--ignore-scripts", "--no-audit", "--no-fund", "--loglevel=error"],
                                cwd=tools, stdout=subprocess.DEVNULL)
        if result.returncode != 0:
            raise Failure("npm ci of the CycloneDX validator failed")
    for script in VALIDATOR.glob("*.mjs"):
        (tools / script.name).write_bytes(script.read_bytes())
    return tools / "validate.mjs"


def validate_schema(*args):
    """validate-schema.mjs with args: (status, its output)."""
    result = subprocess.run(["node", str(validator().with_name("validate-schema.mjs")), *map(str, args)],
                            capture_output=True, text=True)
    return result.returncode, result.stdout + result.stderr
