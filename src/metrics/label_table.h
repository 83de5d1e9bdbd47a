#pragma once

// Internal to the metrics library: a bounded table of counter blocks by
// label, read and grown without a lock.

#include <algorithm>
#include <array>
#include <atomic>
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

namespace metrics::internal {

// Counter blocks by label text, at most `kCapacity` of them; every label
// beyond that shares one overflow block. Entries are never removed, so a
// block, once handed out, stays valid for the table's life and its series
// never vanish between scrapes.
//
// Concurrency: Find and ForEach may run on any number of threads at once
// and never take a lock. A new label claims a free slot with one
// compare-and-swap; two threads adding the same label at once agree on the
// one that won. While the table fills up, a label may briefly be counted
// in the overflow block before it gets a block of its own (sums stay exact).
template <typename Block, std::size_t kCapacity>
class LabelTable {
 public:
  LabelTable() = default;
  ~LabelTable() {
    for (auto& slot : slots_) delete slot.load(std::memory_order_relaxed);
  }
  LabelTable(const LabelTable&) = delete;
  LabelTable& operator=(const LabelTable&) = delete;

  // The block of `label`, made if the table has room; the overflow block
  // when it has none.
  Block& Find(std::string_view label) {
    std::size_t index = std::hash<std::string_view>()(label) & kMask;
    for (std::size_t probes = 0; probes < kSlots; ++probes, index = (index + 1) & kMask) {
      Entry* entry = slots_[index].load(std::memory_order_acquire);
      if (entry == nullptr) {
        if (used_.fetch_add(1, std::memory_order_relaxed) >= kCapacity) {
          used_.fetch_sub(1, std::memory_order_relaxed);
          return overflow_;
        }
        auto* fresh = new Entry(label);
        if (slots_[index].compare_exchange_strong(entry, fresh, std::memory_order_acq_rel)) {
          return fresh->block;
        }
        // Another label took the slot first: `entry` is now that one.
        delete fresh;
        used_.fetch_sub(1, std::memory_order_relaxed);
      }
      if (entry->label == label) return entry->block;
    }
    return overflow_;
  }

  // The block of `label` if it has one of its own; null otherwise. Makes none.
  const Block* Get(std::string_view label) const {
    std::size_t index = std::hash<std::string_view>()(label) & kMask;
    for (std::size_t probes = 0; probes < kSlots; ++probes, index = (index + 1) & kMask) {
      const Entry* entry = slots_[index].load(std::memory_order_acquire);
      if (entry == nullptr) return nullptr;
      if (entry->label == label) return &entry->block;
    }
    return nullptr;
  }

  // Calls f(label, block) for each label with a block of its own, in no
  // particular order.
  template <typename F>
  void ForEach(F&& f) const {
    for (const auto& slot : slots_) {
      if (const Entry* entry = slot.load(std::memory_order_acquire)) f(entry->label, entry->block);
    }
  }

  Block& Overflow() { return overflow_; }
  const Block& Overflow() const { return overflow_; }
  // Labels with a block of their own.
  std::size_t Size() const { return std::min(used_.load(std::memory_order_relaxed), kCapacity); }

 private:
  struct Entry {
    explicit Entry(std::string_view l) : label(l) {}
    const std::string label;
    Block block;
  };

  // At most half the slots are ever taken, so a probe ends soon.
  static constexpr std::size_t kSlots = [] {
    std::size_t n = 1;
    while (n < 2 * kCapacity) n *= 2;
    return n;
  }();
  static constexpr std::size_t kMask = kSlots - 1;

  std::array<std::atomic<Entry*>, kSlots> slots_{};
  std::atomic<std::size_t> used_{0};
  Block overflow_;
};

}  // namespace metrics::internal
