// morvask::Archive: the front door to an archive, for programs that want to read or
// change one by its path and need nothing else of the library.
//
//   Archive archive = Archive::open("data.vfs", Archive::Access::Read);
//   archive.walk([](const Entry& e) { std::puts(e.path.c_str()); return true; });
//   std::vector<std::uint8_t> text = archive.read("maps/readme.txt");
//
//   Archive edit = Archive::open("data.vfs", Archive::Access::Write);
//   edit.put("maps/readme.txt", text, {/*level*/ 6});
//   edit.remove("maps/old");
//   edit.commit();  // the archive now holds exactly the new tree
//
// Opening. Access::Read takes the archive's shared lock, Access::Write its exclusive lock,
// both held until the Archive goes; a lock another run holds is not waited for (Busy). A
// change an earlier run left unfinished (its journal beside the archive) is put back
// first, so a reader sees exactly the old or exactly the new tree. A writer also removes
// what a killed run left beside the archive. (All of this is vfs::open_to_read and
// vfs::open_to_change.)
//
// Paths inside the archive are names from the root down, separated by '/' or '\\'; the
// paths this door hands out are joined with '/'. The empty path is the root.
//
// Walking. walk() goes through the tree with the library's walk (vfs::walk_tree), depth
// first in stored order, with its bounds: on any archive it ends, and soon. A damaged
// tree (a folder that holds itself, a cycle, a bad name, more records than the file can
// hold, ...) ends the walk with an Error after the entries before the damage.
//
// Reading. read_at() reads a file's content (inflated, for a compressed file) at any
// offset, costing only the blocks or chunks it touches; the last file read keeps its
// chunk index, so reading one file in pieces inflates each chunk about once. A handle
// opened for writing reads the archive as it stands on the disk: changes show only once
// committed.
//
// Changing (Access::Write only). put(), put_file(), make_directory(), remove() and
// rename() change the tree the next commit() writes; nothing is written before it. A put
// with a level of 1 to 9 compresses the content in chunks (on `threads` threads, the same
// bytes for any number) and stores it compressed when that takes fewer bytes, as it is
// otherwise; level 0 stores it as it is. commit() writes the change in place through the
// rollback journal: whatever stops it (a crash, a power loss), the archive holds exactly
// the old tree or exactly the new one. After a failed commit the pending changes are
// dropped and the archive holds the old tree (RollbackFailed: the next open puts it back;
// the handle is then of no more use). Closing (destroying) a handle with changes not
// committed drops them.
//
// Failures: every call that fails throws morvask::Error, with a Status and the path it
// concerns; what() is the whole text ("PATH: text"). Exhausted memory is Status::OutOfMemory.
// status_text() gives the text of every status. Nothing is ever printed.
//
// Thread rule: an Archive is used by one thread at a time (it keeps the last file read
// and the pending changes). Any number of Archives opened for reading may read one
// archive on as many threads at once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace vfs {
class Disk;
}

namespace morvask {

// Every outcome of the door, with the numbers the C interface (morvask.h) gives them:
// 0 and above succeed, below 0 fail.
enum class Status : int {
    Ok = 0,
    Entry = 1,  // an entry was handed out (morvask_next_entry)
    End = 2,    // no more entries

    // Opening
    CannotOpen = -1,         // the file cannot be opened (missing, not a regular file, ...)
    Busy = -2,               // another run holds the lock this one needs
    CannotOpenToWrite = -3,  // the archive cannot be opened for writing
    CannotPutBack = -4,      // a change left unfinished cannot be put back: the archive cannot be written
    JournalDamaged = -5,     // the journal of a change left unfinished does not check out
    ForeignJournal = -6,     // something not this archive's journal is at its place (writers)
    ShortHeader = -7,        // not an archive: shorter than a header
    WrongVersion = -8,       // not an archive: the version is not 1.0
    UnsupportedNameLength = -9,
    UnsupportedWindowSize = -10,
    ShortBlockTable = -11,   // the file cannot hold the block table its header claims
    ShortRootTable = -12,    // ... nor the root table

    // Damaged data, met while reading or walking
    BrokenChain = -13,
    ZeroBlockSize = -14,
    TooManyBlocks = -15,
    ShortLengthField = -16,
    ChunkPastEnd = -17,
    InflateBufError = -18,
    InflateMemError = -19,
    InflateDataError = -20,
    InflateUnknownError = -21,
    BadEntryName = -22,
    EntryPathTooLong = -23,
    DirectoryNotFound = -24,
    UnknownType = -25,
    DirectoryLoop = -26,
    DataReplayed = -27,
    TooManyRecords = -28,

    // Paths and changes
    NotFound = -29,
    AlreadyExists = -30,
    NotADirectory = -31,     // a file is in the way of a path
    IsADirectory = -32,      // a file was asked for and a folder found
    EmptyName = -33,
    NameTooLong = -34,
    NameHasBackslash = -35,
    NameHasSlash = -36,
    NameHasZeroByte = -37,
    NameIsDot = -38,
    PathTooLong = -39,       // a path of more than 1023 bytes
    PathTooDeep = -40,       // a path of more than 40 names
    IntoItself = -41,
    TooLarge = -42,          // data reaching 2 GiB, or more blocks than an archive holds
    PastTwoGiB = -43,        // blocks would start 2 GiB or more into the file
    Damaged = -44,           // the archive is damaged and cannot be changed in place
    NotAnArchive = -45,      // (writers) not an archive this library can change
    CannotRead = -46,        // the archive cannot be read
    SourceFailed = -47,      // a file to put cannot be read, or changed meanwhile
    JournalFailed = -48,     // the journal cannot be written: the archive was not touched
    WriteFailed = -49,       // the archive cannot be written: it was left as it was
    RollbackFailed = -50,    // ... nor put back yet: the next open puts it back
    NotConfirmed = -51,      // the change is made, the disk did not confirm it is durable

    // The door's own
    ReadOnly = -52,          // a change asked of an archive opened for reading
    PendingChanges = -53,    // compaction asked while changes wait for a commit
    CannotWriteOutput = -54, // extraction cannot write the file it makes
    InvalidArgument = -55,   // a null pointer, a level outside 0 ... 9, a block size of 0 ...
    OutOfMemory = -56,
    Unusable = -57,          // the handle met a failure it cannot go on from; only closing is left
    Internal = -58,          // anything else: a fault of this library
};

// The lowest status, for tables of every status.
constexpr int LOWEST_STATUS = static_cast<int>(Status::Internal);

// A short English text for `status`, never null: "not found in the archive".
const char* status_text(Status status);
// The same for a number, "unknown status" for one no Status has.
const char* status_text(int status);

class Error : public std::runtime_error {
public:
    Error(Status status, std::string path, std::string detail = {});
    Status status() const { return status_; }
    // The path inside the archive, or of the file on the disk, the failure concerns;
    // empty when it concerns the archive as a whole.
    const std::string& path() const { return path_; }

private:
    Status status_;
    std::string path_;
};

// One entry of the tree, as walk() hands it out.
struct Entry {
    enum class Kind { File, Directory };
    std::string path;                // names from the root down, joined with '/'
    Kind kind = Kind::File;
    bool compressed = false;         // stored as compressed chunks
    std::uint64_t stored_size = 0;   // bytes it takes in the archive (a folder: its table)
};

struct PutOptions {
    int level = 6;         // 0: stored as it is; 1 (fastest) ... 9 (smallest)
    unsigned threads = 1;  // compressing threads, at least 1
};

// The host's disk: files, locks and folders as the system offers them. The calls that
// take no disk use it; tests hand in a disk of their own.
vfs::Disk& system_disk();

class Archive {
public:
    enum class Access { Read, Write };

    // Opens the archive at `path` (the user's bytes) on the host's disk, or on `disk`.
    static Archive open(const std::string& path, Access access);
    static Archive open(const std::string& path, Access access, vfs::Disk& disk);

    // Makes a new archive at `path`, empty, with blocks of `block_size` bytes (1 ... 65536),
    // and opens it for writing. AlreadyExists when something is at `path`.
    static Archive create(const std::string& path, std::uint32_t block_size);
    static Archive create(const std::string& path, std::uint32_t block_size, vfs::Disk& disk);

    // Writes the archive at `path` anew, beside it (every entry's blocks contiguous, no
    // unused blocks, stored bytes copied as they are), and puts it in place of the old
    // one in one step: the old archive or the new one, whatever stops it.
    static void compact(const std::string& path);
    static void compact(const std::string& path, vfs::Disk& disk);

    Archive(Archive&&) noexcept;
    Archive& operator=(Archive&&) noexcept;
    ~Archive();

    Access access() const;

    // Hands every entry below `prefix` (the whole tree for "") to `visit`, in the walk's
    // order, until `visit` returns false. Throws Error where the tree is damaged (after
    // the entries before the damage), NotFound / NotADirectory for a prefix that names no
    // folder.
    void walk(const std::function<bool(const Entry&)>& visit, std::string_view prefix = {});

    // The entry at `path`. Throws NotFound.
    Entry entry(std::string_view path);

    // The content's length in bytes (for a compressed file, inflated: the first call
    // reads every chunk once).
    std::uint64_t size(std::string_view path);

    // Copies up to `count` bytes of the content of the file `path` from `offset` on into
    // `dest`; returns how many (fewer only at the end of the content, 0 from there on).
    // Throws NotFound, IsADirectory, or the damage met inside the range read.
    std::size_t read_at(std::string_view path, std::uint64_t offset, void* dest, std::size_t count);

    // The whole content of the file `path`.
    std::vector<std::uint8_t> read(std::string_view path);

    // Writes the content of the file `path` to the file `destination` on the disk, which
    // it replaces whole or not at all. Throws IsADirectory for a folder, CannotWriteOutput.
    void extract(std::string_view path, const std::string& destination);

    // ---- Changes (Access::Write), written by commit() ----

    // Makes `path` a file holding `content` (replacing a file there, making missing
    // folders). Throws IsADirectory, NotADirectory, a name's status, TooLarge.
    void put(std::string_view path, const void* content, std::size_t size, const PutOptions& options = {});
    void put(std::string_view path, const std::vector<std::uint8_t>& content, const PutOptions& options = {});
    // The same with the content of the file `source` on the disk (read now when it is
    // compressed, at the commit when it is stored). SourceFailed when it cannot be read.
    void put_file(std::string_view path, const std::string& source, const PutOptions& options = {});

    // Makes `path` a folder, with its parents; nothing when it is one already.
    void make_directory(std::string_view path);

    // Removes the entry `path` (a folder with everything below it). Throws NotFound.
    void remove(std::string_view path);

    // Moves `from` to `to`, making missing parents of `to`. Throws NotFound,
    // AlreadyExists, IntoItself.
    void rename(std::string_view from, std::string_view to);

    // Whether changes wait for a commit.
    bool has_changes() const;

    // Writes the changes, crash-safely (see above). Without changes, writes nothing.
    void commit();

private:
    struct State;
    explicit Archive(std::unique_ptr<State> state);
    std::unique_ptr<State> state_;
};

}  // namespace morvask
