// The door's way to the host's disk. The host layer still lives with the tool (tool/host);
// this one file is where the door reaches it.
#include "host/host.h"
#include "morvask_archive.h"

namespace morvask {

vfs::Disk& system_disk() { return host::host_disk(); }

}  // namespace morvask
