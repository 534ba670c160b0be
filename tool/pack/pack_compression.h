// CompressionStage: compresses every file of a catalogue into a scratch file, on worker
// threads, and records for each file how it is stored.
//
// Files are cut into fixed-size pieces of whole chunks (SUPPORTED_WINDOW_SIZE bytes of
// input each, the last one shorter). Workers read and compress pieces in any order; the
// calling thread appends the results to the scratch file in catalogue order, so the
// scratch file, and every archive made from it, is the same for every thread count.
// The pieces out at once hold at most four whole pieces of input per worker (and at most
// 256 pieces): memory stays bounded whatever the files' sizes, no file is ever held
// whole.
//
// Each file ends up as one of:
//   ENTRY_COMPRESSED: its chunks (4-byte little-endian length, then one zlib stream),
//                     when they take fewer bytes than the file;
//   ENTRY_FILE:       the file's bytes as they are, when compression does not make it
//                     smaller (empty files too).
// SourceItem::type, stored_size and stage_offset say which, how long, and where in the
// scratch file. Files marked SourceItem::store_as_is are not read: they are stored, their
// bytes not in the scratch file.
//
// Throws PackFailure naming the file: it cannot be opened or read, it changed size while
// being packed, or its data would reach 2 GiB either way ("data reaches 2 GiB, more than
// an entry can hold"); the scratch file cannot be written.
#pragma once

#include <memory>
#include <vector>

#include "host/pack_disk.h"
#include "pack/pack_progress.h"
#include "pack/pack_source.h"

namespace morvask {

class CompressionStage {
public:
    // `level` 1 ... 9; `threads` workers, at least 1.
    CompressionStage(int level, unsigned threads) : level_(level), threads_(threads == 0 ? 1 : threads) {}

    // Each piece's input counts as done on `progress`, each file once its last piece is
    // in; an interrupt stops the stage at the next piece (PackInterrupted).
    void run(std::vector<SourceItem>& items, PackFile& scratch, PackProgress& progress);

    // Compressing threads for -j `requested`: as asked, or one per core (0), and at most
    // 16, as for extraction: the writing thread cannot take in the work of more.
    static unsigned thread_count(unsigned requested);

    // Input bytes of one piece: whole chunks, so that chunk boundaries do not depend on
    // how a file is cut into pieces.
    static constexpr std::size_t CHUNKS_PER_PIECE = 16;

private:
    int level_;
    unsigned threads_;
};

// The same work, begun while the catalogue is still being made: the workers start with
// the run, compress the files the catalogue holds so far each time more() is called, and
// finish() does the rest once it is complete. The scratch file comes out exactly as from
// CompressionStage::run.
//
// A failure met in more() (a file that changed, the scratch file refusing bytes) is held
// and thrown by finish(): whatever stops the making of the catalogue is reported first,
// as when the catalogue is made before compressing. An interrupt is thrown at once.
//
// Thread rule: one thread calls more() and finish(), with the same catalogue, grown only
// at its end between calls; the workers see copies of its entries, never the catalogue.
class CompressionRun {
public:
    // Starts the workers (`threads`, at least 1, as the system allows; none: std::bad_alloc).
    CompressionRun(int level, unsigned threads, PackFile& scratch, PackProgress& progress);
    // Stops the workers, whether finished or not.
    ~CompressionRun();
    CompressionRun(const CompressionRun&) = delete;
    CompressionRun& operator=(const CompressionRun&) = delete;

    // Hands out the pieces of the files `items` gained since the last call, and takes in
    // the results that are ready, without waiting for any.
    void more(std::vector<SourceItem>& items);
    // `items` is complete: compresses what is left and writes the last of the scratch file.
    void finish(std::vector<SourceItem>& items);

private:
    struct State;
    std::unique_ptr<State> state_;
};

}  // namespace morvask
