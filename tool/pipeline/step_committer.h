// StepCommitter: carries out the pipeline's steps in walk order through the mode's
// EntryActions. Every side effect and every failure of a run happens here: files are
// opened, written and closed, inflated chunks taken from the InflatePool, and failures
// reported to the FailureReport with the path of the entry they belong to.
//
// After a compressed file fails, the rest of that same entry's steps (its chunks, its
// end, the walk's own failure of it) are dropped; a step of any other entry ends the
// dropping, so a failure of another entry is never swallowed.
//
// Thread rule: one committer per run, used by one thread (the calling thread).
#pragma once

#include <cstdint>
#include <exception>
#include <memory>
#include <string>

#include "modes/entry_actions.h"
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
                  const EngineSettings& settings);

    // Carries out `step`. A failure is reported and the run goes on, or the run stops:
    // ExtractionStopped is thrown. Once the settings' stop_requested says so, the run
    // stops before the step: ExtractionInterrupted.
    void commit(const Step& step);

    // The walk's side stopped with `failure`, which belongs to no entry: the run ends.
    // A file being written is left as any failed file is. Throws ExtractionStopped.
    [[noreturn]] void fail_run(const std::exception_ptr& failure);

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
    static bool is_fatal(const std::exception_ptr& failure);

    const vfs::VfsArchive& archive_;
    EntryActions& actions_;
    FailureReport& failures_;
    InflatePool& pool_;
    const EngineSettings& settings_;
    StoredCopier stored_copier_;
    std::unique_ptr<OutputFile> output_;
    std::string output_path_;
    vfs::DirEntry output_entry_{};
    std::uint64_t output_size_ = 0;
    bool skipping_ = false;
    std::uint64_t skipped_entry_ = 0;  // the entry whose remaining steps are dropped
};

}  // namespace morvask
