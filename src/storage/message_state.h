#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "models/models.h"
#include "storage/storage.h"

namespace storage {

// The state a held message counts under: kExhausted once its deliveries
// reach its limit, otherwise kPending or kDelivered by its status; kAny for
// a message in none of the three (a status other than those two).
inline MessageState StateOf(std::string_view status, int64_t deliveries, int64_t max_deliveries) {
  if (deliveries >= max_deliveries) return MessageState::kExhausted;
  if (status == models::kStatusPending) return MessageState::kPending;
  if (status == models::kStatusDelivered) return MessageState::kDelivered;
  return MessageState::kAny;
}
inline MessageState StateOf(const models::Message& m) {
  return StateOf(m.Status, m.Deliveries, m.MaxDeliveries);
}

// Whether a message in `state` belongs on a page asking for `wanted`.
inline bool StateMatches(MessageState wanted, MessageState state) {
  return wanted == MessageState::kAny || wanted == state;
}

// Whether a redrive gives the message a fresh set of deliveries: it is
// exhausted and its limit allows at least one delivery.
inline bool Redrivable(const models::Message& m) {
  return StateOf(m) == MessageState::kExhausted && m.MaxDeliveries > 0;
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
    case MessageState::kAny:
      break;
  }
}

// The name a client uses for a state ("pending", "delivered", "exhausted"),
// and back; nullopt for any other text.
inline std::optional<MessageState> ParseMessageState(std::string_view name) {
  if (name == "pending") return MessageState::kPending;
  if (name == "delivered") return MessageState::kDelivered;
  if (name == "exhausted") return MessageState::kExhausted;
  return std::nullopt;
}

}  // namespace storage
