// Fragmented archives: entries whose chains jump about the file. Whatever the placement
// of their blocks, an extraction must give the same output, files and failure as for the
// same entries laid out in order, sound or damaged at the same place in their data, in
// the one-by-one and the parallel extraction, with the host's copy and through the buffer.

#include <algorithm>
#include <atomic>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#ifndef _WIN32
#include <unistd.h>
#endif

#include "archive_error.h"
#include "byte_source.h"
#include "report/console.h"
#include "host/host.h"
#include "test_support.h"
#include "report/messages.h"
#include "vfs_archive.h"
#include "vfs_fixture.h"

namespace {

namespace fs = std::filesystem;
using fixture::ArchiveBuilder;
using fixture::Placement;
using fixture::Record;
using testing_support::TempDir;

constexpr std::uint32_t BLOCK = 512;
constexpr std::size_t PIECE = 1 << 20;  // StoredCopier::COPY_PIECE

using testing_support::content;

// Bytes in memory whose reads stop short at one offset, as a failing disk would.
class FailingSource final : public vfs::ByteSource {
public:
    FailingSource(std::string bytes, std::uint64_t bad) : bytes_(std::move(bytes)), bad_(bad) {}
    std::uint64_t size() const override { return bytes_.size(); }
    std::size_t read_at(std::uint64_t offset, void* dest, std::size_t count) const override {
        if (offset >= bytes_.size()) return 0;
        std::size_t n = std::min<std::size_t>(count, bytes_.size() - offset);
        if (offset <= bad_ && bad_ < offset + n) n = static_cast<std::size_t>(bad_ - offset);
        std::memcpy(dest, bytes_.data() + offset, n);
        return n;
    }

private:
    std::string bytes_;
    std::uint64_t bad_;
};

struct Outcome {
    std::string error;   // what the extraction threw, "" for nothing
    std::string big;     // the output files, "<missing>" when absent
    std::string packed;
    std::string tail;    // only where a case has it
    std::string small;
};

enum class Damage { None, ChainBroken, ReadFails };
enum class Via { HostCopy, Buffer };

struct Case {
    const char* target;  // the entry damaged
    Damage damage;
    double where;        // the damaged byte, as a fraction of the entry's stored data
};

class Fragmented : public ::testing::Test {
protected:
    const std::string big_ = content(3 * PIECE + 1000, 1);
    const std::string packed_ = content(900000, 2);

    // Builds the archive (big: stored, 3 pieces and a bit; packed: compressed, chunks of
    // 50000 bytes), damages it as `c` says, and extracts it.
    Outcome extract(Placement placement, const Case& c, Via via, unsigned threads, std::size_t* damaged_byte) {
        ArchiveBuilder b(block_);
        const Record big = b.add_file("big", big_, placement);
        const Record packed = b.add_compressed("packed", packed_, 50000, placement);
        b.add_root(big);
        b.add_root(packed);
        const Record& target = std::string(c.target) == "big" ? big : packed;
        const auto at = static_cast<std::uint32_t>(target.size * c.where);
        std::uint64_t bad_offset = ~std::uint64_t{0};
        if (c.damage != Damage::None) {
            const auto sound = vfs::open_archive(std::make_unique<vfs::MemorySource>(b.bytes()));
            const std::uint32_t block = sound->chain_block(target.first_block, at / block_);
            if (c.damage == Damage::ChainBroken) {
                b.set_next(block, 0xFFFFFFF0u);  // the chain leaves the table after this block
                *damaged_byte = (at / block_ + 1) * block_;
            } else {
                bad_offset = sound->data_offset() + std::uint64_t{block - 1} * block_ + at % block_;
                *damaged_byte = at;
            }
        }
        const std::string bytes = b.bytes();

        std::unique_ptr<vfs::ByteSource> source;
        if (c.damage == Damage::ReadFails) {
            source = std::make_unique<FailingSource>(bytes, bad_offset);
        } else if (via == Via::HostCopy) {
            testing_support::write_file(dir_ / "archive.vfs", bytes);
            source = morvask::host::open_input((dir_ / "archive.vfs").string());
        } else {
            source = std::make_unique<vfs::MemorySource>(bytes);
        }

        TempDir out;
        Outcome outcome;
        const fs::path previous = fs::current_path();
        fs::current_path(out.path());
        {
            const auto archive = vfs::open_archive(std::move(source));
            outcome.error = testing_support::extract_here(*archive, threads);
        }
        fs::current_path(previous);
        for (const auto& [name, file] : {std::pair{"big", &outcome.big}, std::pair{"packed", &outcome.packed}}) {
            *file = fs::exists(out / name) ? testing_support::read_file(out / name) : "<missing>";
        }
        return outcome;
    }

    TempDir dir_;
    std::uint32_t block_ = BLOCK;  // of the archives extract() builds
};

// At 512 bytes a block the scattered runs of a piece are copied into the buffer; at 4096
// a piece read ahead is too, and a piece read on the calling thread is written out of
// the archive's view.
TEST_F(Fragmented, EveryPlacementGivesTheOutcomeOfTheOrderedArchive) {
    const Case cases[] = {
        {"big", Damage::None, 0},
        {"big", Damage::ChainBroken, 0.0},   // after the first block
        {"big", Damage::ChainBroken, 0.45},  // in the second piece
        {"big", Damage::ChainBroken, 0.99},  // in the last piece
        {"big", Damage::ReadFails, 0.7},
        {"packed", Damage::ChainBroken, 0.3},
        {"packed", Damage::ReadFails, 0.6},
    };
    for (const std::uint32_t block : {BLOCK, std::uint32_t{4096}}) {
        block_ = block;
        for (const Case& c : cases) {
            for (const Via via : {Via::HostCopy, Via::Buffer}) {
                if (c.damage == Damage::ReadFails && via == Via::HostCopy) continue;  // only memory fails to read
                Outcome one_thread;
                for (const unsigned threads : {0u, 2u}) {
                    std::size_t damaged = 0;
                    const Outcome ordered = extract(Placement::Sequential, c, via, threads, &damaged);
                    const std::string what = "block " + std::to_string(block) + ", " + std::string(c.target) +
                                             " damaged at " + std::to_string(damaged) +
                                             (via == Via::HostCopy ? ", host copy" : ", buffer") + ", threads " +
                                             std::to_string(threads);
                    // Workers read and inflate the chunks, yet every file ends where it does with one thread.
                    if (threads == 0) {
                        one_thread = ordered;
                    } else {
                        EXPECT_EQ(ordered.error, one_thread.error) << what;
                        EXPECT_TRUE(ordered.big == one_thread.big && ordered.packed == one_thread.packed)
                            << what << ": packed has " << ordered.packed.size() << " bytes, not "
                            << one_thread.packed.size();
                    }
                    // The ordered archive itself: a stored file keeps every byte before the damage.
                    if (c.damage == Damage::None) {
                        EXPECT_EQ(ordered.error, "") << what;
                        EXPECT_TRUE(ordered.big == big_ && ordered.packed == packed_) << what;
                    } else {
                        EXPECT_EQ(ordered.error, morvask::message_text(morvask::Message::ArchiveData)) << what;
                        if (std::string(c.target) == "big") {
                            EXPECT_TRUE(ordered.big == big_.substr(0, damaged)) << what;
                            EXPECT_EQ(ordered.packed, "<missing>") << what;
                        } else {
                            EXPECT_TRUE(ordered.big == big_) << what;
                            EXPECT_LT(ordered.packed.size(), packed_.size()) << what;
                            EXPECT_TRUE(ordered.packed == packed_.substr(0, ordered.packed.size())) << what;
                        }
                    }
                    for (const Placement placement : {Placement::Reversed, Placement::Shuffled(7)}) {
                        std::size_t same = 0;
                        const Outcome moved = extract(placement, c, via, threads, &same);
                        ASSERT_EQ(same, damaged);
                        EXPECT_EQ(moved.error, ordered.error) << what;
                        EXPECT_TRUE(moved.big == ordered.big)
                            << what << ": big has " << moved.big.size() << " bytes, not " << ordered.big.size();
                        EXPECT_TRUE(moved.packed == ordered.packed)
                            << what << ": packed has " << moved.packed.size() << " bytes, not "
                            << ordered.packed.size();
                    }
                }
            }
        }
    }
}

// Small stored files in scattered blocks are read by the pool when there are workers:
// sound or damaged, each file ends as it does with one thread, with every byte before
// the damage.
TEST_F(Fragmented, SmallScatteredFilesGiveTheOneThreadOutcome) {
    const std::string a = content(5000, 3), b_data = content(3000, 4), c = content(4000, 5);
    for (const Damage damage : {Damage::None, Damage::ChainBroken, Damage::ReadFails}) {
        ArchiveBuilder b(BLOCK);
        b.add_root(b.add_file("a", a, Placement::Shuffled(5)));
        const Record damaged = b.add_file("b", b_data, Placement::Shuffled(9));
        b.add_root(damaged);
        b.add_root(b.add_file("c", c, Placement::Reversed));
        std::uint64_t bad_offset = ~std::uint64_t{0};
        {
            const auto sound = vfs::open_archive(std::make_unique<vfs::MemorySource>(b.bytes()));
            const std::uint32_t third = sound->chain_block(damaged.first_block, 2);
            if (damage == Damage::ChainBroken) b.set_next(third, 0xFFFFFFF0u);
            bad_offset = sound->data_offset() + std::uint64_t{third - 1} * BLOCK + 100;
        }
        const std::string bytes = b.bytes();
        std::string outcomes[2];
        for (const unsigned threads : {0u, 2u}) {
            std::unique_ptr<vfs::ByteSource> source;
            if (damage == Damage::ReadFails) {
                source = std::make_unique<FailingSource>(bytes, bad_offset);
            } else {
                source = std::make_unique<vfs::MemorySource>(bytes);
            }
            const auto archive = vfs::open_archive(std::move(source));
            TempDir out;
            const fs::path previous = fs::current_path();
            fs::current_path(out.path());
            std::string& outcome = outcomes[threads == 0 ? 0 : 1];
            outcome = testing_support::extract_here(*archive, threads);
            fs::current_path(previous);
            for (const char* name : {"a", "b", "c"}) {
                outcome += std::string("|") + name + ":" +
                           (fs::exists(out / name) ? std::to_string(testing_support::read_file(out / name).size())
                                                   : "missing");
            }
        }
        // The chain ends after the third block; a read fails 100 bytes into it.
        const std::string kept = std::to_string(damage == Damage::ChainBroken ? 3 * BLOCK : 2 * BLOCK + 100);
        const std::string expected =
            damage == Damage::None
                ? "|a:5000|b:3000|c:4000"
                : std::string(morvask::message_text(morvask::Message::ArchiveData)) + "|a:5000|b:" + kept + "|c:missing";
        EXPECT_EQ(outcomes[0], expected) << "one thread";
        EXPECT_EQ(outcomes[1], outcomes[0]) << "two workers";
    }
}

// Bytes in memory that count the requests to fetch ahead.
class PrefetchCounter final : public vfs::ByteSource {
public:
    explicit PrefetchCounter(std::string bytes) : bytes_(std::move(bytes)) {}
    std::uint64_t size() const override { return bytes_.size(); }
    std::size_t read_at(std::uint64_t offset, void* dest, std::size_t count) const override {
        return bytes_.read_at(offset, dest, count);
    }
    void prefetch(std::uint64_t, std::uint64_t) const override { ++requests; }
    mutable std::atomic<int> requests{0};

private:
    vfs::MemorySource bytes_;
};

TEST_F(Fragmented, ScatteredDataIsFetchedAheadOnceWhoeverReadsIt) {
    // A compressed file alone: with workers, its chunks are only located by the walk and
    // read by the inflating threads, and that must still reveal the scattering.
    for (const Placement placement : {Placement::Sequential, Placement::Shuffled(3)}) {
        for (const unsigned threads : {0u, 2u}) {
            ArchiveBuilder b(BLOCK);
            b.add_root(b.add_compressed("packed", packed_, 50000, placement));
            auto source = std::make_unique<PrefetchCounter>(b.bytes());
            const PrefetchCounter& counter = *source;
            const auto archive = vfs::open_archive(std::move(source));
            TempDir out;
            const fs::path previous = fs::current_path();
            fs::current_path(out.path());
            const std::string error = testing_support::extract_here(*archive, threads);
            fs::current_path(previous);
            EXPECT_EQ(error, "");
            const bool scattered = placement.kind != Placement::Kind::Sequential;
            EXPECT_EQ(counter.requests.load(), scattered ? 1 : 0) << "threads " << threads << ", scattered "
                                                                  << scattered;
        }
    }
}

#ifndef _WIN32
// The host's archive file keeps its mapping out of reads until the reader has found the
// archive scattered: every mapped page that is read counts in the resident set, which
// would grow to the archive's size while reading a contiguous one.
TEST_F(Fragmented, HostArchiveIsReadThroughItsMappingOnlyOnceFoundScattered) {
    ArchiveBuilder b(BLOCK);
    b.add_root(b.add_compressed("packed", packed_, 50000, Placement::Sequential));
    const std::string bytes = b.bytes();
    testing_support::write_file(dir_ / "archive.vfs", bytes);
    const auto source = morvask::host::open_input((dir_ / "archive.vfs").string());
    ASSERT_NE(source, nullptr);
    EXPECT_EQ(source->view(0, 16), nullptr);
    source->prefetch(0, bytes.size());
    const std::uint8_t* mapped = source->view(0, 16);
    ASSERT_NE(mapped, nullptr);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(mapped), 16), bytes.substr(0, 16));
}

// Bytes in memory that offer a pipe as their host handle: the host refuses to copy from
// it, so the copier falls back to its buffer in the middle of a file, after it has
// already planned the next piece as copied by the host.
class RefusedCopySource final : public vfs::ByteSource {
public:
    explicit RefusedCopySource(std::string bytes) : bytes_(std::move(bytes)) {
        if (::pipe(pipe_) != 0) pipe_[0] = pipe_[1] = -1;
    }
    ~RefusedCopySource() override {
        for (const int fd : pipe_) {
            if (fd >= 0) ::close(fd);
        }
    }
    RefusedCopySource(const RefusedCopySource&) = delete;
    RefusedCopySource& operator=(const RefusedCopySource&) = delete;
    std::uint64_t size() const override { return bytes_.size(); }
    std::size_t read_at(std::uint64_t offset, void* dest, std::size_t count) const override {
        return bytes_.read_at(offset, dest, count);
    }
    int native_handle() const override { return pipe_[0]; }

private:
    vfs::MemorySource bytes_;
    int pipe_[2] = {-1, -1};
};

TEST_F(Fragmented, HostRefusingToCopyMidFileLeavesTheSameFile) {
    // Contiguous pieces are planned as host copies; the first refusal turns every later
    // run, planned or not, to the buffer. Damage in the third piece keeps every byte
    // before it.
    for (const bool damage : {false, true}) {
        ArchiveBuilder b(BLOCK);
        const Record big = b.add_file("big", big_);
        b.add_root(big);
        const auto last = static_cast<std::uint32_t>(2 * PIECE / BLOCK + 5);
        if (damage) b.set_next(big.first_block + last, 0xFFFFFFF0u);
        const auto archive = vfs::open_archive(std::make_unique<RefusedCopySource>(b.bytes()));
        ASSERT_GE(archive->source().native_handle(), 0);
        TempDir out;
        std::string error;
        const fs::path previous = fs::current_path();
        fs::current_path(out.path());
        {
            error = testing_support::extract_here(*archive, 2);
        }
        fs::current_path(previous);
        EXPECT_EQ(error, damage ? morvask::message_text(morvask::Message::ArchiveData) : "");
        const std::string got = testing_support::read_file(out / "big");
        EXPECT_TRUE(got == (damage ? big_.substr(0, (last + 1) * BLOCK) : big_))
            << "damage " << damage << ", " << got.size() << " bytes";
    }
}
TEST_F(Fragmented, ArchiveCutShorterWhileOpenFailsWhereItsBytesAreGone) {
    // Another program cuts the archive short after it was opened (and mapped): the
    // entries whose blocks are gone fail as a truncated archive's do, the rest come out,
    // and nothing crashes. Scattered blocks are copied out of the mapping one at a time,
    // or many at once: in batches at 512 bytes a block, in gathered writes at 4096. The
    // cuts: through the compressed entry, and inside a page just before the first block
    // of a stored file of many scattered blocks ("tail") and of one whose few blocks are
    // read one at a time ("small"): a mapping shows the rest of that page as zeros, not
    // as a fault.
    for (const std::uint32_t block : {BLOCK, std::uint32_t{4096}}) {
        ArchiveBuilder b(block);
        b.add_root(b.add_file("big", big_.substr(0, 300000), Placement::Shuffled(5)));
        b.add_root(b.add_compressed("packed", packed_, 50000, Placement::Shuffled(6)));
        const Record small = b.add_file("small", big_.substr(500000, 3 * block), Placement::Shuffled(8));
        b.add_root(small);
        const Record tail = b.add_file("tail", big_.substr(1000000, 200000), Placement::Shuffled(7));
        b.add_root(tail);
        const std::string bytes = b.bytes();
        const auto tail_start = static_cast<std::size_t>(b.block_offset(tail.first_block));
        const auto small_start = static_cast<std::size_t>(b.block_offset(small.first_block));
        ASSERT_NE(tail_start % 4096, 0u);
        ASSERT_NE(small_start % 4096, 0u);
        for (const std::size_t cut_size : {bytes.size() * 3 / 4, tail_start, small_start}) {
            const std::string cut = bytes.substr(0, cut_size);
            for (const unsigned threads : {0u, 2u}) {
                const auto extract = [&](std::unique_ptr<vfs::ByteSource> source, bool cut_after_open) {
                    const auto archive = vfs::open_archive(std::move(source));
                    if (cut_after_open) fs::resize_file(dir_ / "archive.vfs", cut.size());
                    TempDir out;
                    const fs::path previous = fs::current_path();
                    fs::current_path(out.path());
                    Outcome outcome;
                    outcome.error = testing_support::extract_here(*archive, threads);
                    fs::current_path(previous);
                    for (const auto& [name, file] : {std::pair{"big", &outcome.big}, std::pair{"packed", &outcome.packed},
                                                     std::pair{"tail", &outcome.tail}, std::pair{"small", &outcome.small}}) {
                        *file = fs::exists(out / name) ? testing_support::read_file(out / name) : "<missing>";
                    }
                    return outcome;
                };
                testing_support::write_file(dir_ / "archive.vfs", bytes);
                const Outcome mapped = extract(morvask::host::open_input((dir_ / "archive.vfs").string()), true);
                const Outcome read = extract(std::make_unique<vfs::MemorySource>(cut), false);
                const std::string where = "block " + std::to_string(block) + ", cut at " + std::to_string(cut_size) + " of " + std::to_string(bytes.size()) + ", threads " + std::to_string(threads);
                EXPECT_EQ(mapped.error, morvask::message_text(morvask::Message::ArchiveData)) << where;
                EXPECT_EQ(mapped.error, read.error) << where;
                EXPECT_TRUE(mapped.big == read.big) << where;
                EXPECT_TRUE(mapped.packed == read.packed) << where;
                EXPECT_TRUE(mapped.tail == read.tail) << where << ": " << mapped.tail.size() << " against "
                                                     << read.tail.size() << " bytes";
                EXPECT_TRUE(mapped.small == read.small) << where << ": " << mapped.small.size() << " against "
                                                       << read.small.size() << " bytes";
            }
        }
    }
}
#endif

}  // namespace
