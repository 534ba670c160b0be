// ExtractionEngine: the one pipeline every mode runs through.
//
// A DirectoryWalk produces the steps in the walk's order: progress lines, directories,
// stored files, and compressed files as their chunks (read from the archive and handed
// to an InflatePool). One committer carries the steps out in that order through the
// mode's EntryActions: every side effect, and every failure, happens there.
//
// With 0 workers each step is carried out as soon as it is made and chunks are inflated
// on the spot: one thread does everything. With workers, the walk runs ahead on a
// reading thread, the chunks are inflated on the workers, and the calling thread
// commits, inflating queued chunks itself while it would otherwise wait. Both give the same output, files and failures at the same point; the number
// of workers changes only the speed.
//
// A failure met while making a step (damaged data, a broken chunk sequence, a refused
// name) becomes a step too, and a zlib refusal is the outcome of a chunk, so the
// committer meets every failure exactly where a one-by-one extraction would. Each
// failure goes to the FailureReport with the path of its entry. Without
// go_on_after_failure the first failure ends the extraction; with it, the rest is done.
#pragma once

#include <cstdint>
#include <exception>
#include <functional>
#include <utility>

#include "modes/entry_actions.h"
#include "pipeline/directory_walk.h"
#include "pipeline/selection.h"
#include "vfs_archive.h"

namespace morvask {

// Thrown when a failure has ended the extraction, after it was reported; carries it.
class ExtractionStopped : public std::exception {
public:
    explicit ExtractionStopped(std::exception_ptr failure) : failure_(std::move(failure)) {}
    const std::exception_ptr& failure() const { return failure_; }
    const char* what() const noexcept override { return "extraction stopped"; }

private:
    std::exception_ptr failure_;
};

// Thrown when the run was asked to stop (EngineSettings::stop_requested) before it was
// done; a file being written was closed and, unless kept, removed. Nothing is reported.
class ExtractionInterrupted : public std::exception {
public:
    const char* what() const noexcept override { return "extraction interrupted"; }
};

struct EngineSettings {
    unsigned workers = 0;              // inflating threads; 0: everything on the calling thread
    bool go_on_after_failure = false;  // report a failed entry and go on with the next
    bool keep_partial = true;          // leave a file that could not be completed
    Selection* selection = nullptr;    // the entries to handle; all when null
    NameRule accepts_name = accept_every_name;  // names the destination can hold
    // Asked before each step (a progress line, a directory, a file, a chunk); once it
    // says yes the run stops: ExtractionInterrupted. Never asked when empty.
    std::function<bool()> stop_requested = nullptr;
};

class ExtractionEngine {
public:
    ExtractionEngine(const vfs::VfsArchive& archive, EntryActions& actions, FailureReport& failures,
                     EngineSettings settings);

    // Runs the whole pipeline. Throws ExtractionStopped when a failure ended it: the
    // first one without go_on_after_failure, a fatal one (a tree that cannot be trusted,
    // exhausted memory) with it; ExtractionInterrupted when it was asked to stop.
    void extract_archive();

    // Files handed to the actions.
    std::uint64_t files_extracted() const { return files_extracted_; }

private:
    const vfs::VfsArchive& archive_;
    EntryActions& actions_;
    FailureReport& failures_;
    EngineSettings settings_;
    std::uint64_t files_extracted_ = 0;
};

}  // namespace morvask
