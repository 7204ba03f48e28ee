"""The package check: a release is what the committed HEAD makes, anywhere,
and a signed release is that package plus a signature. `scripts/release
check` runs it; so does the test command.

It clones HEAD and packages it with the clone's own release program, over a
build/package/mingw left configured by hand with other code generation, as an
earlier package made with other flags would leave it, with compiler flags in
the environment, neither of which may reach the package, and with a release
address, so that it writes the winget and Scoop manifests. The release as a
user keeps it (the zip, the sources archive, the provenance and SHA256SUMS)
is then rebuilt by `reproduce` in a second clone, in a folder of another
name, from an empty cache of its own (so OpenSSL is built a second time),
with the network cut off and no release address. Both must give the same
bytes: the .exe, the zip, the bill of materials and the Chocolatey package;
on a difference it names the first file that differs. Every input it checks
the package against comes from the clone.

What a user who downloaded the release can check is checked by `scripts/release
verify`, on the unsigned and the signed release and on copies with one fault
each. Beside it: what the zip holds against the clone's README.md and
tables, the bill of materials and the provenance against their schemas, the
manifests, and signing with a throwaway certificate made here: the same
package signed twice gives the same bytes; the signed .exe without its
signature is the rebuild's unsigned one; a flipped byte fails verification;
and the published detached signature attached to the rebuild gives the
shipped .exe. Last, the refusal of uncommitted changes, and their package's
name."""

import contextlib
import json
import os
import re
import shutil
import subprocess
import sys
import tarfile
import tempfile
import threading
import zipfile
from pathlib import Path

# The release program's modules, from the clone this file is in; nothing is
# written into it.
sys.dont_write_bytecode = True
sys.path.insert(0, str(Path(__file__).resolve().parents[2] / "tools"))
sys.path.insert(0, str(Path(__file__).resolve().parent))

from udcrelease import authenticode, chocolatey, components, package_manifests as manifests, provenance, sbom  # noqa: E402
from udcrelease.build_env import BuildConfig, cmake_cache  # noqa: E402
from udcrelease.clone import ROOT, git  # noqa: E402
from udcrelease.commands import reproduce  # noqa: E402
from udcrelease.digests import listed_sums, sha256, verified_sums  # noqa: E402
from udcrelease.inputs_lock import schema_files  # noqa: E402
from udcrelease.failure import Failure, say  # noqa: E402
from udcrelease.release_folder import SIGNATURE, SIGNATURES, provenance_name  # noqa: E402
from udcrelease.signed_package import with_signature  # noqa: E402
from udcrelease.zips import first_difference, unpack_zip  # noqa: E402
from udcrelease.debian_archive import mirror  # noqa: E402
from udcrelease.openssl_lock import LOCK, facts, read_lock  # noqa: E402
from signed_archive import make_archive, signing_key, with_keyring  # noqa: E402
from udcrelease.readme_txt import (PASSAGES, UNSIGNED_NOTE, passage, settings_text, statuses_text,  # noqa: E402
                                   steps_text, triage_text)

# What the first clone's hand-made build folder is given: code generation
# that differs from the preset's, in the cache and in the environment.
HAND_SET_CACHE = ["-DCMAKE_CXX_FLAGS_RELEASE=-O1", "-DCMAKE_C_FLAGS=-DUDC_HAND_SET=1"]
HAND_SET_ENV = {"CXXFLAGS": "-O0 -DUDC_HAND_SET=1", "CFLAGS": "-O0", "UDC_SIGN_PKCS12": "/nonexistent/hand-set.p12"}
# The packaged side also names a release address, so that it writes the
# manifests, and a repository, which the Chocolatey package names; the rebuild
# names neither, and both zips and Chocolatey packages must still be the same
# bytes (the rebuild takes the repository from the provenance).
RELEASE_URL = {"UDC_RELEASE_BASE_URL": "https://downloads.example.org/upgrade-data-check/",
               "UDC_REPOSITORY_URL": "https://git.example.org/upgrade-data-check"}
PUBLISHER = "/CN=upgrade-data-check test signer"


def note(message):
    say("check-package", message)


def release(side, *args, env=None, log=None, prefix=()):
    """Runs the release program of the clone side, as a user would (after prefix, a command that runs it)."""
    with open(log, "w") if log else open(os.devnull, "w") as out:
        return subprocess.run([*prefix, str(side / "scripts" / "release"), *args], cwd=side, env=env,
                              stdout=out, stderr=subprocess.STDOUT).returncode


@contextlib.contextmanager
def archive_of_the_lock(work):
    """What package asks Debian's archive (is a better OpenSSL listed?), with
    the test's own answer, so that the check's outcome depends only on the
    commit: indexes that list the locked release and nothing better, signed
    by a key of the test's own, which a mount namespace gives as Debian's
    keyring; every other file comes from the archive the machine names, as
    package would fetch it. Yields (the environment that names it, a command
    prefix that runs a program with that keyring)."""
    if os.geteuid() != 0:
        raise Failure("the package check needs root: it answers package's question to Debian's archive from an "
                      "archive of its own, whose key only a mount namespace can give as Debian's keyring")
    folder = work / "archive-of-the-lock"
    with contextlib.ExitStack() as stack:
        keyring = stack.enter_context(signing_key(work / "archive-keyring.gpg"))
        make_archive(LOCK, folder, better=False)
        env = {}
        for archive, variable, part in (("debian", "UDC_DEBIAN_MIRROR", "debian"),
                                        ("security", "UDC_DEBIAN_SECURITY_MIRROR", "debian-security")):
            server = subprocess.Popen([sys.executable, str(Path(__file__).resolve().parent / "archive_standin.py"),
                                       "--indexes", str(folder / part), mirror(archive), "404", "^$"],
                                      stdout=subprocess.PIPE, text=True)
            stack.callback(lambda s=server: (s.kill(), s.wait()))
            found = re.fullmatch(r"listening on (\d+)\n", server.stdout.readline())
            if not found:
                raise Failure(f"the stand-in for Debian's {archive} archive did not start")
            env[variable] = f"http://127.0.0.1:{found.group(1)}"
        yield env, with_keyring(keyring)


def show_log(log):
    print(Path(log).read_text(errors="replace")[-8000:])


def lock_facts():
    return facts(read_lock(LOCK))


def hand_configure(side, work):
    """The package's own build folder, left configured by hand with other
    flags, as an earlier package made with them would leave it."""
    env = dict(os.environ, **HAND_SET_ENV)
    folder = side / "build" / "package" / "mingw"
    with open(work / "hand-configured.log", "w") as out:
        if subprocess.run(["cmake", "--preset", "mingw", "-B", str(folder), *HAND_SET_CACHE], cwd=side, env=env,
                          stdout=out, stderr=subprocess.STDOUT).returncode != 0:
            show_log(work / "hand-configured.log")
            raise Failure("configuring the hand-set build folder failed")
    if cmake_cache(folder).get("CMAKE_CXX_FLAGS_RELEASE") != "-O1":
        raise Failure(f"the hand-set build folder {folder} does not hold the hand-set flags")
    return env


def package_side(a, work):
    """The package of side a, over its hand-configured build folder."""
    env = hand_configure(a, work)
    with archive_of_the_lock(work) as (archive, prefix):
        status = release(a, "package", env=dict(env, **RELEASE_URL, **archive), log=work / "package.log",
                         prefix=prefix)
    if status != 0:
        show_log(work / "package.log")
        raise Failure(f"packaging failed in {a}")
    zips = list((a / "dist").glob("*.zip"))
    if len(zips) != 1:
        raise Failure(f"the package wrote {len(zips)} zips into {a / 'dist'}, not one")
    if not (a / "dist" / manifests.SCOOP_FILE).is_file():
        raise Failure(f"the package made with UDC_RELEASE_BASE_URL set wrote no {manifests.SCOOP_FILE}")
    return zips[0].name


def compare_sides(a, rebuild, zip_name):
    """The package and the rebuild: the same bytes, and each linked an
    OpenSSL copy in its own build folder with the lock's digest; the
    rebuild's was built anew in its empty cache."""
    made = rebuild / "build" / "reproduce"
    nupkg = nupkg_of(a / "dist")
    for mine, theirs in (("build/package/mingw/upgrade-data-check.exe", "mingw/upgrade-data-check.exe"),
                         (f"dist/{zip_name}", f"dist/{zip_name}"),
                         ("dist/upgrade-data-check.cdx.json", "dist/upgrade-data-check.cdx.json"),
                         (f"dist/{nupkg}", f"dist/{nupkg}")):
        if (a / mine).read_bytes() != (made / theirs).read_bytes():
            detail = f" ({first_difference(a / mine, made / theirs)} first)" if mine.endswith(".zip") else ""
            hand = " (the packaged side had a hand-configured build folder and compiler flags in its environment)" \
                if mine.endswith(".exe") else ""
            raise Failure(f"not reproducible: {mine} differs from the rebuild's {theirs}{detail}{hand}")
    if (made / "dist" / "winget").exists() or (made / "dist" / "scoop").exists():
        raise Failure("the rebuild, which has no release address, wrote manifests")
    config_a, config_r = BuildConfig(a / "build/package/mingw"), BuildConfig(made / "mingw")
    for side, config in ((a, config_a), (rebuild, config_r)):
        if not config.openssl_dir.is_relative_to(config.dir):
            raise Failure(f"{side}'s build linked OpenSSL from {config.openssl_dir}, not from a copy in its build folder")
    if "openssl: building libcrypto" not in (rebuild / "build" / "reproduce" / "build.log").read_text(errors="replace"):
        raise Failure("the rebuild did not build OpenSSL in its empty cache")
    if {sha256(config_a.openssl_dir / "lib/libcrypto.a"), sha256(config_r.openssl_dir / "lib/libcrypto.a")} != \
            {lock_facts()["libcrypto_sha256"]}:
        raise Failure("not reproducible: libcrypto.a differs between the package and the rebuild, or from the lock")
    return made / "mingw" / "upgrade-data-check.exe"


def check_contents(a, zip_name, commit, work):
    """What the zip holds, against the clone's own README.md and tables
    (its folder, its files and its SHA256SUMS are verify's to check)."""
    top = unpack_zip(a / "dist" / zip_name, work / "unpacked")
    for program in ("upgrade-data-check.exe", "upgrade-check-step.exe"):
        if (top / program).read_bytes() != (a / "build/package/mingw" / program).read_bytes():
            raise Failure(f"the zip's {program} is not the one built")
    notices = (top / "THIRD-PARTY-NOTICES.txt").read_text(encoding="utf-8", errors="replace")
    for component in components.COMPONENTS:
        if component.marker not in notices:
            raise Failure(f"THIRD-PARTY-NOTICES.txt lacks \"{component.marker}\", the licence of {component.listed_as}")
    # The notices name every Debian package that the bill of materials names.
    bom = json.loads((top / "upgrade-data-check.cdx.json").read_text(encoding="utf-8"))
    refs = [c["bom-ref"] for c in bom["components"]]
    if refs != ["upgrade-check-step", *(c.ref for c in components.COMPONENTS)]:
        raise Failure(f"the bill of materials lists {refs}, not the step program and the bundled components "
                      f"{[c.ref for c in components.COMPONENTS]}")
    for component in bom["components"]:
        if component["purl"].startswith("pkg:deb/debian/"):
            package = component["purl"].removeprefix("pkg:deb/debian/").split("@")[0]
            if f"Debian package {package}" not in notices:
                raise Failure(f"the bill of materials names the Debian package {package}, THIRD-PARTY-NOTICES.txt does not")
    # The commit, in each program's version resource (UTF-16) and in README.txt.
    for program in ("upgrade-data-check.exe", "upgrade-check-step.exe"):
        if f"commit {commit}".encode("utf-16-le") not in (top / program).read_bytes():
            raise Failure(f"{program} does not name commit {commit}")
    text = (top / "README.txt").read_text(encoding="utf-8")
    readme = (a / "README.md").read_text(encoding="utf-8")
    needed = [(f"Built from commit {commit},", f"commit {commit}"),
              ((a / "packaging/what-inspect-says.txt").read_text(encoding="utf-8"), "packaging/what-inspect-says.txt"),
              *((steps_text(shell, a), f"the {shell} steps") for shell in ("powershell", "bash")),
              *((passage(name, a), f"the passage marked {name}") for name in PASSAGES),
              *zip(triage_text(readme), ("README.md's triage table for inspect", "README.md's table for seed")),
              (statuses_text(readme), "README.md's statuses"), (settings_text(readme), "README.md's settings"),
              (f"one folder, {top.name},", f"the folder the zip unpacks to ({top.name})")]
    for part, what in needed:
        if part not in text:
            raise Failure(f"README.txt lacks {what}")
    # The get steps check a signed release's signature wherever they run; beside
    # them, nothing may tell the reader to check this unsigned package's.
    rest = text.replace(UNSIGNED_NOTE, "")
    for shell in ("powershell", "bash"):
        rest = rest.replace(steps_text(shell, a), "")
    if "Get-AuthenticodeSignature" in rest:
        raise Failure("the unsigned package's README.txt tells the reader to check a signature")


def check_bom(a, zip_name, commit, work):
    zip_path = a / "dist" / zip_name
    sbom.check(zip_path, commit, work / "bom")
    # A zip whose .exe is not the one the bill of materials names fails.
    other = work / "other.zip"
    with zipfile.ZipFile(zip_path) as source, zipfile.ZipFile(other, "w") as target:
        for info in source.infolist():
            data = source.read(info)
            target.writestr(info, data + b"\0" if info.filename.endswith("/upgrade-data-check.exe") else data)
    try:
        sbom.check(other, commit, work / "other")
    except Failure as failure:
        if "but the zip's .exe has" not in str(failure):
            raise Failure(f"check-sbom refused a zip whose .exe the bill of materials does not name, "
                          f"for another reason: {failure}")
    else:
        raise Failure("check-sbom did not refuse a zip whose .exe the bill of materials does not name")


def nupkg_of(folder):
    """The Chocolatey package that folder's SHA256SUMS lists (verify checks the digests)."""
    name = chocolatey.listed(listed_sums(folder))
    if not name:
        raise Failure(f"{folder / 'SHA256SUMS'} lists no Chocolatey package")
    return name


def check_provenance(a, zip_name, work):
    """The provenance: valid, naming the zip, its .exe and the Chocolatey
    package; a copy without its builder, or naming another zip, fails."""
    statement = a / "dist" / provenance_name(zip_name)
    provenance.check(statement, a / "dist" / zip_name, [nupkg_of(a / "dist")])
    body = json.loads(statement.read_text(encoding="utf-8"))
    broken = work / "broken-provenance"
    broken.mkdir()
    del body["predicate"]["runDetails"]["builder"]["id"]
    (broken / statement.name).write_text(json.dumps(body) + "\n")
    body = json.loads(statement.read_text(encoding="utf-8"))
    body["subject"][0]["digest"]["sha256"] = "0" * 64
    (broken / "other-zip.intoto.jsonl").write_text(json.dumps(body) + "\n")
    for name, expected in ((statement.name, "is not valid in-toto SLSA provenance"),
                           ("other-zip.intoto.jsonl", "not the zip's and its programs' digests")):
        try:
            provenance.check(broken / name, a / "dist" / zip_name, [nupkg_of(a / "dist")])
        except Failure as failure:
            if expected not in str(failure):
                raise Failure(f"a broken provenance ({name}) was refused for another reason: {failure}")
        else:
            raise Failure(f"a broken provenance ({name}) passed the check")


def check_sources_schemas(a):
    """The sources archive carries the published schemas and their licences,
    each the clone's file that the lock pins, under schemas/."""
    tar_path = next((a / "dist").glob("*-sources.tar"))
    with tarfile.open(tar_path) as archive:
        carried = {m.name.partition("/")[2].removeprefix("schemas/"): sha256(archive.extractfile(m))
                   for m in archive.getmembers() if m.isfile() and m.name.partition("/")[2].startswith("schemas/")}
    pinned = schema_files()
    if carried != pinned:
        raise Failure(f"{tar_path.name} carries the schemas {sorted(carried)}, not the pinned {sorted(pinned)}, "
                      "or not with their digests")
    return len(carried)


def check_manifests(folder, zip_name, publisher=""):
    """The manifests beside a zip, against the published schemas and the zip,
    and the Chocolatey package: its .nuspec against Chocolatey's schema, and
    what it embeds and names (publisher: the signer, osslsigncode's form);
    returns the validators' output."""
    shown = manifests.check(folder, folder / zip_name, folder / "SHA256SUMS")
    nupkg = nupkg_of(folder)
    shown += chocolatey.check_nuspec(folder / nupkg)
    chocolatey.check(folder, nupkg, zip_name, authenticode.windows_subject(publisher) if publisher else "")
    with zipfile.ZipFile(folder / nupkg) as archive:
        nuspec = archive.read(chocolatey.NUSPEC).decode()
    if RELEASE_URL["UDC_REPOSITORY_URL"] not in nuspec:
        raise Failure(f"{folder.name}/{nupkg}'s .nuspec does not name the repository the package was made with")
    return shown


def throwaway_certificate(work):
    """A self-signed RSA code-signing certificate; its password only in a file."""
    (work / "password").write_text(os.urandom(18).hex())
    subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:3072", "-sha256", "-days", "2", "-nodes",
                    "-subj", "/CN=upgrade-data-check test signer", "-addext", "extendedKeyUsage=codeSigning",
                    "-addext", "keyUsage=digitalSignature", "-keyout", work / "key.pem", "-out", work / "cert.pem"],
                   check=True, capture_output=True)
    subprocess.run(["openssl", "pkcs12", "-export", "-inkey", work / "key.pem", "-in", work / "cert.pem",
                    "-out", work / "cert.p12", "-passout", f"file:{work / 'password'}"], check=True)
    return ["--pkcs12", str(work / "cert.p12"), "--password-file", str(work / "password"),
            "--cafile", str(work / "cert.pem")]


def check_verify(side, unsigned, signed, zip_name, publisher, cafile, work):
    """`verify`, as a user who downloaded the release runs it: the unsigned and
    the signed release pass; a copy with one fault fails on that check."""
    def verified(folder, *options):
        log = work / "verify.log"
        status = release(side, "verify", str(folder), *options, log=log)
        return status, log.read_text(errors="replace")

    for folder, options in ((unsigned, ()), (signed, ("--publisher", publisher, "--cafile", cafile))):
        status, output = verified(folder, *options)
        if status != 0 or "FAILED" in output or "a release as published" not in output.splitlines()[-1]:
            print(output)
            raise Failure(f"verify does not pass the release in {folder.name}/")
        # What it checked, for the log.
        print("".join(f"  {folder.name}/: {line}\n" for line in output.splitlines()
                      if line.startswith("ok: Chocolatey package")), end="")

    def copy_with(change):
        target = work / f"verify-copy-{change.__name__}"
        shutil.rmtree(target, ignore_errors=True)
        shutil.copytree(signed, target)
        change(target)
        return target

    def resummed(folder):
        listed = verified_sums(signed)
        (folder / "SHA256SUMS").write_text("".join(f"{sha256(folder / n)}  {n}\n" for n in listed))

    def zip_without_signature(folder):
        # The zip with the unsigned .exe in place of the signed one, its SHA256SUMS redone.
        with zipfile.ZipFile(signed / zip_name) as source, zipfile.ZipFile(folder / zip_name, "w") as target:
            for info in source.infolist():
                data = source.read(info)
                if info.filename.endswith("/upgrade-data-check.exe"):
                    data = unpack_zip(unsigned / zip_name, work / "verify-unsigned").joinpath(
                        "upgrade-data-check.exe").read_bytes()
                target.writestr(info, data)
        resummed(folder)

    def step_without_signature(folder):
        # The zip with the unsigned step program in place of the signed one, its SHA256SUMS redone.
        with zipfile.ZipFile(signed / zip_name) as source, zipfile.ZipFile(folder / zip_name, "w") as target:
            for info in source.infolist():
                data = source.read(info)
                if info.filename.endswith("/upgrade-check-step.exe"):
                    data = unpack_zip(unsigned / zip_name, work / "verify-unsigned-step").joinpath(
                        "upgrade-check-step.exe").read_bytes()
                target.writestr(info, data)
        resummed(folder)

    def without_signature_input(folder):
        name = provenance_name(zip_name)
        body = json.loads((folder / name).read_text(encoding="utf-8"))
        definition = body["predicate"]["buildDefinition"]
        definition["resolvedDependencies"] = [d for d in definition["resolvedDependencies"]
                                              if d["name"] != SIGNATURES[1]]
        (folder / name).write_text(json.dumps(body, separators=(",", ":")) + "\n", encoding="utf-8")
        resummed(folder)

    def sums_line_changed(folder):
        lines = (folder / "SHA256SUMS").read_text().splitlines()
        lines[0] = "0" * 64 + lines[0][64:]
        (folder / "SHA256SUMS").write_text("\n".join(lines) + "\n")

    def provenance_of_another_zip(folder):
        name = provenance_name(zip_name)
        body = json.loads((folder / name).read_text(encoding="utf-8"))
        body["subject"][0]["digest"]["sha256"] = "0" * 64
        (folder / name).write_text(json.dumps(body, separators=(",", ":")) + "\n", encoding="utf-8")
        resummed(folder)

    def unsigned_chocolatey_package(folder):
        # The unsigned release's package, whose zip and script are the unsigned ones.
        name = nupkg_of(signed)
        shutil.copyfile(unsigned / name, folder / name)
        resummed(folder)

    def byte_added(folder):
        with (folder / zip_name).open("ab") as f:
            f.write(b"\0")

    def other_scoop_hash(folder):
        path = folder / manifests.SCOOP_FILE
        path.write_text(path.read_text(encoding="utf-8").replace(sha256(folder / zip_name), "0" * 64),
                        encoding="utf-8")

    faults = [
        ("another publisher than the signer", signed, ("--publisher", "/CN=someone else", "--cafile", cafile),
         "FAILED: signature: upgrade-data-check.exe is signed by"),
        ("the unsigned step program in the signed zip, SHA256SUMS redone", copy_with(step_without_signature),
         ("--publisher", publisher, "--cafile", cafile),
         "FAILED: signature: the signature of upgrade-check-step.exe does not verify"),
        ("a byte added to the zip", copy_with(byte_added),
         ("--publisher", publisher, "--cafile", cafile), "FAILED: SHA256SUMS:"),
        ("a SHA256SUMS line changed", copy_with(sums_line_changed),
         ("--publisher", publisher, "--cafile", cafile), "FAILED: SHA256SUMS:"),
        ("a provenance for another zip, SHA256SUMS redone", copy_with(provenance_of_another_zip),
         ("--publisher", publisher, "--cafile", cafile), "FAILED: provenance:"),
        ("the unsigned .exe in the signed zip, SHA256SUMS redone", copy_with(zip_without_signature),
         ("--publisher", publisher, "--cafile", cafile), "FAILED: bill of materials:"),
        ("a signed provenance without the signature, SHA256SUMS redone", copy_with(without_signature_input),
         ("--publisher", publisher, "--cafile", cafile), "FAILED: provenance:"),
        ("the unsigned release's Chocolatey package in the signed release, SHA256SUMS redone",
         copy_with(unsigned_chocolatey_package), ("--publisher", publisher, "--cafile", cafile),
         "FAILED: Chocolatey package:"),
        ("a Scoop manifest naming another hash", copy_with(other_scoop_hash),
         ("--publisher", publisher, "--cafile", cafile), "FAILED: manifests:"),
    ]
    for what, folder, options, expected in faults:
        status, output = verified(folder, *options)
        if status != 1 or expected not in output or "is not the release as published" not in output.splitlines()[-1]:
            print(output)
            raise Failure(f"verify does not refuse {what} with \"{expected}\"")


def check_signing(a, zip_name, rebuilt_exe, work):
    """Signing as its own step: reproducible, reducible, tamper-evident, and
    its detached signature gives the shipped .exe from a rebuild."""
    options = throwaway_certificate(work)
    signed = a / "dist" / "signed"
    for turn in (1, 2):
        if release(a, "sign", *options, env=dict(os.environ, **RELEASE_URL), log=work / f"sign-{turn}.log") != 0:
            show_log(work / f"sign-{turn}.log")
            raise Failure(f"signing failed (turn {turn})")
        if turn == 1:
            shutil.copytree(signed, work / "signed-1")
    names = sorted(str(p.relative_to(signed)) for p in signed.rglob("*") if p.is_file())
    tar_name = next(p.name for p in (a / "dist").glob("*-sources.tar"))
    manifest_files = sorted(str(p.relative_to(a / "dist")) for p in (a / "dist").glob("*/*")
                            if p.parent.name in ("winget", "scoop"))
    nupkg = nupkg_of(a / "dist")
    if names != sorted(["SHA256SUMS", zip_name, "upgrade-data-check.cdx.json", *SIGNATURES, tar_name,
                        provenance_name(zip_name), nupkg, *manifest_files]):
        raise Failure(f"dist/signed holds {names}")
    provenance.check(signed / provenance_name(zip_name), signed / zip_name, [nupkg])
    inputs = json.loads((signed / provenance_name(zip_name)).read_text(encoding="utf-8"))["predicate"][
        "buildDefinition"]["resolvedDependencies"]
    if any({"name": s, "digest": {"sha256": sha256(signed / s)}} not in inputs for s in SIGNATURES) or \
            not any(d["name"] == "osslsigncode" for d in inputs):
        raise Failure("the signed provenance does not list the published signatures and osslsigncode as inputs")
    # The signed release's manifests and Chocolatey package name the signed
    # zip, not dist/'s, and the package its signer.
    check_manifests(signed, zip_name, PUBLISHER)
    if (signed / manifests.SCOOP_FILE).read_bytes() == (a / "dist" / manifests.SCOOP_FILE).read_bytes():
        raise Failure(f"dist/signed/{manifests.SCOOP_FILE} is dist/'s, which names the unsigned zip")
    # Signing again kept the first signing's results, and said so.
    kept = a / "dist" / "signed.previous"
    if not (kept / SIGNATURE).is_file() or (kept / SIGNATURE).read_bytes() != \
            (work / "signed-1" / SIGNATURE).read_bytes():
        raise Failure("signing again did not keep the earlier signing's results in dist/signed.previous")
    if "kept as" not in (work / "sign-2.log").read_text():
        raise Failure("signing again did not say where the earlier signing's results went")
    for name in names:
        if (signed / name).read_bytes() != (work / "signed-1" / name).read_bytes():
            raise Failure(f"signing is not reproducible: dist/signed/{name} differs between two signings")
    cafile = options[-1]
    check_verify(a, a / "dist", signed, zip_name, PUBLISHER, cafile, work)
    top = unpack_zip(signed / zip_name, work / "signed-unpacked")
    exe = top / "upgrade-data-check.exe"
    good, report = authenticode.verify(exe, cafile)
    if not good:
        raise Failure("the signed package's .exe does not verify (osslsigncode's report above)", report)
    # The step program a job runs is signed by the same signer, and is the
    # unsigned package's program with that signature alone.
    step = top / "upgrade-check-step.exe"
    good, report = authenticode.verify(step, cafile)
    if not good or authenticode.signer(step, report) != authenticode.signer(exe, authenticode.verify(exe, cafile)[1]):
        raise Failure("the signed package's upgrade-check-step.exe does not verify, or has another signer", report)
    problem = authenticode.reduction_problem(step, unpack_zip(a / "dist" / zip_name, work / "unsigned-step").joinpath(
        "upgrade-check-step.exe"), work)
    if problem:
        raise Failure(problem)
    # Without its signature, the other clone's unsigned .exe.
    problem = authenticode.reduction_problem(exe, rebuilt_exe, work)
    if problem:
        raise Failure(problem)
    # ... and that check fails for a .exe signed after one byte changed.
    other = bytearray(rebuilt_exe.read_bytes())
    other[len(other) // 2] ^= 0xFF
    (work / "changed.exe").write_bytes(bytes(other))
    authenticode.sign_exe(work / "changed.exe", work / "changed-signed.exe", options[1], options[3], 0, cafile=cafile)
    if authenticode.reduction_problem(work / "changed-signed.exe", rebuilt_exe, work) is None:
        raise Failure("a signed .exe made from other bytes reduces to the unsigned one")
    # One flipped byte of the signed image: verification fails.
    tampered = bytearray(exe.read_bytes())
    tampered[len(rebuilt_exe.read_bytes()) // 2] ^= 0xFF
    (work / "tampered.exe").write_bytes(bytes(tampered))
    if authenticode.verify(work / "tampered.exe", cafile)[0]:
        raise Failure("a signed .exe with a flipped byte still verifies")
    # The detached signature on the other clone's rebuild: the shipped bytes.
    authenticode.attach(signed / SIGNATURE, rebuilt_exe, work / "attached.exe", cafile)
    if (work / "attached.exe").read_bytes() != exe.read_bytes():
        raise Failure("the detached signature attached to a rebuilt .exe does not give the shipped .exe")
    readme = (top / "README.txt").read_text(encoding="utf-8")
    if "upgrade-data-check test signer" not in readme or "This package is not signed" in readme:
        raise Failure("the signed package's README.txt does not name its signer")
    bom_exe = [h["content"] for h in json.loads(
        (top / "upgrade-data-check.cdx.json").read_text())["metadata"]["component"]["hashes"]]
    if bom_exe != [sha256(exe)]:
        raise Failure("the signed package's bill of materials does not name the signed .exe")
    return sha256(signed / zip_name)


def check_dirty(side, work):
    """Uncommitted changes: refused, or packaged under a name that says so."""
    with open(side / "src/upgrade_data_check/main.cpp", "a") as f:
        f.write("// uncommitted\n")
    if release(side, "package", log=work / "refused.log") == 0:
        raise Failure("scripts/release package packaged a tree with uncommitted changes")
    if "changed and not committed:\n  src/upgrade_data_check/main.cpp" not in (work / "refused.log").read_text():
        show_log(work / "refused.log")
        raise Failure("the refusal of uncommitted changes does not name the changed file")
    if release(side, "package", "--allow-dirty", log=work / "dirty.log") != 0:
        show_log(work / "dirty.log")
        raise Failure("--allow-dirty failed")
    dirty = list((side / "dist").glob("*-dirty.zip"))
    if not dirty:
        raise Failure(f"a package of uncommitted changes is not named -dirty: {os.listdir(side / 'dist')}")
    # No commit holds that tree, so its provenance names none by digest.
    statement = (side / "dist" / provenance_name(dirty[0].name)).read_text(encoding="utf-8")
    if "gitCommit" in statement or '"uncommitted"' not in statement:
        raise Failure(f"the provenance of a -dirty package names a commit as its source: {statement}")
    # It goes to no feed: no Chocolatey package.
    if (side / "dist" / "chocolatey").exists() or chocolatey.listed(verified_sums(side / "dist")):
        raise Failure("a package of uncommitted changes has a Chocolatey package")


def offline(args):
    """args with the network cut off: a network namespace of its own, with no
    interface but loopback (unprivileged, in a user namespace of its own)."""
    return ["unshare", "--net", *([] if os.geteuid() == 0 else ["--map-root-user"]), *args]


def rebuild_release(a, zip_name, work):
    """The release as a user keeps it (the zip, the sources archive, the
    provenance and SHA256SUMS), rebuilt by `reproduce` in a fresh clone in a
    folder of another name, with the network cut off, from an empty cache:
    the same zip. Returns the clone."""
    published = work / "published"
    published.mkdir()
    tar_names = [p.name for p in (a / "dist").glob("*-sources.tar")]
    if len(tar_names) != 1:
        raise Failure(f"dist/ holds {len(tar_names)} sources archives, not one")
    for name in (zip_name, tar_names[0], provenance_name(zip_name), "SHA256SUMS"):
        shutil.copyfile(a / "dist" / name, published / name)
    c = work / "rebuild"
    subprocess.run(["git", "clone", "-q", str(ROOT), str(c)], check=True)
    log = work / "reproduce.log"
    with open(log, "w") as out:
        status = subprocess.run(offline([str(c / "scripts" / "release"), "reproduce", str(published / tar_names[0])]),
                                cwd=c, stdout=out, stderr=subprocess.STDOUT).returncode
    if status != 0 or "as published" not in log.read_text():
        show_log(log)
        raise Failure("scripts/release reproduce, with the network cut off, did not give the published zip")
    return c


def check_compare(c, zip_name, work):
    """A published zip that is not what the rebuild makes: named, with its
    first differing file."""
    published, other = work / "published", work / "published-other"
    names = sorted(p.name for p in published.iterdir() if p.name != "SHA256SUMS")
    shutil.copytree(published, other)
    with zipfile.ZipFile(published / zip_name) as source, zipfile.ZipFile(other / zip_name, "w") as target:
        for info in source.infolist():
            data = source.read(info)
            target.writestr(info, data + b"\n" if info.filename.endswith("/README.txt") else data)
    (other / "SHA256SUMS").write_text("".join(f"{sha256(other / n)}  {n}\n" for n in names))
    problem = reproduce.compare(c / "build" / "reproduce" / "dist" / zip_name, zip_name, other)
    if not problem or "the first file that differs: " + zip_name.removesuffix(".zip") + "/README.txt" not in problem:
        raise Failure(f"a rebuild compared with another zip does not name README.txt as the first file that differs: {problem}")


def check():
    with tempfile.TemporaryDirectory() as work:
        work = Path(work)
        a = work / "a"
        subprocess.run(["git", "clone", "-q", str(ROOT), str(a)], check=True)
        commit = git(a, "rev-parse", "HEAD")
        note(f"packaging {commit[:12]} in {a} (this machine's cache, its build folder left configured by hand), "
             f"then rebuilding it from its sources archive in {work / 'rebuild'} (an empty cache, no network)")
        zip_name = package_side(a, work)
        sums = (a / "dist/SHA256SUMS").read_text().splitlines()[0]
        # The rebuild runs beside the checks that need only the package.
        failures, results = [], {}

        def rebuild():
            try:
                results["rebuild"] = rebuild_release(a, zip_name, work)
            except Failure as failure:
                failures.append(failure)
            except Exception as e:  # reported as this check's failure, not as a thread's traceback
                failures.append(Failure(f"the rebuild failed: {type(e).__name__}: {e}"))
        thread = threading.Thread(target=rebuild)
        thread.start()
        # The folder it builds in goes when this ends: it waits for it, whatever fails here.
        try:
            check_contents(a, zip_name, commit, work)
            check_bom(a, zip_name, commit, work)
            check_provenance(a, zip_name, work)
            schemas_carried = check_sources_schemas(a)
            shown = check_manifests(a / "dist", zip_name)
        finally:
            thread.join()
        if failures:
            raise failures[0]
        c = results["rebuild"]
        rebuilt = compare_sides(a, c, zip_name)
        check_compare(c, zip_name, work)
        signed_sha = check_signing(a, zip_name, rebuilt, work)
        # The signed release rebuilt: its published signature attached to the
        # rebuild from the sources archive gives the signed zip.
        # Its Chocolatey package too, as reproduce makes it: the signer from
        # the attached signature, the repository from the provenance.
        signed_zip = a / "dist" / "signed" / zip_name
        rebuilt_signed = work / "rebuilt-signed"
        rebuilt_signed.mkdir()
        subject, epoch = with_signature(c / "build" / "reproduce" / "dist" / zip_name, a / "dist" / "signed",
                                        rebuilt_signed / zip_name, work / "attaching", work / "cert.pem")
        if sha256(rebuilt_signed / zip_name) != sha256(signed_zip):
            raise Failure(f"the rebuild with the published signature attached is not the signed zip "
                          f"({first_difference(rebuilt_signed / zip_name, signed_zip)} first)")
        package = chocolatey.package(rebuilt_signed, zip_name, epoch, provenance.repository_of(
            a / "dist" / "signed" / provenance_name(zip_name)), authenticode.windows_subject(subject))
        if sha256(rebuilt_signed / package) != sha256(a / "dist" / "signed" / package):
            raise Failure(f"the rebuild's signed {package} is not the signed release's")
        rebuilt_sha = sha256(c / "build" / "reproduce" / "dist" / zip_name)
        nupkg = nupkg_of(a / "dist")
        nupkg_shas = [sha256(folder / nupkg) for folder in (a / "dist", c / "build" / "reproduce" / "dist",
                                                            a / "dist" / "signed")]
        # The manifests as made, for the record (build/package-manifests/).
        kept = ROOT / "build" / "package-manifests"
        shutil.rmtree(kept, ignore_errors=True)
        for what, folder in (("unsigned", a / "dist"), ("signed", a / "dist" / "signed")):
            for part in ("winget", "scoop"):
                shutil.copytree(folder / part, kept / what / part)
        # Last, as it changes side a's tree.
        check_dirty(a, work)
    digest, name = sums.split("  ", 1)
    lock = lock_facts()
    figures = (f"the same `{digest}` for `{name}` from a package and its rebuild: the package made over a build "
               "folder left configured by hand with other flags and with a release address, which wrote the winget "
               "and Scoop manifests (valid against their published schemas, for the unsigned and the signed zip); "
               "the rebuild made from its sources archive alone, in a folder of another name, with the network cut "
               f"off, from an empty cache, without a release address, the same `{rebuilt_sha}`; the Chocolatey "
               f"package `{nupkg}` from both, `{nupkg_shas[0]}` and `{nupkg_shas[1]}` (signed: `{nupkg_shas[2]}`); OpenSSL "
               f"{lock['debian_version']} built twice, both with the lock's libcrypto.a digest; signed twice with a "
               f"throwaway certificate, the same `{signed_sha}`; the signed .exe without its signature is the "
               "rebuild's, the detached signature on it gives the signed .exe, and with the published signature "
               "attached, the rebuild gives the signed zip; `verify` passes both releases and refuses a copy with "
               "one fault, for each fault")
    (ROOT / "build").mkdir(exist_ok=True)
    (ROOT / "build" / "package-figures.txt").write_text(figures + "\n")
    print(shown, end="")
    note(f"the sources archive carries the {schemas_carried} pinned files of packaging/schemas/")
    note(f"reproducible from two caches, {sums}")
    note(f"signed twice, the same {signed_sha}; reduces to the unsigned .exe; the detached signature reattaches")


def main():
    """Status 0 when every check passed; else the details, and one last line
    that says what failed, as the release program's commands end."""
    try:
        check()
        return 0
    except Failure as failure:
        if failure.details.strip():
            print(failure.details.rstrip(), file=sys.stderr)
        say("package check", " ".join(str(failure).split("\n")))
    except (subprocess.CalledProcessError, OSError) as e:
        say("package check", f"{type(e).__name__}: {e}")
    return 1


if __name__ == "__main__":
    sys.exit(main())
