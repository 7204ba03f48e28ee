"""The clean-tree refusal: a changed file and an untracked key are named
apart, and the advice never is to commit the key."""

import subprocess


def test_a_tree_with_a_changed_and_an_untracked_file(clone, refuses):
    git = ["git", "-C", str(clone.root)]
    subprocess.run([*git, "init", "-q"], check=True)
    subprocess.run([*git, "add", "-A"], check=True)
    subprocess.run([*git, "-c", "user.name=t", "-c", "user.email=t@t", "commit", "-qm", "t"], check=True)
    with open(clone.root / "packaging" / "openssl-support.txt", "a") as f:
        f.write("changed\n")
    (clone.root / "release.p12").write_text("key\n")
    ran = refuses(clone, "package", holding="the tree is not the commit")
    changed = ran.out.split("changed and not committed:", 1)[1].split("untracked", 1)[0]
    untracked = ran.out.split("untracked (in no commit):", 1)[1]
    assert "  packaging/openssl-support.txt" in changed.splitlines(), ran.out
    assert "  release.p12" in untracked.splitlines(), ran.out
    assert "commit them" not in ran.out and "a signing key belongs outside the clone" in ran.out, ran.out
