// GuardedMapping: a read-only mapping of a whole file whose copies cannot crash the
// process (POSIX hosts only).
//
// Why: an archive whose blocks lie at random is read a block at a time, and a read call
// per 512-byte block costs several times what copying it out of a mapping does (the
// benchmark's random_reads: 4.4 s against 0.9 s for every 512-byte block of a 512 MiB
// file in random order). From 4 KiB up a read call wins, because a mapping pays a page
// fault for each page it touches first; the file source therefore copies only single
// reads below `SMALL_READ` out of the mapping and reads the rest. Batches of spans from a
// scattered chain (copy_spans) are copied out of it whatever their size: such an archive
// has had its pages mapped in at once by then (the source's prefetch), a page that was
// not costs one fault for its cached neighbours too, and one guard serves the batch.
//
// The pages of the mapping are the kernel's cache of the file, shared and clean; they
// count in the process's resident set but not in its own (anonymous) memory.
//
// Contract (copy_spans() alike, for all its spans at once): copy() copies bytes that lie
// inside the length the file had when it was mapped. If the file has since been cut
// shorter (another program rewriting it), touching a page past its new end raises SIGBUS;
// copy() catches it on the calling thread and returns false, and the caller reads the
// bytes the ordinary way, which then reports the file's real end. The page the new end falls in shows zeros past it rather than a fault,
// so copy() also touches the page after the bytes it copied, and refuses a copy that
// ends in the mapping's last page: what it returns true for was in the file. Any other
// SIGBUS is passed to the handler that was there before.
//
// Thread rule: copy() and copy_spans() may be called from any number of threads at once;
// each thread has its own guard.
#pragma once

#include <cstddef>
#include <cstdint>

#include "byte_source.h"

namespace morvask::host {

class GuardedMapping {
public:
    // Reads below this size are copied out of the mapping; from it up, read calls win.
    static constexpr std::size_t SMALL_READ = 4096;

    // Maps the first `length` bytes of the open file `fd` read-only. Maps nothing (and
    // mapped() is false) where the address space is too small for large files, or where
    // the system refuses: the caller then reads everything.
    GuardedMapping(int fd, std::uint64_t length);
    ~GuardedMapping();
    GuardedMapping(const GuardedMapping&) = delete;
    GuardedMapping& operator=(const GuardedMapping&) = delete;

    bool mapped() const { return base_ != nullptr; }

    // Copies `count` bytes at `offset` (which must lie inside the mapped length) into
    // `dest`. False when the file no longer holds them, or when they end in the mapping's
    // last page (see above); `dest` is then partly written.
    bool copy(std::uint64_t offset, void* dest, std::size_t count) const;

    // Copies each span's bytes (all of which must lie inside the mapped length) to its
    // destination, under one guard: true when all of them were copied and the file still
    // reached past the furthest of them afterwards (the same check as copy()'s, made once);
    // false otherwise, and then any of the destinations may be partly written.
    //
    // The spans of a scattered chain lie on pages and cache lines that are not in the
    // processor's caches: the lines of the spans a few places ahead are asked for before
    // they are needed, so that their misses overlap the copy of the current one instead of
    // each coming after the one before.
    bool copy_spans(const vfs::ByteSource::Span* spans, std::size_t count) const;

    // The mapped bytes at `offset`, or nullptr when `count` bytes from there are not all
    // inside the mapped length. Not guarded: only for handing to the kernel (a write
    // from them), which reports a page the file no longer holds as EFAULT.
    const std::uint8_t* bytes(std::uint64_t offset, std::size_t count) const {
        if (base_ == nullptr || offset > length_ || count > length_ - offset) return nullptr;
        return base_ + offset;
    }

    // Maps the pages of the range into the process now, in one call, rather than a page
    // fault at a time when they are first touched; reads the ones not yet in the cache.
    // Does nothing where the system cannot.
    void populate(std::uint64_t offset, std::uint64_t length) const;

private:
    const unsigned char* base_ = nullptr;
    std::uint64_t length_ = 0;
    std::uint64_t page_ = 4096;
};

}  // namespace morvask::host
