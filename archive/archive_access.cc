#include "archive_access.h"

#include "rollback_journal.h"

namespace vfs {

namespace {

// What stands in the way of changing the archive `file` once its earlier run's change,
// if any, is put back.
AccessFailure settle(File& file, JournalFolder& journal) {
    switch (RollbackJournal::recover(file, journal)) {
        case RollbackJournal::Recovery::NoJournal:
        case RollbackJournal::Recovery::Discarded:
        case RollbackJournal::Recovery::RolledBack:
            return AccessFailure::None;
        case RollbackJournal::Recovery::Failed:
            return AccessFailure::CannotPutBack;
        case RollbackJournal::Recovery::Damaged:
            return AccessFailure::JournalDamaged;
        case RollbackJournal::Recovery::Foreign:
            return AccessFailure::ForeignJournal;
    }
    return AccessFailure::CannotPutBack;
}

// Puts back, under the exclusive lock, the change an earlier run left unfinished.
AccessFailure put_back(ArchiveHost& host, const std::string& path) {
    bool busy = false;
    const std::unique_ptr<File> file = host.open_exclusive(path, busy);
    if (!file) return busy ? AccessFailure::Busy : AccessFailure::CannotOpenToWrite;
    const std::unique_ptr<JournalFolder> journal = host.journal_beside(path);
    return settle(*file, *journal);
}

}  // namespace

SharedArchive open_to_read(ArchiveHost& host, const std::string& path) {
    SharedArchive opened;
    // A writer that stops between the putting back and the shared lock leaves a journal
    // the next look finds; two rounds settle it, a third meets a writer that keeps coming.
    for (int round = 0; round < 3; ++round) {
        opened.source = host.open_shared(path, opened.why);
        if (!opened.source) {
            opened.failure = AccessFailure::CannotOpen;
            return opened;
        }
        const std::optional<FileIdentity> identity = host.identity(*opened.source);
        const std::unique_ptr<JournalFolder> journal = host.journal_beside(path);
        const RollbackJournal::Finding finding =
            identity ? RollbackJournal::inspect(*identity, *journal) : RollbackJournal::Finding::NoJournal;
        switch (finding) {
            case RollbackJournal::Finding::NoJournal:
                return opened;
            case RollbackJournal::Finding::Foreign:
                opened.journal_left_alone = true;
                return opened;
            case RollbackJournal::Finding::Damaged:
                opened.source.reset();
                opened.failure = AccessFailure::JournalDamaged;
                return opened;
            case RollbackJournal::Finding::Unfinished:
            case RollbackJournal::Finding::Complete:
            case RollbackJournal::Finding::Unreadable:
                break;
        }
        // Half a change is never read: it is put back first, under a lock that keeps this
        // reader out too.
        opened.source.reset();
        opened.failure = put_back(host, path);
        if (opened.failure != AccessFailure::None) return opened;
    }
    opened.failure = AccessFailure::Busy;
    return opened;
}

ExclusiveArchive open_to_change(ArchiveHost& host, const std::string& path) {
    ExclusiveArchive opened;
    bool busy = false;
    opened.file = host.open_exclusive(path, busy);
    if (!opened.file) {
        opened.failure = busy ? AccessFailure::Busy : AccessFailure::CannotOpenToWrite;
        return opened;
    }
    opened.journal = host.journal_beside(path);
    opened.failure = settle(*opened.file, *opened.journal);
    if (opened.failure != AccessFailure::None) {
        opened.file.reset();
        return opened;
    }
    remove_leftovers(host, path);
    return opened;
}

}  // namespace vfs
