/*
 * Implements the path helpers, the cleanup of leftover temporaries, and two adapters declared with
 * Disk. The first adapter is a JournalFolder that opens the journal only when the file there
 * passes may_be_ours. The second is a ByteSource that reads a File under a mutex, with its size
 * fixed when the source is made. remove_leftovers lists the archive's folder and keeps names of
 * the temporary form. It checks each one's status, removes it only through remove_abandoned with
 * the identity just seen, and flushes the folder once if anything went.
 */
#include "disk.h"

#include <algorithm>
#include <cctype>
#include <mutex>

#include "byte_source.h"
#include "random_access_file.h"

namespace vfs {

namespace {

// On Windows both slashes separate names; elsewhere only '/', so a backslash is part of a name.
bool is_separator(char c) {
#ifdef _WIN32
    if (c == '\\') return true;
#endif
    return c == '/';
}

// Scans from the end, so "a/b/c" gives 3; npos when there is no separator, which makes folder_of
// return "" and name_of the whole path.
std::size_t last_separator(const std::string& path) {
    for (std::size_t i = path.size(); i > 0; --i) {
        if (is_separator(path[i - 1])) return i - 1;
    }
    return std::string::npos;
}

// Whether a file at the journal's or a temporary's place may be one this archive's
// writers made: a regular file with one name, of the archive's owner or this user.
bool may_be_ours(const Disk::Status& found, std::optional<std::uint64_t> archive_owner,
                 std::optional<std::uint64_t> user) {
    // A file with several names may be a hard link to a file elsewhere, so it is refused; a count
    // of 0 (unknown) passes.
    if (found.kind != Disk::Status::Kind::File || found.links > 1) return false;
    if (!found.owner) return true;  // the host keeps no owners
    return found.owner == archive_owner || found.owner == user;
}

// The journal's place on a disk, trusted as JournalFolder says.
class DiskJournalFolder final : public JournalFolder {
public:
    DiskJournalFolder(Disk& disk, std::string path, std::optional<std::uint64_t> archive_owner)
        : disk_(disk), path_(std::move(path)), archive_owner_(archive_owner) {}

    Found find() override {
        const Disk::Status found = disk_.status(path_, false);
        if (found.kind == Disk::Status::Kind::Missing) return Found::Nothing;
        return may_be_ours(found, archive_owner_, disk_.user()) ? Found::File : Found::Foreign;
    }
    std::unique_ptr<File> create() override { return disk_.create_new(path_); }
    std::unique_ptr<File> open() override {
        // Re-checks the place, so a file found Foreign or gone is never opened as the journal.
        if (find() != Found::File) return nullptr;
        return disk_.open_existing(path_);
    }
    bool remove() override { return disk_.remove(path_); }
    bool flush_folder() override { return disk_.flush_folder(path_); }

private:
    Disk& disk_;
    std::string path_;
    std::optional<std::uint64_t> archive_owner_;
};

// A file read through its read_at; the size is taken once, as a source's is.
class FileSource final : public ByteSource {
public:
    FileSource(File& file, std::uint64_t size) : file_(file), size_(size) {}
    std::uint64_t size() const override { return size_; }
    std::size_t read_at(std::uint64_t offset, void* dest, std::size_t count) const override {
        // Offsets at or past the size taken at creation give 0; a read across the end is clipped,
        // e.g. size 100, offset 90, count 20 reads 10.
        if (offset >= size_) return 0;
        const auto available = static_cast<std::size_t>(std::min<std::uint64_t>(count, size_ - offset));
        const std::lock_guard<std::mutex> lock(mutex_);
        // File::read_at succeeds only for the whole count, so a short read reports 0 rather than a
        // partial count.
        return file_.read_at(offset, dest, available) ? available : 0;
    }

private:
    File& file_;
    std::uint64_t size_;
    mutable std::mutex mutex_;  // a File is for one thread at a time
};

}  // namespace

std::unique_ptr<ByteSource> source_of(File& file) {
    const std::optional<std::uint64_t> size = file.size();
    if (!size) return nullptr;
    return std::make_unique<FileSource>(file, *size);
}

std::unique_ptr<ByteSource> Disk::reader_of(File& file) { return source_of(file); }

std::string folder_of(const std::string& path) {
    const std::size_t at = last_separator(path);
    // Keeps the trailing separator, so folder + name rebuilds the path, as remove_leftovers does.
    return at == std::string::npos ? std::string() : path.substr(0, at + 1);
}

std::string name_of(const std::string& path) {
    const std::size_t at = last_separator(path);
    return at == std::string::npos ? path : path.substr(at + 1);
}

bool is_temporary_name_of(const std::string& target_name, const std::string& name) {
    if (name.size() <= target_name.size() || name.compare(0, target_name.size(), target_name) != 0) return false;
    const std::string rest = name.substr(target_name.size());
    for (const std::string kind : {".part-", ".scratch-"}) {
        // The rest must be the kind plus exactly six characters: for target "a.vfs",
        // "a.vfs.part-x1Y2z3" passes, "a.vfs.part-x1Y2z" does not.
        if (rest.size() != kind.size() + 6 || rest.compare(0, kind.size(), kind) != 0) continue;
        if (std::all_of(rest.begin() + static_cast<std::ptrdiff_t>(kind.size()), rest.end(), [](char c) {
                // The byte < 128 test keeps the check to ASCII letters and digits, whatever the
                // locale.
                const auto byte = static_cast<unsigned char>(c);
                return byte < 128 && std::isalnum(byte);
            })) {
            return true;
        }
    }
    return false;
}

std::size_t remove_leftovers(Disk& disk, const std::string& path) {
    const std::string folder = folder_of(path);
    const std::string target = name_of(path);
    std::vector<std::string> names;
    // A path ending in a separator has no target name, and an unlistable folder gives nothing to
    // remove.
    if (target.empty() || !disk.list(folder, names)) return 0;
    // With no owner known for the archive, only files of this user (or of a host without owners)
    // qualify.
    const std::optional<std::uint64_t> archive_owner = disk.status(path, false).owner;
    const std::optional<std::uint64_t> user = disk.user();
    std::size_t removed = 0;
    for (const std::string& name : names) {
        if (!is_temporary_name_of(target, name)) continue;
        const std::string leftover = folder + name;
        const Disk::Status found = disk.status(leftover, false);
        // An entry whose identity cannot be told is skipped, since remove_abandoned needs it to
        // refuse a file replaced after this check.
        if (!found.identity || !may_be_ours(found, archive_owner, user)) continue;
        if (disk.remove_abandoned(leftover, *found.identity)) ++removed;
    }
    // One folder flush covers every removal in the loop.
    if (removed > 0) disk.flush_folder(path);
    return removed;
}

std::unique_ptr<JournalFolder> journal_folder_on(Disk& disk, const std::string& journal_path,
                                                 std::optional<std::uint64_t> archive_owner) {
    return std::make_unique<DiskJournalFolder>(disk, journal_path, archive_owner);
}

}  // namespace vfs
