#include "host/pack_disk.h"

#include <utility>

#include "archive_access.h"

namespace morvask {

namespace {

using host::HostFile;

class HostPackFile final : public PackFile {
public:
    explicit HostPackFile(std::unique_ptr<HostFile> file) : file_(std::move(file)) {}

    std::optional<host::FileIdentity> identity() const override { return file_->identity(); }
    bool write(const void* data, std::size_t size) override { return file_->write(data, size); }
    std::size_t read_at(std::uint64_t offset, void* dest, std::size_t count) const override {
        return file_->read_at(offset, dest, count);
    }
    bool truncate(std::uint64_t size) override { return file_->truncate(size); }
    CopyStatus append_from(const HostFile& source, std::uint64_t offset, std::uint64_t length) override {
        return file_->append_from(source, offset, length);
    }
    // Between two files of the host the copy stays inside it.
    CopyStatus append_from(const PackFile& source, std::uint64_t offset, std::uint64_t length) override {
        if (const auto* on_host = dynamic_cast<const HostPackFile*>(&source)) {
            return file_->append_from(*on_host->file_, offset, length);
        }
        return append_by_reading(source, offset, length);
    }
    bool flush_to_storage() override { return file_->flush_to_storage(); }
    bool commit(std::shared_ptr<void> replaced) override {
        if (!host::renames_over_open_files()) replaced.reset();
        return file_->commit();
    }

private:
    std::unique_ptr<HostFile> file_;
};

std::unique_ptr<PackFile> wrapped(std::unique_ptr<HostFile> file) {
    if (!file) return nullptr;
    return std::make_unique<HostPackFile>(std::move(file));
}

class HostPackDisk final : public PackDisk {
public:
    host::PathStatus status_of(const std::filesystem::path& path) override { return host::status_of(path); }
    std::optional<host::FileIdentity> folder_identity(const std::filesystem::path& path) override {
        return host::identity_of(path, true);
    }
    std::unique_ptr<PackFile> create_beside(const std::filesystem::path& target) override {
        return wrapped(HostFile::create_beside(target));
    }
    std::unique_ptr<PackFile> create_scratch_beside(const std::filesystem::path& target) override {
        return wrapped(HostFile::create_scratch_beside(target));
    }
    Hold hold_for_replacing(const std::string& archive, std::shared_ptr<void>& held) override {
        vfs::ExclusiveArchive opened = vfs::open_to_change(host::archive_host(), archive);
        switch (opened.failure) {
            case vfs::AccessFailure::None:
                held = std::shared_ptr<vfs::RandomAccessFile>(std::move(opened.file));
                return Hold::Held;
            case vfs::AccessFailure::Busy:
                return Hold::Busy;
            case vfs::AccessFailure::ForeignJournal:
                return Hold::ForeignJournal;
            case vfs::AccessFailure::CannotOpenToWrite: {
                const bool missing =
                    host::status_of(host::path_from_bytes(archive)).kind == host::PathStatus::Kind::Missing;
                return missing ? Hold::Held : Hold::CannotOpen;
            }
            default:
                return Hold::CannotSettle;
        }
    }
};

}  // namespace

std::unique_ptr<PackDisk> make_pack_disk() { return std::make_unique<HostPackDisk>(); }

}  // namespace morvask
