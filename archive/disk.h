// Disk and File: the one way from this library to the disk. Everything that opens,
// changes, replaces or removes an archive, or the journal and temporaries beside it, asks
// a Disk; the host's disk (POSIX or Windows) lives with the tool, and tests hand in a disk
// in memory that can be stopped after any step and asked what a power loss would keep.
//
// Paths are the user's bytes, as given on the command line; a Disk turns them into the
// host's names. Every call reports failure by its result and never throws (except
// std::bad_alloc). A failed call may have done part of its work (a write may be torn);
// the caller treats the file as unknown from there on until a later flush succeeds.
//
// Durability: a file's bytes are durable once its flush() returns true. A change to a
// folder (a file created, removed, renamed, put in place) is durable once flush_folder()
// of that folder returns true; before that a power loss may undo it, and then also
// whatever a file made by it held.
//
// Thread rule: one thread at a time per Disk and per File, unless an implementation says
// otherwise.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace vfs {

class ByteSource;
class JournalFolder;

// What tells two directory entries apart as files, whatever their names: on POSIX the
// device and inode, on Windows the volume serial number and file index.
struct FileIdentity {
    std::uint64_t volume = 0;
    std::uint64_t index = 0;
    bool operator==(const FileIdentity& other) const { return volume == other.volume && index == other.index; }
    bool operator!=(const FileIdentity& other) const { return !(*this == other); }
};

// How a copy made inside the host ended, for every copy this program makes.
//   Copied:      all of it;
//   SourceEnded: the source holds fewer bytes (what was there was copied);
//   Unsupported: this pair of files cannot be copied inside the host; nothing was
//                copied, the caller copies through its own memory;
//   Failed:      anything else (the destination could not take the bytes).
enum class CopyStatus { Copied, SourceEnded, Unsupported, Failed };

// One open file.
class File {
public:
    virtual ~File() = default;

    // Copies exactly `count` bytes from `offset` into `dest`; false when fewer arrive.
    virtual bool read_at(std::uint64_t offset, void* dest, std::size_t count) = 0;
    // Writes all `count` bytes at `offset`, growing the file when it ends before them
    // (a gap reads as zeros).
    virtual bool write_at(std::uint64_t offset, const void* data, std::size_t count) = 0;
    // Makes everything written so far durable: once it returns true, a power loss keeps it.
    virtual bool flush() = 0;
    // Makes the file exactly `size` bytes long, cutting or extending it with zeros.
    virtual bool truncate(std::uint64_t size) = 0;
    // The file's length, or nothing when it cannot be told.
    virtual std::optional<std::uint64_t> size() = 0;
    // Which file this is, or nothing when it cannot be told. A journal records it, so
    // that it is only ever applied to the file it was written for.
    virtual std::optional<FileIdentity> identity() = 0;

    // Writes all `count` bytes after the file's last byte.
    virtual bool append(const void* data, std::size_t count) {
        const std::optional<std::uint64_t> end = size();
        return end && write_at(*end, data, count);
    }

    // A capability: appends `length` bytes found at `offset` in `source` (a file of the
    // same disk) without passing them through the program's memory. Unsupported where
    // the disk cannot (the default); the caller then reads and appends them itself.
    virtual CopyStatus copy_from(File& /*source*/, std::uint64_t /*offset*/, std::uint64_t /*length*/) {
        return CopyStatus::Unsupported;
    }

    // ---- Writing a file front to back, as extraction does -----------------------------

    // A capability: appends `length` bytes found at `offset` in `source` (an archive the
    // disk's host opened, see ByteSource::native_handle) without passing them through the
    // program's memory. `count` tells how many were appended, also when it stops early:
    // SourceEnded, the source ended first; Unsupported, this pair cannot be copied so (the
    // default), and the caller appends the rest itself; Failed, anything else.
    struct Copied {
        CopyStatus status;
        std::uint64_t count;
    };
    virtual Copied copy_from_source(const ByteSource& /*source*/, std::uint64_t /*offset*/,
                                    std::uint64_t /*length*/) {
        return {CopyStatus::Unsupported, 0};
    }

    // A capability: whether append_gathered() can be used, the host writing slices of an
    // archive's view (ByteSource::view) straight into this file.
    virtual bool takes_gathered() const { return false; }

    // Appends the slices in order with as few writes as the host allows. The slices point
    // into a ByteSource's view, which may have lost bytes since (the archive cut shorter
    // while open): SourceFault says a slice could not be read; `written` counts the bytes
    // appended before it, and the caller reads the rest the ordinary way. WriteFailed:
    // anything else. Unsupported where takes_gathered() is false.
    struct Slice {
        const void* data;
        std::size_t size;
    };
    enum class GatherStatus { Written, SourceFault, Unsupported, WriteFailed };
    struct Gathered {
        GatherStatus status;
        std::size_t written;
    };
    virtual Gathered append_gathered(const Slice* /*slices*/, std::size_t /*count*/) {
        return {GatherStatus::Unsupported, 0};
    }

    // Lets go of the file, telling whether everything written reached the disk (a host may
    // report a lost write only here); afterwards only the destructor may be called. A
    // file destroyed without close() is let go then, its errors unexamined. (No promise of
    // durability: that is flush().)
    virtual bool close() { return true; }
};

// A File that bytes only pass through, front to back, never to be read back: standard
// output, a checksum, a count. Appends go to take(); a write lands only at the end; reads
// fail; there is nothing to make durable and no identity.
class StreamFile : public File {
public:
    bool read_at(std::uint64_t, void*, std::size_t) override { return false; }
    bool write_at(std::uint64_t offset, const void* data, std::size_t count) override {
        return offset == written_ && append(data, count);
    }
    bool append(const void* data, std::size_t count) final {
        if (!take(data, count)) return false;
        written_ += count;
        return true;
    }
    bool flush() override { return true; }
    bool truncate(std::uint64_t size) override {
        if (!cut(size)) return false;
        written_ = size;
        return true;
    }
    std::optional<std::uint64_t> size() override { return written_; }
    std::optional<FileIdentity> identity() override { return std::nullopt; }

protected:
    // Takes the next `count` bytes; false if they cannot be taken.
    virtual bool take(const void* data, std::size_t count) = 0;
    // Takes back everything after the first `size` bytes; false where that cannot be done.
    virtual bool cut(std::uint64_t size) = 0;
    std::uint64_t written() const { return written_; }

private:
    std::uint64_t written_ = 0;
};

class Disk {
public:
    virtual ~Disk() = default;

    // ---- Archives, under their locks ------------------------------------------------

    // The archive at `path` for reading, under its shared lock until the source goes.
    // Nothing when it cannot be opened: `why` says why in the host's words.
    virtual std::unique_ptr<ByteSource> open_shared(const std::string& path, std::string& why) = 0;
    // Which file a source from open_shared reads; nothing when it cannot be told.
    virtual std::optional<FileIdentity> identity(const ByteSource& source) = 0;
    // The archive at `path` for changing in place, under the exclusive lock until the
    // file goes. Nothing when it cannot be opened, with `busy` set when another holds
    // a lock on it.
    virtual std::unique_ptr<File> open_exclusive(const std::string& path, bool& busy) = 0;
    // A reader of the archive `file` (from open_exclusive) under the lock it holds. By
    // default reads go through the file itself (see source_of).
    virtual std::unique_ptr<ByteSource> reader_of(File& file);
    // The place of the archive's rollback journal (see JournalFolder): "-journal" after
    // the archive's name, beside the archive's real file.
    virtual std::unique_ptr<JournalFolder> journal_beside(const std::string& path) = 0;

    // ---- Files and folders ----------------------------------------------------------

    // What is at a path; with `follow` false a final link is examined itself.
    struct Status {
        enum class Kind { Missing, File, Folder, Link, Other, Unknown };
        Kind kind = Kind::Unknown;
        std::optional<FileIdentity> identity;
        std::uint64_t links = 0;             // names the file has (files only; 0: unknown)
        std::optional<std::uint64_t> owner;  // the owning user, where the host keeps one
    };
    virtual Status status(const std::string& path, bool follow) = 0;
    // The user this process runs as, where the host keeps owners.
    virtual std::optional<std::uint64_t> user() = 0;

    // The names in the folder `folder` ("" for the current one), without "." and "..".
    // False when it cannot be listed.
    virtual bool list(const std::string& folder, std::vector<std::string>& names) = 0;

    // The regular file at `path`, for reading, never through a link and never waiting
    // (a FIFO); nothing when it cannot be opened so.
    virtual std::unique_ptr<File> open_existing(const std::string& path) = 0;
    // A new, empty file at `path`, made only where nothing is (never replacing or
    // following anything); nothing when it cannot be made.
    virtual std::unique_ptr<File> create_new(const std::string& path) = 0;
    // Removes the file `path` (never a folder); true also when nothing was there.
    virtual bool remove(const std::string& path) = 0;
    // Removes the file at `path` only if it still is the file `identity` and no run
    // holds it (a temporary is locked by the run that writes it, from its creation until
    // its object goes, and a killed run holds nothing). False when it is not removed.
    virtual bool remove_abandoned(const std::string& path, const FileIdentity& identity) = 0;
    // Makes the changes to the folder that holds `path` durable (see above).
    virtual bool flush_folder(const std::string& path) = 0;

    // A new, empty file in the folder of `target`, that becomes `target` only through
    // put_in_place. Where the host offers unnamed files (Linux) it has no name until
    // then, and a killed run leaves nothing; elsewhere it is named `target` + ".part-"
    // and six letters or digits (see is_temporary_name_of), and a killed run may leave
    // it behind for the next writer of `target` to remove (remove_leftovers). Removed
    // when the object goes without having been put in place. Nothing if it cannot be
    // created.
    virtual std::unique_ptr<File> create_temporary_beside(const std::string& target) = 0;
    // A new, empty file near `target` for writing and reading back, gone with its object
    // (on POSIX it has no name at all; elsewhere it is named as a temporary of `target`,
    // ".scratch-"). Nothing if it cannot be created.
    virtual std::unique_ptr<File> create_scratch_beside(const std::string& target) = 0;
    // Whether create_temporary_beside makes unnamed files on this disk.
    virtual bool unnamed_temporaries() = 0;
    // Gives `temporary` the permissions of the file at `original` (and its owner, where
    // this process may): a file that takes an archive's place keeps who may use it.
    virtual void take_permissions_of(File& temporary, const std::string& original) = 0;
    // Puts `temporary` (from create_temporary_beside of `target`) in place of `target`,
    // which it replaces whole or not at all, in one rename. The temporary is first
    // locked as open_exclusive locks an archive, and stays open and locked until its
    // object goes, so that no other writer changes it before this run is done. `replaced`
    // (the target as open_exclusive opened it, or nothing) is let go once the new file
    // is in place, or just before where the host cannot rename over an open file. The
    // caller flushes the temporary before and the folder after. False if that fails;
    // the temporary is then removed when its object goes.
    virtual bool put_in_place(File& temporary, const std::string& target, std::unique_ptr<File> replaced) = 0;
};

// Whether `name`, in the folder of `target_name` (a file's name alone), has the form of
// a temporary made beside it: `target_name` + ".part-" or ".scratch-" and six ASCII
// letters or digits.
bool is_temporary_name_of(const std::string& target_name, const std::string& name);

// Removes what a killed run left beside the archive at `path`: only files that provably
// are such temporaries (the name of one, a regular file with one name, not a link, owned
// by the archive's owner or this user where the host keeps owners, held by no run), and
// makes the removals durable. For the holder of the archive's exclusive lock. Returns how many
// were removed.
std::size_t remove_leftovers(Disk& disk, const std::string& path);

// A source that reads `file` (which must outlive it) through read_at, one read at a time.
std::unique_ptr<ByteSource> source_of(File& file);

// The folder part of `path` ("" when it has none) and its last name.
std::string folder_of(const std::string& path);
std::string name_of(const std::string& path);

}  // namespace vfs
