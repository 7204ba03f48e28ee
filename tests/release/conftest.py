"""What the release program's tests share: a copy of the program as a clone
of its own (so that nothing here touches this clone's dist/ or build/), a
way to run a command in it, and the one check of a refusal: status 1, one
last line "release <command>: ...", no traceback."""

import datetime
import os
import shutil
import subprocess
import sys
from dataclasses import dataclass
from pathlib import Path

import pytest

# Nothing written into the clone: the modules are read, never compiled beside it.
sys.dont_write_bytecode = True
SOURCE = Path(__file__).resolve().parents[2]
# The OpenSSL lock's cases, by what they need; CTest runs each group as a test of its own.
GROUPS = {"cache": "the cache and the support dates", "bump": "bump, which downloads from Debian's archive",
          "served": "a stand-in archive, as root", "machine": "the machine's apt sources, as root, with the network",
          "download": "apt's sandbox user, as root, with the network"}


def pytest_configure(config):
    for name, what in GROUPS.items():
        config.addinivalue_line("markers", f"{name}: {what}")


@dataclass
class Ran:
    status: int
    out: str

    @property
    def last(self):
        lines = self.out.rstrip("\n").splitlines()
        return lines[-1] if lines else ""


class Clone:
    """A copy of the release program as its own clone: root/scripts/release."""

    def __init__(self, root):
        self.root = root
        (root / "scripts").mkdir(parents=True)
        (root / "tests" / "support").mkdir(parents=True)
        (root / "packaging").mkdir()
        shutil.copy2(SOURCE / "scripts" / "release", root / "scripts" / "release")
        shutil.copytree(SOURCE / "tools" / "udcrelease", root / "tools" / "udcrelease",
                        ignore=shutil.ignore_patterns("__pycache__"))
        shutil.copy2(SOURCE / "tests" / "support" / "count_tests.py", root / "tests" / "support")
        for name in ("inputs.lock", "openssl-support.txt"):
            shutil.copy2(SOURCE / "packaging" / name, root / "packaging" / name)
        for name in ("sbom-check", "schemas"):
            shutil.copytree(SOURCE / "packaging" / name, root / "packaging" / name)

    def copy(self, *paths):
        """Copies files or folders of this clone into the copy, at the same paths."""
        for path in paths:
            source, target = SOURCE / path, self.root / path
            target.parent.mkdir(parents=True, exist_ok=True)
            if source.is_dir():
                shutil.copytree(source, target, dirs_exist_ok=True)
            else:
                shutil.copy2(source, target)

    def run(self, *args, env=None, program=("scripts/release",)):
        """A command of the copy, run from its root, with its output (standard
        error after standard output, as a log shows them) and its status."""
        environment = dict(os.environ)
        for name, value in (env or {}).items():
            if value is None:
                environment.pop(name, None)
            else:
                environment[name] = value
        result = subprocess.run([*program, *map(str, args)], cwd=self.root, env=environment, stdin=subprocess.DEVNULL,
                                stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        return Ran(result.returncode, result.stdout)

    def count_tests(self, preset):
        """The test command's counter of a preset's CTest results, in the copy."""
        return self.run(preset, program=(sys.executable, "tests/support/count_tests.py"))


# Support dates counted from today, for the cases whose outcome turns on what
# is past its support, so that it stays the same whatever the date: 3.0
# ended, 3.5 (the lock's series) has years left, the others ended. The
# documents name the real dates, so the copy keeps those unless a case says.
SUPPORT_ENDED = {"3.0": ("LTS", -120), "3.1": ("", -700), "3.2": ("", -400), "3.3": ("", -300), "3.4": ("", -200),
                 "3.5": ("LTS", 1500), "3.6": ("", -60)}


def support_end(series):
    return datetime.date.today() + datetime.timedelta(days=SUPPORT_ENDED[series][1])


def support_dates():
    return "".join(f"{series}  {support_end(series).isoformat()}  {kind}\n"
                   for series, (kind, _) in SUPPORT_ENDED.items())


@pytest.fixture
def clone(tmp_path):
    return Clone(tmp_path / "root")


@pytest.fixture(scope="module")
def shared_clone(tmp_path_factory):
    """One copy for a module whose cases share what is slow to make (the
    validators npm installs); each case puts back what it changes."""
    return Clone(tmp_path_factory.mktemp("shared") / "root")


def assert_refused(ran, command, holding, prefix=None):
    """Status 1, no traceback, and a last line of its own that names the
    command and holds the text."""
    prefix = prefix or f"release {command}: "
    assert "Traceback" not in ran.out, ran.out
    assert ran.status == 1, ran.out
    assert ran.last.startswith(prefix), ran.out
    assert holding in ran.last, ran.out


@pytest.fixture
def refuses():
    """refuses(clone, *command, holding=..., env=None): runs the command and
    checks the refusal; returns what it printed."""
    def check(where, *args, holding, env=None):
        ran = where.run(*args, env=env)
        assert_refused(ran, args[0], holding)
        return ran
    return check


class Loopback:
    """A server of the test's own on the loopback address, started with the
    tests' one loopback helper (tests/support/loopback_server.sh)."""

    def __init__(self, log, port_script, *command):
        helper = SOURCE / "tests" / "support" / "loopback_server.sh"
        started = subprocess.run(
            ["bash", "-c", '. "$0"; log=$1 script=$2; shift 2; loopback_start "$log" "$script" "$@" >&2; '
                           'echo "$server $port"', helper, log, port_script, *command],
            stdout=subprocess.PIPE, text=True, check=True)
        pid, port = started.stdout.split()
        self.pid, self.port = int(pid), int(port)

    def stop(self):
        try:
            os.kill(self.pid, 15)
        except ProcessLookupError:
            pass


@pytest.fixture
def loopback():
    """loopback(log, port_script, *command): a started server; stopped after the test."""
    started = []

    def start(log, port_script, *command):
        server = Loopback(log, port_script, *command)
        started.append(server)
        return server
    yield start
    for server in started:
        server.stop()
