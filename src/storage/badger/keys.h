#pragma once

// The key-value store's key schema. Keys are a fixed prefix and the caller's
// text, unescaped; values are the records' compact JSON form, except index
// entries, whose value is the message identifier, a NUL byte and one letter
// for the state the message counts under, followed for a held or delayed
// message by the end of its wait (see IndexValue).
//
//   "queue:" + name                  the queue record
//   "message:" + id                  the message record
//   "queuemsg:" + queue + ":" + id   index entry of a queue's message
//   "node:" + id, "user:" + name, "system:config"
//   "apikey:" + name                 an API key made at run time (its hash,
//                                    never the key)
//   "apikeyhash:" + hash             that key's name
//   "system:layout"                  "2" once every index entry carries its
//                                    state and no message record lacks an
//                                    index entry (see open.cc)
//
// Index entries written before they carried states hold the identifier
// alone; opening reads their records once and rewrites them.

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

#include "base/time.h"
#include "storage/storage.h"

namespace storage::kv {

inline constexpr std::string_view kQueuePrefix = "queue:";
inline constexpr std::string_view kMessagePrefix = "message:";
inline constexpr std::string_view kIndexPrefix = "queuemsg:";
inline constexpr std::string_view kNodePrefix = "node:";
inline constexpr std::string_view kUserPrefix = "user:";
inline constexpr std::string_view kApiKeyPrefix = "apikey:";
inline constexpr std::string_view kApiKeyHashPrefix = "apikeyhash:";
inline constexpr std::string_view kConfigKey = "system:config";
inline constexpr std::string_view kLayoutKey = "system:layout";
inline constexpr std::string_view kLayoutStatesInIndex = "2";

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

// An index entry's value: the identifier, a NUL byte and the state's letter
// ('p', 'd', 'x', or 'o' for none of them). A held ('H') or delayed ('W')
// message's letter is followed by the instant its wait ends, as 16
// lower-case hex digits of its nanoseconds since 1970 (two's complement).
// Opening learns every held message's state, and every wait's end, from its
// entry alone, without reading the message records.
inline char StateLetter(MessageState state) {
  switch (state) {
    case MessageState::kPending:
      return 'p';
    case MessageState::kDelivered:
      return 'd';
    case MessageState::kExhausted:
      return 'x';
    case MessageState::kOnHold:
      return 'H';
    case MessageState::kDelayed:
      return 'W';
    case MessageState::kAny:
      break;
  }
  return 'o';
}
inline bool IsWaiting(MessageState state) {
  return state == MessageState::kOnHold || state == MessageState::kDelayed;
}

// Nanoseconds since 1970 of `t`, saturating far outside the int64 range.
inline int64_t NanosOf(const base::Instant& t) {
  constexpr int64_t kLimit = std::numeric_limits<int64_t>::max() / 1'000'000'000 - 1;
  if (t.UnixSeconds() > kLimit) return std::numeric_limits<int64_t>::max();
  if (t.UnixSeconds() < -kLimit) return std::numeric_limits<int64_t>::min();
  return t.UnixNanos();
}

// `at` is the end of the wait, for a waiting state only.
inline std::string IndexValue(std::string_view id, MessageState state, int64_t at = 0) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string value;
  value.reserve(id.size() + 18);
  value.append(id).push_back('\0');
  value.push_back(StateLetter(state));
  if (IsWaiting(state)) {
    const auto bits = static_cast<uint64_t>(at);
    for (int shift = 60; shift >= 0; shift -= 4) value.push_back(kHex[(bits >> shift) & 0xf]);
  }
  return value;
}

// One index entry taken apart.
struct IndexEntry {
  std::string_view queue;
  std::string_view id;
  // nullopt for an entry written before entries carried states.
  std::optional<MessageState> state;
  // The end of the wait of a held or delayed message (nanoseconds since 1970).
  int64_t at = 0;
};

namespace detail {
// The 16 hex digits of a waiting entry's end, or nullopt.
inline std::optional<uint64_t> ParseHex16(std::string_view digits) {
  if (digits.size() != 16) return std::nullopt;
  uint64_t bits = 0;
  for (const char c : digits) {
    int v;
    if (c >= '0' && c <= '9') {
      v = c - '0';
    } else if (c >= 'a' && c <= 'f') {
      v = c - 'a' + 10;
    } else {
      return std::nullopt;
    }
    bits = (bits << 4) | static_cast<uint64_t>(v);
  }
  return bits;
}
}  // namespace detail

// Takes an index entry (key, value) apart: the key is exactly
// "queuemsg:" + queue + ":" + id, and the value is the identifier, alone or
// with its state (and a waiting state's end). nullopt for an entry of
// another shape.
inline std::optional<IndexEntry> SplitIndexEntry(std::string_view key, std::string_view value) {
  IndexEntry entry;
  entry.id = value;
  const size_t n = value.size();
  if (n >= 18 && value[n - 18] == '\0' && (value[n - 17] == 'H' || value[n - 17] == 'W')) {
    if (auto bits = detail::ParseHex16(value.substr(n - 16))) {
      entry.id = value.substr(0, n - 18);
      entry.state = value[n - 17] == 'H' ? MessageState::kOnHold : MessageState::kDelayed;
      entry.at = static_cast<int64_t>(*bits);
    }
  }
  if (!entry.state && n >= 2 && value[n - 2] == '\0') {
    entry.id = value.substr(0, n - 2);
    switch (value.back()) {
      case 'p':
        entry.state = MessageState::kPending;
        break;
      case 'd':
        entry.state = MessageState::kDelivered;
        break;
      case 'x':
        entry.state = MessageState::kExhausted;
        break;
      default:
        // A waiting letter without its end, or a letter unknown here: the
        // record tells.
        entry.state = MessageState::kAny;
    }
  }
  const std::string_view id = entry.id;
  if (!key.starts_with(kIndexPrefix) || key.size() < kIndexPrefix.size() + id.size() + 1)
    return std::nullopt;
  if (!key.ends_with(id)) return std::nullopt;
  const size_t colon = key.size() - id.size() - 1;
  if (key[colon] != ':') return std::nullopt;
  entry.queue = key.substr(kIndexPrefix.size(), colon - kIndexPrefix.size());
  return entry;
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
