// ListActions: one line per entry on standard output, in walk order: the '/'-joined
// path, directories ending in '/'. Verbose, a table: type (dir, stored, zlib), bytes in
// the archive, blocks, path; twice verbose, also each file's real size, which means
// reading and inflating the data. The table has a header line before its first row and
// ends with a line of totals (finish), neither when no entry is listed: "total", the bytes and blocks of all rows, the real size of
// the files (twice verbose; '?' when one could not be read), then "N files, M folders".
// Neither is printed in the plain listing, with NUL-ended names or as JSON. Names are printed safely: control bytes and
// backslashes escaped C-style; or raw, each ended by a NUL byte, for xargs -0.
//
// As JSON Lines (--json), one object per entry:
//   {"path":"maps/world.txt","type":"zlib","stored":51,"blocks":1,"runs":1,
//    "size":3003,"sha256":"..."}
// path without a trailing '/'; type "dir", "stored", "zlib" or "?"; stored: bytes in the
// archive; blocks: blocks they take; runs: separate runs of consecutive blocks they lie
// in (null when the chain breaks); size: real size, only when asked (-vv, or with the
// checksum), null for a file that cannot be read whole; sha256: the content's SHA-256
// in hex, only with the checksum, null likewise. Bytes of a path that are not part of
// valid UTF-8 are written as the escapes \udc80 ... \udcff (one per byte, as Python's
// "surrogateescape" reads them back), so every name comes back byte for byte.
#pragma once

#include <string>
#include <string_view>

#include "report/console.h"
#include "report/escape.h"
#include "vfs_archive.h"
#include "modes/entry_actions.h"
#include "modes/sha256.h"

namespace morvask {

class ListActions final : public EntryActions {
public:
    struct Settings {
        int verbose = 0;
        bool null_terminated = false;
        std::uint32_t block_size = 0;
        // JSON Lines; the archive whose block chains give the runs.
        const vfs::VfsArchive* json_archive = nullptr;
        bool checksum = false;         // with JSON: each file's SHA-256
    };

    ListActions(Console& out, Settings settings) : out_(out), settings_(settings) {}

    // After the last entry: the table's line of totals, if the listing is a table with
    // rows (its header line comes before the first row).
    void finish();

    bool reads_data() const override { return settings_.verbose >= 2 || settings_.checksum; }
    void directory(const std::string& path, const vfs::DirEntry& record) override;
    std::unique_ptr<vfs::File> create_file(const std::string& path, Message open_failure) override;
    void file_done(const std::string& path, const vfs::DirEntry& entry, std::uint64_t size) override;
    // A file whose data could not be read whole keeps its row, its real size shown as '?'.
    void file_failed(const std::string& path, const vfs::DirEntry& entry) override;
    void file_listed(const std::string& path, const vfs::DirEntry& record,
                     const std::optional<vfs::DirEntry>& target) override;

    // `name` with control bytes, bytes 0x7F and backslashes escaped C-style.
    static std::string escaped(const std::string& name);

    // `text` as a JSON string, quotes included; see above for bytes that are not UTF-8.
    static std::string json_string(std::string_view text);

private:
    struct Row {
        const char* type;
        std::uint32_t stored;
        std::uint32_t first_block;
        bool directory;
        bool sized;              // whether size and sha256 are shown
        std::optional<std::uint64_t> size;
        std::string sha256;      // empty: unknown
    };
    void print_json(const std::string& path, const Row& row);
    std::uint64_t blocks_of(std::uint32_t stored) const;
    // A row's real size: known, unknown because the file cannot be read whole ('?'), or
    // none at all (a directory, or a compressed file not read: '-').
    struct RealSize {
        enum class Kind { None, Unknown, Known } kind = Kind::None;
        std::uint64_t bytes = 0;
        std::string text() const;
    };
    void print_row(const char* type, std::uint32_t stored, RealSize real_size, const std::string& path);
    void count_row(std::uint32_t stored, RealSize real_size, bool folder);
    void print_path(const std::string& path);

    bool is_table() const;
    void print_header();

    Console& out_;
    Settings settings_;
    struct Totals {
        std::uint64_t stored = 0;
        std::uint64_t blocks = 0;
        std::uint64_t size = 0;
        bool size_known = true;
        std::uint64_t files = 0;
        std::uint64_t folders = 0;
    } totals_;
    bool header_printed_ = false;
    Sha256 hash_;             // of the file being read, with the checksum
    bool hash_valid_ = false;  // false once its output was cut back
};

}  // namespace morvask
