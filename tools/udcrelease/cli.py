"""scripts/release: the release program. `scripts/release COMMAND --help` says
more of each command; docs/releasing.md gives the maintainer's steps."""

import argparse
import subprocess
import sys

from .commands import (cache_dir, check_sbom, docs, manifests, openssl, package, pipelines, reproduce, sign, sign_exe,
                       snippet, verify)
from .failure import Failure, say

# The commands, in the order the help lists them: (name, module).
COMMANDS = (("package", package), ("sign", sign), ("sign-exe", sign_exe), ("reproduce", reproduce),
            ("verify", verify), ("manifests", manifests), ("check-sbom", check_sbom), ("snippet", snippet),
            ("pipelines", pipelines), ("docs", docs), ("openssl", openssl), ("cache-dir", cache_dir))


def main(argv):
    # The openssl command reads its own subcommands and options.
    if argv and argv[0] == "openssl":
        return openssl.main(argv[1:])
    parser = argparse.ArgumentParser(prog="scripts/release", description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    commands = parser.add_subparsers(dest="command", required=True, metavar="COMMAND")
    for name, module in COMMANDS:
        command = commands.add_parser(name, help=module.HELP, description=module.HELP)
        if module is not openssl:
            module.arguments(command)
    args = parser.parse_args(argv)
    dict(COMMANDS)[args.command].run(args)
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
