// The output seam: everything the tool creates goes through an OutputDisk, so that the
// extraction never touches the host directly. The files it makes are the disk's one kind
// of file, vfs::File (disk.h), written front to back: appended to (or copied into, or
// gathered into where the host can), cut back, closed. The host's disk lives in the host
// layer (host.h); tests use a disk in memory that can be made to fail anywhere.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "disk.h"

namespace morvask {

enum class MakeDirectory { Created, AlreadyExists, Failed };

class OutputDisk {
public:
    virtual ~OutputDisk() = default;

    // Creates the directory `path`. AlreadyExists when a directory, or anything else that
    // is not a link, already has that name.
    virtual MakeDirectory make_directory(const std::string& path) = 0;

    // Creates the file `path` empty, or nothing if it cannot be created.
    virtual std::unique_ptr<vfs::File> create_file(const std::string& path) = 0;

    // Creates the file `path` empty only where nothing has that name yet, and touches
    // nothing otherwise. `taken` says why nothing was made: true, the name is in use (or
    // this disk cannot tell without create_file, which may replace what is there, or has
    // no descriptor to spare while the files written ahead hold theirs); false, the file
    // cannot be created (failure_reason() says why).
    virtual std::unique_ptr<vfs::File> create_new_file(const std::string& /*path*/, bool& taken) {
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
