// Tests of the archive library: opening and validation, block access, streams over an
// entry's data, directory listings and path lookup. Archives are built in memory.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "resource_dir.h"
#include "resource_file.h"
#include "vfs_archive.h"
#include "vfs_fixture.h"

namespace {

using fixture::ArchiveBuilder;
using fixture::Record;

// Wraps the bytes in a MemorySource and opens them, so an OpenError thrown by open_archive reaches
// the caller unchanged.
std::unique_ptr<vfs::VfsArchive> open_bytes(const std::string& bytes) {
    return vfs::open_archive(std::make_unique<vfs::MemorySource>(bytes));
}

// Why the archive does not open, or nothing when it does.
std::optional<vfs::OpenFailure> open_failure(const std::string& bytes) {
    // Only an OpenError is turned into its failure; the opened archive is dropped at once, and any
    // other exception still propagates to the test.
    try {
        open_bytes(bytes);
    } catch (const vfs::OpenError& e) {
        return e.failure();
    }
    return std::nullopt;
}

// Reads an entry to its end in pieces of `piece` bytes.
std::string read_all(vfs::ResourceFile& stream, std::size_t piece) {
    // A fresh buffer of `piece` bytes is reused for every read, and only the first n bytes of each
    // read are appended.
    std::string data;
    std::string buffer(piece, '\0');
    while (std::size_t n = stream.read(buffer.data(), piece)) data.append(buffer, 0, n);
    return data;
}

// Fills deterministic bytes. The i / 251 term keeps the sequence from repeating every 256 bytes,
// so blocks whose size divides 256 still hold different bytes. For example, byte 0 is 0 and byte
// 251 is (32881 + 1) & 0xFF = 114.
std::string pattern(std::size_t size) {
    std::string s(size, '\0');
    for (std::size_t i = 0; i < size; ++i) s[i] = static_cast<char>((i * 131 + i / 251) & 0xFF);
    return s;
}

// Overwrites the 4 bytes at `offset` with fixture::le32's encoding of `value`; the tests use
// offset 8 for fat_count and offset 12 for root_count.
std::string with_le32(std::string bytes, std::size_t offset, std::uint32_t value) {
    return bytes.replace(offset, 4, fixture::le32(value));
}

// ---------------------------------------------------------------------------------------
// Records

TEST(Records, DecodeFieldsAtTheirOffsetsWhateverTheHost) {
    // The field values have four distinct bytes, so decoding them in the wrong byte order gives a
    // different number and fails.
    ArchiveBuilder builder(512);
    builder.header.block_count = 0x01020304;
    builder.add_root({"readme", vfs::ENTRY_COMPRESSED, 0x0A0B0C0D, 0x11223344});
    const std::string bytes = builder.bytes();
    const auto header = vfs::VfsHeader::decode(reinterpret_cast<const std::uint8_t*>(bytes.data()));
    EXPECT_TRUE(header.has_version_1_0());
    EXPECT_EQ(header.block_size, 512u);
    EXPECT_EQ(header.root_count, 1u);
    EXPECT_EQ(header.name_length, 64u);
    // The builder writes 64 for name_length and 50000 for window_size unless a test changes them.
    EXPECT_EQ(header.window_size, 50000u);
    EXPECT_EQ(header.block_count, 0x01020304u);

    // With no blocks added the FAT is empty, so the first root record starts right after the
    // 308-byte header.
    const auto entry = vfs::DirEntry::decode(reinterpret_cast<const std::uint8_t*>(bytes.data()) + 308);
    EXPECT_EQ(entry.name_view(), "readme");
    EXPECT_EQ(entry.type, vfs::ENTRY_COMPRESSED);
    EXPECT_EQ(entry.first_block, 0x0A0B0C0Du);
    EXPECT_EQ(entry.size, 0x11223344u);
}

TEST(Records, NameWithoutItsZeroByteIsAllSixtyFourBytes) {
    // A name that fills all 64 bytes has no terminating zero, so name_view must stop at the
    // field's end rather than scan for a zero byte.
    const std::string name(64, 'n');
    const std::string raw = fixture::record_bytes({name, vfs::ENTRY_FILE, 1, 1});
    const auto entry = vfs::DirEntry::decode(reinterpret_cast<const std::uint8_t*>(raw.data()));
    EXPECT_EQ(entry.name_view(), name);
}

// ---------------------------------------------------------------------------------------
// Opening

TEST(OpenArchive, ReportsTheFirstFailedCheckInOrder) {
    ArchiveBuilder valid(512);
    valid.add_root(valid.add_file("a", "abc"));
    const std::string good = valid.bytes();

    // Builds the same one-file archive as `valid` but lets each case change header fields before
    // the bytes are produced.
    auto with_header = [&](auto change) {
        ArchiveBuilder b(512);
        b.add_root(b.add_file("a", "abc"));
        change(b.header);
        return b.bytes();
    };
    struct Case {
        const char* what;
        std::string bytes;
        vfs::OpenFailure failure;
    };
    // Taken together, the cases fix the order of the checks: header length, then version, then
    // name length, then window size, then FAT length, then root table length. Cases that break two
    // things at once expect the earlier check's failure.
    const Case cases[] = {
        {"empty file", "", vfs::OpenFailure::ShortHeader},
        {"307 bytes", good.substr(0, 307), vfs::OpenFailure::ShortHeader},
        {"version 2.0", with_header([](auto& h) { h.version = {0, 0, 0, 0x40}; }), vfs::OpenFailure::WrongVersion},
        {"version NaN", with_header([](auto& h) { h.version = {0, 0, 0xC0, 0x7F}; }), vfs::OpenFailure::WrongVersion},
        {"version 1.0 big-endian", with_header([](auto& h) { h.version = {0x3F, 0x80, 0, 0}; }),
         vfs::OpenFailure::WrongVersion},
        {"version -1.0", with_header([](auto& h) { h.version = {0, 0, 0x80, 0xBF}; }), vfs::OpenFailure::WrongVersion},
        {"bad version and name length", with_header([](auto& h) { h.version = {0, 0, 0, 0}; h.name_length = 32; }),
         vfs::OpenFailure::WrongVersion},
        {"name length 32", with_header([](auto& h) { h.name_length = 32; }), vfs::OpenFailure::UnsupportedNameLength},
        {"name length and window", with_header([](auto& h) { h.name_length = 63; h.window_size = 1; }),
         vfs::OpenFailure::UnsupportedNameLength},
        {"window 65536", with_header([](auto& h) { h.window_size = 65536; }), vfs::OpenFailure::UnsupportedWindowSize},
        {"ends inside the FAT", good.substr(0, 308 + 4), vfs::OpenFailure::ShortFat},
        {"ends inside the root table", good.substr(0, valid.data_offset() - 1), vfs::OpenFailure::ShortRootTable},
        {"fat_count the file cannot hold", with_le32(good, 8, 0xFFFFFFFF), vfs::OpenFailure::ShortFat},
        {"root_count the file cannot hold", with_le32(good, 12, 0xFFFFFFFF), vfs::OpenFailure::ShortRootTable},
        {"both counts huge", with_le32(with_le32(good, 8, 0x40000000), 12, 0x40000000), vfs::OpenFailure::ShortFat},
    };
    // The optional wrapper makes a case that opens without error fail the comparison instead of
    // passing silently.
    for (const Case& c : cases) EXPECT_EQ(open_failure(c.bytes), std::optional<vfs::OpenFailure>(c.failure)) << c.what;

    // The intact archive must open; otherwise the failures above could come from the builder
    // rather than from the damage each case adds.
    EXPECT_EQ(open_failure(good), std::nullopt);
    // A null source is reported as CannotOpen through the same OpenError path, not as a crash or
    // as a short header.
    try {
        vfs::open_archive(nullptr);
        ADD_FAILURE() << "opened without a file";
    } catch (const vfs::OpenError& e) {
        EXPECT_EQ(e.failure(), vfs::OpenFailure::CannotOpen);
    }
}

TEST(OpenArchive, EmptyTablesOpenAndTheRootListsNothing) {
    // Nothing is added, so both tables are empty and the file is only the header.
    ArchiveBuilder builder(512);
    const auto archive = open_bytes(builder.bytes());
    EXPECT_EQ(archive->fat_count(), 0u);
    EXPECT_EQ(archive->root_count(), 0u);
    vfs::DirEntry record;
    // Listing an empty root returns false on the very first call.
    EXPECT_FALSE(vfs::ResourceDir(*archive).next(record));
}

TEST(OpenArchive, MissingDataAreaIsNoticedOnlyWhenRead) {
    ArchiveBuilder builder(512);
    builder.add_root(builder.add_file("a", pattern(1000)));
    const std::string bytes = builder.bytes();
    // The cut keeps the header, FAT and root table but drops every data byte. Open does not check
    // the data area, so it succeeds, and the failure only appears at the first read.
    const auto archive = open_bytes(bytes.substr(0, builder.data_offset()));
    auto file = archive->open_file("a");
    ASSERT_TRUE(file);
    char byte;
    // The missing bytes must raise DataError rather than return 0, which would look like a normal
    // end of file.
    EXPECT_THROW(file->read(&byte, 1), vfs::DataError);
}

// ---------------------------------------------------------------------------------------
// Blocks and chains

TEST(Blocks, ReadBlockAcceptsOnlyIndicesOfTheDataArea) {
    // With 16-byte blocks, the 48 bytes take blocks 1 to 3. Block numbers start at 1, so the data
    // area has no block 0.
    ArchiveBuilder builder(16);
    builder.add_data(pattern(48));  // blocks 1, 2, 3
    const auto archive = open_bytes(builder.bytes());
    std::string buffer(16, 'x');
    auto* out = reinterpret_cast<std::uint8_t*>(buffer.data());

    // A rejected index returns false and writes nothing to the buffer, which the unchanged 'x'
    // bytes confirm.
    EXPECT_FALSE(archive->read_block(0, out));
    EXPECT_FALSE(archive->read_block(4, out));
    EXPECT_EQ(buffer, std::string(16, 'x'));
    EXPECT_TRUE(archive->read_block(3, out));
    // Block 3 is the third block, so it holds bytes 32 to 47 of the data.
    EXPECT_EQ(buffer, pattern(48).substr(32, 16));
}

TEST(Blocks, ChainBlockFollowsTheTableAndRefusesToLeaveIt) {
    // The table holds 9 records and the chain is 7 → 2 → 9, ending with next 0.
    ArchiveBuilder builder(4);
    builder.reserve_blocks(9);
    builder.set_next(7, 2);
    builder.set_next(2, 9);
    builder.set_next(9, 0);
    builder.set_next(1, 10);  // beyond the 9 records of the table
    const auto archive = open_bytes(builder.bytes());
    // Step 0 returns the first block itself, without reading the table.
    EXPECT_EQ(archive->chain_block(7, 0), 7u);
    EXPECT_EQ(archive->chain_block(7, 1), 2u);
    EXPECT_EQ(archive->chain_block(7, 2), 9u);
    // Step 3 would need the successor of block 9, whose next value is 0, so the chain has ended
    // and the walk throws.
    EXPECT_THROW(archive->chain_block(7, 3), vfs::DataError);  // next_block 0
    EXPECT_THROW(archive->chain_block(1, 1), vfs::DataError);  // next_block > fat_count
    EXPECT_THROW(archive->chain_block(0, 1), vfs::DataError);  // no record for block 0
}

// ---------------------------------------------------------------------------------------
// Streams

TEST(ResourceFile, ReadsAcrossBlocksWithAnyPieceSize) {
    struct Case {
        std::uint32_t block_size;
        std::size_t size;
    };
    // The sizes cover an empty entry, one-byte blocks, and sizes just under, at and just over a
    // multiple of the block size. For example, 5000 bytes over 512-byte blocks take 10 blocks, the
    // last holding 392 bytes.
    const Case cases[] = {{1, 0}, {1, 1}, {1, 77}, {512, 511}, {512, 512}, {512, 1024}, {512, 1025}, {512, 5000}};
    for (const Case& c : cases) {
        for (const auto placement : {fixture::Placement::Sequential, fixture::Placement::Reversed,
                                     fixture::Placement::Shuffled(3)}) {
            ArchiveBuilder builder(c.block_size);
            const std::string data = pattern(c.size);
            builder.add_root(builder.add_file("f", data, placement));
            // Unpadded makes the file end right after the entry's last needed byte, so the final
            // block is short in the file.
            const auto archive = open_bytes(builder.bytes(fixture::Tail::Unpadded));
            // Pieces of 1, 3 and 4 bytes never line up with block ends, 511 straddles each block
            // boundary, and 4096 spans several blocks in one read.
            for (const std::size_t piece : {std::size_t{1}, std::size_t{3}, std::size_t{4}, std::size_t{511},
                                            std::size_t{4096}}) {
                auto file = archive->open_file("f");
                ASSERT_TRUE(file);
                EXPECT_EQ(read_all(*file, piece), data)
                    << "block size " << c.block_size << ", size " << c.size << ", piece " << piece;
                // After reading to the end, the position equals the entry size whatever the piece
                // size was.
                EXPECT_EQ(file->position(), c.size);
            }
        }
    }
}

TEST(ResourceFile, ClampsToTheSizeAndReadsNothingAtTheEnd) {
    ArchiveBuilder builder(512);
    const std::string data = pattern(700);
    builder.add_root(builder.add_file("f", data));
    const auto archive = open_bytes(builder.bytes());
    auto file = archive->open_file("f");
    std::string buffer(800, '\0');
    // A request for zero bytes returns 0 without moving the position.
    EXPECT_EQ(file->read(buffer.data(), 0), 0u);
    // A request for 800 bytes returns only the 700 bytes the entry holds.
    EXPECT_EQ(file->read(buffer.data(), 800), 700u);
    EXPECT_EQ(buffer.substr(0, 700), data);
    // At the end, each further read returns 0 and the position stays at 700.
    EXPECT_EQ(file->read(buffer.data(), 800), 0u);
    EXPECT_EQ(file->position(), 700u);
}

TEST(ResourceFile, ReadStraddlingABlockBoundary) {
    ArchiveBuilder builder(512);
    const std::string data = pattern(1024);
    builder.add_root(builder.add_file("f", data, fixture::Placement::Reversed));
    const auto archive = open_bytes(builder.bytes());
    auto file = archive->open_file("f");
    std::string skip(510, '\0');
    // The first read stops two bytes before the end of the first block.
    ASSERT_EQ(file->read(skip.data(), 510), 510u);
    char four[4];
    // Bytes 510 and 511 come from the first block and bytes 512 and 513 from the second, so this
    // one read must join two blocks of the chain.
    ASSERT_EQ(file->read(four, 4), 4u);
    EXPECT_EQ(std::string(four, 4), data.substr(510, 4));
}

TEST(ResourceFile, EmptyEntryNeverFollowsItsFirstBlock) {
    ArchiveBuilder builder(512);
    // The first block is not a real block, but the size is 0, so nothing should ever look it up.
    builder.add_root({"empty", vfs::ENTRY_FILE, 0xDEADBEEF, 0});
    builder.header.block_size = 0;  // even a damaged block size is never divided by
    const auto archive = open_bytes(builder.bytes());
    auto file = archive->open_file("empty");
    char byte;
    // With size 0, the read returns 0 before first_block or the zero block size is used.
    EXPECT_EQ(file->read(&byte, 1), 0u);
}

TEST(ResourceFile, DamagedDataFailsInsteadOfDeliveringWrongBytes) {
    // Each case makes a 3-block entry (block size 16, 40 bytes) unreadable in one way.
    struct Case {
        const char* what;
        void (*damage)(ArchiveBuilder&, std::uint32_t first);
        std::size_t cut_bytes;  // taken off the end of the file
    };
    // The 40 bytes take blocks of 16, 16 and 8. Each case breaks the chain, the block count or the
    // block size, or cuts 16 bytes off the file so the 8 bytes the last block needs are not all
    // there.
    const Case cases[] = {
        {"chain ends with next_block 0", [](ArchiveBuilder& b, std::uint32_t f) { b.set_next(f, 0); }, 0},
        {"next_block beyond the table", [](ArchiveBuilder& b, std::uint32_t f) { b.set_next(f, 1000); }, 0},
        {"block_count below the chain", [](ArchiveBuilder& b, std::uint32_t) { b.header.block_count = 2; }, 0},
        {"block size 0", [](ArchiveBuilder& b, std::uint32_t) { b.header.block_size = 0; }, 0},
        {"file ends inside the last block's needed bytes", [](ArchiveBuilder&, std::uint32_t) {}, 16},
        {"blocks claimed that the file lacks", [](ArchiveBuilder& b, std::uint32_t) { b.header.block_count = 100; },
         16},
    };
    for (const Case& c : cases) {
        ArchiveBuilder builder(16);
        const auto record = builder.add_file("f", pattern(40));
        builder.add_root(record);
        c.damage(builder, record.first_block);
        std::string bytes = builder.bytes();
        // The cut is applied to the finished bytes, after any header change made by `damage`.
        bytes.resize(bytes.size() - c.cut_bytes);
        const auto archive = open_bytes(bytes);
        auto file = archive->open_file("f");
        // Opening the entry must still work; only reading its data may fail.
        ASSERT_TRUE(file) << c.what;
        std::string buffer(64, '\0');
        // The 64-byte request asks for more than the 40 bytes, so a read that returned what it
        // could before the damage would not throw and the case would fail.
        EXPECT_THROW(file->read(buffer.data(), buffer.size()), vfs::DataError) << c.what;
    }
}

TEST(ResourceFile, ShortLastBlockIsValidAndOnlyNeededBytesAreChecked) {
    ArchiveBuilder builder(512);
    // 600 bytes take a full 512-byte block plus 88 bytes. Unpadded ends the file 88 bytes into the
    // last block, which is all the entry needs, so the read must succeed.
    const std::string data = pattern(600);
    builder.add_root(builder.add_file("f", data));
    const auto archive = open_bytes(builder.bytes(fixture::Tail::Unpadded));
    auto file = archive->open_file("f");
    EXPECT_EQ(read_all(*file, 4096), data);
}

// The archive file ends inside the entry's last block: that block is damaged as a
// whole, whether its bytes are read in one piece, byte by byte or located as extents,
// so every way of reading stops at the same place (the start of the block).
TEST(ResourceFile, FileEndingInsideANeededBlockFailsAtThatBlockForEveryReadSize) {
    ArchiveBuilder builder(512);
    // After cutting 50 bytes, only 26 of the last block's 76 needed bytes remain.
    const std::string data = pattern(1100);  // blocks of 512, 512 and 76 bytes
    builder.add_root(builder.add_file("f", data));
    const std::string bytes = builder.bytes(fixture::Tail::Unpadded);
    const auto archive = open_bytes(bytes.substr(0, bytes.size() - 50));  // 26 bytes of the last block left
    // None of these piece sizes except 512 divides 1024, yet the position must still stop exactly
    // at 1024, the start of the damaged block.
    for (const std::uint32_t piece : {1u, 7u, 512u, 4096u}) {
        auto file = archive->open_file("f");
        std::string got(piece, '\0');
        EXPECT_THROW(
            for (;;) {
                const std::size_t n = file->read(got.data(), piece);
                // A read that returned 0 before the failure would end the test here, so the loop
                // can only be left by the DataError.
                ASSERT_GT(n, 0u);
            },
            vfs::DataError)
            << piece;
        EXPECT_EQ(file->position(), 1024u) << piece;

        auto located = archive->open_file("f");
        std::uint64_t total = 0;
        EXPECT_THROW(
            for (;;) {
                // The same rule holds when the data is located rather than copied: the extents
                // must add up to the two whole blocks before the damage.
                const vfs::ResourceFile::Extent extent = located->next_extent(piece);
                ASSERT_GT(extent.length, 0u);
                total += extent.length;
            },
            vfs::DataError)
            << piece;
        EXPECT_EQ(total, 1024u) << piece;
    }
}

TEST(ResourceFile, ChainLoopCannotStandForMoreDataThanTheArchiveHolds) {
    // One block whose chain leads back to itself, claimed as an entry of 2 GiB.
    ArchiveBuilder builder(512);
    const std::uint32_t block = builder.add_data(pattern(512));
    // The block is its own successor, so following the chain never ends by itself.
    builder.set_next(block, block);
    builder.add_root({"bomb", vfs::ENTRY_FILE, block, 0x7FFFFFFF});
    const auto archive = open_bytes(builder.bytes());
    auto file = archive->open_file("bomb");
    char byte;
    // The read of a single byte must fail at once, so the size is checked against what the archive
    // can hold rather than by walking the loop.
    EXPECT_THROW(file->read(&byte, 1), vfs::DataError);
}

// A source over bytes in memory whose reads stop short at `bad_offset`, as a failing
// disk would: every read that covers it delivers only the bytes before it.
class FailingSource final : public vfs::ByteSource {
public:
    // The source keeps its own copy of the bytes and the offset of the failing byte.
    FailingSource(const std::string& bytes, std::uint64_t bad_offset) : bytes_(bytes), bad_(bad_offset) {}
    std::uint64_t size() const override { return bytes_.size(); }
    std::size_t read_at(std::uint64_t offset, void* dest, std::size_t count) const override {
        // A read that starts at or past the end returns 0, like a short file.
        if (offset >= bytes_.size()) return 0;
        // The read is first clamped to the bytes that exist.
        std::size_t n = std::min<std::size_t>(count, bytes_.size() - offset);
        // If the bad byte falls inside the range, the read stops just before it. For example, with
        // the bad byte at 100, a 16-byte read at 96 returns 4 bytes, and a read that starts at 100
        // returns 0.
        if (offset <= bad_ && bad_ < offset + n) n = bad_ - offset;
        std::memcpy(dest, bytes_.data() + offset, n);
        return n;
    }

private:
    std::string bytes_;
    std::uint64_t bad_;
};

TEST(ResourceFile, ReadAheadDeliversEveryByteBeforeTheDamageAndHoldsItsFailureBack) {
    // A 1000-byte entry over 63 blocks of 16; the damage lies in the block of ordinal
    // `damaged`, after which nothing may be delivered. Reads fetch far ahead of it.
    constexpr std::uint32_t BLOCK = 16;
    // 1000 bytes over 16-byte blocks take 62 full blocks and one of 8 bytes, ordinals 0 to 62.
    const std::string data = pattern(1000);
    enum class Damage { ChainEnds, ChainLeavesTable, ReadFails };
    struct Case {
        Damage damage;
        std::uint32_t damaged;
    };
    const Case cases[] = {{Damage::ChainEnds, 1},  {Damage::ChainEnds, 40},        {Damage::ChainLeavesTable, 62},
                          {Damage::ReadFails, 0},  {Damage::ReadFails, 17},        {Damage::ReadFails, 62}};
    for (const auto placement : {fixture::Placement::Sequential, fixture::Placement::Reversed,
                                 fixture::Placement::Shuffled(5)}) {
        for (const Case& c : cases) {
            ArchiveBuilder builder(BLOCK);
            const auto record = builder.add_file("f", data, placement);
            builder.add_root(record);
            // The intact archive is opened first only to find which physical block holds the
            // damaged ordinal under the current placement.
            const auto sound = open_bytes(builder.bytes());
            const std::uint32_t block = sound->chain_block(record.first_block, c.damaged);
            std::unique_ptr<vfs::ByteSource> source;
            if (c.damage == Damage::ReadFails) {
                // Block numbers start at 1, so block b starts (b - 1) × 16 bytes into the data
                // area; the failure falls on byte 3 of the damaged block.
                source = std::make_unique<FailingSource>(builder.bytes(), sound->data_offset() + (block - 1) * BLOCK + 3);
            } else {
                const std::uint32_t before = sound->chain_block(record.first_block, c.damaged - 1);
                // Breaking the next pointer of the block before the damaged one makes the damaged
                // ordinal unreachable: 0 ends the chain, and 5000 points beyond the table.
                builder.set_next(before, c.damage == Damage::ChainEnds ? 0 : 5000);
                source = std::make_unique<vfs::MemorySource>(builder.bytes());
            }
            const auto archive = vfs::open_archive(std::move(source));
            // The bytes before the damaged spot: a failing read still supplies the first
            // 3 bytes of its block.
            const std::size_t good = c.damaged * BLOCK + (c.damage == Damage::ReadFails ? 3 : 0);
            for (const std::size_t piece : {std::size_t{1}, std::size_t{7}, std::size_t{16}, std::size_t{300}}) {
                auto file = archive->open_file("f");
                std::string got;
                std::string buffer(piece, '\0');
                bool failed = false;
                try {
                    while (std::size_t n = file->read(buffer.data(), piece)) got.append(buffer, 0, n);
                } catch (const vfs::DataError&) {
                    failed = true;
                }
                const std::string where = "damage at block " + std::to_string(c.damaged) + ", piece " +
                                          std::to_string(piece);
                EXPECT_TRUE(failed) << where;
                // Every piece before the one that holds the damage is delivered.
                EXPECT_EQ(got, data.substr(0, good / piece * piece)) << where;
            }
        }
    }
}

TEST(ResourceFile, ExtentsAfterAReadGoOnWhereTheReadStopped) {
    // Bytes fetched ahead by read() are given out again as extents by next_extent.
    const std::string data = pattern(3000);
    for (const auto placement : {fixture::Placement::Sequential, fixture::Placement::Reversed,
                                 fixture::Placement::Shuffled(9)}) {
        for (const std::size_t first : {std::size_t{1}, std::size_t{64}, std::size_t{1000}, std::size_t{3000}}) {
            ArchiveBuilder builder(64);
            builder.add_root(builder.add_file("f", data, placement));
            const auto archive = open_bytes(builder.bytes());
            auto file = archive->open_file("f");
            std::string got(first, '\0');
            // The first read may fetch more than it returns; the extents that follow must start
            // exactly at byte `first`.
            ASSERT_EQ(file->read(got.data(), first), first);
            // The limit grows as 1, 4, 13, 40, 121 and so on, so extents are asked for with many
            // different limits. An extent of length 0 marks the end of the entry.
            for (std::uint32_t max = 1;; max = max * 3 + 1) {
                const vfs::ResourceFile::Extent extent = file->next_extent(max);
                if (extent.length == 0) break;
                EXPECT_LE(extent.length, max);
                std::string piece(extent.length, '\0');
                // Each extent is an offset and length in the archive's source, so reading that
                // range straight from the source must give the entry's next bytes.
                ASSERT_EQ(archive->source().read_at(extent.offset, piece.data(), extent.length), extent.length);
                got += piece;
            }
            EXPECT_EQ(got, data) << "first read " << first;
            // Giving out extents advances the position just as reading does.
            EXPECT_EQ(file->position(), data.size());
        }
    }
}

// A source in memory that records the prefetch hints it is given.
class HintedSource final : public vfs::ByteSource {
public:
    // Only a reference to the caller's vector is kept, so the vector must outlive this source; in
    // the test it is declared before the archive that owns the source.
    HintedSource(const std::string& bytes, std::vector<std::pair<std::uint64_t, std::uint64_t>>& hints)
        : bytes_(bytes), hints_(hints) {}
    std::uint64_t size() const override { return bytes_.size(); }
    std::size_t read_at(std::uint64_t offset, void* dest, std::size_t count) const override {
        // Reads go to the in-memory source it wraps; only prefetch calls are recorded.
        return bytes_.read_at(offset, dest, count);
    }
    void prefetch(std::uint64_t offset, std::uint64_t length) const override { hints_.emplace_back(offset, length); }

private:
    vfs::MemorySource bytes_;
    std::vector<std::pair<std::uint64_t, std::uint64_t>>& hints_;
};

TEST(ResourceFile, FragmentedDataAsksOnceForTheWholeDataAreaAhead) {
    struct Case {
        fixture::Placement placement;
        std::size_t size;
        bool fragmented;
    };
    // Reversed and Shuffled placements of 5000 bytes count as fragmented, a Sequential placement
    // does not, and a 48-byte entry, only three blocks, gives too few runs to decide.
    const Case cases[] = {
        {fixture::Placement::Sequential, 5000, false},
        {fixture::Placement::Reversed, 5000, true},
        {fixture::Placement::Shuffled(2), 5000, true},
        {fixture::Placement::Shuffled(2), 48, false},  // three blocks: too few runs to tell
    };
    for (const Case& c : cases) {
        ArchiveBuilder builder(16);
        builder.add_root(builder.add_file("a", pattern(c.size), c.placement));
        builder.add_root(builder.add_file("b", pattern(c.size), c.placement));
        const std::string bytes = builder.bytes();
        std::vector<std::pair<std::uint64_t, std::uint64_t>> hints;
        const auto archive = vfs::open_archive(std::make_unique<HintedSource>(bytes, hints));
        for (const char* name : {"a", "b"}) {
            auto file = archive->open_file(name);
            EXPECT_EQ(read_all(*file, 100), pattern(c.size));
        }
        // Over both entries there must be exactly one hint, from the start of the data area to the
        // end of the file, and no hint at all when the data is not fragmented.
        if (c.fragmented) {
            ASSERT_EQ(hints.size(), 1u) << c.size;
            EXPECT_EQ(hints[0].first, archive->data_offset());
            EXPECT_EQ(hints[0].second, bytes.size() - archive->data_offset());
        } else {
            EXPECT_TRUE(hints.empty()) << c.size;
        }
    }
}

// ---------------------------------------------------------------------------------------
// Directories and lookup

class Lookup : public ::testing::Test {
protected:
    // root: readme (file), maps/ { a (compressed), deep/ { x }, "" , hidden }, Maps (file)
    void SetUp() override {
        // Blocks of 64 bytes. The empty name in maps sits between deep and hidden, and Maps
        // differs from maps only in case.
        ArchiveBuilder b(64);
        const auto x = b.add_file("x", "deep x");
        const auto deep = b.add_directory("deep", {x});
        const auto a = b.add_compressed("a", fixture::chunk_sequence("inflated a"));
        const auto hidden = b.add_file("hidden", "behind an empty name");
        const auto maps = b.add_directory("maps", {a, deep, Record{"", 0, 0, 0}, hidden});
        b.add_root(b.add_file("readme", "read me"));
        b.add_root(maps);
        b.add_root(b.add_file("Maps", "other case"));
        archive = open_bytes(b.bytes());
    }
    std::unique_ptr<vfs::VfsArchive> archive;
};

TEST_F(Lookup, BothSeparatorsRunsAndTrailingSeparatorsResolveAlike) {
    // Both separators, runs of separators, and leading or trailing separators all resolve to the
    // same entry.
    for (const char* path : {"maps/deep/x", "maps\\deep\\x", "maps//deep\\\\x", "\\maps/deep/x/", "/maps\\/deep//x\\"}) {
        const auto found = archive->find_entry(path);
        ASSERT_TRUE(found) << path;
        EXPECT_EQ(found->name_view(), "x") << path;
    }
}

TEST_F(Lookup, NamesAreExactAndCaseSensitive) {
    EXPECT_EQ(archive->find_entry("Maps")->type, vfs::ENTRY_FILE);
    EXPECT_EQ(archive->find_entry("maps")->type, vfs::ENTRY_DIRECTORY);
    // maps/hidden is listed after the empty-name record, but lookup does not find it, because
    // lookup in a directory stops at an empty name.
    for (const char* path : {"MAPS", "readm", "readme2", "maps/A", "nothing", "maps/hidden"}) {
        EXPECT_FALSE(archive->find_entry(path)) << path;
    }
}

TEST_F(Lookup, OpenersCheckTheType) {
    EXPECT_TRUE(archive->open_file("readme"));
    // A compressed entry opens as a file as well.
    EXPECT_TRUE(archive->open_file("maps/a"));
    // Each opener returns nothing when the entry found has the other type.
    EXPECT_FALSE(archive->open_file("maps"));
    EXPECT_FALSE(archive->open_directory("readme"));
    EXPECT_TRUE(archive->open_directory("maps/deep"));
}

TEST_F(Lookup, OnlyTheEmptyPathIsTheRoot) {
    auto root = archive->open_directory("");
    ASSERT_TRUE(root);
    EXPECT_TRUE(root->is_root());
    // A path made only of separators names no entry. The `*path` check skips open_directory for
    // "", which opens the root as shown above.
    for (const char* path : {"", "/", "\\", "//\\"}) {
        EXPECT_FALSE(archive->find_entry(path)) << path;
        EXPECT_FALSE(archive->open_file(path)) << path;
        if (*path) {
            EXPECT_FALSE(archive->open_directory(path)) << path;
        }
    }
}

TEST_F(Lookup, PathLongerThan1023CharactersResolvesToNothing) {
    // 1017 separators plus "readme" make exactly 1023 characters and still resolve. One more
    // separator makes 1024 characters and finds nothing, even though separators are otherwise
    // ignored.
    const std::string padding(1023 - std::string("readme").size(), '/');
    EXPECT_TRUE(archive->find_entry(padding + "readme"));
    EXPECT_FALSE(archive->find_entry(padding + "/readme"));
}

TEST_F(Lookup, FileAsAnIntermediateComponentIsReadAsATable) {
    // The file's bytes are read as if they were a directory table and hold no record named x, so
    // the lookup finds nothing rather than failing.
    EXPECT_FALSE(archive->find_entry("readme/x"));
}

TEST_F(Lookup, SubDirectoryListingGoesOnPastAnEmptyName) {
    auto maps = archive->open_directory("maps");
    std::vector<std::string> names;
    vfs::DirEntry record;
    while (maps->next(record)) names.emplace_back(record.name_view());
    // A listing goes on past the empty name to hidden, unlike the lookup in
    // NamesAreExactAndCaseSensitive.
    EXPECT_EQ(names, (std::vector<std::string>{"a", "deep", "", "hidden"}));
}

TEST(DirectoryListing, RootStopsAtAnEmptyNameOrItsCount) {
    ArchiveBuilder b(64);
    b.add_root(b.add_file("one", "1"));
    b.add_root(b.add_file("two", "2"));
    // The empty name sits third, so it ends the root listing before "three" whenever root_count
    // would allow more records.
    b.add_root({"", vfs::ENTRY_FILE, 0, 0});
    b.add_root(b.add_file("three", "3"));
    const std::string bytes = b.bytes();
    // With root_count 4, the listing stops at the empty name after 2 records; with root_count 1,
    // it stops after 1. Either way "three" is never found.
    for (std::uint32_t root_count : {4u, 1u}) {
        const auto archive = open_bytes(with_le32(bytes, 12, root_count));
        std::vector<std::string> names;
        vfs::DirEntry record;
        vfs::ResourceDir root(*archive);
        while (root.next(record)) names.emplace_back(record.name_view());
        EXPECT_EQ(names.size(), root_count == 4 ? 2u : 1u);
        EXPECT_FALSE(archive->find_entry("three"));
    }
}

TEST(DirectoryListing, PartialFinalRecordIsNotListed) {
    ArchiveBuilder b(100);
    // The table holds one whole record followed by 50 filler bytes, fewer than a record needs.
    std::string table = fixture::record_bytes(b.add_file("whole", "w")) + std::string(50, 'p');
    const std::uint32_t first = b.add_data(table);
    b.add_root({"dir", vfs::ENTRY_DIRECTORY, first, static_cast<std::uint32_t>(table.size())});
    const auto archive = open_bytes(b.bytes());
    auto dir = archive->open_directory("dir");
    vfs::DirEntry record;
    ASSERT_TRUE(dir->next(record));
    EXPECT_EQ(record.name_view(), "whole");
    // The 50 leftover bytes are not listed as a record, and the listing ends without an error.
    EXPECT_FALSE(dir->next(record));
}

TEST(DirectoryListing, DamagedTableDeliversTheRecordsBeforeTheDamage) {
    // Three records in blocks of 88 bytes; the chain breaks after the second block.
    ArchiveBuilder b(88);
    const auto dir = b.add_directory("dir", {b.add_file("r1", "1"), b.add_file("r2", "2"), b.add_file("r3", "3")});
    // b.next gives the second block of the table; setting its next to 0 cuts the chain there.
    b.set_next(b.next(dir.first_block), 0);
    b.add_root(dir);
    const auto archive = open_bytes(b.bytes());
    auto listing = archive->open_directory("dir");
    vfs::DirEntry record;
    ASSERT_TRUE(listing->next(record));
    EXPECT_EQ(record.name_view(), "r1");
    ASSERT_TRUE(listing->next(record));
    EXPECT_EQ(record.name_view(), "r2");
    // Records that lie wholly before the break are delivered; the next call throws instead of
    // ending the listing.
    EXPECT_THROW(listing->next(record), vfs::DataError);
    // The lookup reads only as far as the name it looks for.
    EXPECT_TRUE(archive->find_entry("dir/r2"));
    EXPECT_THROW(archive->find_entry("dir/r3"), vfs::DataError);
}

TEST(PathLookup, FollowsOnlyTheFirstRecordOfANameAtEveryLevel) {
    ArchiveBuilder b(64);
    const auto first = b.add_directory("d", {b.add_file("only_in_first", "1")});
    const auto second = b.add_directory("d", {b.add_file("only_in_second", "2")});
    b.add_root(first);
    b.add_root(second);
    const auto archive = open_bytes(b.bytes());
    EXPECT_TRUE(archive->find_entry("d/only_in_first"));
    // The second directory named d is never searched, even though only it holds the name asked
    // for.
    EXPECT_FALSE(archive->find_entry("d/only_in_second"));
}

TEST(PathLookup, FortyOneComponentsResolveToTheEntryOfTheFirstForty) {
    // d/d/.../d (40 directories) holding the file f.
    ArchiveBuilder b(128);
    Record inner = b.add_file("f", "at the bottom");
    // Each pass wraps the previous record in a new directory, so there are 40 directories: the
    // outermost named top and 39 named d, with f inside the innermost d.
    for (int level = 0; level < 40; ++level) inner = b.add_directory(level == 39 ? "top" : "d", {inner});
    b.add_root(inner);
    const auto archive = open_bytes(b.bytes());
    std::string path = "top";
    // top followed by 39 d's is 40 components and reaches the innermost d.
    for (int level = 1; level < 40; ++level) path += "/d";
    EXPECT_EQ(archive->find_entry(path)->type, vfs::ENTRY_DIRECTORY);
    // The 41st component, f, is ignored, so the lookup returns the same innermost directory d.
    EXPECT_EQ(archive->find_entry(path + "/f")->type, vfs::ENTRY_DIRECTORY);  // "f" is component 41
    EXPECT_EQ(archive->find_entry(path + "/f")->name_view(), "d");
}

TEST(PathLookup, NameWithoutZeroByteMatchesItsSixtyFourBytes) {
    ArchiveBuilder b(64);
    const std::string name(64, 'L');
    b.add_root(b.add_file(name, "long"));
    const auto archive = open_bytes(b.bytes());
    EXPECT_TRUE(archive->find_entry(name));
    // A 63-character prefix does not match a name that fills all 64 bytes.
    EXPECT_FALSE(archive->find_entry(name.substr(0, 63)));
}

}  // namespace
