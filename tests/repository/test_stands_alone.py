"""A clone stands alone: no tracked file names a path above the repository's
root, and the published schemas that the checks read are in the clone, each
with its licence and its source, and each file of their folder pinned in
packaging/inputs.lock."""

import re
import subprocess
import sys
from pathlib import Path, PurePosixPath

import pytest

sys.dont_write_bytecode = True
ROOT = Path(__file__).resolve().parents[2]
sys.path.insert(0, str(ROOT / "tools"))
from udcrelease.digests import sha256  # noqa: E402
from udcrelease.inputs_lock import SCHEMAS, schema_files  # noqa: E402

# The folder that the project was once handed beside the clone, by name.
HANDED = re.compile(r"\.\./shared\b|\.parent\s*/\s*[\"']shared[\"']")
# What stands for the folder of the file it is written in.
FILE_FOLDER = re.compile(r'\$\(dirname "(?:\$0|\$\{BASH_SOURCE\[0\]\})"\)|\$PSScriptRoot|\$\{CMAKE_CURRENT_(?:SOURCE|LIST)_DIR\}')
# ... and for the file itself (its .parent is its folder).
THIS_FILE = re.compile(r"Path\(__file__\)(?:\.resolve\(\))?")
# ... and for the repository's root, wherever it is written.
ROOT_FOLDER = re.compile(r"\$\{(?:PROJECT|CMAKE)_SOURCE_DIR\}")
# ... and the release program's ROOT, where a module imports it.
ROOT_IMPORT = re.compile(r"^from (?:\.+|udcrelease\.)clone import (?:.*\b)?ROOT\b")
# Steps up: /.. or \.. in a path, .parent and .parents[k] in Python, / ".." in Python.
UP = re.compile(r"(?:[/\\]\.\.(?![\w.]))+|(?:\.parents\[\d+\]|\.parent\b)+|(?:\s*/\s*\"\.\.\")+")
# A relative path that starts a word (a link, an argument, a string): from the file's folder.
RELATIVE = re.compile(r"(?:^|(?<=[\s\"'`(=,]))((?:\.\.[/\\])+|\.\.(?=[\"'`)\s]|$))")
# A name bound to exactly a folder and steps up from it: Python's NAME = ..., Bash's name=... or name=$(cd "..." && pwd).
BOUND = re.compile(r"\s*([A-Za-z_]\w*)\s*=\s*(?:\$\(cd \"(.+)\" && pwd\)|(.+?))\s*")


def steps_up(text):
    """How many folders up a run of UP goes."""
    if "parent" in text:
        return sum(int(k) + 1 if k else 1 for k in re.findall(r"\.parents?(?:\[(\d+)\])?", text))
    return text.count("..")


def up_from(base, text):
    """base, text steps up: None once above the root."""
    parts = list(base.parts)
    for _ in range(steps_up(text)):
        if not parts:
            return None
        parts.pop()
    return PurePosixPath(*parts)


def outside(path, text):
    """The lines of text (the file at path in the repository) that name a
    path above the root: [(line number, line)]."""
    path = PurePosixPath(path)
    folder = path.parent if path.parent != PurePosixPath(".") else PurePosixPath()
    named = {}  # name: the folder it holds

    def anchors(line):
        """(span, the folder or the file it stands for) of each anchor in line."""
        found = [(m.span(), folder) for m in FILE_FOLDER.finditer(line)]
        found += [(m.span(), path) for m in THIS_FILE.finditer(line)]
        found += [(m.span(), PurePosixPath()) for m in ROOT_FOLDER.finditer(line)]
        for name, held in named.items():
            found += [(m.span(), held) for m in re.finditer(rf"(?<![\w.$]){name}\b|\$\{{?{name}\b\}}?", line)]
        return found

    hits = []
    for number, line in enumerate(text.splitlines(), 1):
        bad = bool(HANDED.search(line))
        bad |= any(up_from(folder, m.group(1)) is None for m in RELATIVE.finditer(line))
        for (_, end), base in anchors(line):
            up = UP.match(line, end)
            bad |= bool(up) and up_from(base, up.group(0)) is None
        if bad:
            hits.append((number, line.strip()))
        if ROOT_IMPORT.match(line):
            named["ROOT"] = PurePosixPath()
        bound = BOUND.fullmatch(line)
        if bound:
            # Bound when the value is an anchor alone, or with steps up from it.
            value = bound.group(2) or bound.group(3)
            for (start, end), base in anchors(value):
                up = UP.match(value, end)
                if start == 0 and (up.end() if up else end) == len(value):
                    held = up_from(base, up.group(0)) if up else base
                    if held is not None:
                        named[bound.group(1)] = held
    return hits


# (the file's path, its text, whether it names a path above the root). The
# names of the folder once beside the clone are split in two, so that a search
# of the tree for them finds none here either.
CASES = [
    ("tests/ci/check.py", 'S = Path(__file__).resolve().parents[2]' '.parent / "x" / "schemas"', True),
    ("tests/ci/check.py", 'S = Path(__file__).resolve().parents[3] / "other"', True),
    ("tests/ci/check.py", 'S = Path(__file__).resolve().parents[2] / "packaging" / "schemas"', False),
    ("tests/ci/check.py", 'S = Path(__file__).parent.parent.parent / "x"', False),
    ("tests/ci/check.py", 'S = Path(__file__).parent.parent.parent.parent / "x"', True),
    ("tests/release/conftest.py", 'SOURCE = Path(__file__).resolve().parents[2]\nSCHEMAS = SOURCE.parent / "x"', True),
    ("tests/release/conftest.py", 'SOURCE = Path(__file__).resolve().parents[2]\nSCHEMAS = SOURCE / "packaging"', False),
    ("tests/release/conftest.py", 'cache = clone.root.parent / "cache"', False),
    ("tools/udcrelease/schemas.py", 'from .clone import ROOT\nfolder = ROOT.parent / "x"', True),
    ("tools/udcrelease/schemas.py", 'from .clone import ROOT\nfolder = ROOT / "packaging"', False),
    ("tools/udcrelease/schemas.py", 'return Path(os.environ.get("X") or ROOT.parent / "sh' 'ared" / "schemas")', True),
    ("tests/ci/junit_test.sh", 'root=$1 schemas=$1/../sh' 'ared/schemas/junit', True),
    ("tests/ci/pipelines_test.sh", 'source_root=$(cd "$(dirname "$0")/../.." && pwd)\nx=${source_root}/../y', True),
    ("tests/ci/pipelines_test.sh", 'source_root=$(cd "$(dirname "$0")/../.." && pwd)\ncp "$source_root/tools" .', False),
    ("tests/ci/outputs_test.sh", 'cd "$(dirname "$0")/../../.."', True),
    (".ci/run", 'cd "$(dirname "$0")/.."', False),
    ("ci/seed.ps1", '$exe = "$PSScriptRoot\\..\\upgrade-data-check.exe"', False),
    ("ci/seed.ps1", '$exe = "$PSScriptRoot\\..\\..\\upgrade-data-check.exe"', True),
    ("tests/CMakeLists.txt", 'set(S "${PROJECT_SOURCE_DIR}/../schemas")', True),
    ("tests/windows/CMakeLists.txt", 'add_executable(x ../lock_holder_main.cpp)', False),
    ("tests/windows/CMakeLists.txt", 'add_executable(x ../../../lock_holder_main.cpp)', True),
    ("cmake/toolchains/mingw.cmake", 'set(W "${CMAKE_CURRENT_LIST_DIR}/../wine-run")', False),
    ("cmake/toolchains/mingw.cmake", 'set(W "${CMAKE_CURRENT_LIST_DIR}/../../../wine-run")', True),
    ("docs/releasing.md", "Running it is [README.md](../README.md)'s.", False),
    ("docs/releasing.md", "read from `../sh" "ared/schemas` beside the clone", True),
    ("README.md", "See [the schemas](../schemas/README.md).", True),
]


@pytest.mark.parametrize("path, text, named", CASES, ids=[f"{p}: {t[:60]}" for p, t, _ in CASES])
def test_what_names_a_path_above_the_root(path, text, named):
    assert bool(outside(path, text)) == named, outside(path, text)


def test_no_tracked_file_names_a_path_above_the_root():
    listed = subprocess.run(["git", "-C", str(ROOT), "ls-files", "-z"], check=True, capture_output=True).stdout
    # This file names such paths on purpose, as its cases.
    names = [n for n in listed.decode().split("\0") if n and ROOT / n != Path(__file__).resolve()]
    assert len(names) > 100, names
    hits = []
    for name in names:
        data = (ROOT / name).read_bytes() if (ROOT / name).is_file() else b""
        if b"\0" in data:
            continue  # not text
        hits += [f"{name}:{number}: {line}" for number, line in outside(name, data.decode("utf-8", "replace"))]
    assert not hits, "these name a path above the repository's root; keep what they need in the clone:\n" + "\n".join(hits)


def test_every_file_of_the_schemas_folder_is_pinned_with_its_digest():
    pinned = schema_files()
    held = {p.relative_to(SCHEMAS).as_posix() for p in SCHEMAS.rglob("*") if p.is_file()} - {"README.md"}
    assert held, f"{SCHEMAS} holds no schema"
    assert sorted(held - set(pinned)) == [], "in packaging/schemas/ but pinned by no schema. or schema-licence. line"
    assert sorted(set(pinned) - held) == [], "pinned in packaging/inputs.lock but missing from packaging/schemas/"
    changed = [name for name, digest in pinned.items() if sha256(SCHEMAS / name) != digest]
    assert changed == [], "not the files packaging/inputs.lock pins"


def test_each_schema_folder_has_its_licence_and_its_source():
    readme = (SCHEMAS / "README.md").read_text(encoding="utf-8")
    folders = sorted({name.split("/")[0] for name in schema_files()})
    assert folders, "packaging/inputs.lock pins no schema"
    for folder in folders:
        assert any((SCHEMAS / folder).glob("LICENSE*")), f"packaging/schemas/{folder}/ has no licence"
        row = next((line for line in readme.splitlines() if line.startswith(f"| `{folder}/` |")), None)
        assert row, f"packaging/schemas/README.md has no row for {folder}/"
        assert re.search(r"\b[0-9a-f]{40}\b", row), f"the row of {folder}/ names no commit: {row}"
