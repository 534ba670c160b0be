// RollbackJournal: the saved original bytes of every region of an archive that a change
// overwrites, kept in a file beside the archive until the change is complete.
//
// The protocol that makes a change crash-safe:
//   1. save(): the journal is made where nothing was, and its identity block (which file
//      it belongs to: the archive's identity) is written and flushed; then its records
//      (each region's offset and original bytes) are written and flushed, then its commit
//      header (the archive's original length, the number and checksum of the records, a
//      checksum over the header and the identity) is written and flushed, and the folder
//      is flushed. A journal whose header does not check out was never finished, and
//      then the archive was never touched.
//   2. The change writes the archive and flushes it.
//   3. finish(): the journal is removed and the folder flushed. That removal is the
//      commit: until it is durable, the change may still be rolled back.
// recover() is the other half: a run that finds a complete journal written for this very
// archive writes the saved bytes back, cuts the archive to its original length, flushes
// it, and only then removes the journal; an unfinished journal of this archive is simply
// removed. Recovering twice is harmless, so a crash during recovery is recovered by the
// next run.
//
// A journal belongs to one file. Anything found at the journal's place that is not
// provably this archive's journal (another file, a journal written for another file or
// by an older version that did not record the file, a link, a FIFO, a file of another
// owner) is never applied and never removed: recover() and inspect() report it as
// Foreign, and the caller decides (reads go on, changes refuse).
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
    // Writes a journal of `records` for the archive `archive` (whose identity it records),
    // `original_size` bytes long, and makes it durable. False when the journal could not
    // be written completely, or the archive cannot tell its identity; then no complete
    // journal exists (any partial one has been removed where possible) and the archive
    // must not be changed.
    static bool save(File& archive, JournalFolder& folder, std::uint64_t original_size,
                     const std::vector<JournalRecord>& records);

    // Removes the journal durably: the change is committed.
    static bool finish(JournalFolder& folder);

    // Writes `records` back into `archive`, cuts it to `original_size` and flushes it.
    static bool restore(File& archive, std::uint64_t original_size,
                        const std::vector<JournalRecord>& records);

    // What is beside an archive, read without changing anything.
    enum class Finding {
        NoJournal,   // nothing at the journal's place
        Foreign,     // something that is not provably this archive's journal; leave it alone
        Unfinished,  // this archive's journal, never finished: the archive was never touched
        Complete,    // this archive's journal of a change that may be half done
        Damaged,     // this archive's finished journal, whose records do not check out
        Unreadable,  // may be this archive's journal, but cannot be read
    };
    static Finding inspect(const FileIdentity& archive, JournalFolder& folder);

    enum class Recovery {
        NoJournal,    // nothing to do
        Discarded,    // an unfinished journal: the archive was never touched; journal removed
        RolledBack,   // the archive is back as it was before the interrupted change
        Failed,       // the archive or the folder could not be written; the journal stays
        Damaged,      // a finished journal whose records do not check out; left as it is
        Foreign,      // not this archive's journal; left as it is, the archive untouched
    };
    // Finds the journal beside `archive` and, when it is provably this archive's, rolls
    // the archive back if it is complete or removes it if it is not.
    static Recovery recover(File& archive, JournalFolder& folder);
};

}  // namespace vfs
