"""The winget and Scoop manifests of a package, written beside its zip from the
zip's own digest, so that they cannot drift from it:

  winget/<identifier>.yaml                 the version manifest (schema 1.28.0)
  winget/<identifier>.locale.en-US.yaml    the default locale
  winget/<identifier>.installer.yaml       the installer: the zip, with the .exe as a portable command
  scoop/upgrade-data-check.json            Scoop's app manifest, with checkver and autoupdate
  scoop/LATEST                             the version, published as <release address>LATEST, which
                                           Scoop's checkver reads

They name the zip at UDC_RELEASE_BASE_URL + "<version>/<zip>"; without that
setting none are written. They are outside the zip and outside SHA256SUMS:
each names the zip's digest itself.

check() validates them against the published schemas, with the pinned
validator, and checks what those schemas leave out."""

import json
import re
import tempfile
import zipfile
from pathlib import Path

from . import project
from .digests import sha256
from .failure import Failure, say
from .inputs_lock import PINS, schemas as pinned_digests
from .schemas import pinned_schema, validate

MANIFEST_VERSION = "1.28.0"
LOCALE = "en-US"
EXE = "upgrade-data-check.exe"
SCOOP_FILE = "scoop/upgrade-data-check.json"
WINGET_FILES = {  # file in winget/ -> ManifestType
    f"{project.PACKAGE_IDENTIFIER}.yaml": "version",
    f"{project.PACKAGE_IDENTIFIER}.locale.{LOCALE}.yaml": "defaultLocale",
    f"{project.PACKAGE_IDENTIFIER}.installer.yaml": "installer",
}
SCHEMA_LINE = re.compile(r"# yaml-language-server: \$schema=https://aka\.ms/winget-manifest\.([A-Za-z]+)\.([0-9.]+)\.schema\.json")


def schema_line(manifest_type):
    return f"# yaml-language-server: $schema=https://aka.ms/winget-manifest.{manifest_type}.{MANIFEST_VERSION}.schema.json"


def yaml_lines(mapping, indent=0):
    """mapping as block YAML; every string double-quoted as in JSON, which
    YAML reads back unchanged (a version "1.0" stays a string, not a number)."""
    lines = []
    for key, value in mapping.items():
        if isinstance(value, list):
            lines.append(f"{' ' * indent}{key}:")
            for item in value:
                inner = yaml_lines(item, indent + 2)
                inner[0] = f"{' ' * indent}- {inner[0].lstrip()}"
                lines += inner
        else:
            lines.append(f"{' ' * indent}{key}: {json.dumps(value, ensure_ascii=False)}")
    return lines


def yaml_file(manifest_type, fields):
    header = [schema_line(manifest_type), "# Made by scripts/release with the package; remade with every release.", ""]
    return "\n".join(header + yaml_lines(fields)) + "\n"


# Scoop's checkver reads the version from LATEST at the release address: a
# folder index sorts by name, so its last version (1.9.0 after 1.10.0) need
# not be the newest.
LATEST_FILE = "scoop/LATEST"
CHECKVER_REGEX = r"^([0-9]+(?:\.[0-9]+)+)$"
# Scoop's autoupdate reads the new zip's line of the release's SHA256SUMS.
AUTOUPDATE_HASH_REGEX = r"$sha256\s+$basename(?!\S)"


def documents(base, version, zip_name, zip_sha, release_date):
    """{path under the folder: text} for one package."""
    folder = zip_name.removesuffix(".zip")
    url = f"{base}{version}/{zip_name}"
    homepage = project.homepage(base)
    common = {"PackageIdentifier": project.PACKAGE_IDENTIFIER, "PackageVersion": version}
    winget = {
        "version": dict(common, DefaultLocale=LOCALE, ManifestType="version", ManifestVersion=MANIFEST_VERSION),
        "defaultLocale": dict(common, PackageLocale=LOCALE, Publisher=project.PUBLISHER, PackageName=project.NAME,
                              PackageUrl=homepage, License=project.LICENCE, ShortDescription=project.DESCRIPTION,
                              ManifestType="defaultLocale", ManifestVersion=MANIFEST_VERSION),
        "installer": dict(common, Installers=[{
            "Architecture": "x64",
            "InstallerType": "zip",
            "NestedInstallerType": "portable",
            "NestedInstallerFiles": [{"RelativeFilePath": f"{folder}\\{EXE}", "PortableCommandAlias": project.NAME}],
            "InstallerUrl": url,
            "InstallerSha256": zip_sha.upper(),
            "ReleaseDate": release_date,
        }], ManifestType="installer", ManifestVersion=MANIFEST_VERSION),
    }
    template = project.package_name("$version")
    scoop = {
        "version": version,
        "description": project.DESCRIPTION,
        "homepage": homepage,
        "license": project.LICENCE,
        "url": url,
        "hash": zip_sha,
        "extract_dir": folder,
        "bin": EXE,
        "checkver": {"url": f"{base}LATEST", "regex": CHECKVER_REGEX},
        "autoupdate": {"url": f"{base}$version/{template}.zip", "extract_dir": template,
                       "hash": {"url": "$baseurl/SHA256SUMS", "regex": AUTOUPDATE_HASH_REGEX}},
    }
    texts = {f"winget/{name}": yaml_file(kind, winget[kind]) for name, kind in WINGET_FILES.items()}
    texts[SCOOP_FILE] = json.dumps(scoop, indent=4, ensure_ascii=False) + "\n"
    texts[LATEST_FILE] = version + "\n"
    return texts


def release_date(zip_path):
    """The package's date: its entries carry the package's time."""
    with zipfile.ZipFile(zip_path) as archive:
        year, month, day = archive.infolist()[0].date_time[:3]
    return f"{year:04}-{month:02}-{day:02}"


def write(folder, base, zip_name, who):
    """Writes the manifests for folder/zip_name, or says why not; returns the paths written."""
    if not base:
        say(who, "no winget or Scoop manifests: UDC_RELEASE_BASE_URL is not set (the address under which "
                 "<version>/<zip> is published)")
        return []
    version = project.version_of(zip_name.removesuffix(".zip"))
    if version is None:
        say(who, f"no winget or Scoop manifests for {zip_name}: a package of uncommitted changes is not published")
        return []
    written = []
    zip_path = Path(folder) / zip_name
    for path, text in documents(base, version, zip_name, sha256(zip_path), release_date(zip_path)).items():
        target = Path(folder) / path
        target.parent.mkdir(exist_ok=True)
        target.write_text(text, encoding="utf-8")
        written.append(target)
    return written


# The pinned schemas of the manifests, by their folders; the rest check the
# CI templates (the pipelines command).
MANIFEST_SCHEMA_FOLDERS = ("scoop/", "winget-")


def schema_kind(name):
    """What a pinned schema checks, from its path: scoop, or winget's
    manifest.<kind>.<version>.json (version, defaultLocale, installer, locale)."""
    if name.startswith("scoop/"):
        return "scoop"
    found = re.fullmatch(r"winget-[0-9.]+/manifest\.(\w+)\.[0-9.]+\.json", name)
    if not found:
        raise Failure(f"{PINS.name} pins the schema {name}, which is neither Scoop's nor a winget manifest's")
    return found.group(1)


def pinned_schemas():
    """{kind: path} of the published schemas of the manifests written, each
    checked against the digest the commit pins."""
    written = {"scoop", *WINGET_FILES.values()}
    paths = {}
    for name in pinned_digests():
        if not name.startswith(MANIFEST_SCHEMA_FOLDERS):
            continue
        kind = schema_kind(name)
        if kind != "scoop" and not name.startswith(f"winget-{MANIFEST_VERSION}/"):
            raise Failure(f"{PINS.name} pins the schema {name}, but the manifests are written as winget's "
                          f"{MANIFEST_VERSION} (MANIFEST_VERSION in package_manifests.py): change both together")
        if kind in written:
            paths[kind] = pinned_schema(name)
    return paths


def autoupdated(autoupdate, version, sums_text):
    """What Scoop's autoupdate makes of version: (url, extract_dir, the hash it
    reads from sums_text, or None)."""
    url = autoupdate["url"].replace("$version", version)
    basename = url.rsplit("/", 1)[1]
    pattern = (autoupdate["hash"]["regex"].replace("$sha256", "([a-fA-F0-9]{64})")
               .replace("$basename", re.escape(basename)))
    found = re.search(pattern, sums_text)
    return url, autoupdate["extract_dir"].replace("$version", version), found.group(1) if found else None


def names_the_zip(folder, zip_name):
    """What anyone can check of the manifests beside a published zip, with no
    validator: LATEST names its version, and the installer and Scoop's
    manifest its SHA-256 and address. Returns what was checked."""
    folder = Path(folder)
    files = sorted(p for p in folder.glob("*/*") if p.parent.name in ("winget", "scoop"))
    if not files:
        return "none beside the zip"
    zip_sha = sha256(folder / zip_name)
    version = project.version_of(zip_name.removesuffix(".zip"))
    for path in files:
        text = path.read_text(encoding="utf-8")
        if path.name == LATEST_FILE.split("/")[1]:
            if text != f"{version}\n":
                raise Failure(f"{path.relative_to(folder)} holds {text!r}, not the version {version}")
        elif path.name == SCOOP_FILE.split("/")[1] or path.name.endswith(".installer.yaml"):
            if zip_sha not in text.lower() or f"/{version}/{zip_name}" not in text:
                raise Failure(f"{path.relative_to(folder)} does not name {zip_name}'s SHA-256 and address")
    return f"{len(files)} files, naming the zip's SHA-256 and address"


def check(folder, zip_path, sums=None):
    """The manifests in folder for the zip: valid against the published schemas,
    and what those leave out: a zip installer is a portable nested one, the
    paths they run exist in the zip, every hash is the zip's, every address
    names it, each $schema line names its ManifestVersion, and Scoop's
    autoupdate reads the zip's line of sums (a SHA256SUMS). Returns the
    validator's output."""
    folder, zip_path = Path(folder), Path(zip_path)
    schemas = pinned_schemas()
    present = sorted(str(p.relative_to(folder)) for p in folder.glob("*/*") if p.parent.name in ("winget", "scoop"))
    wanted = sorted([f"winget/{n}" for n in WINGET_FILES] + [SCOOP_FILE, LATEST_FILE])
    if present != wanted:
        raise Failure(f"{folder} holds the manifests {present}, not {wanted}")
    zip_sha, zip_date = sha256(zip_path), release_date(zip_path)
    with zipfile.ZipFile(zip_path) as archive:
        in_zip = set(archive.namelist())
    output, docs = "", {}
    with tempfile.TemporaryDirectory() as work:
        for kind, path in schemas.items():
            files = [folder / SCOOP_FILE] if kind == "scoop" else \
                [folder / "winget" / n for n, t in WINGET_FILES.items() if t == kind]
            text, parsed = validate(path, files, work)
            output += text
            docs.update({Path(f).resolve(): d for f, d in parsed.items()})

    def fail(file, message):
        # The schemas' verdicts come first: these are what they leave out.
        raise Failure(f"{file.relative_to(folder)}: {message}", output)

    winget = {kind: (folder / "winget" / name, docs[(folder / "winget" / name).resolve()])
              for name, kind in WINGET_FILES.items()}
    for kind, (file, doc) in winget.items():
        first = file.read_text(encoding="utf-8").split("\n", 1)[0]
        line = SCHEMA_LINE.fullmatch(first)
        if not line:
            fail(file, f"its first line is not \"# yaml-language-server: $schema=...\": {first!r}")
        if line.group(1).lower() != doc["ManifestType"].lower() or line.group(2) != doc["ManifestVersion"]:
            fail(file, f"its $schema line names {line.group(1)} {line.group(2)}, its ManifestType and ManifestVersion "
                       f"are {doc['ManifestType']} {doc['ManifestVersion']}")
        if doc["ManifestVersion"] != MANIFEST_VERSION:
            fail(file, f"ManifestVersion {doc['ManifestVersion']}, checked against the schemas of {MANIFEST_VERSION}")
    identities = {(d["PackageIdentifier"], d["PackageVersion"]) for _, d in winget.values()}
    if len(identities) != 1:
        raise Failure(f"the winget manifests name different packages: {sorted(identities)}", output)
    _, version = identities.pop()
    file, installer = winget["installer"]
    for number, entry in enumerate(installer["Installers"], 1):
        # A field of the manifest's root holds for every installer that does not set it.
        field = lambda name: entry.get(name, installer.get(name))  # noqa: E731
        where = f"installer {number}"
        if field("InstallerType") == "zip":
            if field("NestedInstallerType") != "portable":
                fail(file, f"{where} is a zip without a portable nested installer (NestedInstallerType: "
                           f"{field('NestedInstallerType') or 'none'})")
            nested = field("NestedInstallerFiles") or []
            if not nested:
                fail(file, f"{where} is a zip that names no NestedInstallerFiles")
            for nested_file in nested:
                inside = nested_file["RelativeFilePath"].replace("\\", "/")
                if inside not in in_zip:
                    fail(file, f"{where}: RelativeFilePath {nested_file['RelativeFilePath']} is not in {zip_path.name}")
        if field("ReleaseDate") != zip_date:
            fail(file, f"{where}: ReleaseDate {field('ReleaseDate')}, the package's date is {zip_date}")
        if entry["InstallerSha256"].lower() != zip_sha:
            fail(file, f"{where}: InstallerSha256 {entry['InstallerSha256']} is not the SHA-256 of {zip_path.name}, "
                       f"{zip_sha}")
        if not entry["InstallerUrl"].endswith(f"/{version}/{zip_path.name}"):
            fail(file, f"{where}: InstallerUrl {entry['InstallerUrl']} does not name {version}/{zip_path.name}")

    file = folder / SCOOP_FILE
    scoop = docs[file.resolve()]
    if scoop["version"] != version:
        fail(file, f"version {scoop['version']}, the winget manifests' is {version}")
    if scoop["hash"].lower() != zip_sha:
        fail(file, f"hash {scoop['hash']} is not the SHA-256 of {zip_path.name}, {zip_sha}")
    if scoop["url"] != winget["installer"][1]["Installers"][0]["InstallerUrl"]:
        fail(file, f"url {scoop['url']} is not the winget installer's address")
    for name in [scoop["bin"]] if isinstance(scoop["bin"], str) else scoop["bin"]:
        if f"{scoop['extract_dir']}/{name}" not in in_zip:
            fail(file, f"bin {name} is not in {zip_path.name}'s {scoop['extract_dir']}/")
    if sums is not None:
        made = autoupdated(scoop["autoupdate"], version, Path(sums).read_text(encoding="utf-8"))
        if made != (scoop["url"], scoop["extract_dir"], zip_sha):
            fail(file, f"autoupdate for {version} gives {made}, not this release's {scoop['url']}, "
                       f"{scoop['extract_dir']} and {zip_sha} from {Path(sums).name}")
    try:
        names_the_zip(folder, zip_path.name)
    except Failure as failure:
        raise Failure(str(failure), output)
    latest = (folder / LATEST_FILE).read_text(encoding="utf-8")
    base = scoop["url"].removesuffix(f"{version}/{zip_path.name}")
    if scoop["checkver"].get("url") != f"{base}LATEST" or scoop["checkver"].get("reverse"):
        fail(file, f"checkver reads {scoop['checkver'].get('url')}, not {base}LATEST")
    found = re.search(scoop["checkver"]["regex"], latest)
    if not found or found.group(1) != version:
        fail(file, f"checkver does not find {version} in {LATEST_FILE}")
    return output
