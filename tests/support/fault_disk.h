// FaultDisk: a vfs::Disk in memory, for tests, that fails where it is told to and can
// be asked what a power loss would keep.
//
// One folder of names (paths are names alone, or "folder/name" taken whole); each name
// leads to a file (a node). Every call that changes the disk is a step: a write, a
// truncation, a flush of a file; a creation, a removal, a rename or link, a flush of the
// folder. After `budget` steps every later step fails: the process has stopped. The write
// that is cut off may be torn (its first half lands).
//
// Durability: a file's bytes are durable once it is flushed; what was not flushed is
// kept, lost or kept in part by power_loss(). Changes to the folder (a file created,
// removed, renamed or linked, a temporary put in place) are durable once the folder is
// flushed; of those that were not, a power loss keeps all, none, or the first few in the
// order they were made (the folder's own log). A file that no name keeps is gone, with
// its bytes; so is an unnamed temporary, whatever it held.
//
// Temporaries: with `unnamed` (the default, as Linux offers) create_temporary_beside
// makes a file without a name, and put_in_place first links it under a temporary's name
// and then renames that over the target, as the host does; without `unnamed` it is made
// under its temporary's name from the start. A temporary is held (locked) by its object;
// remove_abandoned never removes a held file.
//
// A disk may also be full: writes that would make a file longer than `full_at` fail, and
// nothing else does. And single calls may be refused by path: creating a file or a
// temporary of it (a scratch file of T as T + ".scratch"), flushing a temporary of it,
// putting a temporary in its place.
//
// Thread rule: one thread at a time.
#pragma once

#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "byte_source.h"
#include "disk.h"
#include "random_access_file.h"

namespace testing_support {

class FaultDisk final : public vfs::Disk {
public:
    enum class Loss { KeepAll, LoseAll, Random };
    static constexpr std::uint64_t USER = 1000;  // the user tests run as

    struct Node {
        struct Change {
            bool truncate;
            std::uint64_t offset;  // or the new size
            std::string bytes;
        };
        std::uint64_t id = 0;
        Status::Kind kind = Status::Kind::File;
        std::uint64_t owner = USER;
        std::string durable;  // as last flushed
        std::string current;
        std::vector<Change> pending;
        bool held = false;     // an exclusive lock or a temporary's hold
        int readers = 0;       // shared locks
    };

    long budget = -1;  // steps allowed; -1: no limit
    long steps = 0;
    bool tear = false;
    std::optional<std::uint64_t> full_at;  // no file grows longer than this
    bool unnamed = true;                   // temporaries start without a name
    std::set<std::string> refuse_create;   // create_new, create_temporary_beside, create_scratch_beside
    std::set<std::string> refuse_flush;    // a temporary of the target cannot be flushed
    std::set<std::string> refuse_put;      // put_in_place of the target fails

    FaultDisk() = default;
    // A disk with the file `name` holding `bytes`, durable.
    FaultDisk(const std::string& name, const std::string& bytes) { put(name, bytes); }

    // Puts a durable file (or, with `kind`, something else) at `name`.
    void put(const std::string& name, const std::string& bytes, Status::Kind kind = Status::Kind::File,
             std::uint64_t owner = USER) {
        auto node = new_node();
        node->kind = kind;
        node->owner = owner;
        node->durable = node->current = bytes;
        names_[name] = node;
        durable_names_[name] = node;
    }

    bool exists(const std::string& name) const { return names_.count(name) != 0; }
    // The bytes at `name` as a reader sees them now ("" when nothing is there).
    std::string bytes(const std::string& name) const {
        const auto found = names_.find(name);
        return found == names_.end() ? std::string() : found->second->current;
    }
    std::vector<std::string> all_names() const {
        std::vector<std::string> out;
        for (const auto& entry : names_) out.push_back(entry.first);
        return out;
    }

    bool stopped() const { return budget >= 0 && steps >= budget; }

    // What the disk holds after the power went: a fresh disk with no budget, no locks
    // and no unnamed files.
    FaultDisk power_loss(Loss loss, unsigned seed = 0) const {
        std::mt19937 random(seed);
        std::size_t kept_ops = loss == Loss::KeepAll ? ops_.size() : 0;
        if (loss == Loss::Random) kept_ops = random() % (ops_.size() + 1);
        std::map<std::string, std::shared_ptr<Node>> surviving = durable_names_;
        for (std::size_t i = 0; i < kept_ops; ++i) replay(surviving, ops_[i]);
        FaultDisk after;
        after.unnamed = unnamed;
        after.next_id_ = next_id_;
        after.next_temporary_ = next_temporary_;
        std::map<const Node*, std::shared_ptr<Node>> copies;
        for (const auto& [name, node] : surviving) {
            std::shared_ptr<Node>& copy = copies[node.get()];
            if (!copy) copy = survive(*node, loss, random);
            after.names_[name] = copy;
        }
        after.durable_names_ = after.names_;
        return after;
    }

    // A file of this disk, read and written in place.
    class FaultFile final : public vfs::File {
    public:
        FaultFile(FaultDisk& disk, std::shared_ptr<Node> node, bool exclusive)
            : disk_(disk), node_(std::move(node)), exclusive_(exclusive) {
            if (exclusive_) node_->held = true;
        }
        ~FaultFile() override {
            if (exclusive_) node_->held = false;
            // A temporary never put in place is removed as the host removes it; a
            // stopped run cannot, and leaves its name behind.
            if (!temporary_name_.empty() && !placed_) disk_.remove(temporary_name_);
        }
        FaultFile(const FaultFile&) = delete;
        FaultFile& operator=(const FaultFile&) = delete;

        bool read_at(std::uint64_t offset, void* dest, std::size_t count) override {
            const std::string& bytes = node_->current;
            if (offset > bytes.size() || count > bytes.size() - offset) return false;
            if (count > 0) std::memcpy(dest, bytes.data() + offset, count);  // an empty read may bring no buffer
            return true;
        }
        bool write_at(std::uint64_t offset, const void* data, std::size_t count) override {
            const char* bytes = static_cast<const char*>(data);
            if (disk_.full_at && offset + count > *disk_.full_at) return false;
            if (!disk_.step()) {
                if (disk_.tear && disk_.steps == disk_.budget) {
                    apply(*node_, {false, offset, std::string(bytes, count / 2)});
                    disk_.tear = false;  // only the write that was cut off
                }
                return false;
            }
            apply(*node_, {false, offset, std::string(bytes, count)});
            return true;
        }
        bool flush() override {
            if ((temporary_ && disk_.refuse_flush.count(target_)) || !disk_.step()) return false;
            node_->durable = node_->current;
            node_->pending.clear();
            return true;
        }
        bool truncate(std::uint64_t size) override {
            if (disk_.full_at && size > *disk_.full_at) return false;
            if (!disk_.step()) return false;
            apply(*node_, {true, size, {}});
            return true;
        }
        std::optional<std::uint64_t> size() override { return node_->current.size(); }
        std::optional<vfs::FileIdentity> identity() override { return vfs::FileIdentity{1, node_->id}; }

    private:
        friend class FaultDisk;
        FaultDisk& disk_;
        std::shared_ptr<Node> node_;
        bool exclusive_;
        bool temporary_ = false;
        bool placed_ = false;
        std::string target_;          // a temporary's
        std::string temporary_name_;  // a temporary's name while it has one
    };

    // ---- vfs::Disk --------------------------------------------------------------------

    std::unique_ptr<vfs::ByteSource> open_shared(const std::string& path, std::string& why) override {
        const std::shared_ptr<Node> node = file_at(path);
        if (!node) {
            why = "No such file or directory";
            return nullptr;
        }
        if (node->held) {
            why = "busy";
            return nullptr;
        }
        return std::make_unique<NodeSource>(node);
    }
    std::optional<vfs::FileIdentity> identity(const vfs::ByteSource& source) override {
        const auto* ours = dynamic_cast<const NodeSource*>(&source);
        if (!ours) return std::nullopt;
        return vfs::FileIdentity{1, ours->id()};
    }
    std::unique_ptr<vfs::File> open_exclusive(const std::string& path, bool& busy) override {
        busy = false;
        const std::shared_ptr<Node> node = file_at(path);
        if (!node) return nullptr;
        if (node->held || node->readers > 0) {
            busy = true;
            return nullptr;
        }
        return std::make_unique<FaultFile>(*this, node, true);
    }
    std::unique_ptr<vfs::JournalFolder> journal_beside(const std::string& path) override {
        const auto found = names_.find(path);
        const std::optional<std::uint64_t> owner =
            found == names_.end() ? std::optional<std::uint64_t>(USER) : found->second->owner;
        return vfs::journal_folder_on(*this, path + "-journal", owner);
    }

    Status status(const std::string& path, bool) override {
        Status status;
        const auto found = names_.find(path);
        if (found == names_.end()) {
            status.kind = Status::Kind::Missing;
            return status;
        }
        const Node& node = *found->second;
        status.kind = node.kind;
        status.identity = vfs::FileIdentity{1, node.id};
        status.owner = node.owner;
        for (const auto& entry : names_) status.links += entry.second.get() == &node ? 1 : 0;
        return status;
    }
    std::optional<std::uint64_t> user() override { return USER; }
    bool list(const std::string& folder, std::vector<std::string>& names) override {
        for (const auto& entry : names_) {
            const std::string& name = entry.first;
            if (name.compare(0, folder.size(), folder) != 0) continue;
            if (name.find('/', folder.size()) != std::string::npos) continue;
            names.push_back(name.substr(folder.size()));
        }
        return true;
    }
    std::unique_ptr<vfs::File> open_existing(const std::string& path) override {
        const std::shared_ptr<Node> node = file_at(path);
        if (!node) return nullptr;
        return std::make_unique<FaultFile>(*this, node, false);
    }
    std::unique_ptr<vfs::File> create_new(const std::string& path) override {
        if (names_.count(path) || refuse_create.count(path) || !step()) return nullptr;
        auto node = new_node();
        record({Op::Link, std::string(), path, node});
        return std::make_unique<FaultFile>(*this, node, false);
    }
    bool remove(const std::string& path) override {
        if (!step()) return false;
        record({Op::Unlink, path, std::string(), nullptr});
        return true;
    }
    bool remove_abandoned(const std::string& path, const vfs::FileIdentity& identity) override {
        const std::shared_ptr<Node> node = file_at(path);
        if (!node || node->held || vfs::FileIdentity{1, node->id} != identity) return false;
        return remove(path);
    }
    bool flush_folder(const std::string&) override {
        if (!step()) return false;
        durable_names_ = names_;
        ops_.clear();
        return true;
    }
    std::unique_ptr<vfs::File> create_temporary_beside(const std::string& target) override {
        if (refuse_create.count(target) || !step()) return nullptr;
        auto node = new_node();
        auto file = std::make_unique<FaultFile>(*this, node, true);
        file->temporary_ = true;
        file->target_ = target;
        if (!unnamed) {
            file->temporary_name_ = temporary_name(target);
            record({Op::Link, std::string(), file->temporary_name_, node});
        }
        return file;
    }
    std::unique_ptr<vfs::File> create_scratch_beside(const std::string& target) override {
        if (refuse_create.count(target + ".scratch") || !step()) return nullptr;
        return std::make_unique<FaultFile>(*this, new_node(), false);
    }
    bool unnamed_temporaries() override { return unnamed; }
    void take_permissions_of(vfs::File& temporary, const std::string& original) override {
        auto* file = dynamic_cast<FaultFile*>(&temporary);
        const std::shared_ptr<Node> from = file_at(original);
        if (file && from) file->node_->owner = from->owner;
    }
    bool put_in_place(vfs::File& temporary, const std::string& target, std::unique_ptr<vfs::File> replaced) override {
        auto* file = dynamic_cast<FaultFile*>(&temporary);
        if (!file || !file->temporary_ || file->placed_ || file->target_ != target || refuse_put.count(target)) {
            return false;
        }
        if (file->temporary_name_.empty()) {
            // An unnamed file gets a name before it can be renamed over the target.
            if (!step()) return false;
            file->temporary_name_ = temporary_name(target);
            record({Op::Link, std::string(), file->temporary_name_, file->node_});
        }
        if (!step()) return false;
        record({Op::Rename, file->temporary_name_, target, nullptr});
        file->placed_ = true;
        file->temporary_name_.clear();
        replaced.reset();
        return true;
    }

private:
    struct Op {
        enum Kind { Link, Unlink, Rename } kind;
        std::string from;
        std::string to;
        std::shared_ptr<Node> node;  // Link's
    };

    // The archive as a reader sees it, with its identity.
    class NodeSource final : public vfs::ByteSource {
    public:
        explicit NodeSource(std::shared_ptr<Node> node) : node_(std::move(node)), bytes_(node_->current) {
            ++node_->readers;
        }
        ~NodeSource() override { --node_->readers; }
        std::uint64_t size() const override { return bytes_.size(); }
        std::size_t read_at(std::uint64_t offset, void* dest, std::size_t count) const override {
            return bytes_.read_at(offset, dest, count);
        }
        std::uint64_t id() const { return node_->id; }

    private:
        std::shared_ptr<Node> node_;
        vfs::MemorySource bytes_;
    };

    bool step() {
        if (stopped()) return false;
        ++steps;
        return true;
    }

    std::shared_ptr<Node> new_node() {
        auto node = std::make_shared<Node>();
        node->id = ++next_id_;
        return node;
    }

    std::shared_ptr<Node> file_at(const std::string& path) const {
        const auto found = names_.find(path);
        if (found == names_.end() || found->second->kind != Status::Kind::File) return nullptr;
        return found->second;
    }

    // Six letters or digits after ".part-", as the host's temporaries are named.
    std::string temporary_name(const std::string& target) {
        std::string digits = std::to_string(++next_temporary_);
        digits.insert(0, 6 - std::min<std::size_t>(6, digits.size()), 'a');
        return target + ".part-" + digits.substr(0, 6);
    }

    void record(Op op) {
        replay(names_, op);
        ops_.push_back(std::move(op));
    }

    static void replay(std::map<std::string, std::shared_ptr<Node>>& names, const Op& op) {
        switch (op.kind) {
            case Op::Link:
                names[op.to] = op.node;
                break;
            case Op::Unlink:
                names.erase(op.from);
                break;
            case Op::Rename: {
                const auto found = names.find(op.from);
                if (found == names.end()) break;
                std::shared_ptr<Node> node = found->second;
                names.erase(found);
                names[op.to] = node;
                break;
            }
        }
    }

    static void apply(Node& node, const Node::Change& change) {
        apply_to(node.current, change);
        node.pending.push_back(change);
    }
    static void apply_to(std::string& bytes, const Node::Change& change) {
        if (change.truncate) {
            bytes.resize(change.offset);
            return;
        }
        if (bytes.size() < change.offset + change.bytes.size()) bytes.resize(change.offset + change.bytes.size());
        bytes.replace(change.offset, change.bytes.size(), change.bytes);
    }
    static std::shared_ptr<Node> survive(const Node& node, Loss loss, std::mt19937& random) {
        auto after = std::make_shared<Node>();
        after->id = node.id;
        after->kind = node.kind;
        after->owner = node.owner;
        std::string bytes = node.durable;
        for (const Node::Change& change : node.pending) {
            if (loss == Loss::KeepAll || (loss == Loss::Random && random() % 2 == 0)) apply_to(bytes, change);
        }
        after->durable = after->current = bytes;
        return after;
    }

    std::map<std::string, std::shared_ptr<Node>> names_;          // the folder now
    std::map<std::string, std::shared_ptr<Node>> durable_names_;  // as last flushed
    std::vector<Op> ops_;                                         // since then, in order
    std::uint64_t next_id_ = 1;
    std::uint64_t next_temporary_ = 0;
};

}  // namespace testing_support
