// Unit tests of the extractor's parts that the end-to-end tests cannot observe directly:
// the console's flushing, the inflater's results at its limits and in pieces.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <string>

#include "chunk_inflater.h"
#include "console.h"
#include "test_support.h"
#include "vfs_fixture.h"

namespace {

using testing_support::read_file;
using testing_support::TempDir;

TEST(Console, TerminalSeesEveryPrintAtOnce) {
    TempDir folder;
    const auto path = folder / "terminal";
    std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(std::fopen(path.string().c_str(), "wb"), &std::fclose);
    ASSERT_TRUE(file);
    morvask::Console console(file.get(), true);
    console.print_progress("entry");
    EXPECT_EQ(read_file(path), " entry" + std::string(73, ' ') + "\r");
    console.print("more");
    EXPECT_EQ(read_file(path).size(), 80u + 4u);
}

TEST(ChunkInflater, AcceptsExactlyTheCapacityAndNoMore) {
    morvask::ChunkInflater inflater;
    std::string out(50000, '\0');
    auto* dest = reinterpret_cast<std::uint8_t*>(out.data());
    auto inflate = [&](const std::string& payload) {
        return inflater.inflate(reinterpret_cast<const std::uint8_t*>(payload.data()), payload.size(), dest,
                                out.size());
    };
    const std::string full(50000, 'f');
    const auto exact = inflate(fixture::zlib_stream(full));
    EXPECT_EQ(exact.status, morvask::ChunkInflater::Status::Ok);
    EXPECT_EQ(exact.produced, 50000u);
    EXPECT_EQ(out, full);
    EXPECT_EQ(inflate(fixture::zlib_stream(full + "!")).status, morvask::ChunkInflater::Status::BufError);
    // The state is reset between chunks: a failure leaves nothing behind.
    const auto after = inflate(fixture::zlib_stream("small"));
    EXPECT_EQ(after.status, morvask::ChunkInflater::Status::Ok);
    EXPECT_EQ(out.substr(0, after.produced), "small");
    EXPECT_EQ(inflate("").status, morvask::ChunkInflater::Status::BufError);
}

TEST(ChunkInflater, PiecesOfAnySizeGiveTheVerdictOfTheWholeChunk) {
    morvask::ChunkInflater inflater;
    std::string out(50000, '\0');
    auto* dest = reinterpret_cast<std::uint8_t*>(out.data());
    const std::string full(50000, 'f');
    struct Case {
        std::string payload;
        morvask::ChunkInflater::Status status;
    };
    std::string corrupt = fixture::zlib_stream(full);
    corrupt[corrupt.size() - 1] ^= 1;  // the check value
    const Case cases[] = {
        {fixture::zlib_stream(full), morvask::ChunkInflater::Status::Ok},
        {fixture::zlib_stream(full, 0), morvask::ChunkInflater::Status::Ok},  // stored blocks, exactly full
        {fixture::zlib_stream(full) + "trailing bytes", morvask::ChunkInflater::Status::Ok},
        {fixture::zlib_stream(full + "!"), morvask::ChunkInflater::Status::BufError},
        {fixture::zlib_stream(full).substr(0, 20), morvask::ChunkInflater::Status::BufError},
        {corrupt, morvask::ChunkInflater::Status::DataError},
    };
    for (const Case& c : cases) {
        const auto* data = reinterpret_cast<const std::uint8_t*>(c.payload.data());
        const auto whole = inflater.inflate(data, c.payload.size(), dest, out.size());
        EXPECT_EQ(whole.status, c.status);
        for (const std::size_t piece : {std::size_t{1}, std::size_t{7}, std::size_t{4096}}) {
            inflater.begin(dest, out.size());
            morvask::ChunkInflater::Result result{morvask::ChunkInflater::Status::Pending, 0};
            for (std::size_t at = 0; at < c.payload.size(); at += piece) {
                const std::size_t n = std::min(piece, c.payload.size() - at);
                result = inflater.feed(data + at, n, at + n == c.payload.size());
            }
            EXPECT_EQ(result.status, c.status) << "pieces of " << piece;
            if (c.status == morvask::ChunkInflater::Status::Ok) {
                EXPECT_EQ(result.produced, whole.produced);
                EXPECT_EQ(out, full);
            }
        }
    }
}

}  // namespace
