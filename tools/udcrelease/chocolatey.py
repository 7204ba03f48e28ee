"""The Chocolatey package of a release, for an internal feed:
chocolatey/upgrade-data-check.<version>.nupkg, which embeds the release zip.

  upgrade-data-check.nuspec      id, version, authors, addresses, licence, description, tags
  tools/<zip>                    the release zip, as published
  tools/chocolateyInstall.ps1    checks the zip's SHA-256 (and, for a signed release, each signed
                                 file's signature and signer) before it unpacks; Chocolatey shims
                                 the unpacked .exe as upgrade-data-check
  legal/VERIFICATION.txt         the digests, and how to check them by hand
  legal/LICENSE.txt              the tool's licence

Written with our own zip writer, in a fixed order with the package's time and
with part names that depend only on the content, so that the same release
gives the same bytes (`choco pack` names one part with a fresh GUID)."""

import hashlib
import re
import subprocess
import tempfile
import time
import zipfile
from pathlib import Path
from xml.sax.saxutils import escape

from . import project
from .clone import ROOT
from .failure import Failure
from .release_folder import CHOCOLATEY, SIGNED
from .schemas import pinned_schema

NUSPEC_NAMESPACE = "http://schemas.microsoft.com/packaging/2015/06/nuspec.xsd"
# Chocolatey's fork of NuGet's schema, by its path in the schemas folder: its
# extra fields (packageSourceUrl) are not in NuGet's. NuGet's own reader is
# the test that NuGet reads the package.
NUSPEC_SCHEMAS = ("nuspec/nuspec.chocolatey.xsd",)
NUSPEC = f"{project.NAME}.nuspec"
INSTALL = "tools/chocolateyInstall.ps1"
TAGS = "upgrade-data-check tavrin ci upgrade sqlcipher portable"


def package_file(version):
    """The .nupkg's name, as Chocolatey and NuGet name a package file."""
    return f"{project.NAME}.{version}.nupkg"


def listed_name(version):
    """The package's name in a release's SHA256SUMS and provenance."""
    return f"{CHOCOLATEY}/{package_file(version)}"


def nuspec(version, project_url="", source_url=""):
    """The package's .nuspec; an address left empty is left out."""
    def element(name, value):
        return f"    <{name}>{escape(value)}</{name}>\n" if value else ""
    return ('<?xml version="1.0" encoding="utf-8"?>\n'
            f'<package xmlns="{NUSPEC_NAMESPACE}">\n'
            "  <metadata>\n"
            + element("id", project.NAME) + element("version", version) + element("title", project.NAME)
            + element("authors", project.PUBLISHER) + element("projectUrl", project_url)
            + element("packageSourceUrl", source_url)
            + f'    <license type="expression">{escape(project.LICENCE)}</license>\n'
            + element("requireLicenseAcceptance", "false") + element("description", project.DESCRIPTION)
            + element("tags", TAGS)
            + "  </metadata>\n</package>\n")


def ps_quoted(text):
    """text as a PowerShell single-quoted string."""
    return "'" + text.replace("'", "''") + "'"


def install_script(zip_name, zip_sha, publisher=""):
    """The install script: the embedded zip is checked before it is unpacked;
    with a publisher (a signed release), every signed file's signature must
    be valid and by that subject, as the get step checks them. Any failure
    stops the install with one line and leaves no unpacked file, so nothing
    is shimmed."""
    folder = zip_name.removesuffix(".zip")
    signed = ", ".join(ps_quoted(inside.replace("/", "\\")) for inside, _ in SIGNED)
    return f"""# upgrade-data-check's Chocolatey install: checks the embedded release zip,
# and for a signed release the signer of each signed file, before the tool is
# put where Chocolatey shims it.
$ErrorActionPreference = 'Stop'
$tools = Split-Path -Parent $MyInvocation.MyCommand.Definition
$zip = Join-Path $tools {ps_quoted(zip_name)}
$expected = {ps_quoted(zip_sha)}
$publisher = {ps_quoted(publisher)}  # empty: an unsigned release
$package = {ps_quoted(folder)}
$unpacked = Join-Path $tools 'unpacked'
function Stop-Install($Message) {{
  # Nothing unchecked stays behind, and with no .exe left nothing is shimmed.
  foreach ($path in $unpacked, (Join-Path $tools $package), $zip) {{
    if (Test-Path -LiteralPath $path) {{ Remove-Item -LiteralPath $path -Recurse -Force }} }}
  throw "upgrade-data-check: $Message" }}
if (-not (Test-Path -LiteralPath $zip)) {{ Stop-Install "the package holds no $zip" }}
$actual = (Get-FileHash -LiteralPath $zip -Algorithm SHA256).Hash.ToLowerInvariant()
if ($actual -cne $expected) {{ Stop-Install "the embedded zip's SHA-256 is $actual, not $expected" }}
Get-ChocolateyUnzip -FileFullPath $zip -Destination $unpacked | Out-Null
if ($publisher) {{
  foreach ($file in {signed}) {{
    $signature = Get-AuthenticodeSignature -LiteralPath (Join-Path $unpacked "$package\\$file")
    if ($signature.Status -ne 'Valid') {{ Stop-Install "${{file}}: signature: $($signature.Status)" }}
    $subject = $signature.SignerCertificate.Subject
    if ($subject -cne $publisher) {{ Stop-Install "$file is not signed by ${{publisher}}: signed by $subject" }} }} }}
Move-Item -LiteralPath (Join-Path $unpacked $package) -Destination (Join-Path $tools $package)
Remove-Item -LiteralPath $unpacked, $zip -Recurse -Force
"""


def script_bytes(text):
    """A script as Windows PowerShell 5.1 reads it right: ASCII as it is, and
    anything else (a publisher's name, say) as UTF-8 with a byte-order mark,
    which 5.1 otherwise reads in the machine's code page."""
    return text.encode() if text.isascii() else b"\xef\xbb\xbf" + text.encode()


def verification(zip_name, zip_sha, publisher=""):
    """legal/VERIFICATION.txt: what the package embeds and how to check it."""
    signer = (f"Each of {', '.join(inside for inside, _ in SIGNED)} is signed (Authenticode) by\n"
              f"  {publisher}\nand the install script refuses any other signer.\n" if publisher else
              "This release is not signed.\n")
    return ("VERIFICATION\n\n"
            f"tools/{zip_name} is the release zip as published, beside its SHA256SUMS:\n"
            f"  SHA-256 {zip_sha}\n\n"
            "Check it by hand: unpack this .nupkg (it is a zip), then\n"
            f"  Get-FileHash -Algorithm SHA256 tools/{zip_name}     (PowerShell)\n"
            f"  sha256sum tools/{zip_name}                           (elsewhere)\n"
            "and compare the digest with the line for the zip in the release's SHA256SUMS.\n"
            "The install script makes the same check before it unpacks anything.\n\n"
            + signer)


def write_nupkg(target, files, epoch):
    """The .nupkg: the files ({name: bytes}) with the package's Open Packaging
    parts, deflated, in name order, with the package's time."""
    nuspec_bytes = files[NUSPEC]
    properties = f"package/services/metadata/core-properties/{hashlib.sha256(nuspec_bytes).hexdigest()[:32]}.psmdcp"
    parts = dict(files)
    parts["[Content_Types].xml"] = (
        '<?xml version="1.0" encoding="utf-8"?>\n'
        '<Types xmlns="http://schemas.openxmlformats.org/package/2006/content-types">'
        '<Default Extension="rels" ContentType="application/vnd.openxmlformats-package.relationships+xml" />'
        '<Default Extension="psmdcp" ContentType="application/vnd.openxmlformats-package.core-properties+xml" />'
        '<Default Extension="nuspec" ContentType="application/octet" />'
        + "".join(f'<Default Extension="{ext}" ContentType="application/octet" />'
                  for ext in sorted({Path(n).suffix.lstrip(".") for n in files} - {"nuspec", ""}))
        + "</Types>\n").encode()
    parts["_rels/.rels"] = (
        '<?xml version="1.0" encoding="utf-8"?>\n'
        '<Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships">'
        f'<Relationship Type="http://schemas.microsoft.com/packaging/2010/07/manifest" Target="/{NUSPEC}" Id="R0" />'
        '<Relationship Type="http://schemas.openxmlformats.org/package/2006/relationships/metadata/core-properties" '
        f'Target="/{properties}" Id="R1" />'
        "</Relationships>\n").encode()
    parts[properties] = (
        '<?xml version="1.0" encoding="utf-8"?>\n'
        '<coreProperties xmlns:dc="http://purl.org/dc/elements/1.1/" xmlns:dcterms="http://purl.org/dc/terms/" '
        'xmlns="http://schemas.openxmlformats.org/package/2006/metadata/core-properties">'
        f"<dc:creator>{escape(project.PUBLISHER)}</dc:creator><dc:description>{escape(project.DESCRIPTION)}"
        f"</dc:description><dc:identifier>{project.NAME}</dc:identifier>"
        "<keywords>" + escape(TAGS) + "</keywords><lastModifiedBy>scripts/release</lastModifiedBy>"
        "</coreProperties>\n").encode()
    stamp = max(time.gmtime(epoch)[:6], (1980, 1, 1, 0, 0, 0))
    with zipfile.ZipFile(target, "w") as archive:
        for name in sorted(parts):
            info = zipfile.ZipInfo(name, date_time=stamp)
            info.compress_type = zipfile.ZIP_DEFLATED
            info.create_system = 0
            info.external_attr = 0
            archive.writestr(info, parts[name], compresslevel=9)


def write(folder, zip_name, licence, epoch, publisher="", project_url="", source_url=""):
    """folder/chocolatey/<package file> for the release zip folder/zip_name,
    whose script names the zip's own digest; returns its path (None for a
    package of uncommitted changes)."""
    version = project.version_of(zip_name.removesuffix(".zip"))
    if version is None:
        return None  # a package of uncommitted changes goes to no feed
    zip_bytes = (Path(folder) / zip_name).read_bytes()
    zip_sha = hashlib.sha256(zip_bytes).hexdigest()
    files = {
        NUSPEC: nuspec(version, project_url, source_url).encode(),
        f"tools/{zip_name}": zip_bytes,
        INSTALL: script_bytes(install_script(zip_name, zip_sha, publisher)),
        "legal/VERIFICATION.txt": verification(zip_name, zip_sha, publisher).encode(),
        "legal/LICENSE.txt": Path(licence).read_bytes(),
    }
    target = Path(folder) / CHOCOLATEY / package_file(version)
    target.parent.mkdir(exist_ok=True)
    write_nupkg(target, files, epoch)
    return target


def package(folder, zip_name, epoch, repository="", publisher=""):
    """The release's package, as package, sign and reproduce write it: the
    repository (UDC_REPOSITORY_URL, which the provenance records for a
    rebuild) is both its project's and its source's address, since
    scripts/release there writes it; returns its name in SHA256SUMS, None
    for a package of uncommitted changes."""
    address = repository if re.match(r"https?://", repository) else ""
    written = write(folder, zip_name, ROOT / "LICENSE", epoch, publisher, address, address)
    return f"{CHOCOLATEY}/{written.name}" if written else None


def listed(names):
    """The Chocolatey package among the names a SHA256SUMS lists, or None."""
    found = [n for n in names if n.startswith(f"{CHOCOLATEY}/")]
    if len(found) > 1:
        raise Failure(f"SHA256SUMS lists {len(found)} Chocolatey packages, not one")
    return found[0] if found else None


def check(folder, name, zip_name, publisher=""):
    """What anyone can check of a release's Chocolatey package, offline: it
    embeds the release zip byte for byte, and its install script and
    VERIFICATION.txt name that zip's SHA-256 and the publisher (Windows'
    form; empty for an unsigned release) as the release program writes
    them. Returns what was checked."""
    folder = Path(folder)
    version = project.version_of(zip_name.removesuffix(".zip"))
    if version is None:
        raise Failure(f"{zip_name} is a package of uncommitted changes, which goes to no feed, yet {name} is listed")
    if name != listed_name(version):
        raise Failure(f"{name} is not named for {zip_name}'s version: {listed_name(version)}")
    zip_bytes = (folder / zip_name).read_bytes()
    zip_sha = hashlib.sha256(zip_bytes).hexdigest()
    with zipfile.ZipFile(folder / zip_name) as release:
        licence = release.read(f"{zip_name.removesuffix('.zip')}/LICENSE")
    wanted = {f"tools/{zip_name}": zip_bytes, INSTALL: script_bytes(install_script(zip_name, zip_sha, publisher)),
              "legal/VERIFICATION.txt": verification(zip_name, zip_sha, publisher).encode(),
              "legal/LICENSE.txt": licence}
    try:
        with zipfile.ZipFile(folder / name) as archive:
            held = {n: archive.read(n) for n in [*wanted, NUSPEC] if n in archive.namelist()}
    except zipfile.BadZipFile:
        raise Failure(f"{name} is not a zip") from None
    for part, data in wanted.items():
        if held.get(part) != data:
            if part.endswith(".zip"):
                raise Failure(f"{name} does not embed {zip_name} as published ({part} is missing or differs)")
            if part.endswith("LICENSE.txt"):
                raise Failure(f"{name}'s {part} is missing or is not the zip's LICENSE")
            raise Failure(f"{name}'s {part} is missing or is not the one for {zip_name}'s SHA-256 {zip_sha} "
                          + (f"and the publisher {publisher}" if publisher else "and an unsigned release"))
    nuspec_text = held.get(NUSPEC, b"").decode("utf-8", errors="replace")
    for field, value in (("id", project.NAME), ("version", version)):
        if f"<{field}>{escape(value)}</{field}>" not in nuspec_text:
            raise Failure(f"{name}'s {NUSPEC} does not give {field} {value}")
    return f"{name} embeds the zip, and its install script names the zip's SHA-256 and " + (
        f"the publisher {publisher}" if publisher else "no publisher (an unsigned release)")


def check_nuspec(nupkg):
    """The package's .nuspec, valid against Chocolatey's published schema
    (pinned by its digest), as xmllint reads it; returns xmllint's output."""
    with zipfile.ZipFile(nupkg) as archive:
        text = archive.read(NUSPEC)
    said = ""
    with tempfile.TemporaryDirectory(prefix="udc-nuspec.") as work:
        (Path(work) / NUSPEC).write_bytes(text)
        for name in NUSPEC_SCHEMAS:
            schema = Path(work) / Path(name).name
            schema.write_text(pinned_schema(name).read_text(encoding="utf-8").replace("{0}", NUSPEC_NAMESPACE),
                              encoding="utf-8")
            result = subprocess.run(["xmllint", "--noout", "--schema", str(schema), str(Path(work) / NUSPEC)],
                                    capture_output=True, text=True)
            said += (result.stdout + result.stderr).replace(work + "/", "")
            if result.returncode != 0:
                raise Failure(f"{NUSPEC} in {Path(nupkg).name}: not valid against {Path(name).name} "
                              "(xmllint's output above)", said)
    return said
