// MemoryDisk: the extraction's OutputDisk in memory, for tests, that can be told to fail
// anywhere: a directory that cannot be made, a file that cannot be created, written or
// closed, the N-th write of the run. (What changes archives runs on FaultDisk,
// fault_disk.h.) Its files may be written on another thread than the one creating files
// (every change of the disk is made under its lock); the contents are read once the run
// is over.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include "host/output_disk.h"

namespace testing_support {

class MemoryDisk final : public morvask::OutputDisk {
public:
    // What is on the disk: files with their bytes, directories as "/".
    std::map<std::string, std::string> entries;

    std::set<std::string> refuse_directory;  // make_directory fails
    std::set<std::string> refuse_create;     // create_file, create_new_file give nothing
    std::set<std::string> refuse_write;      // every write fails
    std::set<std::string> refuse_close;      // close reports lost data
    // Writes that succeed before every later one fails, counted over all files; none:
    // no limit. `writes` counts those that succeeded.
    std::optional<std::uint64_t> writes_before_failure;
    std::uint64_t writes = 0;

    morvask::MakeDirectory make_directory(const std::string& path) override {
        const std::lock_guard<std::mutex> lock(mutex_);
        if (refuse_directory.count(path)) return morvask::MakeDirectory::Failed;
        if (entries.count(path)) return morvask::MakeDirectory::AlreadyExists;
        entries[path] = "/";
        return morvask::MakeDirectory::Created;
    }

    std::unique_ptr<vfs::File> create_file(const std::string& path) override {
        const std::lock_guard<std::mutex> lock(mutex_);
        if (refuse_create.count(path)) return nullptr;
        entries[path].clear();
        return std::make_unique<File>(*this, path);
    }

    std::unique_ptr<vfs::File> create_new_file(const std::string& path, bool& taken) override {
        const std::lock_guard<std::mutex> lock(mutex_);
        taken = entries.count(path) != 0;
        if (taken || refuse_create.count(path)) return nullptr;
        entries[path].clear();
        return std::make_unique<File>(*this, path);
    }

    bool writes_on_any_thread() const override { return true; }

    bool exists(const std::string& path) override {
        const std::lock_guard<std::mutex> lock(mutex_);
        return entries.count(path) != 0;
    }
    void remove_file(const std::string& path) override {
        const std::lock_guard<std::mutex> lock(mutex_);
        entries.erase(path);
    }

private:
    std::mutex mutex_;  // held by every change an extraction makes

    // Whether the next write to `path` may succeed; counts it if so.
    bool take_write(const std::string& path) {
        if (refuse_write.count(path)) return false;
        if (writes_before_failure && writes >= *writes_before_failure) return false;
        ++writes;
        return true;
    }

    class File final : public vfs::StreamFile {
    public:
        File(MemoryDisk& disk, std::string path) : disk_(disk), path_(std::move(path)) {}
        bool close() override {
            const std::lock_guard<std::mutex> lock(disk_.mutex_);
            return disk_.refuse_close.count(path_) == 0;
        }

    protected:
        bool take(const void* data, std::size_t size) override {
            const std::lock_guard<std::mutex> lock(disk_.mutex_);
            if (!disk_.take_write(path_)) return false;
            disk_.entries[path_].append(static_cast<const char*>(data), size);
            return true;
        }
        bool cut(std::uint64_t size) override {
            const std::lock_guard<std::mutex> lock(disk_.mutex_);
            disk_.entries[path_].resize(size);
            return true;
        }

    private:
        MemoryDisk& disk_;
        std::string path_;
    };
};

}  // namespace testing_support
