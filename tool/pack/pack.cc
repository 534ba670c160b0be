#include "pack/pack.h"

#include <algorithm>
#include <filesystem>
#include <iterator>
#include <memory>
#include <new>
#include <vector>

#include "archive_writer.h"
#include "pack/pack_compression.h"
#include "pack/pack_failure.h"
#include "host/host.h"
#include "host/pack_disk.h"
#include "pack/pack_source.h"
#include "report/escape.h"

namespace morvask {

namespace fs = std::filesystem;
using host::HostFile;

namespace {

// Paths come from the folder being packed and may hold any byte: their control bytes are
// escaped, as in the extractor's messages, so that no file name can drive the terminal.
void report(std::FILE* diagnostics, const std::string& path, const std::string& message) {
    const std::string line =
        "morvask: " + (path.empty() ? std::string() : escape_controls(path, false) + ": ") + message + "\n";
    std::fwrite(line.data(), 1, line.size(), diagnostics);
    std::fflush(diagnostics);
}

// Links and special files left out, by kind, for the one line that counts them.
class SkippedCount {
public:
    // Counts `message` if it is one of the kinds; false otherwise.
    bool count(Message message) {
        for (auto& [kind, number] : counts_) {
            if (kind == message) {
                ++number;
                return true;
            }
        }
        return false;
    }
    bool empty() const {
        return std::all_of(std::begin(counts_), std::end(counts_), [](const auto& c) { return c.second == 0; });
    }
    // "symbolic links 3, FIFOs 1": the kinds met, in the words of the table.
    std::string summary() const {
        std::string text;
        for (const auto& [kind, number] : counts_) {
            if (number == 0) continue;
            if (!text.empty()) text += ", ";
            text += message_with(plural(kind), {std::to_string(number)});
        }
        return text;
    }

private:
    static Message plural(Message kind) {
        switch (kind) {
            case Message::SkippedLink: return Message::SkippedLinks;
            case Message::SkippedDevice: return Message::SkippedDevices;
            case Message::SkippedFifo: return Message::SkippedFifos;
            case Message::SkippedSocket: return Message::SkippedSockets;
            default: return Message::SkippedOthers;
        }
    }
    std::pair<Message, std::uint64_t> counts_[5] = {{Message::SkippedLink, 0},
                                                    {Message::SkippedDevice, 0},
                                                    {Message::SkippedFifo, 0},
                                                    {Message::SkippedSocket, 0},
                                                    {Message::SkippedOther, 0}};
};

// The lines of -c -v: every entry in the order a reader visits them, a directory with
// '/' after its path, names escaped as listings show them.
void list_entries(const std::vector<vfs::TreeEntry>& entries, const std::string& parent,
                  std::vector<std::string>& lines) {
    for (const vfs::TreeEntry& entry : entries) {
        const std::string path = parent.empty() ? entry.name : parent + '/' + entry.name;
        lines.push_back(escape_controls(path + (entry.is_directory() ? "/" : ""), true) + "\n");
        if (entry.is_directory()) list_entries(entry.children, path, lines);
    }
}

void check_settings(const PackSettings& settings) {
    if (settings.output.empty()) throw PackFailure("", Message::NoArchiveToWrite);
    if (!settings.store && (settings.level < 1 || settings.level > 9)) {
        throw PackFailure(settings.output, Message::LevelOutOfRange);
    }
    if (settings.block_size < 1 || settings.block_size > 65536) {
        throw PackFailure(settings.output, Message::BlockSizeOutOfRange);
    }
}

// The tree with each file's form and size as it will be stored; with `unsized`, every
// file empty (to check names and paths before the sizes are known).
std::vector<vfs::TreeEntry> sized_tree(std::vector<vfs::TreeEntry> entries, const std::vector<SourceItem>& items,
                                       bool unsized) {
    for (vfs::TreeEntry& entry : entries) {
        if (entry.is_directory()) {
            entry.children = sized_tree(std::move(entry.children), items, unsized);
            continue;
        }
        const SourceItem& item = items[entry.id];
        entry.type = unsized ? vfs::ENTRY_FILE : item.type;
        entry.size = unsized ? 0 : item.stored_size;
    }
    return entries;
}

// Puts the archive into the pending output file, buffering the many small pieces (tables,
// padding) and copying file data from where it waits, inside the host where it can.
class OutputSink final : public vfs::ArchiveSink {
public:
    OutputSink(PackFile& output, std::string output_name, const std::vector<SourceItem>& items, PackFile* scratch)
        : output_(output), output_name_(std::move(output_name)), items_(items), scratch_(scratch) {
        buffer_.reserve(BUFFER_SIZE);
    }

    void write(const std::uint8_t* data, std::size_t size) override {
        if (buffer_.size() + size > BUFFER_SIZE) flush();
        if (size >= BUFFER_SIZE) {
            put(data, size);
        } else {
            buffer_.insert(buffer_.end(), data, data + size);
        }
    }

    void write_file_data(std::uint64_t id, std::uint64_t size) override {
        const SourceItem& item = items_[id];
        // Files stored as they are come from the source; compressed ones wait in the scratch file.
        const bool staged = scratch_ != nullptr && !item.store_as_is;
        if (!staged && size <= SMALL_FILE) {
            read_small_file(item, static_cast<std::size_t>(size));
            return;
        }
        flush();
        if (staged) {
            if (output_.append_from(*scratch_, item.stage_offset, size) != PackFile::CopyStatus::Copied) fail_write();
            return;
        }
        const std::unique_ptr<HostFile> file = open_source_file(item);
        const PackFile::CopyStatus status = output_.append_from(*file, 0, size);
        const std::optional<std::uint64_t> now = file->size();
        if (status == PackFile::CopyStatus::SourceEnded || (status == PackFile::CopyStatus::Copied && now != size)) {
            throw PackFailure(item.display, Message::FileChanged);
        }
        if (status != PackFile::CopyStatus::Copied) fail_write();
    }

    void flush() {
        put(buffer_.data(), buffer_.size());
        buffer_.clear();
    }

private:
    static constexpr std::size_t BUFFER_SIZE = std::size_t{1} << 20;
    // Stored files up to this size are read into the buffer, where they join the tables
    // and padding around them in one write, rather than copied on their own.
    static constexpr std::uint64_t SMALL_FILE = 64 * 1024;

    // Appends the whole of a small source file to the buffer. Asking for one byte more
    // than expected tells a file that grew from one that did not.
    void read_small_file(const SourceItem& item, std::size_t size) {
        const std::unique_ptr<HostFile> file = open_source_file(item);
        if (buffer_.size() + size + 1 > BUFFER_SIZE) flush();
        const std::size_t at = buffer_.size();
        buffer_.resize(at + size + 1);
        const std::size_t got = file->read_at(0, buffer_.data() + at, size + 1);
        buffer_.resize(at + std::min(got, size));
        if (got != size) throw PackFailure(item.display, Message::FileChanged);
    }

    void put(const std::uint8_t* data, std::size_t size) {
        if (size > 0 && !output_.write(data, size)) fail_write();
    }
    [[noreturn]] void fail_write() const { throw PackFailure(output_name_, Message::CannotWriteArchive); }

    PackFile& output_;
    std::string output_name_;
    const std::vector<SourceItem>& items_;
    PackFile* scratch_;
    std::vector<std::uint8_t> buffer_;
};

// What is at the archive's path may be replaced only if it is a regular file (or
// nothing): renaming over a device, a FIFO or a symbolic link would replace that thing
// itself, not write where it leads, and a folder cannot be replaced at all.
void check_archive_path(PackDisk& disk, const fs::path& path, const std::string& display) {
    switch (disk.status_of(path).kind) {
        case host::PathStatus::Kind::Folder:
            throw PackFailure(display, Message::ArchiveIsFolder);
        case host::PathStatus::Kind::SymbolicLink:
            throw PackFailure(display, Message::ArchiveIsLink);
        case host::PathStatus::Kind::Other:
            throw PackFailure(display, Message::ArchiveNotRegular);
        default:
            break;
    }
}

// Files that were empty when the folder was read have no data to copy: each is read
// once more, in case it has some now (or, like many files of /proc, always had some
// without a size).
void check_empty_files(const std::vector<SourceItem>& items) {
    for (const SourceItem& item : items) {
        if (item.is_directory || item.source_size != 0) continue;
        const std::unique_ptr<HostFile> file = open_source_file(item);
        char byte = 0;
        if (file->read_at(0, &byte, 1) != 0) throw PackFailure(item.display, Message::FileChanged);
    }
}

// Lays out the catalogued tree and writes it into `output`.
void write_archive(const PackSettings& settings, PackSource& source, PackFile& output, PackFile* scratch,
                   const std::string& output_name) {
    const vfs::ArchiveWriter::Options options{settings.block_size, settings.allow_large, true};
    if (settings.store) {
        for (SourceItem& item : source.items) {
            item.type = item.is_directory ? vfs::ENTRY_DIRECTORY : vfs::ENTRY_FILE;
            item.stored_size = item.source_size;
        }
    } else {
        // Names and paths are refused before the long work, sizes once they are known.
        const vfs::ArchiveWriter early(sized_tree(source.root, source.items, true), options);
        CompressionStage(settings.level, CompressionStage::thread_count(settings.threads)).run(source.items, *scratch);
    }
    check_empty_files(source.items);
    const vfs::ArchiveWriter writer(sized_tree(std::move(source.root), source.items, false), options);
    OutputSink sink(output, output_name, source.items, scratch);
    writer.write(sink);
    sink.flush();
}

void pack(const PackSettings& settings, PackDisk& disk, std::FILE* diagnostics) {
    check_settings(settings);
    const fs::path output_path = host::path_from_bytes(settings.output);
    const std::string output_name = host::display_path(output_path);
    if (settings.refuse_existing && disk.status_of(output_path).kind != host::PathStatus::Kind::Missing) {
        throw PackFailure(output_name, Message::ArchiveExists);
    }

    check_archive_path(disk, output_path, output_name);

    const std::unique_ptr<PackFile> output = disk.create_beside(output_path);
    if (!output) throw PackFailure(output_name, Message::CannotCreateArchive);
    std::unique_ptr<PackFile> scratch;
    if (!settings.store) {
        scratch = disk.create_scratch_beside(output_path);
        if (!scratch) throw PackFailure(output_name, Message::CannotCreateScratch);
    }

    // The archive, the file that will replace it and the scratch file may all lie inside
    // the folder: none of them is packed.
    PackOutput place{output_path, output_name, disk.status_of(output_path).identity,
                     disk.folder_identity(output_path.has_parent_path() ? output_path.parent_path() : fs::path(".")),
                     {}};
    for (const auto& identity : {output->identity(), scratch ? scratch->identity() : std::nullopt}) {
        if (identity) place.own_files.push_back(*identity);
    }
    SkippedCount skipped;
    const auto warn = [&](const std::string& path, Message message, const std::string& argument) {
        const bool kind = skipped.count(message);
        // Names an archive cannot hold are failures, shown however quiet the run.
        const bool failure = !kind && message != Message::SkippedLeftover;
        if (failure || (!settings.quiet && (!kind || settings.verbose))) {
            report(diagnostics, path, message_with(message, {argument}));
        }
    };
    const PackSource::Limits limits{settings.block_size, settings.allow_large, settings.store};
    PackSource source = PackSource::read(settings.source_dir, settings.follow, place, limits, warn, settings.filters);
    if (!settings.quiet && !settings.verbose && !skipped.empty()) {
        report(diagnostics, settings.source_dir, message_with(Message::SkippedSummary, {skipped.summary()}));
    }
    std::vector<std::string> listing;
    if (settings.listing != nullptr) list_entries(source.root, std::string(), listing);

    try {
        write_archive(settings, source, *output, scratch.get(), output_name);
    } catch (const vfs::WriteError& e) {
        throw PackFailure(source.items.at(e.entry_id()).display, write_message(e.failure()));
    }
    // Checked again at the last moment: something may have taken the name meanwhile.
    check_archive_path(disk, output_path, output_name);
    if (!output->commit()) throw PackFailure(output_name, Message::CannotPutInPlace);
    for (const std::string& line : listing) std::fwrite(line.data(), 1, line.size(), settings.listing);
}

}  // namespace

int pack_folder(const PackSettings& settings, std::FILE* diagnostics) {
    return pack_folder(settings, *make_pack_disk(), diagnostics);
}

int pack_folder(const PackSettings& settings, PackDisk& disk, std::FILE* diagnostics) {
    try {
        pack(settings, disk, diagnostics);
        return 0;
    } catch (const PackFailure& f) {
        report(diagnostics, f.path(), f.text());
    } catch (const std::bad_alloc&) {
        report(diagnostics, "", option_text(Message::OutOfMemory));
    } catch (const std::exception& e) {
        report(diagnostics, "", e.what());
    }
    return 1;
}

}  // namespace morvask
