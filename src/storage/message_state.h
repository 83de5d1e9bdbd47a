#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string_view>

#include "models/models.h"
#include "storage/storage.h"

namespace storage {

// The state a held message counts under: kOnHold or kDelayed while it waits
// for its AvailableAt (`waiting`), by its status; otherwise kExhausted once
// its deliveries reach its limit, or else kPending or kDelivered by its
// status; kAny for a message in none of these (a status other than the two).
inline MessageState StateOf(std::string_view status, int64_t deliveries, int64_t max_deliveries,
                            bool waiting = false) {
  if (waiting) {
    if (status == models::kStatusDelivered) return MessageState::kOnHold;
    if (status == models::kStatusPending) return MessageState::kDelayed;
  }
  if (deliveries >= max_deliveries) return MessageState::kExhausted;
  if (status == models::kStatusPending) return MessageState::kPending;
  if (status == models::kStatusDelivered) return MessageState::kDelivered;
  return MessageState::kAny;
}
inline MessageState StateOf(const models::Message& m) {
  return StateOf(m.Status, m.Deliveries, m.MaxDeliveries);
}
// The state at `now`, holds and delays included.
inline MessageState StateAt(const models::Message& m, const base::Instant& now) {
  return StateOf(m.Status, m.Deliveries, m.MaxDeliveries, m.IsWaitingAt(now));
}

// Whether a message in `state` belongs on a page asking for `wanted`.
inline bool StateMatches(MessageState wanted, MessageState state) {
  return wanted == MessageState::kAny || wanted == state;
}

// Whether a redrive at `now` gives the message a fresh set of deliveries: it
// is exhausted (not on hold) and its limit allows at least one delivery.
inline bool Redrivable(const models::Message& m, const base::Instant& now) {
  return StateAt(m, now) == MessageState::kExhausted && m.MaxDeliveries > 0;
}

// The instant `d` after `t`.
inline base::Instant After(const base::Instant& t, std::chrono::milliseconds d) {
  return t.Add(std::chrono::duration_cast<std::chrono::nanoseconds>(d).count());
}

// What EnqueueMessage does with the settings of the queue a message comes
// into: the queue's delivery limit, and its delay for a message without an
// AvailableAt of its own.
inline void ApplySettings(const models::QueueSettings& settings, models::Message& m) {
  if (settings.MaxDeliveries != 0) m.MaxDeliveries = settings.MaxDeliveries;
  if (!m.AvailableAt && settings.Delay.count() > 0)
    m.AvailableAt = After(m.Timestamp, settings.Delay);
}

// The record a dead-letter move puts into `target` (whose settings are
// `target_settings`) for `m`, which leaves its queue `from`.
inline models::Message DeadLetterOf(const models::Message& m, std::string_view from,
                                    std::string_view target,
                                    const models::QueueSettings& target_settings) {
  models::Message d;
  d.ID = m.ID;
  d.Queue = std::string(target);
  d.Content = m.Content;
  d.Timestamp = m.Timestamp;
  d.Status = std::string(models::kStatusPending);
  d.MaxDeliveries = target_settings.MaxDeliveries != 0 ? target_settings.MaxDeliveries
                                                       : models::kDefaultMaxDeliveries;
  d.ExpireAt = m.ExpireAt;
  d.OriginQueue = std::string(from);
  d.OriginDeliveries = m.Deliveries;
  return d;
}

// Adds `delta` to the count of `state` (nothing for kAny).
inline void CountState(MessageStateCounts& counts, MessageState state, int64_t delta) {
  switch (state) {
    case MessageState::kPending:
      counts.pending += delta;
      break;
    case MessageState::kDelivered:
      counts.delivered += delta;
      break;
    case MessageState::kExhausted:
      counts.exhausted += delta;
      break;
    case MessageState::kOnHold:
      counts.on_hold += delta;
      break;
    case MessageState::kDelayed:
      counts.delayed += delta;
      break;
    case MessageState::kAny:
      break;
  }
}

// The name a client uses for a state ("pending", "delivered", "exhausted",
// "on_hold", "delayed"), and back; nullopt for any other text.
inline std::optional<MessageState> ParseMessageState(std::string_view name) {
  if (name == "pending") return MessageState::kPending;
  if (name == "delivered") return MessageState::kDelivered;
  if (name == "exhausted") return MessageState::kExhausted;
  if (name == "on_hold") return MessageState::kOnHold;
  if (name == "delayed") return MessageState::kDelayed;
  return std::nullopt;
}

}  // namespace storage
