"""examples/python/modder.py run on the sample tree packed by the fixture builder: the
.txt files under the folder are edited, nothing else, and its checksum listing is the
program's own (morvask -l --json --checksum)."""
import hashlib
import json
import os
import shutil
import subprocess
import sys

import pytest

from conftest import files_below, program

SOURCE = os.environ.get("MORVASK_SOURCE_DIR", os.path.join(os.path.dirname(__file__), "..", ".."))
MODDER = os.path.join(SOURCE, "examples", "python", "modder.py")
SAMPLE = os.path.join(SOURCE, "examples", "sample")


def run_modder(*args):
    return subprocess.run([sys.executable, MODDER, *map(str, args)], capture_output=True, text=True)


@pytest.mark.parametrize("mode", ["compressed", "stored", "mixed"])
def test_modder_edits_the_texts_under_a_folder_and_lists_checksums(tmp_path, mode):
    tree = tmp_path / "sample"
    shutil.copytree(SAMPLE, tree)
    archive = tmp_path / "sample.vfs"
    subprocess.run([program("MORVASK_VFS_PACK"), "--mode", mode, str(tree), str(archive)], check=True)
    before = files_below(tree)
    assert any(p.startswith("maps/") and b"0" in c for p, c in before.items())

    done = run_modder(archive, "maps", "0", "zero")
    assert done.returncode == 0, done.stderr

    expected = {p: (c.replace(b"0", b"zero") if p.startswith("maps/") and p.endswith(".txt") else c)
                for p, c in before.items()}
    edited = sum(expected[p] != before[p] for p in before)
    assert edited >= 2 and done.stderr == f"{edited} file(s) edited under maps\n"
    listing = [line.split("  ", 1) for line in done.stdout.splitlines()]
    assert {path: digest for digest, path in listing} == {p: hashlib.sha256(c).hexdigest() for p, c in expected.items()}
    # The program reads the same archive and finds the same checksums, in the same order.
    tool = subprocess.run([program("MORVASK_PROGRAM"), "-l", "--json", "--checksum", str(archive)],
                          capture_output=True, text=True, check=True)
    files = [json.loads(line) for line in tool.stdout.splitlines()]
    assert [[f["sha256"], f["path"]] for f in files if f["type"] != "dir"] == listing


def test_modder_says_what_failed(tmp_path):
    done = run_modder(tmp_path / "missing.vfs", "maps", "a", "b")
    assert done.returncode == 1 and done.stdout == ""
    assert done.stderr == f"modder.py: {tmp_path / 'missing.vfs'}: cannot open the archive for writing\n"
