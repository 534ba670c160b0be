// CountingFile: the output of modes that only read (listing, testing): the data is
// counted and dropped.
#pragma once

#include <cstddef>
#include <cstdint>

#include "host/output_disk.h"

namespace morvask {

class CountingFile final : public vfs::StreamFile {
protected:
    bool take(const void*, std::size_t) override { return true; }
    bool cut(std::uint64_t) override { return true; }
};

}  // namespace morvask
