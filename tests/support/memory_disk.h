// MemoryDisk: a disk in memory, for tests, that can be told to fail anywhere: a
// directory that cannot be made, a file that cannot be created, written or closed, the
// N-th write of the run. It is the extraction's OutputDisk and the packer's PackDisk: the
// archive a packing run writes appears under its path only once committed, and its
// scratch file (its path with ".scratch" after it) never appears at all. Its extraction
// files may be written on another thread than the one creating files (every change of
// the disk is made under its lock); the contents are read once the run is over.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include "host/output_disk.h"
#include "host/pack_disk.h"

namespace testing_support {

class MemoryDisk final : public morvask::OutputDisk, public morvask::PackDisk {
public:
    // What is on the disk: files with their bytes, directories as "/".
    std::map<std::string, std::string> entries;

    std::set<std::string> refuse_directory;  // make_directory fails
    std::set<std::string> refuse_create;     // create_file, create_beside, create_scratch_beside give nothing
    std::set<std::string> refuse_write;      // every write fails
    std::set<std::string> refuse_close;      // close reports lost data; commit fails
    std::set<std::string> refuse_flush;      // flush_to_storage fails
    // Archives put in place with bytes not yet flushed to storage: what a power cut just
    // after the commit could leave under the name is not known.
    std::set<std::string> committed_unflushed;
    // Writes (and appends) that succeed before every later one fails, counted over all
    // files; none: no limit. `writes` counts those that succeeded.
    std::optional<std::uint64_t> writes_before_failure;
    std::uint64_t writes = 0;

    morvask::MakeDirectory make_directory(const std::string& path) override {
        const std::lock_guard<std::mutex> lock(mutex_);
        if (refuse_directory.count(path)) return morvask::MakeDirectory::Failed;
        if (entries.count(path)) return morvask::MakeDirectory::AlreadyExists;
        entries[path] = "/";
        return morvask::MakeDirectory::Created;
    }

    std::unique_ptr<morvask::OutputFile> create_file(const std::string& path) override {
        const std::lock_guard<std::mutex> lock(mutex_);
        if (refuse_create.count(path)) return nullptr;
        entries[path].clear();
        return std::make_unique<File>(*this, path);
    }

    std::unique_ptr<morvask::OutputFile> create_new_file(const std::string& path, bool& taken) override {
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

    // Nothing else uses this disk's archives: the one to be replaced is always free.
    Hold hold_for_replacing(const std::string&, std::unique_ptr<vfs::File>&) override { return Hold::Held; }

    morvask::host::PathStatus status_of(const std::filesystem::path& path) override {
        using Kind = morvask::host::PathStatus::Kind;
        const auto found = entries.find(path.generic_string());
        morvask::host::PathStatus status;
        status.kind = found == entries.end() ? Kind::Missing : found->second == "/" ? Kind::Folder : Kind::File;
        return status;
    }
    std::optional<morvask::host::FileIdentity> folder_identity(const std::filesystem::path&) override {
        return std::nullopt;
    }
    std::unique_ptr<morvask::PackFile> create_beside(const std::filesystem::path& target) override {
        return create_pack_file(target.generic_string(), true);
    }
    std::unique_ptr<morvask::PackFile> create_scratch_beside(const std::filesystem::path& target) override {
        return create_pack_file(target.generic_string() + ".scratch", false);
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

    std::unique_ptr<morvask::PackFile> create_pack_file(const std::string& path, bool committed_to_path) {
        if (refuse_create.count(path)) return nullptr;
        return std::make_unique<PackFile>(*this, path, committed_to_path);
    }

    class File final : public morvask::OutputFile {
    public:
        File(MemoryDisk& disk, std::string path) : disk_(disk), path_(std::move(path)) {}
        bool write(const void* data, std::size_t size) override {
            const std::lock_guard<std::mutex> lock(disk_.mutex_);
            if (!disk_.take_write(path_)) return false;
            disk_.entries[path_].append(static_cast<const char*>(data), size);
            return true;
        }
        bool truncate(std::uint64_t size) override {
            const std::lock_guard<std::mutex> lock(disk_.mutex_);
            disk_.entries[path_].resize(size);
            return true;
        }
        bool close() override {
            const std::lock_guard<std::mutex> lock(disk_.mutex_);
            return disk_.refuse_close.count(path_) == 0;
        }

    private:
        MemoryDisk& disk_;
        std::string path_;
    };

    // A file the packer writes: its bytes stay here until commit() puts them under the
    // path (for the archive), or go with the object (for a scratch file).
    class PackFile final : public morvask::PackFile {
    public:
        PackFile(MemoryDisk& disk, std::string path, bool committed_to_path)
            : disk_(disk), path_(std::move(path)), committed_to_path_(committed_to_path) {}
        std::optional<morvask::host::FileIdentity> identity() const override { return std::nullopt; }
        bool write(const void* data, std::size_t size) override {
            if (!disk_.take_write(path_)) return false;
            bytes_.append(static_cast<const char*>(data), size);
            return true;
        }
        std::size_t read_at(std::uint64_t offset, void* dest, std::size_t count) const override {
            if (offset >= bytes_.size()) return 0;
            return bytes_.copy(static_cast<char*>(dest), count, static_cast<std::size_t>(offset));
        }
        bool truncate(std::uint64_t size) override {
            bytes_.resize(static_cast<std::size_t>(size));
            return true;
        }
        CopyStatus append_from(const morvask::host::HostFile& source, std::uint64_t offset,
                               std::uint64_t length) override {
            return append_by_reading(source, offset, length);
        }
        CopyStatus append_from(const morvask::PackFile& source, std::uint64_t offset, std::uint64_t length) override {
            return append_by_reading(source, offset, length);
        }
        bool flush_to_storage() override {
            if (disk_.refuse_flush.count(path_)) return false;
            flushed_ = bytes_;
            return true;
        }
        bool flush_folder() override { return disk_.refuse_flush.count(path_) == 0; }
        bool commit(std::unique_ptr<vfs::File>) override {
            if (!committed_to_path_ || disk_.refuse_close.count(path_)) return false;
            disk_.entries[path_] = bytes_;
            if (flushed_ != bytes_) disk_.committed_unflushed.insert(path_);
            return true;
        }

    private:
        MemoryDisk& disk_;
        std::string path_;
        bool committed_to_path_;
        std::string bytes_;
        std::optional<std::string> flushed_;  // the bytes as last flushed to storage
    };
};

}  // namespace testing_support
