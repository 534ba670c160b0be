// The Python module `morvask`, over the front door (morvask::Archive) and nothing else.
//
// Every Python object that reaches an archive (an Archive or Editor, the entries its walk
// handed out, the files open_file opened) shares one Handle: the door's Archive, used by
// one thread at a time behind the handle's mutex. Door calls run with the GIL released
// (inflating, compressing, writing may take long); the mutex is only ever taken with the
// GIL released, so no thread waits for it while holding the GIL.
//
// Failures raise morvask.Error subclasses, by the status's family; the message is the
// door's text, without the archive's own path in front of it.
#include <pybind11/eval.h>
#include <pybind11/pybind11.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "morvask_archive.h"

namespace py = pybind11;
using morvask::Status;

namespace {

// ---- Errors ----------------------------------------------------------------------------

// The exception classes, by family of statuses; index 0 is morvask.Error itself.
enum Family { BaseError, OpenError, Busy, JournalError, DamagedError, NotFound, PathError, TooLarge, DiskError,
              // FAMILIES comes last, so it counts the families and sizes both FAMILY_CLASSES and
              // family_classes, which are indexed by Family.
              UsageError, OutOfMemory, FAMILIES };

// A Python exception class's short name (the module prefix is added in define_errors) and its
// docstring.
struct FamilyClass {
    const char* name;
    const char* doc;
};

// Rows must stay in the order of the Family enum, since define_errors and raise_error index this
// table by family.
constexpr FamilyClass FAMILY_CLASSES[FAMILIES] = {
    {"Error", "A failure of the archive library: .status (a morvask.Status), .path (the entry or file it "
              "concerns, '' for the archive as a whole)."},
    {"OpenError", "The archive cannot be opened: missing, unreadable, not an archive, or one this library "
                  "does not support."},
    {"Busy", "Another run holds the lock this one needs (readers share a lock, a writer holds it alone)."},
    {"JournalError", "A change an earlier run left unfinished cannot be put back."},
    {"DamagedError", "The archive's data is damaged: its tables, its tree or a file's compressed content."},
    {"NotFound", "No entry at that path in the archive."},
    {"PathError", "A path or name the archive cannot take, or an entry of the other kind in the way."},
    {"TooLarge", "More data than an entry or an archive can hold."},
    {"DiskError", "A file on the disk cannot be read or written (the archive, a file to put, an extracted "
                  "file, the journal)."},
    {"UsageError", "A call the handle cannot take: a change to an archive opened for reading, a bad argument, "
                   "a handle made unusable by an earlier failure."},
    {"OutOfMemory", "Memory ran out."},
};

// Picks the exception class for a status: named statuses by the switch, then the damaged range by
// number; anything left (Ok, Entry, End, Internal) falls back to morvask.Error itself.
Family family_of(Status status) {
    switch (status) {
        case Status::CannotOpen:
        case Status::CannotOpenToWrite:
        case Status::ShortHeader:
        case Status::WrongVersion:
        case Status::UnsupportedNameLength:
        case Status::UnsupportedWindowSize:
        case Status::NotAnArchive: return OpenError;
        case Status::Busy: return Busy;
        case Status::CannotPutBack:
        case Status::JournalDamaged:
        case Status::ForeignJournal: return JournalError;
        case Status::NotFound: return NotFound;
        case Status::AlreadyExists:
        case Status::NotADirectory:
        case Status::IsADirectory:
        case Status::EmptyName:
        case Status::NameTooLong:
        case Status::NameHasBackslash:
        case Status::NameHasSlash:
        case Status::NameHasZeroByte:
        case Status::NameIsDot:
        case Status::PathTooLong:
        case Status::PathTooDeep:
        case Status::IntoItself: return PathError;
        case Status::TooLarge:
        case Status::PastTwoGiB: return TooLarge;
        case Status::CannotRead:
        case Status::SourceFailed:
        case Status::JournalFailed:
        case Status::WriteFailed:
        case Status::RollbackFailed:
        case Status::NotConfirmed:
        case Status::CannotWriteOutput: return DiskError;
        case Status::ReadOnly:
        case Status::PendingChanges:
        case Status::InvalidArgument:
        case Status::Unusable: return UsageError;
        case Status::InflateMemError:
        case Status::OutOfMemory: return OutOfMemory;
        default: break;
    }
    // Only statuses the switch did not name reach here, so InflateMemError stays OutOfMemory even
    // though it is listed among the damage statuses in STATUS_NAMES.
    const int code = static_cast<int>(status);
    // Damaged tables, tree or content: every status from ShortBlockTable to TooManyRecords.
    if (code <= static_cast<int>(Status::ShortBlockTable) && code >= static_cast<int>(Status::TooManyRecords)) {
        return DamagedError;
    }
    // Damaged is named alone, as it lies outside the numeric range tested above.
    if (status == Status::Damaged) return DamagedError;
    // Also taken by an unknown number, so a status added to the library later still raises
    // something catchable as morvask.Error.
    return BaseError;
}

// The classes, made once by the module's init and kept for the life of the process.
PyObject* family_classes[FAMILIES] = {};
// Set once by define_status; status_object and define_errors call it, so define_status must run
// before either.
PyObject* status_class = nullptr;

// Calling the IntEnum class with an int returns the member of that value; a number with no member
// raises ValueError from the enum.
py::object status_object(Status status) {
    return py::reinterpret_borrow<py::object>(status_class)(static_cast<int>(status));
}

// The message of `error`: its text, less the archive's own path in front of failures
// that concern the archive as a whole (the tool prints that as "morvask: ARCHIVE: ").
std::string message_of(const morvask::Error& error, const std::string& archive_path) {
    // Example: archive path "a.vfs" and an error whose path is "a.vfs" with text "a.vfs: X" gives
    // "X"; an error about an entry keeps its whole text.
    std::string text = error.what();
    // An empty archive path matches no prefix, so nothing is cut then.
    if (!archive_path.empty() && error.path() == archive_path) {
        const std::string prefix = archive_path + ": ";
        if (text.compare(0, prefix.size(), prefix) == 0) text.erase(0, prefix.size());
    }
    return text;
}

// Decodes with the file system's encoding, the inverse of entry_path's encoding, so a name that is
// not UTF-8 turns back into the str it came from.
py::str host_text(const std::string& bytes) {
    return py::reinterpret_steal<py::str>(PyUnicode_DecodeFSDefaultAndSize(bytes.data(), static_cast<Py_ssize_t>(bytes.size())));
}

// Raises `error` as its family's class, with .status and .path. Needs the GIL.
[[noreturn]] void raise_error(const morvask::Error& error, const std::string& archive_path) {
    // An error about the archive itself gets .path '' (as the Error docstring promises); any other
    // path is kept.
    const std::string path = error.path() == archive_path ? std::string() : error.path();
    py::object cls = py::reinterpret_borrow<py::object>(family_classes[family_of(error.status())]);
    py::object instance = cls(message_of(error, archive_path));
    instance.attr("status") = status_object(error.status());
    instance.attr("path") = host_text(path);
    // Sets the Python error first; error_already_set then carries that pending error up through
    // pybind11 to the caller.
    PyErr_SetObject(cls.ptr(), instance.ptr());
    throw py::error_already_set();
}

// ---- Paths -----------------------------------------------------------------------------

// A path inside the archive: a str (encoded as the file system encodes names, so names
// that are not UTF-8 come back as they went out) or bytes.
std::string entry_path(const py::handle& path) {
    // Bytes go through unchanged; a str is turned into the archive's byte form below.
    if (PyBytes_Check(path.ptr())) return std::string(py::reinterpret_borrow<py::bytes>(path));
    if (!PyUnicode_Check(path.ptr())) throw py::type_error("a path inside the archive is a str or bytes");
    // PyUnicode_EncodeFSDefault returns a new reference (hence steal) or null with a Python error
    // set, which the next line raises.
    py::bytes encoded = py::reinterpret_steal<py::bytes>(PyUnicode_EncodeFSDefault(path.ptr()));
    if (!encoded) throw py::error_already_set();
    return std::string(encoded);
}

// A path on the disk: a str, bytes or os.PathLike.
std::string host_path(const py::handle& path) {
    // PyOS_FSPath accepts str, bytes or any object with __fspath__ and returns str or bytes, which
    // entry_path then turns into bytes the same way.
    py::object fspath = py::reinterpret_steal<py::object>(PyOS_FSPath(path.ptr()));
    if (!fspath) throw py::error_already_set();
    return entry_path(fspath);
}

// Joins with exactly one slash: ("", "a") gives "a", ("x/", "a") gives "x/a", ("x", "a") gives
// "x/a".
std::string joined(const std::string& folder, const std::string& name) {
    if (folder.empty()) return name;
    return folder.back() == '/' ? folder + name : folder + "/" + name;
}

// ---- The shared handle -----------------------------------------------------------------

struct Closed {};

// Owned through HandlePtr by every Python object made from one open or edit, so the archive
// outlives whichever of them goes last unless close() empties it.
struct Handle {
    Handle(morvask::Archive opened, std::string archive_path)
        : archive(std::move(opened)), path(std::move(archive_path)) {}

    std::mutex mutex;                        // one door call at a time
    std::optional<morvask::Archive> archive;  // empty once closed
    const std::string path;                  // the archive's path as the caller gave it
};

using HandlePtr = std::shared_ptr<Handle>;

// Runs `call` on the handle's archive with the GIL released and the handle locked;
// door failures become Python exceptions.
template <typename Call>
auto on_archive(const HandlePtr& handle, Call call) -> decltype(call(std::declval<morvask::Archive&>())) {
    // The GIL is released before the mutex is taken, and on the way out the guard unlocks before
    // the GIL is taken back (reverse order of declaration), so the catch clauses below run with
    // the GIL held, as raise_error needs.
    try {
        py::gil_scoped_release unlocked;
        std::lock_guard<std::mutex> guard(handle->mutex);
        // Thrown rather than handled here because the ValueError can only be built once the GIL is
        // back, in the catch below.
        if (!handle->archive) throw Closed{};
        return call(*handle->archive);
    } catch (const morvask::Error& e) {
        // raise_error never returns, so no value is needed after it.
        raise_error(e, handle->path);
    } catch (const Closed&) {
        // Same text as Python's own files give after close.
        throw py::value_error("I/O operation on a closed archive");
    }
}

// Runs `call` (a door call that opens or makes an archive) with the GIL released.
template <typename Call>
auto without_gil(const std::string& archive_path, Call call) -> decltype(call()) {
    // For calls made before any Handle exists, so there is no mutex to take; the archive path is
    // still needed for the error's .path and message.
    try {
        py::gil_scoped_release unlocked;
        return call();
    } catch (const morvask::Error& e) {
        raise_error(e, archive_path);
    }
}

// None means one thread per core; hardware_concurrency may report 0, hence the floor of 1.
unsigned threads_from(const py::object& threads) {
    if (threads.is_none()) return std::max(1u, std::thread::hardware_concurrency());
    // A non-integer raises TypeError from the cast; e.g. threads=200 gives 64 below, threads=0
    // gives ValueError.
    const long count = threads.cast<long>();
    if (count < 1) throw py::value_error("threads must be at least 1");
    return static_cast<unsigned>(std::min(count, 64L));
}

// ---- Entries and walks -----------------------------------------------------------------

struct PyEntry {
    // Keeps the archive's handle alive so .size can reach the archive after the walk that made
    // this entry is gone.
    HandlePtr handle;
    morvask::Entry entry;
    // Empty until real_size first runs, then the cached length; never set for a folder.
    std::optional<std::uint64_t> size;  // the real size, once asked

    bool is_dir() const { return entry.kind == morvask::Entry::Kind::Directory; }

    // A folder answers 0 without touching the archive; a file asks the archive once and caches the
    // answer, so later reads of .size cost nothing.
    std::uint64_t real_size() {
        if (is_dir()) return 0;
        if (!size) {
            // Copied out so the call run without the GIL reads a local string rather than this
            // object.
            const std::string path = entry.path;
            size = on_archive(handle, [&](morvask::Archive& a) { return a.size(path); });
        }
        return *size;
    }
};

// A walk, made whole when it starts (the walk's bounds keep it to the records the file
// can hold), handed out an entry at a time, then its failure, if it failed.
struct PyWalk {
    // Holds all entries gathered by walk() under one lock; iteration then needs neither the lock
    // nor the archive.
    HandlePtr handle;
    std::vector<morvask::Entry> entries;
    std::optional<morvask::Error> failure;
    std::size_t next = 0;

    PyEntry next_entry() {
        // Each entry is moved out, so it is handed out only once and its memory goes with the
        // PyEntry.
        if (next < entries.size()) return PyEntry{handle, std::move(entries[next++]), std::nullopt};
        if (failure) {
            // Copied and cleared before raising, so a further next() after the error ends with
            // StopIteration instead of raising again.
            const morvask::Error error = *failure;
            failure.reset();
            raise_error(error, handle->path);
        }
        throw py::stop_iteration();
    }
};

// Gathers the whole walk in one locked call, then the Python side iterates over the copy at its
// own pace.
PyWalk walk(const HandlePtr& handle, const std::string& prefix) {
    PyWalk result{handle, {}, std::nullopt, 0};
    // The visitor returns true after every entry so the walk never stops early.
    on_archive(handle, [&](morvask::Archive& a) {
        try {
            a.walk(
                [&](const morvask::Entry& e) {
                    result.entries.push_back(e);
                    return true;
                },
                prefix);
        } catch (const morvask::Error& e) {
            // With no entries gathered, the error raises at once (a bad prefix, or damage at the
            // first record); otherwise it is kept and raised after the entries before it.
            if (result.entries.empty()) throw;  // nothing before it: raised by the call itself
            result.failure = e;
        }
    });
    return result;
}

// ---- Reading ---------------------------------------------------------------------------

// Below this many bytes a read asks for, the buffer is made at once; above it, the read
// is first cut to the file's size (which inflates a compressed file once).
constexpr std::uint64_t DIRECT_READ = std::uint64_t{1} << 20;

// A size of -1 or any negative reads to the end of the file.
py::bytes read_bytes(const HandlePtr& handle, const std::string& path, std::uint64_t offset, long long size) {
    // Example: a 1000-byte file at offset 200 with size -1 asks the maximum, which is past
    // DIRECT_READ, so the size is fetched and wanted becomes 800.
    std::uint64_t wanted = size < 0 ? std::numeric_limits<std::uint64_t>::max() : static_cast<std::uint64_t>(size);
    if (wanted > DIRECT_READ) {
        const std::uint64_t total = on_archive(handle, [&](morvask::Archive& a) { return a.size(path); });
        // An offset at or past the end gives 0, so no bytes object larger than the file is ever
        // allocated for such a read.
        wanted = std::min(wanted, offset >= total ? 0 : total - offset);
    }
    // Too large for a Python bytes object; pybind11 turns std::bad_alloc into MemoryError.
    if (wanted > static_cast<std::uint64_t>(std::numeric_limits<Py_ssize_t>::max())) throw std::bad_alloc();
    // A null source makes an uninitialised bytes object that the read fills in place; it is not
    // yet shared, so writing it without the GIL is allowed.
    PyObject* raw = PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(wanted));
    if (raw == nullptr) throw py::error_already_set();
    char* dest = PyBytes_AS_STRING(raw);
    std::size_t got = 0;
    try {
        got = on_archive(handle, [&](morvask::Archive& a) {
            return a.read_at(path, offset, dest, static_cast<std::size_t>(wanted));
        });
    } catch (...) {
        // Only this function holds the new object, so it is released here on any failure; the GIL
        // is held again by then.
        Py_DECREF(raw);
        throw;
    }
    // Shrinks to what was read, e.g. a 500-byte request near the end that got 120 bytes gives 120;
    // on failure _PyBytes_Resize releases the object itself.
    if (got < wanted && _PyBytes_Resize(&raw, static_cast<Py_ssize_t>(got)) != 0) throw py::error_already_set();
    return py::reinterpret_steal<py::bytes>(raw);
}

// What an ArchiveFile reads through: one file of the archive.
struct ContentReader {
    // Keeps the handle alive so the file object can read until it or the archive is closed.
    HandlePtr handle;
    std::string path;

    // Not cached: each call reaches the archive, which seek with SEEK_END does on every use.
    std::uint64_t size() const {
        return on_archive(handle, [&](morvask::Archive& a) { return a.size(path); });
    }

    // Reads into a writable buffer from `offset`; how many bytes.
    std::size_t read_into(std::uint64_t offset, const py::buffer& buffer) const {
        // A writable, C-contiguous view (bytearray, memoryview of one); anything else raises from
        // PyObject_GetBuffer.
        Py_buffer view;
        if (PyObject_GetBuffer(buffer.ptr(), &view, PyBUF_WRITABLE | PyBUF_C_CONTIGUOUS) != 0) {
            throw py::error_already_set();
        }
        try {
            // view.buf stays valid while the view is held, so the read can fill it with the GIL
            // released.
            const std::size_t got = on_archive(handle, [&](morvask::Archive& a) {
                return a.read_at(path, offset, view.buf, static_cast<std::size_t>(view.len));
            });
            // The view is released on success and on failure alike, or the buffer would stay
            // locked against resizing.
            PyBuffer_Release(&view);
            return got;
        } catch (...) {
            PyBuffer_Release(&view);
            throw;
        }
    }
};

// io.RawIOBase supplies read(), readline(), iteration, the context manager and the
// closed checks around the few calls that reach the archive.
constexpr const char* ARCHIVE_FILE_SOURCE = R"PY(
import io as _io

class ArchiveFile(_io.RawIOBase):
    """A file of an archive, opened for reading by Archive.open_file: a binary,
    seekable file object that reads at any offset (only the chunks a read touches
    are inflated). Wrap it in io.BufferedReader or io.TextIOWrapper as any raw file."""

    def __init__(self, reader, name):
        super().__init__()
        self._reader = reader
        self._position = 0
        self.name = name

    def readable(self):
        self._checkClosed()
        return True

    def seekable(self):
        self._checkClosed()
        return True

    def tell(self):
        self._checkClosed()
        return self._position

    def seek(self, offset, whence=_io.SEEK_SET):
        self._checkClosed()
        if whence == _io.SEEK_SET:
            position = offset
        elif whence == _io.SEEK_CUR:
            position = self._position + offset
        elif whence == _io.SEEK_END:
            position = self._reader.size() + offset
        else:
            raise ValueError("invalid whence (%r, should be 0, 1 or 2)" % (whence,))
        if position < 0:
            raise ValueError("negative seek position %r" % (position,))
        self._position = position
        return position

    def readinto(self, buffer):
        self._checkClosed()
        got = self._reader.read_into(self._position, buffer)
        self._position += got
        return got

    def readall(self):
        self._checkClosed()
        data = self._reader.read(self._position, -1)
        self._position += len(data)
        return data

    def close(self):
        # The reader holds the archive open; a closed file lets it go.
        super().close()
        self._reader = None
)PY";

// ---- The folder a new archive is made of -----------------------------------------------

// Adds the folder `folder` on the disk, as `inside` in the archive, entry by entry in the
// order of their names' bytes: sub-folders as folders, regular files as files. Symbolic
// links, devices, FIFOs and sockets are left out, and so is the archive itself.
void add_folder(morvask::Archive& archive, const std::filesystem::path& folder, const std::string& inside,
                const std::filesystem::path& archive_file, const morvask::PutOptions& options) {
    // Names are collected first and sorted, so the archive's order does not depend on the order
    // the directory listing returns them in.
    std::error_code error;
    std::vector<std::filesystem::path> names;
    // increment(error) reports failures through error instead of throwing; the loop stops at the
    // first one.
    for (std::filesystem::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
        names.push_back(it->path().filename());
    }
    if (error) throw morvask::Error(Status::SourceFailed, folder.native(), error.message());
    // Compares the names' native bytes, e.g. "B" before "a" since uppercase letters have smaller
    // byte values.
    std::sort(names.begin(), names.end(), [](const auto& a, const auto& b) { return a.native() < b.native(); });
    for (const std::filesystem::path& name : names) {
        const std::filesystem::path on_disk = folder / name;
        const std::string path = joined(inside, name.native());
        // symlink_status does not follow links, so a link to a folder or file is neither of the
        // kinds below and is left out.
        const std::filesystem::file_status status = std::filesystem::symlink_status(on_disk, error);
        if (error) throw morvask::Error(Status::SourceFailed, on_disk.native(), error.message());
        if (std::filesystem::is_directory(status)) {
            // The folder is made before its content so an empty folder still appears in the
            // archive.
            archive.make_directory(path);
            add_folder(archive, on_disk, path, archive_file, options);
        } else if (std::filesystem::is_regular_file(status)) {
            // Skips the file being written when the archive lies inside the folder being packed.
            if (std::filesystem::equivalent(on_disk, archive_file, error)) continue;
            archive.put_file(path, on_disk.native(), options);
        }
    }
}

void create_archive(const std::string& path, const std::string& folder, int level, std::uint32_t block_size,
                    unsigned threads) {
    // The new archive starts empty; the entries are added at the root ("" as inside) and written
    // by one commit.
    morvask::Archive archive = morvask::Archive::create(path, block_size);
    try {
        add_folder(archive, folder, {}, path, {level, threads});
        archive.commit();
    } catch (...) {
        // A failure leaves no archive: the new one goes with its handle.
        { morvask::Archive closing = std::move(archive); }
        std::error_code ignored;
        // Removal failures are ignored so the original error is the one raised.
        std::filesystem::remove(path, ignored);
        throw;
    }
}

// ---- Extraction ------------------------------------------------------------------------

void make_folder(const std::string& folder) {
    // An existing folder passes; a failure, or something other than a folder at that path, throws
    // CannotWriteOutput naming it.
    std::error_code error;
    std::filesystem::create_directories(folder, error);
    if (error || !std::filesystem::is_directory(folder, error)) {
        throw morvask::Error(Status::CannotWriteOutput, folder, error ? error.message() : "not a folder");
    }
}

// Extracts `entries` (walked from the archive) below `destination`, each at its path.
void extract_entries(morvask::Archive& archive, const std::vector<morvask::Entry>& entries,
                     const std::string& destination) {
    for (const morvask::Entry& entry : entries) {
        // The walk refuses names that leave their folder ("..", "/"); an empty name, which
        // would name its folder again, is skipped.
        if (entry.path.empty() || entry.path.back() == '/' || entry.path.find("//") != std::string::npos) continue;
        const std::string target = joined(destination, entry.path);
        if (entry.kind == morvask::Entry::Kind::Directory) {
            make_folder(target);
            continue;
        }
        const std::size_t slash = entry.path.rfind('/');
        // Every file makes its own parents, so a file chosen alone, e.g. "x/y/z.txt", still gets
        // destination/x/y.
        make_folder(slash == std::string::npos ? destination : joined(destination, entry.path.substr(0, slash)));
        archive.extract(entry.path, target);
    }
}

// Runs whole under the handle's lock, so the tree cannot change between the walks and the
// extraction.
void extract(const HandlePtr& handle, const std::string& destination, const std::optional<std::vector<std::string>>& paths) {
    on_archive(handle, [&](morvask::Archive& a) {
        make_folder(destination);
        // No paths given means one root, "", the whole tree.
        const std::vector<std::string> roots = paths ? *paths : std::vector<std::string>{std::string()};
        for (const std::string& root : roots) {
            std::vector<morvask::Entry> entries;
            // Raises NotFound for a root that is not in the archive, before anything of that root
            // is written.
            const morvask::Entry top = a.entry(root);
            if (top.kind == morvask::Entry::Kind::File) {
                entries.push_back(top);
            } else {
                // A named folder is added so it is made even when empty; the root, with an empty
                // path, is not.
                if (!top.path.empty()) entries.push_back(top);
                // What the walk met before a failure is extracted before the failure is raised.
                try {
                    a.walk([&](const morvask::Entry& e) {
                        entries.push_back(e);
                        return true;
                    }, root);
                } catch (const morvask::Error&) {
                    // Extracts what came before the damage, then raises the walk's error.
                    extract_entries(a, entries, destination);
                    throw;
                }
            }
            extract_entries(a, entries, destination);
        }
    });
}

// ---- The Python classes' C++ side ------------------------------------------------------

struct PyArchive {
    // Shared with every object this archive handed out; close empties it for all of them.
    HandlePtr handle;

    // Takes the mutex with the GIL released like on_archive, so close waits for a running door
    // call and never holds the GIL while waiting.
    void close() const {
        py::gil_scoped_release unlocked;
        std::lock_guard<std::mutex> guard(handle->mutex);
        // Resetting the optional closes the archive; a second close finds it empty and does
        // nothing.
        handle->archive.reset();
    }
    bool closed() const {
        py::gil_scoped_release unlocked;
        std::lock_guard<std::mutex> guard(handle->mutex);
        return !handle->archive;
    }
};

// Same handle and close; the changing methods are bound only on the Python Editor class.
struct PyEditor : PyArchive {};

// The Python names of the statuses, in the order the members of morvask.Status are made.
constexpr struct {
    Status status;
    const char* name;
} STATUS_NAMES[] = {
    {Status::Ok, "OK"},
    {Status::Entry, "ENTRY"},
    {Status::End, "END"},
    {Status::CannotOpen, "CANNOT_OPEN"},
    {Status::Busy, "BUSY"},
    {Status::CannotOpenToWrite, "CANNOT_OPEN_TO_WRITE"},
    {Status::CannotPutBack, "CANNOT_PUT_BACK"},
    {Status::JournalDamaged, "JOURNAL_DAMAGED"},
    {Status::ForeignJournal, "FOREIGN_JOURNAL"},
    {Status::ShortHeader, "SHORT_HEADER"},
    {Status::WrongVersion, "WRONG_VERSION"},
    {Status::UnsupportedNameLength, "UNSUPPORTED_NAME_LENGTH"},
    {Status::UnsupportedWindowSize, "UNSUPPORTED_WINDOW_SIZE"},
    {Status::ShortBlockTable, "SHORT_BLOCK_TABLE"},
    {Status::ShortRootTable, "SHORT_ROOT_TABLE"},
    {Status::BrokenChain, "BROKEN_CHAIN"},
    {Status::ZeroBlockSize, "ZERO_BLOCK_SIZE"},
    {Status::TooManyBlocks, "TOO_MANY_BLOCKS"},
    {Status::ShortLengthField, "SHORT_LENGTH_FIELD"},
    {Status::ChunkPastEnd, "CHUNK_PAST_END"},
    {Status::InflateBufError, "INFLATE_BUF_ERROR"},
    {Status::InflateMemError, "INFLATE_MEM_ERROR"},
    {Status::InflateDataError, "INFLATE_DATA_ERROR"},
    {Status::InflateUnknownError, "INFLATE_UNKNOWN_ERROR"},
    {Status::BadEntryName, "BAD_ENTRY_NAME"},
    {Status::EntryPathTooLong, "ENTRY_PATH_TOO_LONG"},
    {Status::DirectoryNotFound, "DIRECTORY_NOT_FOUND"},
    {Status::UnknownType, "UNKNOWN_TYPE"},
    {Status::DirectoryLoop, "DIRECTORY_LOOP"},
    {Status::DataReplayed, "DATA_REPLAYED"},
    {Status::TooManyRecords, "TOO_MANY_RECORDS"},
    {Status::NotFound, "NOT_FOUND"},
    {Status::AlreadyExists, "ALREADY_EXISTS"},
    {Status::NotADirectory, "NOT_A_DIRECTORY"},
    {Status::IsADirectory, "IS_A_DIRECTORY"},
    {Status::EmptyName, "EMPTY_NAME"},
    {Status::NameTooLong, "NAME_TOO_LONG"},
    {Status::NameHasBackslash, "NAME_HAS_BACKSLASH"},
    {Status::NameHasSlash, "NAME_HAS_SLASH"},
    {Status::NameHasZeroByte, "NAME_HAS_ZERO_BYTE"},
    {Status::NameIsDot, "NAME_IS_DOT"},
    {Status::PathTooLong, "PATH_TOO_LONG"},
    {Status::PathTooDeep, "PATH_TOO_DEEP"},
    {Status::IntoItself, "INTO_ITSELF"},
    {Status::TooLarge, "TOO_LARGE"},
    {Status::PastTwoGiB, "PAST_TWO_GIB"},
    {Status::Damaged, "DAMAGED"},
    {Status::NotAnArchive, "NOT_AN_ARCHIVE"},
    {Status::CannotRead, "CANNOT_READ"},
    {Status::SourceFailed, "SOURCE_FAILED"},
    {Status::JournalFailed, "JOURNAL_FAILED"},
    {Status::WriteFailed, "WRITE_FAILED"},
    {Status::RollbackFailed, "ROLLBACK_FAILED"},
    {Status::NotConfirmed, "NOT_CONFIRMED"},
    {Status::ReadOnly, "READ_ONLY"},
    {Status::PendingChanges, "PENDING_CHANGES"},
    {Status::CannotWriteOutput, "CANNOT_WRITE_OUTPUT"},
    {Status::InvalidArgument, "INVALID_ARGUMENT"},
    {Status::OutOfMemory, "OUT_OF_MEMORY"},
    {Status::Unusable, "UNUSABLE"},
    {Status::Internal, "INTERNAL"},
};
// Counts rows only: with the 61 rows here it holds only when LOWEST_STATUS is -58; it does not
// check that each status is listed once.
static_assert(sizeof(STATUS_NAMES) / sizeof(STATUS_NAMES[0]) == 3 - morvask::LOWEST_STATUS,
              "every status has a Python name");

// morvask.Status: an enum.IntEnum, so that statuses compare with the C interface's
// numbers, with each one's text.
constexpr const char* STATUS_BASE_SOURCE = R"PY(
import enum as _enum

class _StatusBase(_enum.IntEnum):
    @property
    def text(self):
        """The status's text: 'not found in the archive'."""
        return _status_text(self)
)PY";

// _status_text stays in the module because the text property looks it up as a global of the
// module's namespace, where the source was run.
void define_status(py::module_& m) {
    m.def("_status_text", [](int status) { return morvask::status_text(status); });
    py::exec(STATUS_BASE_SOURCE, m.attr("__dict__"));
    py::list members;
    for (const auto& named : STATUS_NAMES) members.append(py::make_tuple(named.name, static_cast<int>(named.status)));
    // The enum's functional call makes the IntEnum "Status" from (name, number) pairs, subclassing
    // _StatusBase so each member has .text.
    py::object status = m.attr("_StatusBase")("Status", members, py::arg("module") = "morvask");
    status.attr("__doc__") = "Every outcome of the library, with the numbers of the C interface.";
    // The release hands the reference to status_class, so the class is never freed.
    status_class = status.release().ptr();  // kept for the life of the process
    m.add_object("Status", py::reinterpret_borrow<py::object>(status_class));
    // Only the module's name for the helper goes; Status still has it as its base.
    py::delattr(m, "_StatusBase");
}

// BaseError is first in the enum, so morvask.Error exists before the other classes use it as their
// base.
void define_errors(py::module_& m) {
    for (int family = 0; family < FAMILIES; ++family) {
        const std::string qualified = std::string("morvask.") + FAMILY_CLASSES[family].name;
        PyObject* base = family == BaseError ? PyExc_Exception : family_classes[BaseError];
        // Needs the "module.Name" form; the new reference is kept for good in family_classes.
        PyObject* cls = PyErr_NewExceptionWithDoc(qualified.c_str(), FAMILY_CLASSES[family].doc, base, nullptr);
        if (cls == nullptr) throw py::error_already_set();
        family_classes[family] = cls;  // kept for the life of the process
        m.add_object(FAMILY_CLASSES[family].name, py::reinterpret_borrow<py::object>(cls));
    }
    // Every instance answers .status and .path, also one made by hand.
    py::object error = py::reinterpret_borrow<py::object>(family_classes[BaseError]);
    // Class attributes as defaults, so an instance made by hand answers too; raise_error sets
    // instance attributes over them.
    error.attr("status") = status_object(Status::Internal);
    error.attr("path") = py::str("");
}

void define_archive(py::module_& m) {
    // Each binding below returns data already held by the entry, except size, which may reach the
    // archive.
    py::class_<PyEntry>(m, "Entry", "An entry of an archive, as a walk hands it out.")
        .def_property_readonly("path", [](const PyEntry& e) { return host_text(e.entry.path); },
                               "Its names from the root down, joined with '/'.")
        .def_property_readonly("kind", [](const PyEntry& e) { return e.is_dir() ? "dir" : "file"; },
                               "'file' or 'dir'.")
        .def_property_readonly("is_dir", &PyEntry::is_dir, "Whether it is a folder.")
        .def_property_readonly("compressed", [](const PyEntry& e) { return e.entry.compressed; },
                               "Whether its content is stored as compressed chunks (False for a folder).")
        .def_property_readonly("stored_size", [](const PyEntry& e) { return e.entry.stored_size; },
                               "The bytes it takes in the archive (a folder: its table), as -lv shows.")
        .def_property_readonly("size", &PyEntry::real_size,
                               "The content's real length in bytes, worked out on first use (a compressed "
                               "file is inflated once); 0 for a folder.")
        .def("__repr__", [](const PyEntry& e) {
            // e.g. <morvask.Entry 'a/b.txt' file stored_size=120 compressed>.
            return py::str("<morvask.Entry {!r} {} stored_size={}{}>")
                .format(host_text(e.entry.path), e.is_dir() ? "dir" : "file", e.entry.stored_size,
                        e.entry.compressed ? " compressed" : "");
        });

    // __iter__ returns itself, so a Walk can be iterated only once.
    py::class_<PyWalk>(m, "Walk", "The entries of a walk, in the archive's order; a damaged tree raises "
                                   "DamagedError after the entries before the damage.")
        .def("__iter__", [](PyWalk& w) -> PyWalk& { return w; }, py::return_value_policy::reference_internal)
        .def("__next__", &PyWalk::next_entry);

    // The reader class ArchiveFile wraps; its read is what ArchiveFile.readall calls with -1.
    py::class_<ContentReader>(m, "_ContentReader")
        .def("size", &ContentReader::size)
        .def("read_into", &ContentReader::read_into)
        .def("read", [](const ContentReader& r, std::uint64_t offset, long long size) {
            return read_bytes(r.handle, r.path, offset, size);
        });
    // Runs the ArchiveFile source in the module's namespace, so the class becomes
    // morvask.ArchiveFile.
    py::exec(ARCHIVE_FILE_SOURCE, m.attr("__dict__"));

    py::class_<PyArchive>(m, "Archive",
                          "An archive opened for reading (morvask.open). It holds the archive's shared lock "
                          "until closed; use it in a with block.")
        .def("__enter__", [](PyArchive& a) -> PyArchive& { return a; }, py::return_value_policy::reference)
        .def("__exit__", [](PyArchive& a, const py::args&) {
            // Returning false lets an exception from the with block go on.
            a.close();
            return false;
        })
        .def("close", &PyArchive::close, "Lets the archive go (its lock too). Entries and files it handed out "
                                         "can no longer read.")
        .def_property_readonly("closed", &PyArchive::closed, "Whether close() was called.")
        .def_property_readonly("path", [](const PyArchive& a) { return host_text(a.handle->path); },
                               "The archive's path, as given.")
        .def("walk", [](const PyArchive& a, const py::object& prefix) { return walk(a.handle, entry_path(prefix)); },
             py::arg("prefix") = "",
             "The entries below the folder `prefix` (the whole tree for ''), depth first in the archive's order, "
             "with their full paths. Raises NotFound or PathError for a prefix that names no folder, and "
             "DamagedError where the tree is damaged, after the entries before the damage.")
        .def("__iter__", [](const PyArchive& a) { return walk(a.handle, {}); }, "The whole tree, as walk('').")
        .def("entry", [](const PyArchive& a, const py::object& path) {
                const std::string p = entry_path(path);
                // The entry keeps the handle, so its .size can be asked later.
                return PyEntry{a.handle, on_archive(a.handle, [&](morvask::Archive& d) { return d.entry(p); }),
                               std::nullopt};
            }, py::arg("path"), "The entry at `path`; raises NotFound.")
        .def("read", [](const PyArchive& a, const py::object& path, long long offset, long long size) {
                // The offset is checked as signed before it is made unsigned, so -1 cannot become
                // a huge offset.
                if (offset < 0) throw py::value_error("offset must not be negative");
                return read_bytes(a.handle, entry_path(path), static_cast<std::uint64_t>(offset), size);
            }, py::arg("path"), py::arg("offset") = 0, py::arg("size") = -1,
             "Up to `size` bytes (all to the end for -1) of the file `path` from `offset` on; fewer only at "
             "the end of the file. Only the chunks the range touches are inflated.")
        .def("open_file", [](const PyArchive& a, const py::object& path) {
                const std::string p = entry_path(path);
                const morvask::Entry found = on_archive(a.handle, [&](morvask::Archive& d) { return d.entry(p); });
                if (found.kind == morvask::Entry::Kind::Directory) {
                    // Refused at open, before any read, as the archive's own IsADirectory.
                    raise_error(morvask::Error(Status::IsADirectory, p), a.handle->path);
                }
                // Found by import at each call; the module is already imported when its methods
                // are called.
                py::object cls = py::module_::import("morvask").attr("ArchiveFile");
                return cls(ContentReader{a.handle, p}, host_text(found.path));
            }, py::arg("path"),
             "The file `path` as a binary file object (morvask.ArchiveFile: read, seek, tell, readinto) "
             "that reads at any offset.")
        .def("extract", [](const PyArchive& a, const py::object& dest, const py::object& paths) {
                std::optional<std::vector<std::string>> selected;
                if (!paths.is_none()) {
                    // A single str or bytes is iterable, so without this it would be split into
                    // one path per character.
                    if (PyUnicode_Check(paths.ptr()) || PyBytes_Check(paths.ptr())) {
                        throw py::type_error("paths is a list of paths, not one path");
                    }
                    selected.emplace();
                    // Each item takes the same str or bytes rules as any other path inside the
                    // archive.
                    for (const py::handle p : paths) selected->push_back(entry_path(p));
                }
                extract(a.handle, host_path(dest), selected);
            }, py::arg("dest"), py::arg("paths") = py::none(),
             "Extracts the whole tree, or the entries `paths` (a folder with everything below it), into the "
             "folder `dest`, each at its path in the archive; each file is written whole or not at all.");

    py::class_<PyEditor, PyArchive>(m, "Editor",
                                    "An archive opened for changing (morvask.edit), under its exclusive lock. "
                                    "put, delete, rename and mkdir change the tree commit() writes, crash-safely; "
                                    "as a context manager it commits on a clean exit and drops the changes on an "
                                    "exception. Reads see the archive as last committed.")
        .def("__enter__", [](PyEditor& e) -> PyEditor& { return e; }, py::return_value_policy::reference)
        .def("__exit__", [](PyEditor& e, const py::object& type, const py::object&, const py::object&) {
            // Commits only when the with block ended without an exception; a commit failure still
            // closes the handle before the error goes on.
            if (type.is_none()) {
                try {
                    on_archive(e.handle, [](morvask::Archive& d) { d.commit(); });
                } catch (...) {
                    e.close();
                    throw;
                }
            }
            // Reached on every exit without a commit failure: after a commit, and after an
            // exception in the block.
            e.close();  // closing drops what was not committed
            return false;
        })
        .def("put", [](const PyEditor& e, const py::object& path, const py::object& content, int level,
                       const py::object& threads) {
                const std::string p = entry_path(path);
                // Built before the lock, so a bad threads value raises before the archive is
                // touched.
                const morvask::PutOptions options{level, threads_from(threads)};
                // Objects with the buffer protocol (bytes, bytearray, memoryview) are data; a str
                // has none and is taken as a file name below.
                if (PyObject_CheckBuffer(content.ptr())) {
                    Py_buffer view;
                    // C-contiguous and read-only suffice; the view stays held until the data is in
                    // the archive, released on both paths.
                    if (PyObject_GetBuffer(content.ptr(), &view, PyBUF_C_CONTIGUOUS) != 0) throw py::error_already_set();
                    try {
                        on_archive(e.handle, [&](morvask::Archive& d) {
                            d.put(p, view.buf, static_cast<std::size_t>(view.len), options);
                        });
                    } catch (...) {
                        PyBuffer_Release(&view);
                        throw;
                    }
                    PyBuffer_Release(&view);
                    return;
                }
                const std::string source = host_path(content);
                on_archive(e.handle, [&](morvask::Archive& d) { d.put_file(p, source, options); });
            }, py::arg("path"), py::arg("data_or_filename"), py::arg("level") = 6, py::arg("threads") = py::none(),
             "Makes `path` a file holding `data_or_filename`: bytes-like data, or the content of the file of "
             "that name (a str or os.PathLike). Level 0 stores it as it is, 1 (fastest) to 9 (smallest) "
             "compress it in chunks, on `threads` threads (None: one per core), when that takes fewer bytes. "
             "Missing folders are made; a file there is replaced.")
        .def("delete", [](const PyEditor& e, const py::object& path) {
                const std::string p = entry_path(path);
                on_archive(e.handle, [&](morvask::Archive& d) { d.remove(p); });
            }, py::arg("path"), "Removes the entry `path` (a folder with everything below it); raises NotFound.")
        .def("rename", [](const PyEditor& e, const py::object& old, const py::object& new_path) {
                const std::string from = entry_path(old);
                const std::string to = entry_path(new_path);
                on_archive(e.handle, [&](morvask::Archive& d) { d.rename(from, to); });
            }, py::arg("old"), py::arg("new"),
             "Moves `old` to `new`, making missing parents; raises NotFound or PathError (something at `new`, "
             "a folder into itself).")
        .def("mkdir", [](const PyEditor& e, const py::object& path) {
                const std::string p = entry_path(path);
                on_archive(e.handle, [&](morvask::Archive& d) { d.make_directory(p); });
            }, py::arg("path"), "Makes `path` a folder, with its parents; nothing when it is one already.")
        .def_property_readonly("has_changes", [](const PyEditor& e) {
                return on_archive(e.handle, [](morvask::Archive& d) { return d.has_changes(); });
            }, "Whether changes wait for a commit.")
        .def("commit", [](const PyEditor& e) { on_archive(e.handle, [](morvask::Archive& d) { d.commit(); }); },
             "Writes the changes in place through the rollback journal: whatever stops it, the archive holds "
             "the old tree or the new one. After a failure the changes are dropped.");
}

void define_functions(py::module_& m) {
    m.def("open", [](const py::object& path) {
            const std::string p = host_path(path);
            // Opening runs without the GIL; a failure raises with this path as the archive's, so
            // its .path is ''.
            morvask::Archive opened = without_gil(p, [&] { return morvask::Archive::open(p, morvask::Archive::Access::Read); });
            // A new Handle per open; everything made from this Archive shares it.
            return PyArchive{std::make_shared<Handle>(std::move(opened), p)};
        }, py::arg("path"),
        "Opens the archive at `path` for reading, under its shared lock (Busy while a writer holds it). A "
        "change an earlier run left unfinished is put back first.");
    m.def("edit", [](const py::object& path) {
            const std::string p = host_path(path);
            morvask::Archive opened = without_gil(p, [&] { return morvask::Archive::open(p, morvask::Archive::Access::Write); });
            PyEditor editor;
            editor.handle = std::make_shared<Handle>(std::move(opened), p);
            return editor;
        }, py::arg("path"),
        "Opens the archive at `path` for changing, under its exclusive lock (Busy while another run reads or "
        "changes it).");
    m.def("create", [](const py::object& path, const py::object& folder, int level, long long block_size,
                       const py::object& threads) {
            const std::string p = host_path(path);
            const std::string f = host_path(folder);
            // Checked before any file is touched; e.g. 0 or 70000 raise UsageError with .path ''.
            if (block_size < 1 || block_size > 65536) {
                raise_error(morvask::Error(Status::InvalidArgument, p, "block size"), p);
            }
            const unsigned t = threads_from(threads);
            // create_archive removes the new file itself on failure, before the error reaches
            // Python.
            without_gil(p, [&] { create_archive(p, f, level, static_cast<std::uint32_t>(block_size), t); });
        }, py::arg("path"), py::arg("folder"), py::arg("level") = 6, py::arg("block_size") = 4096,
        py::arg("threads") = py::none(),
        "Packs the folder `folder` into a new archive at `path` (PathError when something is there): "
        "sub-folders become folders, regular files files, compressed at `level` (0 stores them); symbolic "
        "links, devices, FIFOs and sockets are left out. A failure leaves no archive.");
    m.def("compact", [](const py::object& path) {
            const std::string p = host_path(path);
            // Works on the path alone, with no handle; no open Archive of this module is told.
            without_gil(p, [&] { morvask::Archive::compact(p); });
        }, py::arg("path"),
        "Writes the archive anew without the room earlier changes left unused, and puts it in place of the "
        "old one in one step.");
}

}  // namespace

// Order matters: Status first, as define_errors uses status_object; the error classes before any
// method can raise.
PYBIND11_MODULE(morvask, m) {
    m.doc() = "Reads and changes a game's VFS archives: open() to read, edit() to change, create() to pack a "
              "folder. Failures raise morvask.Error subclasses.";
    m.attr("__version__") = MORVASK_VERSION;

    define_status(m);

    define_errors(m);
    define_archive(m);
    define_functions(m);
}
