"""scripts/release: the release program. `scripts/release COMMAND --help` says
more of each command; docs/releasing.md gives the maintainer's steps."""

import argparse
import os
import subprocess
import sys
import tempfile
from pathlib import Path

from . import count_tests, docs, manifests, openssl, package, pipelines, project, reproduce, sbom, sign, verify
from .cache import cache_root
from .common import ROOT, Failure, document_of, say, snippet

PACKAGE_CHECK = ROOT / "tests" / "release" / "package_check.py"


def signing_options(parser):
    parser.add_argument("--pkcs12", metavar="FILE", default=os.environ.get("UDC_SIGN_PKCS12"),
                        help="the code-signing certificate and its key, PKCS#12 (default: $UDC_SIGN_PKCS12)")
    parser.add_argument("--password-file", metavar="FILE", default=os.environ.get("UDC_SIGN_PASSWORD_FILE"),
                        help="the file that holds its password, which only osslsigncode reads "
                             "(default: $UDC_SIGN_PASSWORD_FILE)")
    parser.add_argument("--timestamp-url", metavar="URL", default=os.environ.get("UDC_SIGN_TIMESTAMP_URL") or None,
                        help="an RFC 3161 time-stamp server, optional (default: $UDC_SIGN_TIMESTAMP_URL)")
    parser.add_argument("--cafile", metavar="FILE", default=os.environ.get("UDC_SIGN_CAFILE") or None,
                        help="the CA certificates to verify the signature against, for a publisher whose CA the "
                             "system does not know (default: $UDC_SIGN_CAFILE, else the system's CAs)")


def needs_certificate(args):
    if not args.pkcs12 or not args.password_file:
        raise Failure("signing needs --pkcs12 (or UDC_SIGN_PKCS12) and --password-file (or UDC_SIGN_PASSWORD_FILE)")


def main(argv):
    if argv and argv[0] == "openssl":
        return openssl.main(argv[1:])
    parser = argparse.ArgumentParser(prog="scripts/release", description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    commands = parser.add_subparsers(dest="command", required=True, metavar="COMMAND")
    def command(name, text):
        return commands.add_parser(name, help=text, description=text)
    command("package", "build the Windows package from the committed tree, in a build folder of its own, into dist/: "
                       "the zip, its bill of materials, the sources archive, the provenance and SHA256SUMS; and "
                       "the winget and Scoop manifests when UDC_RELEASE_BASE_URL names where it is published").add_argument(
        "--allow-dirty", action="store_true", help="package uncommitted changes too, under a name ending in -dirty")
    sign_command = command("sign", "sign dist/'s package into dist/signed/, the complete signed release to publish, "
                                   "with its manifests when UDC_RELEASE_BASE_URL is set")
    signing_options(sign_command)
    sign_command.add_argument("--allow-dirty", action="store_true",
                              help="sign a package of uncommitted changes (named -dirty) too")
    sign_exe = command("sign-exe", "sign one .exe and verify the signature")
    signing_options(sign_exe)
    sign_exe.add_argument("input", help="the unsigned .exe")
    sign_exe.add_argument("output", help="the signed .exe to write")
    reproduce_command = command("reproduce", "in a clone of a release's commit, rebuild its package from its sources archive "
                                     "alone (no network, no date checks) and compare the zip with the SHA256SUMS "
                                     "beside the archive; for a signed release, with its published signature attached")
    reproduce_command.add_argument("sources", help="the release's upgrade-data-check-<version>-sources.tar")
    reproduce_command.add_argument("--cafile", metavar="FILE", default=os.environ.get("UDC_SIGN_CAFILE") or None,
                           help="for a signed release whose publisher's CA the system does not know: that CA's "
                                "certificate (default: $UDC_SIGN_CAFILE, else the system's CAs)")
    verify_command = command("verify", "check a release folder as published, offline and with no build: SHA256SUMS, "
                                       "the zip, its bill of materials, its provenance, its manifests and, for a "
                                       "signed release, the signature and its publisher")
    verify_command.add_argument("folder", help="the folder the release was published in, as downloaded")
    verify_command.add_argument("--publisher", metavar="SUBJECT",
                                help="the signer you expect, as osslsigncode shows it (e.g. \"/CN=Example Publisher\"); "
                                     "needed for a signed release")
    verify_command.add_argument("--cafile", metavar="FILE", help="the CA certificates that may vouch for the publisher "
                                                                "(default: the system's)")
    command("check", "run the package check (tests/release/package_check.py): package HEAD in a fresh clone, "
                     "rebuild it from its sources archive in another with the network cut off, and check that both "
                     "give the same bytes, what the package holds, its bill of materials, its provenance, its "
                     "signing, and verify on it and on copies with one fault each")
    manifests_command = command("manifests", "write the winget and Scoop manifests of the package in a folder, for "
                                             "the release address UDC_RELEASE_BASE_URL, as package and sign do")
    manifests_command.add_argument("folder", help="the published folder: dist/ or dist/signed/")
    manifests_command.add_argument("--check", action="store_true",
                                   help="only check them, against the published schemas (UDC_MANIFEST_SCHEMAS, else "
                                        "shared/schemas beside the clone) and the zip")
    check_sbom = command("check-sbom", "check the bill of materials in a release zip against the .exe beside it")
    check_sbom.add_argument("zip", help="the release zip")
    check_sbom.add_argument("commit", help="the commit it must name")
    snippet_command = command("snippet", "print (or write) pipeline snippets of README.md and docs/, one after "
                                         "another")
    snippet_command.add_argument("name", nargs="+", help="a snippet's marker name: get-bash, seed-powershell, ...")
    snippet_command.add_argument("--readme", help="read this file (default: the one of README.md and docs/*.md "
                                                  "that marks the snippet)")
    snippet_command.add_argument("--output", help="write the snippet to this file")
    command("pipelines", "check the GitHub actions and the CI templates against their systems' published "
                         "schemas").add_argument("--check", action="store_true", required=True,
                                                 help="check them (the only thing this command does)")
    command("count-tests", "count a preset's CTest results into build/test-counts.txt, and give each skipped "
                           "test's reason").add_argument("preset", help="the CMake preset")
    docs_command = command("docs", "write the documents' generated parts")
    docs_command.add_argument("what", choices=["reliability", "update", "readme"],
                              help="reliability: build/docs/reliability.md from the last test run; update: record "
                                   "the last run's generated documents in the tracked files; readme: README.md's "
                                   "paragraph on the locked OpenSSL and list of bundled components")
    docs_command.add_argument("--check", action="store_true", help="with readme: only check that README.md is current")
    splice = command("splice", "replace a file's part between two marker lines with standard input")
    splice.add_argument("file", help="the file")
    splice.add_argument("begin", help="the line before the part")
    splice.add_argument("end", help="the line after the part")
    command("openssl", "the OpenSSL lock: build, check, bump, show, docs (`scripts/release openssl --help`)")
    command("cache-dir", "print the cache folder outside the clone (CMake asks it too)")
    args = parser.parse_args(argv)

    if args.command == "package":
        package.package(args.allow_dirty)
    elif args.command == "sign":
        needs_certificate(args)
        sign.sign_package(ROOT / "dist", args.pkcs12, args.password_file, args.timestamp_url, args.cafile,
                          project.release_url(), args.allow_dirty)
    elif args.command == "sign-exe":
        needs_certificate(args)
        epoch = int(os.environ.get("SOURCE_DATE_EPOCH") or 0)
        sign.sign_exe(args.input, args.output, args.pkcs12, args.password_file, epoch, args.timestamp_url,
                      args.cafile)
        say("sign-exe", f"signed and verified {args.output}")
    elif args.command == "check":
        # A test of the release, not a part of it: the program does not import it.
        if subprocess.run([sys.executable, str(PACKAGE_CHECK)]).returncode != 0:
            raise Failure("the package check failed (its last line above says why)")
    elif args.command == "verify":
        verify.verify(args.folder, args.publisher, args.cafile)
    elif args.command == "reproduce":
        reproduce.reproduce(args.sources, args.cafile)
    elif args.command == "manifests":
        manifests.command(args.folder, args.check)
    elif args.command == "check-sbom":
        with tempfile.TemporaryDirectory() as work:
            sbom.check(Path(args.zip).resolve(), args.commit, work)
    elif args.command == "snippet":
        text = "".join(snippet(Path(args.readme or document_of(name)).read_text(encoding="utf-8"), name) + "\n"
                       for name in args.name)
        if args.output:
            Path(args.output).write_text(text, encoding="utf-8")
        else:
            print(text, end="")
    elif args.command == "cache-dir":
        print(cache_root())
    elif args.command == "pipelines":
        pipelines.check()
    elif args.command == "count-tests":
        count_tests.count_tests(args.preset)
    elif args.command == "docs":
        if args.what == "readme":
            docs.readme(args.check)
        else:
            docs.reliability() if args.what == "reliability" else docs.update()
    elif args.command == "splice":
        docs.splice_file(args.file, args.begin, args.end)
    return 0


def entry(argv):
    """Every way out of a command is its status and, on a failure, one line
    "release <command>: <what failed and what to do>"."""
    who = f"release {argv[0] if argv else ''}".strip()
    try:
        return main(argv)
    except Failure as failure:
        if failure.details.strip():
            print(failure.details.rstrip(), file=sys.stderr)
        # One line, the last: a message that still holds line feeds is folded.
        say(who, " ".join(str(failure).split("\n")))
    except subprocess.CalledProcessError as e:
        command = " ".join(str(a) for a in e.cmd) if isinstance(e.cmd, (list, tuple)) else str(e.cmd)
        say(who, f"`{command}` failed with status {e.returncode}; its output is above")
    except OSError as e:
        say(who, f"{e.filename or 'a file'}: {e.strerror or e}; check that it exists and can be read and written")
    except KeyboardInterrupt:
        say(who, "interrupted")
    except Exception as e:  # a fault in this program, not in its input
        say(who, f"internal error: {type(e).__name__}: {e} (a fault in the release program; please report it)")
    return 1
