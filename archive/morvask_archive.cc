/*
 * Implements the C++ handle that the morvask C interface sits on. The vfs library's failure enums
 * become Status codes with fixed texts, and guarded()/rethrow_as_error turn every library
 * exception into an Error that names a path. A handle's State holds the disk, the lock, a reader
 * and, for writing, an editor over the locked file and its journal; the editor and reader are
 * reloaded after each commit, and one FileContent is cached for the file read last. Puts compress
 * content in rounds of chunks spread over threads and fall back to stored bytes when that is not
 * smaller. create, compact and extract write a temporary file beside the target and then put it in
 * place.
 */
#include "morvask_archive.h"

#include <algorithm>
#include <cstring>
#include <exception>
#include <limits>
#include <new>
#include <optional>
#include <thread>
#include <utility>

#include "archive_access.h"
#include "archive_editor.h"
#include "archive_writer.h"
#include "chunk_compressor.h"
#include "file_content.h"
#include "tree_walk.h"
#include "vfs_archive.h"
#include "vfs_limits.h"
#include "vfs_tables.h"

namespace morvask {

namespace {

// ---- Texts ---------------------------------------------------------------------------

struct StatusText {
    Status status;
    const char* text;
};

// Every status with its text, in the order of their numbers (checked below).
constexpr StatusText TEXTS[] = {
    {Status::End, "no more entries"},
    {Status::Entry, "an entry"},
    {Status::Ok, "success"},
    {Status::CannotOpen, "cannot open the archive"},
    {Status::Busy, "the archive is busy: another run is reading or changing it"},
    {Status::CannotOpenToWrite, "cannot open the archive for writing"},
    {Status::CannotPutBack, "an interrupted change left a journal, and the archive cannot be written to put it back"},
    {Status::JournalDamaged, "an interrupted change left a journal, and the journal is damaged"},
    {Status::ForeignJournal, "something that is not this archive's journal is at the journal's place"},
    {Status::ShortHeader, "not an archive: shorter than a header"},
    {Status::WrongVersion, "not an archive: wrong version"},
    {Status::UnsupportedNameLength, "unsupported archive: names are not 64 bytes"},
    {Status::UnsupportedWindowSize, "unsupported archive: window size is not 50000"},
    {Status::ShortBlockTable, "damaged archive: block table cut short"},
    {Status::ShortRootTable, "damaged archive: root table cut short"},
    {Status::BrokenChain, "damaged archive: a block chain leaves the archive"},
    {Status::ZeroBlockSize, "damaged archive: block size 0"},
    {Status::TooManyBlocks, "damaged archive: an entry needs more blocks than the archive holds"},
    {Status::ShortLengthField, "damaged compressed file: a chunk length is cut short"},
    {Status::ChunkPastEnd, "damaged compressed file: a chunk runs past the end of the entry"},
    {Status::InflateBufError, "damaged compressed file: a chunk inflates to more than its window, or is cut short"},
    {Status::InflateMemError, "out of memory while inflating a chunk"},
    {Status::InflateDataError, "damaged compressed file: bad deflate data or check value"},
    {Status::InflateUnknownError, "damaged compressed file: a chunk zlib cannot inflate"},
    {Status::BadEntryName, "damaged directory tree: an invalid entry name"},
    {Status::EntryPathTooLong, "damaged directory tree: an entry's path is longer than 1023 bytes"},
    {Status::DirectoryNotFound, "damaged directory tree: a folder's path finds no folder"},
    {Status::UnknownType, "damaged directory tree: an entry of unknown type"},
    {Status::DirectoryLoop, "damaged directory tree: a folder holds itself or one above it"},
    {Status::DataReplayed, "damaged directory tree: files share data over and over"},
    {Status::TooManyRecords, "damaged directory tree: more records than the archive can hold"},
    {Status::NotFound, "not found in the archive"},
    {Status::AlreadyExists, "already exists"},
    {Status::NotADirectory, "a file of the archive is in the way"},
    {Status::IsADirectory, "is a folder, not a file"},
    {Status::EmptyName, "empty name"},
    {Status::NameTooLong, "name longer than 63 bytes"},
    {Status::NameHasBackslash, "name contains a backslash"},
    {Status::NameHasSlash, "name contains a slash"},
    {Status::NameHasZeroByte, "name contains a 0 byte"},
    {Status::NameIsDot, "name is . or .."},
    {Status::PathTooLong, "path longer than 1023 bytes"},
    {Status::PathTooDeep, "path of more than 40 names"},
    {Status::IntoItself, "a folder cannot move into itself"},
    {Status::TooLarge, "data reaches 2 GiB, more than an entry or archive can hold"},
    {Status::PastTwoGiB, "archive data would reach 2 GiB, past what 32-bit readers read"},
    {Status::Damaged, "the archive is damaged and cannot be changed in place"},
    {Status::NotAnArchive, "not an archive this library can change"},
    {Status::CannotRead, "cannot read the archive"},
    {Status::SourceFailed, "file cannot be read, or changed while being put"},
    {Status::JournalFailed, "cannot write the journal beside the archive; the archive was not changed"},
    {Status::WriteFailed, "cannot write the archive; it was left as it was"},
    {Status::RollbackFailed, "cannot write the archive, nor put it back yet; the next open puts it back"},
    {Status::NotConfirmed, "the change is made, but the disk did not confirm it is kept; a power loss may undo it"},
    {Status::ReadOnly, "the archive was opened for reading only"},
    {Status::PendingChanges, "changes wait for a commit"},
    {Status::CannotWriteOutput, "cannot write the file"},
    {Status::InvalidArgument, "invalid argument"},
    {Status::OutOfMemory, "out of memory"},
    {Status::Unusable, "the archive handle cannot be used after an earlier failure; close it"},
    {Status::Internal, "internal error"},
};

// Walks TEXTS expecting each status to be one below the one before it, starting at End. After the
// loop `expected` is one below the last status listed, so adding 1 compares that last status with
// LOWEST_STATUS: a gap, a duplicate or a missing tail all fail.
constexpr bool texts_in_order() {
    int expected = static_cast<int>(Status::End);
    for (const StatusText& entry : TEXTS) {
        if (static_cast<int>(entry.status) != expected--) return false;
    }
    return expected + 1 == LOWEST_STATUS;
}
// status_text finds a text by the index End - status, so this order is what makes that lookup land
// on the right entry.
static_assert(texts_in_order(), "TEXTS must list every status, from End down to the lowest");

// ---- The library's failures as statuses ------------------------------------------------

Status status_of(vfs::OpenFailure failure) {
    // Any value the cases do not return for, ShortRootTable included, reaches the return after the
    // switch, so the function returns for every input.
    switch (failure) {
        case vfs::OpenFailure::CannotOpen: return Status::CannotOpen;
        case vfs::OpenFailure::ShortHeader: return Status::ShortHeader;
        case vfs::OpenFailure::WrongVersion: return Status::WrongVersion;
        case vfs::OpenFailure::UnsupportedNameLength: return Status::UnsupportedNameLength;
        case vfs::OpenFailure::UnsupportedWindowSize: return Status::UnsupportedWindowSize;
        case vfs::OpenFailure::ShortFat: return Status::ShortBlockTable;
        case vfs::OpenFailure::ShortRootTable: break;
    }
    return Status::ShortRootTable;
}

Status status_of(vfs::DataFailure failure) {
    switch (failure) {
        case vfs::DataFailure::BrokenChain: return Status::BrokenChain;
        case vfs::DataFailure::ZeroBlockSize: return Status::ZeroBlockSize;
        case vfs::DataFailure::TooManyBlocks: return Status::TooManyBlocks;
        case vfs::DataFailure::ShortLengthField: return Status::ShortLengthField;
        case vfs::DataFailure::ChunkPastEnd: return Status::ChunkPastEnd;
        case vfs::DataFailure::InflateBufError: return Status::InflateBufError;
        case vfs::DataFailure::InflateMemError: return Status::InflateMemError;
        case vfs::DataFailure::InflateDataError: return Status::InflateDataError;
        case vfs::DataFailure::InflateUnknownError: return Status::InflateUnknownError;
        case vfs::DataFailure::StaleChunkIndex: return Status::Internal;  // the door seeds no index
        case vfs::DataFailure::BadEntryName: return Status::BadEntryName;
        // Damage in the stored tree gets statuses of its own (EntryPathTooLong,
        // DirectoryNotFound), kept apart from PathTooLong and NotADirectory, which report paths a
        // caller passed.
        case vfs::DataFailure::PathTooLong: return Status::EntryPathTooLong;
        case vfs::DataFailure::NotADirectory: return Status::DirectoryNotFound;
        case vfs::DataFailure::UnknownType: return Status::UnknownType;
        case vfs::DataFailure::DirectoryLoop: return Status::DirectoryLoop;
        case vfs::DataFailure::DataReplayed: return Status::DataReplayed;
        case vfs::DataFailure::TooManyRecords: break;
    }
    return Status::TooManyRecords;
}

Status status_of(vfs::WriteFailure failure) {
    switch (failure) {
        case vfs::WriteFailure::EmptyName: return Status::EmptyName;
        case vfs::WriteFailure::NameTooLong: return Status::NameTooLong;
        case vfs::WriteFailure::NameHasBackslash: return Status::NameHasBackslash;
        case vfs::WriteFailure::NameHasSlash: return Status::NameHasSlash;
        case vfs::WriteFailure::NameHasZeroByte: return Status::NameHasZeroByte;
        case vfs::WriteFailure::NameIsDot: return Status::NameIsDot;
        // A name given twice in one folder is reported like an entry that already exists.
        case vfs::WriteFailure::NameUsedTwice: return Status::AlreadyExists;
        case vfs::WriteFailure::PathTooLong: return Status::PathTooLong;
        case vfs::WriteFailure::TooDeep: return Status::PathTooDeep;
        // Both an entry over its size limit and one needing too many blocks are reported as
        // TooLarge.
        case vfs::WriteFailure::EntryTooLarge:
        case vfs::WriteFailure::TooManyBlocks: return Status::TooLarge;
        case vfs::WriteFailure::PastTwoGiB: break;
    }
    return Status::PastTwoGiB;
}

Status status_of(const vfs::EditError& error) {
    switch (error.failure()) {
        case vfs::EditFailure::CannotRead: return Status::CannotRead;
        case vfs::EditFailure::NotAnArchive: return Status::NotAnArchive;
        case vfs::EditFailure::Damaged: return Status::Damaged;
        case vfs::EditFailure::NotFound: return Status::NotFound;
        case vfs::EditFailure::AlreadyExists: return Status::AlreadyExists;
        case vfs::EditFailure::NotADirectory: return Status::NotADirectory;
        case vfs::EditFailure::IsADirectory: return Status::IsADirectory;
        // A bad name carries the write-side reason, which is mapped by the WriteFailure overload
        // above.
        case vfs::EditFailure::BadName: return status_of(error.name_failure());
        case vfs::EditFailure::IntoItself: return Status::IntoItself;
        case vfs::EditFailure::TooLarge: return Status::TooLarge;
        case vfs::EditFailure::PastTwoGiB: return Status::PastTwoGiB;
        case vfs::EditFailure::SourceFailed: return Status::SourceFailed;
        case vfs::EditFailure::JournalFailed: return Status::JournalFailed;
        case vfs::EditFailure::WriteFailed: return Status::WriteFailed;
        case vfs::EditFailure::RollbackFailed: return Status::RollbackFailed;
        case vfs::EditFailure::NotConfirmed: break;
    }
    return Status::NotConfirmed;
}

Status status_of(vfs::AccessFailure failure) {
    switch (failure) {
        case vfs::AccessFailure::CannotOpen: return Status::CannotOpen;
        case vfs::AccessFailure::Busy: return Status::Busy;
        case vfs::AccessFailure::CannotOpenToWrite: return Status::CannotOpenToWrite;
        case vfs::AccessFailure::CannotPutBack: return Status::CannotPutBack;
        case vfs::AccessFailure::JournalDamaged: return Status::JournalDamaged;
        case vfs::AccessFailure::ForeignJournal: return Status::ForeignJournal;
        // None means the opening reported no failure; callers map it only after the opening
        // failed, so it is reported as Internal.
        case vfs::AccessFailure::None: break;
    }
    return Status::Internal;
}

// Called inside a catch block: the failure being handled as an Error about `path` (the
// editor's own path when it names one).
[[noreturn]] void rethrow_as_error(std::string_view path) {
    try {
        // Rethrows the exception being handled so the catch clauses below can sort it. With no
        // exception being handled, `throw;` calls std::terminate, hence the rule that this runs
        // only inside a catch block.
        throw;
    } catch (const Error&) {
        // An Error already has its status and path, so it passes through unchanged: nested guarded
        // calls keep the innermost path.
        throw;
    } catch (const vfs::OpenError& e) {
        throw Error(status_of(e.failure()), std::string(path));
    } catch (const vfs::DataError& e) {
        throw Error(status_of(e.failure()), std::string(path));
    } catch (const vfs::EditError& e) {
        // The editor's own path is preferred when it gives one, since it can name an entry deeper
        // than the path of the call.
        throw Error(status_of(e), e.path().empty() ? std::string(path) : e.path());
    } catch (const vfs::WriteError& e) {
        throw Error(status_of(e.failure()), e.entry_path().empty() ? std::string(path) : e.entry_path());
    } catch (const std::bad_alloc&) {
        throw Error(Status::OutOfMemory, std::string(path));
    } catch (const std::exception& e) {
        // Anything not derived from std::exception (such as WalkStopped) matches no clause here
        // and leaves unchanged.
        throw Error(Status::Internal, std::string(path), e.what());
    }
}

// Runs `body`, turning what the library throws into an Error about `path`.
template <typename Body>
auto guarded(std::string_view path, Body body) -> decltype(body()) {
    try {
        // The return type is decltype(body()), so a body returning void works too: returning a
        // void expression is allowed.
        return body();
    } catch (...) {
        rethrow_as_error(path);
    }
}

// ---- Paths -----------------------------------------------------------------------------

// `path` as this door hands paths out: its names joined with '/'. A path no lookup
// follows is refused as the editor refuses it.
std::string normalized(std::string_view path) {
    const auto names = vfs::split_path_names(path, vfs::MAX_PATH_COMPONENTS + 1);
    if (!names) throw Error(Status::PathTooLong, std::string(path));
    if (names->size() > vfs::MAX_PATH_COMPONENTS) throw Error(Status::PathTooDeep, std::string(path));
    // The names are joined with '/' whatever separators the caller used: names a and b give "a/b",
    // and a path with no names gives "", which record() takes as the root.
    std::string joined;
    for (const std::string_view name : *names) {
        if (!joined.empty()) joined += '/';
        joined.append(name);
    }
    return joined;
}

bool starts_below(const std::string& path, const std::string& folder) {
    // True only for paths strictly below `folder`: with folder "a/b", "a/b/c" is below, while
    // "a/b" itself and "a/bc" are not, because the byte after the prefix must be '/'.
    return path.size() > folder.size() && path.compare(0, folder.size(), folder) == 0 && path[folder.size()] == '/';
}

Entry entry_of(const vfs::DirEntry& record, std::string path) {
    Entry entry;
    entry.path = std::move(path);
    // Every type but ENTRY_DIRECTORY counts as a file; only ENTRY_COMPRESSED sets `compressed`.
    entry.kind = record.type == vfs::ENTRY_DIRECTORY ? Entry::Kind::Directory : Entry::Kind::File;
    entry.compressed = record.type == vfs::ENTRY_COMPRESSED;
    entry.stored_size = record.size;
    return entry;
}

// ---- The walk --------------------------------------------------------------------------

// Ends a walk the caller's visit stopped.
struct WalkStopped {};

// Hands the entries below `prefix` to the caller's visit; the walk enters only the
// folders on the way to `prefix` and below it.
class EntryVisitor final : public vfs::TreeVisitor {
public:
    EntryVisitor(const std::function<bool(const Entry&)>& visit, std::string prefix)
        : visit_(visit), prefix_(std::move(prefix)) {}

    bool include(const vfs::DirEntry&, const std::string& path) override {
        // Lets the walk go down to the prefix as well as below it. With prefix "a/b", "a" is
        // included (starts_below(prefix_, path): an ancestor), "a/b" and "a/b/c" are included, and
        // "a/x" is left out with everything beneath it.
        return prefix_.empty() || path == prefix_ || starts_below(path, prefix_) || starts_below(prefix_, path);
    }
    // Folders on the way to the prefix, and the prefix itself, are entered but filtered out by
    // hand_over, so only entries strictly below the prefix reach the caller.
    void enter_directory(const vfs::DirEntry& record, const std::string& path) override { hand_over(record, path); }
    // When the target is absent or a folder, the file's own record is reported instead.
    void file(const vfs::DirEntry& record, const std::optional<vfs::DirEntry>& target,
              const std::string& path) override {
        // What reading the path finds, when it finds a file.
        hand_over(target && target->type != vfs::ENTRY_DIRECTORY ? *target : record, path);
    }
    // The first failure ends the walk, as an Error about the entry where it showed.
    void failed(const std::string& path, std::exception_ptr failure) override {
        try {
            // The stored failure is rethrown so it can be sorted: WalkStopped leaves as it is, for
            // Archive::walk to catch, and anything else becomes an Error about the entry where it
            // showed.
            std::rethrow_exception(failure);
        } catch (const WalkStopped&) {
            throw;
        } catch (...) {
            rethrow_as_error(path);
        }
    }

private:
    void hand_over(const vfs::DirEntry& record, const std::string& path) {
        if (!prefix_.empty() && !starts_below(path, prefix_)) return;
        // A visit returning false stops the walk by throwing, since TreeVisitor offers no other
        // way out of walk_tree here.
        if (!visit_(entry_of(record, path))) throw WalkStopped{};
    }

    // Held by reference, so the caller's function must outlive the visitor; Archive::walk keeps
    // both within one call.
    const std::function<bool(const Entry&)>& visit_;
    std::string prefix_;
};

// ---- Content to put --------------------------------------------------------------------

// Reads `count` bytes of the content to put from `offset`; false when they cannot be read.
using ContentReader = std::function<bool(std::uint64_t offset, std::uint8_t* dest, std::size_t count)>;

// Each chunk is at most one window of content, so on reading it inflates to no more than the
// window ChunkReader accepts.
constexpr std::size_t CHUNK_SIZE = vfs::SUPPORTED_WINDOW_SIZE;
// A round reads CHUNK_SIZE * 16 * threads bytes: with 4 threads, 64 chunks per round.
constexpr std::size_t CHUNKS_PER_THREAD = 16;  // chunks a thread compresses in one round

// Compresses chunks [first, first + count) of `input` (the round's content) into `out`,
// each as its 4-byte length and one zlib stream.
void compress_chunks(vfs::ChunkCompressor& compressor, const std::vector<std::uint8_t>& input, std::size_t first,
                     std::size_t count, std::vector<std::uint8_t>& out) {
    // Cleared first, so `out` holds only this call's chunks; with count 0 the call leaves it
    // empty.
    out.clear();
    // One bound, for a full chunk, serves every chunk, the shorter last one included.
    const std::size_t bound = compressor.max_compressed_size(CHUNK_SIZE);
    for (std::size_t k = first; k < first + count; ++k) {
        const std::size_t begin = k * CHUNK_SIZE;
        // The last chunk may be short: with a 50000-byte window and 120000 bytes of input, chunk 2
        // begins at 100000 and takes 20000.
        const std::size_t length = std::min(CHUNK_SIZE, input.size() - begin);
        const std::size_t at = out.size();
        // Room for the length field and the largest possible payload; the resize after compressing
        // trims it to the bytes written.
        out.resize(at + 4 + bound);
        const std::size_t packed = compressor.compress(input.data() + begin, length, out.data() + at + 4, bound);
        // A length of 0 would end the file early; the bound makes it impossible.
        if (packed == 0) throw Error(Status::Internal, {}, "a chunk did not fit its bound");
        // The length is stored little-endian in the 4 bytes ahead of the payload it describes.
        vfs::store_le32(out.data() + at, static_cast<std::uint32_t>(packed));
        out.resize(at + 4 + packed);
    }
}

// The content's chunks, as an ENTRY_COMPRESSED entry stores them, or nothing when they
// would take as many bytes as the content or more. Content is read and compressed in
// rounds of CHUNKS_PER_THREAD chunks per thread, each thread its own run of chunks, so
// memory stays bounded and the bytes do not depend on the number of threads.
std::optional<std::vector<std::uint8_t>> compress_content(std::uint64_t size, const ContentReader& read, int level,
                                                          unsigned threads, const std::string& path) {
    // One compressor per thread, so no two threads share compression state.
    std::vector<std::unique_ptr<vfs::ChunkCompressor>> compressors;
    for (unsigned t = 0; t < threads; ++t) compressors.push_back(vfs::ChunkCompressor::create(level));
    std::vector<std::vector<std::uint8_t>> outputs(threads);
    std::vector<std::exception_ptr> failures(threads);
    std::vector<std::uint8_t> input;
    std::vector<std::uint8_t> result;
    const std::uint64_t round_bytes = std::uint64_t{CHUNK_SIZE} * CHUNKS_PER_THREAD * threads;
    for (std::uint64_t offset = 0; offset < size; offset += round_bytes) {
        // The last round may be shorter than round_bytes, and the min keeps the resize within
        // `size`.
        input.resize(static_cast<std::size_t>(std::min(round_bytes, size - offset)));
        // A source that cannot be read fails the put as SourceFailed about the source's path.
        if (!read(offset, input.data(), input.size())) throw Error(Status::SourceFailed, path);
        // Chunks in this round, rounded up: 120000 bytes make 3 chunks of a 50000-byte window.
        const std::size_t chunks = (input.size() + CHUNK_SIZE - 1) / CHUNK_SIZE;
        std::vector<std::thread> workers;
        workers.reserve(threads);
        for (unsigned t = 0; t < threads; ++t) {
            const std::size_t first = t * CHUNKS_PER_THREAD;
            // Thread t takes chunks [16t, 16t + count). With 20 chunks in a round and 4 threads:
            // t0 takes 0 to 15, t1 takes 16 to 19, and t2 and t3 take none.
            const std::size_t count = first < chunks ? std::min(CHUNKS_PER_THREAD, chunks - first) : 0;
            // Exceptions are caught inside the work and kept in failures[t], since one escaping a
            // std::thread's function calls std::terminate.
            const auto work = [&, t, first, count] {
                try {
                    compress_chunks(*compressors[t], input, first, count, outputs[t]);
                } catch (...) {
                    failures[t] = std::current_exception();
                }
            };
            // The first run is compressed here, the others on threads of their own.
            if (t == 0 || count == 0) {
                work();
                continue;
            }
            try {
                workers.emplace_back(work);
            } catch (...) {
                // Constructing a std::thread throws std::system_error when no thread can be
                // started; the same run is then compressed on this thread, giving the same bytes.
                work();  // no thread to be had: compressed here instead
            }
        }
        // All threads are joined before any failure is rethrown, so none still uses `input` or the
        // outputs once this function leaves or the next round resizes them.
        for (std::thread& worker : workers) worker.join();
        // Outputs are appended in thread order, which is chunk order, and the first failure in
        // that order is the one thrown.
        for (unsigned t = 0; t < threads; ++t) {
            if (failures[t]) std::rethrow_exception(failures[t]);
            result.insert(result.end(), outputs[t].begin(), outputs[t].end());
        }
        // The output is checked after every round, so content that does not shrink stops
        // compressing as soon as its chunks reach `size`: 100000 bytes of content whose chunks so
        // far take 100000 bytes are stored as they are.
        if (result.size() >= size) return std::nullopt;  // no smaller: stored as it is
    }
    // With size 0 the loop does not run, and an empty result is not smaller, so nothing is
    // returned.
    if (size == 0) return std::nullopt;
    return result;
}

// A file on the disk as an entry's stored data, read at the commit.
class DiskFileData final : public vfs::EntryData {
public:
    // The File is shared with the put's reader, so it stays open until the entry is written at the
    // commit or dropped.
    DiskFileData(std::shared_ptr<vfs::File> file, std::uint64_t size) : file_(std::move(file)), size_(size) {}
    std::uint64_t size() const override { return size_; }
    bool read(std::uint64_t offset, std::uint8_t* dest, std::size_t count) override {
        // Only ranges inside the size taken at put time are read. Checking offset <= size_ first
        // keeps size_ - offset from wrapping.
        return offset <= size_ && count <= size_ - offset && file_->read_at(offset, dest, count);
    }

private:
    std::shared_ptr<vfs::File> file_;
    std::uint64_t size_;
};

// Collects an archive ArchiveWriter writes (an empty one: it has no file data).
class BytesSink final : public vfs::ArchiveSink {
public:
    void write(const std::uint8_t* data, std::size_t size) override { bytes.insert(bytes.end(), data, data + size); }
    // The archive written through this sink has no entries, so a request for file data means
    // something went wrong.
    void write_file_data(std::uint64_t, std::uint64_t) override { throw Error(Status::Internal, {}); }
    std::vector<std::uint8_t> bytes;
};

// Writes `bytes` (from `write_to`) to a new file that then takes the place of `target`,
// whole or not at all, and makes that durable. `replaced`: the target as
// open_exclusive opened it, let go once the new file is in place.
template <typename WriteTo>
void write_in_place(vfs::Disk& disk, const std::string& target, Status failure, WriteTo write_to,
                    std::unique_ptr<vfs::File> replaced = nullptr, bool keep_permissions = false) {
    const std::unique_ptr<vfs::File> output = disk.create_temporary_beside(target);
    if (!output) throw Error(failure, target);
    // Used by compact, so the new archive keeps the permissions of the one it replaces.
    if (keep_permissions) disk.take_permissions_of(*output, target);
    write_to(*output);
    // Flushed before it replaces the target, so the target is never replaced by a file still
    // missing bytes.
    if (!output->flush()) throw Error(failure, target);
    if (!disk.put_in_place(*output, target, std::move(replaced))) throw Error(failure, target);
    // The new file is already in place here, so a failed folder flush reports NotConfirmed rather
    // than a failed write.
    if (!disk.flush_folder(target)) throw Error(Status::NotConfirmed, target);
}

// 1 MiB: the buffer size for extracting and the gathering size for compacting.
constexpr std::size_t COPY_PIECE = std::size_t{1} << 20;
// The largest block size create accepts; the C header gives the range as 1 to 65536.
constexpr std::uint32_t MAX_BLOCK_SIZE = 65536;

}  // namespace

// ---- Texts and errors ------------------------------------------------------------------

const char* status_text(int status) {
    // Numbers outside End down to LOWEST_STATUS get a fixed text. Inside that range End maps to
    // index 0 and each lower status to one index further on, so the status one below End is at
    // index 1.
    if (status > static_cast<int>(Status::End) || status < LOWEST_STATUS) return "unknown status";
    return TEXTS[static_cast<int>(Status::End) - status].text;
}

const char* status_text(Status status) { return status_text(static_cast<int>(status)); }

namespace {
std::string error_text(Status status, const std::string& path, const std::string& detail) {
    // With path "a/b", status NotFound and detail "x", the text is "a/b: not found in the archive
    // (x)"; an empty path or detail leaves its part out.
    std::string text = path.empty() ? std::string() : path + ": ";
    text += status_text(status);
    if (!detail.empty()) text += " (" + detail + ")";
    return text;
}
}  // namespace

// Status and path are kept apart from the message, so callers can read them without parsing the
// text.
Error::Error(Status status, std::string path, std::string detail)
    : std::runtime_error(error_text(status, path, detail)), status_(status), path_(std::move(path)) {}

// ---- The handle ------------------------------------------------------------------------

// Declared in the order they go last: the content before the reader it reads, the editor
// before the file it changes.
struct Archive::State {
    State(vfs::Disk& d, std::string p, Access a) : disk(d), path(std::move(p)), access(a) {}

    vfs::Disk& disk;
    std::string path;
    Access access;
    vfs::ExclusiveArchive exclusive;  // Write: the file under its lock, and the journal's place
    // For Read, this reads the shared source open_to_read gave. For Write, it reads the locked
    // file through disk.reader_of.
    std::unique_ptr<vfs::VfsArchive> reader;
    std::unique_ptr<vfs::ArchiveEditor> editor;  // Write
    // Once set, every call that checks it fails as Unusable, with this status's text as the
    // detail.
    std::optional<Status> unusable;              // what made the handle unusable
    // The content of the file read last.
    std::string content_path;
    // One cached content, keyed by the normalized path, so repeated reads of one file keep its
    // runs and chunk index; reading another file drops it.
    std::unique_ptr<vfs::FileContent> content;

    void check_usable() const {
        if (unusable) throw Error(Status::Unusable, path, status_text(*unusable));
    }

    vfs::ArchiveEditor& writer() {
        check_usable();
        // Usability is checked before access, so an unusable handle reports Unusable even for a
        // read-only one.
        if (access != Access::Write) throw Error(Status::ReadOnly, path);
        return *editor;
    }

    // (Re)loads the reader and the editor of a writer from the file as it now stands.
    void load_writer() {
        // Dropped in this order because the content reads through the reader and the editor works
        // on the same locked file.
        content.reset();
        editor.reset();
        reader.reset();
        guarded(path, [&] {
            // Both are built over the file held under the exclusive lock, the editor with the
            // journal as well.
            reader = vfs::open_archive(disk.reader_of(*exclusive.file));
            editor = std::make_unique<vfs::ArchiveEditor>(*exclusive.file, *exclusive.journal);
        });
    }

    // Which file the archive is, when the disk can tell.
    std::optional<vfs::FileIdentity> identity() const {
        if (exclusive.file) return exclusive.file->identity();
        // A writer asks its locked file; a reader asks the disk about its source. Either may be
        // unknown.
        return reader ? disk.identity(reader->source()) : std::nullopt;
    }

    // The archive is never written as an extracted file, nor read as a file to put.
    void refuse_the_archive(const std::optional<vfs::FileIdentity>& other, const std::string& other_path) const {
        const std::optional<vfs::FileIdentity> own = identity();
        // Refused only when both identities are known and equal; when either is unknown the call
        // goes ahead.
        if (own && other && *own == *other) throw Error(Status::InvalidArgument, other_path, "the archive itself");
    }

    void make_unusable(Status why) {
        // `exclusive` is kept, so a writer's file and lock stay held until the handle goes.
        unusable = why;
        content.reset();
        editor.reset();
        reader.reset();
    }

    // load_writer after a commit; a failure to load makes the handle unusable.
    void reload_writer() {
        // No exception leaves: an Error gives its own status to make_unusable, and anything else
        // gives Internal.
        try {
            load_writer();
        } catch (const Error& e) {
            make_unusable(e.status());
        } catch (...) {
            make_unusable(Status::Internal);
        }
    }

    vfs::DirEntry record(std::string_view entry_path) {
        check_usable();
        const std::string text(entry_path);
        const std::optional<vfs::DirEntry> found = guarded(text, [&] { return reader->find_entry(entry_path); });
        if (!found) {
            // find_entry finds no record for the root, so a path that normalizes to "" gets a
            // folder record made here.
            if (normalized(entry_path).empty()) return vfs::DirEntry::named({}, vfs::ENTRY_DIRECTORY);  // the root
            throw Error(Status::NotFound, text);
        }
        return *found;
    }

    vfs::FileContent& content_of(std::string_view entry_path) {
        // Normalized, so "a\\b" and "a/b" share one cached content. A cache hit skips record() and
        // its usability check, which is sound because make_unusable and load_writer reset
        // `content`.
        std::string key = normalized(entry_path);
        if (content && content_path == key) return *content;
        const vfs::DirEntry found = record(entry_path);
        // A folder has no content to read.
        if (found.type == vfs::ENTRY_DIRECTORY) throw Error(Status::IsADirectory, std::string(entry_path));
        // The old content is dropped first, so a failed construction leaves `content` empty rather
        // than paired with a path it does not belong to.
        content.reset();
        content = std::make_unique<vfs::FileContent>(*reader, found);
        content_path = std::move(key);
        return *content;
    }

    // Puts content of `size` bytes that `read` reads, compressed as the options say, or
    // as `stored` makes it when it is stored as it is.
    void put(std::string_view entry_path, std::uint64_t size, const ContentReader& read,
             const std::function<std::shared_ptr<vfs::EntryData>()>& stored, const PutOptions& options,
             const std::string& source) {
        // Access and usability are checked before the options, so a read-only handle reports
        // ReadOnly whatever the level.
        vfs::ArchiveEditor& edit = writer();
        if (options.level < 0 || options.level > 9) throw Error(Status::InvalidArgument, std::string(entry_path), "level");
        std::uint32_t type = vfs::ENTRY_FILE;
        std::shared_ptr<vfs::EntryData> data;
        // Only a nonempty content with a level from 1 to 9 is compressed; level 0 and empty
        // content go straight to stored data.
        if (options.level > 0 && size > 0) {
            // Threads are clamped to 1 to 64: 0 means 1, and 100 means 64.
            const unsigned threads = std::max(1u, std::min(options.threads, 64u));
            std::optional<std::vector<std::uint8_t>> chunks =
                guarded(source, [&] { return compress_content(size, read, options.level, threads, source); });
            if (chunks) {
                type = vfs::ENTRY_COMPRESSED;
                data = guarded(entry_path, [&] { return std::make_shared<vfs::MemoryEntryData>(std::move(*chunks)); });
            }
        }
        // Stored data is made when compression was not tried or did not make the content smaller.
        if (!data) data = guarded(source, stored);
        // Only the editor's tree changes here; nothing reaches the file before commit.
        guarded(entry_path, [&] { edit.put_file(entry_path, type, std::move(data)); });
    }
};

Archive::Archive(std::unique_ptr<State> state) : state_(std::move(state)) {}
Archive::Archive(Archive&&) noexcept = default;
Archive& Archive::operator=(Archive&&) noexcept = default;
Archive::~Archive() = default;

Archive Archive::open(const std::string& path, Access access) { return open(path, access, system_disk()); }

Archive Archive::open(const std::string& path, Access access, vfs::Disk& disk) {
    // Even the State is made under guarded, so running out of memory becomes OutOfMemory about the
    // path.
    auto state = guarded(path, [&] { return std::make_unique<State>(disk, path, access); });
    if (access == Access::Read) {
        vfs::SharedArchive opened = guarded(path, [&] { return vfs::open_to_read(disk, path); });
        // The reason open_to_read gave is passed on as the Error's detail.
        if (!opened.source) throw Error(status_of(opened.failure), path, opened.why);
        state->reader = guarded(path, [&] { return vfs::open_archive(std::move(opened.source)); });
    } else {
        state->exclusive = guarded(path, [&] { return vfs::open_to_change(disk, path); });
        // A failed open leaves exclusive.file empty, with the reason in its failure.
        if (!state->exclusive.file) throw Error(status_of(state->exclusive.failure), path);
        state->load_writer();
    }
    return Archive(std::move(state));
}

Archive Archive::create(const std::string& path, std::uint32_t block_size) {
    return create(path, block_size, system_disk());
}

Archive Archive::create(const std::string& path, std::uint32_t block_size, vfs::Disk& disk) {
    // 0 and anything over 65536 are refused before the disk is touched.
    if (block_size == 0 || block_size > MAX_BLOCK_SIZE) throw Error(Status::InvalidArgument, path, "block size");
    guarded(path, [&] {
        // Anything at the path that is not Missing counts as existing, so nothing is overwritten.
        if (disk.status(path, false).kind != vfs::Disk::Status::Kind::Missing) throw Error(Status::AlreadyExists, path);
        vfs::ArchiveWriter::Options options;
        options.block_size = block_size;
        options.spare_room = true;
        BytesSink sink;
        // An archive with no entries is written into memory, so write_file_data is never called.
        vfs::ArchiveWriter({}, options).write(sink);
        write_in_place(disk, path, Status::CannotWriteOutput, [&](vfs::File& output) {
            if (!output.append(sink.bytes.data(), sink.bytes.size())) throw Error(Status::CannotWriteOutput, path);
        });
    });
    // The new file is opened the usual way, which takes its exclusive lock and loads the reader
    // and editor.
    return open(path, Access::Write, disk);
}

void Archive::compact(const std::string& path) { compact(path, system_disk()); }

void Archive::compact(const std::string& path, vfs::Disk& disk) {
    guarded(path, [&] {
        // Putting the new archive in place of a link would replace the link, not its file.
        if (disk.status(path, false).kind == vfs::Disk::Status::Kind::Link) {
            throw Error(Status::InvalidArgument, path, "a symbolic link: give the path of the file itself");
        }
        // Held under the exclusive lock for the whole rewrite, so no other run reads or changes
        // the archive meanwhile.
        vfs::ExclusiveArchive opened = vfs::open_to_change(disk, path);
        if (!opened.file) throw Error(status_of(opened.failure), path);
        auto editor = std::make_unique<vfs::ArchiveEditor>(*opened.file, *opened.journal);
        const auto write_to = [&](vfs::File& output) {
            std::vector<std::uint8_t> buffer;
            buffer.reserve(COPY_PIECE);
            const auto flush = [&] {
                // An empty buffer counts as written. The buffer is cleared even when the append
                // fails.
                const bool written = buffer.empty() || output.append(buffer.data(), buffer.size());
                buffer.clear();
                return written;
            };
            // Large writes: the tables and small files gather in the buffer.
            editor->write_compacted([&](const std::uint8_t* data, std::size_t size) {
                // A piece that would overflow the buffer first sends what is gathered, keeping the
                // bytes in order; a failed append is reported as false.
                if (buffer.size() + size > COPY_PIECE && !flush()) return false;
                // After that flush the buffer is empty, so a piece of at least COPY_PIECE goes
                // straight out in order. With 300 KiB gathered and a 2 MiB piece coming in, the
                // 300 KiB goes first, then the 2 MiB.
                if (size >= COPY_PIECE) return output.append(data, size);
                buffer.insert(buffer.end(), data, data + size);
                return true;
            });
            // Sends the bytes still gathered after the last piece.
            if (!flush()) throw Error(Status::WriteFailed, path);
            // The editor refers to the file that write_in_place receives as `replaced`, so it is
            // dropped before that file is let go.
            editor.reset();
        };
        // The old file, still locked, is handed over as `replaced` and let go only once the new
        // archive is in place.
        write_in_place(disk, path, Status::WriteFailed, write_to, std::move(opened.file), true);
    });
}

Archive::Access Archive::access() const { return state_->access; }

void Archive::walk(const std::function<bool(const Entry&)>& visit, std::string_view prefix) {
    State& s = *state_;
    s.check_usable();
    // The prefix is normalized like entry paths, so hand_over's comparisons match the '/'-joined
    // paths of the walk.
    const std::string folder = normalized(prefix);
    // A missing prefix fails in record() as NotFound; a file prefix fails as NotADirectory. "" is
    // the root and needs no check.
    if (!folder.empty() && s.record(folder).type != vfs::ENTRY_DIRECTORY) throw Error(Status::NotADirectory, folder);
    EntryVisitor visitor(visit, folder);
    try {
        guarded(folder, [&] { vfs::walk_tree(*s.reader, visitor); });
    } catch (const WalkStopped&) {
    }
}

Entry Archive::entry(std::string_view path) {
    const vfs::DirEntry found = state_->record(path);
    return entry_of(found, normalized(path));
}

std::uint64_t Archive::size(std::string_view path) {
    vfs::FileContent& content = state_->content_of(path);
    // For compressed content the first call builds the chunk index, inflating every chunk once.
    return guarded(path, [&] { return content.size(); });
}

std::size_t Archive::read_at(std::string_view path, std::uint64_t offset, void* dest, std::size_t count) {
    // A null buffer is allowed only for a read of 0 bytes.
    if (dest == nullptr && count > 0) throw Error(Status::InvalidArgument, std::string(path), "no buffer");
    vfs::FileContent& content = state_->content_of(path);
    return guarded(path, [&] { return content.read_at(offset, dest, count); });
}

std::vector<std::uint8_t> Archive::read(std::string_view path) {
    const std::uint64_t size = this->size(path);
    // Content larger than a size_t can count cannot be held in one vector.
    if (size > std::numeric_limits<std::size_t>::max()) throw Error(Status::TooLarge, std::string(path));
    std::vector<std::uint8_t> bytes = guarded(path, [&] { return std::vector<std::uint8_t>(static_cast<std::size_t>(size)); });
    const std::size_t got = read_at(path, 0, bytes.data(), bytes.size());
    // read_at returns fewer bytes than asked only at the end of the content, so this trims to what
    // it gave.
    bytes.resize(got);
    return bytes;
}

void Archive::extract(std::string_view path, const std::string& destination) {
    State& s = *state_;
    vfs::FileContent& content = s.content_of(path);
    // The destination's identity is checked before anything is written, so extracting can never
    // replace the archive itself.
    s.refuse_the_archive(guarded(destination, [&] { return s.disk.status(destination, true).identity; }), destination);
    guarded(path, [&] {
        write_in_place(s.disk, destination, Status::CannotWriteOutput, [&](vfs::File& output) {
            std::vector<std::uint8_t> buffer(COPY_PIECE);
            for (std::uint64_t offset = 0;;) {
                // Reads 1 MiB pieces until read_at returns 0 at the end. Damage throws out of
                // write_to before the new file is put in place, so the destination stays as it
                // was.
                const std::size_t got = content.read_at(offset, buffer.data(), buffer.size());
                if (got == 0) break;
                if (!output.append(buffer.data(), got)) throw Error(Status::CannotWriteOutput, destination);
                offset += got;
            }
        });
    });
}

void Archive::put(std::string_view path, const void* content, std::size_t size, const PutOptions& options) {
    if (content == nullptr && size > 0) throw Error(Status::InvalidArgument, std::string(path), "no content");
    const auto* bytes = static_cast<const std::uint8_t*>(content);
    const ContentReader read = [&](std::uint64_t offset, std::uint8_t* dest, std::size_t count) {
        // Offsets stay inside [0, size), since compress_content reads only within the size it was
        // given.
        std::memcpy(dest, bytes + offset, count);
        return true;
    };
    const auto stored = [&]() -> std::shared_ptr<vfs::EntryData> {
        // The bytes are copied, as the chunks are on the compressed path, so the caller's buffer
        // need not outlive the call.
        return std::make_shared<vfs::MemoryEntryData>(std::vector<std::uint8_t>(bytes, bytes + size));
    };
    state_->put(path, size, read, stored, options, std::string(path));
}

void Archive::put(std::string_view path, const std::vector<std::uint8_t>& content, const PutOptions& options) {
    put(path, content.data(), content.size(), options);
}

void Archive::put_file(std::string_view path, const std::string& source, const PutOptions& options) {
    State& s = *state_;
    // Called for its checks only: ReadOnly or Unusable shows before the source is opened.
    s.writer();
    const std::shared_ptr<vfs::File> file = guarded(source, [&] { return std::shared_ptr<vfs::File>(s.disk.open_existing(source)); });
    if (!file) throw Error(Status::SourceFailed, source);
    // The archive itself cannot be put into itself.
    s.refuse_the_archive(file->identity(), source);
    // The size is taken once: compression reads that many bytes, and DiskFileData refuses ranges
    // past it at the commit.
    const std::optional<std::uint64_t> size = file->size();
    if (!size) throw Error(Status::SourceFailed, source);
    const ContentReader read = [&](std::uint64_t offset, std::uint8_t* dest, std::size_t count) {
        return file->read_at(offset, dest, count);
    };
    // The File is shared with the stored data, keeping it open until the commit reads it again.
    const auto stored = [&]() -> std::shared_ptr<vfs::EntryData> { return std::make_shared<DiskFileData>(file, *size); };
    s.put(path, *size, read, stored, options, source);
}

void Archive::make_directory(std::string_view path) {
    vfs::ArchiveEditor& edit = state_->writer();
    guarded(path, [&] { edit.make_directory(path); });
}

void Archive::remove(std::string_view path) {
    vfs::ArchiveEditor& edit = state_->writer();
    guarded(path, [&] { edit.remove(path); });
}

void Archive::rename(std::string_view from, std::string_view to) {
    vfs::ArchiveEditor& edit = state_->writer();
    // Failures are reported about `from`, unless the editor names a path of its own.
    guarded(from, [&] { edit.rename(from, to); });
}

// False for a read handle and for an unusable writer, which has no editor.
bool Archive::has_changes() const { return state_->editor && state_->editor->has_changes(); }

void Archive::commit() {
    State& s = *state_;
    vfs::ArchiveEditor& edit = s.writer();
    // With no changes nothing is written and the reader, editor and cached content are kept.
    if (!edit.has_changes()) return;
    try {
        guarded(s.path, [&] { edit.commit(); });
    } catch (const Error& e) {
        // A rollback that failed leaves the file half changed, its journal beside it:
        // nothing may read or change it before the next open puts it back. Otherwise the
        // file holds the old tree (the new one for NotConfirmed), the changes dropped.
        if (e.status() == Status::RollbackFailed || e.status() == Status::OutOfMemory) {
            // Only these two leave the handle unusable; after any other failure the handle is
            // reloaded from the file as it now stands.
            s.make_unusable(e.status());
        } else {
            s.reload_writer();
        }
        throw;
    }
    s.reload_writer();  // should that fail, the change is made all the same; later calls say Unusable
}

}  // namespace morvask
