// RollbackJournal: the saved original bytes of every region of an archive that a change
// overwrites, kept in a file beside the archive until the change is complete.
//
// The protocol that makes a change crash-safe:
//   1. save(): the journal's records (each region's offset and original bytes) are
//      written and flushed, then its header (the archive's original length, the number
//      and checksum of the records, the header's own checksum) is written and flushed,
//      and the folder is flushed. A journal whose header does not check out was never
//      finished, and then the archive was never touched.
//   2. The change writes the archive and flushes it.
//   3. finish(): the journal is removed and the folder flushed. That removal is the
//      commit: until it is durable, the change may still be rolled back.
// recover() is the other half: a run that finds a complete journal writes the saved bytes
// back, cuts the archive to its original length, flushes it, and only then removes the
// journal; an unfinished journal is simply removed. Recovering twice is harmless, so a
// crash during recovery is recovered by the next run.
//
// Failures are results, never exceptions (except std::bad_alloc). Not thread-safe: one
// writer at a time, which the caller ensures with a lock on the archive.
#pragma once

#include <cstdint>
#include <vector>

#include "random_access_file.h"

namespace vfs {

struct JournalRecord {
    std::uint64_t offset = 0;
    std::vector<std::uint8_t> original;  // the bytes at offset before the change
};

class RollbackJournal {
public:
    // Writes a journal of `records` for an archive `original_size` bytes long and makes
    // it durable. False when the journal could not be written completely; then no
    // complete journal exists (any partial one has been removed where possible) and the
    // archive must not be changed.
    static bool save(JournalFolder& folder, std::uint64_t original_size, const std::vector<JournalRecord>& records);

    // Removes the journal durably: the change is committed.
    static bool finish(JournalFolder& folder);

    // Writes `records` back into `archive`, cuts it to `original_size` and flushes it.
    static bool restore(RandomAccessFile& archive, std::uint64_t original_size,
                        const std::vector<JournalRecord>& records);

    enum class Recovery {
        NoJournal,    // nothing to do
        Discarded,    // an unfinished journal: the archive was never touched; journal removed
        RolledBack,   // the archive is back as it was before the interrupted change
        Failed,       // the archive or the folder could not be written; the journal stays
        Damaged,      // a finished journal whose records do not check out; left as it is
    };
    // Finds the journal beside `archive` and rolls the archive back if it is complete.
    static Recovery recover(RandomAccessFile& archive, JournalFolder& folder);
};

}  // namespace vfs
