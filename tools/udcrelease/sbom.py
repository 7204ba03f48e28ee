"""The release's CycloneDX 1.6 bill of materials: the tool, and every
component linked into the .exe with its version, SPDX licence and package URL.
Hashes are the digests of what they describe: the tool's is the .exe's, and
OpenSSL's is the libcrypto.a linked in. The source archives the build checked
are external references of type source-distribution, with their digests.

The components and their entries come from the table in components.py. The
same inputs give the same bytes (no random serial number, the commit's time)."""

import json
import re
import subprocess
import time
import uuid

from . import project
from .digests import program_digests, sha256
from .failure import Failure, say
from .zips import unpack_zip
from .components import Build, entries
from .node import validator


def make(stage, version, commit, epoch, build, openssl_facts, linked, chocolatey_package=None):
    """The bill of materials of the programs that build (a BuildConfig) made,
    as the package's folder stage holds them, as text; openssl_facts are the
    lock's, linked what linked_runtime found; chocolatey_package, the name in
    the release folder of the package that embeds the zip (by name only: that
    package holds this file)."""
    if sha256(build.openssl_dir / "lib" / "libcrypto.a") != openssl_facts["libcrypto_sha256"]:
        raise Failure(f"{build.openssl_dir}/lib/libcrypto.a is not the library packaging/inputs.lock names")
    components = entries(Build(build, openssl_facts, linked))
    tool = {
        "type": "application", "bom-ref": "upgrade-data-check", "name": "upgrade-data-check", "version": version,
        "description": project.DESCRIPTION,
        "licenses": [{"license": {"id": project.LICENCE}}],
        "purl": f"pkg:generic/upgrade-data-check@{version}",
        "hashes": [],
        "pedigree": {"commits": [{"uid": commit}]},
        **({"externalReferences": [{
            "type": "distribution", "url": chocolatey_package,
            "comment": "the Chocolatey package, beside the zip in the release folder, which embeds the zip; its "
                       "SHA-256 is in the release's SHA256SUMS"}]} if chocolatey_package else {}),
        "properties": [{"name": "upgrade-data-check:commit", "value": commit},
                       {"name": "upgrade-data-check:file", "value": "upgrade-data-check.exe"}],
    }
    bom = {
        "bomFormat": "CycloneDX",
        "specVersion": "1.6",
        "serialNumber": "",
        "version": 1,
        "metadata": {
            "timestamp": time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime(int(epoch))),
            "component": tool,
        },
        "components": [step_component(version), *components],
        "dependencies": [
            {"ref": "upgrade-data-check", "dependsOn": ["upgrade-check-step", *(c["bom-ref"] for c in components
                                                                               if c["bom-ref"] != "sqlite")]},
            # The step program links the C++ runtime and the JSON library, not the store library.
            {"ref": "upgrade-check-step", "dependsOn": [c["bom-ref"] for c in components
                                                        if c["bom-ref"] not in ("sqlite", "sqlcipher", "openssl")]},
            {"ref": "sqlcipher", "dependsOn": ["sqlite", "openssl"]},
        ] + [{"ref": c["bom-ref"], "dependsOn": []} for c in components if c["bom-ref"] not in ("sqlcipher",)],
    }
    return with_programs(dump(bom), program_digests(stage))


def step_component(version):
    """The step program, shipped beside the tool: its own entry, with its digest."""
    return {"type": "application", "bom-ref": "upgrade-check-step", "name": "upgrade-check-step", "version": version,
            "description": project.STEP_DESCRIPTION, "licenses": [{"license": {"id": project.LICENCE}}],
            "purl": f"pkg:generic/upgrade-check-step@{version}", "hashes": [],
            "properties": [{"name": "upgrade-data-check:file", "value": project.STEP_PROGRAM}]}


def dump(bom):
    return json.dumps(bom, indent=2, ensure_ascii=False) + "\n"


def with_programs(text, digests):
    """The bill of materials text with each program's digest set from digests
    ({file: SHA-256}), and the serial number that follows from them (the same
    release always gets the same one). Signing uses it too: a signed program
    has its own digest."""
    bom = json.loads(text)
    tool = bom["metadata"]["component"]
    version, commit = tool["version"], tool["pedigree"]["commits"][0]["uid"]
    tool["hashes"] = [{"alg": "SHA-256", "content": digests[project.TOOL]}]
    step = next(c for c in bom["components"] if c["bom-ref"] == "upgrade-check-step")
    step["hashes"] = [{"alg": "SHA-256", "content": digests[project.STEP_PROGRAM]}]
    named = "/".join(digests[name] for name in project.PROGRAMS)
    bom["serialNumber"] = f"urn:uuid:{uuid.uuid5(uuid.NAMESPACE_URL, f'upgrade-data-check/{version}/{commit}/{named}')}"
    return dump(bom)


# ---- Checking a release zip's bill of materials -------------------------------------------------

def holds_string(data, text):
    """Whether data holds text as a whole printable string, as strings(1) would show it."""
    return re.search(rb"(?<![\x20-\x7e])" + re.escape(text.encode()) + rb"(?![\x20-\x7e])", data) is not None


def check(zip_path, commit, work):
    """Checks the bill of materials in a release zip: valid CycloneDX 1.6,
    naming the commit, the digests of the two programs beside it in the zip,
    and the OpenSSL, SQLCipher and SQLite versions that the tool really contains."""
    top = unpack_zip(zip_path, work)
    bom_path, exe_path = top / "upgrade-data-check.cdx.json", top / "upgrade-data-check.exe"
    if not (bom_path.is_file() and exe_path.is_file()):
        raise Failure(f"{zip_path} holds no upgrade-data-check.cdx.json and upgrade-data-check.exe")
    if subprocess.run(["node", str(validator()), str(bom_path)], stdout=subprocess.DEVNULL).returncode != 0:
        raise Failure(f"{zip_path}'s bill of materials is not valid CycloneDX 1.6")
    bom = json.loads(bom_path.read_text(encoding="utf-8"))
    versions = {c["bom-ref"]: c["version"] for c in bom["components"]}
    tool = bom["metadata"]["component"]
    named_exe = [h["content"] for h in tool.get("hashes", []) if h["alg"] == "SHA-256"]
    named_commit = tool["pedigree"]["commits"][0]["uid"]
    if named_commit != commit:
        raise Failure(f"it names commit {named_commit}, not {commit}")
    actual_exe = sha256(exe_path)
    if named_exe != [actual_exe]:
        raise Failure(f"it gives the .exe SHA-256 {' '.join(named_exe) or 'none'}, but the zip's .exe has {actual_exe}")
    step_path = top / project.STEP_PROGRAM
    steps = [c for c in bom["components"] if c["bom-ref"] == "upgrade-check-step"]
    named_step = [h["content"] for c in steps for h in c.get("hashes", []) if h["alg"] == "SHA-256"]
    actual_step = sha256(step_path) if step_path.is_file() else "none (it is missing)"
    if named_step != [actual_step]:
        raise Failure(f"it gives {project.STEP_PROGRAM} the SHA-256 {' '.join(named_step) or 'none'}, but the zip's "
                      f"has {actual_step}")
    data = exe_path.read_bytes()
    if not re.search(rb"OpenSSL " + re.escape(versions["openssl"].encode()) + rb" ", data):
        held = re.search(rb"OpenSSL 3\.[0-9.]+ ", data)
        raise Failure(f"it names OpenSSL {versions['openssl']}, but the .exe holds {held.group().decode() if held else 'none'}")
    for name in ("sqlite", "sqlcipher"):
        if not holds_string(data, versions[name]):
            raise Failure(f"it names {name} {versions[name]}, which the .exe does not hold")
    say("check-sbom", f"valid CycloneDX 1.6; the zip's .exe {actual_exe[:12]}, its step program {actual_step[:12]}, OpenSSL {versions['openssl']}, "
        f"SQLCipher {versions['sqlcipher']}, SQLite {versions['sqlite']}, commit {commit[:12]}")
