#pragma once

#include <array>
#include <boost/unordered/unordered_flat_map.hpp>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/mutex.h"
#include "base/time.h"

namespace core {

struct Client;

// The producers or the consumers an engine has seen, by identifier.
//
// The registry is split into shards by a hash of the identifier, each with
// its own reader-writer lock, so that making an entry locks out only the
// clients of one shard, and a shard growing past its capacity moves only its
// own entries (about one in 64 of a registry of a million anonymous clients).
// Refreshing a known client takes its shard's lock shared and the entry's own
// small mutex, so clients refresh in parallel and a refresh allocates
// nothing. Every method may be called from any thread.
//
// Bound: each shard holds at most max(1, cap / 64) entries, so the registry
// holds at most `cap` (for a cap of 64 or more). A new client that finds its
// shard full first pushes out the least recently active eighth of that
// shard (at least one entry): one walk of the shard pays for that many
// arrivals, so a flood of anonymous clients costs each produce a constant
// amount of work, and clients that stay active are the last to go.
class ClientRegistry {
 public:
  // Entries kept at most, of one kind.
  static constexpr std::size_t kDefaultCap = 100'000;

  explicit ClientRegistry(std::size_t cap = kDefaultCap);
  ClientRegistry(const ClientRegistry&) = delete;
  ClientRegistry& operator=(const ClientRegistry&) = delete;

  // Makes an entry for `id`, or refreshes it when it is known. `fresh`: the
  // identifier was made for this call, so it is almost surely unknown and its
  // shard is searched once, under the exclusive lock.
  void Register(std::string_view id, std::string_view queue, std::string_view address, bool fresh,
                const base::Clock& clock);
  // Refreshes the entry of `id`, if there is one.
  void Touch(std::string_view id, const base::Clock& clock);
  std::size_t Size() const;
  // Copies of the entries, in no particular order. Each shard is copied under
  // its own lock, so the copy is not one instant's view of a changing registry.
  std::vector<Client> Snapshot() const;
  // Removes the entries idle for longer than `idle_nanos` at `now_mono`,
  // logging each at debug level with `message`. Shards are swept one at a
  // time; a shard's clients wait only for the walk of their own shard.
  void Sweep(int64_t now_mono, int64_t idle_nanos, std::string_view message);

 private:
  struct Entry {
    Entry(std::string_view queue, std::string_view address, base::Instant connected,
          base::Instant last, int64_t last_mono)
        : queue(queue),
          address(address),
          connectedAt(connected),
          lastActiveAt(last),
          lastActiveMono(last_mono) {}

    const std::string queue;
    const std::string address;
    const base::Instant connectedAt;
    // Guards the two readings below while the shard lock is held shared;
    // holders of the shard lock in exclusive mode need not take it.
    mutable base::Mutex mu;
    base::Instant lastActiveAt GUARDED_BY(mu);  // wall reading, for the JSON form
    int64_t lastActiveMono GUARDED_BY(mu);      // monotonic reading, for the idle test

    // The monotonic reading for a holder of the shard's lock in exclusive
    // mode, which keeps every refresher out (the analysis cannot tie the
    // shard's lock to its entries).
    int64_t lastActiveMonoExclusive() const NO_THREAD_SAFETY_ANALYSIS { return lastActiveMono; }
  };
  struct Hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  // Entries stay where they were made while the table grows, so a refresher
  // may hold one under the shared lock.
  using Map = boost::unordered_flat_map<std::string, std::unique_ptr<Entry>, Hash, std::equal_to<>>;
  struct alignas(64) Shard {
    mutable base::SharedMutex mu;
    Map entries GUARDED_BY(mu);
  };
  static constexpr std::size_t kShards = 64;

  static void touch(Entry& entry, const base::Clock& clock);
  // Removes the least recently active entries of a full shard; the caller
  // holds its lock exclusively.
  void evictOldest(Shard& shard) const REQUIRES(shard.mu);
  Shard& shardOf(std::string_view id) {
    // The table mixes the hash again before it picks a slot, so the entries
    // of one shard still spread over all of its slots.
    return shards_[Hash{}(id) % kShards];
  }

  std::array<Shard, kShards> shards_;
  const std::size_t shardCap_;
};

}  // namespace core
