// Hosts without a mount service this program can use.
#include "modes/mount_service.h"

namespace morvask {

bool mount_available() { return false; }

MountOutcome serve_mount(ArchiveFileSystem&, const MountSettings&, Console&) {
    MountOutcome outcome;
    outcome.message = Message::MountUnavailable;
    return outcome;
}

}  // namespace morvask
