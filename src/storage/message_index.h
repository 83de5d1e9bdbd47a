#pragma once

#include <cstdint>
#include <functional>
#include <string_view>
#include <vector>

namespace storage {

// An open-addressing hash set of pointers to cells, keyed by each cell's own
// identifier (`Key(cell)` gives it). With a million messages held, a lookup
// is one probe into a flat array and one look at the cell, where a node-based
// map chases three pointers; that keeps acknowledgement as cheap in a deep
// queue as in a shallow one. Linear probing with backward-shift deletion, so
// no tombstones build up. Not thread-safe: its owner's lock guards it.
template <typename Cell, auto Key>
class MessageIndex {
 public:
  MessageIndex() { slots_.resize(16); }

  size_t size() const { return size_; }

  Cell* Find(std::string_view id) const {
    const uint64_t h = Hash(id);
    for (size_t i = h & mask();; i = (i + 1) & mask()) {
      const Slot& s = slots_[i];
      if (s.cell == nullptr) return nullptr;
      if (s.tag == static_cast<uint32_t>(h) && Key(*s.cell) == id) return s.cell;
    }
  }

  // Adds `cell`; its identifier must not be present.
  void Insert(Cell* cell) {
    if ((size_ + 1) * 4 > slots_.size() * 3) grow();
    place(cell, static_cast<uint32_t>(Hash(Key(*cell))));
    ++size_;
  }

  // Puts `cell` in the place of the cell with the same identifier, or adds
  // it when there is none.
  void Replace(Cell* cell) {
    const std::string_view id = Key(*cell);
    const uint64_t h = Hash(id);
    for (size_t i = h & mask();; i = (i + 1) & mask()) {
      Slot& s = slots_[i];
      if (s.cell == nullptr) return Insert(cell);
      if (s.tag == static_cast<uint32_t>(h) && Key(*s.cell) == id) {
        s.cell = cell;
        return;
      }
    }
  }

  // Removes the cell with this identifier, if present.
  void Erase(std::string_view id) {
    const uint64_t h = Hash(id);
    size_t i = h & mask();
    for (;; i = (i + 1) & mask()) {
      const Slot& s = slots_[i];
      if (s.cell == nullptr) return;
      if (s.tag == static_cast<uint32_t>(h) && Key(*s.cell) == id) break;
    }
    // Close the gap: move back every later entry of the run whose home slot
    // does not lie between the gap and itself.
    size_t gap = i;
    for (size_t j = (i + 1) & mask(); slots_[j].cell != nullptr; j = (j + 1) & mask()) {
      const size_t home = slots_[j].tag & mask();
      if (((j - home) & mask()) >= ((j - gap) & mask())) {
        slots_[gap] = slots_[j];
        gap = j;
      }
    }
    slots_[gap] = Slot{};
    --size_;
  }

  void Clear() {
    slots_.assign(16, Slot{});
    size_ = 0;
  }

 private:
  struct Slot {
    Cell* cell = nullptr;
    uint32_t tag = 0;  // low bits of the identifier's hash
  };

  static uint64_t Hash(std::string_view id) { return std::hash<std::string_view>{}(id); }
  size_t mask() const { return slots_.size() - 1; }

  void place(Cell* cell, uint32_t tag) {
    size_t i = tag & mask();
    while (slots_[i].cell != nullptr) i = (i + 1) & mask();
    slots_[i] = Slot{cell, tag};
  }

  void grow() {
    std::vector<Slot> old(slots_.size() * 2);
    old.swap(slots_);
    for (const Slot& s : old) {
      if (s.cell != nullptr) place(s.cell, s.tag);
    }
  }

  std::vector<Slot> slots_;
  size_t size_ = 0;
};

}  // namespace storage
