// The one layer over the host's file, directory and console services, for every mode:
// reading an archive, writing what it holds (through an OutputDisk, output_disk.h),
// listing a folder and reading its files to pack them, writing a file beside its final
// path and putting it in place whole, file identity, flushing to stable storage and
// locking a file. Everything that differs between hosts lives behind this header, in one
// source file per host (host_posix.cc, host_windows.cc), with what every host shares in
// host_common.cc.
//
// Thread rule: the free functions may be called from any thread. A HostFile may be read
// with read_at from several threads at once; everything else on one object is for one
// thread at a time. An OutputDisk is for one thread at a time.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "archive_access.h"
#include "byte_source.h"
#include "host/output_disk.h"
#include "random_access_file.h"

namespace morvask::host {

// ---------------------------------------------------------------------------------------
// The console and the process

// Makes every byte printed on standard output and standard error reach them unchanged
// (no newline translation), and tells which of them are terminals. Standard input,
// output or error that the program was started without are opened on the null device
// first, so that no file the program opens later takes their place (and receives what is
// printed on them).
struct StandardStreams {
    bool output_is_terminal;
    bool errors_is_terminal;
};
StandardStreams prepare_standard_streams();

// From now on an interrupt or a termination request (SIGINT, SIGTERM, SIGHUP; Ctrl-C,
// Ctrl-Break or closing the console on Windows) no longer ends the program: it is only
// recorded, for the run to notice, stop and clean up. Reads and writes under way go on.
// Files made by HostFile::create_beside are then removed by their objects, as the run
// unwinds. A signal the program was started with ignored stays ignored.
void catch_interrupts();

// The first signal recorded since catch_interrupts() (SIGINT for Ctrl-C, SIGTERM for the
// console's other events on Windows), or 0 when none came. Any thread may ask.
int interrupt_received_signal();

// Columns of the terminal on standard error, or 0 when unknown.
unsigned terminal_columns();

// How many files this process may hold open at once (the soft limit on descriptors), or
// std::numeric_limits<std::size_t>::max() where the host sets none worth counting.
std::size_t open_file_limit();

// ---------------------------------------------------------------------------------------
// Extraction

// The archive file at `path` (its links resolved once, the file then opened without
// following one and without waiting), opened for reading with the archive's shared lock
// held until the object goes: no writer changes it meanwhile. Nothing if it cannot be
// opened, is not a regular file (or a disk), or a writer holds it; then `why`, when
// given, is set to the reason ("No such file or directory").
std::unique_ptr<vfs::ByteSource> open_input(const std::string& path, std::string* why = nullptr);

// Which file a source from open_input or reader_of reads, or nothing for other sources.
std::optional<vfs::FileIdentity> identity_of(const vfs::ByteSource& source);

// The host's disk, with paths relative to the current directory (as it is when the disk
// is made). It never writes through what is already there: a symbolic link, a device, a
// FIFO, a socket or a file with more than one name at a file's path is replaced by a new
// file, a symbolic link where a directory goes by a directory. Paths are followed from
// the current directory one directory at a time, each opened without following links,
// so a directory replaced by a link while the extraction runs leads nowhere: what would
// go below it fails instead. It never writes to `protected_source` (the archive, when it
// came from open_input), whatever name leads to it: creating that file fails and leaves
// it as it is.
std::unique_ptr<OutputDisk> make_disk(const vfs::ByteSource* protected_source);

// Makes `path` the current directory, creating it and its parents first if missing.
bool enter_directory(const std::string& path);

// Whether this host can store an entry of this name as it stands. The names every host
// refuses ("", ".", "..", names with a separator) are checked by the walk itself; this
// adds what a particular host would silently turn into something else.
bool host_accepts_name(std::string_view name);

// ---------------------------------------------------------------------------------------
// Packing

using vfs::FileIdentity;

// What is at a path, not following a final symbolic link (the disk's one description of
// a path, vfs::Disk::Status).
vfs::Disk::Status status_of(const std::filesystem::path& path);

// The identity of the file or folder `path` names; with `follow` false a final symbolic
// link is examined itself, not what it points to. Nothing when it cannot be examined.
std::optional<FileIdentity> identity_of(const std::filesystem::path& path, bool follow);

// The bytes an archive stores for the folder entry `file_name`: the name's own bytes on
// POSIX, the name in the active code page on Windows (where the archive's readers look
// names up in that code page). Nothing when the code page cannot hold the name.
std::optional<std::string> archive_name(const std::filesystem::path& file_name);

// The path named by `bytes` as the user gave them (on the command line, in the active
// code page on Windows).
std::filesystem::path path_from_bytes(const std::string& bytes);

// `path` in a form the host opens however long it grows below it: as it is on POSIX,
// the extended-length form of the absolute path on Windows, which paths joined onto it
// keep, so a whole walk reaches past 260 characters.
std::filesystem::path reachable(const std::filesystem::path& path);

// One entry of a folder.
struct FolderEntry {
    enum class Kind { File, Folder, SymbolicLink, Device, Fifo, Socket, Other, Dangling };
    std::filesystem::path name;  // the name alone
    Kind kind;
    std::uint64_t size;  // files: their length
    // What identity_of(folder / name, follow) gives, when the listing learns it without
    // asking again (on POSIX); nothing otherwise.
    std::optional<FileIdentity> identity;
};

// The entries of `folder`, in no particular order, without "." and "..". With `follow`,
// a symbolic link counts as what it points to, or Dangling when it points nowhere;
// otherwise as SymbolicLink. (Not std::filesystem: on Windows its listing does not
// reach past 260 characters, and on POSIX it asks for each entry's status more than
// once.) Nothing, with the host's reason in `error`, when the folder cannot be listed.
std::optional<std::vector<FolderEntry>> list_folder(const std::filesystem::path& folder, bool follow,
                                                    std::string& error);

// A folder of the tree being packed, as a listing found it, and the way to it from the
// folder the user named. What a listing of it found is opened again through it, never by
// a path name: on POSIX one folder at a time from the named folder's descriptor (held
// open for the life of the tree), each with openat and without following a link (unless
// the walk follows links), each checked against the identity its listing found; so a
// folder swapped for a link, or for another folder, after it was listed leads nowhere.
// On Windows by path, each folder checked by identity before it is used.
// Thread rule: a ListedFolder never changes once made; it may be opened from any thread.
class OpenFolder;
class ListedFolder {
public:
    // The folder at `path`, links followed (the user named it), held open. Nothing, with
    // the host's reason in `error`, when it cannot be opened as a folder.
    static std::shared_ptr<const ListedFolder> open_root(const std::filesystem::path& path, std::string& error);
    // The sub-folder `name` that a listing of `parent` found with `identity`; `follow`:
    // reached through a symbolic link if it is one.
    static std::shared_ptr<const ListedFolder> below(std::shared_ptr<const ListedFolder> parent,
                                                     const std::filesystem::path& name, const FileIdentity& identity,
                                                     bool follow);
    ~ListedFolder();
    ListedFolder(const ListedFolder&) = delete;
    ListedFolder& operator=(const ListedFolder&) = delete;

    // Its path as the host names it (for messages, and for Windows).
    std::filesystem::path path() const { return path_; }
    const FileIdentity& identity() const { return identity_; }

    // The folder opened by walking from the root, each step checked. Nothing when it
    // cannot be: with `changed` when a folder on the way is no longer the one listed,
    // else with the host's reason in `error`.
    std::unique_ptr<OpenFolder> open(bool& changed, std::string& error) const;

    // As open(), but shared with the other callers of the tree that ask for it while it is
    // among the last few folders opened this way (its parents too): the files of one
    // folder, opened one after another, then cost one open each instead of a walk from
    // the root. A folder swapped after it was opened here is not noticed by later opens,
    // which still reach the folder that was listed.
    std::shared_ptr<const OpenFolder> open_shared(bool& changed, std::string& error) const;

    // Made only by open_root and below.
    class Key {
        Key() = default;
        friend class ListedFolder;
    };
    explicit ListedFolder(Key) {}

private:
    // The root, opened anew from the descriptor held (POSIX) or its path (Windows).
    std::unique_ptr<OpenFolder> open_root_again(std::string& error) const;

    std::shared_ptr<const ListedFolder> parent_;  // none for the root
    // Kept in the native form: a std::filesystem::path also keeps its parsed components,
    // many times the memory in a deep tree.
    std::filesystem::path::string_type path_;
    std::filesystem::path::string_type name_;  // the name alone (not for the root)
    FileIdentity identity_;
    bool follow_ = false;
    std::intptr_t root_handle_ = -1;  // the root's, held open (POSIX)
    // The folders of the tree kept open for open_shared, one set for the whole tree
    // (none where the host keeps none).
    struct OpenedFolders;
    std::shared_ptr<OpenedFolders> opened_;
    // Gives this root, and the folders below it, a set of open folders.
    void keep_folders_open();
    // Takes this folder out of the tree's open folders (when it goes).
    void forget_opened() const;
    friend class OpenFolder;
};

// A listed folder, open: for listing it and opening what it holds, each checked against
// the listing. For one thread at a time.
class OpenFolder {
public:
    ~OpenFolder();
    OpenFolder(const OpenFolder&) = delete;
    OpenFolder& operator=(const OpenFolder&) = delete;

    // As list_folder, of this folder.
    std::optional<std::vector<FolderEntry>> list(bool follow, std::string& error) const;
    // The sub-folder `child` (made by ListedFolder::below of this folder's), opened if it
    // still is the one listed: as ListedFolder::open, one step.
    std::unique_ptr<OpenFolder> open_folder(const ListedFolder& child, bool& changed, std::string& error) const;

    // Made only by ListedFolder and by open_folder.
    class Key {
        Key() = default;
        friend class ListedFolder;
        friend class OpenFolder;
    };
    OpenFolder(Key, std::intptr_t handle, std::filesystem::path path) : handle_(handle), path_(std::move(path)) {}

private:
    std::intptr_t handle_;
    std::filesystem::path path_;
    // Whether a listing has moved the handle's reading position (a new handle starts at
    // the beginning, so the first listing need not go back to it).
    mutable bool listed_ = false;
    friend class ListedFolder;
    friend class HostFile;
};

// `path` as bytes for a message, in the same form as archive_name.
std::string display_path(const std::filesystem::path& path);

// Makes the temporary files of create_beside carry names of their own from the start,
// as on hosts without unnamed files (for tests of what such a host leaves behind).
void use_named_temporaries(bool named);

// Whether HostFile::create_beside makes files without a name (see there).
bool unnamed_temporaries_here();

// Whether `name`, in the folder of `target`, has the form create_beside gives the files
// it writes before they are put in place as `target` (a leftover of a run that was
// killed, which must not be taken for a file of the user's).
bool is_temporary_name_of(const std::filesystem::path& target, const std::filesystem::path& name);

// Copies `length` bytes at `offset` by reading them through a buffer with `read`
// (std::size_t(std::uint64_t offset, char* dest, std::size_t count): fewer bytes only
// where the source ends) and handing each piece to `write` (bool(const char*,
// std::size_t)), for copies the host cannot make itself.
using vfs::CopyStatus;  // the one copy status, see disk.h
template <typename Read, typename Write>
CopyStatus copy_through_buffer(Read read, std::uint64_t offset, std::uint64_t length, Write write) {
    constexpr std::size_t BUFFER_SIZE = std::size_t{1} << 20;
    std::vector<char> buffer(static_cast<std::size_t>(std::min<std::uint64_t>(length, BUFFER_SIZE)));
    while (length > 0) {
        const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(length, buffer.size()));
        const std::size_t got = read(offset, buffer.data(), want);
        if (!write(buffer.data(), got)) return CopyStatus::Failed;
        if (got < want) return CopyStatus::SourceEnded;
        offset += got;
        length -= got;
    }
    return CopyStatus::Copied;
}

// A file of the host's disk, and the one kind of open file the host layer hands out: the
// archive changed in place, its journal, the temporaries and scratch files written beside
// it and the files a listing found to pack. It is a vfs::File (disk.h) with what only the
// host's own files do besides: reads that may come up short, copies inside the host,
// locks, permissions, and being put in place of its target.
class HostFile final : public vfs::File {
public:
    // The file a listing found at `path`, opened for reading only if it still is that
    // file: a regular file (not a link unless `follow`, never a FIFO or a device, so the
    // open cannot wait) whose identity is `listed` when that is known. Nothing otherwise,
    // with `changed` telling a file that is no longer the one listed from one that cannot
    // be opened at all.
    static std::unique_ptr<HostFile> open_listed(const std::filesystem::path& path,
                                                 const std::optional<FileIdentity>& listed, bool follow,
                                                 bool& changed);

    // The file `name` that a listing of `folder` found, opened for reading only if it
    // still is that file: reached from the folder without a path name (see ListedFolder),
    // a regular file (not a link unless `follow`; never a FIFO or a device, so the open
    // cannot wait) of identity `listed` when that is known and of `size` bytes. Nothing
    // otherwise, with `changed` telling a file that is no longer the one listed (or a
    // folder on the way to it) from one that cannot be opened at all.
    static std::unique_ptr<HostFile> open_listed(const ListedFolder& folder, const std::filesystem::path& name,
                                                 const std::optional<FileIdentity>& listed, std::uint64_t size,
                                                 bool follow, bool& changed);

    // A new empty file in the folder of `target`, for writing. It becomes `target` only
    // through commit(); otherwise it is removed when the object goes, and when the
    // program is ended by an interrupt or termination signal. On Linux it has no name
    // until commit(), so not even a killed run leaves it behind; elsewhere a killed run
    // may leave it under a name of its own beside the target (never the target itself),
    // which is_temporary_name_of recognises. Nothing if it cannot be created.
    static std::unique_ptr<HostFile> create_beside(const std::filesystem::path& target);

    // A new empty file in the folder of `target`, for writing and reading back, removed
    // when the object goes (on POSIX it has no name at all, so not even an interrupted
    // run leaves it behind). Nothing if it cannot be created.
    static std::unique_ptr<HostFile> create_scratch_beside(const std::filesystem::path& target);

    // The file open as `handle` (a descriptor on POSIX, a HANDLE on Windows), which it
    // closes when it goes; for the host layer's own openings. `at_end`: the handle's
    // position is the file's end (a file just made or emptied), where appends go.
    static std::unique_ptr<HostFile> adopt(std::intptr_t handle, bool at_end = false);

    ~HostFile() override;
    HostFile(const HostFile&) = delete;
    HostFile& operator=(const HostFile&) = delete;

    // ---- vfs::File ------------------------------------------------------------------
    bool read_at(std::uint64_t offset, void* dest, std::size_t count) override;
    bool write_at(std::uint64_t offset, const void* data, std::size_t count) override;
    // Writes at the file's position, which follows the last append or truncation (a new
    // file's end); an existing file is first sought to its end.
    bool append(const void* data, std::size_t count) override;
    // Waits until everything written so far is on stable storage; false if the host
    // reports that it may not be.
    bool flush() override;
    // Cuts the file back to its first `size` bytes; later appends go after them.
    bool truncate(std::uint64_t size) override;
    std::optional<std::uint64_t> size() override;
    std::optional<FileIdentity> identity() override;
    // Another HostFile is copied inside the host where it can (append_from).
    vfs::CopyStatus copy_from(vfs::File& source, std::uint64_t offset, std::uint64_t length) override;
    // An archive this host opened (open_input) is copied inside the kernel where the
    // host has such a copy (copy_file_range on Linux).
    Copied copy_from_source(const vfs::ByteSource& source, std::uint64_t offset, std::uint64_t length) override;
    // Slices are written with writev on POSIX.
    bool takes_gathered() const override;
    Gathered append_gathered(const Slice* slices, std::size_t count) override;
    bool close() override;

    // ---- The host's own ---------------------------------------------------------------

    // Copies up to `count` bytes from `offset` into `dest`; fewer only at the end of the
    // file or on a read error, or once at least `enough` (at most `count`) are in: a file
    // read with one byte more than it should hold (to tell one that grew) then costs one
    // call, not a second one that finds its end. Does not move the file's position; safe
    // from several threads at once.
    std::size_t read_some_at(std::uint64_t offset, void* dest, std::size_t count, std::size_t enough) const;
    std::size_t read_some_at(std::uint64_t offset, void* dest, std::size_t count) const {
        return read_some_at(offset, dest, count, count);
    }

    // Appends `length` bytes found at `offset` in `source`, copied inside the host where
    // it can, through a buffer elsewhere. SourceEnded: `source` holds fewer bytes.
    CopyStatus append_from(const HostFile& source, std::uint64_t offset, std::uint64_t length);

    // Takes the archive write lock that open_for_update takes, without waiting, held
    // until the object goes: a file about to take an archive's place is then one that no
    // other writer can change before this run is done with it. False if another holds it
    // (or the host cannot lock).
    bool lock_for_update();

    // Gives this file the permissions of the file at `original` (and its owner and group,
    // where this process may): a file that takes an archive's place keeps who may read
    // and write it. Where the host keeps no such bits, nothing to do.
    void take_permissions_of(const std::filesystem::path& original);

    // For a file made by create_beside: closes it and renames it over its target, which
    // it replaces whole or not at all. False if that fails; the file is then removed.
    bool commit();

    // For a file made by create_beside and locked by lock_for_update: puts it in place of
    // its target, which it replaces whole or not at all, and lets go of `replaced` (the
    // target as open_for_update opened it, with its lock). There is no moment when a
    // writer could change the replaced archive and have its change lost: on POSIX the
    // replaced file stays locked until the rename is done (and a writer that locks it
    // afterwards finds another file at the path, see open_for_update); on Windows it is
    // closed first, since no file can be renamed over one that is open, and a writer that
    // opens it meanwhile makes the rename fail. This file stays open and locked until the
    // object goes (on Windows, readers that do not share deletion cannot open it until
    // then). False if the rename fails; the file is then removed.
    bool commit_replacing(std::unique_ptr<vfs::File> replaced);

    // The descriptor or HANDLE, for the host layer's own calls.
    std::intptr_t handle() const { return handle_; }

private:
    HostFile(std::intptr_t handle, std::filesystem::path pending_path, bool at_end)
        : handle_(handle), pending_path_(std::move(pending_path)), at_end_(at_end) {}
    bool name_unnamed_file();
    // Moves the file's position to its end before the first append to a file that was
    // not made empty here.
    bool seek_end_once();

    std::intptr_t handle_;
    // The name a create_beside file has until commit(); empty for other files.
    std::filesystem::path pending_path_;
    std::filesystem::path target_;
    bool open_ = true;
    // Whether the file's position is its end, where append writes.
    bool at_end_;
};

// The archive at `path`, opened for changing in place, with an exclusive advisory lock
// (flock on POSIX, LockFileEx on Windows) held until the file is closed: one writer at a
// time. Once the lock is taken, the file is checked to be still the one at `path`: a run
// of --compact may have put another in its place meanwhile, and a change written into
// the replaced file would be lost. Then the path is opened again, a few times at most.
// Nothing, with `busy` set when another process holds the lock (or keeps replacing the
// file). `before_lock`, when given, runs between each opening and its lock (for tests of
// a file replaced in that moment).
std::unique_ptr<HostFile> open_for_update(const std::string& path, bool& busy,
                                                       const std::function<void()>& before_lock = {});

// A reader of the archive that `updating` (from open_for_update) holds, under the lock it
// holds: the writer reads its own archive without asking for a lock of its own, which
// its exclusive one would refuse. Nothing for files of other origins.
std::unique_ptr<vfs::ByteSource> reader_of(vfs::File& updating);

// The rollback journal of the archive at `path`: the file "-journal" beside the archive's
// real file (the links of `path` resolved), trusted only as vfs::JournalFolder says.
std::unique_ptr<vfs::JournalFolder> journal_beside(const std::string& path);
// Whether a file can be renamed over one this process holds open: POSIX can, Windows
// cannot (the file held must be let go first).
bool renames_over_open_files();

// The host's disk (vfs::Disk), as the library opens, changes and replaces archives
// through it: open_input, identity_of, open_for_update and journal_beside for archives,
// HostFile's temporaries, file_place for other files. Every file it opens is a HostFile;
// its temporaries are locked from their creation on so that remove_abandoned never takes
// one a live run writes.
vfs::Disk& host_disk();
vfs::Disk& archive_host();  // the same disk, by its older name

// `file` as the HostFile it is (a file of host_disk()), or nothing.
HostFile* host_file_of(vfs::File& file);

// The one file at `path` (no link resolved), with the rules of the journal's place:
// made only where nothing is, opened only when a regular file with one name of this
// user, never through a link or waiting; removed; its folder flushed.
std::unique_ptr<vfs::JournalFolder> file_place(const std::string& path);

// Removes the file at `path` only if it still is `identity`, is not a link, and no one
// holds the archive write lock on it (see vfs::Disk::remove_abandoned).
bool remove_abandoned(const std::string& path, const FileIdentity& identity);

// The user this process runs as, where the host keeps owners this program compares.
std::optional<std::uint64_t> current_user();

// That journal's path as a user would name it: `path` + "-journal", or beside the file
// the link `path` leads to.
std::string journal_path(const std::string& path);

}  // namespace morvask::host
