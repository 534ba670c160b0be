// CrashDisk: an archive and its journal folder in memory, through the interfaces the
// archive editor writes with, that can be stopped after any number of writes and flushes
// and then lose power.
//
// Every write_at, truncate, flush, journal creation or removal and folder flush is one
// step. With a budget of N, the first N steps succeed and every later one fails: the
// process has stopped. A write that is cut off may be torn (its first half lands). Then
// power_loss() decides what the disk kept: what was flushed always survives; of what was
// not, all of it (the process died, the machine did not), none of it, or some of it in a
// reproducible random choice. A disk may also be full: writes that would make a file
// longer than a limit fail, and nothing else does.
#pragma once

#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "random_access_file.h"

namespace testing_support {

class CrashDisk {
public:
    enum class Loss { KeepAll, LoseAll, Random };

    // One file: its flushed bytes, and the changes made since.
    struct FileState {
        struct Change {
            bool truncate;
            std::uint64_t offset;  // or the new size
            std::string bytes;
        };
        bool durable_exists = false;
        std::string durable;
        bool exists = false;
        std::string current;
        std::vector<Change> pending;
    };

    FileState archive;
    FileState journal;

    long budget = -1;  // steps allowed; -1: no limit
    long steps = 0;
    bool tear = false;
    std::optional<std::uint64_t> full_at;  // the disk holds no file longer than this

    explicit CrashDisk(const std::string& archive_bytes) {
        archive.durable_exists = archive.exists = true;
        archive.durable = archive.current = archive_bytes;
    }

    bool stopped() const { return budget >= 0 && steps >= budget; }
    bool step() {
        if (stopped()) return false;
        ++steps;
        return true;
    }

    // What the disk holds after the power went: a fresh disk with no budget.
    CrashDisk power_loss(Loss loss, unsigned seed = 0) const {
        CrashDisk after(std::string{});
        std::mt19937 random(seed);
        after.archive = survive(archive, loss, random);
        after.journal = survive(journal, loss, random);
        return after;
    }

    class File final : public vfs::RandomAccessFile {
    public:
        File(CrashDisk& disk, FileState& state) : disk_(disk), state_(state) {}
        bool read_at(std::uint64_t offset, void* dest, std::size_t count) override {
            if (offset > state_.current.size() || count > state_.current.size() - offset) return false;
            if (count > 0) std::memcpy(dest, state_.current.data() + offset, count);  // dest may be null then
            return true;
        }
        bool write_at(std::uint64_t offset, const void* data, std::size_t count) override {
            const char* bytes = static_cast<const char*>(data);
            if (disk_.full_at && offset + count > *disk_.full_at) return false;
            if (!disk_.step()) {
                if (disk_.tear && disk_.steps == disk_.budget) {
                    apply(state_, {false, offset, std::string(bytes, count / 2)});
                    disk_.tear = false;  // only the write that was cut off
                }
                return false;
            }
            apply(state_, {false, offset, std::string(bytes, count)});
            return true;
        }
        bool flush() override {
            if (!disk_.step()) return false;
            state_.durable = state_.current;
            state_.pending.clear();
            return true;
        }
        bool truncate(std::uint64_t size) override {
            if (disk_.full_at && size > *disk_.full_at) return false;
            if (!disk_.step()) return false;
            apply(state_, {true, size, {}});
            return true;
        }
        std::optional<std::uint64_t> size() override { return state_.current.size(); }
        // The archive and the journal are two files of one volume.
        std::optional<vfs::FileIdentity> identity() override {
            return vfs::FileIdentity{1, &state_ == &disk_.archive ? 2u : 3u};
        }

    private:
        CrashDisk& disk_;
        FileState& state_;
    };

    class Folder final : public vfs::JournalFolder {
    public:
        explicit Folder(CrashDisk& disk) : disk_(disk) {}
        Found find() override { return disk_.journal.exists ? Found::File : Found::Nothing; }
        std::unique_ptr<vfs::RandomAccessFile> create() override {
            if (!disk_.step()) return nullptr;
            FileState& j = disk_.journal;
            // A new file: what an old one held is gone, flushed or not, once the folder is.
            j.exists = true;
            j.current.clear();
            j.durable.clear();
            j.pending.clear();
            return std::make_unique<File>(disk_, j);
        }
        std::unique_ptr<vfs::RandomAccessFile> open() override {
            if (!disk_.journal.exists) return nullptr;
            return std::make_unique<File>(disk_, disk_.journal);
        }
        bool remove() override {
            if (!disk_.step()) return false;
            disk_.journal.exists = false;
            return true;
        }
        bool flush_folder() override {
            if (!disk_.step()) return false;
            disk_.journal.durable_exists = disk_.journal.exists;
            if (!disk_.journal.exists) {
                disk_.journal.durable.clear();
                disk_.journal.current.clear();
                disk_.journal.pending.clear();
            }
            return true;
        }

    private:
        CrashDisk& disk_;
    };

private:
    static void apply(FileState& state, const FileState::Change& change) {
        apply_to(state.current, change);
        state.pending.push_back(change);
    }
    static void apply_to(std::string& bytes, const FileState::Change& change) {
        if (change.truncate) {
            bytes.resize(change.offset);
            return;
        }
        if (bytes.size() < change.offset + change.bytes.size()) bytes.resize(change.offset + change.bytes.size());
        bytes.replace(change.offset, change.bytes.size(), change.bytes);
    }
    static FileState survive(const FileState& state, Loss loss, std::mt19937& random) {
        FileState after;
        bool exists = state.exists;
        if (loss == Loss::LoseAll) exists = state.durable_exists;
        if (loss == Loss::Random && state.exists != state.durable_exists && random() % 2 == 0) {
            exists = state.durable_exists;
        }
        after.exists = after.durable_exists = exists;
        if (!exists) return after;
        std::string bytes = state.durable;
        // A file whose creation was not yet durable held nothing durable either.
        for (const FileState::Change& change : state.pending) {
            if (loss == Loss::KeepAll || (loss == Loss::Random && random() % 2 == 0)) apply_to(bytes, change);
        }
        after.durable = after.current = bytes;
        return after;
    }
};

}  // namespace testing_support
