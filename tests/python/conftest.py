"""Fixtures of the Python module's tests: a folder of known content and archives packed
from it, by the module itself and by the project's fixture builder (vfs_pack). The
ctest that runs these sets PYTHONPATH to the built module and names the fixture
programs in MORVASK_VFS_PACK, MORVASK_HOSTILE_TREES and MORVASK_PROGRAM."""
import os
import subprocess

import pytest

import morvask

CHUNK = 50000  # the bytes a compressed chunk holds


def program(variable):
    path = os.environ.get(variable)
    if not path:
        pytest.skip(f"{variable} is not set (run through ctest)")
    return path


def heights():
    """About six chunks of compressible text whose every line differs."""
    lines = (f"{i:06d} {(i * 7919) % 100003:06d} height\n" for i in range(14000))
    return "".join(lines).encode()


TREE = {
    "maps/forest/heights.txt": heights(),
    "maps/forest/empty.txt": b"",
    "maps/world.txt": bytes(range(256)) * 40,
    "readme.txt": b"fog = 0.2\nlight = 1\n",
    "text/lines.txt": b"first line\nsecond line\n",
}
FOLDERS = {"maps", "maps/forest", "text"}


def files_below(folder):
    """Every file under `folder`: its path from there, joined with '/', to its bytes."""
    found = {}
    for root, _, names in os.walk(folder):
        for name in names:
            path = os.path.join(root, name)
            with open(path, "rb") as f:
                found[os.path.relpath(path, folder).replace(os.sep, "/")] = f.read()
    return found


def write_tree(folder, files):
    for path, content in files.items():
        target = folder / path
        target.parent.mkdir(parents=True, exist_ok=True)
        target.write_bytes(content)
    return folder


@pytest.fixture
def tree(tmp_path):
    return write_tree(tmp_path / "tree", TREE)


@pytest.fixture(params=["create", "vfs_pack-compressed", "vfs_pack-stored"])
def archive_path(request, tmp_path, tree):
    """TREE packed by morvask.create, and by vfs_pack with every file compressed or stored."""
    path = tmp_path / "data.vfs"
    if request.param == "create":
        morvask.create(path, tree)
    else:
        mode = request.param.split("-")[1]
        subprocess.run([program("MORVASK_VFS_PACK"), "--mode", mode, str(tree), str(path)], check=True)
    return path
