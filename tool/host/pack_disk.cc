/*
 * Adapts a vfs::Disk to the packer's PackDisk and PackFile interfaces. DiskPackDisk turns each
 * path into its display form, asks the disk for a status or a new file, and wraps each file in a
 * DiskPackFile along with the disk and a target name. An empty target marks a scratch file, which
 * can never be committed. DiskPackFile forwards writes, reads, truncation and flushes to its
 * vfs::File. For copies it first tries one inside the host or disk, then falls back to reading
 * through a buffer.
 */
#include "host/pack_disk.h"

#include <algorithm>
#include <utility>

#include "archive_access.h"

namespace morvask {

namespace {

using host::HostFile;

// A file of a vfs::Disk as the packer writes it: appended to, read back, put in place.
class DiskPackFile final : public PackFile {
public:
    DiskPackFile(vfs::Disk& disk, std::unique_ptr<vfs::File> file, std::string target)
        : disk_(disk), file_(std::move(file)), target_(std::move(target)) {}

    std::optional<host::FileIdentity> identity() const override { return file_->identity(); }
    bool write(const void* data, std::size_t size) override { return file_->append(data, size); }
    // Clamps the request to the bytes left: with size 100, offset 90 and count 32, only 10 are
    // read and returned. An unknown size, an offset at or past the end, or a failed read_at all
    // give 0.
    std::size_t read_some_at(std::uint64_t offset, void* dest, std::size_t count) const override {
        const std::optional<std::uint64_t> size = file_->size();
        if (!size || offset >= *size) return 0;
        const auto available = static_cast<std::size_t>(std::min<std::uint64_t>(count, *size - offset));
        return file_->read_at(offset, dest, available) ? available : 0;
    }
    bool truncate(std::uint64_t size) override { return file_->truncate(size); }
    // A file of the folder being packed is copied inside the host where this file is
    // the host's.
    CopyStatus append_from(const HostFile& source, std::uint64_t offset, std::uint64_t length) override {
        // host_file_of yields the HostFile behind this vfs::File when there is one; otherwise the
        // copy goes through a buffer.
        if (HostFile* on_host = host::host_file_of(*file_)) return on_host->append_from(source, offset, length);
        return append_by_reading(source, offset, length);
    }
    CopyStatus append_from(const PackFile& source, std::uint64_t offset, std::uint64_t length) override {
        // Only another DiskPackFile exposes a vfs::File to copy from. Every result but
        // Unsupported, SourceEnded and Failed included, is returned as it is.
        if (const auto* ours = dynamic_cast<const DiskPackFile*>(&source)) {
            const CopyStatus copied = file_->copy_from(*ours->file_, offset, length);
            if (copied != CopyStatus::Unsupported) return copied;
        }
        return append_by_reading(source, offset, length);
    }
    bool flush_to_storage() override { return file_->flush(); }
    bool commit(std::unique_ptr<vfs::File> replaced) override {
        // An empty target makes this false without asking the disk.
        return !target_.empty() && disk_.put_in_place(*file_, target_, std::move(replaced));
    }
    bool flush_folder() override { return !target_.empty() && disk_.flush_folder(target_); }

private:
    vfs::Disk& disk_;
    std::unique_ptr<vfs::File> file_;
    std::string target_;  // empty for a scratch file
};

class DiskPackDisk final : public PackDisk {
public:
    explicit DiskPackDisk(vfs::Disk& disk) : disk_(disk) {}

    vfs::Disk::Status status_of(const std::filesystem::path& path) override {
        // false reports a final symbolic link itself; folder_identity passes true to follow it.
        return disk_.status(host::display_path(path), false);
    }
    std::optional<host::FileIdentity> folder_identity(const std::filesystem::path& path) override {
        return disk_.status(host::display_path(path), true).identity;
    }
    std::unique_ptr<PackFile> create_beside(const std::filesystem::path& target) override {
        const std::string name = host::display_path(target);
        return wrapped(disk_.create_temporary_beside(name), name);
    }
    std::unique_ptr<PackFile> create_scratch_beside(const std::filesystem::path& target) override {
        return wrapped(disk_.create_scratch_beside(host::display_path(target)), std::string());
    }
    vfs::AccessFailure hold_for_replacing(const std::string& archive, std::unique_ptr<vfs::File>& held) override {
        // The opened file moves into `held` whatever the failure, replacing any hold the caller
        // had.
        vfs::ExclusiveArchive opened = vfs::open_to_change(disk_, archive);
        held = std::move(opened.file);
        // A name that went meanwhile leaves nothing to hold, and nothing to refuse.
        if (opened.failure == vfs::AccessFailure::CannotOpenToWrite &&
            disk_.status(archive, false).kind == vfs::Disk::Status::Kind::Missing) {
            return vfs::AccessFailure::None;
        }
        return opened.failure;
    }

private:
    std::unique_ptr<PackFile> wrapped(std::unique_ptr<vfs::File> file, std::string target) {
        if (!file) return nullptr;
        return std::make_unique<DiskPackFile>(disk_, std::move(file), std::move(target));
    }

    vfs::Disk& disk_;
};

}  // namespace

std::unique_ptr<PackDisk> make_pack_disk(vfs::Disk& disk) { return std::make_unique<DiskPackDisk>(disk); }

std::unique_ptr<PackDisk> make_pack_disk() { return make_pack_disk(host::host_disk()); }

}  // namespace morvask
