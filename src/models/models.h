#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json_writer.h"
#include "base/time.h"

namespace models {

using base::Instant;

// State of a message. Comparisons are exact and case-sensitive.
using MessageStatus = std::string;
inline constexpr std::string_view kStatusPending = "pending";
inline constexpr std::string_view kStatusDelivered = "delivered";
inline constexpr std::string_view kStatusAcknowledged = "acknowledged";

// State of a node; "active" is the one value in use.
using NodeStatus = std::string;
inline constexpr std::string_view kNodeActive = "active";

// Deliveries a message made by NewMessage may have.
inline constexpr int64_t kDefaultMaxDeliveries = 3;

// One message of a queue.
struct Message {
  std::string ID;
  std::string Queue;
  std::string Content;
  Instant Timestamp;
  MessageStatus Status;
  int64_t Deliveries = 0;
  int64_t MaxDeliveries = 0;
  std::optional<Instant> ExpireAt;
  Instant LastDeliveredAt;
  Instant AcknowledgedAt;
  // Not handed out before this instant: the end of the hold a delivery put
  // on it (status "delivered") or of its delay (status "pending"). Unset for
  // a message that was never held or delayed.
  std::optional<Instant> AvailableAt;
  // Set on a message moved into a dead-letter queue: the queue it came from
  // and the deliveries it had there. Empty (0) otherwise.
  std::string OriginQueue;
  int64_t OriginDeliveries = 0;

  // True while AvailableAt lies after `now`: the message is held or delayed.
  bool IsWaitingAt(const Instant& now) const { return AvailableAt && *AvailableAt > now; }
  // True once the clock is strictly after ExpireAt; never without ExpireAt.
  bool IsExpired() const;
  bool IsExpiredAt(const Instant& now) const;
  // Whether a consumer may receive the message now: status "pending" or
  // "delivered", not expired, fewer deliveries than its limit, and not held
  // or delayed.
  bool CanDeliver() const;
  bool CanDeliverAt(const Instant& now) const;
  // True when its expiry alone keeps the message from a consumer at `now`:
  // it is expired, and would be deliverable otherwise.
  bool ExpiredOnlyAt(const Instant& now) const;
  // Counts one delivery made at `now`: one more delivery, status
  // "delivered", LastDeliveredAt `now`.
  void Deliver(const Instant& now);
  // The message's JSON form.
  base::Result<std::string> Serialize() const;

  friend bool operator==(const Message&, const Message&) = default;
};

// Longest hold a delivery may put on a message, and longest delay.
inline constexpr std::chrono::milliseconds kMaxHold = std::chrono::hours(12);
inline constexpr std::chrono::milliseconds kMaxDelay = std::chrono::hours(24 * 7);
// Highest delivery limit a queue may give its messages.
inline constexpr int64_t kMaxDeliveryLimit = 1000;

// How a queue treats its messages beyond the defaults. A queue made without
// settings has all of them at zero (empty) and behaves as every queue did
// before settings existed.
struct QueueSettings {
  // How long a delivery withholds its message from other consumers (0: not
  // at all; the message stays deliverable at once).
  std::chrono::milliseconds Hold{0};
  // The limit of deliveries given to messages produced into the queue; 0:
  // the default limit, kDefaultMaxDeliveries.
  int64_t MaxDeliveries = 0;
  // Where a message goes whose deliveries reach their limit without an
  // acknowledgement: the name of another queue, or empty to leave it in its
  // queue, exhausted.
  std::string DeadLetter;
  // A delay given to every message produced into the queue without one.
  std::chrono::milliseconds Delay{0};

  bool Any() const {
    return Hold.count() != 0 || MaxDeliveries != 0 || !DeadLetter.empty() || Delay.count() != 0;
  }
  friend bool operator==(const QueueSettings&, const QueueSettings&) = default;
};

// One named queue.
struct Queue {
  std::string Name;
  int64_t MessageCount = 0;
  int64_t Producers = 0;
  int64_t Consumers = 0;
  Instant CreatedAt;
  int64_t MaxSize = 0;
  QueueSettings Settings;

  friend bool operator==(const Queue&, const Queue&) = default;
};

// One account.
struct User {
  std::string Username;
  std::string PasswordHash;
  std::string Role;
  Instant CreatedAt;
  Instant UpdatedAt;
  std::optional<Instant> LastLoginAt;

  friend bool operator==(const User&, const User&) = default;
};

// One cluster node.
// Metadata keys beginning with this are the system's own: figures a node
// publishes with its heartbeat, left out wherever a node record is shown.
inline constexpr std::string_view kReservedMetadataPrefix = "parvox.";

struct Node {
  std::string ID;
  std::string Address;
  std::string Host;
  int64_t Port = 0;
  NodeStatus Status;
  Instant LastHeartbeat;
  Instant JoinedAt;
  std::map<std::string, std::string> Metadata;  // keys in byte order

  friend bool operator==(const Node&, const Node&) = default;
};

// A statistics snapshot.
struct Stats {
  int64_t TotalMessages = 0;
  int64_t QueueCount = 0;
  int64_t NodeCount = 0;
  int64_t ProducerCount = 0;
  int64_t ConsumerCount = 0;
  int64_t PendingMessages = 0;
  int64_t DeliveredMessages = 0;
  int64_t AcknowledgedMessages = 0;
  Instant Timestamp;

  friend bool operator==(const Stats&, const Stats&) = default;
};

// The stored settings record.
struct Config {
  std::string JWTSecret;
  int64_t JWTExpire = 0;
  int64_t Port = 0;
  bool EnableAuth = false;
  Instant UpdatedAt;

  friend bool operator==(const Config&, const Config&) = default;
};

// Longest name of a queue, producer, consumer or user, in bytes. A longer
// queue name could not be put in a request path (8 KiB) to be read or
// deleted again.
inline constexpr std::size_t kMaxNameBytes = 255;

// Checks a name a client gives for a queue, producer, consumer or user:
// fails with "<what> is longer than 255 bytes" or "<what> must not be \".\"
// or \"..\"" (names that a browser or proxy folds away in a path). The
// empty name passes: whether one is needed is the caller's rule.
[[nodiscard]] base::Status CheckName(std::string_view what, std::string_view name);

Message NewMessage(std::string id, std::string queue, std::string content);
User NewUser(std::string username, std::string password_hash, std::string role);
Queue NewQueue(std::string name);
Node NewNode(std::string id, std::string address, std::string host, int64_t port);

// The one JSON form of each record, written into a writer (so it can be a
// member of a larger answer) or as a text of its own.
void WriteJson(base::JsonWriter& w, const Message& m);
void WriteJson(base::JsonWriter& w, const Queue& q);
void WriteJson(base::JsonWriter& w, const QueueSettings& s);
void WriteJson(base::JsonWriter& w, const User& u);
void WriteJson(base::JsonWriter& w, const Node& n);
void WriteJson(base::JsonWriter& w, const Stats& s);
void WriteJson(base::JsonWriter& w, const Config& c);

template <typename Record>
base::Result<std::string> ToJson(const Record& record) {
  base::JsonWriter w;
  WriteJson(w, record);
  return std::move(w).Finish();
}

// Reads a record back from its JSON form: exact key first, then without
// regard to case; unknown keys ignored; missing keys leave empty values.
// Fails on malformed JSON, a value that is not an object, or a member of the
// wrong type.
base::Result<Message> MessageFromJson(std::string_view json);
base::Result<Queue> QueueFromJson(std::string_view json);
base::Result<User> UserFromJson(std::string_view json);
base::Result<Node> NodeFromJson(std::string_view json);
base::Result<Stats> StatsFromJson(std::string_view json);
base::Result<Config> ConfigFromJson(std::string_view json);

}  // namespace models
