// The host services the packer needs beyond the standard library: files written beside
// their final path and renamed over it only when complete, scratch files that vanish on
// their own, file identity, copies between files inside the host, and the bytes of
// names. One source file per host (pack_host_posix.cc, pack_host_windows.cc).
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace morvask::pack_host {

// What tells two directory entries apart as files, whatever their names: on POSIX the
// device and inode, on Windows the volume serial number and file index.
struct FileIdentity {
    std::uint64_t volume = 0;
    std::uint64_t index = 0;
    bool operator==(const FileIdentity& other) const { return volume == other.volume && index == other.index; }
    bool operator!=(const FileIdentity& other) const { return !(*this == other); }
};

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
// once.) Nothing, with the host's reason in `error`, when the
// folder cannot be listed.
std::optional<std::vector<FolderEntry>> list_folder(const std::filesystem::path& folder, bool follow,
                                                    std::string& error);

// `path` as bytes for a message, in the same form as archive_name.
std::string display_path(const std::filesystem::path& path);

class HostFile {
public:
    // A source file, opened for reading; nothing if it cannot be opened.
    static std::unique_ptr<HostFile> open_for_reading(const std::filesystem::path& path);

    // A new empty file in the folder of `target`, for writing. It becomes `target` only
    // through commit(); otherwise it is removed when the object goes. On Linux it has no
    // name until commit(), so not even an interrupted run leaves it behind; elsewhere an
    // interrupted run may leave it under a name of its own beside the target (never the
    // target itself). Nothing if it cannot be created.
    static std::unique_ptr<HostFile> create_beside(const std::filesystem::path& target);

    // A new empty file in the folder of `target`, for writing and reading back, removed
    // when the object goes (on POSIX it has no name at all, so not even an interrupted
    // run leaves it behind). Nothing if it cannot be created.
    static std::unique_ptr<HostFile> create_scratch_beside(const std::filesystem::path& target);

    ~HostFile();
    HostFile(const HostFile&) = delete;
    HostFile& operator=(const HostFile&) = delete;

    std::optional<FileIdentity> identity() const;
    // The file's current length, or nothing if the host cannot tell.
    std::optional<std::uint64_t> size() const;

    // Appends all `size` bytes; false if the host took fewer.
    bool write(const void* data, std::size_t size);

    // Copies up to `count` bytes from `offset` into `dest`; fewer only at the end of the
    // file or on a read error. Does not move the writing position.
    std::size_t read_at(std::uint64_t offset, void* dest, std::size_t count) const;

    // Cuts the file back to its first `size` bytes; later writes append after them.
    bool truncate(std::uint64_t size);

    // Appends `length` bytes found at `offset` in `source`, copied inside the host where
    // it can, through a buffer elsewhere. SourceEnded: `source` holds fewer bytes.
    enum class CopyStatus { Copied, SourceEnded, Failed };
    CopyStatus append_from(const HostFile& source, std::uint64_t offset, std::uint64_t length);

    // For a file made by create_beside: closes it and renames it over its target, which
    // it replaces whole or not at all. False if that fails; the file is then removed.
    bool commit();

private:
    HostFile(std::intptr_t handle, std::filesystem::path pending_path)
        : handle_(handle), pending_path_(std::move(pending_path)) {}
    CopyStatus copy_through_buffer(const HostFile& source, std::uint64_t offset, std::uint64_t length);
    bool name_unnamed_file();

    std::intptr_t handle_;
    // The name a create_beside file has until commit(); empty for other files.
    std::filesystem::path pending_path_;
    std::filesystem::path target_;
    bool open_ = true;
};

}  // namespace morvask::pack_host
