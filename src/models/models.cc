/*
 * Holds the rules for when a message may be delivered, the makers of fresh records, and the JSON
 * form of every record in both directions. Writing goes through the WriteJson overloads, which
 * chain members into a caller's writer. Reading goes through ReadRecord, which parses the text and
 * lets a list of field readers fill an empty record until one fails. The key names in a record's
 * writer and reader must stay the same, and a member that the writer leaves out must be one whose
 * absence the reader turns back into the same empty value.
 */
#include "models/models.h"

#include <boost/json.hpp>

#include "base/json_reader.h"

namespace models {

// The comparison is strict: a message with ExpireAt 10:00:00 is still good at exactly 10:00:00.
bool Message::IsExpiredAt(const Instant& now) const { return ExpireAt && now > *ExpireAt; }
bool Message::IsExpired() const { return IsExpiredAt(base::Now()); }

namespace {

// What CanDeliverAt asks besides the expiry.
bool HasDeliveriesLeft(const Message& m) {
  // A delivered message still qualifies, because it can be handed out again until it is
  // acknowledged or its limit is used up. With a limit of 3, a message at 2 deliveries passes and
  // one at 3 does not; a limit of 0 lets nothing through.
  return (m.Status == kStatusPending || m.Status == kStatusDelivered) &&
         m.Deliveries < m.MaxDeliveries;
}

}  // namespace

// All time tests use the one `now` passed in, so a message cannot be judged unexpired and still
// waiting by two different clock readings.
bool Message::CanDeliverAt(const Instant& now) const {
  return HasDeliveriesLeft(*this) && !IsExpiredAt(now) && !IsWaitingAt(now);
}
// The hold or delay is not asked about here, so an expired message that is also still waiting
// answers true.
bool Message::ExpiredOnlyAt(const Instant& now) const {
  return HasDeliveriesLeft(*this) && IsExpiredAt(now);
}
bool Message::CanDeliver() const { return CanDeliverAt(base::Now()); }

// Checks neither limit nor expiry, so callers ask CanDeliverAt first. AvailableAt is left as it
// was: a hold for this delivery has to be set separately.
void Message::Deliver(const Instant& now) {
  ++Deliveries;
  Status = kStatusDelivered;
  LastDeliveredAt = now;
}

base::Result<std::string> Message::Serialize() const { return ToJson(*this); }

base::Status CheckName(std::string_view what, std::string_view name) {
  // The length is counted in bytes, not characters: 255 bytes pass, 256 fail.
  if (name.size() > kMaxNameBytes) {
    return base::Fail(std::string(what) + " is longer than " + std::to_string(kMaxNameBytes) +
                      " bytes");
  }
  // Only these two exact names are refused; "..." or "a.b" pass.
  if (name == "." || name == "..") {
    return base::Fail(std::string(what) + " must not be \".\" or \"..\"");
  }
  return {};
}

// The limit has to be set here, since a Message starts with MaxDeliveries 0 and could then never
// be delivered. ExpireAt and AvailableAt stay unset, so the new message neither expires nor waits.
Message NewMessage(std::string id, std::string queue, std::string content) {
  Message m;
  m.ID = std::move(id);
  m.Queue = std::move(queue);
  m.Content = std::move(content);
  m.Timestamp = base::Now();
  m.Status = kStatusPending;
  m.MaxDeliveries = kDefaultMaxDeliveries;
  return m;
}

// Takes a hash that is already computed; nothing is hashed here. LastLoginAt stays unset until a
// login is recorded.
User NewUser(std::string username, std::string password_hash, std::string role) {
  User u;
  u.Username = std::move(username);
  u.PasswordHash = std::move(password_hash);
  u.Role = std::move(role);
  u.CreatedAt = base::Now();
  // Copied rather than read from the clock again, so that a user never changed has two equal
  // times.
  u.UpdatedAt = u.CreatedAt;
  return u;
}

Queue NewQueue(std::string name) {
  Queue q;
  q.Name = std::move(name);
  q.CreatedAt = base::Now();
  return q;
}

// The join counts as the first heartbeat: one clock reading serves both times.
Node NewNode(std::string id, std::string address, std::string host, int64_t port) {
  Node n;
  n.ID = std::move(id);
  n.Address = std::move(address);
  n.Host = std::move(host);
  n.Port = port;
  n.Status = kNodeActive;
  n.LastHeartbeat = base::Now();
  n.JoinedAt = n.LastHeartbeat;
  return n;
}

void WriteJson(base::JsonWriter& w, const Message& m) {
  w.BeginObject()
      .Key("id")
      .String(m.ID)
      .Key("queue")
      .String(m.Queue)
      .Key("content")
      .String(m.Content)
      .Key("timestamp")
      .Time(m.Timestamp)
      .Key("status")
      .String(m.Status)
      .Key("deliveries")
      .Int(m.Deliveries)
      .Key("max_deliveries")
      .Int(m.MaxDeliveries);
  // Without an expiry the key is absent rather than null; ReadOptionalTime accepts both.
  if (m.ExpireAt) w.Key("expire_at").Time(*m.ExpireAt);
  // These two are written for every message, even one never delivered or acknowledged, which then
  // carries the default Instant.
  w.Key("last_delivered_at").Time(m.LastDeliveredAt).Key("acknowledged_at").Time(m.AcknowledgedAt);
  // Fields a message has only once held, delayed or dead-lettered: left out
  // otherwise, so that older records and answers keep their bytes.
  if (m.AvailableAt) w.Key("available_at").Time(*m.AvailableAt);
  // The origin queue decides for both keys: a count without a queue name is not written and reads
  // back as 0.
  if (!m.OriginQueue.empty()) {
    w.Key("origin_queue").String(m.OriginQueue).Key("origin_deliveries").Int(m.OriginDeliveries);
  }
  w.EndObject();
}

void WriteJson(base::JsonWriter& w, const Queue& q) {
  w.BeginObject()
      .Key("name")
      .String(q.Name)
      .Key("message_count")
      .Int(q.MessageCount)
      .Key("producers")
      .Int(q.Producers)
      .Key("consumers")
      .Int(q.Consumers)
      .Key("created_at")
      .Time(q.CreatedAt)
      .Key("max_size")
      .Int(q.MaxSize);
  // A queue with all settings at zero gets no "settings" key, and QueueFromJson turns the missing
  // key back into the same zero settings.
  if (q.Settings.Any()) {
    w.Key("settings");
    WriteJson(w, q.Settings);
  }
  w.EndObject();
}

// Writes the limit that takes effect, not the stored one: MaxDeliveries 0 appears as 3.
// QueueFromJson maps 3 back to 0, so a limit explicitly set to 3 also comes back as 0, with the
// same effect while the default is 3. Hold and delay are written as whole milliseconds.
void WriteJson(base::JsonWriter& w, const QueueSettings& s) {
  w.BeginObject()
      .Key("hold_ms")
      .Int(s.Hold.count())
      .Key("max_deliveries")
      .Int(s.MaxDeliveries != 0 ? s.MaxDeliveries : kDefaultMaxDeliveries)
      .Key("dead_letter")
      .String(s.DeadLetter)
      .Key("delay_ms")
      .Int(s.Delay.count())
      .EndObject();
}

// The hash is part of this form, and UserFromJson reads it back; a caller that shows users to
// clients has to build its answer without it.
void WriteJson(base::JsonWriter& w, const User& u) {
  w.BeginObject()
      .Key("username")
      .String(u.Username)
      .Key("password_hash")
      .String(u.PasswordHash)
      .Key("role")
      .String(u.Role)
      .Key("created_at")
      .Time(u.CreatedAt)
      .Key("updated_at")
      .Time(u.UpdatedAt);
  if (u.LastLoginAt) w.Key("last_login_at").Time(*u.LastLoginAt);
  w.EndObject();
}

void WriteJson(base::JsonWriter& w, const Node& n) {
  w.BeginObject()
      .Key("id")
      .String(n.ID)
      .Key("address")
      .String(n.Address)
      .Key("host")
      .String(n.Host)
      .Key("port")
      .Int(n.Port)
      .Key("status")
      .String(n.Status)
      .Key("last_heartbeat")
      .Time(n.LastHeartbeat)
      .Key("joined_at")
      .Time(n.JoinedAt);
  // Every metadata key is written, those under kReservedMetadataPrefix too, so a caller that shows
  // nodes must remove them beforehand. The map is ordered, so equal metadata gives the same bytes.
  if (!n.Metadata.empty()) {
    w.Key("metadata").BeginObject();
    for (const auto& [k, v] : n.Metadata) w.Key(k).String(v);
    w.EndObject();
  }
  w.EndObject();
}

void WriteJson(base::JsonWriter& w, const Stats& s) {
  w.BeginObject()
      .Key("total_messages")
      .Int(s.TotalMessages)
      .Key("queue_count")
      .Int(s.QueueCount)
      .Key("node_count")
      .Int(s.NodeCount)
      .Key("producer_count")
      .Int(s.ProducerCount)
      .Key("consumer_count")
      .Int(s.ConsumerCount)
      .Key("pending_messages")
      .Int(s.PendingMessages)
      .Key("delivered_messages")
      .Int(s.DeliveredMessages)
      .Key("acknowledged_messages")
      .Int(s.AcknowledgedMessages)
      .Key("timestamp")
      .Time(s.Timestamp)
      .EndObject();
}

// The signing secret is written in full, because ConfigFromJson restores the record from this
// text.
void WriteJson(base::JsonWriter& w, const Config& c) {
  w.BeginObject()
      .Key("jwt_secret")
      .String(c.JWTSecret)
      .Key("jwt_expire")
      .Int(c.JWTExpire)
      .Key("port")
      .Int(c.Port)
      .Key("enable_auth")
      .Bool(c.EnableAuth)
      .Key("updated_at")
      .Time(c.UpdatedAt)
      .EndObject();
}

namespace {

// Parses `json` and hands its top-level object to `fill`.
template <typename Record, typename Fill>
base::Result<Record> ReadRecord(std::string_view json, Fill fill) {
  // `value` owns the parsed document and dies when this function returns, so `fill` must copy what
  // it keeps and hold no pointers into the object.
  auto value = base::ParseJson(json);
  if (!value) return std::unexpected(value.error());
  // Text such as "[]" or "7" is valid JSON and parses, but has no members to read.
  if (!value->is_object()) return base::Fail("json: record is not an object");
  // Value-initialized, so members whose keys are missing keep their defaults.
  Record r{};
  // On a failure the partly filled record is dropped; the caller gets only the error.
  if (auto st = fill(value->get_object(), r); !st) return std::unexpected(st.error());
  return r;
}

// Runs the readers in order and stops at the first failure.
template <typename... Steps>
base::Status All(Steps&&... steps) {
  // A default Status means success. The fold over the comma operator runs left to right, and once
  // a step has failed `st` tests false, so the later steps are not called. The steps are passed as
  // lambdas for this reason: plain calls would all run before All was entered. The first error is
  // the one returned.
  base::Status st;
  ((st ? (st = steps(), 0) : 0), ...);
  return st;
}

// Tells "no time" from a time: a missing or null member leaves `out` untouched, which is unset in
// a fresh record.
base::Status ReadOptionalTime(const boost::json::object& o, std::string_view name,
                              std::optional<Instant>& out) {
  const auto* v = base::FindField(o, name);
  if (v == nullptr || v->is_null()) return {};
  // Read into a local first, so `out` is set only when the value could be read.
  Instant t;
  if (auto st = base::ReadTime(o, name, t); !st) return st;
  out = t;
  return {};
}

}  // namespace

// An object without any known key still gives a message, with an empty status and a limit of 0;
// CanDeliverAt is then false at every instant. The optional times use ReadOptionalTime, so that
// absence stays distinct from a default Instant.
base::Result<Message> MessageFromJson(std::string_view json) {
  return ReadRecord<Message>(json, [](const boost::json::object& o, Message& m) {
    return All([&] { return base::ReadString(o, "id", m.ID); },
               [&] { return base::ReadString(o, "queue", m.Queue); },
               [&] { return base::ReadString(o, "content", m.Content); },
               [&] { return base::ReadTime(o, "timestamp", m.Timestamp); },
               [&] { return base::ReadString(o, "status", m.Status); },
               [&] { return base::ReadInt(o, "deliveries", m.Deliveries); },
               [&] { return base::ReadInt(o, "max_deliveries", m.MaxDeliveries); },
               [&] { return ReadOptionalTime(o, "expire_at", m.ExpireAt); },
               [&] { return base::ReadTime(o, "last_delivered_at", m.LastDeliveredAt); },
               [&] { return base::ReadTime(o, "acknowledged_at", m.AcknowledgedAt); },
               [&] { return ReadOptionalTime(o, "available_at", m.AvailableAt); },
               [&] { return base::ReadString(o, "origin_queue", m.OriginQueue); },
               [&] { return base::ReadInt(o, "origin_deliveries", m.OriginDeliveries); });
  });
}

base::Result<Queue> QueueFromJson(std::string_view json) {
  return ReadRecord<Queue>(json, [](const boost::json::object& o, Queue& q) {
    return All([&] { return base::ReadString(o, "name", q.Name); },
               [&] { return base::ReadInt(o, "message_count", q.MessageCount); },
               [&] { return base::ReadInt(o, "producers", q.Producers); },
               [&] { return base::ReadInt(o, "consumers", q.Consumers); },
               [&] { return base::ReadTime(o, "created_at", q.CreatedAt); },
               [&] { return base::ReadInt(o, "max_size", q.MaxSize); },
               [&]() -> base::Status {
                 const auto* v = base::FindField(o, "settings");
                 // An absent or null member leaves the settings at zero, the case in which the
                 // writer omits them.
                 if (v == nullptr || v->is_null()) return {};
                 if (!v->is_object()) {
                   return base::Fail("json: cannot read field settings as an object");
                 }
                 const auto& so = v->get_object();
                 QueueSettings& s = q.Settings;
                 // The durations are read as plain integers and converted below, since the members
                 // are chrono values.
                 int64_t hold = 0, delay = 0;
                 auto st = All([&] { return base::ReadInt(so, "hold_ms", hold); },
                               [&] { return base::ReadInt(so, "max_deliveries", s.MaxDeliveries); },
                               [&] { return base::ReadString(so, "dead_letter", s.DeadLetter); },
                               [&] { return base::ReadInt(so, "delay_ms", delay); });
                 // This runs even if a reader above failed, which does no harm: returning the
                 // failed `st` makes ReadRecord discard the whole queue.
                 s.Hold = std::chrono::milliseconds(hold);
                 s.Delay = std::chrono::milliseconds(delay);
                 // Written out as the effective limit: the default reads
                 // back as "no limit of its own".
                 if (s.MaxDeliveries == kDefaultMaxDeliveries) s.MaxDeliveries = 0;
                 return st;
               });
  });
}

base::Result<User> UserFromJson(std::string_view json) {
  return ReadRecord<User>(json, [](const boost::json::object& o, User& u) {
    return All([&] { return base::ReadString(o, "username", u.Username); },
               [&] { return base::ReadString(o, "password_hash", u.PasswordHash); },
               [&] { return base::ReadString(o, "role", u.Role); },
               [&] { return base::ReadTime(o, "created_at", u.CreatedAt); },
               [&] { return base::ReadTime(o, "updated_at", u.UpdatedAt); },
               [&] { return ReadOptionalTime(o, "last_login_at", u.LastLoginAt); });
  });
}

// Metadata needs a reader of its own, because its keys are free and cannot be listed like the
// other fields.
base::Result<Node> NodeFromJson(std::string_view json) {
  return ReadRecord<Node>(json, [](const boost::json::object& o, Node& n) {
    return All([&] { return base::ReadString(o, "id", n.ID); },
               [&] { return base::ReadString(o, "address", n.Address); },
               [&] { return base::ReadString(o, "host", n.Host); },
               [&] { return base::ReadInt(o, "port", n.Port); },
               [&] { return base::ReadString(o, "status", n.Status); },
               [&] { return base::ReadTime(o, "last_heartbeat", n.LastHeartbeat); },
               [&] { return base::ReadTime(o, "joined_at", n.JoinedAt); },
               [&]() -> base::Status {
                 const auto* v = base::FindField(o, "metadata");
                 if (v == nullptr || v->is_null()) return {};
                 if (!v->is_object())
                   return base::Fail("json: cannot read field metadata as an object");
                 for (const auto& kv : v->get_object()) {
                   // A single value that is not a string, such as {"a": 1}, fails the whole node
                   // rather than being skipped.
                   if (!kv.value().is_string()) {
                     return base::Fail("json: cannot read field metadata as an object of strings");
                   }
                   // Key and value are copied into the map because the parsed document does not
                   // outlive ReadRecord.
                   n.Metadata[std::string(kv.key())] = std::string(kv.value().get_string());
                 }
                 return {};
               });
  });
}

// The counts are taken as written: no check ties the pending, delivered and acknowledged figures
// to the total.
base::Result<Stats> StatsFromJson(std::string_view json) {
  return ReadRecord<Stats>(json, [](const boost::json::object& o, Stats& s) {
    return All([&] { return base::ReadInt(o, "total_messages", s.TotalMessages); },
               [&] { return base::ReadInt(o, "queue_count", s.QueueCount); },
               [&] { return base::ReadInt(o, "node_count", s.NodeCount); },
               [&] { return base::ReadInt(o, "producer_count", s.ProducerCount); },
               [&] { return base::ReadInt(o, "consumer_count", s.ConsumerCount); },
               [&] { return base::ReadInt(o, "pending_messages", s.PendingMessages); },
               [&] { return base::ReadInt(o, "delivered_messages", s.DeliveredMessages); },
               [&] { return base::ReadInt(o, "acknowledged_messages", s.AcknowledgedMessages); },
               [&] { return base::ReadTime(o, "timestamp", s.Timestamp); });
  });
}

// Values are not checked for range here, and a record without "enable_auth" reads as false, the
// member's default.
base::Result<Config> ConfigFromJson(std::string_view json) {
  return ReadRecord<Config>(json, [](const boost::json::object& o, Config& c) {
    return All([&] { return base::ReadString(o, "jwt_secret", c.JWTSecret); },
               [&] { return base::ReadInt(o, "jwt_expire", c.JWTExpire); },
               [&] { return base::ReadInt(o, "port", c.Port); },
               [&] { return base::ReadBool(o, "enable_auth", c.EnableAuth); },
               [&] { return base::ReadTime(o, "updated_at", c.UpdatedAt); });
  });
}

}  // namespace models
