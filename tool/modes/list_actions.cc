/*
 * Prints one listing line per entry: the bare path (escaped, or raw and NUL-ended), the path after
 * fixed-width columns when verbose, or a JSON Lines object when json_archive is set. Files whose
 * data is read get an output from create_file: a CountingFile, or with the checksum a HashingFile
 * that feeds the shared hash_. file_done or file_failed then writes the file's line. Rows with
 * columns also add into totals_, which finish prints only after a header was printed. Blocks are
 * stored bytes divided by block_size, rounded up, and JSON rows also count runs by following the
 * archive's block chain.
 */
#include "modes/list_actions.h"

#include <cstdio>

#include "modes/counting_file.h"

namespace morvask {

namespace {

// Unknown types show as "?" rather than failing, so an odd record still gets a row.
const char* type_name(std::uint32_t type) {
    switch (type) {
        case vfs::ENTRY_DIRECTORY:
            return "dir";
        case vfs::ENTRY_FILE:
            return "stored";
        case vfs::ENTRY_COMPRESSED:
            return "zlib";
        default:
            return "?";
    }
}

}  // namespace

std::string ListActions::escaped(const std::string& name) { return escape_controls(name, true); }

void ListActions::print_path(const std::string& path) {
    // Raw names are not escaped; the NUL keeps names that contain newlines apart.
    if (settings_.null_terminated) {
        out_.write(path.data(), path.size() + 1);  // with the string's terminating NUL
    } else {
        out_.print(escaped(path) + "\n");
    }
}

bool ListActions::is_table() const {
    // Only the verbose plain-text form gets a header and totals; the NUL-ended and JSON forms stay
    // one name or object per record.
    return settings_.verbose > 0 && !settings_.null_terminated && settings_.json_archive == nullptr;
}

void ListActions::print_header() {
    header_printed_ = true;
    // 96 bytes hold the longest header, whose fields and spaces come to 48 characters.
    char header[96];
    if (settings_.verbose >= 2) {
        std::snprintf(header, sizeof header, "%-6s %12s %8s %12s  %s\n", "type", "stored", "blocks", "size", "path");
    } else {
        std::snprintf(header, sizeof header, "%-6s %12s %8s  %s\n", "type", "stored", "blocks", "path");
    }
    out_.print(header);
}

void ListActions::finish() {
    if (!header_printed_) return;
    // The singular is used for exactly 1: "1 file", but "0 files" and "3 folders".
    const auto count = [](std::uint64_t n, const char* one, const char* many) {
        return std::to_string(n) + " " + (n == 1 ? one : many);
    };
    const std::string what = count(totals_.files, "file", "files") + ", " + count(totals_.folders, "folder", "folders");
    char row[160];
    const auto stored = static_cast<unsigned long long>(totals_.stored);
    const auto blocks = static_cast<unsigned long long>(totals_.blocks);
    if (settings_.verbose >= 2) {
        // "?" once any row's size was unknown, since count_row then clears size_known.
        const std::string size = totals_.size_known ? std::to_string(totals_.size) : "?";
        std::snprintf(row, sizeof row, "%-6s %12llu %8llu %12s  %s\n", "total", stored, blocks, size.c_str(),
                      what.c_str());
    } else {
        std::snprintf(row, sizeof row, "%-6s %12llu %8llu  %s\n", "total", stored, blocks, what.c_str());
    }
    out_.print(row);
}

std::string ListActions::RealSize::text() const {
    switch (kind) {
        case Kind::Known: return std::to_string(bytes);
        case Kind::Unknown: return "?";
        default: return "-";
    }
}

// The row goes into the totals: a file's real size only where the rows show it.
void ListActions::count_row(std::uint32_t stored, RealSize real_size, bool folder) {
    totals_.stored += stored;
    totals_.blocks += blocks_of(stored);
    // A row is a folder exactly when its path ends in '/', which directory() appends.
    ++(folder ? totals_.folders : totals_.files);
    // A None size (a directory, or a compressed file not read) neither adds to the total nor
    // clears size_known.
    if (real_size.kind == RealSize::Kind::Unknown) totals_.size_known = false;
    if (real_size.kind == RealSize::Kind::Known) totals_.size += real_size.bytes;
}

void ListActions::print_row(const char* type, std::uint32_t stored, RealSize real_size, const std::string& path) {
    // The plain listing has no columns and counts nothing, and since no header is printed, finish
    // prints nothing either.
    if (settings_.verbose == 0) {
        print_path(path);
        return;
    }
    if (is_table() && !header_printed_) print_header();
    // Rows are counted even when no header is printed (NUL-ended), though finish prints totals
    // only after a header.
    count_row(stored, real_size, !path.empty() && path.back() == '/');
    const std::uint64_t blocks = blocks_of(stored);
    const std::string real_text = real_size.text();
    char row[96];
    if (settings_.verbose >= 2) {
        // The real size is printed as text, so it can be a number, "?" or "-".
        std::snprintf(row, sizeof row, "%-6s %12u %8llu %12s  ", type, stored, static_cast<unsigned long long>(blocks),
                      real_text.c_str());
    } else {
        std::snprintf(row, sizeof row, "%-6s %12u %8llu  ", type, stored, static_cast<unsigned long long>(blocks));
    }
    out_.print(row);
    print_path(path);
}

void ListActions::directory(const std::string& path, const vfs::DirEntry& record) {
    if (settings_.json_archive) {
        // Directories carry no size or checksum (sized false), but their first_block still gives
        // runs.
        print_json(path, {"dir", record.size, record.first_block, true, false, std::nullopt, {}});
        return;
    }
    // A default RealSize is Kind::None and shows as '-'.
    print_row("dir", record.size, {}, path + "/");
}

namespace {

// A file's content on its way to the checksum.
class HashingFile final : public vfs::StreamFile {
public:
    HashingFile(Sha256& hash, bool& valid) : hash_(hash), valid_(valid) {}

protected:
    bool take(const void* data, std::size_t size) override {
        // Every byte goes to the hash and none is kept, so hashing holds no buffer.
        hash_.update(data, size);
        return true;
    }
    bool cut(std::uint64_t size) override {
        // Only a file that then fails is cut back; its digest is never shown.
        if (size != written()) valid_ = false;
        return true;
    }

private:
    Sha256& hash_;
    bool& valid_;
};

}  // namespace

std::unique_ptr<vfs::File> ListActions::create_file(const std::string&, Message) {
    if (!settings_.checksum) return std::make_unique<CountingFile>();
    // One digest serves the file being read: it is reset here and read in file_done, so files are
    // created and finished one at a time.
    hash_ = Sha256();
    hash_valid_ = true;
    return std::make_unique<HashingFile>(hash_, hash_valid_);
}

void ListActions::file_done(const std::string& path, const vfs::DirEntry& entry, std::uint64_t size) {
    if (settings_.json_archive) {
        std::string digest;
        // The digest is shown only if the output was never cut back; otherwise it stays empty and
        // prints as null.
        if (settings_.checksum && hash_valid_) digest = hash_.hex_digest();
        print_json(path, {type_name(entry.type), entry.size, entry.first_block, false, true, size, digest});
        return;
    }
    // The real size is the byte count written to the output, i.e. the content as extracted.
    print_row(type_name(entry.type), entry.size, {RealSize::Kind::Known, size}, path);
}

void ListActions::file_failed(const std::string& path, const vfs::DirEntry& entry) {
    if (settings_.json_archive) {
        print_json(path, {type_name(entry.type), entry.size, entry.first_block, false, true, std::nullopt, {}});
        return;
    }
    // An Unknown size prints '?' and clears the totals' size_known.
    print_row(type_name(entry.type), entry.size, {RealSize::Kind::Unknown, 0}, path);
}

void ListActions::file_listed(const std::string& path, const vfs::DirEntry& record,
                              const std::optional<vfs::DirEntry>& target) {
    // When the lookup found another entry, that entry's type, size and blocks are shown, under
    // this record's path.
    const vfs::DirEntry& shown = target ? *target : record;
    if (settings_.json_archive) {
        print_json(path, {type_name(shown.type), shown.size, shown.first_block, false, false, std::nullopt, {}});
        return;
    }
    // A stored file's real size is its stored size; a compressed one's is not read here.
    const RealSize real = shown.type == vfs::ENTRY_FILE ? RealSize{RealSize::Kind::Known, shown.size} : RealSize{};
    print_row(type_name(shown.type), shown.size, real, path);
}

std::uint64_t ListActions::blocks_of(std::uint32_t stored) const {
    // Rounds up, in 64 bits so that stored + block_size - 1 cannot overflow. With block_size 512,
    // 51 bytes take 1 block, 1024 bytes take 2, and 0 bytes take 0. A block_size of 0 gives 0
    // blocks for any size.
    return settings_.block_size == 0 ? 0 : (std::uint64_t{stored} + settings_.block_size - 1) / settings_.block_size;
}

namespace {

// The runs of consecutive blocks that `blocks` blocks of the chain from `first` lie in,
// or nothing when the chain breaks first. Bounded by the blocks the archive holds.
std::optional<std::uint64_t> count_runs(const vfs::VfsArchive& archive, std::uint32_t first, std::uint64_t blocks) {
    // No blocks means no runs, so the answer is 0 even when first is 0.
    if (blocks == 0) return 0;
    // Block numbers start at 1, so 0 and any number past block_count end the chain, as they do
    // inside the loop.
    if (first == 0 || first > archive.block_count() || !archive.holds_blocks(blocks)) return std::nullopt;
    std::uint64_t runs = 1;
    std::uint32_t block = first;
    for (std::uint64_t i = 1; i < blocks; ++i) {
        const std::uint32_t next = archive.next_block(block);
        if (next == 0 || next > archive.block_count()) return std::nullopt;
        // A step to anything but the next number starts a new run: the chain 5, 6, 9, 10 gives 2
        // runs.
        if (next != block + 1) ++runs;
        block = next;
    }
    return runs;
}

void append_number(std::string& out, const std::optional<std::uint64_t>& value) {
    // A missing value prints as JSON null.
    out += value ? std::to_string(*value) : "null";
}

// The length of the valid UTF-8 sequence at text[i], or 0 if none starts there.
std::size_t utf8_sequence(std::string_view text, std::size_t i) {
    const auto byte = [&](std::size_t at) { return static_cast<unsigned char>(text[at]); };
    const unsigned char lead = byte(i);
    std::size_t length = 0;
    // Some leads narrow the second byte's range to rule out overlong forms and code points past
    // U+10FFFF: after E0 it must be A0..BF, after F0 90..BF, after F4 80..8F.
    unsigned char low = 0x80, high = 0xBF;  // the second byte's range
    // C0 and C1 are left out, since they could begin only overlong two-byte forms; F5 and above
    // fall to the else branch.
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        if (lead == 0xE0) low = 0xA0;
        if (lead == 0xED) high = 0x9F;  // no UTF-16 surrogates
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        if (lead == 0xF0) low = 0x90;
        if (lead == 0xF4) high = 0x8F;
    } else {
        return 0;
    }
    // A sequence cut off by the end of the text is not valid.
    if (i + length > text.size()) return 0;
    if (byte(i + 1) < low || byte(i + 1) > high) return 0;
    // The third and fourth bytes are plain continuation bytes, 80..BF.
    for (std::size_t k = 2; k < length; ++k) {
        if (byte(i + k) < 0x80 || byte(i + k) > 0xBF) return 0;
    }
    return length;
}

}  // namespace

std::string ListActions::json_string(std::string_view text) {
    std::string out = "\"";
    for (std::size_t i = 0; i < text.size();) {
        const auto c = static_cast<unsigned char>(text[i]);
        char escape[8];
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
            ++i;
        } else if (c < 0x20 || c == 0x7F) {
            std::snprintf(escape, sizeof escape, "\\u%04x", c);
            out += escape;
            ++i;
        } else if (c < 0x80) {
            out += static_cast<char>(c);
            ++i;
        } else if (const std::size_t length = utf8_sequence(text, i)) {
            out.append(text.substr(i, length));
            i += length;
        } else {
            std::snprintf(escape, sizeof escape, "\\udc%02x", c);
            out += escape;
            ++i;
        }
    }
    return out + '"';
}

void ListActions::print_json(const std::string& path, const Row& row) {
    const std::uint64_t blocks = blocks_of(row.stored);
    // Fields come in a fixed order: path, type, stored, blocks, runs, then size and sha256 when
    // they are shown.
    std::string line = "{\"path\":" + json_string(path) + ",\"type\":\"" + row.type +
                       "\",\"stored\":" + std::to_string(row.stored) + ",\"blocks\":" + std::to_string(blocks) +
                       ",\"runs\":";
    // json_archive is non-null here, since each caller reaches print_json only after checking it.
    append_number(line, count_runs(*settings_.json_archive, row.first_block, blocks));
    // Only rows of files that were read (sized) carry size, and only with -vv or the checksum;
    // listed-only files and directories have no size field.
    if (row.sized && (settings_.verbose >= 2 || settings_.checksum)) {
        line += ",\"size\":";
        append_number(line, row.size);
    }
    if (row.sized && settings_.checksum) {
        line += ",\"sha256\":";
        // An empty digest, from a failed or cut-back file, prints as null.
        line += row.sha256.empty() ? "null" : "\"" + row.sha256 + "\"";
    }
    out_.print(line + "}\n");
}

}  // namespace morvask
