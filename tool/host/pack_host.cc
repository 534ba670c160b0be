// The parts of the packer's host layer that every host shares.
#include <algorithm>
#include <vector>

#include "host/pack_host.h"

namespace morvask::pack_host {

// The buffer is 1 MiB, or just `length` when that is smaller, so a zero length allocates nothing
// and returns Copied. Bytes read are written before the short-read check, so a source that ends
// early still has what it held appended before SourceEnded.
HostFile::CopyStatus HostFile::copy_through_buffer(const HostFile& source, std::uint64_t offset,
                                                   std::uint64_t length) {
    constexpr std::size_t BUFFER_SIZE = std::size_t{1} << 20;
    std::vector<char> buffer(static_cast<std::size_t>(std::min<std::uint64_t>(length, BUFFER_SIZE)));
    while (length > 0) {
        const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(length, buffer.size()));
        const std::size_t got = source.read_at(offset, buffer.data(), want);
        if (!write(buffer.data(), got)) return CopyStatus::Failed;
        if (got < want) return CopyStatus::SourceEnded;
        offset += got;
        length -= got;
    }
    return CopyStatus::Copied;
}

}  // namespace morvask::pack_host
