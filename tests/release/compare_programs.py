#!/usr/bin/env python3
"""tests/release/compare_programs.py OLD_COMMIT: packages and signs HEAD twice,
once with this clone's release program and once with the release program of
OLD_COMMIT, and compares every file of the two dist/ folders byte for byte,
the unsigned package and the signed one. For a change to the release
program that must not change what it makes. Both sides package the same
commit in one fresh clone, with one throwaway certificate and one release
address; the old program is pointed at that clone in place of its own."""

import filecmp
import os
import shutil
import subprocess
import sys
import tempfile
from pathlib import Path

ROOT = Path(__file__).resolve().parents[2]
sys.path.insert(0, str(Path(__file__).resolve().parent))
from package_check import throwaway_certificate  # noqa: E402
RELEASE_URL = "https://downloads.example.org/upgrade-data-check/"
# The old program, run with its clone swapped for the one that is packaged.
OLD_PROGRAM = """import sys
from pathlib import Path
sys.dont_write_bytecode = True
sys.path.insert(0, sys.argv[1])
import udcrelease.common as common
common.ROOT = Path(sys.argv[2])
from udcrelease.cli import entry
sys.exit(entry(sys.argv[3:]))
"""


def files(folder):
    return sorted(str(p.relative_to(folder)) for p in folder.rglob("*") if p.is_file())


def main(argv):
    if len(argv) != 1:
        print(__doc__, file=sys.stderr)
        return 2
    with tempfile.TemporaryDirectory(prefix="udc-compare-programs.") as work:
        work = Path(work)
        clone = work / "clone"
        subprocess.run(["git", "clone", "-q", str(ROOT), str(clone)], check=True)
        old = work / "old"
        old.mkdir()
        archive = subprocess.run(["git", "-C", str(ROOT), "archive", argv[0], "tools/udcrelease"], check=True,
                                 capture_output=True).stdout
        subprocess.run(["tar", "-x", "-C", str(old)], input=archive, check=True)
        signing = throwaway_certificate(work)
        env = dict(os.environ, UDC_RELEASE_BASE_URL=RELEASE_URL)
        sides = {"new": [str(clone / "scripts" / "release")],
                 "old": [sys.executable, "-c", OLD_PROGRAM, str(old / "tools"), str(clone)]}
        for side, program in sides.items():
            for command in (["package"], ["sign", *signing]):
                result = subprocess.run([*program, *command], cwd=clone, env=env, capture_output=True, text=True)
                if result.returncode != 0:
                    print(result.stdout + result.stderr, file=sys.stderr)
                    print(f"compare-programs: the {side} program's {command[0]} failed", file=sys.stderr)
                    return 1
            (clone / "dist").rename(work / f"dist-{side}")
            shutil.rmtree(clone / "dist.previous", ignore_errors=True)
        new, old_dist = work / "dist-new", work / "dist-old"
        names = files(new)
        if not names or names != files(old_dist):
            print(f"compare-programs: the two dist/ folders hold other files: {names} and {files(old_dist)}",
                  file=sys.stderr)
            return 1
        differ = [n for n in names if not filecmp.cmp(new / n, old_dist / n, shallow=False)]
        for name in names:
            print(f"{'DIFFERS' if name in differ else 'same'}: {name}")
        if differ:
            print(f"compare-programs: {len(differ)} of {len(names)} files differ", file=sys.stderr)
            return 1
        signed = sum(1 for n in names if n.startswith("signed/"))
        print(f"compare-programs: the same {len(names)} files from both programs "
              f"({len(names) - signed} unsigned, {signed} signed), for {argv[0][:12]} and HEAD")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
