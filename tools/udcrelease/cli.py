"""scripts/release: the release program.

  package [--allow-dirty]    make dist/ from a build folder of its own (see package.py)
  sign [signing options]     sign dist/'s package into dist/signed/ (see sign.py)
  sign-exe [signing options] IN OUT
                             sign one .exe and verify it
  reproduce SOURCES.tar       in a clone of a release's commit, rebuild its package from its sources
                             archive alone (no network, no date checks) and compare it with the
                             SHA256SUMS beside that archive (see sources.py)
  check                      package HEAD twice and check the package and its signing (see check.py)
  check-sbom ZIP COMMIT      check a release zip's bill of materials
  snippet NAME [--readme FILE] [--output FILE]
                             print (or write) README.md's pipeline snippet NAME (bash, powershell)
  count-tests PRESET         count a preset's test results (see docs.py)
  docs reliability|update|readme [--check]
                             the documents' generated parts (see docs.py)
  splice FILE BEGIN END      replace FILE's part between the lines BEGIN and END with standard input
  openssl ...                the OpenSSL lock: build, check, bump, show, docs (see openssl.py)
  cache-dir                  print the cache folder outside the clone (CMake asks it too)

Signing options, each defaulting to the environment variable named:
  --pkcs12 FILE          UDC_SIGN_PKCS12         the code-signing certificate and key (PKCS#12)
  --password-file FILE   UDC_SIGN_PASSWORD_FILE  the file that holds its password
  --timestamp-url URL    UDC_SIGN_TIMESTAMP_URL  an RFC 3161 time-stamp server (optional)
  --cafile FILE          UDC_SIGN_CAFILE         the CA certificates to verify against (default:
                                                 the system's)"""

import argparse
import os
import subprocess
import sys
import tempfile
from pathlib import Path

from . import check, docs, openssl, package, sbom, sign, sources
from .cache import cache_root
from .common import ROOT, Failure, say, snippet


def signing_options(parser):
    parser.add_argument("--pkcs12", default=os.environ.get("UDC_SIGN_PKCS12"))
    parser.add_argument("--password-file", default=os.environ.get("UDC_SIGN_PASSWORD_FILE"))
    parser.add_argument("--timestamp-url", default=os.environ.get("UDC_SIGN_TIMESTAMP_URL") or None)
    parser.add_argument("--cafile", default=os.environ.get("UDC_SIGN_CAFILE") or None)


def needs_certificate(args):
    if not args.pkcs12 or not args.password_file:
        raise Failure("signing needs --pkcs12 (or UDC_SIGN_PKCS12) and --password-file (or UDC_SIGN_PASSWORD_FILE)")


def main(argv):
    if argv and argv[0] == "openssl":
        return openssl.main(argv[1:])
    parser = argparse.ArgumentParser(prog="scripts/release", description=__doc__.split("\n\n")[1],
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    commands = parser.add_subparsers(dest="command", required=True)
    commands.add_parser("package").add_argument("--allow-dirty", action="store_true")
    signing_options(commands.add_parser("sign"))
    sign_exe = commands.add_parser("sign-exe")
    signing_options(sign_exe)
    sign_exe.add_argument("input")
    sign_exe.add_argument("output")
    commands.add_parser("check")
    commands.add_parser("reproduce").add_argument("sources")
    check_sbom = commands.add_parser("check-sbom")
    check_sbom.add_argument("zip")
    check_sbom.add_argument("commit")
    snippet_command = commands.add_parser("snippet")
    snippet_command.add_argument("name")
    snippet_command.add_argument("--readme", default=str(ROOT / "README.md"))
    snippet_command.add_argument("--output")
    commands.add_parser("count-tests").add_argument("preset")
    commands.add_parser("cache-dir")
    docs_command = commands.add_parser("docs")
    docs_command.add_argument("what", choices=["reliability", "update", "readme"])
    docs_command.add_argument("--check", action="store_true")
    splice = commands.add_parser("splice")
    for name in ("file", "begin", "end"):
        splice.add_argument(name)
    args = parser.parse_args(argv)

    if args.command == "package":
        package.package(args.allow_dirty)
    elif args.command == "sign":
        needs_certificate(args)
        sign.sign_package(ROOT / "dist", args.pkcs12, args.password_file, args.timestamp_url, args.cafile)
    elif args.command == "sign-exe":
        needs_certificate(args)
        epoch = int(os.environ.get("SOURCE_DATE_EPOCH") or 0)
        sign.sign_exe(args.input, args.output, args.pkcs12, args.password_file, epoch, args.timestamp_url,
                      args.cafile)
        say("sign-exe", f"signed and verified {args.output}")
    elif args.command == "check":
        check.check()
    elif args.command == "reproduce":
        sources.reproduce(args.sources)
    elif args.command == "check-sbom":
        with tempfile.TemporaryDirectory() as work:
            sbom.check(Path(args.zip).resolve(), args.commit, work)
    elif args.command == "snippet":
        text = snippet(Path(args.readme).read_text(encoding="utf-8"), args.name) + "\n"
        if args.output:
            Path(args.output).write_text(text, encoding="utf-8")
        else:
            print(text, end="")
    elif args.command == "cache-dir":
        print(cache_root())
    elif args.command == "count-tests":
        docs.count_tests(args.preset)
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
