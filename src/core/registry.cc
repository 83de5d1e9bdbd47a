#include "core/registry.h"

#include <algorithm>
#include <utility>

#include "core/engine.h"
#include "logger/logger.h"

namespace core {

ClientRegistry::ClientRegistry(std::size_t cap)
    : shardCap_(std::max<std::size_t>(1, cap / kShards)) {}

void ClientRegistry::evictOldest(Shard& shard) const {
  const std::size_t count = std::max<std::size_t>(1, shardCap_ / 8);
  std::vector<std::pair<int64_t, const std::string*>> by_age;
  by_age.reserve(shard.entries.size());
  for (const auto& [id, entry] : shard.entries)
    by_age.emplace_back(entry->lastActiveMonoExclusive(), &id);
  if (count < by_age.size()) {
    std::nth_element(by_age.begin(), by_age.begin() + static_cast<std::ptrdiff_t>(count),
                     by_age.end());
    by_age.resize(count);
  }
  // Copies of the keys: erasing moves the table's elements.
  std::vector<std::string> victims;
  victims.reserve(by_age.size());
  for (const auto& [mono, id] : by_age) victims.push_back(*id);
  for (const std::string& id : victims) shard.entries.erase(id);
}

void ClientRegistry::touch(Entry& entry, const base::Clock& clock) {
  base::MutexLock lock(entry.mu);
  // Read under the entry's mutex, so its last activity never goes back.
  entry.lastActiveMono = clock.MonotonicNanos();
  entry.lastActiveAt = clock.Now();
}

void ClientRegistry::Register(std::string_view id, std::string_view queue, std::string_view address,
                              bool fresh, const base::Clock& clock) {
  Shard& shard = shardOf(id);
  if (!fresh) {
    // The usual case, a known client: a shared lock and no allocation.
    base::ReaderLock lock(shard.mu);
    if (auto it = shard.entries.find(id); it != shard.entries.end()) {
      touch(*it->second, clock);
      return;
    }
  }
  // The entry is made before the lock is taken, so the exclusive hold is one
  // probe of the table.
  std::string key(id);
  const base::Instant connected = clock.Now();
  const int64_t mono = clock.MonotonicNanos();
  auto entry = std::make_unique<Entry>(queue, address, connected, clock.Now(), mono);
  base::WriterLock lock(shard.mu);
  if (shard.entries.size() >= shardCap_ && !shard.entries.contains(key)) evictOldest(shard);
  auto [it, made] = shard.entries.try_emplace(std::move(key), std::move(entry));
  // Made by another thread since the shared lock was released, or a made
  // identifier that happens to be known already.
  if (!made) touch(*it->second, clock);
}

void ClientRegistry::Touch(std::string_view id, const base::Clock& clock) {
  Shard& shard = shardOf(id);
  base::ReaderLock lock(shard.mu);
  if (auto it = shard.entries.find(id); it != shard.entries.end()) touch(*it->second, clock);
}

std::size_t ClientRegistry::Size() const {
  std::size_t size = 0;
  for (const Shard& shard : shards_) {
    base::ReaderLock lock(shard.mu);
    size += shard.entries.size();
  }
  return size;
}

std::vector<Client> ClientRegistry::Snapshot() const {
  std::vector<Client> out;
  for (const Shard& shard : shards_) {
    base::ReaderLock lock(shard.mu);
    out.reserve(out.size() + shard.entries.size());
    for (const auto& [id, entry] : shard.entries) {
      Client& client = out.emplace_back();
      client.ID = id;
      client.Queue = entry->queue;
      client.Address = entry->address;
      client.ConnectedAt = entry->connectedAt;
      base::MutexLock entry_lock(entry->mu);
      client.LastActiveAt = entry->lastActiveAt;
    }
  }
  return out;
}

void ClientRegistry::Sweep(int64_t now_mono, int64_t idle_nanos, std::string_view message) {
  for (Shard& shard : shards_) {
    base::WriterLock lock(shard.mu);
    // The exclusive lock keeps every refresher out, so the entries' own
    // mutexes are not needed.
    Map& entries = shard.entries;
    boost::unordered::erase_if(entries, [&](const Map::value_type& item) {
      if (now_mono - item.second->lastActiveMonoExclusive() <= idle_nanos) return false;
      logger::Debug(message, {{"id", item.first}, {"queue", item.second->queue}});
      return true;
    });
  }
}

}  // namespace core
