// The output seam: everything the tool creates goes through an OutputDisk, so that the
// extraction never touches the host directly. The host's disk lives in the host layer
// (host.h); tests use a disk in memory that can be made to fail anywhere.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "disk.h"

namespace morvask {

// One file being written. Writes go to the file in the caller's pieces; a file that is
// destroyed without close() is closed then, its errors unexamined.
class OutputFile {
public:
    virtual ~OutputFile() = default;

    // Writes all `size` bytes; false if fewer were taken.
    virtual bool write(const void* data, std::size_t size) = 0;

    // Appends `length` bytes found at `offset` in the file behind `source_handle` (a
    // ByteSource's native_handle), copied inside the host without passing through the
    // program's memory. `copied` counts the bytes appended. SourceEnded: the source
    // ended first. Unsupported: this file cannot be copied into (or the handle is -1);
    // the caller copies the rest itself. Failed: anything else.
    using CopyStatus = vfs::CopyStatus;
    struct CopyResult {
        CopyStatus status;
        std::size_t copied;
    };
    virtual CopyResult copy_from(int /*source_handle*/, std::uint64_t /*offset*/, std::size_t /*length*/) {
        return {CopyStatus::Unsupported, 0};
    }

    // Whether write_gathered() can be used: the host writes slices of an archive's
    // view (ByteSource::view) straight into this file.
    virtual bool takes_gathered() const { return false; }

    // Appends the slices in order with as few writes as the host allows. The slices
    // point into a ByteSource's view, which may have lost bytes since (the archive cut
    // shorter while open): SourceFault says a slice could not be read; `written` counts
    // the bytes appended before it, and the caller reads the rest the ordinary way.
    // WriteFailed: anything else. Unsupported where takes_gathered() is false.
    struct Slice {
        const void* data;
        std::size_t size;
    };
    enum class GatherStatus { Written, SourceFault, Unsupported, WriteFailed };
    struct GatherResult {
        GatherStatus status;
        std::size_t written;
    };
    virtual GatherResult write_gathered(const Slice* /*slices*/, std::size_t /*count*/) {
        return {GatherStatus::Unsupported, 0};
    }

    // Cuts the file back to its first `size` bytes; later writes append after them.
    virtual bool truncate(std::uint64_t size) = 0;

    // Closes the file; false if data could not be written.
    virtual bool close() = 0;
};

enum class MakeDirectory { Created, AlreadyExists, Failed };

class OutputDisk {
public:
    virtual ~OutputDisk() = default;

    // Creates the directory `path`. AlreadyExists when a directory, or anything else that
    // is not a link, already has that name.
    virtual MakeDirectory make_directory(const std::string& path) = 0;

    // Creates the file `path` empty, or nothing if it cannot be created.
    virtual std::unique_ptr<OutputFile> create_file(const std::string& path) = 0;

    // Creates the file `path` empty only where nothing has that name yet, and touches
    // nothing otherwise. `taken` says why nothing was made: true, the name is in use (or
    // this disk cannot tell without create_file, which may replace what is there, or has
    // no descriptor to spare while the files written ahead hold theirs); false, the file
    // cannot be created (failure_reason() says why).
    virtual std::unique_ptr<OutputFile> create_new_file(const std::string& /*path*/, bool& taken) {
        taken = true;
        return nullptr;
    }

    // Whether a file this disk created may be written and closed on another thread than
    // the one that created it, while this thread goes on creating others.
    virtual bool writes_on_any_thread() const { return false; }

    // Whether anything has the name `path`.
    virtual bool exists(const std::string& path) = 0;

    // Removes the file `path` (a file this run could not complete).
    virtual void remove_file(const std::string& path) = 0;

    // Why the last make_directory or create_file that failed did, in the system's words
    // ("Not a directory"); "" where it has none to give (a refusal of this program's own,
    // such as the archive being read).
    virtual std::string failure_reason() const { return std::string(); }
};

}  // namespace morvask
