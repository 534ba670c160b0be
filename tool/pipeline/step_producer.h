// StepProducer: the walk's side of the pipeline. It turns what the DirectoryWalk meets
// into steps, in walk order, and sends them down a StepChannel: directories and files
// as they are met, a compressed file as its chunks (each read, or only located, into an
// InflatePool slot and submitted for inflating), a small scattered stored file as one
// slot read by the pool. A failure the walk reports becomes a step of the entry it
// belongs to.
//
// Thread rule: used by the one thread that runs the walk.
#pragma once

#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "chunk_inflater.h"
#include "chunk_reader.h"
#include "pipeline/directory_walk.h"
#include "pipeline/inflate_pool.h"
#include "pipeline/step.h"
#include "pipeline/step_channel.h"
#include "resource_file.h"
#include "vfs_archive.h"

namespace morvask {

class StepProducer final : public WalkVisitor {
public:
    // Without `reads_data`, files are only listed. With `workers_read`, chunk payloads
    // are located here and read by the thread that inflates them.
    StepProducer(const vfs::VfsArchive& archive, InflatePool& pool, StepChannel& channel, bool reads_data,
                 bool workers_read);

    void progress(std::string_view name) override;
    void directory(const vfs::DirEntry& record, const std::string& path, bool implied) override;
    void file(const vfs::DirEntry& record, const std::optional<vfs::DirEntry>& target,
              const std::string& path) override;
    void failed(const std::string& path, std::exception_ptr failure) override;

private:
    void extract_compressed(const std::optional<vfs::DirEntry>& target, const std::string& path);
    void read_in_slot(Step& step);
    void fill_slot(vfs::ChunkReader& chunks, std::size_t slot, std::uint32_t length);
    void send(Step::Kind kind, std::uint64_t entry_number, std::string text);

    const vfs::VfsArchive& archive_;
    InflatePool& pool_;
    StepChannel& channel_;
    bool reads_data_;
    bool workers_read_;
    std::uint64_t entry_ = 0;  // the number of the last entry begun
    bool in_file_ = false;     // file() has begun the entry and not returned
    std::vector<vfs::ResourceFile::Extent> located_;  // runs of a stored file, reused
    vfs::ChunkInflater inflater_;  // for chunks longer than a slot
};

}  // namespace morvask
