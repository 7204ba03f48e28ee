"""The provenance names a commit by digest only when the tree was that
commit, and the signed statement lists what the signed bytes also come from;
reproduce takes <zip>.intoto.jsonl by name once SHA256SUMS names it, and stops
before building when a toolchain package here is not the version the
release records, naming it and where to get it."""

import json
import subprocess
import sys

import pytest

from conftest import SOURCE
from test_sign import PACKAGE

sys.path.insert(0, str(SOURCE / "tools"))
from udcrelease import provenance  # noqa: E402
from udcrelease.debian_packages import installed_version  # noqa: E402
from udcrelease.openssl_lock import LOCK, read_lock  # noqa: E402

HEAD = "0123456789abcdef0123456789abcdef01234567"


@pytest.fixture(scope="module")
def dirty():
    programs = {"upgrade-data-check.exe": "b" * 64, "upgrade-check-step.exe": "f" * 64}
    text = provenance.statement("p.zip", "a" * 64, programs, HEAD + "-dirty", "0.0.0", 1767225600, read_lock(LOCK),
                                "https://example.org/udc")
    return text, json.loads(text)


def test_a_dirty_trees_provenance_names_no_commit_digest(dirty):
    text, body = dirty
    assert "gitCommit" not in text and f"@{HEAD}" not in text and f"/{HEAD}" not in text, text
    assert HEAD in body["predicate"]["buildDefinition"]["externalParameters"].get("uncommitted", "")


def test_the_signed_statement_lists_the_signature_and_osslsigncode(dirty):
    text, _ = dirty
    programs = {"upgrade-data-check.exe": "d" * 64, "upgrade-check-step.exe": "9" * 64}
    signed = json.loads(provenance.signed_statement(text, "p.zip", "c" * 64, programs,
                                                    [("upgrade-data-check.exe.sig.pem", "e" * 64)]))
    inputs = signed["predicate"]["buildDefinition"]["resolvedDependencies"]
    assert {"name": "upgrade-data-check.exe.sig.pem", "digest": {"sha256": "e" * 64}} in inputs
    assert any(d["name"] == "osslsigncode" and d["annotations"]["version"] == installed_version("osslsigncode")
               for d in inputs)
    assert [(s["name"], s["digest"]["sha256"]) for s in signed["subject"]] == [
        ("p.zip", "c" * 64), ("upgrade-data-check.exe", "d" * 64), ("upgrade-check-step.exe", "9" * 64)]


def statement(package, version):
    """A provenance that records one toolchain package."""
    return json.dumps({"predicate": {"buildDefinition": {
        "internalParameters": {"SOURCE_DATE_EPOCH": "1767225600"},
        "resolvedDependencies": [{"name": package, "uri": f"pkg:deb/debian/{package}@{version}",
                                  "annotations": {"version": version}}]}}}) + "\n"


@pytest.fixture
def kept(tmp_path):
    """A release folder as kept beside its sources archive, its provenance
    recording a cmake that is not this machine's, and a decoy provenance
    that sorts first."""
    folder = tmp_path / "kept"
    folder.mkdir()
    (folder / "upgrade-data-check-0.0.0-sources.tar").write_text("an archive\n")
    (folder / f"{PACKAGE}.zip").write_text("a zip\n")
    (folder / f"{PACKAGE}.zip.intoto.jsonl").write_text(statement("cmake", "0.0-not-this"))
    (folder / "0-first-by-name.intoto.jsonl").write_text(statement("perl", "0.0-decoy"))
    sums = subprocess.run(["sha256sum", f"{PACKAGE}.zip", "upgrade-data-check-0.0.0-sources.tar",
                           f"{PACKAGE}.zip.intoto.jsonl"], cwd=folder, check=True, capture_output=True, text=True)
    (folder / "SHA256SUMS").write_text(sums.stdout)
    return folder


def test_reproduce_stops_for_a_toolchain_package_of_another_version(clone, refuses, kept):
    ran = refuses(clone, "reproduce", kept / "upgrade-data-check-0.0.0-sources.tar",
                  holding=f"cmake {installed_version('cmake')} here, 0.0-not-this in {PACKAGE}.zip.intoto.jsonl")
    assert "https://snapshot.debian.org/binary/cmake/" in ran.out and "decoy" not in ran.out, ran.out


def test_reproduce_refuses_a_provenance_that_is_not_the_one_sha256sums_names(clone, refuses, kept):
    (kept / f"{PACKAGE}.zip.intoto.jsonl").write_text(statement("cmake", installed_version("cmake")))
    refuses(clone, "reproduce", kept / "upgrade-data-check-0.0.0-sources.tar",
            holding="is missing or not the file it names")
