"""Signing on small inputs: a package of uncommitted changes and a missing,
empty or malformed SHA256SUMS are refused before anything is signed; a failed
signing leaves the last dist/signed/ as it was; a signature that does not
chain to the CAs it is checked against is refused with its cause and what to
do."""

import subprocess
import zipfile

import pytest

from package_check import throwaway_certificate

PACKAGE = "upgrade-data-check-0.0.0-windows-x86_64"


def make_dist(root, name=PACKAGE, folder=None):
    """dist/ as `package` leaves it for the zip name (its folder inside: folder,
    else the name), the .exe a stand-in (signing fails before it is read as a
    program), and an earlier signing beside it."""
    folder = folder or name
    dist = root / "dist"
    (dist / "signed").mkdir(parents=True)
    bom = '{"metadata":{"timestamp":"2026-01-01T00:00:00Z"}}\n'
    with zipfile.ZipFile(dist / f"{name}.zip", "w") as archive:
        archive.writestr(f"{folder}/upgrade-data-check.cdx.json", bom)
        archive.writestr(f"{folder}/upgrade-data-check.exe", "not a program\n")
    (dist / "upgrade-data-check.cdx.json").write_text(bom)
    sums = subprocess.run(["sha256sum", f"{name}.zip", "upgrade-data-check.cdx.json"], cwd=dist, check=True,
                          capture_output=True, text=True).stdout
    (dist / "SHA256SUMS").write_text(sums)
    (dist / "signed" / "upgrade-data-check.exe.sig.pem").write_text("published signature\n")
    return dist


@pytest.fixture(scope="module")
def certificate(tmp_path_factory):
    """The package check's throwaway certificate, its password in "password",
    and a wrong one beside it."""
    folder = tmp_path_factory.mktemp("certificate")
    throwaway_certificate(folder)
    (folder / "wrong").write_text("wrong\n")
    return folder


def sign(clone, certificate):
    return clone.run("sign", "--pkcs12", certificate / "cert.p12", "--password-file", certificate / "wrong")


def no_file_beside(dist):
    return sorted(p.name for p in dist.iterdir()) == sorted(
        ["signed", f"{PACKAGE}.zip", "SHA256SUMS", "upgrade-data-check.cdx.json"])


@pytest.mark.parametrize("fault, holding", [
    ("dirty", "was packaged from uncommitted changes (-dirty)"),
    ("empty", "lists no file: it checks nothing"),
    ("malformed", "line 1 is not"),
    ("outside", "line 1 is not"),
    ("other folder", "line 1 is not"),
    ("chocolatey parent", "line 1 is not"),
    ("twice", "line 2 names"),
    ("missing", "lists, is missing"),
], ids=["signing a -dirty package", "an empty SHA256SUMS", "a malformed SHA256SUMS line",
        "a SHA256SUMS line naming a file outside dist/",
        "a SHA256SUMS line naming a file in a folder other than chocolatey/", "a SHA256SUMS line naming chocolatey/..",
        "a SHA256SUMS naming a file twice",
        "a file SHA256SUMS lists is missing"])
def test_refused_before_anything_is_signed(clone, certificate, fault, holding):
    dist = make_dist(clone.root, f"{PACKAGE}-dirty" if fault == "dirty" else PACKAGE, PACKAGE)
    sums = dist / "SHA256SUMS"
    lines = sums.read_text().splitlines(True)
    if fault == "empty":
        sums.write_text("")
    elif fault == "malformed":
        sums.write_text("not a digest line\n")
    elif fault == "outside":
        sums.write_text(lines[0].split("  ")[0] + "  ../outside.zip\n" + lines[1])
    elif fault == "other folder":
        sums.write_text(lines[0].split("  ")[0] + "  winget/" + lines[0].split("  ")[1] + lines[1])
    elif fault == "chocolatey parent":
        sums.write_text(lines[0].split("  ")[0] + "  chocolatey/..\n" + lines[1])
    elif fault == "twice":
        sums.write_text(lines[0] + lines[0])
    elif fault == "missing":
        (dist / "upgrade-data-check.cdx.json").unlink()
    ran = sign(clone, certificate)
    assert ran.status == 1 and ran.last.startswith("release sign: ") and holding in ran.last, ran.out
    assert (dist / "signed" / "upgrade-data-check.exe.sig.pem").read_text() == "published signature\n"


def test_a_failed_signing_leaves_dist_signed_as_it_was(clone, certificate):
    dist = make_dist(clone.root)
    ran = sign(clone, certificate)
    assert ran.status == 1 and ran.last.startswith("release sign: ") and "Traceback" not in ran.out, ran.out
    assert (dist / "signed" / "upgrade-data-check.exe.sig.pem").read_text() == "published signature\n"
    assert no_file_beside(dist), sorted(p.name for p in dist.iterdir())


@pytest.fixture(scope="module")
def tiny_exe(tmp_path_factory):
    exe = tmp_path_factory.mktemp("tiny") / "tiny.exe"
    subprocess.run(["x86_64-w64-mingw32-gcc", "-x", "c", "-", "-o", exe], input="int main(void) { return 0; }",
                   text=True, check=True)
    return exe


def test_a_signature_by_a_self_signed_certificate_without_cafile(clone, refuses, certificate, tiny_exe, tmp_path):
    signed = tmp_path / "tiny-signed.exe"
    ran = refuses(clone, "sign-exe", "--pkcs12", certificate / "cert.p12", "--password-file", certificate / "password",
                  tiny_exe, signed, holding="self-signed certificate: name the CA certificate")
    # Short: the cause and what to do, without osslsigncode's report; no signed file left.
    assert len(ran.out.splitlines()) <= 2 and "--cafile FILE" in ran.out, ran.out
    assert not signed.exists()


def test_with_cafile_naming_its_ca_it_signs(clone, certificate, tiny_exe, tmp_path):
    signed = tmp_path / "tiny-signed.exe"
    ran = clone.run("sign-exe", "--pkcs12", certificate / "cert.p12", "--password-file", certificate / "password",
                    "--cafile", certificate / "cert.pem", tiny_exe, signed)
    assert ran.status == 0 and signed.stat().st_size > 0, ran.out
