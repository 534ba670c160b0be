// The C interface (morvask.h) over morvask::Archive. Every function catches everything at
// the boundary: a failure becomes its status, and the handle keeps its text.
#include "morvask.h"

#include <memory>
#include <new>
#include <optional>
#include <string>
#include <vector>

#include "morvask_archive.h"

// The C interface over morvask::Archive, as plain functions on an opaque handle. Each function
// first checks its pointers and returns InvalidArgument at once; it then runs the C++ call inside
// guarded(), which turns any exception into its status and keeps the failure's text on the handle.
// A walk is gathered whole into the handle's entries when it starts, and morvask_next_entry then
// hands out pointers into that vector one at a time, ending with the walk's end or its failure.
// Those pointers stay valid only until the next walk, commit or close, since each of these clears
// the vector.
struct morvask_entry {
    morvask::Entry entry;
};

// The handle is made by morvask_open or morvask_create, belongs to the caller and is freed only by
// morvask_close.
struct morvask_archive {
    explicit morvask_archive(morvask::Archive opened) : archive(std::move(opened)) {}

    morvask::Archive archive;
    // Set by morvask_set_threads and passed in the PutOptions of every put and put_file on this
    // handle.
    unsigned threads = 1;
    // The walk, made whole when it starts (its bounds keep it to the records the archive
    // file can hold), handed out an entry at a time, then its end or its failure.
    bool walked = false;
    // morvask_next_entry hands out addresses of these elements, so the vector must not change
    // while a walk is being handed out; forget_walk clears it.
    std::vector<morvask_entry> entries;
    std::size_t next = 0;
    // MORVASK_END once the whole walk has gone through, or the negative status of the failure that
    // ended it; handed out after the last entry.
    int walk_end = MORVASK_END;
    // The text of the last failure, returned by morvask_error_string. A call that succeeds leaves
    // it as it is.
    std::string error;
};

namespace {

using morvask::Status;

// The statuses of both headers are the same numbers.
static_assert(MORVASK_LOWEST_STATUS == morvask::LOWEST_STATUS, "morvask.h and morvask_archive.h list the same statuses");
// A check of a few numbers from each group, on top of the lowest-status check above.
static_assert(MORVASK_ERR_NOT_FOUND == static_cast<int>(Status::NotFound) &&
                  MORVASK_ERR_READ_ONLY == static_cast<int>(Status::ReadOnly) &&
                  MORVASK_ERR_TOO_MANY_RECORDS == static_cast<int>(Status::TooManyRecords) &&
                  MORVASK_ERR_SHORT_ROOT_TABLE == static_cast<int>(Status::ShortRootTable) &&
                  MORVASK_ERR_NOT_CONFIRMED == static_cast<int>(Status::NotConfirmed) &&
                  MORVASK_END == static_cast<int>(Status::End) && MORVASK_ENTRY == static_cast<int>(Status::Entry),
              "morvask.h and morvask_archive.h number the statuses alike");

int code(Status status) { return static_cast<int>(status); }

// Keeps the text of a failure on the handle; a text that cannot be kept is left out.
void remember(morvask_archive* archive, const char* text) {
    // The open, create and compact calls pass no handle, because none exists yet, so their failure
    // text is not kept.
    if (archive == nullptr) return;
    // This runs inside a catch handler of a noexcept function. An allocation failure escaping from
    // here would end the program, so the text is dropped instead.
    try {
        archive->error = text;
    } catch (...) {
        archive->error.clear();
    }
}

// Runs `body` (which returns a status) and turns whatever it throws into a status.
template <typename Body>
int guarded(morvask_archive* archive, Body body) noexcept {
    // The function is noexcept; the final catch-all keeps every exception from escaping across the
    // C boundary.
    try {
        return body();
    } catch (const morvask::Error& e) {
        remember(archive, e.what());
        return code(e.status());
    } catch (const std::bad_alloc&) {
        remember(archive, morvask::status_text(Status::OutOfMemory));
        return code(Status::OutOfMemory);
    } catch (...) {
        remember(archive, morvask::status_text(Status::Internal));
        return code(Status::Internal);
    }
}

// This returns before guarded() runs, so an invalid argument leaves the handle's text untouched.
#define MORVASK_REQUIRE(condition)                               \
    do {                                                         \
        if (!(condition)) return code(Status::InvalidArgument);  \
    } while (0)

// If making the handle throws std::bad_alloc, *archive stays null and `opened` is destroyed on the
// way out, which releases the lock it took.
int hand_out(morvask::Archive opened, morvask_archive** archive) {
    *archive = std::make_unique<morvask_archive>(std::move(opened)).release();
    return MORVASK_OK;
}

void forget_walk(morvask_archive& archive) {
    archive.walked = false;
    archive.entries.clear();
    archive.next = 0;
    archive.walk_end = MORVASK_END;
}

}  // namespace

extern "C" {

const char* morvask_version(void) { return "1.0.0"; }

const char* morvask_strerror(int status) { return morvask::status_text(status); }

int morvask_open(const char* path, int mode, morvask_archive** archive) {
    // *archive is set to null before the other checks, so a caller holding it sees null after any
    // failure.
    MORVASK_REQUIRE(archive != nullptr);
    *archive = nullptr;
    MORVASK_REQUIRE(path != nullptr && (mode == MORVASK_READ || mode == MORVASK_WRITE));
    return guarded(nullptr, [&] {
        const auto access = mode == MORVASK_READ ? morvask::Archive::Access::Read : morvask::Archive::Access::Write;
        return hand_out(morvask::Archive::open(path, access), archive);
    });
}

int morvask_create(const char* path, uint32_t block_size, morvask_archive** archive) {
    MORVASK_REQUIRE(archive != nullptr);
    *archive = nullptr;
    MORVASK_REQUIRE(path != nullptr);
    return guarded(nullptr, [&] { return hand_out(morvask::Archive::create(path, block_size), archive); });
}

int morvask_compact(const char* path) {
    MORVASK_REQUIRE(path != nullptr);
    return guarded(nullptr, [&] {
        morvask::Archive::compact(path);
        return MORVASK_OK;
    });
}

// A null handle is accepted and does nothing. Destroying the Archive drops any changes not yet
// committed.
void morvask_close(morvask_archive* archive) { std::unique_ptr<morvask_archive> closing(archive); }

const char* morvask_error_string(const morvask_archive* archive) {
    // Never null: the empty text for a null handle.
    return archive == nullptr ? "" : archive->error.c_str();
}

int morvask_walk(morvask_archive* archive, const char* prefix) {
    MORVASK_REQUIRE(archive != nullptr);
    // Starting a walk again discards the entries of the previous one, along with pointers already
    // handed out.
    forget_walk(*archive);
    archive->walked = true;
    // What ends the walk, damage included, comes after the entries before it.
    archive->walk_end = guarded(archive, [&]() -> int {
        archive->archive.walk(
            [&](const morvask::Entry& entry) {
                archive->entries.push_back({entry});
                return true;
            },
            prefix == nullptr ? "" : prefix);
        return MORVASK_END;
    });
    // The failure is reported here only when no entry was found before it. For example, damage met
    // after 3 entries returns MORVASK_OK; next_entry then gives the 3 entries and then the damage
    // status.
    return archive->walk_end < 0 && archive->entries.empty() ? archive->walk_end : MORVASK_OK;
}

int morvask_next_entry(morvask_archive* archive, morvask_entry** entry) {
    MORVASK_REQUIRE(archive != nullptr && entry != nullptr);
    *entry = nullptr;
    // Calling next_entry without morvask_walk walks the whole tree. Because `walked` stays true, a
    // failed start returns the same walk_end on later calls.
    if (!archive->walked) {
        const int started = morvask_walk(archive, nullptr);
        if (started < 0) return started;
    }
    if (archive->next < archive->entries.size()) {
        *entry = &archive->entries[archive->next++];
        return MORVASK_ENTRY;
    }
    // Once the entries are used up, every later call keeps returning this same end or failure.
    return archive->walk_end;
}

const char* morvask_entry_path(const morvask_entry* entry) { return entry == nullptr ? "" : entry->entry.path.c_str(); }

int morvask_entry_kind(const morvask_entry* entry) {
    // A null entry reads as a file.
    return entry != nullptr && entry->entry.kind == morvask::Entry::Kind::Directory ? MORVASK_DIRECTORY : MORVASK_FILE;
}

int morvask_entry_is_compressed(const morvask_entry* entry) { return entry != nullptr && entry->entry.compressed; }

uint64_t morvask_entry_stored_size(const morvask_entry* entry) { return entry == nullptr ? 0 : entry->entry.stored_size; }

int morvask_size(morvask_archive* archive, const char* path, uint64_t* size) {
    MORVASK_REQUIRE(archive != nullptr && path != nullptr && size != nullptr);
    return guarded(archive, [&] {
        *size = archive->archive.size(path);
        return MORVASK_OK;
    });
}

int morvask_read_at(morvask_archive* archive, const char* path, uint64_t offset, void* buffer, size_t size,
                    size_t* got) {
    // The buffer may be null only when nothing is to be read.
    MORVASK_REQUIRE(archive != nullptr && path != nullptr && got != nullptr && (buffer != nullptr || size == 0));
    *got = 0;
    return guarded(archive, [&] {
        *got = archive->archive.read_at(path, offset, buffer, size);
        return MORVASK_OK;
    });
}

int morvask_extract(morvask_archive* archive, const char* path, const char* destination) {
    MORVASK_REQUIRE(archive != nullptr && path != nullptr && destination != nullptr);
    return guarded(archive, [&] {
        archive->archive.extract(path, destination);
        return MORVASK_OK;
    });
}

int morvask_set_threads(morvask_archive* archive, unsigned threads) {
    // Zero is rejected, because PutOptions needs at least one thread.
    MORVASK_REQUIRE(archive != nullptr && threads > 0);
    archive->threads = threads;
    return MORVASK_OK;
}

int morvask_put(morvask_archive* archive, const char* path, const void* data, size_t size, int level) {
    MORVASK_REQUIRE(archive != nullptr && path != nullptr && (data != nullptr || size == 0));
    return guarded(archive, [&] {
        // The level is passed on unchecked; Archive::put decides on its range.
        archive->archive.put(path, data, size, {level, archive->threads});
        return MORVASK_OK;
    });
}

int morvask_put_file(morvask_archive* archive, const char* path, const char* source, int level) {
    MORVASK_REQUIRE(archive != nullptr && path != nullptr && source != nullptr);
    return guarded(archive, [&] {
        archive->archive.put_file(path, source, {level, archive->threads});
        return MORVASK_OK;
    });
}

int morvask_make_directory(morvask_archive* archive, const char* path) {
    MORVASK_REQUIRE(archive != nullptr && path != nullptr);
    return guarded(archive, [&] {
        archive->archive.make_directory(path);
        return MORVASK_OK;
    });
}

int morvask_delete(morvask_archive* archive, const char* path) {
    MORVASK_REQUIRE(archive != nullptr && path != nullptr);
    return guarded(archive, [&] {
        archive->archive.remove(path);
        return MORVASK_OK;
    });
}

int morvask_rename(morvask_archive* archive, const char* from, const char* to) {
    MORVASK_REQUIRE(archive != nullptr && from != nullptr && to != nullptr);
    return guarded(archive, [&] {
        archive->archive.rename(from, to);
        return MORVASK_OK;
    });
}

int morvask_commit(morvask_archive* archive) {
    MORVASK_REQUIRE(archive != nullptr);
    return guarded(archive, [&] {
        // The walk is dropped before the commit, so it is dropped whether or not the commit
        // succeeds.
        forget_walk(*archive);  // the tree the walk went through is gone
        archive->archive.commit();
        return MORVASK_OK;
    });
}

}  // extern "C"
