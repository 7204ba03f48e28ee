"""Signing, a step of its own after the package is made: it reads dist/ (the
unsigned package) and writes dist/signed/, and the build never sees the
certificate, its password file or this step's options.

  dist/signed/<package>.zip                   the package with its two programs signed (Authenticode,
                                              SHA-256) and the bill of materials naming them
  dist/signed/upgrade-data-check.cdx.json     a copy of that bill of materials
  dist/signed/chocolatey/<id>.<version>.nupkg the Chocolatey package of the signed zip, whose install
                                              script also checks each signed file's signer
  dist/signed/upgrade-data-check.exe.sig.pem  each signature alone (PKCS#7, PEM): attached to the
  dist/signed/upgrade-check-step.exe.sig.pem  program of a rebuild, it gives the shipped bytes
  dist/signed/<package>.zip.intoto.jsonl      the provenance, naming the signed zip and programs
  dist/signed/<version>-sources.tar           the sources archive, as dist/ has it
  dist/signed/SHA256SUMS                      the SHA-256 of them all
  dist/signed/winget/, dist/signed/scoop/     the manifests, naming the signed zip's digest
                                              (when UDC_RELEASE_BASE_URL is set)

The signing time is the package's own time (SOURCE_DATE_EPOCH, or the commit's),
so one package signed twice with one certificate gives the same bytes. A
time-stamp server adds its own time and signature, different on every run.
The password is only ever read by osslsigncode from its file."""

import shutil
import tempfile
from pathlib import Path

from .. import chocolatey, package_manifests, project, provenance
from ..authenticode import windows_subject
from ..clone import ROOT
from ..digests import sha256, verified_sums, write_sums
from ..failure import Failure, say
from ..options import needs_certificate, signing_options
from ..release_folder import SIGNATURES, only_zip, provenance_name, replace_folder
from ..signed_package import signed_result

HELP = ("sign dist/'s package into dist/signed/, the complete signed release to publish, with its manifests when "
        "UDC_RELEASE_BASE_URL is set")


def arguments(parser):
    signing_options(parser)
    parser.add_argument("--allow-dirty", action="store_true", help="sign a package of uncommitted changes (named -dirty) too")


def run(args):
    needs_certificate(args)
    sign_package(ROOT / "dist", args.pkcs12, args.password_file, args.timestamp_url, args.cafile,
                 project.release_url(), args.allow_dirty)


def sign_package(dist, pkcs12, password_file, timestamp_url=None, cafile=None, release_url="", allow_dirty=False):
    dist = Path(dist)
    if not (dist / "SHA256SUMS").is_file():
        raise Failure(f"{dist / 'SHA256SUMS'} is missing: run scripts/release package first")
    listed = verified_sums(dist)
    zip_name = only_zip(listed, dist / "SHA256SUMS")
    # The release key vouches for a commit; a package of uncommitted changes is no commit's.
    if zip_name.removesuffix(".zip").endswith("-dirty") and not allow_dirty:
        raise Failure(f"{zip_name} was packaged from uncommitted changes (-dirty): package a committed tree to sign "
                      "it, or give --allow-dirty to sign this one anyway")
    # Everything is written into a new folder, which replaces dist/signed/
    # only once every check has passed: a failed signing leaves the last one.
    target = dist / "signed"
    with tempfile.TemporaryDirectory(prefix="signing.", dir=dist) as work:
        out = Path(work) / "signed"
        out.mkdir()
        programs, subject, epoch = signed_result(dist, zip_name, out, Path(work), pkcs12, password_file,
                                                timestamp_url, cafile)
        names = [zip_name, "upgrade-data-check.cdx.json", *SIGNATURES]
        # The Chocolatey package anew, for the signed zip, with the addresses
        # the unsigned one was given (which its provenance records).
        packages = []
        if chocolatey.listed(listed):
            statement = dist / provenance_name(zip_name)
            repository = provenance.repository_of(statement) if statement.name in listed else ""
            written = chocolatey.package(out, zip_name, epoch, repository, windows_subject(subject))
            packages.append((written, sha256(out / written)))
            names.append(written)
        # The rest of the release, so that dist/signed/ is complete to publish:
        # the sources archive as it is, the provenance naming the signed files.
        for name in listed:
            if name.endswith("-sources.tar"):
                shutil.copyfile(dist / name, out / name)
                names.append(name)
            elif name == provenance_name(zip_name):
                (out / name).write_text(provenance.signed_statement(
                    (dist / name).read_text(encoding="utf-8"), zip_name, sha256(out / zip_name), programs,
                    [(s, sha256(out / s)) for s in SIGNATURES], packages), encoding="utf-8")
                names.append(name)
        lines = write_sums(out, names)
        package_manifests.write(out, release_url, zip_name, "sign")
        replace_folder(out, target, "sign", "an earlier signing")
    shown = target.relative_to(ROOT) if target.is_relative_to(ROOT) else target
    say("sign", f"signed and verified; the .exe is the unsigned one plus its signature; in {shown}:")
    print(lines, end="")
    say("sign", f"publish {shown}/ as it is: it is the whole signed release. The zip in dist/ has the same name and "
                "another digest: publish none of dist/'s files beside it")
