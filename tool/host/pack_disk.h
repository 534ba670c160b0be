// The packer's names for the disk (vfs::Disk, disk.h): the archive a run writes and the
// scratch file it compresses into are reached only through a PackDisk, a thin layer
// over a vfs::Disk (make_pack_disk), so that the packer never touches the host's disk
// directly. Tests pack onto a disk in memory that can be made to fail at any write,
// creation or commit, or stopped after any step to see what a power loss keeps.
//
// The files a run reads (the folder being packed) still come from the host: the seam is
// where the run's own writes go, which is where a failure must leave nothing behind.
//
// Thread rule: a PackDisk and each PackFile are for one thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "archive_access.h"
#include "disk.h"
#include "host/host.h"

namespace morvask {

// A file the packer writes: the archive, written beside its path and put in place
// whole by commit(), or a scratch file it writes and reads back, gone with the object.
class PackFile {
public:
    virtual ~PackFile() = default;

    // What tells this file apart from the files of the folder being packed; nothing
    // when the disk cannot tell (the folder then cannot hold it).
    virtual std::optional<host::FileIdentity> identity() const = 0;

    // Appends all `size` bytes; false if fewer were taken.
    virtual bool write(const void* data, std::size_t size) = 0;

    // Copies up to `count` bytes from `offset` into `dest`; fewer only at the end of the
    // file or on a read error (as host::HostFile::read_some_at).
    virtual std::size_t read_some_at(std::uint64_t offset, void* dest, std::size_t count) const = 0;

    // Cuts the file back to its first `size` bytes; later writes append after them.
    virtual bool truncate(std::uint64_t size) = 0;

    // Appends `length` bytes found at `offset` in `source` (a file of the folder being
    // packed, or another PackFile of the same disk). SourceEnded: `source` holds fewer
    // bytes; Failed: this file could not take them.
    using CopyStatus = vfs::CopyStatus;
    virtual CopyStatus append_from(const host::HostFile& source, std::uint64_t offset, std::uint64_t length) = 0;
    virtual CopyStatus append_from(const PackFile& source, std::uint64_t offset, std::uint64_t length) = 0;

    // Asks the storage to hold every byte written so far, so that a power cut after this
    // returns cannot take them back. False if the storage does not confirm it.
    virtual bool flush_to_storage() = 0;

    // For the archive: puts it in place of its path, replacing whatever regular file was
    // there whole or not at all. False if that fails; nothing of this file is left then once it goes. `replaced`,
    // the hold on the archive replaced (see PackDisk::hold_for_replacing), is let go once
    // the new file is in place, or just before where the host cannot rename over a file
    // this run holds open.
    virtual bool commit(std::unique_ptr<vfs::File> replaced) = 0;
    // For the archive, once committed: makes the rename durable (its folder flushed).
    virtual bool flush_folder() = 0;

protected:
    // Appends by reading `source` (anything with read_some_at) through a buffer, for a
    // disk that cannot copy inside the host.
    template <typename Source>
    CopyStatus append_by_reading(const Source& source, std::uint64_t offset, std::uint64_t length) {
        return host::copy_through_buffer(
            [&source](std::uint64_t at, char* dest, std::size_t count) { return source.read_some_at(at, dest, count); },
            offset, length, [this](const char* data, std::size_t size) { return write(data, size); });
    }
};

class PackDisk {
public:
    virtual ~PackDisk() = default;

    // What is at `path`, not following a final symbolic link.
    virtual vfs::Disk::Status status_of(const std::filesystem::path& path) = 0;

    // The identity of the folder `path` names, following links; nothing if unknown.
    virtual std::optional<host::FileIdentity> folder_identity(const std::filesystem::path& path) = 0;

    // A new empty file that will become `target` through commit(), and until then is
    // nowhere a reader of `target` could find it (see host::HostFile::create_beside).
    // Nothing if it cannot be created.
    virtual std::unique_ptr<PackFile> create_beside(const std::filesystem::path& target) = 0;

    // A new empty scratch file near `target`, removed when the object goes. Nothing if
    // it cannot be created.
    virtual std::unique_ptr<PackFile> create_scratch_beside(const std::filesystem::path& target) = 0;

    // Takes hold of the archive `archive` (its path as the user gave it) that this run is about to replace, as a change in
    // place would: its exclusive lock, so that no reader, mount or writer has it, and a
    // change an earlier run left unfinished in it settled, its journal gone (a journal
    // left beside the new archive would belong to no file). The hold lasts as long as
    // `held`. None also when no archive is there to hold; otherwise why it cannot be held,
    // as vfs::open_to_change tells it.
    virtual vfs::AccessFailure hold_for_replacing(const std::string& archive, std::unique_ptr<vfs::File>& held) = 0;
};

// `disk` (which must outlive what is returned), for the packer.
std::unique_ptr<PackDisk> make_pack_disk(vfs::Disk& disk);
// The host's disk, for the packer.
std::unique_ptr<PackDisk> make_pack_disk();

}  // namespace morvask
