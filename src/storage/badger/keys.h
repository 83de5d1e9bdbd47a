#pragma once

// The key-value store's key schema. Keys are a fixed prefix and the caller's
// text, unescaped; values are the records' compact JSON form, except index
// entries, whose value is the message identifier.
//
//   "queue:" + name                  the queue record
//   "message:" + id                  the message record
//   "queuemsg:" + queue + ":" + id   index entry of a queue's message
//   "node:" + id, "user:" + name, "system:config"

#include <string>
#include <string_view>

namespace storage::kv {

inline constexpr std::string_view kQueuePrefix = "queue:";
inline constexpr std::string_view kMessagePrefix = "message:";
inline constexpr std::string_view kIndexPrefix = "queuemsg:";
inline constexpr std::string_view kNodePrefix = "node:";
inline constexpr std::string_view kUserPrefix = "user:";
inline constexpr std::string_view kConfigKey = "system:config";

inline std::string Key(std::string_view prefix, std::string_view name) {
  std::string key;
  key.reserve(prefix.size() + name.size());
  key.append(prefix).append(name);
  return key;
}
inline std::string QueueKey(std::string_view name) { return Key(kQueuePrefix, name); }
inline std::string MessageKey(std::string_view id) { return Key(kMessagePrefix, id); }
// The walk prefix of one queue's index entries.
inline std::string IndexPrefix(std::string_view queue) {
  std::string key = Key(kIndexPrefix, queue);
  key.push_back(':');
  return key;
}
inline std::string IndexKey(std::string_view queue, std::string_view id) {
  return IndexPrefix(queue).append(id);
}

// The queue an index entry (key, value) belongs to: the key is exactly
// "queuemsg:" + queue + ":" + value. False for a key of another shape.
inline bool SplitIndexEntry(std::string_view key, std::string_view value, std::string_view& queue) {
  if (!key.starts_with(kIndexPrefix) || key.size() < kIndexPrefix.size() + value.size() + 1)
    return false;
  if (!key.ends_with(value)) return false;
  const size_t colon = key.size() - value.size() - 1;
  if (key[colon] != ':') return false;
  queue = key.substr(kIndexPrefix.size(), colon - kIndexPrefix.size());
  return true;
}

// Whether queue `queue` and identifier `id` could share their index key with
// another queue's message ("a" + "b:x" and "a:b" + "x"): only when one of
// them holds a colon.
inline bool IndexKeyMayCollide(std::string_view queue, std::string_view id) {
  return queue.find(':') != std::string_view::npos || id.find(':') != std::string_view::npos;
}

// The smallest key above every key that begins with `prefix`, or "" when
// there is none (a prefix of only 0xff bytes).
inline std::string PrefixEnd(std::string_view prefix) {
  std::string end(prefix);
  while (!end.empty()) {
    auto& last = reinterpret_cast<unsigned char&>(end.back());
    if (last != 0xff) {
      ++last;
      return end;
    }
    end.pop_back();
  }
  return end;
}

}  // namespace storage::kv
