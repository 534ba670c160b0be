// Fuzz target: any bytes as an archive, changed in place by the editor, then read back.
//
// The input is the archive; the edits are chosen from a hash of the input, so every
// mutation of the archive also tries other edits. Before the change, the readers list
// the tree and note what a lookup of every listed path gives (the stored bytes, damaged,
// a directory, or nothing). Then one to three edits (put a file, delete, rename) are made
// and committed on the archive in memory, or the archive is compacted. Afterwards:
//   - a refused change leaves the archive as it was, with no journal beside it;
//   - a committed change leaves an archive readers open, in which every path the change
//     did not name gives what it gave before (the same bytes, or the same failure), a
//     put path gives its new bytes, a deleted path gives nothing, and a renamed path
//     gives nothing while its new path gives what the old one gave.
// Anything else aborts: a crash, a sanitizer report, an escaping exception, or a broken
// promise of the editor.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "archive_editor.h"
#include "archive_error.h"
#include "fault_disk.h"
#include "resource_dir.h"
#include "resource_file.h"
#include "rollback_journal.h"
#include "vfs_archive.h"
#include "vfs_tables.h"

namespace {

using testing_support::FaultDisk;

const std::string ARCHIVE = "archive";
const std::string JOURNAL = "archive-journal";

// The archive on `disk` as a writer opens it (under its lock), and its journal's place.
struct Handles {
    explicit Handles(FaultDisk& disk) : opened(open(disk)), place(disk.journal_beside(ARCHIVE)) {}
    static std::unique_ptr<vfs::File> open(FaultDisk& disk) {
        bool busy = false;
        std::unique_ptr<vfs::File> file = disk.open_exclusive(ARCHIVE, busy);
        if (!file) std::abort();
        return file;
    }
    std::unique_ptr<vfs::File> opened;
    std::unique_ptr<vfs::JournalFolder> place;
};

constexpr std::uint32_t MAX_BLOCK_SIZE = 1 << 16;

// The edits of the current input, told when a promise breaks.
std::string story;

void require(bool condition, const char* what, const std::string& detail = {}) {
    if (!condition) {
        std::fprintf(stderr, "broken promise: %s %s\nedits:%s\n", what, detail.c_str(), story.c_str());
        std::abort();
    }
}

// Choices drawn from the input's hash (splitmix64).
class Choices {
public:
    explicit Choices(std::uint64_t seed) : state_(seed) {}
    std::uint64_t next() {
        std::uint64_t z = (state_ += 0x9E3779B97F4A7C15ull);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        return z ^ (z >> 31);
    }
    std::size_t below(std::size_t n) { return n == 0 ? 0 : static_cast<std::size_t>(next() % n); }

private:
    std::uint64_t state_;
};

// A view shortened and made printable, for the report of a broken promise.
std::string shown(const std::string& view) {
    std::string out;
    for (const char c : view.substr(0, 48)) out += (c >= 32 && c < 127) ? c : '.';
    return out + (view.size() > 48 ? "... (" + std::to_string(view.size()) + ")" : "");
}

std::uint64_t hash_of(const std::uint8_t* data, std::size_t size) {
    std::uint64_t h = 1469598103934665603ull;
    for (std::size_t i = 0; i < size; ++i) h = (h ^ data[i]) * 1099511628211ull;
    return h;
}

// What a reader's lookup of a path gives.
std::string view_of(const vfs::VfsArchive& archive, const std::string& path) {
    try {
        const std::optional<vfs::DirEntry> entry = archive.find_entry(path);
        if (!entry) return "none";
        if (entry->type == vfs::ENTRY_DIRECTORY) return "dir";
        vfs::ResourceFile file(archive, *entry);
        // Read in pieces: the size a record claims is untrusted, the bytes that arrive are not.
        std::string content;
        char piece[4096];
        while (const std::size_t got = file.read(piece, sizeof piece)) content.append(piece, got);
        return "file:" + std::to_string(entry->type) + ":" + content;
    } catch (const vfs::DataError&) {
        return "damaged";
    }
}

std::vector<std::string_view> names_of(const std::string& path) {
    return vfs::split_path_names(path, vfs::MAX_PATH_COMPONENTS).value_or(std::vector<std::string_view>{});
}

// A path as lookups see it: its names joined by '/'. Listed paths that differ only in
// their separators are one path to a lookup.
std::string canonical(const std::string& path) {
    std::string out;
    for (const std::string_view name : names_of(path)) out += (out.empty() ? "" : "/") + std::string(name);
    return out;
}

// The paths the readers list, each with what a lookup of it gives, bounded as the tool's
// walk is: no more records than the file could hold, no deeper than lookups go, no
// directory inside itself.
class Snapshot {
public:
    std::map<std::string, std::string> views;
    std::vector<std::string> directories{""};  // the root and every listed directory

    Snapshot(const vfs::VfsArchive& archive, std::uint64_t file_size)
        : archive_(archive), record_limit_(file_size / vfs::DIR_ENTRY_SIZE + 1) {
        try {
            vfs::ResourceDir root(archive);
            list(root, {}, 0);
        } catch (const vfs::DataError&) {
        }
    }

private:
    void list(vfs::ResourceDir& directory, const std::string& parent, std::size_t depth) {
        vfs::DirEntry record;
        while (directory.next(record)) {
            if (++records_ > record_limit_) return;
            const std::string name(record.name_view());
            if (name.empty()) continue;
            const std::string path = parent.empty() ? name : parent + "/" + name;
            const std::string key = canonical(path);
            if (!key.empty()) views.emplace(key, view_of(archive_, key));
            if (record.type != vfs::ENTRY_DIRECTORY || depth + 1 >= vfs::MAX_PATH_COMPONENTS) continue;
            if (!key.empty()) directories.push_back(key);
            const auto data = std::make_pair(record.first_block, record.size);
            bool open = false;
            for (const auto& o : open_) open = open || o == data;
            if (open) continue;
            try {
                vfs::ResourceDir sub(archive_, record);
                open_.push_back(data);
                list(sub, path, depth + 1);
                open_.pop_back();
            } catch (const vfs::DataError&) {
                open_.pop_back();
            }
        }
    }

    const vfs::VfsArchive& archive_;
    std::uint64_t record_limit_;
    std::uint64_t records_ = 0;
    std::vector<std::pair<std::uint32_t, std::uint32_t>> open_;
};

// Whether `path` is `named` or lies below it, name by name as lookups see paths.
bool is_at_or_below(const std::string& path, const std::string& named) {
    const auto p = names_of(path), n = names_of(named);
    if (n.empty() || p.size() < n.size()) return false;
    for (std::size_t i = 0; i < n.size(); ++i) {
        if (p[i] != n[i]) return false;
    }
    return true;
}

std::string join(const std::string& parent, const std::string& name) {
    return parent.empty() ? name : parent + "/" + name;
}

// One edit and what the readers must get afterwards for the paths it names.
struct Edit {
    enum Kind { Put, Delete, Rename } kind;
    std::string path;
    std::string target;   // Rename
    std::string content;  // Put
    std::uint32_t type = vfs::ENTRY_FILE;
};

std::string pick_name(Choices& choices, const Snapshot& before) {
    static const char* const fresh[] = {"n", "a", "zz", "Maps", "readme.txt", "x"};
    if (!before.views.empty() && choices.below(2) == 0) {
        auto it = before.views.begin();
        std::advance(it, static_cast<std::ptrdiff_t>(choices.below(before.views.size())));
        const auto names = names_of(it->first);
        if (!names.empty()) return std::string(names.back());
    }
    return fresh[choices.below(sizeof fresh / sizeof *fresh)];
}

std::string pick_existing(Choices& choices, const Snapshot& before) {
    if (before.views.empty()) return "n";
    auto it = before.views.begin();
    std::advance(it, static_cast<std::ptrdiff_t>(choices.below(before.views.size())));
    return it->first;
}

std::string pick_place(Choices& choices, const Snapshot& before) {
    const std::string& parent = before.directories[choices.below(before.directories.size())];
    std::string path = join(parent, pick_name(choices, before));
    if (choices.below(4) == 0) path = join(path, pick_name(choices, before));
    return path;
}

std::vector<Edit> choose_edits(Choices& choices, const Snapshot& before) {
    std::vector<Edit> edits;
    const std::size_t count = 1 + choices.below(3);
    for (std::size_t i = 0; i < count; ++i) {
        Edit e;
        e.kind = static_cast<Edit::Kind>(choices.below(3));
        switch (e.kind) {
            case Edit::Put: {
                e.path = choices.below(2) == 0 ? pick_existing(choices, before) : pick_place(choices, before);
                const std::size_t size = choices.below(4) == 0 ? 0 : choices.below(700);
                for (std::size_t k = 0; k < size; ++k) e.content.push_back(static_cast<char>(choices.next()));
                e.type = choices.below(2) == 0 ? vfs::ENTRY_FILE : vfs::ENTRY_COMPRESSED;
                break;
            }
            case Edit::Delete:
                e.path = pick_existing(choices, before);
                break;
            case Edit::Rename:
                e.path = pick_existing(choices, before);
                e.target = pick_place(choices, before);
                break;
        }
        edits.push_back(std::move(e));
    }
    return edits;
}

// Applies the edits to the editor and to the expected views, in order; the expected
// views hold, for every path whose view an edit settles, what it must be.
// Puts and renames make the missing directories above the path they write.
void make_parents(const std::string& path, std::map<std::string, std::string>& expected) {
    const std::size_t depth = names_of(path).size();
    for (auto& [other, view] : expected) {
        if (names_of(other).size() < depth && is_at_or_below(path, other)) view = "dir";
    }
}

void apply(vfs::ArchiveEditor& editor, const std::vector<Edit>& edits, std::map<std::string, std::string>& expected) {
    for (Edit e : edits) {
        e.path = canonical(e.path);
        e.target = canonical(e.target);
        static const char* const kinds[] = {"put", "delete", "rename"};
        story += std::string(" ") + kinds[e.kind] + " '" + e.path + "' '" + e.target + "' (" +
                 std::to_string(e.content.size()) + " bytes);";
        switch (e.kind) {
            case Edit::Put:
                editor.put_file(e.path, e.type, std::make_shared<vfs::MemoryEntryData>(
                                                     std::vector<std::uint8_t>(e.content.begin(), e.content.end())));
                make_parents(e.path, expected);
                // Lookups read a file's data as a table when a path goes on below it: what
                // they find there now depends on the new bytes.
                for (auto it = expected.begin(); it != expected.end();) {
                    const bool below = it->first != e.path && is_at_or_below(it->first, e.path);
                    it = below ? expected.erase(it) : std::next(it);
                }
                expected[e.path] = "file:" + std::to_string(e.type) + ":" + e.content;
                break;
            case Edit::Delete:
                editor.remove(e.path);
                for (auto& [path, view] : expected) {
                    if (is_at_or_below(path, e.path)) view = "none";
                }
                expected[e.path] = "none";
                break;
            case Edit::Rename: {
                editor.rename(e.path, e.target);
                std::map<std::string, std::string> moved;
                const std::size_t depth = names_of(e.path).size();
                for (auto& [path, view] : expected) {
                    if (!is_at_or_below(path, e.path)) continue;
                    std::string rest;
                    const auto names = names_of(path);
                    for (std::size_t i = depth; i < names.size(); ++i) rest = join(rest, std::string(names[i]));
                    // A lookup that failed may have failed above the moved entry, in a
                    // table the change rewrites: what the new path gives is then not known.
                    if (view != "damaged") moved[rest.empty() ? e.target : join(e.target, rest)] = view;
                    view = "none";
                }
                make_parents(e.target, expected);
                for (auto& [path, view] : moved) expected[path] = view;
                break;
            }
        }
    }
}

// The editor finds what readers find: the same record, or nothing, for every listed
// path whose lookup readers complete (not one through damaged data, nor one that goes on
// below a file, which readers take as a table and the editor refuses).
void require_same_lookups(const vfs::ArchiveEditor& editor, const Snapshot& before) {
    for (const auto& [path, view] : before.views) {
        if (view == "damaged") continue;
        std::optional<vfs::DirEntry> found;
        try {
            found = editor.find(path);
        } catch (const vfs::EditError&) {
            continue;
        }
        require(found.has_value() == (view != "none"), "the editor finds what readers find:", path);
        if (found) require((found->type == vfs::ENTRY_DIRECTORY) == (view == "dir"), "the same kind:", path);
    }
}

// Whether `bytes` read, for every path of `views`, as `views` says.
bool reads_as(const std::string& bytes, const std::map<std::string, std::string>& views) {
    std::unique_ptr<vfs::VfsArchive> archive;
    try {
        archive = vfs::open_archive(std::make_unique<vfs::MemorySource>(bytes));
    } catch (const vfs::OpenError&) {
        return false;
    }
    for (const auto& [path, view] : views) {
        if (view_of(*archive, path) != view) return false;
    }
    return true;
}

// The same edits again, with the disk stopped after `budget` steps (the last write torn
// or not) and the power lost at random; then recovery. The archive must read exactly as
// before the change or exactly as after it, with no journal left.
void crash_and_recover(const std::string& bytes, const std::vector<Edit>& edits, long budget, bool tear,
                       unsigned seed, const std::map<std::string, std::string>& old_views,
                       const std::map<std::string, std::string>& new_views) {
    FaultDisk disk(ARCHIVE, bytes);
    disk.budget = budget;
    disk.tear = tear;
    try {
        Handles handles(disk);
        vfs::ArchiveEditor editor(*handles.opened, *handles.place);
        std::map<std::string, std::string> ignored;
        const std::string told = story;
        apply(editor, edits, ignored);
        story = told + " stopped after step " + std::to_string(budget) + (tear ? ", torn" : "");
        editor.commit();
    } catch (const vfs::EditError&) {
    }
    FaultDisk after = disk.power_loss(FaultDisk::Loss::Random, seed);
    Handles handles(after);
    const auto recovery = vfs::RollbackJournal::recover(*handles.opened, *handles.place);
    require(recovery != vfs::RollbackJournal::Recovery::Failed && recovery != vfs::RollbackJournal::Recovery::Damaged,
            "recovery after a crash succeeds");
    require(!after.exists(JOURNAL), "recovery leaves no journal");
    require(reads_as(after.bytes(ARCHIVE), old_views) || reads_as(after.bytes(ARCHIVE), new_views),
            "after a crash and recovery the archive reads as before or as after the change");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string bytes(reinterpret_cast<const char*>(data), size);
    std::unique_ptr<vfs::VfsArchive> archive;
    try {
        archive = vfs::open_archive(std::make_unique<vfs::MemorySource>(bytes));
    } catch (const vfs::OpenError&) {
        return 0;
    }
    // The disk in memory holds the whole archive, and a change may add blocks: archives
    // of larger blocks would grow past the fuzzer's memory limit.
    if (archive->block_size() > MAX_BLOCK_SIZE) return 0;
    const Snapshot before(*archive, size);
    Choices choices(hash_of(data, size));
    const bool compact = choices.below(5) == 0;
    story = compact ? " compact" : "";
    const std::vector<Edit> edits = compact ? std::vector<Edit>{} : choose_edits(choices, before);

    // What every path must read as afterwards: as before, but where an edit says.
    std::map<std::string, std::string> expected = before.views;
    FaultDisk disk(ARCHIVE, bytes);
    std::string result;
    try {
        Handles handles(disk);
        vfs::ArchiveEditor editor(*handles.opened, *handles.place);
        require_same_lookups(editor, before);
        if (compact) {
            editor.write_compacted([&](const std::uint8_t* out, std::size_t count) {
                result.append(reinterpret_cast<const char*>(out), count);
                return true;
            });
        } else {
            apply(editor, edits, expected);
            editor.commit();
            result = disk.bytes(ARCHIVE);
        }
    } catch (const vfs::EditError&) {
        require(disk.bytes(ARCHIVE) == bytes, "a refused change leaves the archive alone");
        require(!disk.exists(JOURNAL), "a refused change leaves no journal");
        return 0;
    }
    require(!disk.exists(JOURNAL), "a committed change leaves no journal");
    if (!compact && disk.steps > 0 && choices.below(4) == 0) {
        const long budget = static_cast<long>(choices.below(static_cast<std::size_t>(disk.steps)));
        crash_and_recover(bytes, edits, budget, choices.below(2) == 0, static_cast<unsigned>(choices.next()),
                          before.views, expected);
    }

    std::unique_ptr<vfs::VfsArchive> after;
    try {
        after = vfs::open_archive(std::make_unique<vfs::MemorySource>(result));
    } catch (const vfs::OpenError&) {
        require(false, "readers open the changed archive");
    }
    for (const auto& [path, view] : expected) {
        const std::string now = view_of(*after, path);
        if (now == view) continue;
        const auto was = before.views.find(path);
        require(false, "a path reads as expected after the change:",
                path + "\n was " + (was == before.views.end() ? std::string("-") : shown(was->second)) +
                    "\n expected " + shown(view) + "\n now " + shown(now));
    }
    return 0;
}
