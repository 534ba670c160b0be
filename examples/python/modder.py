#!/usr/bin/env python3
"""What a modder writes with the morvask module: replace every .txt file under a folder
of an archive with an edited copy, in one crash-safe change, then print a checksum
listing of the whole archive (SHA-256 and path of each file, as sha256sum prints them).

    modder.py ARCHIVE FOLDER OLD NEW

Each .txt under FOLDER gets every OLD replaced by NEW; files that do not change are
left as they are."""
import hashlib
import sys

import morvask


def edit_texts(path, folder, old, new):
    changed = 0
    with morvask.edit(path) as archive:  # commits on leaving, drops everything on a failure
        for entry in archive.walk(folder):
            if entry.kind == "file" and entry.path.endswith(".txt"):
                text = archive.read(entry.path)
                edited = text.replace(old, new)
                if edited != text:
                    archive.put(entry.path, edited, level=6)
                    changed += 1
    return changed


def checksum_listing(path):
    with morvask.open(path) as archive:
        for entry in archive:
            if entry.kind == "file":
                digest = hashlib.sha256()
                with archive.open_file(entry.path) as content:
                    for piece in iter(lambda: content.read(1 << 20), b""):
                        digest.update(piece)
                print(f"{digest.hexdigest()}  {entry.path}")


def main(argv):
    if len(argv) != 5:
        print(__doc__.strip().splitlines()[-4], file=sys.stderr)
        return 2
    path, folder, old, new = argv[1], argv[2], argv[3].encode(), argv[4].encode()
    try:
        changed = edit_texts(path, folder, old, new)
        print(f"{changed} file(s) edited under {folder or '/'}", file=sys.stderr)
        checksum_listing(path)
    except morvask.Error as error:
        print(f"modder.py: {path}: {error}", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
