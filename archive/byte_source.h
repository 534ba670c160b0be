// Where an archive's bytes come from. The library reads through this interface only, so
// it never touches the disk itself: the tool hands it the host's file, tests and fuzzers
// hand it bytes in memory.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace vfs {

class ByteSource {
public:
    virtual ~ByteSource() = default;

    // Length of the whole source in bytes, fixed for its lifetime.
    virtual std::uint64_t size() const = 0;

    // Copies up to `count` bytes starting at `offset` into `dest` and returns how many
    // arrived: fewer only at the end of the source or on an I/O error. Reads carry no
    // shared position, so concurrent calls are safe.
    virtual std::size_t read_at(std::uint64_t offset, void* dest, std::size_t count) const = 0;

    // One part of a scattered read: `length` bytes at `offset` of the source, for `dest`.
    struct Span {
        std::uint64_t offset;
        std::uint8_t* dest;
        std::size_t length;
    };

    // Reads the spans in their order, as read_at would one by one, and returns how many of
    // them, from the first, arrived whole. The first span that did not is read as far as
    // read_at reads it (`got` tells how far; it is left untouched when every span arrived),
    // and the spans after it are not read. A host may read many small spans at once far
    // more cheaply than a call each; by default they are read one by one.
    virtual std::size_t read_spans(const Span* spans, std::size_t count, std::size_t& got) const;

    // The host's file descriptor behind this source, for zero-copy transfers, or -1.
    virtual int native_handle() const { return -1; }

    // The `count` bytes at `offset` as they lie in the host's memory (a mapping of the
    // file), or nullptr where the source has no such view of them. Only for handing to
    // the host's gathered write (vfs::File::append_gathered): the file may have been cut
    // shorter since it was opened, and then touching the bytes directly could crash,
    // while the host's write reports it as a failure.
    virtual const std::uint8_t* view(std::uint64_t offset, std::size_t count) const {
        (void)offset;
        (void)count;
        return nullptr;
    }

    // Whether the source still holds its first `end` bytes. A view of a file cut shorter
    // in the middle of a page shows zeros for the rest of that page instead of failing:
    // what was written from a view is good only if this is true after the write.
    virtual bool still_holds(std::uint64_t end) const {
        (void)end;
        return true;
    }

    // A hint that the `length` bytes at `offset` will all be read soon, in no particular
    // order (the reader has found the archive's blocks scattered): the host may start
    // fetching them in the background, in large sequential pieces, and read them in the
    // way that suits scattered reading from then on. It never fails and changes nothing
    // that a read returns; by default it does nothing.
    virtual void prefetch(std::uint64_t offset, std::uint64_t length) const {
        (void)offset;
        (void)length;
    }
};

// A source over bytes held in memory.
class MemorySource final : public ByteSource {
public:
    explicit MemorySource(std::vector<std::uint8_t> bytes) : bytes_(std::move(bytes)) {}
    explicit MemorySource(const std::string& bytes) : bytes_(bytes.begin(), bytes.end()) {}
    MemorySource(const std::uint8_t* data, std::size_t size) : bytes_(data, data + size) {}

    std::uint64_t size() const override { return bytes_.size(); }
    std::size_t read_at(std::uint64_t offset, void* dest, std::size_t count) const override;

private:
    std::vector<std::uint8_t> bytes_;
};

}  // namespace vfs
