"""Reads and changes a game's VFS archives: open() to read, edit() to change, create() to
pack a folder. Failures raise morvask.Error subclasses."""

import enum
import io
import os
from typing import Iterable, Iterator, Literal, Optional, Union

__version__: str

_Path = Union[str, bytes]
_HostPath = Union[str, bytes, "os.PathLike[str]", "os.PathLike[bytes]"]
_Data = Union[bytes, bytearray, memoryview]

class Status(enum.IntEnum):
    """Every outcome of the library, with the numbers of the C interface."""
    @property
    def text(self) -> str:
        """Its text."""
    OK = 0
    ENTRY = 1
    END = 2
    CANNOT_OPEN = -1
    BUSY = -2
    CANNOT_OPEN_TO_WRITE = -3
    CANNOT_PUT_BACK = -4
    JOURNAL_DAMAGED = -5
    FOREIGN_JOURNAL = -6
    SHORT_HEADER = -7
    WRONG_VERSION = -8
    UNSUPPORTED_NAME_LENGTH = -9
    UNSUPPORTED_WINDOW_SIZE = -10
    SHORT_BLOCK_TABLE = -11
    SHORT_ROOT_TABLE = -12
    BROKEN_CHAIN = -13
    ZERO_BLOCK_SIZE = -14
    TOO_MANY_BLOCKS = -15
    SHORT_LENGTH_FIELD = -16
    CHUNK_PAST_END = -17
    INFLATE_BUF_ERROR = -18
    INFLATE_MEM_ERROR = -19
    INFLATE_DATA_ERROR = -20
    INFLATE_UNKNOWN_ERROR = -21
    BAD_ENTRY_NAME = -22
    ENTRY_PATH_TOO_LONG = -23
    DIRECTORY_NOT_FOUND = -24
    UNKNOWN_TYPE = -25
    DIRECTORY_LOOP = -26
    DATA_REPLAYED = -27
    TOO_MANY_RECORDS = -28
    NOT_FOUND = -29
    ALREADY_EXISTS = -30
    NOT_A_DIRECTORY = -31
    IS_A_DIRECTORY = -32
    EMPTY_NAME = -33
    NAME_TOO_LONG = -34
    NAME_HAS_BACKSLASH = -35
    NAME_HAS_SLASH = -36
    NAME_HAS_ZERO_BYTE = -37
    NAME_IS_DOT = -38
    PATH_TOO_LONG = -39
    PATH_TOO_DEEP = -40
    INTO_ITSELF = -41
    TOO_LARGE = -42
    PAST_TWO_GIB = -43
    DAMAGED = -44
    NOT_AN_ARCHIVE = -45
    CANNOT_READ = -46
    SOURCE_FAILED = -47
    JOURNAL_FAILED = -48
    WRITE_FAILED = -49
    ROLLBACK_FAILED = -50
    NOT_CONFIRMED = -51
    READ_ONLY = -52
    PENDING_CHANGES = -53
    CANNOT_WRITE_OUTPUT = -54
    INVALID_ARGUMENT = -55
    OUT_OF_MEMORY = -56
    UNUSABLE = -57
    INTERNAL = -58

class Error(Exception):
    """A failure of the archive library. str(error) is its text, without the archive's
    path in front of it."""
    status: Status
    """What failed."""
    path: str
    """The entry or file on the disk the failure concerns; '' for the archive as a whole."""

class OpenError(Error):
    """The archive cannot be opened: missing, unreadable, not an archive, or one this
    library does not support."""

class Busy(Error):
    """Another run holds the lock this one needs."""

class JournalError(Error):
    """A change an earlier run left unfinished cannot be put back."""

class DamagedError(Error):
    """The archive's data is damaged: its tables, its tree or a file's compressed content."""

class NotFound(Error):
    """No entry at that path in the archive."""

class PathError(Error):
    """A path or name the archive cannot take, or an entry of the other kind in the way."""

class TooLarge(Error):
    """More data than an entry or an archive can hold."""

class DiskError(Error):
    """A file on the disk cannot be read or written."""

class UsageError(Error):
    """A call the handle cannot take (a change to an archive opened for reading, a bad
    argument, a handle made unusable by an earlier failure)."""

class OutOfMemory(Error):
    """Memory ran out."""

class Entry:
    """An entry of an archive, as a walk hands it out."""
    @property
    def path(self) -> str:
        """Its names from the root down, joined with '/'."""
    @property
    def kind(self) -> Literal["file", "dir"]: ...
    @property
    def is_dir(self) -> bool: ...
    @property
    def compressed(self) -> bool:
        """Whether its content is stored as compressed chunks (False for a folder)."""
    @property
    def stored_size(self) -> int:
        """The bytes it takes in the archive (a folder: its table), as -lv shows."""
    @property
    def size(self) -> int:
        """The content's real length, worked out on first use; 0 for a folder."""

class Walk(Iterator[Entry]):
    """The entries of a walk, in the archive's order; a damaged tree raises DamagedError
    after the entries before the damage."""
    def __iter__(self) -> Walk: ...
    def __next__(self) -> Entry: ...

class ArchiveFile(io.RawIOBase):
    """A file of an archive opened for reading (Archive.open_file): binary, seekable, reads
    at any offset."""
    name: str
    def readable(self) -> bool: ...
    def seekable(self) -> bool: ...
    def tell(self) -> int: ...
    def seek(self, offset: int, whence: int = ...) -> int: ...
    def readinto(self, buffer: Union[bytearray, memoryview]) -> int: ...
    def readall(self) -> bytes: ...
    def close(self) -> None: ...

class Archive:
    """An archive opened for reading (morvask.open), under its shared lock until closed."""
    def __enter__(self) -> Archive: ...
    def __exit__(self, *exc: object) -> bool: ...
    def close(self) -> None: ...
    @property
    def closed(self) -> bool: ...
    @property
    def path(self) -> str: ...
    def __iter__(self) -> Walk: ...
    def walk(self, prefix: _Path = "") -> Walk:
        """The entries below the folder `prefix` ('' for all), with their full paths."""
    def entry(self, path: _Path) -> Entry: ...
    def read(self, path: _Path, offset: int = 0, size: int = -1) -> bytes:
        """Up to `size` bytes (-1: to the end) of the file `path` from `offset` on."""
    def open_file(self, path: _Path) -> ArchiveFile: ...
    def extract(self, dest: _HostPath, paths: Optional[Iterable[_Path]] = None) -> None:
        """Extracts the whole tree, or the entries `paths`, into the folder `dest`."""

class Editor(Archive):
    """An archive opened for changing (morvask.edit): commits on a clean exit of a with
    block, drops the changes on an exception."""
    def __enter__(self) -> Editor: ...
    def __exit__(self, *exc: object) -> bool: ...
    def put(self, path: _Path, data_or_filename: Union[_Data, _HostPath], level: int = 6,
            threads: Optional[int] = None) -> None:
        """Makes `path` a file holding the bytes, or the content of the file of that name."""
    def delete(self, path: _Path) -> None: ...
    def rename(self, old: _Path, new: _Path) -> None: ...
    def mkdir(self, path: _Path) -> None: ...
    @property
    def has_changes(self) -> bool: ...
    def commit(self) -> None:
        """Writes the changes in place, crash-safely."""

def open(path: _HostPath) -> Archive:
    """Opens the archive at `path` for reading."""

def edit(path: _HostPath) -> Editor:
    """Opens the archive at `path` for changing."""

def create(path: _HostPath, folder: _HostPath, level: int = 6, block_size: int = 4096,
           threads: Optional[int] = None) -> None:
    """Packs the folder `folder` into a new archive at `path`."""

def compact(path: _HostPath) -> None:
    """Writes the archive anew without the room earlier changes left unused."""
