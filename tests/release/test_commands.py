"""The release program's commands on small inputs: every command answers
--help, the guide's generated parts are current, the lock is rewritten
without touching the other pins, README.txt is made whole, settings that
would reach apt's sources are refused, and a suite without results counts as
failed."""

import ast
import os
import re
import subprocess

import pytest

from conftest import SOURCE, assert_refused

LOCK_START = "# The OpenSSL release the Windows build links"
REWRITE = """import sys
from udcrelease.openssl_lock import read_lock, write_lock
lock = read_lock(sys.argv[1]); lock["version"] = "9.9.9"; write_lock(sys.argv[1], lock)"""


def above_lock(text):
    return text.split(LOCK_START, 1)[0]


def rewrite_lock(clone, path):
    return clone.run(path, program=("/usr/bin/python3", "-c", f"import sys; sys.path.insert(0, 'tools')\n{REWRITE}"))


def test_a_fact_the_lock_does_not_have(clone, refuses):
    refuses(clone, "openssl", "show", "no-such-key", holding="the lock has no fact 'no-such-key'")


def test_a_rewritten_lock_keeps_every_other_pin(clone, tmp_path):
    real = (clone.root / "packaging" / "inputs.lock").read_text()
    pins = tmp_path / "pins"
    pins.write_text(real)
    ran = rewrite_lock(clone, pins)
    assert ran.status == 0, ran.out
    written = pins.read_text()
    assert re.search(r"^sqlcipher\.", above_lock(written), re.MULTILINE)
    assert above_lock(written) == above_lock(real)
    assert written.count("\nversion=9.9.9\n") == 1
    assert [line for line in written.splitlines() if not line.startswith("version=")] == \
        [line for line in real.splitlines() if not line.startswith("version=")]


def test_a_pins_file_without_the_locks_first_line_is_not_overwritten(clone, tmp_path):
    pins = tmp_path / "pins"
    before = "".join(line for line in (clone.root / "packaging" / "inputs.lock").read_text().splitlines(True)
                     if not line.startswith(LOCK_START))
    pins.write_text(before)
    ran = rewrite_lock(clone, pins)
    assert ran.status != 0 and "has other inputs' pins but no line" in ran.out, ran.out
    assert pins.read_text() == before


@pytest.fixture(scope="module")
def documented(shared_clone):
    """The copy with the documents and the files their generated parts come from."""
    shared_clone.copy("README.md", "docs", "get", "templates", "azure-pipelines")
    return shared_clone


def commands_of(help_text):
    """The commands a help lists, from its COMMAND section."""
    section = help_text.split("\n  COMMAND\n", 1)[1].split("\noptions:", 1)[0]
    return re.findall(r"^    ([a-z][a-z-]*)(?: .*)?$", section, re.MULTILINE)


COMMANDS = ["package", "sign", "sign-exe", "reproduce", "verify", "manifests", "check-sbom", "snippet", "pipelines",
            "docs", "openssl", "cache-dir"]
OPENSSL_COMMANDS = ["build", "check", "bump", "show"]


def test_the_help_lists_the_commands(documented):
    assert commands_of(documented.run("--help").out) == COMMANDS
    assert commands_of(documented.run("openssl", "--help").out) == OPENSSL_COMMANDS


@pytest.mark.parametrize("words", [[c] for c in COMMANDS] + [["openssl", c] for c in OPENSSL_COMMANDS],
                         ids=" ".join)
def test_each_command_answers_help(documented, words):
    ran = documented.run(*words, "--help")
    assert ran.status == 0 and "Traceback" not in ran.out, ran.out
    assert ran.out.splitlines()[0].startswith(f"usage: scripts/release {' '.join(words)}"), ran.out


def test_the_guides_generated_parts_are_current(documented):
    ran = documented.run("docs", "readme", "--check")
    assert ran.status == 0 and "Traceback" not in ran.out, ran.out


def test_commands_import_no_other_command():
    commands = SOURCE / "tools" / "udcrelease" / "commands"
    names = {p.stem for p in commands.glob("*.py")} - {"__init__"}
    assert len(names) >= 10
    for name in sorted(names):
        tree = ast.parse((commands / f"{name}.py").read_text())
        for node in ast.walk(tree):
            if isinstance(node, ast.ImportFrom):
                # "from . import x" or "from .x import y" inside commands/ is another command.
                assert not (node.level == 1 and (node.module in names or node.module is None)), \
                    f"commands/{name}.py imports another command: line {node.lineno}"
                assert not (node.module or "").startswith(("commands", "udcrelease.commands")), \
                    f"commands/{name}.py imports the commands: line {node.lineno}"


README_TXT = """import sys; sys.path.insert(0, "tools")
from udcrelease.readme_txt import readme_txt
from udcrelease.openssl_lock import read_lock, LOCK
print(readme_txt("1.0.0", "0123456", "upgrade-data-check-1.0.0-windows-x86_64", read_lock(LOCK)), end="")"""


def test_readme_txt_is_made_whole_in_ascii(documented):
    documented.copy("packaging/README.txt", "packaging/what-inspect-says.txt")
    ran = documented.run(program=("/usr/bin/python3", "-c", README_TXT))
    assert ran.status == 0, ran.out
    assert re.search(r'^WHAT "ok": true PROVES', ran.out, re.MULTILINE) and "UDC_EXPECT_MIGRATION" in ran.out
    assert not re.search(r"@[A-Z_]*@", ran.out)
    assert ran.out.isascii()


def test_a_passage_without_its_marker_is_refused_by_name(documented):
    documented.copy("packaging/README.txt", "packaging/what-inspect-says.txt")
    page = documented.root / "docs" / "pipeline.md"
    kept = page.read_text()
    page.write_text(kept.replace("<!-- txt: quoting -->\n", ""))
    try:
        ran = documented.run(program=("/usr/bin/python3", "-c", README_TXT))
    finally:
        page.write_text(kept)
    assert ran.status != 0
    assert "0 of README.md and docs/*.md mark a passage <!-- txt: quoting -->" in ran.out, ran.out


@pytest.mark.parametrize("variable, value, holding", [
    # A mirror setting becomes a line of apt's sources: a line feed in it could add an option.
    ("UDC_DEBIAN_MIRROR", "http://deb.debian.org/debian\nTrusted: yes", "UDC_DEBIAN_MIRROR is not an http(s) address"),
    ("UDC_DEBIAN_SECURITY_MIRROR", "http://security.debian.org/debian-security?x=1",
     "UDC_DEBIAN_SECURITY_MIRROR is not an http(s) address"),
], ids=["a Debian mirror that adds an apt option", "a security mirror with a query"])
def test_a_mirror_setting_that_is_no_plain_address(clone, refuses, variable, value, holding):
    refuses(clone, "openssl", "check", holding=holding, env={variable: value})


def test_verify_a_folder_without_sha256sums(clone, refuses, tmp_path):
    (tmp_path / "downloaded").mkdir()
    ran = refuses(clone, "verify", tmp_path / "downloaded", holding="is not the release as published: SHA256SUMS failed")
    assert re.search(r"^FAILED: SHA256SUMS: .*SHA256SUMS is missing", ran.out, re.MULTILINE), ran.out


def test_check_sbom_of_a_zip_that_does_not_exist(clone, refuses):
    refuses(clone, "check-sbom", "/nonexistent.zip", "0123", holding="/nonexistent.zip: No such file or directory")


def counts(clone):
    return (clone.root / "build" / "test-counts.txt").read_text().splitlines()


def test_a_suite_without_results_counts_as_one_failure(clone):
    (clone.root / "build").mkdir()
    ran = clone.count_tests("no-such-preset")
    assert_refused(ran, None, "the no-such-preset suite counts as failed", prefix="count-tests: ")
    assert counts(clone) == ["no-such-preset 0 1 0"]


def test_a_result_file_that_does_not_parse_counts_as_a_failure(clone):
    build = clone.root / "build" / "torn"
    (build / "test-results").mkdir(parents=True)
    (build / "ctest-junit.xml").write_text('<testsuite><testcase name="A" status="run"/></testsuite>\n')
    (build / "test-results" / "torn.xml").write_text("<testsuites><testsuite\n")
    ran = clone.count_tests("torn")
    assert_refused(ran, None, "do not parse; each counts as a failure", prefix="count-tests: ")
    assert counts(clone) == ["torn 1 1 0"]


def test_tests_that_could_not_run_count_as_failed(clone):
    # CTest's "not run": a test that asked to be skipped is a skip; one that
    # could not run (no executable, a failed fixture) is a failure.
    build = clone.root / "build" / "notrun"
    build.mkdir(parents=True)
    (build / "ctest-junit.xml").write_text("""<testsuite>
<testcase name="Passes" status="run"/>
<testcase name="SkipsItself" status="notrun"><skipped message="SKIP_REGULAR_EXPRESSION_MATCHED"/></testcase>
<testcase name="Disabled" status="disabled"/>
<testcase name="NoExecutable" status="notrun"><skipped message="Unable to find executable"/></testcase>
<testcase name="FixtureFailed" status="notrun"><skipped message="Fixture dependency failed"/></testcase>
</testsuite>
""")
    ran = clone.count_tests("notrun")
    assert ran.status == 0, ran.out
    assert counts(clone) == ["notrun 1 2 2"]
    assert "not run in notrun, counted as failed: NoExecutable: Unable to find executable" in ran.out


def test_setup_package_installs_the_build_and_the_cross_build_only(tmp_path):
    # With no package installed and no root, setup names the missing ones and stops.
    bin_dir = tmp_path / "bin"
    bin_dir.mkdir()
    for name, body in (("dpkg-query", "exit 1"), ("id", "echo 1000")):
        (bin_dir / name).write_text(f"#!/bin/sh\n{body}\n")
        (bin_dir / name).chmod(0o755)
    ran = subprocess.run(["bash", str(SOURCE / "scripts" / "setup"), "package"], capture_output=True, text=True,
                         env=dict(os.environ, PATH=f"{bin_dir}:{os.environ['PATH']}"))
    missing = re.search(r"^setup: missing packages: (.*)$", ran.stdout + ran.stderr, re.MULTILINE)
    assert ran.returncode == 1 and missing, ran.stdout + ran.stderr
    wanted = missing.group(1).split()
    assert {"g++-mingw-w64-x86-64-posix", "cmake", "python3-debian"} <= set(wanted)
    assert not {"clang-16", "valgrind", "wine64", "osslsigncode", "curl"} & set(wanted)
    assert "dotnet" not in (ran.stdout + ran.stderr).lower()
