"""The Chocolatey package of a release: the same bytes from the same zip in
any folder, the parts a feed and Chocolatey expect, a .nuspec valid against
Chocolatey's published schema (and one without its id refused), a package
that NuGet's own reader reads back, the offline check that verify makes of
it, the signer's subject in the form its script compares, and its install
script under PowerShell 7."""

import hashlib
import json
import os
import shutil
import subprocess
import sys
import zipfile

import pytest

from conftest import SOURCE
from test_sign import PACKAGE

sys.path.insert(0, str(SOURCE / "tools"))
from udcrelease import authenticode, chocolatey  # noqa: E402
from udcrelease.failure import Failure  # noqa: E402

EPOCH = 1767225600
PUBLISHER = "CN=Example Publisher, O=Example, C=DE"


def release_folder(folder, version="1.2.3"):
    """A folder with a release zip of the version (stand-in content)."""
    folder.mkdir(parents=True)
    name = f"upgrade-data-check-{version}-windows-x86_64.zip"
    with zipfile.ZipFile(folder / name, "w") as archive:
        archive.writestr(f"{name.removesuffix('.zip')}/upgrade-data-check.exe", "not a program\n")
        archive.writestr(f"{name.removesuffix('.zip')}/LICENSE", (SOURCE / "LICENSE").read_bytes())
    return folder, name


def made(folder, publisher="", **addresses):
    folder, name = release_folder(folder)
    return chocolatey.write(folder, name, SOURCE / "LICENSE", EPOCH, publisher, **addresses)


def test_the_same_release_gives_the_same_package_in_any_folder(tmp_path):
    a = made(tmp_path / "a" / "dist", project_url="https://example.org/udc")
    b = made(tmp_path / "elsewhere" / "other name", project_url="https://example.org/udc")
    assert a.name == b.name == "upgrade-data-check.1.2.3.nupkg"
    assert a.read_bytes() == b.read_bytes()
    assert made(tmp_path / "signed", PUBLISHER).read_bytes() != a.read_bytes()


def test_the_package_holds_the_zip_the_script_the_legal_files_and_its_parts(tmp_path):
    nupkg = made(tmp_path / "dist")
    digest = hashlib.sha256((tmp_path / "dist" / "upgrade-data-check-1.2.3-windows-x86_64.zip").read_bytes()).hexdigest()
    with zipfile.ZipFile(nupkg) as archive:
        names = archive.namelist()
        script = archive.read(chocolatey.INSTALL).decode()
        verification = archive.read("legal/VERIFICATION.txt").decode()
    properties = [n for n in names if n.startswith("package/services/metadata/core-properties/")]
    assert len(properties) == 1 and properties[0].endswith(".psmdcp")
    assert sorted(set(names) - set(properties)) == sorted([
        "[Content_Types].xml", "_rels/.rels", "upgrade-data-check.nuspec", f"tools/{PACKAGE.replace('0.0.0', '1.2.3')}.zip",
        "tools/chocolateyInstall.ps1", "legal/VERIFICATION.txt", "legal/LICENSE.txt"])
    assert f"$expected = '{digest}'" in script and "$publisher = ''" in script
    assert digest in verification and "not signed" in verification
    assert script.isascii()


def test_a_signed_releases_script_names_its_publisher(tmp_path):
    nupkg = made(tmp_path / "dist", "CN=O'Brien & Co")
    with zipfile.ZipFile(nupkg) as archive:
        script = archive.read(chocolatey.INSTALL).decode()
    # A single-quoted PowerShell string: the quote doubled, nothing expanded.
    assert "$publisher = 'CN=O''Brien & Co'" in script
    assert "foreach ($file in 'upgrade-data-check.exe', 'upgrade-check-step.exe') {" in script


def test_a_script_that_names_a_publisher_outside_ascii_has_a_byte_order_mark(tmp_path):
    with zipfile.ZipFile(made(tmp_path / "dist", "CN=Zürich Ä GmbH")) as archive:
        script = archive.read(chocolatey.INSTALL)
    assert script.startswith(b"\xef\xbb\xbf") and "$publisher = 'CN=Zürich Ä GmbH'" in script[3:].decode()


def test_a_package_of_uncommitted_changes_goes_to_no_feed(tmp_path):
    folder, _ = release_folder(tmp_path / "dist", "1.2.3")
    dirty = "upgrade-data-check-1.2.3-windows-x86_64-dirty.zip"
    shutil.copyfile(folder / "upgrade-data-check-1.2.3-windows-x86_64.zip", folder / dirty)
    assert chocolatey.write(folder, dirty, SOURCE / "LICENSE", EPOCH) is None


def test_the_nuspec_is_valid_against_chocolateys_schema(tmp_path):
    said = chocolatey.check_nuspec(made(tmp_path / "dist", project_url="https://example.org/udc",
                                        source_url="https://example.org/udc/source"))
    assert said.count("upgrade-data-check.nuspec validates") == 1, said


def test_a_nuspec_without_its_id_is_refused(tmp_path, monkeypatch):
    real = chocolatey.nuspec
    monkeypatch.setattr(chocolatey, "nuspec", lambda *args: real(*args).replace(
        "    <id>upgrade-data-check</id>\n", ""))
    with pytest.raises(Failure, match="not valid against nuspec.chocolatey.xsd") as refused:
        chocolatey.check_nuspec(made(tmp_path / "dist"))
    assert "id" in refused.value.details, refused.value.details


# ---- What verify checks of a published package, offline ------------------------------------------

def rewritten(nupkg, part, data):
    """nupkg with one part's bytes replaced."""
    with zipfile.ZipFile(nupkg) as source:
        parts = {n: source.read(n) for n in source.namelist()}
    parts[part] = data
    with zipfile.ZipFile(nupkg, "w") as target:
        for name, value in parts.items():
            target.writestr(name, value)


def test_the_offline_check_passes_what_the_release_program_wrote(tmp_path):
    for publisher in ("", PUBLISHER):
        nupkg = made(tmp_path / (publisher and "signed" or "unsigned"), publisher)
        said = chocolatey.check(nupkg.parents[1], f"chocolatey/{nupkg.name}", "upgrade-data-check-1.2.3-windows-x86_64.zip",
                                publisher)
        assert said.startswith(f"chocolatey/{nupkg.name} embeds the zip"), said


ZIP = "upgrade-data-check-1.2.3-windows-x86_64.zip"


@pytest.mark.parametrize("fault, holding", [
    ("zip", f"does not embed {ZIP} as published"),
    ("publisher", "is not the one for"),
    ("unsigned script", "is not the one for"),
    ("licence", "legal/LICENSE.txt is missing or is not the zip's LICENSE"),
    ("version", "is not named for"),
    ("nuspec", "upgrade-data-check.nuspec does not give version 1.2.3"),
    ("not a zip", "is not a zip"),
], ids=["a release zip other than the embedded one", "a script naming another publisher",
        "the unsigned package's script in a signed release", "another licence", "another version's name",
        "a .nuspec of another version", "a package that is not a zip"])
def test_the_offline_check_refuses_a_package_that_is_not_the_releases(tmp_path, fault, holding):
    nupkg = made(tmp_path / "dist", "" if fault == "unsigned script" else PUBLISHER)
    folder, name = tmp_path / "dist", f"chocolatey/{nupkg.name}"
    if fault == "zip":
        with (folder / ZIP).open("ab") as f:
            f.write(b"\0")
    elif fault == "licence":
        rewritten(nupkg, "legal/LICENSE.txt", b"another licence\n")
    elif fault == "version":
        name = "chocolatey/upgrade-data-check.1.2.4.nupkg"
        shutil.copyfile(nupkg, folder / name)
    elif fault == "nuspec":
        with zipfile.ZipFile(nupkg) as source:
            text = source.read(chocolatey.NUSPEC).replace(b"<version>1.2.3<", b"<version>1.2.4<")
        rewritten(nupkg, chocolatey.NUSPEC, text)
    elif fault == "not a zip":
        nupkg.write_bytes(b"not a zip\n")
    publisher = "CN=Someone Else" if fault == "publisher" else PUBLISHER
    with pytest.raises(Failure) as refused:
        chocolatey.check(folder, name, ZIP, publisher)
    assert holding in str(refused.value), str(refused.value)


# The signer's subject from osslsigncode's form to Windows', which the script
# compares with; the get steps' Bash form turns it the same way.
SUBJECTS = [
    ("/CN=upgrade-data-check test signer", "CN=upgrade-data-check test signer"),
    ("/C=US/ST=Washington/L=Redmond/O=udc test, Inc./CN=udc test publisher (CI)",
     'CN=udc test publisher (CI), O="udc test, Inc.", L=Redmond, S=Washington, C=US'),
    ('/emailAddress=ops@example.org/CN=Say "hi"', 'CN="Say ""hi""", E=ops@example.org'),
    ("/O= padded /CN=a+b", 'CN="a+b", O=" padded "'),
]


@pytest.mark.parametrize("subject, shown", SUBJECTS, ids=[s for s, _ in SUBJECTS])
def test_a_signers_subject_as_windows_shows_it(subject, shown):
    assert authenticode.windows_subject(subject) == shown
    # The Bash get step's rule, run on the same subject.
    text = (SOURCE / "get" / "get.sh").read_text()
    program = text[text.index("awk -F/ '") + len("awk -F/ '"):text.index("}')", text.index("awk -F/ '")) + 1]
    bash = subprocess.run(["awk", "-F/", program], input=subject.removeprefix("/") + "\n", capture_output=True,
                          text=True, check=True)
    assert bash.stdout == shown


@pytest.fixture(scope="module")
def dotnet_env(tmp_path_factory):
    """The environment of the .NET programs started here: their temporary files
    (NuGet's scratch folder, MSBuild's and PowerShell's) in the test's folder,
    which goes with it, and no build server left running."""
    return dict(os.environ, TMPDIR=str(tmp_path_factory.mktemp("dotnet-tmp")), DOTNET_CLI_TELEMETRY_OPTOUT="1",
                DOTNET_NOLOGO="1", MSBUILDDISABLENODEREUSE="1", POWERSHELL_TELEMETRY_OPTOUT="1",
                POWERSHELL_UPDATECHECK="Off")


@pytest.fixture(scope="module")
def nuget_reader(tmp_path_factory, dotnet_env):
    """tests/chocolatey/read_nupkg, NuGet.Packaging's reader, built outside the clone."""
    artifacts = tmp_path_factory.mktemp("read_nupkg")
    project = SOURCE / "tests" / "chocolatey" / "read_nupkg" / "ReadNupkg.csproj"
    built = subprocess.run(["dotnet", "build", str(project), "-nologo", "-v", "q", "--disable-build-servers",
                            "--artifacts-path", str(artifacts)], capture_output=True, text=True, env=dotnet_env)
    assert built.returncode == 0, built.stdout + built.stderr
    dll = artifacts / "bin" / "ReadNupkg" / "debug" / "ReadNupkg.dll"
    assert dll.is_file(), sorted(str(p) for p in artifacts.rglob("*.dll"))
    return dll


def test_nugets_reader_reads_the_package_back(tmp_path, nuget_reader, dotnet_env):
    nupkg = made(tmp_path / "dist", project_url="https://example.org/udc")
    read = subprocess.run(["dotnet", str(nuget_reader), str(nupkg)], capture_output=True, text=True, env=dotnet_env)
    assert read.returncode == 0, read.stdout + read.stderr
    lines = read.stdout.splitlines()
    assert lines[:4] == ["id upgrade-data-check", "version 1.2.3", "authors The upgrade-data-check developers",
                         "license MIT"], read.stdout
    files = [line.removeprefix("file ") for line in lines[4:]]
    assert "tools/chocolateyInstall.ps1" in files and "upgrade-data-check.nuspec" in files
    assert "tools/upgrade-data-check-1.2.3-windows-x86_64.zip" in files and "legal/VERIFICATION.txt" in files, files


def test_nugets_reader_refuses_a_package_without_a_nuspec(tmp_path, nuget_reader, dotnet_env):
    broken = tmp_path / "broken.nupkg"
    with zipfile.ZipFile(made(tmp_path / "dist")) as source, zipfile.ZipFile(broken, "w") as target:
        for name in source.namelist():
            if name != chocolatey.NUSPEC:
                target.writestr(name, source.read(name))
    read = subprocess.run(["dotnet", str(nuget_reader), str(broken)], capture_output=True, text=True, env=dotnet_env)
    assert read.returncode == 1 and "NuGet cannot read" in read.stderr, read.stdout + read.stderr


# ---- The install script, under PowerShell 7 with Chocolatey's helpers as stand-ins ----------------

HARNESS = r"""param($Script, $Signatures)
# Chocolatey's helpers, as stand-ins that record their calls; Windows'
# Get-AuthenticodeSignature answers from the case's table.
$ErrorActionPreference = 'Stop'
$calls = New-Object System.Collections.Generic.List[string]
$table = Get-Content -LiteralPath $Signatures -Raw | ConvertFrom-Json
function Get-ChocolateyUnzip($FileFullPath, $Destination) {
  $calls.Add("Get-ChocolateyUnzip $(Split-Path -Leaf $FileFullPath)")
  Expand-Archive -LiteralPath $FileFullPath -DestinationPath $Destination
  $Destination }
function Get-AuthenticodeSignature([string]$LiteralPath) {
  # As the package's folder names it, in Windows' form (PowerShell here joins paths with /).
  $name = ($LiteralPath -replace '^.*-windows-x86_64[\\/]', '') -replace '/', '\'
  $calls.Add("Get-AuthenticodeSignature $name")
  $answer = $table.$name
  [pscustomobject]@{ Status = $answer.Status; SignerCertificate = [pscustomobject]@{ Subject = $answer.Subject } } }
try { & $Script; [Console]::Out.WriteLine("installed") }
catch { [Console]::Error.WriteLine($_.Exception.Message); $status = 1 }
finally { $calls | Set-Content -LiteralPath calls.txt }
exit $status
"""
SIGNED_FILES = ["upgrade-data-check.exe", "upgrade-check-step.exe"]


@pytest.fixture(scope="module")
def pwsh(dotnet_env):
    """The PowerShell the clone's tool manifest pins, started directly."""
    found = subprocess.run(["dotnet", "tool", "run", "pwsh", "--", "-NoLogo", "-NoProfile", "-NonInteractive",
                            "-Command", "[System.Reflection.Assembly]::GetEntryAssembly().Location"],
                           cwd=SOURCE, capture_output=True, text=True, env=dotnet_env)
    assert found.returncode == 0, found.stdout + found.stderr
    return found.stdout.strip(), dotnet_env


def install(pwsh, tmp_path, publisher="", signatures=None, change_a_byte=False):
    """Unpacks the package as Chocolatey does and runs its install script;
    returns (status, the last line, the tools folder, the recorded calls)."""
    name = "upgrade-data-check-1.2.3-windows-x86_64"
    folder = tmp_path / "release"
    folder.mkdir()
    with zipfile.ZipFile(folder / f"{name}.zip", "w") as archive:
        for inside in ["upgrade-data-check.exe", "upgrade-check-step.exe", "LICENSE"]:
            archive.writestr(f"{name}/{inside}", f"{inside}\n")
    nupkg = chocolatey.write(folder, f"{name}.zip", SOURCE / "LICENSE", EPOCH, publisher)
    package = tmp_path / "lib" / "upgrade-data-check"
    with zipfile.ZipFile(nupkg) as archive:
        archive.extractall(package)
    tools = package / "tools"
    if change_a_byte:
        data = bytearray((tools / f"{name}.zip").read_bytes())
        data[len(data) // 2] ^= 1
        (tools / f"{name}.zip").write_bytes(bytes(data))
    (tmp_path / "harness.ps1").write_text(HARNESS)
    (tmp_path / "signatures.json").write_text(json.dumps(signatures or {}))
    dll, env = pwsh
    ran = subprocess.run(["dotnet", "exec", dll, "-NoLogo", "-NoProfile", "-NonInteractive", "-File",
                          str(tmp_path / "harness.ps1"), str(tools / "chocolateyInstall.ps1"),
                          str(tmp_path / "signatures.json")], cwd=tmp_path, capture_output=True, text=True, env=env)
    lines = (ran.stdout + ran.stderr).strip().splitlines()
    calls = (tmp_path / "calls.txt").read_text().splitlines() if (tmp_path / "calls.txt").is_file() else []
    return ran.returncode, lines[-1] if lines else "", tools, calls


def left_in(tools):
    return sorted(str(p.relative_to(tools)) for p in tools.rglob("*") if p.is_file())


def all_signed_by(subject, exe_status="Valid", exe_subject=None):
    table = {f: {"Status": "Valid", "Subject": subject} for f in SIGNED_FILES}
    table["upgrade-data-check.exe"] = {"Status": exe_status, "Subject": exe_subject or subject}
    return table


def test_install_an_unsigned_release(pwsh, tmp_path):
    status, last, tools, calls = install(pwsh, tmp_path)
    assert (status, last) == (0, "installed")
    assert left_in(tools) == sorted(["chocolateyInstall.ps1"] + [
        f"upgrade-data-check-1.2.3-windows-x86_64/{f}" for f in
        ["upgrade-data-check.exe", "upgrade-check-step.exe", "LICENSE"]])
    assert calls == ["Get-ChocolateyUnzip upgrade-data-check-1.2.3-windows-x86_64.zip"]


@pytest.mark.parametrize("publisher", [PUBLISHER, "CN=Zürich Ä GmbH"], ids=["ASCII", "outside ASCII"])
def test_install_a_signed_release_by_its_publisher(pwsh, tmp_path, publisher):
    status, last, tools, calls = install(pwsh, tmp_path, publisher, all_signed_by(publisher))
    assert (status, last) == (0, "installed")
    assert "upgrade-data-check-1.2.3-windows-x86_64/upgrade-data-check.exe" in left_in(tools)
    assert calls[1:] == [f"Get-AuthenticodeSignature {f}" for f in SIGNED_FILES]


@pytest.mark.parametrize("publisher, signatures, change, last", [
    ("", None, True, "upgrade-data-check: the embedded zip's SHA-256 is "),
    (PUBLISHER, all_signed_by(PUBLISHER, exe_subject="CN=Someone Else"), False,
     f"upgrade-data-check: upgrade-data-check.exe is not signed by {PUBLISHER}: signed by CN=Someone Else"),
    (PUBLISHER, all_signed_by(PUBLISHER, exe_status="NotSigned"), False,
     "upgrade-data-check: upgrade-data-check.exe: signature: NotSigned"),
], ids=["a zip with one byte changed", "a signer of another name", "an unsigned .exe in a signed release"])
def test_install_stops_with_one_line_and_leaves_nothing_to_shim(pwsh, tmp_path, publisher, signatures, change, last):
    status, said, tools, calls = install(pwsh, tmp_path, publisher, signatures, change)
    assert status == 1 and said.startswith(last), said
    # No .exe anywhere under tools/ (so Chocolatey shims nothing), and no zip left to unpack later.
    assert left_in(tools) == ["chocolateyInstall.ps1"], left_in(tools)
    if change:
        assert calls == [], "the zip was unpacked before its digest was checked"
