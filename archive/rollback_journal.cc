#include "rollback_journal.h"

#include <zlib.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <limits>

namespace vfs {

namespace {

// Layout of a journal file:
//   offset 0    header, HEADER_BYTES long:
//                 0  8  magic "MVKJRNL1"
//                 8  8  the archive's original length
//                16  8  number of records
//                24  8  length of the records in bytes
//                32  4  CRC-32 of the records
//                36  4  CRC-32 of bytes 0 ... 35
//   offset 512  the records, each: offset (8), length (4), the original bytes
// All integers little-endian.
constexpr std::array<std::uint8_t, 8> MAGIC = {'M', 'V', 'K', 'J', 'R', 'N', 'L', '1'};
constexpr std::size_t HEADER_BYTES = 40;
constexpr std::uint64_t RECORDS_AT = 512;
constexpr std::size_t RECORD_HEAD = 12;

void put64(std::uint8_t* p, std::uint64_t v) {
    for (int i = 0; i < 8; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}
void put32(std::uint8_t* p, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}
std::uint64_t get64(const std::uint8_t* p) {
    std::uint64_t v = 0;
    for (int i = 7; i >= 0; --i) v = v << 8 | p[i];
    return v;
}
std::uint32_t get32(const std::uint8_t* p) {
    return std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16 | std::uint32_t{p[3]} << 24;
}

// CRC-32 of any length, in pieces zlib's 32-bit length takes.
std::uint32_t checksum(const std::uint8_t* data, std::size_t size, std::uint32_t crc = 0) {
    uLong value = crc;
    while (size > 0) {
        const std::size_t piece = std::min<std::size_t>(size, 1u << 30);
        value = crc32(value, data, static_cast<uInt>(piece));
        data += piece;
        size -= piece;
    }
    return static_cast<std::uint32_t>(value);
}

std::vector<std::uint8_t> encode_records(const std::vector<JournalRecord>& records) {
    std::size_t total = 0;
    for (const JournalRecord& r : records) total += RECORD_HEAD + r.original.size();
    std::vector<std::uint8_t> body(total);
    std::uint8_t* p = body.data();
    for (const JournalRecord& r : records) {
        put64(p, r.offset);
        put32(p + 8, static_cast<std::uint32_t>(r.original.size()));
        std::copy(r.original.begin(), r.original.end(), p + RECORD_HEAD);
        p += RECORD_HEAD + r.original.size();
    }
    return body;
}

std::array<std::uint8_t, HEADER_BYTES> encode_header(std::uint64_t original_size, std::uint64_t count,
                                                     const std::vector<std::uint8_t>& body) {
    std::array<std::uint8_t, HEADER_BYTES> header{};
    std::copy(MAGIC.begin(), MAGIC.end(), header.begin());
    put64(&header[8], original_size);
    put64(&header[16], count);
    put64(&header[24], body.size());
    put32(&header[32], checksum(body.data(), body.size()));
    put32(&header[36], checksum(header.data(), 36));
    return header;
}

struct Loaded {
    bool complete = false;  // the header checks out
    bool intact = false;    // and so do the records
    std::uint64_t original_size = 0;
    std::vector<JournalRecord> records;
};

Loaded load(RandomAccessFile& journal) {
    Loaded loaded;
    const std::optional<std::uint64_t> size = journal.size();
    std::array<std::uint8_t, HEADER_BYTES> header{};
    if (!size || *size < RECORDS_AT || !journal.read_at(0, header.data(), header.size())) return loaded;
    if (!std::equal(MAGIC.begin(), MAGIC.end(), header.begin()) || get32(&header[36]) != checksum(header.data(), 36)) {
        return loaded;
    }
    loaded.complete = true;
    loaded.original_size = get64(&header[8]);
    const std::uint64_t count = get64(&header[16]);
    const std::uint64_t length = get64(&header[24]);
    if (length > *size - RECORDS_AT || length > std::numeric_limits<std::size_t>::max()) return loaded;
    std::vector<std::uint8_t> body(static_cast<std::size_t>(length));
    if (!journal.read_at(RECORDS_AT, body.data(), body.size())) return loaded;
    if (checksum(body.data(), body.size()) != get32(&header[32])) return loaded;
    std::size_t at = 0;
    for (std::uint64_t i = 0; i < count; ++i) {
        if (body.size() - at < RECORD_HEAD) return loaded;
        JournalRecord record;
        record.offset = get64(&body[at]);
        const std::uint32_t bytes = get32(&body[at + 8]);
        at += RECORD_HEAD;
        if (body.size() - at < bytes) return loaded;
        record.original.assign(body.begin() + static_cast<std::ptrdiff_t>(at),
                               body.begin() + static_cast<std::ptrdiff_t>(at + bytes));
        at += bytes;
        loaded.records.push_back(std::move(record));
    }
    loaded.intact = at == body.size();
    return loaded;
}

}  // namespace

bool RollbackJournal::save(JournalFolder& folder, std::uint64_t original_size,
                           const std::vector<JournalRecord>& records) {
    std::unique_ptr<RandomAccessFile> journal = folder.create();
    if (!journal) return false;
    const std::vector<std::uint8_t> body = encode_records(records);
    const std::array<std::uint8_t, HEADER_BYTES> header = encode_header(original_size, records.size(), body);
    // The records reach the disk before the header that vouches for them.
    const bool saved = journal->write_at(RECORDS_AT, body.data(), body.size()) && journal->flush() &&
                       journal->write_at(0, header.data(), header.size()) && journal->flush();
    journal.reset();
    if (saved && folder.flush_folder()) return true;
    folder.remove();
    folder.flush_folder();
    return false;
}

bool RollbackJournal::finish(JournalFolder& folder) { return folder.remove() && folder.flush_folder(); }

bool RollbackJournal::restore(RandomAccessFile& archive, std::uint64_t original_size,
                              const std::vector<JournalRecord>& records) {
    for (const JournalRecord& r : records) {
        if (!archive.write_at(r.offset, r.original.data(), r.original.size())) return false;
    }
    return archive.truncate(original_size) && archive.flush();
}

RollbackJournal::Recovery RollbackJournal::recover(RandomAccessFile& archive, JournalFolder& folder) {
    if (!folder.exists()) return Recovery::NoJournal;
    Loaded loaded;
    {
        std::unique_ptr<RandomAccessFile> journal = folder.open();
        if (!journal) return Recovery::Failed;
        loaded = load(*journal);
    }
    if (!loaded.complete) {
        // Never finished, so the archive was never touched.
        return finish(folder) ? Recovery::Discarded : Recovery::Failed;
    }
    if (!loaded.intact) return Recovery::Damaged;
    if (!restore(archive, loaded.original_size, loaded.records)) return Recovery::Failed;
    return finish(folder) ? Recovery::RolledBack : Recovery::Failed;
}

}  // namespace vfs
