#include "pack/pack.h"

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <iterator>
#include <memory>
#include <new>
#include <vector>

#include "archive_writer.h"
#include "pack/pack_compression.h"
#include "pack/pack_failure.h"
#include "pack/pack_progress.h"
#include "host/host.h"
#include "host/pack_disk.h"
#include "pack/pack_source.h"
#include "pack/pack_report.h"
#include "report/escape.h"

namespace morvask {

namespace fs = std::filesystem;
using host::HostFile;

namespace {

// The lines of -c -v: every entry in the order a reader visits them, a directory with
// '/' after its path, names escaped as listings show them.
void list_entries(const std::vector<vfs::TreeEntry>& entries, const std::string& parent, const std::string& mark,
                  std::vector<std::string>& lines) {
    for (const vfs::TreeEntry& entry : entries) {
        const std::string path = parent.empty() ? entry.name : parent + '/' + entry.name;
        lines.push_back(mark + escape_controls(path + (entry.is_directory() ? "/" : ""), true) + "\n");
        if (entry.is_directory()) list_entries(entry.children, path, mark, lines);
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

// The scratch file read front to back in large pieces. Staged files come out in the
// order the compression stage put them in, so one read serves many small ones.
class ScratchWindow {
public:
    static constexpr std::size_t WINDOW_SIZE = std::size_t{1} << 20;

    explicit ScratchWindow(const PackFile* scratch) : scratch_(scratch) {}

    // The `size` bytes (at most WINDOW_SIZE) at `offset` in the scratch file, valid until
    // the next call; nullptr when the scratch file does not give them.
    const std::uint8_t* bytes(std::uint64_t offset, std::size_t size) {
        if (scratch_ == nullptr || size > WINDOW_SIZE) return nullptr;
        if (!holds(offset, size)) fill(offset);
        return holds(offset, size) ? window_.data() + (offset - start_) : nullptr;
    }

private:
    bool holds(std::uint64_t offset, std::size_t size) const {
        return offset >= start_ && offset - start_ <= filled_ && size <= filled_ - (offset - start_);
    }

    void fill(std::uint64_t offset) {
        window_.resize(WINDOW_SIZE);
        start_ = offset;
        filled_ = scratch_->read_some_at(offset, window_.data(), WINDOW_SIZE);
    }

    const PackFile* scratch_;
    std::vector<std::uint8_t> window_;
    std::uint64_t start_ = 0;
    std::size_t filled_ = 0;
};

// Puts the archive into the pending output file, buffering the many small pieces (tables,
// padding, small files) and copying large files' data from where it waits, inside the
// host where it can. Files stored as they are show on the status line as they are copied
// (compressed ones did as they were compressed); each file counts into the summary.
class OutputSink final : public vfs::ArchiveSink {
public:
    OutputSink(PackFile& output, std::string output_name, const std::vector<SourceItem>& items, PackFile* scratch,
               PackProgress& progress)
        : output_(output),
          output_name_(std::move(output_name)),
          items_(items),
          scratch_(scratch),
          staged_(scratch),
          progress_(progress) {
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
        check_empty_files(id + 1);
        const SourceItem& item = items_[id];
        // Files stored as they are come from the source; compressed ones wait in the scratch file.
        const bool staged = scratch_ != nullptr && !item.store_as_is;
        progress_.file_written(item.source_size, size);
        if (!staged && size <= SMALL_FILE) {
            progress_.check_stop();
            read_small_file(item, static_cast<std::size_t>(size));
            // Empty files counted as done from the start.
            if (size > 0) progress_.file_done(size);
            return;
        }
        if (staged && size <= SMALL_FILE) {
            progress_.check_stop();
            append_staged(item, static_cast<std::size_t>(size));
            return;
        }
        flush();
        if (staged) {
            if (copy_in_pieces(output_, *scratch_, item.stage_offset, size, progress_, false) !=
                PackFile::CopyStatus::Copied) {
                fail_write();
            }
            return;
        }
        const std::unique_ptr<HostFile> file = open_source_file(item);
        const PackFile::CopyStatus status = copy_in_pieces(output_, *file, 0, size, progress_, true);
        const std::optional<std::uint64_t> now = file->size();
        if (status == PackFile::CopyStatus::SourceEnded || (status == PackFile::CopyStatus::Copied && now != size)) {
            throw PackFailure(item.display, Message::FileChanged);
        }
        if (status != PackFile::CopyStatus::Copied) fail_write();
        progress_.file_done(0);
    }

    // After the writer: the empty files after the last file with data.
    void finish() {
        check_empty_files(items_.size());
        flush();
    }

private:
    // Files listed empty have no data the writer asks for; each is read in its turn all
    // the same, as the files around it are, so that one that gained data since the
    // listing fails as they would rather than go into the archive empty.
    void check_empty_files(std::size_t before) {
        for (; next_empty_ < before; ++next_empty_) {
            const SourceItem& item = items_[next_empty_];
            if (!item.is_directory && item.source_size == 0) check_still_empty(item);
        }
    }

    void flush() {
        put(buffer_.data(), buffer_.size());
        buffer_.clear();
    }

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
        const std::size_t got = file->read_some_at(0, buffer_.data() + at, size + 1, size);
        buffer_.resize(at + std::min(got, size));
        if (got != size) throw PackFailure(item.display, Message::FileChanged);
    }

    // Appends a small staged file to the buffer out of the window over the scratch file,
    // rather than with a copy of its own: a copy call per file cost as much as the rest
    // of writing the archive.
    void append_staged(const SourceItem& item, std::size_t size) {
        const std::uint8_t* bytes = staged_.bytes(item.stage_offset, size);
        if (bytes == nullptr) fail_write();
        if (buffer_.size() + size > BUFFER_SIZE) flush();
        buffer_.insert(buffer_.end(), bytes, bytes + size);
    }

    void put(const std::uint8_t* data, std::size_t size) {
        if (size > 0 && !output_.write(data, size)) fail_write();
    }
    [[noreturn]] void fail_write() const { throw PackFailure(output_name_, Message::CannotWriteArchive); }

    PackFile& output_;
    std::string output_name_;
    const std::vector<SourceItem>& items_;
    PackFile* scratch_;
    ScratchWindow staged_;
    PackProgress& progress_;
    std::vector<std::uint8_t> buffer_;
    std::size_t next_empty_ = 0;  // items before it are checked, if empty
};

// What is at the archive's path may be replaced only if it is a regular file (or
// nothing): renaming over a device, a FIFO or a symbolic link would replace that thing
// itself, not write where it leads, and a folder cannot be replaced at all. Returns
// what is there: a regular file or nothing.
vfs::Disk::Status::Kind check_archive_path(PackDisk& disk, const fs::path& path, const std::string& display) {
    const vfs::Disk::Status::Kind kind = disk.status_of(path).kind;
    switch (kind) {
        case vfs::Disk::Status::Kind::Folder:
            throw PackFailure(display, Message::ArchiveIsFolder);
        case vfs::Disk::Status::Kind::Link:
            throw PackFailure(display, Message::ArchiveIsLink);
        case vfs::Disk::Status::Kind::Other:
            throw PackFailure(display, Message::ArchiveNotRegular);
        default:
            return kind;
    }
}

// Lays out the catalogued tree and writes it into `output`, once `compression` (none when
// storing) has compressed the rest of the files. Returns the archive's size.
std::uint64_t write_archive(const PackSettings& settings, PackSource& source, CompressionRun* compression, PackFile& output,
                   PackFile* scratch, const std::string& output_name, PackProgress& progress) {
    const vfs::ArchiveWriter::Options options{settings.block_size, settings.allow_large, true};
    if (settings.store) {
        for (SourceItem& item : source.items) {
            item.type = item.is_directory ? vfs::ENTRY_DIRECTORY : vfs::ENTRY_FILE;
            item.stored_size = item.source_size;
        }
    } else {
        // Names and paths are refused before the long work, sizes once they are known.
        const vfs::ArchiveWriter early(sized_tree(source.root, source.items, true), options);
        compression->finish(source.items);
    }
    const vfs::ArchiveWriter writer(sized_tree(std::move(source.root), source.items, false), options);
    OutputSink sink(output, output_name, source.items, scratch, progress);
    writer.write(sink);
    sink.finish();
    return writer.archive_size();
}

// The blocks' padding: each file's last block filled up.
std::uint64_t padding_of(const std::vector<SourceItem>& items, std::uint32_t block_size) {
    std::uint64_t padding = 0;
    for (const SourceItem& item : items) {
        const std::uint64_t tail = item.is_directory ? 0 : item.stored_size % block_size;
        if (tail != 0) padding += block_size - tail;
    }
    return padding;
}

// The warning for a block size far larger than the files, which makes the archive mostly
// padding: when the padding alone outweighs the files' data and the default block size
// would leave less. Empty when there is nothing to say.
std::string padding_warning(const std::vector<SourceItem>& items, std::uint32_t block_size) {
    constexpr std::uint32_t DEFAULT_BLOCK_SIZE = 4096;
    std::uint64_t data = 0;
    for (const SourceItem& item : items) data += item.is_directory ? 0 : item.stored_size;
    const std::uint64_t padding = padding_of(items, block_size);
    if (padding <= data || block_size <= DEFAULT_BLOCK_SIZE) return {};
    const auto mib = [](std::uint64_t bytes) {
        char text[32];
        std::snprintf(text, sizeof text, "%.1f", static_cast<double>(bytes) / (1 << 20));
        return std::string(text);
    };
    return message_with(Message::PaddingOutweighsData, {std::to_string(block_size), mib(padding), mib(data),
                                                         mib(padding_of(items, DEFAULT_BLOCK_SIZE))});
}

// The status line's work: every file's bytes, as read from the folder.
void start_progress(const std::vector<SourceItem>& items, PackProgress& progress) {
    std::uint64_t files = 0, bytes = 0, empty = 0;
    for (const SourceItem& item : items) {
        if (item.is_directory) continue;
        ++files;
        bytes += item.source_size;
        if (item.source_size == 0) ++empty;
    }
    progress.start(files, bytes, empty);
}

// Packs the folder; returns how many names an archive cannot hold were left out.
std::uint64_t pack(const PackSettings& settings, PackDisk& disk, PackReport& report, PackProgress& progress) {
    check_settings(settings);
    const fs::path output_path = host::path_from_bytes(settings.output);
    const std::string output_name = host::display_path(output_path);
    // What can never be replaced is said first: --force would not help.
    check_archive_path(disk, output_path, output_name);
    if (settings.refuse_existing && disk.status_of(output_path).kind != vfs::Disk::Status::Kind::Missing) {
        throw PackFailure(output_name, Message::ArchiveExists);
    }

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
    const PackSource::Limits limits{settings.block_size, settings.allow_large, settings.store};
    // Compressing begins while the folder is read: the workers take the files listed so
    // far between one folder and the next.
    std::unique_ptr<CompressionRun> compression;
    PackSource::Progress between_folders;
    if (!settings.store) {
        compression = std::make_unique<CompressionRun>(
            settings.level, CompressionStage::thread_count(settings.threads), *scratch, progress);
        between_folders = [&compression](std::vector<SourceItem>& items) { compression->more(items); };
    }
    PackFilters filters = settings.filters;
    filters.leave_out_unstorable = settings.skip_unstorable;
    PackSource source = PackSource::read(settings.source_dir, settings.follow, place, limits, report.warning(),
                                         filters, between_folders);
    report.print_skipped(settings.source_dir);
    progress.check_stop();
    std::vector<std::string> listing;
    if (settings.listing != nullptr) list_entries(source.root, std::string(), settings.listing_mark, listing);

    start_progress(source.items, progress);
    std::uint64_t archive_size = 0;
    try {
        archive_size = write_archive(settings, source, compression.get(), *output, scratch.get(), output_name, progress);
    } catch (const vfs::WriteError& e) {
        throw PackFailure(source.items.at(e.entry_id()).display, write_message(e.failure()));
    }
    // The summary's "out" is the archive as written, tables and padding included.
    if (settings.progress.summary != nullptr) settings.progress.summary->set_bytes_out(archive_size);
    // Checked again at the last moment: something may have taken the name meanwhile. An
    // interrupt that comes later finds the archive whole, in place.
    progress.check_stop();
    // An archive that replaces another is on the storage before it takes the name: a
    // power cut just after the rename then finds the new archive whole, not a name whose
    // data was still in memory and an old archive already gone. A new name replaces
    // nothing, and is spared the wait.
    const bool replacing = check_archive_path(disk, output_path, output_name) != vfs::Disk::Status::Kind::Missing;
    if (replacing && !output->flush_to_storage()) throw PackFailure(output_name, Message::CannotWriteArchive);
    // The archive replaced is held as a change in place holds it, until it is gone: not
    // while another run reads, mounts or changes it, and never with a journal of its own
    // left behind to be taken for the new archive's.
    std::unique_ptr<vfs::File> replaced;
    if (replacing) {
        const vfs::AccessFailure failure = disk.hold_for_replacing(settings.output, replaced);
        if (failure != vfs::AccessFailure::None) throw archive_access_failure(settings.output, failure);
    }
    if (!output->commit(std::move(replaced))) throw PackFailure(output_name, Message::CannotPutInPlace);
    // The old archive is gone only once the rename is durable: a power cut then finds
    // the new one.
    if (replacing && !output->flush_folder()) throw PackFailure(output_name, Message::NotConfirmed);
    for (const std::string& line : listing) std::fwrite(line.data(), 1, line.size(), settings.listing);
    const std::string padding = settings.quiet ? std::string() : padding_warning(source.items, settings.block_size);
    if (!padding.empty()) report.print(output_name, padding);
    return source.left_out;
}

}  // namespace

int pack_folder(const PackSettings& settings, std::FILE* diagnostics) {
    return pack_folder(settings, *make_pack_disk(), diagnostics);
}

int pack_folder(const PackSettings& settings, PackDisk& disk, std::FILE* diagnostics) {
    PackReport report(diagnostics, settings.quiet, settings.verbose);
    PackProgress progress(settings.progress);
    report.use_progress(&progress);
    int status = 1;
    try {
        const std::uint64_t left_out = pack(settings, disk, report, progress);
        status = 0;
        if (left_out > 0) {
            // The archive is in place, but without everything the folder holds.
            report.print(settings.source_dir,
                         message_with(Message::UnstorableLeftOut,
                                      {std::to_string(left_out) + (left_out == 1 ? " name" : " names")}));
            status = 1;
        }
    } catch (const PackInterrupted&) {
    } catch (const PackFailure& f) {
        // What an interrupt makes fail is no failure of its own.
        if (!progress.stop_requested()) {
            // Refused for its names: the way to pack the rest is said with the count.
            const bool names = f.message() == Message::BadNames && !settings.skip_unstorable;
            report.print(f.path(), names ? f.text() + "; " + option_text(Message::SkipUnstorableHint) : f.text());
        }
    } catch (const std::bad_alloc&) {
        report.print("", option_text(Message::OutOfMemory));
    } catch (const std::exception& e) {
        report.print("", e.what());
    }
    progress.clear();
    return status;
}

}  // namespace morvask
