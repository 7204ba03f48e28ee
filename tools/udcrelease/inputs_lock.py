"""packaging/inputs.lock: every input that a build or a release fetches,
named once with its SHA-256, one "key=value" a line. lines() is the one
reader of the file; each section's reader takes its lines from it.

  sqlcipher.*      the store library's npm tarball, and the digests of the
                   amalgamation it carries before and after our patches
                   (cmake/Sqlcipher.cmake reads these lines too)
  schema.<path>    a published schema (of the manifests, the CI templates, the JUnit
                   reports), by its path in the schemas folder, packaging/schemas/
  schema-licence.<path>
                   the licence a schema comes with, in the same folder
  validators.lock  npm's lock of the Node validators, by its digest
  the rest         the OpenSSL release the Windows build links, which
                   `scripts/release openssl bump` writes (openssl_lock.py reads it)"""

import re
from pathlib import Path

from .clone import ROOT
from .digests import sha256
from .failure import Failure

PINS = ROOT / "packaging" / "inputs.lock"
# The published schemas, in the clone as they were published.
SCHEMAS = ROOT / "packaging" / "schemas"
# The sections other than OpenSSL's, by the prefix of their keys.
SECTIONS = ("sqlcipher.", "schema.", "schema-licence.", "validators.")
SQLCIPHER_KEYS = ("package", "version", "tarball", "source_sha256", "patched_sha256", "reference_sha256")
DIGEST = re.compile(r"[0-9a-f]{64}")


def lines(path=PINS, refused="not a key=value line"):
    """Every key=value line of the file, as (line number, key, value); a line
    that is neither that, nor empty, nor a comment is refused with refused."""
    for number, line in enumerate(Path(path).read_text(encoding="utf-8").splitlines(), 1):
        if line.strip() and not line.startswith("#"):
            key, sep, value = line.partition("=")
            if not sep:
                raise Failure(f"{path}:{number}: {refused}: {line}")
            yield number, key, value


def section(prefix, path=PINS):
    return {key.removeprefix(prefix): value for _, key, value in lines(path) if key.startswith(prefix)}


def digest_of(value, what):
    if not DIGEST.fullmatch(value):
        raise Failure(f"{PINS.name}: {what} is not a SHA-256 digest: {value!r}")
    return value


def sqlcipher():
    """The store library's pins: package, version, tarball (its file name),
    tarball_sha256, source_sha256, patched_sha256, reference_sha256 (the
    benchmark's reference build)."""
    pins = section("sqlcipher.")
    absent = [key for key in SQLCIPHER_KEYS if key not in pins]
    if absent:
        raise Failure(f"{PINS} has no {', '.join('sqlcipher.' + key for key in absent)} line")
    pins["tarball"], _, tarball_sha = pins["tarball"].partition(" ")
    pins["tarball_sha256"] = digest_of(tarball_sha, "sqlcipher.tarball's digest")
    for key in ("source_sha256", "patched_sha256", "reference_sha256"):
        digest_of(pins[key], f"sqlcipher.{key}")
    return pins


def schemas():
    """{a schema's path in the schemas folder: its SHA-256}."""
    pinned = {name: digest_of(digest, f"schema.{name}") for name, digest in section("schema.").items()}
    if not pinned:
        raise Failure(f"{PINS} pins no manifest schema (schema.<path>=<SHA-256> lines)")
    return pinned


def schema_files():
    """{the path in the schemas folder of every file the lock pins there, the
    schemas and their licences: its SHA-256}."""
    licences = {name: digest_of(digest, f"schema-licence.{name}")
                for name, digest in section("schema-licence.").items()}
    return schemas() | licences


def check_validators_lock():
    """npm's lock of the validators, refused unless it has its pinned digest."""
    name, _, digest = section("validators.").get("lock", "").partition(" ")
    if not name:
        raise Failure(f"{PINS} has no validators.lock line")
    actual = sha256(ROOT / name)
    if actual != digest_of(digest, "validators.lock's digest"):
        raise Failure(f"{name} has SHA-256 {actual}, but {PINS.relative_to(ROOT)} pins {digest}: a changed lock "
                      f"of the validators is a changed input; write its digest in validators.lock")
    return ROOT / name
