#include "rollback_journal.h"

#include <zlib.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <limits>
#include <memory>

namespace vfs {

namespace {

// Layout of a journal file:
//   offset 0    identity block, IDENTITY_BYTES long, written and flushed first:
//                 0  8  magic "MVKJRNL2"
//                 8  8  the archive's volume (device)
//                16  8  the archive's file index (inode)
//                24  4  zero
//                28  4  CRC-32 of bytes 0 ... 27
//   offset 64   commit header, HEADER_BYTES long, written last:
//                 0  8  the archive's original length
//                 8  8  number of records
//                16  8  length of the records in bytes
//                24  4  CRC-32 of the records
//                28  4  CRC-32 of the identity block and of header bytes 0 ... 27
//   offset 512  the records, each: offset (8), length (4), the original bytes
// All integers little-endian.
constexpr std::array<std::uint8_t, 8> MAGIC = {'M', 'V', 'K', 'J', 'R', 'N', 'L', '2'};
constexpr std::size_t IDENTITY_BYTES = 32;
constexpr std::uint64_t HEADER_AT = 64;
constexpr std::size_t HEADER_BYTES = 32;
constexpr std::uint64_t RECORDS_AT = 512;
constexpr std::size_t RECORD_HEAD = 12;

using IdentityBlock = std::array<std::uint8_t, IDENTITY_BYTES>;
using Header = std::array<std::uint8_t, HEADER_BYTES>;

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

IdentityBlock encode_identity(const FileIdentity& archive) {
    IdentityBlock block{};
    std::copy(MAGIC.begin(), MAGIC.end(), block.begin());
    put64(&block[8], archive.volume);
    put64(&block[16], archive.index);
    put32(&block[28], checksum(block.data(), 28));
    return block;
}

// The header's own checksum covers the identity block: a header is only ever taken
// together with the identity it was written under.
std::uint32_t header_checksum(const IdentityBlock& identity, const Header& header) {
    return checksum(header.data(), 28, checksum(identity.data(), identity.size()));
}

Header encode_header(const IdentityBlock& identity, std::uint64_t original_size, std::uint64_t count,
                     const std::vector<std::uint8_t>& body) {
    Header header{};
    put64(&header[0], original_size);
    put64(&header[8], count);
    put64(&header[16], body.size());
    put32(&header[24], checksum(body.data(), body.size()));
    put32(&header[28], header_checksum(identity, header));
    return header;
}

// Whether `bytes`, the whole of a short file, hold nothing but the start of `identity`
// and zeros after it: all a journal can hold when its writer stopped before the identity
// block was durable, since nothing else is written until it is.
bool start_of_identity(const std::vector<std::uint8_t>& bytes, const IdentityBlock& identity) {
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        if (bytes[i] != (i < identity.size() ? identity[i] : 0)) return false;
    }
    return true;
}

struct Loaded {
    RollbackJournal::Finding finding = RollbackJournal::Finding::Unreadable;
    std::uint64_t original_size = 0;
    std::vector<JournalRecord> records;
};

// The records of a journal whose header checked out; the finding is Complete when they
// check out too, Damaged when they do not.
void load_records(File& journal, std::uint64_t size, const Header& header, Loaded& loaded) {
    loaded.finding = RollbackJournal::Finding::Damaged;
    loaded.original_size = get64(&header[0]);
    const std::uint64_t count = get64(&header[8]);
    const std::uint64_t length = get64(&header[16]);
    if (size < RECORDS_AT || length > size - RECORDS_AT || length > std::numeric_limits<std::size_t>::max()) return;
    std::vector<std::uint8_t> body(static_cast<std::size_t>(length));
    if (!journal.read_at(RECORDS_AT, body.data(), body.size())) return;
    if (checksum(body.data(), body.size()) != get32(&header[24])) return;
    std::size_t at = 0;
    for (std::uint64_t i = 0; i < count; ++i) {
        if (body.size() - at < RECORD_HEAD) return;
        JournalRecord record;
        record.offset = get64(&body[at]);
        const std::uint32_t bytes = get32(&body[at + 8]);
        at += RECORD_HEAD;
        if (body.size() - at < bytes) return;
        record.original.assign(body.begin() + static_cast<std::ptrdiff_t>(at),
                               body.begin() + static_cast<std::ptrdiff_t>(at + bytes));
        at += bytes;
        loaded.records.push_back(std::move(record));
    }
    if (at == body.size()) loaded.finding = RollbackJournal::Finding::Complete;
}

Loaded load(File& journal, const FileIdentity& archive) {
    Loaded loaded;
    const std::optional<std::uint64_t> size = journal.size();
    if (!size) return loaded;
    std::vector<std::uint8_t> start(static_cast<std::size_t>(std::min<std::uint64_t>(*size, RECORDS_AT)));
    if (!start.empty() && !journal.read_at(0, start.data(), start.size())) return loaded;
    const IdentityBlock identity = encode_identity(archive);
    const bool identified = start.size() >= identity.size() && std::equal(identity.begin(), identity.end(), start.begin());
    if (!identified) {
        const bool cut_short = *size <= RECORDS_AT && start_of_identity(start, identity);
        loaded.finding = cut_short ? RollbackJournal::Finding::Unfinished : RollbackJournal::Finding::Foreign;
        return loaded;
    }
    Header header{};
    const bool has_header = start.size() >= HEADER_AT + HEADER_BYTES;
    if (has_header) std::copy_n(start.begin() + HEADER_AT, HEADER_BYTES, header.begin());
    if (!has_header || get32(&header[28]) != header_checksum(identity, header)) {
        loaded.finding = RollbackJournal::Finding::Unfinished;  // the archive was never touched
        return loaded;
    }
    load_records(journal, *size, header, loaded);
    return loaded;
}

// Reads what is at the journal's place, classified against the archive `archive`.
Loaded examine(const FileIdentity& archive, JournalFolder& folder) {
    Loaded loaded;
    switch (folder.find()) {
        case JournalFolder::Found::Nothing:
            loaded.finding = RollbackJournal::Finding::NoJournal;
            return loaded;
        case JournalFolder::Found::Foreign:
            loaded.finding = RollbackJournal::Finding::Foreign;
            return loaded;
        case JournalFolder::Found::File:
            break;
    }
    std::unique_ptr<File> journal = folder.open();
    if (!journal) return loaded;  // Unreadable
    return load(*journal, archive);
}

}  // namespace

bool RollbackJournal::save(File& archive, JournalFolder& folder, std::uint64_t original_size,
                           const std::vector<JournalRecord>& records) {
    const std::optional<FileIdentity> owner = archive.identity();
    if (!owner) return false;
    std::unique_ptr<File> journal = folder.create();
    if (!journal) return false;
    const IdentityBlock identity = encode_identity(*owner);
    const std::vector<std::uint8_t> body = encode_records(records);
    const Header header = encode_header(identity, original_size, records.size(), body);
    // The identity is durable before anything else is written: a journal cut short before
    // then holds nothing but the start of it, which tells it from anyone else's file. The
    // records then reach the disk before the header that vouches for them.
    const bool saved = journal->write_at(0, identity.data(), identity.size()) && journal->flush() &&
                       journal->write_at(RECORDS_AT, body.data(), body.size()) && journal->flush() &&
                       journal->write_at(HEADER_AT, header.data(), header.size()) && journal->flush();
    journal.reset();
    if (saved && folder.flush_folder()) return true;
    folder.remove();
    folder.flush_folder();
    return false;
}

bool RollbackJournal::finish(JournalFolder& folder) { return folder.remove() && folder.flush_folder(); }

bool RollbackJournal::restore(File& archive, std::uint64_t original_size,
                              const std::vector<JournalRecord>& records) {
    for (const JournalRecord& r : records) {
        if (!archive.write_at(r.offset, r.original.data(), r.original.size())) return false;
    }
    return archive.truncate(original_size) && archive.flush();
}

RollbackJournal::Finding RollbackJournal::inspect(const FileIdentity& archive, JournalFolder& folder) {
    return examine(archive, folder).finding;
}

RollbackJournal::Recovery RollbackJournal::recover(File& archive, JournalFolder& folder) {
    const JournalFolder::Found found = folder.find();
    if (found == JournalFolder::Found::Nothing) return Recovery::NoJournal;
    if (found == JournalFolder::Found::Foreign) return Recovery::Foreign;
    const std::optional<FileIdentity> identity = archive.identity();
    if (!identity) return Recovery::Failed;
    const Loaded loaded = examine(*identity, folder);
    switch (loaded.finding) {
        case Finding::NoJournal:
            return Recovery::NoJournal;
        case Finding::Foreign:
            return Recovery::Foreign;
        case Finding::Unreadable:
            return Recovery::Failed;
        case Finding::Damaged:
            return Recovery::Damaged;
        case Finding::Unfinished:
            // Never finished, so the archive was never touched.
            return finish(folder) ? Recovery::Discarded : Recovery::Failed;
        case Finding::Complete:
            break;
    }
    if (!restore(archive, loaded.original_size, loaded.records)) return Recovery::Failed;
    return finish(folder) ? Recovery::RolledBack : Recovery::Failed;
}

}  // namespace vfs
