"""The winget and Scoop manifests of a package in dist/: none without a
release address; with one, valid against the published schemas; a copy with
one fault that would install the wrong thing, or never see the next release,
is refused for that fault; and Scoop finds 1.10.0 published after 1.9.0."""

import hashlib
import json
import os
import re
import shutil

import pytest

from test_sign import PACKAGE, make_dist

ADDRESS = "https://downloads.example.org/udc"
INSTALLER = "dist/winget/Tavrin.UpgradeDataCheck.installer.yaml"
SCOOP = "dist/scoop/upgrade-data-check.json"


@pytest.fixture
def dist(shared_clone):
    """A fresh dist/ in the module's copy (whose validators stay installed)."""
    shutil.rmtree(shared_clone.root / "dist", ignore_errors=True)
    make_dist(shared_clone.root)
    return shared_clone


@pytest.fixture
def good(dist):
    ran = dist.run("manifests", "dist", env={"UDC_RELEASE_BASE_URL": ADDRESS})
    assert ran.status == 0, ran.out
    return dist


def test_without_a_release_address_no_manifests_and_a_line_that_says_why(dist):
    ran = dist.run("manifests", "dist", env={"UDC_RELEASE_BASE_URL": None})
    assert ran.status == 0 and "UDC_RELEASE_BASE_URL is not set" in ran.out, ran.out
    assert not (dist.root / "dist" / "winget").exists()


def test_the_four_manifests_are_valid(good):
    ran = good.run("manifests", "--check", "dist")
    assert ran.status == 0 and ran.out.count(": valid against ") == 4, ran.out


@pytest.mark.parametrize("fault, holding", [
    ("missing", "the published schema packaging/schemas/winget-1.28.0/manifest.installer.1.28.0.json is missing"),
    ("changed", "packaging/schemas/winget-1.28.0/manifest.installer.1.28.0.json is not the published schema"),
])
def test_a_published_schema_missing_or_changed_in_the_clone(good, refuses, fault, holding):
    schema = good.root / "packaging" / "schemas" / "winget-1.28.0" / "manifest.installer.1.28.0.json"
    kept = schema.read_bytes()
    if fault == "missing":
        schema.unlink()
    else:
        schema.write_bytes(kept.replace(b'"minItems": 1', b'"minItems": 0', 1))
    try:
        refuses(good, "manifests", "--check", "dist", holding=holding)
    finally:
        schema.write_bytes(kept)


def test_a_release_address_with_a_query(dist, refuses):
    refuses(dist, "manifests", "dist", env={"UDC_RELEASE_BASE_URL": f"{ADDRESS}?x=1"},
            holding="UDC_RELEASE_BASE_URL is not an http(s) address")


def test_the_validators_lock_changed_without_its_pin(good, refuses):
    # npm's lock of the validators is an input like the others: changed
    # without its pin, it is refused by name before npm runs.
    lock = good.root / "packaging" / "sbom-check" / "package-lock.json"
    kept = lock.read_bytes()
    lock.write_bytes(b"{ " + kept[1:])
    try:
        digest = hashlib.sha256(lock.read_bytes()).hexdigest()
        refuses(good, "manifests", "--check", "dist",
                holding=f"packaging/sbom-check/package-lock.json has SHA-256 {digest}, but packaging/inputs.lock pins")
    finally:
        lock.write_bytes(kept)


# (file, the text replaced, what replaces it (a regular expression's match),
# what the refusal must hold); each changes one file of the good manifests.
FAULTS = {
    "a wrong InstallerSha256": (INSTALLER, r'InstallerSha256: "[0-9A-F]*"', 'InstallerSha256: "' + "AB" * 32 + '"',
                                "InstallerSha256 ABABABAB"),
    "no NestedInstallerType": (INSTALLER, r".*NestedInstallerType.*\n", "",
                               "a zip without a portable nested installer (NestedInstallerType: none)"),
    "a RelativeFilePath not in the zip": (INSTALLER, r'upgrade-data-check\.exe"', 'udc.exe"',
                                          f"is not in {PACKAGE}.zip"),
    "a $schema line of another version": ("dist/winget/Tavrin.UpgradeDataCheck.yaml", r"\A(.*?)1\.28\.0",
                                          r"\g<1>1.27.0", "its $schema line names version 1.27.0"),
    "an InstallerType the schema does not know": (INSTALLER, r'InstallerType: "zip"', 'InstallerType: "tarball"',
                                                  "not valid against manifest.installer.1.28.0.json"),
    "a Scoop hash that is not the zip's": (SCOOP, r'"hash": "[0-9a-f]*"', '"hash": "' + "0" * 64 + '"',
                                           "is not the SHA-256 of"),
    "a Scoop bin not in the zip": (SCOOP, r'"bin": "upgrade-data-check\.exe"', '"bin": "udc.exe"',
                                   "bin udc.exe is not in"),
    "a Scoop autoupdate that names another zip": (SCOOP, r"-\$version-windows-x86_64\.zip", "-$version-win64.zip",
                                                  "autoupdate for 0.0.0 gives"),
    "a LATEST that names another version": ("dist/scoop/LATEST", r"0\.0\.0", "0.0.1", "not the version 0.0.0"),
    "a Scoop checkver that reads the folder index": (SCOOP, r'/udc/LATEST"', '/udc/"',
                                                     f"checkver reads {ADDRESS}/, not"),
}


@pytest.mark.parametrize("fault", FAULTS)
def test_a_manifest_with_one_fault_is_refused_for_it(good, refuses, fault):
    file, pattern, replacement, holding = FAULTS[fault]
    path = good.root / file
    text = path.read_text()
    changed = re.sub(pattern, replacement, text, count=1, flags=re.DOTALL if pattern.startswith(r"\A") else 0)
    assert changed != text, f"the change to {file} changed nothing"
    path.write_text(changed)
    refuses(good, "manifests", "--check", "dist", holding=holding)


def test_scoops_checkver_finds_1_10_0_published_after_1_9_0(dist, tmp_path):
    # Published as the README says (each version's folder, then its
    # scoop/LATEST as LATEST): the address's index lists the folders in name
    # order, 1.10.0 before 1.9.0, and checkver, done as Scoop does it, must
    # still find 1.10.0.
    site = tmp_path / "site"
    for version in ("1.9.0", "1.10.0"):
        shutil.rmtree(dist.root / "dist")
        make_dist(dist.root, f"upgrade-data-check-{version}-windows-x86_64")
        ran = dist.run("manifests", "dist", env={"UDC_RELEASE_BASE_URL": f"{ADDRESS}/"})
        assert ran.status == 0, ran.out
        shutil.copytree(dist.root / "dist", site / version)
        shutil.copyfile(dist.root / "dist" / "scoop" / "LATEST", site / "LATEST")
    checkver = json.loads((site / "1.10.0" / "scoop" / "upgrade-data-check.json").read_text())["checkver"]
    path = site / checkver["url"].removeprefix(f"{ADDRESS}/")
    if checkver["url"].endswith("/"):
        # A web server's folder index, sorted by name.
        page = "".join(f'<a href="{n}/">{n}/</a>\n' for n in sorted(os.listdir(path)) if (path / n).is_dir())
    else:
        page = path.read_text()
    found = list(re.finditer(checkver["regex"], page))
    assert found, f"checkver finds nothing in {checkver['url']}"
    assert (found[-1] if checkver.get("reverse") else found[0]).group(1) == "1.10.0"
