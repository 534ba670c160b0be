// FileContent: a file's content read at any offset. It must give the bytes extraction
// writes and fail where extraction fails, with the same verdict; and a read must cost
// only the chunks it touches.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "archive_error.h"
#include "byte_source.h"
#include "file_content.h"
#include "modes/entry_actions.h"
#include "pipeline/extraction_engine.h"
#include "report/messages.h"
#include "seed_archives.h"
#include "test_support.h"
#include "vfs_archive.h"
#include "vfs_fixture.h"

namespace {

using fixture::ArchiveBuilder;
using fixture::Placement;
using fixture::Record;
using testing_support::content;

std::unique_ptr<vfs::VfsArchive> open_bytes(const std::string& bytes) {
    return vfs::open_archive(std::make_unique<vfs::MemorySource>(bytes));
}

// What became of one file: its bytes and the message of the failure that stopped it.
struct FileOutcome {
    std::string bytes;
    std::string failure;
};

// ---- What extraction gives ----

// Records what the engine writes for each file, in the walk's order, and the failure
// each one ends with.
class RecordingActions final : public morvask::EntryActions {
public:
    struct File {
        std::string path;
        bool compressed;
        FileOutcome outcome;
        bool ended = false;  // completed, or failed
    };
    std::vector<File> files;

    std::unique_ptr<vfs::File> create_file(const std::string& path, morvask::Message open_failure) override {
        files.push_back({path, open_failure == morvask::Message::FailedToOpenCompressedFile, {}});
        return std::make_unique<Output>(files.back().outcome.bytes);
    }
    void file_done(const std::string&, const vfs::DirEntry&, std::uint64_t) override { files.back().ended = true; }

private:
    class Output final : public vfs::StreamFile {
    public:
        explicit Output(std::string& bytes) : bytes_(bytes) {}

    protected:
        bool take(const void* data, std::size_t size) override {
            bytes_.append(static_cast<const char*>(data), size);
            return true;
        }
        bool cut(std::uint64_t size) override {
            bytes_.resize(size);
            return true;
        }

    private:
        std::string& bytes_;
    };
};

// A failure belongs to the file just opened under its path, if it is not complete; failures met before a file
// had an output (a lookup that found no file, say) concern no content and are left out.
class RecordingReport final : public morvask::FailureReport {
public:
    explicit RecordingReport(RecordingActions& actions) : actions_(actions) {}
    void report(const std::string& path, morvask::Message message, const std::string&) override {
        if (actions_.files.empty()) return;
        RecordingActions::File& last = actions_.files.back();
        if (last.path != path || last.ended) return;
        last.ended = true;
        last.outcome.failure = morvask::message_text(message);
    }

private:
    RecordingActions& actions_;
};

// ---- What FileContent gives ----

// Reads the whole content forward in pieces of changing sizes until it ends or fails.
FileOutcome read_forward(vfs::FileContent& file) {
    static const std::size_t pieces[] = {1, 4099, 50000, 123457, 7};
    FileOutcome outcome;
    std::vector<std::uint8_t> buffer(123457);
    for (std::size_t i = 0;; ++i) {
        const std::uint64_t offset = outcome.bytes.size();
        const std::size_t count = pieces[i % std::size(pieces)];
        try {
            const std::size_t got = file.read_at(offset, buffer.data(), count);
            outcome.bytes.append(reinterpret_cast<const char*>(buffer.data()), got);
            if (got < count) return outcome;
        } catch (const vfs::DataError& e) {
            EXPECT_TRUE(file.damage_offset().has_value());
            const auto kept = static_cast<std::size_t>(file.damage_offset().value_or(offset) - offset);
            EXPECT_LE(kept, count);
            outcome.bytes.append(reinterpret_cast<const char*>(buffer.data()), std::min(kept, count));
            outcome.failure = morvask::message_text(morvask::data_message(e.failure()));
            return outcome;
        }
    }
}

// Extracts `bytes` (salvaging, partial files kept) and reads every file it wrote with
// FileContent: each must give the same bytes and the same failure. Returns the
// failures of the files compared, in the walk's order ("" for a sound one).
std::vector<std::string> compare_with_extraction(const std::string& bytes, const std::string& what) {
    std::unique_ptr<vfs::VfsArchive> archive;
    try {
        archive = open_bytes(bytes);
    } catch (const vfs::OpenError&) {
        return {};
    }
    RecordingActions actions;
    RecordingReport report(actions);
    morvask::ExtractionEngine engine(*archive, actions, report, {0, true, true, nullptr});
    try {
        engine.extract_archive();
    } catch (const morvask::ExtractionStopped&) {
        // A tree that cannot be trusted: the files written until then are still compared.
    }
    std::vector<std::string> compared;
    for (const RecordingActions::File& written : actions.files) {
        // Extraction reads the data of the entry the path's lookup finds, in the way the
        // listed record's type asks for.
        const std::optional<vfs::DirEntry> target = archive->find_entry(written.path);
        if (!target) continue;
        vfs::DirEntry entry = *target;
        entry.type = written.compressed ? vfs::ENTRY_COMPRESSED : vfs::ENTRY_FILE;
        vfs::FileContent file(*archive, entry);
        const FileOutcome read = read_forward(file);
        EXPECT_EQ(read.failure, written.outcome.failure) << what << ": " << written.path;
        EXPECT_TRUE(read.bytes == written.outcome.bytes)
            << what << ": " << written.path << " gives " << read.bytes.size() << " bytes, extraction "
            << written.outcome.bytes.size();
        compared.push_back(read.failure);
    }
    return compared;
}

// One damaged entry "f" of `type` whose data is `data`, in blocks of 512.
struct Damage {
    std::string what;
    std::uint32_t type;
    std::string data;
    // Breaks the chain after this many blocks (0: intact).
    std::uint32_t chain_cut = 0;
    // Claims this size instead of the data's (0: the data's).
    std::uint32_t claimed_size = 0;
    // The message the file fails with, or "".
    morvask::Message failure = morvask::Message::Usage;  // Usage: none
};

std::string archive_with(const Damage& damage) {
    ArchiveBuilder b(512);
    const std::uint32_t first = b.add_data(damage.data, Placement::Reversed);
    if (damage.chain_cut > 0) {
        std::uint32_t block = first;
        for (std::uint32_t i = 1; i < damage.chain_cut; ++i) block = b.next(block);
        b.set_next(block, 0xFFFF);
    }
    const auto size = damage.claimed_size ? damage.claimed_size : static_cast<std::uint32_t>(damage.data.size());
    b.add_root(Record{"f", damage.type, first, size});
    b.add_root(b.add_file("after", "still read"));
    return b.bytes();
}

TEST(FileContent, DamagedEntriesGiveTheBytesAndFailureOfExtraction) {
    using fixture::chunk_sequence;
    using fixture::le32;
    const std::string chunks = chunk_sequence(content(5000, 1), 1000);
    std::string corrupt = chunks;
    corrupt[chunks.size() / 2] = static_cast<char>(corrupt[chunks.size() / 2] ^ 0x55);
    const std::string long_payload = fixture::zlib_stream(content(900, 2)) + std::string(70000, 'x');
    using morvask::Message;
    const std::vector<Damage> cases = {
        {"sound chunks", vfs::ENTRY_COMPRESSED, chunks},
        {"length field cut short", vfs::ENTRY_COMPRESSED, chunks + "\x05\x00", 0, 0, Message::CompressMarker},
        {"length beyond the data", vfs::ENTRY_COMPRESSED, chunks + le32(1000) + "abc", 0, 0,
         Message::CompressStream},
        {"corrupt deflate data", vfs::ENTRY_COMPRESSED, corrupt, 0, 0, Message::ZlibDataError},
        {"chunk over the window", vfs::ENTRY_COMPRESSED, chunks + chunk_sequence(content(50001, 3), 50001), 0, 0,
         Message::ZlibBufError},
        {"zero length ends it", vfs::ENTRY_COMPRESSED, chunks + le32(0) + "ignored"},
        {"length field at the very end", vfs::ENTRY_COMPRESSED, chunks + le32(7)},
        {"payload longer than a read piece", vfs::ENTRY_COMPRESSED,
         le32(static_cast<std::uint32_t>(long_payload.size())) + long_payload + chunks},
        {"chain cut in the chunks", vfs::ENTRY_COMPRESSED, chunks, 4, 0, Message::ArchiveData},
        {"chain cut in stored data", vfs::ENTRY_FILE, content(3000, 4), 3, 0, Message::ArchiveData},
        {"chain cut past a copy piece", vfs::ENTRY_FILE, content(1500000, 7), 2100, 0, Message::ArchiveData},
        {"more blocks than the archive holds", vfs::ENTRY_FILE, content(3000, 5), 0, 0x7FFFFFF0,
         Message::ArchiveData},
        {"stored data", vfs::ENTRY_FILE, content(3000, 6)},
    };
    for (const Damage& damage : cases) {
        const std::string expected = damage.failure == Message::Usage ? "" : morvask::message_text(damage.failure);
        EXPECT_EQ(compare_with_extraction(archive_with(damage), damage.what),
                  (std::vector<std::string>{expected, ""}))
            << damage.what;
    }
}

// Breadth: every seed archive damaged in many reproducible ways.
TEST(FileContent, MutatedArchivesGiveTheBytesAndFailureOfExtraction) {
    std::size_t compared = 0;
    std::size_t damaged = 0;
    for (const fuzz_seeds::SeedArchive& seed : fuzz_seeds::seed_archives()) {
        std::mt19937_64 random(7);
        for (int i = 0; i < 400; ++i) {
            std::string bytes = seed.bytes;
            const std::size_t at = random() % bytes.size();
            bytes[at] = static_cast<char>(bytes[at] ^ (1 << (random() % 8)));
            for (const std::string& failure :
                 compare_with_extraction(bytes, seed.name + " bit flipped at " + std::to_string(at))) {
                ++compared;
                if (!failure.empty()) ++damaged;
            }
        }
    }
    EXPECT_GT(compared, 1000u);
    EXPECT_GT(damaged, 100u);
}

// ---- Reading at any offset ----

struct Layout {
    const char* what;
    Placement placement;
};

TEST(FileContent, ReadsAtRandomOffsetsGiveTheContent) {
    const std::string text = content(40000, 9);
    for (const Layout layout : {Layout{"in order", Placement::Sequential}, Layout{"shuffled", Placement::Shuffled(4)}}) {
        ArchiveBuilder b(512);
        const Record stored = b.add_file("stored", text, layout.placement);
        const Record packed = b.add_compressed("packed", text, 3000, layout.placement);
        b.add_root(stored);
        b.add_root(packed);
        const auto archive = open_bytes(b.bytes());
        for (const char* name : {"stored", "packed"}) {
            vfs::FileContent file(*archive, *archive->find_entry(name));
            EXPECT_EQ(file.size(), text.size());
            std::mt19937 random(11);
            std::string buffer(9000, '\0');
            for (int i = 0; i < 200; ++i) {
                const std::size_t offset = random() % (text.size() + 10);
                const std::size_t count = random() % buffer.size();
                const std::size_t got = file.read_at(offset, buffer.data(), count);
                const std::string expected = offset < text.size() ? text.substr(offset, count) : "";
                ASSERT_EQ(buffer.substr(0, got), expected) << layout.what << " " << name << " at " << offset;
            }
        }
    }
}

// A compressed file of 40 chunks of 1000 bytes each.
constexpr std::size_t CHUNK = 1000;
constexpr std::size_t CHUNKS = 40;

TEST(FileContent, ARandomReadInflatesOnlyTheChunksItTouches) {
    const std::string text = content(CHUNK * CHUNKS, 3);
    ArchiveBuilder b(512);
    b.add_root(b.add_compressed("packed", text, CHUNK, Placement::Shuffled(2)));
    const auto archive = open_bytes(b.bytes());
    vfs::FileContent file(*archive, *archive->find_entry("packed"));
    ASSERT_EQ(file.size(), text.size());
    EXPECT_EQ(file.chunks_inflated(), CHUNKS);  // the index: each chunk once

    std::mt19937 random(5);
    std::string buffer(3 * CHUNK, '\0');
    std::size_t last_chunk = CHUNKS - 1;  // the index leaves the last chunk inflated
    for (int i = 0; i < 100; ++i) {
        const std::size_t offset = random() % text.size();
        const std::size_t count = 1 + random() % std::min(buffer.size(), text.size() - offset);
        const std::size_t first = offset / CHUNK;
        const std::size_t last = (offset + count - 1) / CHUNK;
        const std::uint64_t before = file.chunks_inflated();
        ASSERT_EQ(file.read_at(offset, buffer.data(), count), count);
        EXPECT_EQ(buffer.substr(0, count), text.substr(offset, count));
        // Every chunk of the range once, but the one still inflated from the last read.
        const std::uint64_t expected = last - first + 1 - (first == last_chunk ? 1 : 0);
        EXPECT_EQ(file.chunks_inflated() - before, expected) << "read of " << count << " at " << offset;
        last_chunk = last;
    }
}

TEST(FileContent, ASeededIndexReadsWithoutInflatingEverything) {
    const std::string text = content(CHUNK * CHUNKS, 8);
    ArchiveBuilder b(512);
    b.add_root(b.add_compressed("packed", text, CHUNK));
    const auto archive = open_bytes(b.bytes());
    const vfs::DirEntry entry = *archive->find_entry("packed");
    const std::vector<vfs::ChunkIndexEntry> index = vfs::FileContent(*archive, entry).chunk_index();
    ASSERT_EQ(index.size(), CHUNKS);

    vfs::FileContent seeded(*archive, entry, index);
    EXPECT_EQ(seeded.size(), text.size());
    std::string buffer(10, '\0');
    EXPECT_EQ(seeded.read_at(20 * CHUNK + 5, buffer.data(), 10), 10u);
    EXPECT_EQ(buffer, text.substr(20 * CHUNK + 5, 10));
    EXPECT_EQ(seeded.chunks_inflated(), 1u);

    // An index whose layout cannot be the entry's is ignored: the index is built anew.
    std::vector<vfs::ChunkIndexEntry> gap = index;
    gap[3].data_offset += 1;
    vfs::FileContent rebuilt(*archive, entry, gap);
    EXPECT_EQ(rebuilt.size(), text.size());
    EXPECT_EQ(rebuilt.chunks_inflated(), CHUNKS);
    EXPECT_TRUE(rebuilt.chunk_index() == index);

    // An index that fits the layout but not the data: chunk 5 claims a byte less.
    std::vector<vfs::ChunkIndexEntry> stale_index = index;
    stale_index[5].inflated -= 1;
    for (std::size_t i = 6; i < stale_index.size(); ++i) stale_index[i].content_offset -= 1;
    vfs::FileContent stale(*archive, entry, stale_index);
    EXPECT_EQ(stale.read_at(0, buffer.data(), 10), 10u);
    try {
        std::string all(text.size(), '\0');
        stale.read_at(0, all.data(), all.size());
        ADD_FAILURE() << "a stale index was followed";
    } catch (const vfs::DataError& e) {
        EXPECT_EQ(e.failure(), vfs::DataFailure::StaleChunkIndex);
        EXPECT_EQ(stale.damage_offset(), 5 * CHUNK);
    }
}

}  // namespace
