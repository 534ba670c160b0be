// Serving an ArchiveFileSystem on a folder through the host's mount service. One source
// file per kind of host, chosen by the build: mount_fuse.cc (Linux with libfuse 3) and
// mount_unavailable.cc (everywhere else).
#pragma once

#include <string>

#include "modes/mount.h"
#include "report/console.h"
#include "report/messages.h"

namespace morvask {

// Whether this build can mount archives at all.
bool mount_available();

struct MountSettings {
    std::string folder;       // where to mount; must be an existing folder
    std::string name;         // what the host shows as the mounted file system's source
    bool foreground = false;  // serve from this process until unmounted
};

// What became of a mount.
struct MountOutcome {
    bool mounted = false;   // false: nothing was mounted, `message` says why
    Message message = Message::CannotMount;
    std::string detail;     // the mount service's own words, if any
};

// Mounts `file_system` read-only on `settings.folder` and serves it, many requests at
// once, until the folder is unmounted (fusermount3 -u, umount) or, in the foreground, the
// process is interrupted (Ctrl-C, SIGTERM), which unmounts it. Without `foreground`, the
// calling process ends with status 0 as soon as the mount is ready, and a process of its
// own serves it in the background; `errors` is flushed first, as nothing is printed
// after that. Must be called before the process starts any other thread.
MountOutcome serve_mount(ArchiveFileSystem& file_system, const MountSettings& settings, Console& errors);

}  // namespace morvask
