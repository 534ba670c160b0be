// PackSource: reads the folder to be packed into the tree an ArchiveWriter lays out, and
// a catalogue of where each entry comes from.
//
// Sub-folders become directories and regular files files, recursively. Symbolic links,
// devices, FIFOs and sockets are skipped with a warning; when following links, a link
// counts as what it points to. Entries whose identity is excluded (the archive being
// written and its scratch files) are skipped silently, whatever their names.
//
// Throws PackFailure naming the entry: a folder or file that cannot be examined or
// listed, a name an archive cannot hold (see vfs::ArchiveWriter::name_problem, and on
// Windows names the active code page cannot write), a followed link that leads back into
// a folder being packed or nowhere.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "host/pack_host.h"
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
};

struct PackSource {
    std::vector<vfs::TreeEntry> root;  // the folder's entries, each directory's sorted by name bytes
    std::vector<SourceItem> items;     // in the order a reader visits the entries

    using Warning = std::function<void(const std::string& display_path, const std::string& message)>;

    // `folder` as the user gave it, in bytes (see pack_host::path_from_bytes).
    static PackSource read(const std::string& folder, bool follow_links,
                           const std::vector<pack_host::FileIdentity>& excluded, const Warning& warn);
};

}  // namespace morvask
