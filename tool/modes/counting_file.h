// CountingFile: the output of modes that only read (listing, testing): the data is
// counted and dropped.
#pragma once

#include <cstddef>
#include <cstdint>

#include "host/output_disk.h"

namespace morvask {

class CountingFile final : public OutputFile {
public:
    bool write(const void*, std::size_t size) override {
        written_ += size;
        return true;
    }
    bool truncate(std::uint64_t size) override {
        written_ = size;
        return true;
    }
    bool close() override { return true; }

private:
    std::uint64_t written_ = 0;
};

}  // namespace morvask
