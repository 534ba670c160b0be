"""The Python module against archives of known content: walks, reads at offsets, the file
object, extraction, changes committed or dropped, failures' classes and messages, damaged
trees."""
import ast
import hashlib
import io
import os
import subprocess
import threading
import zlib

import pytest

import morvask
from conftest import CHUNK, FOLDERS, TREE, files_below, program, write_tree

HEIGHTS = "maps/forest/heights.txt"


# ---- Walking -----------------------------------------------------------------------------

def test_walk_hands_out_every_entry_once_parents_first(archive_path):
    with morvask.open(archive_path) as archive:
        entries = list(archive)
        paths = [e.path for e in entries]
        assert sorted(paths) == sorted(set(TREE) | FOLDERS)
        for i, path in enumerate(paths):
            if "/" in path:
                assert paths.index(path.rsplit("/", 1)[0]) < i
        for e in entries:
            if e.path in FOLDERS:
                assert (e.kind, e.is_dir, e.size, e.compressed) == ("dir", True, 0, False)
                assert e.stored_size > 0
            else:
                assert (e.kind, e.is_dir, e.size) == ("file", False, len(TREE[e.path]))
                if not e.compressed:
                    assert e.stored_size == len(TREE[e.path])


def test_compressed_archives_hold_compressed_files(tmp_path, tree):
    morvask.create(tmp_path / "a.vfs", tree)
    with morvask.open(tmp_path / "a.vfs") as archive:
        heights = archive.entry(HEIGHTS)
        assert heights.compressed and heights.stored_size < heights.size == len(TREE[HEIGHTS])


@pytest.mark.parametrize("prefix, expected", [
    ("maps", ["maps/forest", "maps/forest/empty.txt", "maps/forest/heights.txt", "maps/world.txt"]),
    ("maps/forest/", ["maps/forest/empty.txt", "maps/forest/heights.txt"]),
    ("text", ["text/lines.txt"]),
    ("", sorted(set(TREE) | FOLDERS)),
])
def test_walk_below_a_prefix_gives_full_paths(archive_path, prefix, expected):
    with morvask.open(archive_path) as archive:
        assert sorted(e.path for e in archive.walk(prefix)) == expected


# ---- Reading -----------------------------------------------------------------------------

READS = [  # (offset, size): across chunk boundaries, at the ends, past them
    (0, -1), (0, 10), (CHUNK - 3, 6), (CHUNK, 1), (2 * CHUNK - 1, CHUNK + 2), (123457, 1000),
    (len(TREE[HEIGHTS]) - 5, 100), (len(TREE[HEIGHTS]), 10), (len(TREE[HEIGHTS]) + 99, -1), (77, 0),
    (5, 3 << 20),
]


def test_read_at_offsets_gives_the_content(archive_path):
    content = TREE[HEIGHTS]
    with morvask.open(archive_path) as archive:
        for offset, size in READS:
            end = None if size < 0 else offset + size
            assert archive.read(HEIGHTS, offset, size) == content[offset:end], (offset, size)
        for path, expected in TREE.items():
            assert archive.read(path) == expected


def test_open_file_seeks_and_reads_at_any_offset(archive_path):
    content = TREE[HEIGHTS]
    with morvask.open(archive_path) as archive, archive.open_file(HEIGHTS) as f:
        assert isinstance(f, io.RawIOBase) and f.readable() and f.seekable() and not f.writable()
        assert f.name == HEIGHTS
        for offset, size in reversed(READS):
            assert f.seek(offset) == offset
            got = f.read(size)
            end = None if size < 0 else offset + size
            assert got == content[offset:end], (offset, size)
            assert f.tell() == offset + len(got)
        assert f.seek(-10, io.SEEK_END) == len(content) - 10 and f.read() == content[-10:]
        f.seek(CHUNK)
        assert f.seek(-4, io.SEEK_CUR) == CHUNK - 4
        buffer = bytearray(8)
        assert f.readinto(buffer) == 8 and bytes(buffer) == content[CHUNK - 4:CHUNK + 4]
        with pytest.raises(ValueError):
            f.seek(-1)
    assert f.closed
    with pytest.raises(ValueError):
        f.read(1)


def test_open_file_as_lines(archive_path):
    with morvask.open(archive_path) as archive:
        with io.TextIOWrapper(io.BufferedReader(archive.open_file(HEIGHTS)), encoding="ascii") as text:
            assert list(text) == TREE[HEIGHTS].decode().splitlines(keepends=True)


def test_threads_reading_one_archive_get_their_own_bytes(archive_path):
    content = TREE[HEIGHTS]
    failures = []
    with morvask.open(archive_path) as archive:
        def reader(start):
            for offset in range(start, len(content), 9973):
                if archive.read(HEIGHTS, offset, 500) != content[offset:offset + 500]:
                    failures.append(offset)
        threads = [threading.Thread(target=reader, args=(k * 1000,)) for k in range(4)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
    assert failures == []


# ---- Extracting --------------------------------------------------------------------------


@pytest.mark.parametrize("paths, expected", [
    (None, set(TREE)),
    (["maps/forest", "readme.txt"], {"maps/forest/heights.txt", "maps/forest/empty.txt", "readme.txt"}),
    (["text/lines.txt"], {"text/lines.txt"}),
])
def test_extract_writes_the_entries_at_their_paths(archive_path, tmp_path, paths, expected):
    with morvask.open(archive_path) as archive:
        archive.extract(tmp_path / "out", paths)
    assert files_below(tmp_path / "out") == {p: TREE[p] for p in expected}
    if paths is None:
        assert (tmp_path / "out" / "maps" / "forest").is_dir()


# ---- Changing ----------------------------------------------------------------------------

def tree_of(path):
    with morvask.open(path) as archive:
        return {e.path: (None if e.is_dir else archive.read(e.path)) for e in archive}


def test_edit_commits_on_a_clean_exit(archive_path, tmp_path):
    source = tmp_path / "new.bin"
    source.write_bytes(b"z" * 200000)
    with morvask.edit(archive_path) as editor:
        assert not editor.has_changes
        editor.put("readme.txt", b"fog = 0.3\n", level=0)
        editor.put("maps/new/heights2.txt", TREE[HEIGHTS], level=9, threads=3)
        editor.put("big.bin", source)
        editor.put("str-name.bin", str(source), level=1)
        editor.delete("text")
        editor.rename("maps/world.txt", "world.txt")
        editor.mkdir("empty/folder")
        assert editor.has_changes
        assert editor.read("readme.txt") == TREE["readme.txt"]  # reads see the last commit
    assert editor.closed
    expected = {p: c for p, c in TREE.items() if not p.startswith("text/") and p != "maps/world.txt"}
    expected.update({"readme.txt": b"fog = 0.3\n", "maps/new/heights2.txt": TREE[HEIGHTS],
                     "big.bin": b"z" * 200000, "str-name.bin": b"z" * 200000,
                     "world.txt": TREE["maps/world.txt"]})
    got = tree_of(archive_path)
    assert {p: c for p, c in got.items() if c is not None} == expected
    assert {p for p, c in got.items() if c is None} == {"maps", "maps/forest", "maps/new", "empty", "empty/folder"}
    with morvask.open(archive_path) as archive:
        assert archive.entry("maps/new/heights2.txt").compressed and archive.entry("big.bin").compressed
        assert not archive.entry("readme.txt").compressed
    # The program reads what the module wrote.
    checked = subprocess.run([program("MORVASK_PROGRAM"), "-t", str(archive_path)], capture_output=True, text=True)
    assert checked.returncode == 0, checked.stderr


def test_edit_drops_every_change_on_an_exception(archive_path):
    before = archive_path.read_bytes()
    with pytest.raises(KeyError):
        with morvask.edit(archive_path) as editor:
            editor.put("readme.txt", b"changed")
            editor.delete("maps")
            editor.commit()  # a commit inside the block stays
            editor.put("text/lines.txt", b"changed too")
            editor.rename("text", "words")
            raise KeyError("the modder's script failed")
    assert editor.closed
    after = tree_of(archive_path)
    assert after == {"readme.txt": b"changed", "text": None, "text/lines.txt": TREE["text/lines.txt"]}
    # Nothing at all is written for a block that fails before any commit.
    committed = archive_path.read_bytes()
    with pytest.raises(RuntimeError):
        with morvask.edit(archive_path) as editor:
            editor.put("x", b"x")
            raise RuntimeError
    assert archive_path.read_bytes() == committed != before


def test_create_leaves_out_links_and_the_archive_and_fails_whole(tmp_path, tree):
    os.symlink("readme.txt", tree / "link.txt")
    inside = tree / "inside.vfs"
    morvask.create(inside, tree, level=0, block_size=512)
    assert set(tree_of(inside)) == set(TREE) | FOLDERS
    write_tree(tree, {"x" * 64: b"name too long"})
    with pytest.raises(morvask.PathError) as failure:
        morvask.create(tmp_path / "b.vfs", tree)
    assert failure.value.status == morvask.Status.NAME_TOO_LONG and failure.value.path == "x" * 64
    assert not (tmp_path / "b.vfs").exists()


# ---- Failures ----------------------------------------------------------------------------

def failure_of(call):
    with pytest.raises(morvask.Error) as caught:
        call()
    return caught.value


def test_failures_raise_their_family_with_the_text_and_no_archive_path(tmp_path, tree):
    path = tmp_path / "data.vfs"
    morvask.create(path, tree)
    (tmp_path / "not.vfs").write_bytes(b"short")
    archive = morvask.open(path)
    cases = [  # (call, class, status, message)
        (lambda: morvask.open(tmp_path / "missing.vfs"), morvask.OpenError, "CANNOT_OPEN",
         "cannot open the archive (No such file or directory)"),
        (lambda: morvask.open(tmp_path / "not.vfs"), morvask.OpenError, "SHORT_HEADER",
         "not an archive: shorter than a header"),
        (lambda: archive.read("maps/nothing.txt"), morvask.NotFound, "NOT_FOUND",
         "maps/nothing.txt: not found in the archive"),
        (lambda: archive.read("maps"), morvask.PathError, "IS_A_DIRECTORY", "maps: is a folder, not a file"),
        (lambda: archive.open_file("maps/forest"), morvask.PathError, "IS_A_DIRECTORY",
         "maps/forest: is a folder, not a file"),
        (lambda: archive.walk("readme.txt"), morvask.PathError, "NOT_A_DIRECTORY",
         "readme.txt: a file of the archive is in the way"),
        (lambda: morvask.edit(path), morvask.Busy, "BUSY",
         "the archive is busy: another run is reading or changing it"),
        (lambda: morvask.create(path, tree), morvask.PathError, "ALREADY_EXISTS", "already exists"),
        (lambda: morvask.create(tmp_path / "c.vfs", tree, block_size=0), morvask.UsageError,
         "INVALID_ARGUMENT", "invalid argument (block size)"),
    ]
    for call, cls, status, message in cases:
        error = failure_of(call)
        assert (type(error), error.status, str(error)) == (cls, morvask.Status[status], message)
        # .path names the entry in front of the text; failures of the archive as a whole have none.
        assert message.startswith(error.path + ": " if error.path else ("not ", "cannot ", "the ", "already ",
                                                                          "invalid "))
    archive.close()
    editor = morvask.edit(path)
    edit_cases = [
        (lambda: editor.put("readme.txt", b"x", level=10), morvask.UsageError, "INVALID_ARGUMENT",
         "readme.txt: invalid argument (level)"),
        (lambda: editor.put("n" * 64, b"x"), morvask.PathError, "NAME_TOO_LONG",
         "n" * 64 + ": name longer than 63 bytes"),
        (lambda: editor.put("readme.txt/x", b"x"), morvask.PathError, "NOT_A_DIRECTORY",
         "readme.txt/x: a file of the archive is in the way"),
        (lambda: editor.put("a", tmp_path / "absent"), morvask.DiskError, "SOURCE_FAILED",
         f"{tmp_path / 'absent'}: file cannot be read, or changed while being put"),
        (lambda: editor.delete("nothing"), morvask.NotFound, "NOT_FOUND", "nothing: not found in the archive"),
        (lambda: editor.rename("readme.txt", "maps"), morvask.PathError, "ALREADY_EXISTS",
         "maps: already exists"),
        (lambda: editor.rename("maps", "maps/forest/m"), morvask.PathError, "INTO_ITSELF",
         "maps/forest/m: a folder cannot move into itself"),
    ]
    for call, cls, status, message in edit_cases:
        error = failure_of(call)
        assert (type(error), error.status, str(error)) == (cls, morvask.Status[status], message)
        assert message.startswith(error.path + ": " if error.path else "the archive is busy")
    editor.close()
    with pytest.raises(ValueError):
        editor.read("readme.txt")
    with morvask.open(path) as archive:  # the lock went with the editor
        with pytest.raises(AttributeError):
            archive.put  # a reader has no changes to make


@pytest.mark.xfail(strict=True, reason="the door's read open reports a writer's lock as CANNOT_OPEN, not BUSY")
def test_a_reader_meets_a_writer_as_busy(tmp_path, tree):
    path = tmp_path / "data.vfs"
    morvask.create(path, tree)
    with morvask.edit(path):
        error = failure_of(lambda: morvask.open(path))
    assert (type(error), error.status) == (morvask.Busy, morvask.Status.BUSY)


def test_every_family_is_an_error_and_every_status_has_a_text():
    families = [morvask.OpenError, morvask.Busy, morvask.JournalError, morvask.DamagedError, morvask.NotFound,
                morvask.PathError, morvask.TooLarge, morvask.DiskError, morvask.UsageError, morvask.OutOfMemory]
    assert all(issubclass(f, morvask.Error) and f.__module__ == "morvask" for f in families)
    texts = {s.text for s in morvask.Status}
    assert len(texts) == len(morvask.Status) and "unknown status" not in texts
    assert morvask.Status.NOT_FOUND == -29 and morvask.Status(-2) is morvask.Status.BUSY


# ---- Damage ------------------------------------------------------------------------------

def test_damaged_trees_raise_after_the_entries_before_the_damage(tmp_path):
    subprocess.run([program("MORVASK_HOSTILE_TREES"), str(tmp_path)], check=True)
    expected_paths = {"folder-holds-itself.vfs": "a/a", "two-folder-cycle.vfs": "a/b/a"}
    names = sorted(os.listdir(tmp_path))
    assert set(expected_paths) <= set(names) and len(names) >= 3
    for name in names:
        with morvask.open(tmp_path / name) as archive:
            seen = []
            with pytest.raises(morvask.DamagedError) as failure:
                for entry in archive:
                    seen.append(entry.path)
            assert 0 < len(seen) < 1_000_000, name
            error = failure.value
            assert str(error).startswith(error.path + ": damaged directory tree" if error.path
                                         else "damaged directory tree"), str(error)
            if name in expected_paths:
                assert error.path == expected_paths[name] and error.status == morvask.Status.DIRECTORY_LOOP
            with pytest.raises(morvask.DamagedError):
                archive.extract(tmp_path / ("out-" + name))


def chunk_starts(data, content):
    """Where the archive's bytes hold the chunks of `content`: each a 4-byte length and a
    zlib stream that inflates to the next 50,000 bytes of it."""
    starts = []
    for at in range(len(data) - 6):
        if data[at + 4] != 0x78:
            continue
        length = int.from_bytes(data[at:at + 4], "little")
        try:
            piece = zlib.decompress(data[at + 4:at + 4 + length])
        except zlib.error:
            continue
        if piece == content[len(starts) * CHUNK:(len(starts) + 1) * CHUNK]:
            starts.append(at)
    return starts


def test_damaged_compressed_content_raises_where_it_is_read(tmp_path, tree):
    path = tmp_path / "data.vfs"
    morvask.create(path, tree)
    data = bytearray(path.read_bytes())
    starts = chunk_starts(data, TREE[HEIGHTS])
    assert len(starts) == 6
    for k in range(starts[2] + 20, starts[2] + 40):  # inside the third chunk's stream
        data[k] ^= 0x5A
    path.write_bytes(bytes(data))
    with morvask.open(path) as archive:
        # The chunks before the damage read; the damaged one fails, named by its file.
        assert archive.read(HEIGHTS, 0, 2 * CHUNK) == TREE[HEIGHTS][:2 * CHUNK]
        for read in (lambda: archive.read(HEIGHTS), lambda: archive.open_file(HEIGHTS).read(),
                     lambda: archive.read(HEIGHTS, 2 * CHUNK + 10, 5)):
            with pytest.raises(morvask.DamagedError) as failure:
                read()
            assert failure.value.path == HEIGHTS
            assert str(failure.value).startswith(HEIGHTS + ": damaged compressed file")


# ---- Names and stubs ---------------------------------------------------------------------

def test_names_that_are_not_utf8_come_back_as_they_went(tmp_path):
    folder = tmp_path / "tree"
    folder.mkdir()
    name = os.fsdecode(b"caf\xe9.txt")
    (folder / name).write_bytes(b"latin-1 name")
    morvask.create(tmp_path / "a.vfs", folder)
    with morvask.open(tmp_path / "a.vfs") as archive:
        assert [e.path for e in archive] == [name]
        assert archive.read(name) == archive.read(os.fsencode(name)) == b"latin-1 name"


def public_names(node):
    return {n.name for n in node.body if isinstance(n, (ast.ClassDef, ast.FunctionDef))
            and not n.name.startswith("_")}


def test_type_stubs_beside_the_module_name_what_it_has():
    stub_path = os.path.join(os.path.dirname(morvask.__file__), "morvask.pyi")
    stub = ast.parse(open(stub_path).read())
    module_names = {n for n in dir(morvask) if not n.startswith("_")}
    assert public_names(stub) == module_names
    classes = {n.name: n for n in stub.body if isinstance(n, ast.ClassDef)}
    for name, node in classes.items():
        declared = public_names(node) | {t.id for n in node.body if isinstance(n, (ast.Assign, ast.AnnAssign))
                                         for t in (n.targets if isinstance(n, ast.Assign) else [n.target])}
        actual = {n for n in vars(getattr(morvask, name)) if not n.startswith("_")}
        if name == "Status":
            assert declared == set(morvask.Status.__members__) | {"text"}
            for member in morvask.Status:
                assert f"{member.name} = {int(member)}" in ast.unparse(node)
        elif issubclass(getattr(morvask, name), BaseException):
            assert declared <= {"status", "path"}
        else:
            assert actual <= declared, name
