// StepCommitter: carries out the pipeline's steps in walk order through the mode's
// EntryActions. Every side effect and every failure of a run happens here: files are
// opened, written and closed, inflated chunks taken from the InflatePool, and failures
// reported to the FailureReport with the path of the entry they belong to.
//
// After a compressed file fails, the rest of that same entry's steps (its chunks, its
// end, the walk's own failure of it) are dropped; a step of any other entry ends the
// dropping, so a failure of another entry is never swallowed.
//
// Small stored files may be written ahead (`writes_ahead`, where the mode's actions
// allow it and print nothing between files): the committer creates the file, in order,
// and an AheadWriter writes and closes it on another thread while the committer goes
// on. Their outcomes are reported in walk order, before any report of a later entry.
// While such a file is in flight, only new names are created, and a name in use waits
// until every file before it is reported: when one of them then fails and the run
// stops, the files created after it are removed: a run writing one file after the other
// would not have made them. Nor, in a run that stops at a failure, is a directory made
// while a file is in flight.
//
// Thread rule: one committer per run, used by one thread (the calling thread).
#pragma once

#include <cstdint>
#include <exception>
#include <memory>
#include <string>
#include <vector>

#include "modes/entry_actions.h"
#include "pipeline/ahead_writer.h"
#include "pipeline/extraction_engine.h"
#include "pipeline/inflate_pool.h"
#include "pipeline/step.h"
#include "pipeline/stored_copier.h"
#include "report/failure.h"
#include "vfs_archive.h"

namespace morvask {

class StepCommitter {
public:
    StepCommitter(const vfs::VfsArchive& archive, EntryActions& actions, FailureReport& failures, InflatePool& pool,
                  const EngineSettings& settings, bool writes_ahead = false);

    // Carries out `step`. A failure is reported and the run goes on, or the run stops:
    // ExtractionStopped is thrown. Once the settings' stop_requested says so, the run
    // stops before the step: ExtractionInterrupted.
    void commit(const Step& step);

    // The walk's side stopped with `failure`, which belongs to no entry: the run ends.
    // A file being written is left as any failed file is. Throws ExtractionStopped.
    [[noreturn]] void fail_run(const std::exception_ptr& failure);

    // The last step has been committed: the files still in flight are reported. Throws
    // ExtractionStopped as commit does.
    void finish();

private:
    [[noreturn]] void interrupt();
    void carry_out(const Step& step);
    bool skip(const Step& step);
    const std::string& failure_path(const Step& step) const;
    void extract_plain(const Step& step);
    void write_slot(const Step& step);
    void open_output(const std::string& path, const vfs::DirEntry& entry, Message open_failure);
    void inflate_chunk(std::size_t slot);
    void close_output(Message write_failure);
    void discard_output(const std::string& path);
    void fail(const std::string& path, const std::exception_ptr& failure);
    void report_failure(const std::string& path, const std::exception_ptr& failure);
    static bool is_fatal(const std::exception_ptr& failure);

    // Writing ahead.
    bool hands_ahead(const vfs::DirEntry& entry);
    void hand_ahead(const Step& step);
    std::unique_ptr<vfs::File> create_ahead(const std::string& path);
    bool must_retire_before(const Step& step) const;
    void retire_done();
    void retire_all();
    void retire(const AheadWriter::Outcome& outcome);
    void undo_ahead();

    // A file handed to the AheadWriter: what reporting it takes.
    struct Handed {
        std::string path;
        vfs::DirEntry entry{};
    };

    const vfs::VfsArchive& archive_;
    EntryActions& actions_;
    FailureReport& failures_;
    InflatePool& pool_;
    const EngineSettings& settings_;
    StoredCopier stored_copier_;
    std::unique_ptr<vfs::File> output_;
    std::string output_path_;
    vfs::DirEntry output_entry_{};
    std::uint64_t output_size_ = 0;
    bool skipping_ = false;
    std::uint64_t skipped_entry_ = 0;  // the entry whose remaining steps are dropped
    bool writes_ahead_;
    std::unique_ptr<AheadWriter> ahead_;  // started for the first file handed over
    // The files in flight, oldest at handed_first_: a ring of AheadWriter::most(),
    // whose strings keep their memory from one file to the next.
    std::vector<Handed> handed_;
    std::size_t handed_first_ = 0;
};

}  // namespace morvask
