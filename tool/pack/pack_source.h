// PackSource: reads the folder to be packed into the tree an ArchiveWriter lays out, and
// a catalogue of where each entry comes from.
//
// Sub-folders become directories and regular files files, recursively. Symbolic links,
// devices, FIFOs and sockets are skipped with a warning; when following links, a link
// counts as what it points to. The archive being written, where it lies inside the
// folder under its own name, and the packer's own files beside it (see
// PackOutput) are skipped: the first silently, a temporary left by a killed run with a
// warning.
//
// The readers' limits are checked while the folder is read, so that a tree that breaks
// them (however many paths followed links make of it) is refused as soon as one entry
// does: a path over 1023 bytes or 40 levels, and an archive whose blocks would reach
// 2 GiB (without allow_large) or number more than 2^32 - 1. So is a tree of more than
// Limits::max_entries files and folders, with or without allow_large, and one where a
// folder is reached by more than Limits::max_paths_per_folder paths.
//
// Throws PackFailure naming the entry: a folder or file that cannot be examined or
// listed, names an archive cannot hold (all of them found first) (see vfs::ArchiveWriter::name_problem, and on
// Windows names the active code page cannot write), a followed link that leads back into
// a folder being packed or nowhere, a file that is the archive being written under
// another name, a limit broken.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "host/host.h"
#include "report/messages.h"
#include "tree_entry.h"

namespace morvask {

// Where one entry of the tree comes from; TreeEntry::id is its index in the catalogue.
struct SourceItem {
    // The path as the host reaches it, kept in its native form: a std::filesystem::path
    // also keeps its parsed components, several times the memory for every entry.
    std::filesystem::path::string_type native_path;
    std::filesystem::path path() const { return native_path; }
    std::string display;         // as messages name it: the folder as given, then the names
    bool is_directory = false;
    std::uint64_t source_size = 0;  // files: bytes when the folder was read
    // Filled in by the packer: how the file is stored, and where its data waits.
    std::uint32_t type = 0;
    std::uint64_t stored_size = 0;
    std::uint64_t stage_offset = 0;
    // Files: what the listing found, which the file opened later must still be.
    std::optional<host::FileIdentity> identity;
    bool followed = false;  // links were followed to find it
    bool store_as_is = false;  // files: stored without compression whatever the settings
    // Files: the folder whose listing found it, through which it is opened again; none
    // for a file named on its own (opened by its path).
    std::shared_ptr<const host::ListedFolder> folder;
};

// The file `item` names, opened for reading if it is still the regular file of the size
// the listing found, reached through the folders the listing found (see
// host::ListedFolder and host::HostFile::open_listed). Throws PackFailure "file changed
// while being packed" when something else has taken its place or that of a folder on the
// way, "cannot open file" otherwise.
std::unique_ptr<host::HostFile> open_source_file(const SourceItem& item);

// For a file the listing found empty, which no copy reads: opens it as open_source_file
// does and reads it, in case it has data now (or, like many files of /proc, always had
// some without a size). Throws PackFailure "file changed while being packed" if it has.
void check_still_empty(const SourceItem& item);

// The archive being written and the packer's files beside it: what the reading of the
// folder must not take for the user's files.
struct PackOutput {
    std::filesystem::path target;                 // the archive's path
    std::string display;                          // the archive's path as messages name it
    std::optional<host::FileIdentity> archive;    // the archive already there, if any
    std::optional<host::FileIdentity> folder;     // the folder it lies in
    std::vector<host::FileIdentity> own_files;    // the file that will replace it, the scratch file
};

// What the user filters: which entries stay out of the archive and which files are
// stored without compression, by their paths in the archive ('/'-joined names below the
// folder packed, after `inside`). Either may be empty: nothing left out, nothing stored.
struct PackFilters {
    std::function<bool(std::string_view path, bool is_directory)> excluded;  // a folder with all below it
    std::function<bool(std::string_view path)> stored;
    std::string inside;  // the path the folder packed has in the archive ("" for the root)
    // Names an archive cannot hold are left out (with all below them), each reported as
    // a warning, instead of refusing the tree.
    bool leave_out_unstorable = false;
};

struct PackSource {
    std::vector<vfs::TreeEntry> root;  // the folder's entries, each directory's sorted by name bytes
    std::vector<SourceItem> items;     // in the order a reader visits the entries
    std::uint64_t left_out = 0;        // names an archive cannot hold, left out as asked

    // An entry left out: its path as messages name it, why (one of the table's Skipped
    // messages) and the message's argument, if it has one.
    using Warning = std::function<void(const std::string& display_path, Message message, const std::string& argument)>;

    // The limits of the archive being made, checked while the folder is read.
    struct Limits {
        std::uint32_t block_size = 4096;
        bool allow_large = false;
        bool stored = false;  // files are stored as they are (their blocks count too)
        // Files and folders read in all, whatever else allows: followed links that fan
        // out without a loop make a small folder list without end (2^30 paths from 31
        // folders), and every entry read takes memory before anything is written.
        std::uint64_t max_entries = std::uint64_t{1} << 20;
        // Paths by which one folder may be reached (through followed links, or a bind
        // mount), each packing a copy of it: links that fan out reach a folder 2^k times
        // k levels down, and long before the bound on entries, its copies' tables alone
        // reach 2 GiB.
        std::uint32_t max_paths_per_folder = 16;
    };


    // Called before each sub-folder is read with the catalogue so far (entries are only
    // ever added at its end), so that work on it can begin while the folder is read.
    using Progress = std::function<void(std::vector<SourceItem>& items)>;

    // `folder` as the user gave it, in bytes (see host::path_from_bytes). Names an
    // archive cannot hold are all found before the refusal: each is given to `warn`
    // (with the writer's message), in path order, and the failure is Message::BadNames
    // naming the folder. With filters.leave_out_unstorable they are given to `warn` as
    // Message::SkippedUnstorable instead, counted in `left_out`, and the rest is read.
    static PackSource read(const std::string& folder, bool follow_links, const PackOutput& output,
                           const Limits& limits, const Warning& warn, const PackFilters& filters = {},
                           const Progress& between_folders = {});
};

}  // namespace morvask
