#pragma once

// A RocksDB file system that fails chosen writes on demand, below the
// key-value store: writes to the log, syncs of the log, and writes of table
// files (what a flush or a compaction writes), each with an I/O error or a
// full disk, for the next few calls or until healed. Everything else goes to
// the local disk unchanged, so a store opened over it with no fault armed
// behaves as one opened over the disk. Syncs of the log can also be made to
// hang, as on a disk that stops answering, until healed.

#include <rocksdb/file_system.h>

#include <array>
#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>

namespace testing_support {

class FaultyFileSystem final : public rocksdb::FileSystemWrapper {
 public:
  enum class Fault { kLogWrite, kLogSync, kTableWrite };

  FaultyFileSystem() : FileSystemWrapper(rocksdb::FileSystem::Default()) {}
  static std::shared_ptr<FaultyFileSystem> Make() { return std::make_shared<FaultyFileSystem>(); }
  const char* Name() const override { return "FaultyFileSystem"; }

  // Fails the next `times` operations of this kind (every one, for good,
  // when negative): with ENOSPC's error when `no_space`, EIO's otherwise.
  void Arm(Fault fault, int times = -1, bool no_space = false) {
    Slot& slot = slots_[static_cast<size_t>(fault)];
    slot.no_space.store(no_space);
    slot.left.store(times);
  }
  // Every sync of the log from now on waits until Heal.
  void StallLogSyncs() { stalled_.store(true); }
  // How many syncs of the log are waiting now.
  int StalledSyncs() const { return stalled_syncs_.load(); }
  // Fails nothing and holds nothing up from now on.
  void Heal() {
    for (Slot& slot : slots_) slot.left.store(0);
    stalled_.store(false);
  }
  // How many operations of this kind were failed so far.
  int Failed(Fault fault) const { return slots_[static_cast<size_t>(fault)].failed.load(); }

  rocksdb::IOStatus NewWritableFile(const std::string& name, const rocksdb::FileOptions& options,
                                    std::unique_ptr<rocksdb::FSWritableFile>* file,
                                    rocksdb::IODebugContext* dbg) override {
    rocksdb::IOStatus s = target()->NewWritableFile(name, options, file, dbg);
    if (s.ok()) Wrap(name, file);
    return s;
  }
  rocksdb::IOStatus ReopenWritableFile(const std::string& name, const rocksdb::FileOptions& options,
                                       std::unique_ptr<rocksdb::FSWritableFile>* file,
                                       rocksdb::IODebugContext* dbg) override {
    rocksdb::IOStatus s = target()->ReopenWritableFile(name, options, file, dbg);
    if (s.ok()) Wrap(name, file);
    return s;
  }
  rocksdb::IOStatus ReuseWritableFile(const std::string& name, const std::string& old_name,
                                      const rocksdb::FileOptions& options,
                                      std::unique_ptr<rocksdb::FSWritableFile>* file,
                                      rocksdb::IODebugContext* dbg) override {
    rocksdb::IOStatus s = target()->ReuseWritableFile(name, old_name, options, file, dbg);
    if (s.ok()) Wrap(name, file);
    return s;
  }

 private:
  struct Slot {
    std::atomic<int> left{0};
    std::atomic<bool> no_space{false};
    std::atomic<int> failed{0};
  };

  // Waits while log syncs are stalled.
  void WaitWhileStalled() {
    if (!stalled_.load()) return;
    stalled_syncs_.fetch_add(1);
    while (stalled_.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    stalled_syncs_.fetch_sub(1);
  }

  // The fault to answer with now, or OK.
  rocksdb::IOStatus Take(Fault fault) {
    Slot& slot = slots_[static_cast<size_t>(fault)];
    for (int left = slot.left.load(); left != 0;) {
      if (left < 0 || slot.left.compare_exchange_weak(left, left - 1)) {
        slot.failed.fetch_add(1);
        return slot.no_space.load() ? rocksdb::IOStatus::NoSpace("injected")
                                    : rocksdb::IOStatus::IOError("injected");
      }
    }
    return rocksdb::IOStatus::OK();
  }

  class File final : public rocksdb::FSWritableFileOwnerWrapper {
   public:
    File(std::unique_ptr<rocksdb::FSWritableFile> file, FaultyFileSystem* fs, bool log)
        : FSWritableFileOwnerWrapper(std::move(file)), fs_(fs), log_(log) {}
    rocksdb::IOStatus Append(const rocksdb::Slice& data, const rocksdb::IOOptions& options,
                             rocksdb::IODebugContext* dbg) override {
      if (auto s = fs_->Take(write()); !s.ok()) return s;
      return target()->Append(data, options, dbg);
    }
    rocksdb::IOStatus Append(const rocksdb::Slice& data, const rocksdb::IOOptions& options,
                             const rocksdb::DataVerificationInfo& info,
                             rocksdb::IODebugContext* dbg) override {
      if (auto s = fs_->Take(write()); !s.ok()) return s;
      return target()->Append(data, options, info, dbg);
    }
    rocksdb::IOStatus PositionedAppend(const rocksdb::Slice& data, uint64_t offset,
                                       const rocksdb::IOOptions& options,
                                       rocksdb::IODebugContext* dbg) override {
      if (auto s = fs_->Take(write()); !s.ok()) return s;
      return target()->PositionedAppend(data, offset, options, dbg);
    }
    rocksdb::IOStatus Sync(const rocksdb::IOOptions& options,
                           rocksdb::IODebugContext* dbg) override {
      if (log_) {
        fs_->WaitWhileStalled();
        if (auto s = fs_->Take(Fault::kLogSync); !s.ok()) return s;
      }
      return target()->Sync(options, dbg);
    }
    rocksdb::IOStatus Fsync(const rocksdb::IOOptions& options,
                            rocksdb::IODebugContext* dbg) override {
      if (log_) {
        fs_->WaitWhileStalled();
        if (auto s = fs_->Take(Fault::kLogSync); !s.ok()) return s;
      }
      return target()->Fsync(options, dbg);
    }

   private:
    Fault write() const { return log_ ? Fault::kLogWrite : Fault::kTableWrite; }
    FaultyFileSystem* fs_;
    bool log_;
  };

  void Wrap(const std::string& name, std::unique_ptr<rocksdb::FSWritableFile>* file) {
    const bool log = name.ends_with(".log");
    if (!log && !name.ends_with(".sst")) return;
    *file = std::make_unique<File>(std::move(*file), this, log);
  }

  std::array<Slot, 3> slots_;
  std::atomic<bool> stalled_{false};
  std::atomic<int> stalled_syncs_{0};
};

}  // namespace testing_support
