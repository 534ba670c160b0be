// The library's walk (walk_tree) ends on any tree: loops and fan-out end it in a
// DataError after a bounded number of entries, and every entry it refuses fails with
// its own code while the walk goes on past it.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "archive_error.h"
#include "byte_source.h"
#include "hostile_trees.h"
#include "tree_walk.h"
#include "vfs_archive.h"
#include "vfs_fixture.h"

namespace {

using fixture::ArchiveBuilder;
using fixture::kDirEntrySize;
using fixture::kTypeDirectory;
using fixture::kTypeStored;
using fixture::Record;
using vfs::DataFailure;

using Failures = std::vector<std::pair<std::string, DataFailure>>;

// Notes what the walk meets. Stops at the first failure, or with `go_on` notes the
// failures of the walk's own and goes on.
class Recorder : public vfs::TreeVisitor {
public:
    explicit Recorder(bool go_on) : go_on_(go_on) {}

    void enter_directory(const vfs::DirEntry&, const std::string& path) override {
        met.push_back(path + "/");
        ++open;
    }
    void leave_directory(const vfs::DirEntry&, const std::string&) override { --open; }
    void file(const vfs::DirEntry&, const std::optional<vfs::DirEntry>&, const std::string& path) override {
        met.push_back(path);
    }
    void failed(const std::string& path, std::exception_ptr failure) override {
        if (!go_on_) std::rethrow_exception(failure);
        try {
            std::rethrow_exception(failure);
        } catch (const vfs::DataError& error) {
            failures.emplace_back(path, error.failure());
        }
    }

    std::vector<std::string> met;
    Failures failures;
    int open = 0;  // directories entered and not yet left

private:
    bool go_on_;
};

// The code of the DataError the walk of `bytes` ended with; nothing when it returned.
std::optional<DataFailure> walk(const std::string& bytes, Recorder& recorder, vfs::NameRule rule = nullptr) {
    const auto archive = vfs::open_archive(std::make_unique<vfs::MemorySource>(bytes));
    try {
        vfs::walk_tree(*archive, recorder, rule);
    } catch (const vfs::DataError& error) {
        return error.failure();
    }
    return std::nullopt;
}

// Trees with no end: a folder that holds itself and a cycle of two end where they lead
// back, stopping at the first failure or not; 2^30 paths end when the listings have
// yielded as many records as the file could hold, whatever the visitor does.
TEST(TreeWalk, TreesWithoutEndEndInADataError) {
    struct Expected {
        DataFailure stops_with;        // with a visitor that stops at the first failure
        std::vector<std::string> met;  // empty: as many entries as the file could hold
        Failures failures;             // with a visitor that goes on
        std::optional<DataFailure> going_on_ends_with;
    };
    const std::vector<Expected> expected = {
        {DataFailure::DirectoryLoop, {"a/", "a/a/"}, {{"a/a", DataFailure::DirectoryLoop}}, std::nullopt},
        {DataFailure::DirectoryLoop, {"a/", "a/b/", "a/b/a/"}, {{"a/b/a", DataFailure::DirectoryLoop}}, std::nullopt},
        {DataFailure::TooManyRecords, {}, {}, DataFailure::TooManyRecords},
    };
    const std::vector<fixture::HostileTree> trees = fixture::hostile_trees();
    ASSERT_EQ(trees.size(), expected.size());
    for (std::size_t i = 0; i < trees.size(); ++i) {
        SCOPED_TRACE(trees[i].name);
        const Expected& want = expected[i];
        const std::size_t record_limit = trees[i].bytes.size() / kDirEntrySize;

        Recorder stopping(false);
        EXPECT_EQ(walk(trees[i].bytes, stopping), want.stops_with);
        if (want.met.empty()) {
            EXPECT_EQ(stopping.met.size(), record_limit);  // every record the file could hold, and no more
        } else {
            EXPECT_EQ(stopping.met, want.met);
        }
        EXPECT_EQ(stopping.open, 0);

        Recorder going_on(true);
        EXPECT_EQ(walk(trees[i].bytes, going_on), want.going_on_ends_with);
        EXPECT_EQ(going_on.failures, want.failures);
        EXPECT_LE(going_on.met.size(), record_limit);
        EXPECT_EQ(going_on.open, 0);
    }
}

bool refuses_con(std::string_view name) { return name != "CON"; }

// d1/d2/.../d<levels>, each name padded to `width` characters.
std::string nested(int levels, std::size_t width) {
    ArchiveBuilder b;
    Record level = b.add_directory(std::string(width - 1, 'd') + std::to_string(levels % 10), {});
    for (int i = levels - 1; i >= 1; --i) level = b.add_directory(std::string(width - 1, 'd') + std::to_string(i % 10), {level});
    b.add_root(level);
    return b.bytes();
}

// Each refusal of the walk fails its entry with its own code at its path; the walk goes
// on with the entries after it.
TEST(TreeWalk, EachRefusedEntryFailsWithItsCodeAndTheWalkGoesOn) {
    struct Case {
        const char* what;
        std::string bytes;
        Failures failures;
        std::string last_met;  // the last entry the walk met, where the case names it
    };
    std::vector<Case> cases;
    {
        ArchiveBuilder b;
        const Record after = b.add_file("after", "x");
        b.add_root(b.add_directory("d", {{".", kTypeDirectory, 0, 0},
                                         {"..", kTypeStored, 0, 0},
                                         {"a/b", kTypeStored, 0, 0},
                                         {"a\\b", kTypeStored, 0, 0},
                                         {"", kTypeDirectory, 0, 0},
                                         {"CON", kTypeStored, 0, 0},
                                         {"odd", 3, 0, 0},
                                         after}));
        cases.push_back({"names and a type",
                         b.bytes(),
                         {{"d/.", DataFailure::BadEntryName},
                          {"d/..", DataFailure::BadEntryName},
                          {"d/a/b", DataFailure::BadEntryName},
                          {"d/a\\b", DataFailure::BadEntryName},
                          {"d/", DataFailure::BadEntryName},
                          {"d/CON", DataFailure::BadEntryName},
                          {"d/odd", DataFailure::UnknownType}},
                         "d/after"});
    }
    {
        // The second a is found again as the first: a file, not a directory.
        ArchiveBuilder b;
        b.add_root(b.add_file("a", "x"));
        b.add_root(b.add_directory("a", {}));
        cases.push_back({"directory whose path finds a file", b.bytes(), {{"a", DataFailure::NotADirectory}}, "a/"});
    }
    // 17 names of 63 characters make a path of 17 * 64 - 1 = 1087 characters.
    cases.push_back({"path too long", nested(17, 63), {{std::string(), DataFailure::PathTooLong}}, ""});
    // Lookups use 40 components, so the 41st level names the 40th again.
    cases.push_back({"41 levels", nested(41, 2), {{std::string(), DataFailure::DirectoryLoop}}, ""});
    {
        // Three files of one 4096-byte block: the third would have read it twice again,
        // more than the archive's length.
        ArchiveBuilder b(4096);
        const Record shared = b.add_file("f1", std::string(4096, 's'));
        for (const char* name : {"f1", "f2", "f3"}) b.add_root({name, kTypeStored, shared.first_block, shared.size});
        cases.push_back({"replayed data", b.bytes(), {{"f3", DataFailure::DataReplayed}}, "f2"});
    }
    for (Case& c : cases) {
        SCOPED_TRACE(c.what);
        Recorder recorder(true);
        EXPECT_EQ(walk(c.bytes, recorder, refuses_con), std::nullopt);
        // The deep cases fail at a path the case does not spell out: take the walk's.
        if (!c.failures.empty() && c.failures[0].first.empty() && recorder.failures.size() == 1) {
            c.failures[0].first = recorder.failures[0].first;
            EXPECT_EQ(std::count(c.failures[0].first.begin(), c.failures[0].first.end(), '/'),
                      c.failures[0].second == DataFailure::PathTooLong ? 16 : 40);
        }
        EXPECT_EQ(recorder.failures, c.failures);
        if (!c.last_met.empty()) {
            ASSERT_FALSE(recorder.met.empty());
            EXPECT_EQ(recorder.met.back(), c.last_met);
        }
        EXPECT_EQ(recorder.open, 0);
    }
}

}  // namespace
