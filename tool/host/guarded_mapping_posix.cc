// GuardedMapping on POSIX hosts: mmap, and a SIGBUS handler that turns a fault inside a
// guarded copy into a false return on the thread that made it.

#include "host/guarded_mapping.h"

#include <setjmp.h>
#include <signal.h>
#include <sys/mman.h>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>

namespace morvask::host {

namespace {

// The copy in progress on this thread, if any: where a fault inside it returns to.
thread_local sigjmp_buf* active_copy = nullptr;

struct sigaction previous_handler {};

void pass_on(int signal_number, siginfo_t* info, void* context) {
    if ((previous_handler.sa_flags & SA_SIGINFO) != 0 && previous_handler.sa_sigaction != nullptr) {
        previous_handler.sa_sigaction(signal_number, info, context);
        return;
    }
    if (previous_handler.sa_handler != SIG_DFL && previous_handler.sa_handler != SIG_IGN &&
        previous_handler.sa_handler != nullptr) {
        previous_handler.sa_handler(signal_number);
        return;
    }
    // The default action: back to it, and the faulting access, made again on return,
    // ends the process as it would have without this handler.
    struct sigaction default_action {};
    default_action.sa_handler = SIG_DFL;
    sigemptyset(&default_action.sa_mask);
    ::sigaction(SIGBUS, &default_action, nullptr);
}

void on_bus_error(int signal_number, siginfo_t* info, void* context) {
    sigjmp_buf* copy = active_copy;
    if (copy == nullptr) {
        pass_on(signal_number, info, context);
        return;
    }
    active_copy = nullptr;
    siglongjmp(*copy, 1);
}

// Installed once, before the first mapping. SA_NODEFER leaves SIGBUS unblocked while the
// handler runs, so that jumping out of it leaves the thread's signal mask as it was and
// the jump point need not save and restore the mask (a system call per copy).
void install_handler() {
    static std::once_flag once;
    std::call_once(once, [] {
        struct sigaction action {};
        action.sa_sigaction = on_bus_error;
        action.sa_flags = SA_SIGINFO | SA_NODEFER;
        sigemptyset(&action.sa_mask);
        ::sigaction(SIGBUS, &action, &previous_handler);
    });
}

}  // namespace

GuardedMapping::GuardedMapping(int fd, std::uint64_t length) {
    // A 32-bit process has too little address space to map archives of any size.
    if (sizeof(void*) < 8 || length == 0) return;
    const long page = ::sysconf(_SC_PAGESIZE);
    if (page <= 0) return;
    page_ = static_cast<std::uint64_t>(page);
    install_handler();
    void* base = ::mmap(nullptr, static_cast<std::size_t>(length), PROT_READ, MAP_SHARED, fd, 0);
    if (base == MAP_FAILED) return;
    base_ = static_cast<const unsigned char*>(base);
    length_ = length;
}

GuardedMapping::~GuardedMapping() {
    if (base_ != nullptr) ::munmap(const_cast<unsigned char*>(base_), static_cast<std::size_t>(length_));
}

void GuardedMapping::populate(std::uint64_t offset, std::uint64_t length) const {
    if (base_ == nullptr || offset >= length_) return;
    length = std::min(length, length_ - offset);
    // madvise takes a page-aligned start.
    const auto page = static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
    if (page == 0) return;
    const std::uint64_t start = offset / page * page;
    void* const address = const_cast<unsigned char*>(base_ + start);
    const auto size = static_cast<std::size_t>(length + (offset - start));
#ifdef MADV_POPULATE_READ
    if (::madvise(address, size, MADV_POPULATE_READ) == 0) return;
#endif
    ::madvise(address, size, MADV_WILLNEED);
}

bool GuardedMapping::copy(std::uint64_t offset, void* dest, std::size_t count) const {
    if (count == 0) return true;
    // A file cut inside the last page the copy touched shows zeros past its new end, not
    // a fault, while every page wholly past the end faults. So the page after the copy is
    // touched once the copy is done: if it is still there, the file reached past the
    // copied bytes all along. A copy ending in the mapping's last page has no such page
    // to ask and is left to the caller's read.
    const std::uint64_t next_page = (offset + count - 1) / page_ * page_ + page_;
    if (next_page >= length_) return false;
    sigjmp_buf fault;
    if (sigsetjmp(fault, 0) != 0) return false;
    active_copy = &fault;
    // The guard must be in place before the first byte is touched and stay until the
    // last: keep the compiler from moving the copy across either store.
    std::atomic_signal_fence(std::memory_order_seq_cst);
    std::memcpy(dest, base_ + offset, count);
    const volatile unsigned char* const probe = base_ + next_page;
    static_cast<void>(*probe);
    std::atomic_signal_fence(std::memory_order_seq_cst);
    active_copy = nullptr;
    return true;
}

bool GuardedMapping::copy_spans(const vfs::ByteSource::Span* spans, std::size_t count) const {
    // How many spans ahead of the copy their lines are asked for: far enough for the
    // misses to be done by the time the copy gets there, near enough that the lines are
    // still in the cache then (16 beat both 0 and 32 at 512 bytes a span).
    constexpr std::size_t AHEAD = 16;
    constexpr std::size_t LINE = 64;
    std::uint64_t end = 0;
    for (std::size_t i = 0; i < count; ++i) end = std::max(end, spans[i].offset + spans[i].length);
    if (end == 0) return true;
    // The page after the furthest byte is touched after the copies (see copy()).
    const std::uint64_t next_page = (end - 1) / page_ * page_ + page_;
    if (next_page >= length_) return false;
    const auto ask_for = [&](const vfs::ByteSource::Span& span) {
        const unsigned char* const first = base_ + span.offset;
        for (std::size_t at = 0; at < span.length; at += LINE) __builtin_prefetch(first + at);
    };
    for (std::size_t i = 0; i < std::min(count, AHEAD); ++i) ask_for(spans[i]);
    sigjmp_buf fault;
    if (sigsetjmp(fault, 0) != 0) return false;
    active_copy = &fault;
    std::atomic_signal_fence(std::memory_order_seq_cst);
    for (std::size_t i = 0; i < count; ++i) {
        if (i + AHEAD < count) ask_for(spans[i + AHEAD]);
        std::memcpy(spans[i].dest, base_ + spans[i].offset, spans[i].length);
    }
    const volatile unsigned char* const probe = base_ + next_page;
    static_cast<void>(*probe);
    std::atomic_signal_fence(std::memory_order_seq_cst);
    active_copy = nullptr;
    return true;
}

}  // namespace morvask::host
