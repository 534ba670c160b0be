#include "pack/update.h"

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <memory>
#include <atomic>
#include <exception>
#include <mutex>
#include <new>
#include <thread>
#include <unordered_set>
#include <utility>

#include "archive_access.h"
#include "archive_editor.h"
#include "archive_writer.h"
#include "chunk_compressor.h"
#include "file_content.h"
#include "host/host.h"
#include "host/pack_disk.h"
#include "host/threads.h"
#include "pack/pack.h"
#include "pack/pack_compression.h"
#include "pack/pack_failure.h"
#include "pack/pack_progress.h"
#include "pack/pack_report.h"
#include "pack/pack_source.h"
#include "report/escape.h"
#include "tree_walk.h"
#include "vfs_archive.h"

namespace morvask {

namespace fs = std::filesystem;
using host::HostFile;

PackFailure archive_access_failure(const std::string& path, vfs::AccessFailure failure) {
    switch (failure) {
        case vfs::AccessFailure::Busy:
            return PackFailure(path, Message::ArchiveBusy);
        case vfs::AccessFailure::CannotPutBack:
            return PackFailure(path, Message::JournalCannotWrite, {path});
        case vfs::AccessFailure::JournalDamaged:
            return PackFailure(path, Message::JournalDamaged, {path});
        case vfs::AccessFailure::ForeignJournal:
            return PackFailure(path, Message::JournalForeign, {host::journal_path(path)});
        default:
            return PackFailure(path, Message::CannotOpenForWriting);
    }
}

namespace {

constexpr std::size_t COMPARE_PIECE = std::size_t{1} << 20;

// The words of a refused or failed change.
std::string edit_text(const vfs::EditError& e) { return option_text(edit_message(e)); }

// The archive, locked and put back if an earlier run left it half changed.
vfs::ExclusiveArchive open_locked(vfs::Disk& disk, const std::string& path) {
    vfs::ExclusiveArchive opened = vfs::open_to_change(disk, path);
    if (!opened.file) throw archive_access_failure(path, opened.failure);
    return opened;
}

// A path as the archive stores it: names joined by '/'. Either separator separates, as
// in selection everywhere (no archive name holds a backslash), and "." names nothing.
std::string archive_path(const std::string& typed) {
    std::string path;
    std::size_t begin = 0;
    while (begin <= typed.size()) {
        std::size_t end = typed.find_first_of("/\\", begin);
        if (end == std::string::npos) end = typed.size();
        if (end > begin && typed.compare(begin, end - begin, ".") != 0) {
            if (!path.empty()) path += '/';
            path += typed.substr(begin, end - begin);
        }
        begin = end + 1;
    }
    return path;
}

// A size as a person reads it: bytes, KiB or MiB, one decimal.
std::string size_text(std::uint64_t bytes) {
    char text[64];
    if (bytes < 1024) {
        std::snprintf(text, sizeof text, "%llu bytes", static_cast<unsigned long long>(bytes));
    } else if (bytes < (std::uint64_t{1} << 20)) {
        std::snprintf(text, sizeof text, "%.1f KiB", static_cast<double>(bytes) / 1024);
    } else {
        std::snprintf(text, sizeof text, "%.1f MiB", static_cast<double>(bytes) / (1 << 20));
    }
    return text;
}

// After a change: one note when more than a quarter of the archive is blocks no entry
// uses (changes in place reuse only the room earlier changes freed), read from the
// archive as the change left it.
void note_unused_room(vfs::ExclusiveArchive& opened, const std::string& archive, PackReport& report,
                      const PackProgress& progress) {
    if (!progress.notes()) return;
    const vfs::ArchiveEditor::Usage usage = vfs::ArchiveEditor(*opened.file, *opened.journal).usage();
    if (usage.unused_bytes * 4 <= usage.file_size) return;
    report.print(archive, message_with(Message::UnusedRoom, {size_text(usage.unused_bytes), size_text(usage.file_size),
                                                             std::to_string(usage.unused_bytes * 100 / usage.file_size)}));
}

// A file on the disk as the data of an entry, read when the archive is written.
class DiskFileData final : public vfs::EntryData {
public:
    DiskFileData(const SourceItem& item) : item_(item) {}
    std::uint64_t size() const override { return item_.source_size; }
    // Never throws: the editor rolls the archive back when this fails.
    bool read(std::uint64_t offset, std::uint8_t* dest, std::size_t count) override {
        try {
            if (!file_) file_ = open_source_file(item_);
        } catch (const PackFailure&) {
            return false;
        }
        return file_->read_at(offset, dest, count);
    }

private:
    const SourceItem& item_;
    std::unique_ptr<HostFile> file_;
};

// A file's stored bytes as the compression stage left them in its scratch file.
class StagedData final : public vfs::EntryData {
public:
    StagedData(const PackFile& scratch, std::uint64_t offset, std::uint64_t size)
        : scratch_(scratch), offset_(offset), size_(size) {}
    std::uint64_t size() const override { return size_; }
    bool read(std::uint64_t offset, std::uint8_t* dest, std::size_t count) override {
        return offset <= size_ && count <= size_ - offset && scratch_.read_some_at(offset_ + offset, dest, count) == count;
    }

private:
    const PackFile& scratch_;
    std::uint64_t offset_;
    std::uint64_t size_;
};

// An entry's data as the commit reads it: an interrupt makes the next read fail, so that
// the editor rolls the archive back; with `counted`, each piece shows on the status line
// (files compressed before showed as they were compressed).
class WatchedData final : public vfs::EntryData {
public:
    WatchedData(std::shared_ptr<vfs::EntryData> data, PackProgress& progress, bool counted)
        : data_(std::move(data)), progress_(progress), counted_(counted) {}
    std::uint64_t size() const override { return data_->size(); }
    bool read(std::uint64_t offset, std::uint8_t* dest, std::size_t count) override {
        if (progress_.stop_requested() || !data_->read(offset, dest, count)) return false;
        if (counted_) {
            progress_.bytes_done(count);
            if (offset + count == data_->size()) progress_.file_done(0);
        }
        return true;
    }

private:
    std::shared_ptr<vfs::EntryData> data_;
    PackProgress& progress_;
    bool counted_;
};

class Updater {
    static constexpr std::size_t NOT_STAGED = static_cast<std::size_t>(-1);

    // A file to be put in the archive, in the order the walk found it.
    struct Put {
        std::string path;
        const SourceItem* item;
        std::uint32_t type;  // ENTRY_FILE or ENTRY_COMPRESSED; 0: as compression decides
        std::shared_ptr<vfs::EntryData> data;
        std::size_t staged;  // its place in staged_, or NOT_STAGED
        // A file of the archive's that may hold the same content: compared with the others
        // on every core before anything is written; the line of -v it gets if it differs.
        bool compared = false;
        std::size_t listed = 0;
        bool same = false;  // found to hold the entry's content: nothing to write
    };

public:
    Updater(vfs::Disk& disk, const UpdateSettings& settings, PackReport& report, PackProgress& progress)
        : disk_(disk), settings_(settings), report_(report), progress_(progress) {}

    void run() {
        vfs::ExclusiveArchive opened = open_locked(disk_, settings_.archive);
        reader_ = vfs::open_archive(disk_.reader_of(*opened.file));
        vfs::ArchiveEditor editor(*opened.file, *opened.journal, {settings_.allow_large});
        editor_ = &editor;
        if (settings_.paths.empty()) {
            add_folder(settings_.source_dir, std::string());
            synced_.emplace_back();
        } else {
            for (const std::string& typed : settings_.paths) add_path(typed);
        }
        if (settings_.sync) delete_what_is_gone();
        compare_files();
        for (Put& put : puts_) prepare(put);
        report_.print_skipped(settings_.source_dir);
        start_progress();
        compress_staged();
        std::vector<std::pair<std::uint64_t, std::uint64_t>> written;  // bytes read and stored, per file
        for (Put& put : puts_) {
            // A file listed empty has no data for the commit to read: it is read here, so
            // that one that gained data since the listing fails as any other file would.
            if (put.item->source_size == 0) check_still_empty(*put.item);
            written.emplace_back(put.item->source_size, put.data->size());
            put.data = std::make_shared<WatchedData>(std::move(put.data), progress_, put.staged == NOT_STAGED);
            put_file(put);
        }
        // An interrupt from here on makes the commit roll the archive back; one after the
        // commit finds the change whole.
        progress_.check_stop();
        const bool changing = editor.has_changes();
        editor.commit();
        for (const auto& [bytes_in, bytes_out] : written) progress_.file_written(bytes_in, bytes_out);
        print_listing();
        if (changing) note_unused_room(opened, settings_.archive, report_, progress_);
    }

private:
    // The archive is never taken for one of the user's files.
    PackOutput output() const {
        const fs::path path = host::path_from_bytes(settings_.archive);
        PackOutput place{path, settings_.archive, disk_.status(settings_.archive, false).identity, std::nullopt, {}};
        if (const auto followed = disk_.status(settings_.archive, true).identity) place.own_files.push_back(*followed);
        return place;
    }

    void add_path(const std::string& typed) {
        const std::string inside = archive_path(typed);
        const std::string on_disk = settings_.source_dir + "/" + inside;
        std::error_code error;
        const fs::file_status status = fs::status(host::reachable(host::path_from_bytes(on_disk)), error);
        if (fs::is_directory(status)) {
            if (!inside.empty()) make_directory(inside);
            add_folder(on_disk, inside);
        } else if (fs::is_regular_file(status)) {
            const std::size_t slash = inside.rfind('/');
            if (slash != std::string::npos) make_directory(inside.substr(0, slash));
            add_single_file(on_disk, inside);
        } else if (!settings_.sync || inside.empty() || !editor_->find(inside)) {
            throw PackFailure(on_disk, Message::NoSuchSource);
        }
        // With --sync, an entry whose file or folder is gone is deleted.
        synced_.push_back(inside);
    }

    // --sync: deletes every entry below the synced paths that the folder does not have
    // (and the filters do not leave out), listing each.
    void delete_what_is_gone() {
        GoneEntries gone(*this);
        vfs::walk_tree(*reader_, gone);
        gone.finish();
    }

    // The archive's entries as it was opened, met in a reader's order, sorted out for
    // --sync. A file gone from the folder is deleted; a folder gone is deleted with all
    // below it unless the filters leave out something there, which stays, with the
    // folders on its way.
    class GoneEntries final : public vfs::TreeVisitor {
    public:
        explicit GoneEntries(Updater& updater) : updater_(updater) {}

        bool include(const vfs::DirEntry& record, const std::string& path) override {
            // Only the first record of a name counts, as for lookups.
            if (!met_.insert(path).second) return false;
            const bool directory = record.type == vfs::ENTRY_DIRECTORY;
            if (below_replaced(path)) {
                gone_.push_back({path, directory});  // gone with the folder a file replaced
                return directory;
            }
            if (!updater_.synced(path)) return on_the_way(path);
            const PackFilters& filters = updater_.settings_.filters;
            if (filters.excluded && filters.excluded(path, directory)) {
                keep_folders_above(path);
                return false;
            }
            if (updater_.seen_.count(path) != 0) return directory;
            gone_.push_back({path, directory});
            return directory;
        }
        void enter_directory(const vfs::DirEntry&, const std::string&) override {}
        void file(const vfs::DirEntry&, const std::optional<vfs::DirEntry>&, const std::string&) override {}
        // An entry a reader cannot reach is no file of the folder's either: left alone.
        void failed(const std::string& path, std::exception_ptr) override { keep_folders_above(path + "/"); }

        // Deletes and lists what is gone: a folder with everything below it in one step.
        void finish() {
            std::string removed;  // the last folder removed
            for (const Gone& gone : gone_) {
                if (gone.directory && kept_.count(gone.path) != 0) continue;
                updater_.list('-', gone.directory ? gone.path + "/" : gone.path);
                if (below_replaced(gone.path) || (!removed.empty() && below(gone.path, removed))) continue;
                updater_.editor_->remove(gone.path);
                if (gone.directory) removed = gone.path;
            }
        }

    private:
        struct Gone {
            std::string path;
            bool directory;
        };

        static bool below(const std::string& path, const std::string& folder) {
            return path.size() > folder.size() && path.compare(0, folder.size(), folder) == 0 && path[folder.size()] == '/';
        }
        bool below_replaced(const std::string& path) const {
            for (const std::string& folder : updater_.replaced_folders_) {
                if (below(path, folder)) return true;
            }
            return false;
        }
        // A folder on the way to a synced path is entered.
        bool on_the_way(const std::string& path) const {
            for (const std::string& root : updater_.synced_) {
                if (below(root, path)) return true;
            }
            return false;
        }
        void keep_folders_above(const std::string& path) {
            for (std::size_t slash = path.find('/'); slash != std::string::npos; slash = path.find('/', slash + 1)) {
                kept_.insert(path.substr(0, slash));
            }
        }

        Updater& updater_;
        std::unordered_set<std::string> met_;
        std::vector<Gone> gone_;                // in the walk's order: a folder before what is below it
        std::unordered_set<std::string> kept_;  // folders that hold something the filters leave out
    };

    // Whether `path` is one of the synced paths or below one.
    bool synced(const std::string& path) const {
        for (const std::string& root : synced_) {
            if (root.empty() || path == root ||
                (path.size() > root.size() && path.compare(0, root.size(), root) == 0 && path[root.size()] == '/')) {
                return true;
            }
        }
        return false;
    }

    // The status line's work: the bytes of every file to write, as read from the folder.
    void start_progress() {
        std::uint64_t bytes = 0, empty = 0;
        for (const Put& put : puts_) {
            bytes += put.item->source_size;
            if (put.item->source_size == 0) ++empty;
        }
        progress_.start(puts_.size(), bytes, empty);
    }

    void add_folder(const std::string& folder, const std::string& inside) {
        const PackSource::Limits limits{editor_->block_size(), settings_.allow_large, settings_.store};
        PackFilters filters = settings_.filters;
        filters.inside = inside;
        sources_.push_back(
            std::make_unique<PackSource>(
                PackSource::read(folder, settings_.follow, output(), limits, report_.warning(), filters)));
        const PackSource& source = *sources_.back();
        add_entries(source.root, source.items, inside);
    }

    void add_single_file(const std::string& on_disk, const std::string& inside) {
        auto item = std::make_unique<SourceItem>();
        const fs::path path = host::reachable(host::path_from_bytes(on_disk));
        item->native_path = path.native();
        item->display = on_disk;
        std::error_code error;
        item->source_size = fs::file_size(path, error);
        if (error) throw PackFailure(on_disk, Message::CannotReadSourceFile);
        item->identity = host::identity_of(path, true);
        item->followed = true;
        if (settings_.filters.excluded && settings_.filters.excluded(inside, false)) return;
        item->store_as_is = settings_.filters.stored && settings_.filters.stored(inside);
        add_file(*item, inside);
        singles_.push_back(std::move(item));
    }

    void add_entries(const std::vector<vfs::TreeEntry>& entries, const std::vector<SourceItem>& items,
                     const std::string& inside) {
        for (const vfs::TreeEntry& entry : entries) {
            const std::string path = inside.empty() ? entry.name : inside + "/" + entry.name;
            if (entry.is_directory()) {
                make_directory(path);
                add_entries(entry.children, items, path);
            } else {
                add_file(items[entry.id], path);
            }
        }
    }

    // Makes `path` a directory with its parents, listing each one the archive did not hold.
    void make_directory(const std::string& path) {
        for (std::size_t end = path.find('/');; end = path.find('/', end + 1)) {
            const std::string parent = path.substr(0, end);
            const std::optional<vfs::DirEntry> existing = editor_->find(parent);
            if (existing && existing->type != vfs::ENTRY_DIRECTORY && settings_.sync) {
                // --sync: the folder replaces the file of its name.
                list('T', parent);
                editor_->remove(parent);
            } else if (!existing) {
                list('+', parent + "/");
            }
            seen_.insert(parent);
            if (end == std::string::npos) break;
        }
        editor_->make_directory(path);
    }

    // One line of -v, shown once the change is committed.
    void list(char mark, const std::string& path) {
        if (settings_.listing != nullptr) listing_.push_back(mark_line(mark, path));
    }
    static std::string mark_line(char mark, const std::string& path) {
        return std::string(1, mark) + " " + escape_controls(path, true) + "\n";
    }

    void print_listing() const {
        if (settings_.listing == nullptr) return;
        for (const std::string& line : listing_) std::fwrite(line.data(), 1, line.size(), settings_.listing);
        std::fflush(settings_.listing);
    }

    // A file to be written at `path`: left alone when the archive holds the same content;
    // otherwise stored as it is, or put aside for the compression stage.
    void add_file(const SourceItem& item, const std::string& path) {
        std::optional<vfs::DirEntry> existing = editor_->find(path);
        seen_.insert(path);
        std::uint32_t kept = 0;  // a replaced file's kind, which it keeps
        Put put{path, &item, 0, nullptr, NOT_STAGED};
        if (existing && existing->type != vfs::ENTRY_DIRECTORY) {
            kept = existing->type == vfs::ENTRY_COMPRESSED ? vfs::ENTRY_COMPRESSED : vfs::ENTRY_FILE;
            // A stored file of another size is changed: it is not read to know that.
            if (kept == vfs::ENTRY_FILE && existing->size != item.source_size) {
                list('M', path);
            } else {
                put.compared = true;
                put.listed = listing_.size();
                listing_.emplace_back();  // "M PATH" once it is found to differ
            }
        } else if (existing && settings_.sync) {
            // --sync: the file replaces the folder of its name, with all below it.
            list('T', path);
            editor_->remove(path);
            replaced_folders_.push_back(path);
        } else {
            list('+', path);
        }
        put.type = kept;
        puts_.push_back(std::move(put));
    }

    // Compares the files that may hold their entry's content with it, on every core
    // (each file and entry read once, front to back), showing the work on a status line
    // of its own; keeps in puts_ those that differ, in the order they were found.
    void compare_files() {
        std::vector<Put*> compared;
        std::uint64_t bytes = 0;
        for (Put& put : puts_) {
            if (!put.compared) continue;
            compared.push_back(&put);
            bytes += put.item->source_size;
        }
        if (compared.empty()) return;
        PackProgress comparing(settings_.progress);
        comparing.start(compared.size(), bytes, 0);
        std::vector<char> same(compared.size(), 0);
        std::atomic<std::size_t> next{0};
        std::atomic<bool> stop{false};
        std::mutex shown;  // the status line and the first failure
        std::exception_ptr failure;
        const auto work = [&] {
            std::vector<std::uint8_t> ours, theirs;  // reused: no file pays for a buffer of its own
            try {
                for (std::size_t k = next++; k < compared.size() && !stop; k = next++) {
                    if (progress_.stop_requested()) break;
                    same[k] = same_content(*compared[k]->item, compared[k]->path, ours, theirs) ? 1 : 0;
                    const std::lock_guard<std::mutex> lock(shown);
                    comparing.file_done(compared[k]->item->source_size);
                }
            } catch (...) {
                const std::lock_guard<std::mutex> lock(shown);
                if (!failure) failure = std::current_exception();
                stop = true;
            }
        };
        std::vector<std::thread> threads;
        const unsigned count = CompressionStage::thread_count(settings_.threads);
        for (unsigned t = 1; t < count && t < compared.size(); ++t) {
            std::thread thread = host::start_thread(work);
            if (thread.joinable()) threads.push_back(std::move(thread));
        }
        work();
        for (std::thread& thread : threads) thread.join();
        comparing.clear();
        if (failure) std::rethrow_exception(failure);
        progress_.check_stop();
        for (std::size_t k = 0; k < compared.size(); ++k) {
            compared[k]->same = same[k] != 0;
            if (!same[k] && settings_.listing != nullptr) listing_[compared[k]->listed] = mark_line('M', compared[k]->path);
        }
        puts_.erase(std::remove_if(puts_.begin(), puts_.end(), [](const Put& put) { return put.same; }), puts_.end());
    }

    // A file to write: stored as it is, or put aside for the compression stage.
    void prepare(Put& put) {
        const SourceItem& item = *put.item;
        const std::uint32_t kept = put.type;  // a replaced file's kind, which it keeps
        // Files --store-glob matches are stored, also in place of a compressed one.
        if (!item.store_as_is && (kept == vfs::ENTRY_COMPRESSED || (kept == 0 && !settings_.store))) {
            put.staged = staged_.size();
            staged_.push_back(item);
        } else {
            put.type = vfs::ENTRY_FILE;
            put.data = std::make_shared<DiskFileData>(item);
        }
    }

    // Compresses the files put aside, on several threads, into a scratch file beside the
    // archive (the same bytes for any number of threads), and gives each its data there.
    void compress_staged() {
        if (staged_.empty()) return;
        scratch_ = make_pack_disk(disk_)->create_scratch_beside(host::path_from_bytes(settings_.archive));
        if (!scratch_) throw PackFailure(settings_.archive, Message::CannotCreateScratch);
        CompressionStage(settings_.level, CompressionStage::thread_count(settings_.threads))
            .run(staged_, *scratch_, progress_);
        for (Put& put : puts_) {
            if (put.staged == NOT_STAGED) continue;
            const SourceItem& staged = staged_[put.staged];
            if (staged.type == vfs::ENTRY_FILE && put.type == vfs::ENTRY_COMPRESSED) {
                // A replaced compressed file that compression does not shrink stays
                // compressed all the same.
                put.data = std::make_shared<vfs::MemoryEntryData>(compress(*put.item));
                continue;
            }
            // As -c does: a new file stays stored when compressing does not shrink it.
            put.type = staged.type;
            put.data = std::make_shared<StagedData>(*scratch_, staged.stage_offset, staged.stored_size);
        }
    }

    void put_file(Put& put) {
        try {
            editor_->put_file(put.path, put.type, std::move(put.data));
        } catch (const vfs::EditError& e) {
            throw PackFailure(put.item->display, edit_message(e));
        }
    }

    // Whether the file holds exactly the content of the archive's entry, read the way
    // extraction reads it.
    // Safe on several threads at once (the archive is only read); `ours` and `theirs` are
    // the calling thread's buffers.
    bool same_content(const SourceItem& item, const std::string& path, std::vector<std::uint8_t>& ours,
                      std::vector<std::uint8_t>& theirs) const {
        const std::optional<vfs::DirEntry> entry = reader_->find_entry(path);
        if (!entry) return false;
        try {
            vfs::FileContent content(*reader_, *entry);
            if (content.size() != item.source_size) return false;
            if (item.source_size == 0) {
                check_still_empty(item);
                return true;
            }
            const std::unique_ptr<HostFile> file = open_source_file(item);
            const std::size_t needed = static_cast<std::size_t>(std::min<std::uint64_t>(COMPARE_PIECE, item.source_size));
            if (ours.size() < needed) {
                ours.resize(needed);
                theirs.resize(needed);
            }
            for (std::uint64_t at = 0; at < item.source_size; at += COMPARE_PIECE) {
                progress_.check_stop();
                const std::size_t piece = static_cast<std::size_t>(std::min<std::uint64_t>(COMPARE_PIECE, item.source_size - at));
                if (!file->read_at(at, ours.data(), piece)) throw PackFailure(item.display, Message::CannotReadSourceFile);
                if (content.read_at(at, theirs.data(), piece) != piece) return false;
                if (std::memcmp(ours.data(), theirs.data(), piece) != 0) return false;
            }
            return true;
        } catch (const vfs::DataError&) {
            return false;  // damaged content is replaced
        }
    }

    // The file as a compressed entry's data: chunks of the window's size, each a 4-byte
    // length and one zlib stream.
    std::vector<std::uint8_t> compress(const SourceItem& item) {
        if (!compressor_) compressor_ = vfs::ChunkCompressor::create(settings_.level);
        const std::unique_ptr<HostFile> file = open_source_file(item);
        std::vector<std::uint8_t> out;
        std::vector<std::uint8_t> input(vfs::SUPPORTED_WINDOW_SIZE);
        const std::size_t bound = compressor_->max_compressed_size(vfs::SUPPORTED_WINDOW_SIZE);
        for (std::uint64_t at = 0; at < item.source_size; at += vfs::SUPPORTED_WINDOW_SIZE) {
            progress_.check_stop();
            const std::size_t piece =
                static_cast<std::size_t>(std::min<std::uint64_t>(vfs::SUPPORTED_WINDOW_SIZE, item.source_size - at));
            if (!file->read_at(at, input.data(), piece)) throw PackFailure(item.display, Message::CannotReadSourceFile);
            const std::size_t start = out.size();
            out.resize(start + 4 + bound);
            const std::size_t length = compressor_->compress(input.data(), piece, out.data() + start + 4, bound);
            for (int i = 0; i < 4; ++i) out[start + i] = static_cast<std::uint8_t>(length >> (8 * i));
            out.resize(start + 4 + length);
            if (out.size() >= (std::uint64_t{1} << 31)) {
                throw PackFailure(item.display, Message::EntryTooLarge);
            }
        }
        return out;
    }

    vfs::Disk& disk_;
    const UpdateSettings& settings_;
    PackReport& report_;
    PackProgress& progress_;
    std::unique_ptr<vfs::VfsArchive> reader_;
    vfs::ArchiveEditor* editor_ = nullptr;
    std::unique_ptr<vfs::ChunkCompressor> compressor_;
    std::vector<std::unique_ptr<PackSource>> sources_;
    std::vector<std::unique_ptr<SourceItem>> singles_;
    std::vector<Put> puts_;
    std::vector<SourceItem> staged_;  // the files to compress, copied for the stage to fill in
    std::unique_ptr<PackFile> scratch_;
    std::vector<std::string> listing_;  // the lines of -v
    // --sync: the archive paths whose entries are to hold exactly the folder's ("": all),
    // every path the folder has there, and the folders a file replaced.
    std::vector<std::string> synced_;
    std::unordered_set<std::string> seen_;
    std::vector<std::string> replaced_folders_;
};

// Runs `body` with the run's report and progress, reporting whatever stops it but an
// interrupt (and what the interrupt made fail, but for a rollback that failed: its journal
// stays for the next run); returns the exit status.
template <typename Body>
int guarded(const std::string& archive, std::FILE* diagnostics, const ProgressSettings& settings, bool quiet,
            bool verbose, Body body) {
    PackReport report(diagnostics, quiet, verbose);
    PackProgress progress(settings);
    report.use_progress(&progress);
    int status = 1;
    try {
        body(report, progress);
        status = 0;
    } catch (const PackInterrupted&) {
    } catch (const PackFailure& f) {
        if (!progress.stop_requested()) report.print(f.path(), f.text());
    } catch (const vfs::EditError& e) {
        if (!progress.stop_requested() || e.failure() == vfs::EditFailure::RollbackFailed) {
            report.print(e.path().empty() ? archive : archive + ": " + e.path(), edit_text(e));
        }
    } catch (const vfs::OpenError&) {
        report.print(archive, option_text(Message::EditNotAnArchive));
    } catch (const std::bad_alloc&) {
        report.print("", option_text(Message::OutOfMemory));
    } catch (const std::exception& e) {
        report.print(archive, e.what());
    }
    progress.clear();
    return status;
}

// Whether `path` (as the archive stores it) is one of `selected`, below one, or a folder
// on the way to one.
bool on_the_way_or_below(std::string_view path, const std::vector<std::string>& selected) {
    for (const std::string& chosen : selected) {
        if (chosen.empty()) return true;
        const std::string_view shorter = path.size() < chosen.size() ? path : std::string_view(chosen);
        const std::string_view longer = path.size() < chosen.size() ? std::string_view(chosen) : path;
        if (longer.compare(0, shorter.size(), shorter) == 0 && (longer.size() == shorter.size() || longer[shorter.size()] == '/')) {
            return true;
        }
    }
    return false;
}

// -u of an archive that does not exist yet: the archive -c makes of the same files (the
// PATHs given and the folders on the way to them), spare room included, every entry
// listed as added.
int create_archive(vfs::Disk& disk, const UpdateSettings& settings, std::FILE* diagnostics) {
    std::vector<std::string> selected;
    const int status = guarded(settings.archive, diagnostics, settings.progress, settings.quiet, settings.verbose,
                               [&](PackReport&, PackProgress&) {
                                   for (const std::string& typed : settings.paths) {
                                       const std::string on_disk = settings.source_dir + "/" + archive_path(typed);
                                       std::error_code error;
                                       const fs::path path = host::reachable(host::path_from_bytes(on_disk));
                                       const fs::file_status status = fs::status(path, error);
                                       if (!fs::is_directory(status) && !fs::is_regular_file(status)) {
                                           throw PackFailure(on_disk, Message::NoSuchSource);
                                       }
                                       selected.push_back(archive_path(typed));
                                   }
                               });
    if (status != 0) return status;
    PackSettings pack;
    pack.output = settings.archive;
    pack.source_dir = settings.source_dir;
    pack.store = settings.store;
    pack.level = settings.level;
    pack.threads = settings.threads;
    pack.allow_large = settings.allow_large;
    pack.follow = settings.follow;
    pack.quiet = settings.quiet;
    pack.verbose = settings.verbose;
    pack.listing = settings.listing;
    pack.listing_mark = "+ ";
    pack.refuse_existing = true;  // one made meanwhile is another run's
    pack.filters = settings.filters;
    if (!selected.empty()) {
        pack.filters.excluded = [&settings, &selected](std::string_view path, bool is_directory) {
            if (settings.filters.excluded && settings.filters.excluded(path, is_directory)) return true;
            return !on_the_way_or_below(path, selected);
        };
    }
    pack.progress = settings.progress;
    return pack_folder(pack, *make_pack_disk(disk), diagnostics);
}

}  // namespace

int update_archive(const UpdateSettings& settings, std::FILE* diagnostics) {
    return update_archive(host::host_disk(), settings, diagnostics);
}

int update_archive(vfs::Disk& disk, const UpdateSettings& settings, std::FILE* diagnostics) {
    if (disk.status(settings.archive, false).kind == vfs::Disk::Status::Kind::Missing) {
        return create_archive(disk, settings, diagnostics);
    }
    return guarded(settings.archive, diagnostics, settings.progress, settings.quiet, settings.verbose,
                   [&](PackReport& report, PackProgress& progress) { Updater(disk, settings, report, progress).run(); });
}

int delete_entries(const std::string& archive, const std::vector<std::string>& paths, std::FILE* diagnostics,
                   const ProgressSettings& settings) {
    return delete_entries(host::host_disk(), archive, paths, diagnostics, settings);
}

int delete_entries(vfs::Disk& disk, const std::string& archive, const std::vector<std::string>& paths,
                   std::FILE* diagnostics, const ProgressSettings& settings) {
    return guarded(archive, diagnostics, settings, false, false, [&](PackReport& report, PackProgress& progress) {
        vfs::ExclusiveArchive opened = open_locked(disk, archive);
        vfs::ArchiveEditor editor(*opened.file, *opened.journal);
        bool missing = false;
        for (const std::string& path : paths) {
            try {
                editor.remove(path);
            } catch (const vfs::EditError& e) {
                if (e.failure() != vfs::EditFailure::NotFound && e.failure() != vfs::EditFailure::BadName) throw;
                report.print(archive + ": " + path, edit_text(e));
                missing = true;
            }
        }
        if (missing) throw PackFailure(archive, Message::NothingDeleted);
        progress.check_stop();
        editor.commit();
        note_unused_room(opened, archive, report, progress);
    });
}

int rename_entry(const std::string& archive, const std::string& from, const std::string& to, std::FILE* diagnostics,
                 const ProgressSettings& settings) {
    return rename_entry(host::host_disk(), archive, from, to, diagnostics, settings);
}

int rename_entry(vfs::Disk& disk, const std::string& archive, const std::string& from, const std::string& to,
                 std::FILE* diagnostics, const ProgressSettings& settings) {
    return guarded(archive, diagnostics, settings, false, false, [&](PackReport& report, PackProgress& progress) {
        vfs::ExclusiveArchive opened = open_locked(disk, archive);
        vfs::ArchiveEditor editor(*opened.file, *opened.journal);
        try {
            editor.rename(from, to);
        } catch (const vfs::EditError& e) {
            // A name the archive cannot hold is the new one's, unless the old one is named.
            const bool about_target = e.failure() == vfs::EditFailure::AlreadyExists ||
                                      e.failure() == vfs::EditFailure::IntoItself ||
                                      (e.failure() == vfs::EditFailure::BadName && e.path() != from);
            throw PackFailure(archive + ": " + (about_target ? to : from), edit_message(e));
        }
        progress.check_stop();
        editor.commit();
        note_unused_room(opened, archive, report, progress);
    });
}

int compact_archive(const std::string& archive, bool allow_large, std::FILE* diagnostics,
                    const ProgressSettings& settings) {
    return compact_archive(host::host_disk(), archive, allow_large, diagnostics, settings);
}

int compact_archive(vfs::Disk& disk, const std::string& archive, bool allow_large, std::FILE* diagnostics,
                    const ProgressSettings& settings) {
    return guarded(archive, diagnostics, settings, false, false, [&](PackReport& report, PackProgress& progress) {
        // As -c: a link is not replaced by the archive it leads to.
        if (disk.status(archive, false).kind == vfs::Disk::Status::Kind::Link) {
            throw PackFailure(archive, Message::ArchiveIsLink);
        }
        vfs::ExclusiveArchive opened = open_locked(disk, archive);
        const std::unique_ptr<vfs::File> output = disk.create_temporary_beside(archive);
        if (!output) throw PackFailure(archive, Message::CannotCreateArchive);
        disk.take_permissions_of(*output, archive);
        std::uint64_t size_before = 0, size_after = 0;
        {
            vfs::ArchiveEditor editor(*opened.file, *opened.journal, {allow_large});
            size_before = editor.usage().file_size;
            // Large writes: the tables and small files gather in the buffer.
            std::vector<std::uint8_t> buffer;
            buffer.reserve(COMPARE_PIECE);
            const auto flush = [&] {
                const bool written = buffer.empty() || output->append(buffer.data(), buffer.size());
                buffer.clear();
                return written;
            };
            // An interrupt refuses the next bytes: the new file is removed unfinished.
            editor.write_compacted([&](const std::uint8_t* data, std::size_t size) {
                if (progress.stop_requested()) return false;
                size_after += size;
                if (buffer.size() + size > COMPARE_PIECE && !flush()) return false;
                if (size >= COMPARE_PIECE) return output->append(data, size);
                buffer.insert(buffer.end(), data, data + size);
                return true;
            });
            // On the storage before it takes the name: a power cut just after the rename
            // finds the new archive whole.
            if (!flush() || !output->flush()) throw PackFailure(archive, Message::CannotWriteArchive);
        }
        progress.check_stop();
        // The new file is locked before it takes the archive's place, and the old one is
        // let go only as the host allows (see Disk::put_in_place): no other writer's
        // change can land in the file being replaced. The rename is made durable before
        // the run says it is done.
        if (!disk.put_in_place(*output, archive, std::move(opened.file))) {
            throw PackFailure(archive, Message::CannotPutInPlace);
        }
        if (!disk.flush_folder(archive)) throw PackFailure(archive, Message::NotConfirmed);
        if (progress.notes()) {
            report.print(archive, message_with(Message::CompactedSizes, {size_text(size_before), size_text(size_after)}));
        }
    });
}

ReadableArchive open_for_reading(const std::string& path) {
    vfs::SharedArchive opened = vfs::open_to_read(host::archive_host(), path);
    ReadableArchive readable;
    readable.source = std::move(opened.source);
    if (opened.journal_left_alone) {
        readable.notice = message_with(Message::JournalLeftAlone, {host::journal_path(path)});
    }
    switch (opened.failure) {
        case vfs::AccessFailure::None:
            break;
        case vfs::AccessFailure::CannotOpen:
            readable.open_failure = opened.why;
            break;
        case vfs::AccessFailure::CannotOpenToWrite:
            // A reader that may not write the archive cannot put its change back.
            readable.unfinished = message_with(Message::JournalCannotOpen, {path});
            break;
        default:
            readable.unfinished = archive_access_failure(path, opened.failure).text();
            break;
    }
    return readable;
}

}  // namespace morvask
