// MemoryDisk: an OutputDisk in memory, for tests, that can be told to fail anywhere: a
// directory that cannot be made, a file that cannot be created, written or closed.
#pragma once

#include <map>
#include <memory>
#include <set>
#include <string>

#include "host/output_disk.h"

namespace testing_support {

class MemoryDisk final : public morvask::OutputDisk {
public:
    // What is on the disk: files with their bytes, directories as "/".
    std::map<std::string, std::string> entries;

    std::set<std::string> refuse_directory;  // make_directory fails
    std::set<std::string> refuse_create;     // create_file gives nothing
    std::set<std::string> refuse_write;      // every write fails
    std::set<std::string> refuse_close;      // close reports lost data

    morvask::MakeDirectory make_directory(const std::string& path) override {
        if (refuse_directory.count(path)) return morvask::MakeDirectory::Failed;
        if (entries.count(path)) return morvask::MakeDirectory::AlreadyExists;
        entries[path] = "/";
        return morvask::MakeDirectory::Created;
    }

    std::unique_ptr<morvask::OutputFile> create_file(const std::string& path) override {
        if (refuse_create.count(path)) return nullptr;
        entries[path].clear();
        return std::make_unique<File>(*this, path);
    }

    bool exists(const std::string& path) override { return entries.count(path) != 0; }
    void remove_file(const std::string& path) override { entries.erase(path); }

private:
    class File final : public morvask::OutputFile {
    public:
        File(MemoryDisk& disk, std::string path) : disk_(disk), path_(std::move(path)) {}
        bool write(const void* data, std::size_t size) override {
            if (disk_.refuse_write.count(path_)) return false;
            disk_.entries[path_].append(static_cast<const char*>(data), size);
            return true;
        }
        bool truncate(std::uint64_t size) override {
            disk_.entries[path_].resize(size);
            return true;
        }
        bool close() override { return disk_.refuse_close.count(path_) == 0; }

    private:
        MemoryDisk& disk_;
        std::string path_;
    };
};

}  // namespace testing_support
