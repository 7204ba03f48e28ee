"""The clone the program runs from, the programs it starts, and whether its
tree is a commit."""

import subprocess
from pathlib import Path

from .failure import Failure, say

ROOT = Path(__file__).resolve().parents[2]


def run(args, **kwargs):
    return subprocess.run(args, check=True, **kwargs)


def output(args, **kwargs):
    return subprocess.run(args, check=True, capture_output=True, text=True, **kwargs).stdout.strip()


def git(root, *args):
    return output(["git", "-C", str(root), *args])


def commit_of_tree(allow_dirty, who="package"):
    """(the commit, "") for a tree that is its commit; with allow_dirty,
    (commit + "-dirty", "-dirty") for one with uncommitted changes."""
    try:
        commit = git(ROOT, "rev-parse", "HEAD")
    except subprocess.CalledProcessError:
        raise Failure("not a git checkout: the package names the commit it is made from")
    status = subprocess.run(["git", "-C", str(ROOT), "status", "--porcelain", "--untracked-files=all", "-z"],
                            check=True, capture_output=True, text=True).stdout
    fields = status.split("\0")
    changed, untracked = [], []
    while fields and fields[0]:
        entry = fields.pop(0)
        (untracked if entry.startswith("??") else changed).append(entry[3:])
        if "R" in entry[:2] or "C" in entry[:2]:
            fields.pop(0)  # a rename's or copy's source path
    if not changed and not untracked:
        return commit, ""
    if not allow_dirty:
        advice = []
        if changed:
            say(who, "changed and not committed:\n  " + "\n  ".join(changed))
            advice.append("commit the changes or undo them")
        if untracked:
            say(who, "untracked (in no commit):\n  " + "\n  ".join(untracked))
            advice.append("move the untracked files out of the clone, or list them in .gitignore (a signing key "
                          "belongs outside the clone and never in a commit)")
        raise Failure(f"the tree is not the commit: {'; '.join(advice)}; or run scripts/release package --allow-dirty "
                      "for a package named ...-dirty")
    say(who, "packaging uncommitted changes; the package is named -dirty")
    return commit + "-dirty", "-dirty"
