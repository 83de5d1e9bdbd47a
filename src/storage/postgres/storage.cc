// The PostgreSQL store's operations and its pool of connections. The schema
// is in schema.cc, the libpq layer in client.cc.

#include "storage/postgres/storage.h"

#include <fmt/format.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <limits>
#include <mutex>
#include <optional>
#include <stop_token>
#include <thread>
#include <unordered_map>
#include <utility>

#include "base/mutex.h"
#include "storage/message_state.h"
#include "storage/postgres/client.h"
#include "storage/postgres/schema.h"

namespace storage {

namespace {

using pg::Params;
using pg::Rows;

const Error kClosed("database closed");

// --- Statements ---

enum Stmt : size_t {
  kQueueCreate,
  kQueueGet,
  kQueueList,
  kQueueUpdate,
  kQueueLock,
  kQueueExists,
  kQueueDelete,
  kQueueCount,
  kBulk,
  kMessagesOfQueueDelete,
  kCountsOfQueueDelete,
  kMessageEnqueue,
  kMessageDequeue,
  kMessageGet,
  kMessageDelete,
  kMessageList,
  kCountsOfQueue,
  kCountsTotal,
  kCountsOfAll,
  kRedrive,
  kQueueSettingsSet,
  kQueueSettingsGet,
  kHoldExtend,
  kHoldLock,
  kHoldRelease,
  kMessageRemove,
  kDueTake,
  kSettleEnd,
  kSettleMove,
  kSettleNext,
  kDueAll,
  kCountsAdd,
  kPageFirst,  // 6 states x {from the head, after an identifier}: 12 statements
  kNodeAdd = kPageFirst + 12,
  kNodeGet,
  kNodeUpdate,
  kNodeDelete,
  kNodeList,
  kNodeCount,
  kNodeBeat,
  kNodeExpire,
  kUserSave,
  kUserGet,
  kUserList,
  kUserDelete,
  kSettingsSave,
  kSettingsGet,
  kSecretPut,
  kSecretGet,
  kInRecovery,
  kQueuesDeliverable,
  kStatementCount,
};

// A message's columns as ReadMessage reads them.
constexpr const char* kMessageColumns =
    "id, queue_field, content, created_at, status, deliveries, max_deliveries, expire_at, "
    "last_delivered_at, acknowledged_at, available_at, available_ns, available_off, "
    "origin_queue, origin_deliveries";
constexpr const char* kMessageColumnsOfM =
    "m.id, m.queue_field, m.content, m.created_at, m.status, m.deliveries, m.max_deliveries, "
    "m.expire_at, m.last_delivered_at, m.acknowledged_at, m.available_at, m.available_ns, "
    "m.available_off, m.origin_queue, m.origin_deliveries";
constexpr int kMessageColumnCount = 15;
constexpr const char* kQueueColumns =
    "q.name, q.producers, q.consumers, q.created_at, q.max_size, "
    "COALESCE((SELECT sum(c.held) FROM message_counts c WHERE c.queue = q.name), 0)::int8, "
    "q.hold_ms, q.max_deliveries, q.dead_letter, q.delay_ms";
constexpr const char* kNodeColumns =
    "id, address, host, port, status, last_heartbeat, joined_at, metadata";
constexpr const char* kUserColumns =
    "username, password_hash, role, created_at, updated_at, last_login_at";
// Exactly the predicate of the index messages_deliverable: messages with
// deliveries left and no hold or delay that has not been settled.
constexpr const char* kDeliverable =
    "status IN ('pending'::bytea, 'delivered'::bytea) AND deliveries < max_deliveries "
    "AND NOT waiting";
// A message whose hold or delay is not settled yet but has ended by $2, and
// that has deliveries left: found through messages_waiting.
constexpr const char* kDueDeliverable =
    "waiting AND available_ns <= $2::int8 AND status IN ('pending'::bytea, 'delivered'::bytea) "
    "AND deliveries < max_deliveries";
// Whether the message waits at $N for its AvailableAt (see MessageState):
// spelled out per statement, as its parameter number differs.
std::string WaitingAt(std::string_view now) {
  std::string out = "(available_ns IS NOT NULL AND available_ns > ";
  out += now;
  out += "::int8)";
  return out;
}

std::string Sql(std::initializer_list<std::string_view> parts) {
  std::string out;
  for (auto p : parts) out += p;
  return out;
}

// The messages of `state` at the instant $4 (nanoseconds), as StateAt
// tells them apart: a message waiting for its AvailableAt is on hold or
// delayed by its status, whatever its deliveries.
std::string StateFilter(MessageState state) {
  const std::string waiting = WaitingAt("$4");
  const std::string held = "(" + waiting + " AND status IN ('pending'::bytea, 'delivered'::bytea))";
  switch (state) {
    case MessageState::kPending:
      return " AND status = 'pending'::bytea AND deliveries < max_deliveries AND NOT " + waiting;
    case MessageState::kDelivered:
      return " AND status = 'delivered'::bytea AND deliveries < max_deliveries AND NOT " + waiting;
    case MessageState::kExhausted:
      return " AND deliveries >= max_deliveries AND NOT " + held;
    case MessageState::kOnHold:
      return " AND status = 'delivered'::bytea AND " + waiting;
    case MessageState::kDelayed:
      return " AND status = 'pending'::bytea AND " + waiting;
    case MessageState::kAny:
      break;
  }
  return "";
}

// The head of queue $1 at instant $2 (nanoseconds) from `seq` `from` on
// (see HeadBounds), locked unless another transaction holds it: first a
// message whose hold or delay has ended but is not settled yet (the
// earliest end first; every node finds it without waiting for a settle),
// otherwise the first deliverable message in the order the database took
// them. The second part runs only when the first finds nothing. Hands back
// the message's identifier, its seq, whether it came from the first part
// and its AvailableAt as it was.
std::string HeadQuery(std::string_view from) {
  return Sql(
      {"SELECT id, seq, due, available_at, available_ns, available_off FROM ("
       "SELECT * FROM (SELECT id, seq, true AS due, available_at, available_ns, "
       "available_off FROM messages WHERE queue = $1::bytea AND ",
       kDueDeliverable,
       " AND (expire_ns IS NULL OR expire_ns >= $2::int8) "
       "ORDER BY queue, available_ns LIMIT 1 FOR UPDATE SKIP LOCKED) d "
       "UNION ALL "
       "SELECT * FROM (SELECT id, seq, false, available_at, available_ns, available_off "
       "FROM messages WHERE queue = $1::bytea AND ",
       kDeliverable,
       " AND (expire_ns IS NULL OR expire_ns >= $2::int8) AND (available_ns IS NULL OR "
       "available_ns <= $2::int8) AND seq >= ",
       from, "::int8 ORDER BY queue, seq LIMIT 1 FOR UPDATE SKIP LOCKED) h) p LIMIT 1"});
}

size_t PageStatement(MessageState state, bool after) {
  return kPageFirst + static_cast<size_t>(state) * 2 + (after ? 1 : 0);
}

const std::vector<pg::Statement>& Statements() {
  static const std::vector<pg::Statement> all = [] {
    std::vector<std::string> sql(kStatementCount);
    sql[kQueueCreate] =
        "INSERT INTO queues (name, producers, consumers, created_at, max_size, hold_ms, "
        "max_deliveries, dead_letter, delay_ms) VALUES ($1::bytea, $2::int8, $3::int8, $4::text, "
        "$5::int8, $6::int8, $7::int8, $8::bytea, $9::int8) ON CONFLICT (name) DO NOTHING";
    sql[kQueueGet] = Sql({"SELECT ", kQueueColumns, " FROM queues q WHERE q.name = $1::bytea"});
    sql[kQueueList] = Sql({"SELECT ", kQueueColumns, " FROM queues q ORDER BY q.name"});
    sql[kQueueUpdate] =
        "UPDATE queues SET producers = $2::int8, consumers = $3::int8, created_at = $4::text, "
        "max_size = $5::int8, hold_ms = $6::int8, max_deliveries = $7::int8, "
        "dead_letter = $8::bytea, delay_ms = $9::int8 WHERE name = $1::bytea";
    sql[kQueueLock] = "SELECT 1 FROM queues WHERE name = $1::bytea FOR UPDATE";
    sql[kQueueExists] = "SELECT 1 FROM queues WHERE name = $1::bytea";
    sql[kQueueDelete] = "DELETE FROM queues WHERE name = $1::bytea";
    sql[kQueueCount] = "SELECT count(*) FROM queues";
    sql[kBulk] = "SELECT set_config('parvox.bulk', 'on', true)";
    sql[kMessagesOfQueueDelete] = "DELETE FROM messages WHERE queue = $1::bytea";
    sql[kCountsOfQueueDelete] = "DELETE FROM message_counts WHERE queue = $1::bytea";
    // The queue is made on the way unless the identifier is taken (then
    // nothing changes); a queue deleted meanwhile fails the foreign key,
    // and the statement is run again. With $20 (an enqueue, not a requeue)
    // the message takes the queue's limit, and its delay when it has no
    // AvailableAt of its own ($15): Timestamp ($21 in nanoseconds) + delay.
    // Hands back whether it waits at $19 and its AvailableAt.
    sql[kMessageEnqueue] =
        "WITH made AS (INSERT INTO queues (name, producers, consumers, created_at, max_size) "
        "SELECT $1::bytea, 0, 0, $13::text, 0 "
        "WHERE NOT EXISTS (SELECT 1 FROM messages WHERE id = $2::bytea) "
        "ON CONFLICT (name) DO NOTHING), "
        "s AS (SELECT q.max_deliveries AS max, q.delay_ms AS delay FROM queues q "
        "WHERE q.name = $1::bytea AND $20::bool), "
        "v AS (SELECT CASE WHEN s.max BETWEEN 1 AND 1000 THEN s.max ELSE $8::int8 END AS max, "
        "CASE WHEN $15::int8 IS NOT NULL OR COALESCE(s.delay, 0) NOT BETWEEN 1 AND 604800000 "
        "THEN $15::int8 "
        "WHEN $21::int8 > 9223372036854775807 - s.delay * 1000000 THEN 9223372036854775807 "
        "ELSE $21::int8 + s.delay * 1000000 END AS available_ns "
        "FROM (SELECT 1) one LEFT JOIN s ON true) "
        "INSERT INTO messages (id, queue, queue_field, content, created_at, status, deliveries, "
        "max_deliveries, expire_at, expire_ns, last_delivered_at, acknowledged_at, available_at, "
        "available_ns, available_off, waiting, origin_queue, origin_deliveries) "
        "SELECT $2::bytea, $1::bytea, $3::bytea, $4::bytea, $5::text, $6::bytea, $7::int8, "
        "v.max, $9::text, $10::int8, $11::text, $12::text, $14::text, v.available_ns, $16::int8, "
        "COALESCE(v.available_ns > $19::int8, false), $17::bytea, $18::int8 FROM v "
        "ON CONFLICT (id) DO NOTHING RETURNING waiting, available_at, available_ns, available_off";
    // A delivery from the head: $5 the hold it asks for in milliseconds
    // (null: the queue's), $6 the zone offset of the instant $2. A hold puts
    // the message on hold until $2 + hold. A delivery without a hold that
    // uses up the limit in a queue with a dead-letter queue marks the
    // message as due at once (waiting, AvailableAt $2): the move follows in
    // a transaction of its own, and if this process stops before it, the
    // next settle of the queue makes it. Hands back the message with its
    // AvailableAt as it was unless a hold set it anew, then its seq, whether
    // it came from the due part of the head, the hold and whether it waits.
    sql[kMessageDequeue] =
        Sql({"UPDATE messages m SET deliveries = m.deliveries + 1, status = 'delivered'::bytea, "
             "last_delivered_at = $3::text, "
             "waiting = h.hold > 0 OR (m.deliveries + 1 >= m.max_deliveries AND h.moves), "
             "available_ns = CASE WHEN h.hold > 0 THEN $2::int8 + h.hold * 1000000 "
             "WHEN m.deliveries + 1 >= m.max_deliveries AND h.moves THEN $2::int8 "
             "ELSE m.available_ns END, "
             "available_off = CASE WHEN h.hold > 0 OR (m.deliveries + 1 >= m.max_deliveries AND "
             "h.moves) THEN $6::int8 ELSE m.available_off END, "
             "available_at = CASE WHEN h.hold > 0 OR (m.deliveries + 1 >= m.max_deliveries AND "
             "h.moves) THEN NULL ELSE m.available_at END "
             "FROM (",
             HeadQuery("$4"),
             ") p, (SELECT LEAST(GREATEST(COALESCE($5::int8, q.hold_ms), 0), 43200000) AS hold, "
             "COALESCE($5::int8, q.hold_ms) <= 0 AND q.dead_letter <> ''::bytea "
             "AND q.dead_letter <> q.name AS moves FROM queues q WHERE q.name = $1::bytea) h "
             "WHERE m.id = p.id "
             "RETURNING m.id, m.queue_field, m.content, m.created_at, m.status, m.deliveries, "
             "m.max_deliveries, m.expire_at, m.last_delivered_at, m.acknowledged_at, "
             "CASE WHEN h.hold > 0 THEN m.available_at ELSE p.available_at END, "
             "CASE WHEN h.hold > 0 THEN m.available_ns ELSE p.available_ns END, "
             "CASE WHEN h.hold > 0 THEN m.available_off ELSE p.available_off END, "
             "m.origin_queue, m.origin_deliveries, m.seq, p.due, h.hold, m.waiting"});
    sql[kMessageGet] = Sql(
        {"SELECT ", kMessageColumns, " FROM messages WHERE queue = $1::bytea AND id = $2::bytea"});
    sql[kMessageDelete] = "DELETE FROM messages WHERE queue = $1::bytea AND id = $2::bytea";
    sql[kMessageList] = Sql(
        {"SELECT ", kMessageColumns, " FROM messages WHERE queue = $1::bytea ORDER BY queue, id"});
    sql[kCountsOfQueue] =
        "SELECT COALESCE(sum(held), 0)::int8, COALESCE(sum(pending), 0)::int8, "
        "COALESCE(sum(delivered), 0)::int8, COALESCE(sum(exhausted), 0)::int8, "
        "COALESCE(sum(on_hold), 0)::int8, COALESCE(sum(delayed), 0)::int8 "
        "FROM message_counts WHERE queue = $1::bytea";
    sql[kCountsTotal] = "SELECT COALESCE(sum(held), 0)::int8 FROM message_counts";
    sql[kCountsOfAll] =
        "SELECT COALESCE(sum(held), 0)::int8, COALESCE(sum(pending), 0)::int8, "
        "COALESCE(sum(delivered), 0)::int8, COALESCE(sum(exhausted), 0)::int8, "
        "COALESCE(sum(on_hold), 0)::int8, COALESCE(sum(delayed), 0)::int8 "
        "FROM message_counts";
    // Exhausted at $4 (see Redrivable): not on hold or delayed. A redriven
    // message's hold, which has ended, is settled with it. $3: every one of
    // the queue, otherwise the one of identifier $2.
    sql[kRedrive] =
        Sql({"UPDATE messages SET status = 'pending'::bytea, deliveries = 0, "
             "waiting = COALESCE(available_ns > $4::int8, false) "
             "WHERE queue = $1::bytea AND (id = $2::bytea OR $3::bool)",
             StateFilter(MessageState::kExhausted), " AND max_deliveries > 0"});
    sql[kQueueSettingsSet] =
        Sql({"UPDATE queues q SET hold_ms = $2::int8, max_deliveries = $3::int8, "
             "dead_letter = $4::bytea, delay_ms = $5::int8 WHERE q.name = $1::bytea RETURNING ",
             kQueueColumns});
    sql[kQueueSettingsGet] =
        "SELECT hold_ms, max_deliveries, dead_letter, delay_ms FROM queues WHERE name = $1::bytea";
    // On hold: status "delivered", AvailableAt after $6.
    sql[kHoldExtend] =
        Sql({"UPDATE messages SET available_at = $3::text, available_ns = $4::int8, "
             "available_off = $5::int8, waiting = $4::int8 > $6::int8 "
             "WHERE queue = $1::bytea AND id = $2::bytea AND status = 'delivered'::bytea AND ",
             WaitingAt("$6"), " RETURNING ", kMessageColumns});
    sql[kHoldLock] = Sql({"SELECT ", kMessageColumnsOfM,
                          ", q.dead_letter FROM messages m JOIN queues q ON q.name = m.queue "
                          "WHERE m.queue = $1::bytea AND m.id = $2::bytea "
                          "AND m.status = 'delivered'::bytea AND m.available_ns > $3::int8 "
                          "FOR UPDATE OF m"});
    sql[kHoldRelease] =
        Sql({"UPDATE messages SET available_at = $3::text, available_ns = $4::int8, "
             "available_off = $5::int8, waiting = false WHERE queue = $1::bytea AND id = $2::bytea "
             "RETURNING ",
             kMessageColumns});
    sql[kMessageRemove] =
        Sql({"DELETE FROM messages WHERE queue = $1::bytea AND id = $2::bytea "
             "RETURNING ",
             kMessageColumns});
    // The message a delivery marked as due for its dead-letter queue, if
    // it still is.
    sql[kDueTake] =
        Sql({"DELETE FROM messages WHERE queue = $1::bytea AND id = $2::bytea AND waiting "
             "AND available_ns <= $3::int8 AND deliveries >= max_deliveries RETURNING ",
             kMessageColumns});
    // Settling at $2: the due messages that stay (all of them when $3, the
    // dead-letter queue, is empty) stop waiting; the exhausted ones move
    // (taken out here, put into the dead-letter queue one by one). Messages
    // another transaction holds are left to it.
    const std::string moves =
        "$3::bytea <> ''::bytea AND deliveries >= max_deliveries "
        "AND status IN ('pending'::bytea, 'delivered'::bytea)";
    sql[kSettleEnd] =
        Sql({"UPDATE messages m SET waiting = false FROM (SELECT id FROM messages "
             "WHERE queue = $1::bytea AND waiting AND available_ns <= $2::int8 AND NOT (",
             moves,
             ") FOR UPDATE SKIP LOCKED) d WHERE m.id = d.id "
             "RETURNING m.status, m.deliveries, m.max_deliveries, m.expire_ns"});
    sql[kSettleMove] =
        Sql({"DELETE FROM messages m USING (SELECT id FROM messages "
             "WHERE queue = $1::bytea AND waiting AND available_ns <= $2::int8 AND ",
             moves, " FOR UPDATE SKIP LOCKED) d WHERE m.id = d.id RETURNING ", kMessageColumnsOfM});
    sql[kSettleNext] =
        "SELECT available_at, available_ns, available_off FROM messages "
        "WHERE queue = $1::bytea AND waiting AND available_ns > $2::int8 "
        "ORDER BY queue, available_ns LIMIT 1";
    // Every queue's earliest hold or delay that is not settled yet.
    sql[kDueAll] =
        "SELECT DISTINCT ON (queue) queue, available_at, available_ns, available_off "
        "FROM messages WHERE waiting ORDER BY queue, available_ns";
    // Counts changed by many messages at once, added in one row (see
    // SettleDue): the trigger would update that row once per message.
    sql[kCountsAdd] =
        "INSERT INTO message_counts AS c (queue, slot, held, pending, delivered, exhausted, "
        "on_hold, delayed) VALUES ($1::bytea, pg_backend_pid() % 64, $2::int8, $3::int8, "
        "$4::int8, $5::int8, $6::int8, $7::int8) ON CONFLICT (queue, slot) DO UPDATE SET "
        "held = c.held + EXCLUDED.held, pending = c.pending + EXCLUDED.pending, "
        "delivered = c.delivered + EXCLUDED.delivered, exhausted = c.exhausted + "
        "EXCLUDED.exhausted, on_hold = c.on_hold + EXCLUDED.on_hold, "
        "delayed = c.delayed + EXCLUDED.delayed";
    for (auto state : {MessageState::kAny, MessageState::kPending, MessageState::kDelivered,
                       MessageState::kExhausted, MessageState::kOnHold, MessageState::kDelayed}) {
      for (bool after : {false, true}) {
        sql[PageStatement(state, after)] =
            Sql({"SELECT ", kMessageColumns, " FROM messages WHERE queue = $1::bytea AND id ",
                 after ? ">" : ">=", " $2::bytea", StateFilter(state),
                 " ORDER BY queue, id LIMIT $3::int8"});
      }
    }
    sql[kNodeAdd] =
        "INSERT INTO nodes (id, address, host, port, status, last_heartbeat, heartbeat_ns, "
        "joined_at, metadata) VALUES ($1::bytea, $2::bytea, $3::bytea, $4::int8, $5::bytea, "
        "$6::text, $7::int8, $8::text, $9::bytea) ON CONFLICT (id) DO UPDATE SET "
        "address = EXCLUDED.address, host = EXCLUDED.host, port = EXCLUDED.port, "
        "status = EXCLUDED.status, last_heartbeat = EXCLUDED.last_heartbeat, "
        "heartbeat_ns = EXCLUDED.heartbeat_ns, joined_at = EXCLUDED.joined_at, "
        "metadata = EXCLUDED.metadata";
    sql[kNodeGet] = Sql({"SELECT ", kNodeColumns, " FROM nodes WHERE id = $1::bytea"});
    sql[kNodeUpdate] =
        "UPDATE nodes SET address = $2::bytea, host = $3::bytea, port = $4::int8, "
        "status = $5::bytea, last_heartbeat = $6::text, heartbeat_ns = $7::int8, "
        "joined_at = $8::text, metadata = $9::bytea WHERE id = $1::bytea";
    sql[kNodeDelete] = "DELETE FROM nodes WHERE id = $1::bytea";
    sql[kNodeList] = Sql({"SELECT ", kNodeColumns, " FROM nodes ORDER BY id"});
    sql[kNodeCount] = "SELECT count(*) FROM nodes";
    sql[kNodeBeat] =
        "UPDATE nodes SET last_heartbeat = $2::text, heartbeat_ns = $3::int8, metadata = $4::bytea "
        "WHERE id = $1::bytea";
    sql[kNodeExpire] = "DELETE FROM nodes WHERE heartbeat_ns < $1::int8";
    sql[kUserSave] =
        "INSERT INTO users (username, password_hash, role, created_at, updated_at, last_login_at) "
        "VALUES ($1::bytea, $2::bytea, $3::bytea, $4::text, $5::text, $6::text) "
        "ON CONFLICT (username) DO UPDATE SET password_hash = EXCLUDED.password_hash, "
        "role = EXCLUDED.role, created_at = EXCLUDED.created_at, updated_at = EXCLUDED.updated_at, "
        "last_login_at = EXCLUDED.last_login_at";
    sql[kUserGet] = Sql({"SELECT ", kUserColumns, " FROM users WHERE username = $1::bytea"});
    sql[kUserList] = Sql({"SELECT ", kUserColumns, " FROM users ORDER BY username"});
    sql[kUserDelete] = "DELETE FROM users WHERE username = $1::bytea";
    sql[kSettingsSave] =
        "INSERT INTO settings (id, jwt_secret, jwt_expire, port, enable_auth, updated_at) "
        "VALUES (1, $1::bytea, $2::int8, $3::int8, $4::bool, $5::text) ON CONFLICT (id) DO UPDATE "
        "SET jwt_secret = EXCLUDED.jwt_secret, jwt_expire = EXCLUDED.jwt_expire, "
        "port = EXCLUDED.port, enable_auth = EXCLUDED.enable_auth, updated_at = "
        "EXCLUDED.updated_at";
    sql[kSettingsGet] =
        "SELECT jwt_secret, jwt_expire, port, enable_auth, updated_at FROM settings WHERE id = 1";
    sql[kSecretPut] =
        "INSERT INTO shared_secrets (name, value) VALUES ($1::text, $2::bytea) ON CONFLICT DO "
        "NOTHING";
    sql[kSecretGet] = "SELECT value FROM shared_secrets WHERE name = $1::text";
    sql[kInRecovery] = "SELECT pg_is_in_recovery()";
    // One look for every queue with waiters: each is one probe of the head
    // index, and one of the index of holds and delays not settled yet.
    sql[kQueuesDeliverable] =
        Sql({"SELECT q FROM unnest($1::bytea[]) AS q WHERE EXISTS (SELECT 1 FROM messages "
             "WHERE queue = q AND ",
             kDeliverable,
             " AND (expire_ns IS NULL OR expire_ns >= $2::int8) AND (available_ns IS NULL OR "
             "available_ns <= $2::int8)) OR EXISTS (SELECT 1 FROM messages "
             "WHERE queue = q AND ",
             kDueDeliverable, " AND (expire_ns IS NULL OR expire_ns >= $2::int8))"});

    std::vector<pg::Statement> out;
    for (size_t i = 0; i < sql.size(); ++i) out.push_back({"parvox_" + std::to_string(i), sql[i]});
    return out;
  }();
  return all;
}

const pg::Statement& S(size_t which) { return Statements()[which]; }

// --- Values ---

Result<std::string> Text(const base::Instant& t) { return t.ToRfc3339(); }

Result<base::Instant> ReadInstant(const Rows& rows, int row, int col) {
  auto t = base::Instant::ParseRfc3339(rows.Bytes(row, col));
  if (!t) return base::Fail(Error("stored instant is unreadable", t.error()));
  return t;
}

// Nanoseconds since 1970, saturated, so that instants far off still order.
int64_t OrderKey(const base::Instant& t) {
  constexpr int64_t kLimit = std::numeric_limits<int64_t>::max() / 1'000'000'000 - 1;
  if (t.UnixSeconds() > kLimit) return std::numeric_limits<int64_t>::max();
  if (t.UnixSeconds() < -kLimit) return std::numeric_limits<int64_t>::min();
  return t.UnixNanos();
}

// A node's metadata: for each entry, its key and its value, each as a
// 4-byte big-endian length and the bytes.
std::string EncodeMetadata(const std::map<std::string, std::string>& metadata) {
  std::string out;
  auto put = [&](const std::string& s) {
    const auto n = static_cast<uint32_t>(s.size());
    for (int shift = 24; shift >= 0; shift -= 8) out += static_cast<char>((n >> shift) & 0xff);
    out += s;
  };
  for (const auto& [k, v] : metadata) {
    put(k);
    put(v);
  }
  return out;
}

Result<std::map<std::string, std::string>> DecodeMetadata(std::string_view in) {
  std::map<std::string, std::string> out;
  auto take = [&](std::string& s) {
    if (in.size() < 4) return false;
    uint32_t n = 0;
    for (int i = 0; i < 4; ++i) n = (n << 8) | static_cast<unsigned char>(in[i]);
    in.remove_prefix(4);
    if (in.size() < n) return false;
    s.assign(in.substr(0, n));
    in.remove_prefix(n);
    return true;
  };
  while (!in.empty()) {
    std::string k, v;
    if (!take(k) || !take(v)) return base::Fail("stored node metadata is unreadable");
    out[std::move(k)] = std::move(v);
  }
  return out;
}

// The longest hold and delay and the highest limit, as the statements spell
// them out in milliseconds.
static_assert(models::kMaxHold == std::chrono::milliseconds(43'200'000));
static_assert(models::kMaxDelay == std::chrono::milliseconds(604'800'000));
static_assert(models::kMaxDeliveryLimit == 1000);

// Zone offsets an instant may be written in.
constexpr int64_t kMaxOffsetSeconds = 24 * 3600 - 1;

// The AvailableAt of a row: its exact text (column `col`) when it has one,
// otherwise its nanoseconds (`col` + 1) in the zone of `col` + 2; none when
// both are null.
Result<std::optional<base::Instant>> ReadAvailable(const Rows& rows, int r, int col) {
  if (!rows.IsNull(r, col)) {
    auto t = ReadInstant(rows, r, col);
    if (!t) return std::unexpected(t.error());
    return std::optional<base::Instant>(*t);
  }
  if (rows.IsNull(r, col + 1)) return std::optional<base::Instant>();
  const int64_t offset = rows.Int(r, col + 2);
  if (offset < -kMaxOffsetSeconds || offset > kMaxOffsetSeconds) {
    return base::Fail("stored instant is unreadable");
  }
  return std::optional<base::Instant>(
      base::Instant::FromUnixNanos(rows.Int(r, col + 1), static_cast<int32_t>(offset)));
}

bool SettingsInRange(const models::QueueSettings& s) {
  using std::chrono::milliseconds;
  return s.Hold >= milliseconds(0) && s.Hold <= models::kMaxHold && s.Delay >= milliseconds(0) &&
         s.Delay <= models::kMaxDelay && s.MaxDeliveries >= 0 &&
         s.MaxDeliveries <= models::kMaxDeliveryLimit &&
         s.DeadLetter.size() <= models::kMaxNameBytes;
}

const Error kSettingsOutOfRange("queue settings out of range");

// A queue's settings from columns `col` to `col` + 3 (hold, limit,
// dead-letter queue, delay); refused when out of range.
Result<models::QueueSettings> ReadSettings(const Rows& rows, int r, int col) {
  models::QueueSettings s;
  s.Hold = std::chrono::milliseconds(rows.Int(r, col));
  s.MaxDeliveries = rows.Int(r, col + 1);
  s.DeadLetter = rows.Bytes(r, col + 2);
  s.Delay = std::chrono::milliseconds(rows.Int(r, col + 3));
  if (!SettingsInRange(s)) return base::Fail("stored queue settings are unreadable");
  return s;
}

// The dead-letter queue messages of `queue` move to: none when the settings
// name none, or the queue itself.
std::string DeadLetterQueue(const models::QueueSettings& s, std::string_view queue) {
  return s.DeadLetter == queue ? std::string() : s.DeadLetter;
}

// The parameters of the enqueue statement: the message as it goes into
// `queue` at `now`; with `apply`, the queue's settings are applied to it
// (an enqueue; a requeue takes the record as it is).
Result<Params> MessageParams(std::string_view queue, const models::Message& m,
                             const base::Instant& now, bool apply) {
  auto created = Text(m.Timestamp);
  if (!created) return std::unexpected(created.error());
  auto delivered = Text(m.LastDeliveredAt);
  if (!delivered) return std::unexpected(delivered.error());
  auto acked = Text(m.AcknowledgedAt);
  if (!acked) return std::unexpected(acked.error());
  auto queue_created = Text(models::NewQueue(std::string(queue)).CreatedAt);
  if (!queue_created) return std::unexpected(queue_created.error());
  Params p;
  p.Bytes(queue).Bytes(m.ID).Bytes(m.Queue).Bytes(m.Content).Bytes(*created).Bytes(m.Status);
  p.Int(m.Deliveries).Int(m.MaxDeliveries);
  if (m.ExpireAt) {
    auto expire = Text(*m.ExpireAt);
    if (!expire) return std::unexpected(expire.error());
    p.Bytes(*expire).Int(OrderKey(*m.ExpireAt));
  } else {
    p.Null().Null();
  }
  p.Bytes(*delivered).Bytes(*acked).Bytes(*queue_created);
  if (m.AvailableAt) {
    auto available = Text(*m.AvailableAt);
    if (!available) return std::unexpected(available.error());
    p.Bytes(*available).Int(OrderKey(*m.AvailableAt)).Int(m.AvailableAt->OffsetSeconds());
  } else {
    p.Null().Null().Int(m.Timestamp.OffsetSeconds());
  }
  p.Bytes(m.OriginQueue).Int(m.OriginDeliveries).Int(OrderKey(now)).Bool(apply);
  p.Int(OrderKey(m.Timestamp));
  return p;
}

Result<models::Message> ReadMessage(const Rows& rows, int r) {
  models::Message m;
  m.ID = rows.Bytes(r, 0);
  m.Queue = rows.Bytes(r, 1);
  m.Content = rows.Bytes(r, 2);
  auto ts = ReadInstant(rows, r, 3);
  if (!ts) return std::unexpected(ts.error());
  m.Timestamp = *ts;
  m.Status = rows.Bytes(r, 4);
  m.Deliveries = rows.Int(r, 5);
  m.MaxDeliveries = rows.Int(r, 6);
  if (!rows.IsNull(r, 7)) {
    auto expire = ReadInstant(rows, r, 7);
    if (!expire) return std::unexpected(expire.error());
    m.ExpireAt = *expire;
  }
  auto delivered = ReadInstant(rows, r, 8);
  if (!delivered) return std::unexpected(delivered.error());
  m.LastDeliveredAt = *delivered;
  auto acked = ReadInstant(rows, r, 9);
  if (!acked) return std::unexpected(acked.error());
  m.AcknowledgedAt = *acked;
  auto available = ReadAvailable(rows, r, 10);
  if (!available) return std::unexpected(available.error());
  m.AvailableAt = *available;
  m.OriginQueue = rows.Bytes(r, 13);
  m.OriginDeliveries = rows.Int(r, 14);
  return m;
}

Result<std::vector<models::Message>> ReadMessages(const Rows& rows) {
  std::vector<models::Message> out;
  out.reserve(static_cast<size_t>(rows.size()));
  for (int r = 0; r < rows.size(); ++r) {
    auto m = ReadMessage(rows, r);
    if (!m) return std::unexpected(m.error());
    out.push_back(std::move(*m));
  }
  return out;
}

Result<Params> QueueParams(const models::Queue& q) {
  auto created = Text(q.CreatedAt);
  if (!created) return std::unexpected(created.error());
  if (!SettingsInRange(q.Settings)) return base::Fail(kSettingsOutOfRange);
  Params p;
  p.Bytes(q.Name).Int(q.Producers).Int(q.Consumers).Bytes(*created).Int(q.MaxSize);
  p.Int(q.Settings.Hold.count()).Int(q.Settings.MaxDeliveries).Bytes(q.Settings.DeadLetter);
  p.Int(q.Settings.Delay.count());
  return p;
}

Result<models::Queue> ReadQueue(const Rows& rows, int r) {
  models::Queue q;
  q.Name = rows.Bytes(r, 0);
  q.Producers = rows.Int(r, 1);
  q.Consumers = rows.Int(r, 2);
  auto created = ReadInstant(rows, r, 3);
  if (!created) return std::unexpected(created.error());
  q.CreatedAt = *created;
  q.MaxSize = rows.Int(r, 4);
  q.MessageCount = rows.Int(r, 5);
  auto settings = ReadSettings(rows, r, 6);
  if (!settings) return std::unexpected(settings.error());
  q.Settings = std::move(*settings);
  return q;
}

Result<Params> NodeParams(const models::Node& n) {
  auto beat = Text(n.LastHeartbeat);
  if (!beat) return std::unexpected(beat.error());
  auto joined = Text(n.JoinedAt);
  if (!joined) return std::unexpected(joined.error());
  Params p;
  p.Bytes(n.ID).Bytes(n.Address).Bytes(n.Host).Int(n.Port).Bytes(n.Status).Bytes(*beat);
  p.Int(OrderKey(n.LastHeartbeat)).Bytes(*joined).Bytes(EncodeMetadata(n.Metadata));
  return p;
}

Result<Params> UserParams(const models::User& u) {
  auto created = Text(u.CreatedAt);
  if (!created) return std::unexpected(created.error());
  auto updated = Text(u.UpdatedAt);
  if (!updated) return std::unexpected(updated.error());
  Params p;
  p.Bytes(u.Username).Bytes(u.PasswordHash).Bytes(u.Role).Bytes(*created).Bytes(*updated);
  if (u.LastLoginAt) {
    auto login = Text(*u.LastLoginAt);
    if (!login) return std::unexpected(login.error());
    p.Bytes(*login);
  } else {
    p.Null();
  }
  return p;
}

Result<models::User> ReadUser(const Rows& rows, int r) {
  models::User u;
  u.Username = rows.Bytes(r, 0);
  u.PasswordHash = rows.Bytes(r, 1);
  u.Role = rows.Bytes(r, 2);
  auto created = ReadInstant(rows, r, 3);
  if (!created) return std::unexpected(created.error());
  u.CreatedAt = *created;
  auto updated = ReadInstant(rows, r, 4);
  if (!updated) return std::unexpected(updated.error());
  u.UpdatedAt = *updated;
  if (!rows.IsNull(r, 5)) {
    auto login = ReadInstant(rows, r, 5);
    if (!login) return std::unexpected(login.error());
    u.LastLoginAt = *login;
  }
  return u;
}

template <typename T>
List<T> AsList(std::vector<T> items) {
  if (items.empty()) return List<T>();
  return List<T>(std::move(items));
}

// --- Running statements ---

bool Retryable(const std::string& state) {
  return state == pg::kForeignKeyViolation || state == pg::kDeadlockDetected ||
         state == pg::kSerializationFailure;
}

// Runs `body` (which returns a Result) again while it fails in a way that
// left nothing behind and may pass on a second try.
template <typename Body>
auto Retrying(pg::Connection& conn, Body& body) -> decltype(body(conn)) {
  for (int attempt = 1;; ++attempt) {
    auto out = body(conn);
    if (out || attempt == 5 || !Retryable(conn.LastState()) || !conn.Ok()) return out;
  }
}

// `body()` between BEGIN and COMMIT; rolled back when it fails.
template <typename T, typename Body>
Result<T> InTransaction(pg::Connection& conn, Body&& body) {
  if (auto begun = conn.Exec("BEGIN"); !begun) return std::unexpected(begun.error());
  Result<T> out = body();
  if (!out) {
    conn.Rollback();
    return out;
  }
  if (auto committed = conn.Exec("COMMIT"); !committed) return std::unexpected(committed.error());
  return out;
}

Status Done(const Result<Rows>& rows) {
  if (!rows) return std::unexpected(rows.error());
  return {};
}

}  // namespace

// --- The head of each queue ---

// Where this node's deliveries of each queue last found the head, in the
// database's order. Deliveries and acknowledgements leave dead index entries
// at the head of a busy queue, which a transaction holding back cleanup
// (pg_dump, a report, a replication slot) keeps for long: a head scan from
// the start walks every one of them, each consume slower than the last. A
// scan from the bound steps over them. A message can still arrive behind the
// bound (a transaction that took its sequence number earlier commits later,
// a redrive), so a scan that finds nothing past the bound looks again from
// the start, and every bound is forgotten after kRescan, after which the
// next delivery looks from the start too.
class HeadBounds {
 public:
  static constexpr auto kRescan = std::chrono::seconds(1);
  static constexpr size_t kMaxQueues = 10'000;

  int64_t From(const std::string& queue) {
    std::lock_guard lock(mu_);
    auto it = bounds_.find(queue);
    if (it == bounds_.end()) return 0;
    if (std::chrono::steady_clock::now() >= it->second.until) {
      bounds_.erase(it);
      return 0;
    }
    return it->second.seq;
  }
  void Took(const std::string& queue, int64_t seq) {
    std::lock_guard lock(mu_);
    auto it = bounds_.find(queue);
    if (it != bounds_.end()) {
      it->second.seq = seq;
      return;
    }
    if (bounds_.size() >= kMaxQueues) bounds_.clear();  // memory stays bounded
    bounds_.emplace(queue, Bound{seq, std::chrono::steady_clock::now() + kRescan});
  }
  void Forget(const std::string& queue) {
    std::lock_guard lock(mu_);
    bounds_.erase(queue);
  }

 private:
  struct Bound {
    int64_t seq;
    std::chrono::steady_clock::time_point until;
  };
  std::mutex mu_;
  std::unordered_map<std::string, Bound> bounds_;
};

// --- The pool ---

struct PostgresStorage::Impl {
  using Clock = std::chrono::steady_clock;
  using JobFn = std::move_only_function<void(pg::Connection* conn, const Error* down)>;
  // One operation waiting for a connection: the queue it works on (empty for
  // none), and when it stops waiting.
  struct Job {
    std::string queue;
    Clock::time_point deadline;
    JobFn run;
  };

  explicit Impl(PostgresOptions opts)
      : options(std::move(opts)),
        pool(std::clamp<int64_t>(options.pool_size, 1, 1024)),
        // One queue's operations may take all but a quarter of the
        // connections: the rest stay free for other queues.
        per_queue(std::max<int64_t>(1, pool - pool / 4)),
        max_waiting(static_cast<size_t>(pool) * kWaitingPerConnection),
        limits{Millis(options.statement_timeout), Millis(options.lock_timeout),
               Millis(options.idle_in_transaction_timeout)} {}

  static int64_t Millis(std::chrono::nanoseconds d) {
    if (d <= std::chrono::nanoseconds::zero()) return 0;
    return std::max<int64_t>(1, std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
  }

  Error Busy(std::string_view why) const {
    return Error(fmt::format("database busy: {}", why), ErrStoreBusy);
  }

  // Runs `job` on a worker with its connection, or with the reason there
  // is none: at once on this thread after Close, or when too many wait.
  void Submit(std::string queue, JobFn job) {
    std::optional<Error> refused;
    {
      base::MutexLock lock(mu);
      if (closed) {
        refused = kClosed;
      } else if (jobs.size() >= max_waiting) {
        refused = Busy(fmt::format("{} operations wait for a connection", jobs.size()));
      } else {
        jobs.push_back(Job{std::move(queue), Clock::now() + options.pool_timeout, std::move(job)});
        cv.NotifyOne();
        return;
      }
    }
    job(nullptr, &*refused);
  }

  // Under mu: takes out the jobs whose wait is over into `expired`, then the
  // first job whose queue has a connection to spare (counting it as
  // running). An empty job when there is none.
  Job take(std::vector<Job>& expired) REQUIRES(mu) {
    const auto now = Clock::now();
    for (auto it = jobs.begin(); it != jobs.end();) {
      if (it->deadline <= now) {
        expired.push_back(std::move(*it));
        it = jobs.erase(it);
      } else {
        ++it;
      }
    }
    for (auto it = jobs.begin(); it != jobs.end(); ++it) {
      if (!it->queue.empty()) {
        int64_t& n = running[it->queue];
        if (n >= per_queue) continue;
        ++n;
      }
      Job job = std::move(*it);
      jobs.erase(it);
      return job;
    }
    return Job{};
  }

  void done(const Job& job) {
    if (job.queue.empty()) return;
    {
      base::MutexLock lock(mu);
      auto it = running.find(job.queue);
      if (it != running.end() && --it->second <= 0) running.erase(it);
    }
    // A job of that queue left waiting may go now.
    cv.NotifyAll();
  }

  void Work() {
    std::unique_ptr<pg::Connection> conn;
    std::optional<Error> down;
    auto retry_at = Clock::time_point::min();
    while (true) {
      Job job;
      std::vector<Job> expired;
      {
        base::MutexLock lock(mu);
        while (true) {
          job = take(expired);
          if (job.run || !expired.empty()) break;
          if (closed) return;
          if (jobs.empty()) {
            cv.Wait(mu);
          } else {
            // Only jobs of queues at their share wait: look again when one
            // of them would stop waiting.
            auto next = jobs.front().deadline;
            for (const Job& j : jobs) next = std::min(next, j.deadline);
            cv.WaitUntil(mu, next);
          }
        }
      }
      for (Job& late : expired) {
        const Error busy =
            Busy(fmt::format("no connection was free within {} ms", Millis(options.pool_timeout)));
        late.run(nullptr, &busy);
      }
      if (!job.run) continue;
      // A connection the server closed while it sat idle (a restart) is
      // found before the job's statements are sent on it.
      if (conn && !conn->Alive()) conn.reset();
      if (!conn && Clock::now() >= retry_at) {
        auto opened = pg::Connection::Open(options.dsn, Statements(), limits);
        if (opened) {
          conn = std::move(*opened);
          down.reset();
        } else {
          down = opened.error();
          retry_at = Clock::now() + std::chrono::milliseconds(250);
        }
      }
      if (!conn) {
        job.run(nullptr, &*down);
      } else {
        job.run(conn.get(), nullptr);
        if (conn->Ok() && !conn->Idle()) conn->Rollback();
      }
      done(job);
    }
  }

  // Runs `body(conn)` on a worker and hands its result to `done` there.
  // `queue`: the queue it works on, which may hold only its share of the
  // connections.
  template <typename T, typename Body>
  void Async(std::string queue, Body body, Completion<T> done) {
    Submit(std::move(queue), [body = std::move(body), done = std::move(done)](
                                 pg::Connection* conn, const Error* down) mutable {
      if (conn == nullptr) return done(std::unexpected(*down));
      conn->BeginJob();
      auto out = Retrying(*conn, body);
      // The connection died just before the job's first statement: the
      // server saw nothing of it, so it runs once more on a fresh one.
      if (!out && conn->LostBeforeSending() && conn->Reconnect()) {
        conn->BeginJob();
        out = Retrying(*conn, body);
      }
      done(std::move(out));
    });
  }
  template <typename T, typename Body>
  void Async(Body body, Completion<T> done) {
    Async<T>(std::string(), std::move(body), std::move(done));
  }

  // The same, waiting for the result on this thread.
  template <typename T, typename Body>
  Result<T> Blocking(Body body) {
    return Await<T>([&](Completion<T> done) { Async<T>(std::move(body), std::move(done)); });
  }

  // Runs `body(conn)` on the control connection, which readiness and the
  // heartbeat use so that they never wait behind the pool's jobs: a
  // statement there may take at most kControlStatement, and a caller waits
  // at most `wait` for the one before it.
  template <typename T, typename Body>
  Result<T> OnControl(std::chrono::milliseconds wait, Body body) {
    {
      base::MutexLock lock(control_mu);
      const auto deadline = Clock::now() + wait;
      while (control_busy && Clock::now() < deadline) control_cv.WaitUntil(control_mu, deadline);
      if (control_busy) return std::unexpected(Busy("the control connection is in use"));
      control_busy = true;
    }
    struct Release {
      Impl* impl;
      ~Release() {
        {
          base::MutexLock lock(impl->control_mu);
          impl->control_busy = false;
        }
        impl->control_cv.NotifyOne();
      }
    } release{this};
    {
      base::MutexLock state(mu);
      if (closed) return std::unexpected(kClosed);
    }
    if (control && !control->Alive()) control.reset();
    if (!control) {
      const pg::SessionLimits quick{kControlStatement.count(), kControlStatement.count(),
                                    kControlStatement.count()};
      auto opened = pg::Connection::Open(options.dsn, Statements(), quick);
      if (!opened) return std::unexpected(opened.error());
      control = std::move(*opened);
    }
    Result<T> out = body(*control);
    if (control->Ok() && !control->Idle()) control->Rollback();
    return out;
  }

  static constexpr int64_t kWaitingPerConnection = 64;
  static constexpr std::chrono::milliseconds kControlStatement{2000};

  // The node record as shown: "down" once its heartbeat is too old.
  Result<models::Node> ReadNode(const Rows& rows, int r) const {
    models::Node n;
    n.ID = rows.Bytes(r, 0);
    n.Address = rows.Bytes(r, 1);
    n.Host = rows.Bytes(r, 2);
    n.Port = rows.Int(r, 3);
    n.Status = rows.Bytes(r, 4);
    auto beat = ReadInstant(rows, r, 5);
    if (!beat) return std::unexpected(beat.error());
    n.LastHeartbeat = *beat;
    auto joined = ReadInstant(rows, r, 6);
    if (!joined) return std::unexpected(joined.error());
    n.JoinedAt = *joined;
    auto metadata = DecodeMetadata(rows.Bytes(r, 7));
    if (!metadata) return std::unexpected(metadata.error());
    n.Metadata = std::move(*metadata);
    if (options.node_timeout.count() > 0 && n.Status == models::kNodeActive &&
        n.LastHeartbeat < base::Now().Add(-options.node_timeout.count())) {
      n.Status = std::string(kNodeDown);
    }
    return n;
  }

  const PostgresOptions options;
  const int64_t pool;
  const int64_t per_queue;
  const size_t max_waiting;
  const pg::SessionLimits limits;

  // Guards the four below.
  base::Mutex mu;
  base::CondVar cv;
  std::deque<Job> jobs GUARDED_BY(mu);
  // Jobs running, by queue.
  std::unordered_map<std::string, int64_t> running GUARDED_BY(mu);
  bool closed GUARDED_BY(mu) = false;

  // Guards control_busy, which is set while a caller uses `control` (only
  // that caller touches it).
  base::Mutex control_mu;
  base::CondVar control_cv;
  bool control_busy GUARDED_BY(control_mu) = false;
  std::unique_ptr<pg::Connection> control;

  HeadBounds heads;

  // Tells the DueListener of a hold or delay set; under listener_mu, so
  // that a listener replaced is never called again.
  void Notify(std::string_view queue, const base::Instant& at) {
    std::lock_guard lock(listener_mu);
    if (listener) listener(queue, at);
  }
  // Moves the message a delivery marked as due for the dead-letter queue
  // (see kMessageDequeue) in a transaction of its own; defined below.
  void MoveDue(pg::Connection& c, const std::string& queue, const std::string& id,
               const base::Instant& now);
  // Tells the MoveListener of a move a delivery made.
  void NotifyMove(std::string_view from, std::string_view to) {
    std::lock_guard lock(listener_mu);
    if (move_listener) move_listener(from, to);
  }
  std::mutex listener_mu;
  DueListener listener;              // guarded by listener_mu
  MoveListener move_listener;        // guarded by listener_mu
  uint64_t listener_generation = 0;  // guarded by listener_mu: one more at each replacement

  std::vector<std::thread> workers;
  std::jthread heartbeat;
};

PostgresStorage::PostgresStorage(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

PostgresStorage::~PostgresStorage() { (void)Close(); }

Result<std::unique_ptr<PostgresStorage>> PostgresStorage::Open(const PostgresOptions& options) {
  {
    // The schema first, on a connection of its own; the workers prepare
    // their statements against it.
    auto conn = pg::Connection::Open(options.dsn, {});
    if (!conn) return std::unexpected(conn.error());
    if (auto migrated = pg::Migrate(**conn); !migrated) return std::unexpected(migrated.error());
  }
  auto impl = std::make_unique<Impl>(options);
  for (int64_t i = 0; i < impl->pool; ++i) {
    impl->workers.emplace_back([p = impl.get()] { p->Work(); });
  }
  return std::unique_ptr<PostgresStorage>(new PostgresStorage(std::move(impl)));
}

Result<std::unique_ptr<PostgresStorage>> NewPostgresStorage(const PostgresOptions& options) {
  return PostgresStorage::Open(options);
}

Status PostgresStorage::Close() {
  if (!impl_) return {};
  impl_->heartbeat = std::jthread();
  std::deque<Impl::Job> waiting;
  {
    base::MutexLock lock(impl_->mu);
    if (impl_->closed) return {};
    impl_->closed = true;
    // Operations still waiting for a connection are not started: each
    // running one ends within statement_timeout.
    waiting.swap(impl_->jobs);
  }
  impl_->cv.NotifyAll();
  for (Impl::Job& job : waiting) job.run(nullptr, &kClosed);
  for (auto& w : impl_->workers) w.join();
  impl_->workers.clear();
  {
    // Whoever uses the control connection ends within its statement limit.
    base::MutexLock lock(impl_->control_mu);
    while (impl_->control_busy) impl_->control_cv.Wait(impl_->control_mu);
    impl_->control.reset();
  }
  return {};
}

// --- Nodes' heartbeats and shared secrets ---

Status PostgresStorage::Heartbeat(const models::Node& local) {
  const base::Instant now = base::Now();
  auto beat = Text(now);
  if (!beat) return std::unexpected(beat.error());
  models::Node record = local;
  record.LastHeartbeat = now;
  auto params = NodeParams(record);
  if (!params) return std::unexpected(params.error());
  const int64_t grace = impl_->options.node_grace.count();
  return impl_->OnControl<void>(Impl::kControlStatement, [&](pg::Connection& c) -> Status {
    auto updated = c.Run(S(kNodeBeat), Params()
                                           .Bytes(local.ID)
                                           .Bytes(*beat)
                                           .Int(OrderKey(now))
                                           .Bytes(EncodeMetadata(local.Metadata)));
    if (!updated) return std::unexpected(updated.error());
    if (updated->Affected() == 0) {
      if (auto added = c.Run(S(kNodeAdd), *params); !added) return std::unexpected(added.error());
    }
    if (grace > 0) return Done(c.Run(S(kNodeExpire), Params().Int(OrderKey(now.Add(-grace)))));
    return {};
  });
}

void PostgresStorage::KeepNodeAlive(const models::Node& local, NodeMetadata published) {
  impl_->heartbeat =
      std::jthread([this, local, published = std::move(published)](std::stop_token stop) {
        std::mutex mu;
        std::condition_variable_any cv;
        while (!stop.stop_requested()) {
          std::unique_lock lock(mu);
          if (cv.wait_for(lock, stop, impl_->options.heartbeat_interval, [] { return false; }))
            break;
          if (stop.stop_requested()) break;
          lock.unlock();
          models::Node record = local;
          if (published) {
            for (auto& [key, value] : published()) record.Metadata[key] = std::move(value);
          }
          (void)Heartbeat(record);  // a failed refresh is made good by the next one
        }
      });
}

Result<std::string> PostgresStorage::SharedSecret(std::string_view name,
                                                  std::string_view proposed) {
  return impl_->Blocking<std::string>([&](pg::Connection& c) -> Result<std::string> {
    auto put = c.Run(S(kSecretPut), Params().Bytes(name).Bytes(proposed));
    if (!put) return std::unexpected(put.error());
    auto got = c.Run(S(kSecretGet), Params().Bytes(name));
    if (!got) return std::unexpected(got.error());
    if (got->size() == 0) return base::Fail("shared secret vanished");
    return got->Bytes(0, 0);
  });
}

// --- Queues ---

void PostgresStorage::CreateQueue(const models::Queue& queue, Completion<void> done) {
  auto params = QueueParams(queue);
  if (!params) return done(std::unexpected(params.error()));
  impl_->Async<void>(
      [params = std::move(*params)](pg::Connection& c) -> Status {
        auto rows = c.Run(S(kQueueCreate), params);
        if (!rows) return std::unexpected(rows.error());
        if (rows->Affected() == 0) return base::Fail(ErrQueueAlreadyExists);
        return {};
      },
      std::move(done));
}

Status PostgresStorage::CreateQueue(const models::Queue& queue) {
  return Await<void>([&](Completion<void> done) { CreateQueue(queue, std::move(done)); });
}

Result<models::Queue> PostgresStorage::GetQueue(std::string_view name) {
  return impl_->Blocking<models::Queue>([&](pg::Connection& c) -> Result<models::Queue> {
    auto rows = c.Run(S(kQueueGet), Params().Bytes(name));
    if (!rows) return std::unexpected(rows.error());
    if (rows->size() == 0) return base::Fail(ErrQueueNotFound);
    return ReadQueue(*rows, 0);
  });
}

Status PostgresStorage::UpdateQueue(const models::Queue& queue) {
  auto params = QueueParams(queue);
  if (!params) return std::unexpected(params.error());
  return impl_->Blocking<void>([&](pg::Connection& c) -> Status {
    auto rows = c.Run(S(kQueueUpdate), *params);
    if (!rows) return std::unexpected(rows.error());
    if (rows->Affected() == 0) return base::Fail(ErrQueueNotFound);
    return {};
  });
}

namespace {

// Locks the queue's record, so that no message is added to it until the
// transaction ends, and waits for those being added; ErrQueueNotFound when
// there is none.
Status LockQueue(pg::Connection& c, const std::string& name) {
  auto locked = c.Run(S(kQueueLock), Params().Bytes(name));
  if (!locked) return std::unexpected(locked.error());
  if (locked->size() == 0) return base::Fail(ErrQueueNotFound);
  return {};
}

// Removes every message of the locked queue and its counts; how many.
Result<int64_t> RemoveMessages(pg::Connection& c, const std::string& name) {
  if (auto bulk = c.Run(S(kBulk)); !bulk) return std::unexpected(bulk.error());
  auto removed = c.Run(S(kMessagesOfQueueDelete), Params().Bytes(name));
  if (!removed) return std::unexpected(removed.error());
  if (auto counts = c.Run(S(kCountsOfQueueDelete), Params().Bytes(name)); !counts) {
    return std::unexpected(counts.error());
  }
  return removed->Affected();
}

}  // namespace

void PostgresStorage::DeleteQueue(std::string_view name, Completion<void> done) {
  impl_->Async<void>(
      std::string(name),
      [name = std::string(name)](pg::Connection& c) -> Status {
        return InTransaction<void>(c, [&]() -> Status {
          if (auto locked = LockQueue(c, name); !locked) return locked;
          if (auto removed = RemoveMessages(c, name); !removed)
            return std::unexpected(removed.error());
          return Done(c.Run(S(kQueueDelete), Params().Bytes(name)));
        });
      },
      std::move(done));
}

Status PostgresStorage::DeleteQueue(std::string_view name) {
  return Await<void>([&](Completion<void> done) { DeleteQueue(name, std::move(done)); });
}

Result<List<models::Queue>> PostgresStorage::ListQueues() {
  return impl_->Blocking<List<models::Queue>>(
      [&](pg::Connection& c) -> Result<List<models::Queue>> {
        auto rows = c.Run(S(kQueueList));
        if (!rows) return std::unexpected(rows.error());
        std::vector<models::Queue> out;
        for (int r = 0; r < rows->size(); ++r) {
          auto q = ReadQueue(*rows, r);
          if (!q) return std::unexpected(q.error());
          out.push_back(std::move(*q));
        }
        return AsList(std::move(out));
      });
}

Status PostgresStorage::Writable() {
  // A server that answers and is not a standby in recovery takes writes.
  // Asked on the control connection, never behind the pool's jobs.
  return impl_->OnControl<void>(Impl::kControlStatement, [](pg::Connection& c) -> Status {
    auto rows = c.Run(S(kInRecovery));
    if (!rows) return std::unexpected(rows.error());
    if (rows->Bool(0, 0)) return base::Fail("database is read-only: the server is in recovery");
    return {};
  });
}

Result<int64_t> PostgresStorage::GetQueueCount() {
  return impl_->Blocking<int64_t>([&](pg::Connection& c) -> Result<int64_t> {
    auto rows = c.Run(S(kQueueCount));
    if (!rows) return std::unexpected(rows.error());
    return rows->Int(0, 0);
  });
}

// --- Messages ---

namespace {

// Enqueue and requeue: the message at the end of its queue, which is made
// when missing; refused whole when its identifier is held. Hands back its
// AvailableAt when it waits for it.
Result<std::optional<base::Instant>> PutMessage(pg::Connection& c, const Params& params) {
  auto rows = c.Run(S(kMessageEnqueue), params);
  if (!rows) return std::unexpected(rows.error());
  if (rows->size() == 0) return base::Fail(ErrMessageAlreadyExists);
  if (!rows->Bool(0, 0)) return std::optional<base::Instant>();
  return ReadAvailable(*rows, 0, 1);
}

// The settings of the queue; none (all empty) for a queue that does not
// exist.
Result<models::QueueSettings> SettingsOf(pg::Connection& c, const std::string& queue) {
  auto rows = c.Run(S(kQueueSettingsGet), Params().Bytes(queue));
  if (!rows) return std::unexpected(rows.error());
  if (rows->size() == 0) return models::QueueSettings{};
  return ReadSettings(*rows, 0, 0);
}

// The second half of a dead-letter move, in the transaction that took `m`
// out of `from`: its record in `target` (made as an enqueue makes a queue).
// Hands back that record.
//
// Every move locks in one order - the message in its queue first, then
// the dead-letter queue's row (through its foreign key) - so two moves in
// opposite directions wait for no lock of each other; a deadlock with a
// purge or a deletion of both queues at once is reported by the database
// and the whole transaction runs again (see Retrying).
Result<models::Message> MoveInto(pg::Connection& c, const std::string& from,
                                 const models::Message& m, const std::string& target,
                                 const base::Instant& now) {
  auto settings = SettingsOf(c, target);
  if (!settings) return std::unexpected(settings.error());
  models::Message moved = DeadLetterOf(m, from, target, *settings);
  auto params = MessageParams(target, moved, now, false);
  if (!params) return std::unexpected(params.error());
  if (auto put = PutMessage(c, *params); !put) return std::unexpected(put.error());
  return moved;
}

}  // namespace

void PostgresStorage::Impl::MoveDue(pg::Connection& c, const std::string& queue,
                                    const std::string& id, const base::Instant& now) {
  for (int attempt = 1; attempt <= 3; ++attempt) {
    std::string moved_to;
    auto moved = InTransaction<void>(c, [&]() -> Status {
      moved_to.clear();
      auto settings = SettingsOf(c, queue);
      if (!settings) return std::unexpected(settings.error());
      const std::string target = DeadLetterQueue(*settings, queue);
      // Settings changed since: the next settle ends the mark.
      if (target.empty()) return {};
      auto rows = c.Run(S(kDueTake), Params().Bytes(queue).Bytes(id).Int(OrderKey(now)));
      if (!rows) return std::unexpected(rows.error());
      if (rows->size() == 0) return {};  // moved or changed by someone else
      auto m = ReadMessage(*rows, 0);
      if (!m) return std::unexpected(m.error());
      auto put = MoveInto(c, queue, *m, target, now);
      if (!put) return std::unexpected(put.error());
      moved_to = target;
      return {};
    });
    if (moved) {
      if (!moved_to.empty()) NotifyMove(queue, moved_to);
      return;
    }
    if (!c.Ok() || !Retryable(c.LastState())) break;
  }
  // The message stays marked as due: the next settle of the queue moves it.
  Notify(queue, now);
}

void PostgresStorage::EnqueueMessage(std::string_view queue, const models::Message& message,
                                     Completion<void> done) {
  Put(queue, message, true, std::move(done));
}

void PostgresStorage::Put(std::string_view queue, const models::Message& message, bool apply,
                          Completion<void> done) {
  auto params = MessageParams(queue, message, base::Now(), apply);
  if (!params) return done(std::unexpected(params.error()));
  impl_->Async<void>(
      std::string(queue),
      [impl = impl_.get(), queue = std::string(queue),
       params = std::move(*params)](pg::Connection& c) -> Status {
        auto due = PutMessage(c, params);
        if (!due) return std::unexpected(due.error());
        if (*due) impl->Notify(queue, **due);
        return {};
      },
      std::move(done));
}

Status PostgresStorage::EnqueueMessage(std::string_view queue, const models::Message& message) {
  return Await<void>(
      [&](Completion<void> done) { EnqueueMessage(queue, message, std::move(done)); });
}

Status PostgresStorage::RequeueMessage(std::string_view queue, const models::Message& message) {
  return Await<void>([&](Completion<void> done) { Put(queue, message, false, std::move(done)); });
}

void PostgresStorage::DequeueMessage(std::string_view queue, Completion<models::Message> done) {
  DequeueMessage(queue, DeliveryOptions{}, std::move(done));
}

void PostgresStorage::DequeueMessage(std::string_view queue, const DeliveryOptions& options,
                                     Completion<models::Message> done) {
  const base::Instant now = base::Now();
  auto when = Text(now);
  if (!when) return done(std::unexpected(when.error()));
  std::optional<int64_t> hold_ms;
  if (options.hold) {
    if (*options.hold < std::chrono::milliseconds(0) || *options.hold > models::kMaxHold) {
      return done(base::Fail("hold out of range"));
    }
    hold_ms = options.hold->count();
  }
  impl_->Async<models::Message>(
      std::string(queue),
      [impl = impl_.get(), queue = std::string(queue), now, when = std::move(*when),
       hold_ms](pg::Connection& c) -> Result<models::Message> {
        // From this node's bound first; what it finds nothing past is
        // looked for from the head, so an answer of "nothing" never comes
        // from the bound.
        int64_t from = impl->heads.From(queue);
        while (true) {
          Params params;
          params.Bytes(queue).Int(OrderKey(now)).Bytes(when).Int(from);
          if (hold_ms) {
            params.Int(*hold_ms);
          } else {
            params.Null();
          }
          params.Int(now.OffsetSeconds());
          auto rows = c.Run(S(kMessageDequeue), params);
          if (!rows) return std::unexpected(rows.error());
          if (rows->size() > 0) {
            constexpr int kSeq = kMessageColumnCount;
            // A message whose hold had ended lies anywhere in the queue:
            // it says nothing of where the head is.
            if (!rows->Bool(0, kSeq + 1)) impl->heads.Took(queue, rows->Int(0, kSeq));
            auto m = ReadMessage(*rows, 0);
            if (!m) return m;
            const bool held = rows->Int(0, kSeq + 2) > 0;
            if (held && m->AvailableAt) {
              impl->Notify(queue, *m->AvailableAt);
            } else if (rows->Bool(0, kSeq + 3)) {
              // Its last delivery, without a hold: it moves now.
              impl->MoveDue(c, queue, m->ID, now);
            }
            return m;
          }
          if (from == 0) return base::Fail(ErrMessageNotFound);
          from = 0;
        }
      },
      std::move(done));
}

Result<std::vector<std::string>> PostgresStorage::QueuesWithDeliverable(
    std::vector<std::string> queues) {
  if (queues.empty()) return queues;
  const int64_t now = OrderKey(base::Now());
  return impl_->Blocking<std::vector<std::string>>(
      [&](pg::Connection& c) -> Result<std::vector<std::string>> {
        auto rows = c.Run(S(kQueuesDeliverable), Params().BytesArray(queues).Int(now));
        if (!rows) return std::unexpected(rows.error());
        std::vector<std::string> out;
        out.reserve(static_cast<size_t>(rows->size()));
        for (int r = 0; r < rows->size(); ++r) out.push_back(rows->Bytes(r, 0));
        return out;
      });
}

int64_t PostgresStorage::HeadBoundForTesting(std::string_view queue) {
  return impl_->heads.From(std::string(queue));
}

std::string PostgresStorage::HeadQueryForTesting() { return HeadQuery("$3"); }

Result<models::Message> PostgresStorage::DequeueMessage(std::string_view queue) {
  return Await<models::Message>([&](Completion<models::Message> done) {
    DequeueMessage(queue, DeliveryOptions{}, std::move(done));
  });
}

Result<models::Message> PostgresStorage::GetMessage(std::string_view queue, std::string_view id) {
  return impl_->Blocking<models::Message>([&](pg::Connection& c) -> Result<models::Message> {
    auto rows = c.Run(S(kMessageGet), Params().Bytes(queue).Bytes(id));
    if (!rows) return std::unexpected(rows.error());
    if (rows->size() == 0) return base::Fail(ErrMessageNotFound);
    return ReadMessage(*rows, 0);
  });
}

void PostgresStorage::AcknowledgeMessage(std::string_view queue, std::string_view id,
                                         Completion<void> done) {
  impl_->Async<void>(
      std::string(queue),
      [queue = std::string(queue), id = std::string(id)](pg::Connection& c) -> Status {
        auto rows = c.Run(S(kMessageDelete), Params().Bytes(queue).Bytes(id));
        if (!rows) return std::unexpected(rows.error());
        if (rows->Affected() == 0) return base::Fail(ErrMessageNotFound);
        return {};
      },
      std::move(done));
}

Status PostgresStorage::AcknowledgeMessage(std::string_view queue, std::string_view id) {
  return Await<void>(
      [&](Completion<void> done) { AcknowledgeMessage(queue, id, std::move(done)); });
}

Status PostgresStorage::DeleteMessage(std::string_view queue, std::string_view id) {
  // Succeeds whether or not the message is held, as in the key-value store.
  return impl_->Blocking<void>([&](pg::Connection& c) -> Status {
    return Done(c.Run(S(kMessageDelete), Params().Bytes(queue).Bytes(id)));
  });
}

Result<List<models::Message>> PostgresStorage::ListMessages(std::string_view queue) {
  return impl_->Blocking<List<models::Message>>(
      [&](pg::Connection& c) -> Result<List<models::Message>> {
        auto rows = c.Run(S(kMessageList), Params().Bytes(queue));
        if (!rows) return std::unexpected(rows.error());
        auto messages = ReadMessages(*rows);
        if (!messages) return std::unexpected(messages.error());
        return AsList(std::move(*messages));
      });
}

Result<int64_t> PostgresStorage::GetMessageCount(std::string_view queue) {
  return impl_->Blocking<int64_t>([&](pg::Connection& c) -> Result<int64_t> {
    auto rows = c.Run(S(kCountsOfQueue), Params().Bytes(queue));
    if (!rows) return std::unexpected(rows.error());
    return rows->Int(0, 0);
  });
}

Result<int64_t> PostgresStorage::GetTotalMessages() {
  return impl_->Blocking<int64_t>([&](pg::Connection& c) -> Result<int64_t> {
    auto rows = c.Run(S(kCountsTotal));
    if (!rows) return std::unexpected(rows.error());
    return rows->Int(0, 0);
  });
}

// --- Batches, purge, redrive, pages ---

void PostgresStorage::EnqueueMessages(std::string_view queue, std::vector<models::Message> messages,
                                      Completion<void> done) {
  const base::Instant now = base::Now();
  std::vector<Params> all;
  all.reserve(messages.size());
  for (const auto& m : messages) {
    auto params = MessageParams(queue, m, now, true);
    if (!params) return done(std::unexpected(params.error()));
    all.push_back(std::move(*params));
  }
  impl_->Async<void>(
      std::string(queue),
      [impl = impl_.get(), queue = std::string(queue),
       all = std::move(all)](pg::Connection& c) -> Status {
        std::vector<base::Instant> due;
        auto put = InTransaction<void>(c, [&]() -> Status {
          due.clear();
          for (const auto& params : all) {
            auto waits = PutMessage(c, params);
            if (!waits) return std::unexpected(waits.error());
            if (*waits) due.push_back(**waits);
          }
          return {};
        });
        if (!put) return put;
        for (const auto& at : due) impl->Notify(queue, at);
        return {};
      },
      std::move(done));
}

void PostgresStorage::AcknowledgeMessages(std::string_view queue, std::vector<std::string> ids,
                                          Completion<std::vector<Status>> done) {
  impl_->Async<std::vector<Status>>(
      std::string(queue),
      [queue = std::string(queue), ids = std::move(ids)](pg::Connection& c) {
        return InTransaction<std::vector<Status>>(c, [&]() -> Result<std::vector<Status>> {
          std::vector<Status> out;
          out.reserve(ids.size());
          for (const auto& id : ids) {
            auto rows = c.Run(S(kMessageDelete), Params().Bytes(queue).Bytes(id));
            if (!rows) return std::unexpected(rows.error());
            out.push_back(rows->Affected() > 0 ? Status{} : Status(base::Fail(ErrMessageNotFound)));
          }
          return out;
        });
      },
      std::move(done));
}

void PostgresStorage::PurgeQueue(std::string_view queue, Completion<int64_t> done) {
  impl_->Async<int64_t>(
      std::string(queue),
      [queue = std::string(queue)](pg::Connection& c) {
        return InTransaction<int64_t>(c, [&]() -> Result<int64_t> {
          if (auto locked = LockQueue(c, queue); !locked) return std::unexpected(locked.error());
          return RemoveMessages(c, queue);
        });
      },
      std::move(done));
}

void PostgresStorage::RedriveMessages(std::string_view queue, std::vector<std::string> ids,
                                      Completion<int64_t> done) {
  impl_->Async<int64_t>(
      std::string(queue),
      [impl = impl_.get(), queue = std::string(queue), ids = std::move(ids),
       now = OrderKey(base::Now())](pg::Connection& c) {
        return InTransaction<int64_t>(c, [&]() -> Result<int64_t> {
          auto exists = c.Run(S(kQueueExists), Params().Bytes(queue));
          if (!exists) return std::unexpected(exists.error());
          if (exists->size() == 0) return base::Fail(ErrQueueNotFound);
          // Redriven messages may lie before the bound.
          impl->heads.Forget(queue);
          if (ids.empty()) {
            auto rows = c.Run(S(kRedrive), Params().Bytes(queue).Bytes("").Bool(true).Int(now));
            if (!rows) return std::unexpected(rows.error());
            return rows->Affected();
          }
          int64_t n = 0;
          for (const auto& id : ids) {
            auto rows = c.Run(S(kRedrive), Params().Bytes(queue).Bytes(id).Bool(false).Int(now));
            if (!rows) return std::unexpected(rows.error());
            n += rows->Affected();
          }
          return n;
        });
      },
      std::move(done));
}

Result<std::vector<models::Message>> PostgresStorage::ListMessagePage(std::string_view queue,
                                                                      const PageRequest& page) {
  const auto limit = static_cast<int64_t>(std::clamp<std::size_t>(page.limit, 1, kMaxPageSize));
  const int64_t now = OrderKey(base::Now());
  return impl_->Blocking<std::vector<models::Message>>(
      [&](pg::Connection& c) -> Result<std::vector<models::Message>> {
        auto exists = c.Run(S(kQueueExists), Params().Bytes(queue));
        if (!exists) return std::unexpected(exists.error());
        if (exists->size() == 0) return base::Fail(ErrQueueNotFound);
        Params params;
        params.Bytes(queue).Bytes(page.after).Int(limit);
        if (page.state != MessageState::kAny) params.Int(now);
        auto rows = c.Run(S(PageStatement(page.state, !page.after.empty())), params);
        if (!rows) return std::unexpected(rows.error());
        return ReadMessages(*rows);
      });
}

Result<MessageStateCounts> PostgresStorage::CountMessageStates(std::string_view queue) {
  return impl_->Blocking<MessageStateCounts>([&](pg::Connection& c) -> Result<MessageStateCounts> {
    auto exists = c.Run(S(kQueueExists), Params().Bytes(queue));
    if (!exists) return std::unexpected(exists.error());
    if (exists->size() == 0) return base::Fail(ErrQueueNotFound);
    auto rows = c.Run(S(kCountsOfQueue), Params().Bytes(queue));
    if (!rows) return std::unexpected(rows.error());
    return MessageStateCounts{rows->Int(0, 0), rows->Int(0, 1), rows->Int(0, 2),
                              rows->Int(0, 3), rows->Int(0, 4), rows->Int(0, 5)};
  });
}

Result<MessageStateCounts> PostgresStorage::CountAllMessageStates() {
  return impl_->Blocking<MessageStateCounts>([&](pg::Connection& c) -> Result<MessageStateCounts> {
    auto rows = c.Run(S(kCountsOfAll));
    if (!rows) return std::unexpected(rows.error());
    return MessageStateCounts{rows->Int(0, 0), rows->Int(0, 1), rows->Int(0, 2),
                              rows->Int(0, 3), rows->Int(0, 4), rows->Int(0, 5)};
  });
}

// --- Nodes ---

Status PostgresStorage::AddNode(const models::Node& node) {
  auto params = NodeParams(node);
  if (!params) return std::unexpected(params.error());
  return impl_->Blocking<void>(
      [&](pg::Connection& c) { return Done(c.Run(S(kNodeAdd), *params)); });
}

Result<models::Node> PostgresStorage::GetNode(std::string_view id) {
  return impl_->Blocking<models::Node>([&](pg::Connection& c) -> Result<models::Node> {
    auto rows = c.Run(S(kNodeGet), Params().Bytes(id));
    if (!rows) return std::unexpected(rows.error());
    if (rows->size() == 0) return base::Fail(ErrNodeNotFound);
    return impl_->ReadNode(*rows, 0);
  });
}

Status PostgresStorage::UpdateNode(const models::Node& node) {
  auto params = NodeParams(node);
  if (!params) return std::unexpected(params.error());
  return impl_->Blocking<void>([&](pg::Connection& c) -> Status {
    auto rows = c.Run(S(kNodeUpdate), *params);
    if (!rows) return std::unexpected(rows.error());
    if (rows->Affected() == 0) return base::Fail(ErrNodeNotFound);
    return {};
  });
}

Status PostgresStorage::DeleteNode(std::string_view id) {
  return impl_->Blocking<void>([&](pg::Connection& c) -> Status {
    auto rows = c.Run(S(kNodeDelete), Params().Bytes(id));
    if (!rows) return std::unexpected(rows.error());
    if (rows->Affected() == 0) return base::Fail(ErrNodeNotFound);
    return {};
  });
}

Result<List<models::Node>> PostgresStorage::ListNodes() {
  return impl_->Blocking<List<models::Node>>([&](pg::Connection& c) -> Result<List<models::Node>> {
    auto rows = c.Run(S(kNodeList));
    if (!rows) return std::unexpected(rows.error());
    std::vector<models::Node> out;
    for (int r = 0; r < rows->size(); ++r) {
      auto n = impl_->ReadNode(*rows, r);
      if (!n) return std::unexpected(n.error());
      out.push_back(std::move(*n));
    }
    return AsList(std::move(out));
  });
}

Result<int64_t> PostgresStorage::GetNodeCount() {
  return impl_->Blocking<int64_t>([&](pg::Connection& c) -> Result<int64_t> {
    auto rows = c.Run(S(kNodeCount));
    if (!rows) return std::unexpected(rows.error());
    return rows->Int(0, 0);
  });
}

// --- Users ---

Status PostgresStorage::SaveUser(const models::User& user) {
  auto params = UserParams(user);
  if (!params) return std::unexpected(params.error());
  return impl_->Blocking<void>(
      [&](pg::Connection& c) { return Done(c.Run(S(kUserSave), *params)); });
}

Result<models::User> PostgresStorage::GetUser(std::string_view username) {
  return impl_->Blocking<models::User>([&](pg::Connection& c) -> Result<models::User> {
    auto rows = c.Run(S(kUserGet), Params().Bytes(username));
    if (!rows) return std::unexpected(rows.error());
    if (rows->size() == 0) return base::Fail(ErrUserNotFound);
    return ReadUser(*rows, 0);
  });
}

Result<List<models::User>> PostgresStorage::ListUsers() {
  return impl_->Blocking<List<models::User>>([&](pg::Connection& c) -> Result<List<models::User>> {
    auto rows = c.Run(S(kUserList));
    if (!rows) return std::unexpected(rows.error());
    std::vector<models::User> out;
    for (int r = 0; r < rows->size(); ++r) {
      auto u = ReadUser(*rows, r);
      if (!u) return std::unexpected(u.error());
      out.push_back(std::move(*u));
    }
    return AsList(std::move(out));
  });
}

Status PostgresStorage::DeleteUser(std::string_view username) {
  return impl_->Blocking<void>([&](pg::Connection& c) -> Status {
    auto rows = c.Run(S(kUserDelete), Params().Bytes(username));
    if (!rows) return std::unexpected(rows.error());
    if (rows->Affected() == 0) return base::Fail(ErrUserNotFound);
    return {};
  });
}

// --- Settings record ---

Status PostgresStorage::SaveConfig(const models::Config& config) {
  auto updated = Text(config.UpdatedAt);
  if (!updated) return std::unexpected(updated.error());
  Params params;
  params.Bytes(config.JWTSecret).Int(config.JWTExpire).Int(config.Port).Bool(config.EnableAuth);
  params.Bytes(*updated);
  return impl_->Blocking<void>(
      [&](pg::Connection& c) { return Done(c.Run(S(kSettingsSave), params)); });
}

Result<models::Config> PostgresStorage::GetConfig() {
  return impl_->Blocking<models::Config>([&](pg::Connection& c) -> Result<models::Config> {
    auto rows = c.Run(S(kSettingsGet));
    if (!rows) return std::unexpected(rows.error());
    if (rows->size() == 0) return base::Fail(ConfigNotFound());
    models::Config out;
    out.JWTSecret = rows->Bytes(0, 0);
    out.JWTExpire = rows->Int(0, 1);
    out.Port = rows->Int(0, 2);
    out.EnableAuth = rows->Bool(0, 3);
    auto updated = ReadInstant(*rows, 0, 4);
    if (!updated) return std::unexpected(updated.error());
    out.UpdatedAt = *updated;
    return out;
  });
}

// --- API keys made at run time ---
//
// In the api_keys table (see schema.cc). The key itself is never stored,
// only its hash.

namespace {

#define PARVOX_API_KEY_COLUMNS "name, role, hash, created_at, last_used_at"

Result<ApiKeyRecord> ReadApiKey(const Rows& rows, int r) {
  ApiKeyRecord key;
  key.Name = rows.Bytes(r, 0);
  key.Role = rows.Bytes(r, 1);
  key.Hash = rows.Bytes(r, 2);
  auto created = ReadInstant(rows, r, 3);
  if (!created) return std::unexpected(created.error());
  key.CreatedAt = *created;
  if (!rows.IsNull(r, 4)) {
    auto used = ReadInstant(rows, r, 4);
    if (!used) return std::unexpected(used.error());
    key.LastUsedAt = *used;
  }
  return key;
}

}  // namespace

Status PostgresStorage::AddApiKey(const ApiKeyRecord& key) {
  auto created = Text(key.CreatedAt);
  if (!created) return std::unexpected(created.error());
  Params params;
  params.Bytes(key.Name).Bytes(key.Role).Bytes(key.Hash).Bytes(*created);
  if (key.LastUsedAt) {
    auto used = Text(*key.LastUsedAt);
    if (!used) return std::unexpected(used.error());
    params.Bytes(*used);
  } else {
    params.Null();
  }
  return impl_->Blocking<void>([&](pg::Connection& c) -> Status {
    auto rows = c.Query(
        "INSERT INTO api_keys (name, role, hash, created_at, last_used_at) "
        "VALUES ($1::bytea, $2::bytea, $3::bytea, $4::text, $5::text)",
        params);
    if (!rows && c.LastState() == pg::kUniqueViolation) return base::Fail(ErrApiKeyAlreadyExists);
    return Done(rows);
  });
}

Result<ApiKeyRecord> PostgresStorage::FindApiKey(std::string_view hash) {
  return impl_->Blocking<ApiKeyRecord>([&](pg::Connection& c) -> Result<ApiKeyRecord> {
    auto rows = c.Query("SELECT " PARVOX_API_KEY_COLUMNS " FROM api_keys WHERE hash = $1::bytea",
                        Params().Bytes(hash));
    if (!rows) return std::unexpected(rows.error());
    if (rows->size() == 0) return base::Fail(ErrApiKeyNotFound);
    return ReadApiKey(*rows, 0);
  });
}

Result<std::vector<ApiKeyRecord>> PostgresStorage::ListApiKeys() {
  return impl_->Blocking<std::vector<ApiKeyRecord>>(
      [&](pg::Connection& c) -> Result<std::vector<ApiKeyRecord>> {
        auto rows =
            c.Query("SELECT " PARVOX_API_KEY_COLUMNS " FROM api_keys ORDER BY name", Params());
        if (!rows) return std::unexpected(rows.error());
        std::vector<ApiKeyRecord> out;
        for (int r = 0; r < rows->size(); ++r) {
          auto key = ReadApiKey(*rows, r);
          if (!key) return std::unexpected(key.error());
          out.push_back(std::move(*key));
        }
        return out;
      });
}

Status PostgresStorage::TouchApiKey(std::string_view name, base::Instant at) {
  auto used = Text(at);
  if (!used) return std::unexpected(used.error());
  return impl_->Blocking<void>([&](pg::Connection& c) -> Status {
    auto rows = c.Query("UPDATE api_keys SET last_used_at = $2::text WHERE name = $1::bytea",
                        Params().Bytes(name).Bytes(*used));
    if (!rows) return std::unexpected(rows.error());
    if (rows->Affected() == 0) return base::Fail(ErrApiKeyNotFound);
    return {};
  });
}

Status PostgresStorage::DeleteApiKey(std::string_view name) {
  return impl_->Blocking<void>([&](pg::Connection& c) -> Status {
    auto rows = c.Query("DELETE FROM api_keys WHERE name = $1::bytea", Params().Bytes(name));
    if (!rows) return std::unexpected(rows.error());
    if (rows->Affected() == 0) return base::Fail(ErrApiKeyNotFound);
    return {};
  });
}

#undef PARVOX_API_KEY_COLUMNS

// --- Holds, delays, delivery limits and dead letters ---
//
// A hold or delay is the message's available_ns (see schema.cc); every
// "now" is this process's clock, sent as a parameter. The dequeue, in
// DequeueMessage above, sets holds and marks last deliveries for their
// dead-letter queue.

void PostgresStorage::SetQueueSettings(std::string_view queue,
                                       const models::QueueSettings& settings,
                                       Completion<models::Queue> done) {
  if (!SettingsInRange(settings)) return done(base::Fail(kSettingsOutOfRange));
  Params params;
  params.Bytes(queue).Int(settings.Hold.count()).Int(settings.MaxDeliveries);
  params.Bytes(settings.DeadLetter).Int(settings.Delay.count());
  impl_->Async<models::Queue>(
      std::string(queue),
      [params = std::move(params)](pg::Connection& c) -> Result<models::Queue> {
        auto rows = c.Run(S(kQueueSettingsSet), params);
        if (!rows) return std::unexpected(rows.error());
        if (rows->size() == 0) return base::Fail(ErrQueueNotFound);
        return ReadQueue(*rows, 0);
      },
      std::move(done));
}

void PostgresStorage::ExtendHold(std::string_view queue, std::string_view id,
                                 std::chrono::milliseconds hold, Completion<models::Message> done) {
  if (hold < std::chrono::milliseconds(0) || hold > models::kMaxHold) {
    return done(base::Fail("hold out of range"));
  }
  const base::Instant now = base::Now();
  const base::Instant until = After(now, hold);
  auto text = Text(until);
  if (!text) return done(std::unexpected(text.error()));
  Params params;
  params.Bytes(queue).Bytes(id).Bytes(*text).Int(OrderKey(until)).Int(until.OffsetSeconds());
  params.Int(OrderKey(now));
  impl_->Async<models::Message>(
      std::string(queue),
      [impl = impl_.get(), queue = std::string(queue), params = std::move(params),
       waits = until > now](pg::Connection& c) -> Result<models::Message> {
        auto rows = c.Run(S(kHoldExtend), params);
        if (!rows) return std::unexpected(rows.error());
        if (rows->size() == 0) return base::Fail(ErrMessageNotFound);
        auto m = ReadMessage(*rows, 0);
        if (!m) return m;
        if (waits && m->AvailableAt) {
          impl->Notify(queue, *m->AvailableAt);
        } else {
          impl->heads.Forget(queue);  // deliverable again, maybe behind the bound
        }
        return m;
      },
      std::move(done));
}

void PostgresStorage::ReleaseHold(std::string_view queue, std::string_view id,
                                  Completion<models::Message> done) {
  const base::Instant now = base::Now();
  auto when = Text(now);
  if (!when) return done(std::unexpected(when.error()));
  impl_->Async<models::Message>(
      std::string(queue),
      [impl = impl_.get(), queue = std::string(queue), id = std::string(id), now,
       when = std::move(*when)](pg::Connection& c) -> Result<models::Message> {
        auto out = InTransaction<models::Message>(c, [&]() -> Result<models::Message> {
          auto rows = c.Run(S(kHoldLock), Params().Bytes(queue).Bytes(id).Int(OrderKey(now)));
          if (!rows) return std::unexpected(rows.error());
          if (rows->size() == 0) return base::Fail(ErrMessageNotFound);
          auto m = ReadMessage(*rows, 0);
          if (!m) return m;
          std::string target = rows->Bytes(0, kMessageColumnCount);
          if (target == queue) target.clear();
          if (m->Deliveries >= m->MaxDeliveries && !target.empty()) {
            auto removed = c.Run(S(kMessageRemove), Params().Bytes(queue).Bytes(id));
            if (!removed) return std::unexpected(removed.error());
            return MoveInto(c, queue, *m, target, now);
          }
          auto released = c.Run(S(kHoldRelease), Params()
                                                     .Bytes(queue)
                                                     .Bytes(id)
                                                     .Bytes(when)
                                                     .Int(OrderKey(now))
                                                     .Int(now.OffsetSeconds()));
          if (!released) return std::unexpected(released.error());
          if (released->size() == 0) return base::Fail(ErrMessageNotFound);
          return ReadMessage(*released, 0);
        });
        // Deliverable again, maybe behind the bound.
        if (out) impl->heads.Forget(queue);
        return out;
      },
      std::move(done));
}

void PostgresStorage::SettleDue(std::string_view queue, Completion<Settled> done) {
  const base::Instant now = base::Now();
  impl_->Async<Settled>(
      std::string(queue),
      [impl = impl_.get(), queue = std::string(queue), now](pg::Connection& c) -> Result<Settled> {
        const int64_t now_key = OrderKey(now);
        auto out = InTransaction<Settled>(c, [&]() -> Result<Settled> {
          Settled settled;
          auto exists = c.Run(S(kQueueSettingsGet), Params().Bytes(queue));
          if (!exists) return std::unexpected(exists.error());
          if (exists->size() == 0) return settled;
          auto settings = ReadSettings(*exists, 0, 0);
          if (!settings) return std::unexpected(settings.error());
          const std::string target = DeadLetterQueue(*settings, queue);

          // A settle may end thousands of holds at once: the counts trigger
          // is off for this transaction, and what changed is counted here
          // and added once per queue at the end.
          if (auto bulk = c.Run(S(kBulk)); !bulk) return std::unexpected(bulk.error());
          MessageStateCounts source, into;
          auto ended = c.Run(S(kSettleEnd), Params().Bytes(queue).Int(now_key).Bytes(target));
          if (!ended) return std::unexpected(ended.error());
          for (int r = 0; r < ended->size(); ++r) {
            const std::string status = ended->Bytes(r, 0);
            const int64_t deliveries = ended->Int(r, 1), limit = ended->Int(r, 2);
            CountState(source, StateOf(status, deliveries, limit, true), -1);
            CountState(source, StateOf(status, deliveries, limit, false), 1);
            const bool delivered = status == models::kStatusDelivered;
            if (delivered) ++settled.holds_ended;
            const bool live = ended->IsNull(r, 3) || ended->Int(r, 3) >= now_key;
            if ((delivered || status == models::kStatusPending) && deliveries < limit && live) {
              ++settled.deliverable;
            }
          }
          if (!target.empty()) {
            settled.dead_letter = target;
            auto moving = c.Run(S(kSettleMove), Params().Bytes(queue).Int(now_key).Bytes(target));
            if (!moving) return std::unexpected(moving.error());
            for (int r = 0; r < moving->size(); ++r) {
              auto m = ReadMessage(*moving, r);
              if (!m) return std::unexpected(m.error());
              if (m->Status == models::kStatusDelivered) ++settled.holds_ended;
              --source.held;
              CountState(source, StateOf(m->Status, m->Deliveries, m->MaxDeliveries, true), -1);
              auto moved = MoveInto(c, queue, *m, target, now);
              if (!moved) return std::unexpected(moved.error());
              ++into.held;
              CountState(into, StateOf(*moved), 1);
              ++settled.dead_lettered;
            }
          }
          for (const auto& [name, delta] :
               {std::pair{&queue, &source}, std::pair{&target, &into}}) {
            if (*delta == MessageStateCounts{}) continue;
            auto added = c.Run(S(kCountsAdd), Params()
                                                  .Bytes(*name)
                                                  .Int(delta->held)
                                                  .Int(delta->pending)
                                                  .Int(delta->delivered)
                                                  .Int(delta->exhausted)
                                                  .Int(delta->on_hold)
                                                  .Int(delta->delayed));
            if (!added) return std::unexpected(added.error());
          }
          auto next = c.Run(S(kSettleNext), Params().Bytes(queue).Int(now_key));
          if (!next) return std::unexpected(next.error());
          if (next->size() > 0) {
            auto at = ReadAvailable(*next, 0, 0);
            if (!at) return std::unexpected(at.error());
            settled.next = *at;
          }
          return settled;
        });
        // Deliverable again, maybe behind the bound.
        if (out && out->deliverable > 0) impl->heads.Forget(queue);
        return out;
      },
      std::move(done));
}

void PostgresStorage::SetMoveListener(MoveListener listener) {
  std::lock_guard lock(impl_->listener_mu);
  impl_->move_listener = std::move(listener);
}

void PostgresStorage::SetDueListener(DueListener listener) {
  uint64_t generation = 0;
  {
    std::lock_guard lock(impl_->listener_mu);
    impl_->listener = std::move(listener);
    generation = ++impl_->listener_generation;
    if (!impl_->listener) return;
  }
  // Set first, then asked: a hold set meanwhile is told by its operation.
  // The query runs on a worker, never under listener_mu, which workers take.
  struct Due {
    std::string queue;
    base::Instant at;
  };
  auto due = impl_->Blocking<std::vector<Due>>([](pg::Connection& c) -> Result<std::vector<Due>> {
    auto rows = c.Run(S(kDueAll));
    if (!rows) return std::unexpected(rows.error());
    std::vector<Due> out;
    for (int r = 0; r < rows->size(); ++r) {
      // An unreadable instant is left out: the queue's next settle meets it.
      auto at = ReadAvailable(*rows, r, 1);
      if (at && *at) out.push_back(Due{rows->Bytes(r, 0), **at});
    }
    return out;
  });
  if (!due) return;  // the store failed: the listener hears of new holds only
  std::lock_guard lock(impl_->listener_mu);
  if (impl_->listener_generation != generation || !impl_->listener) return;
  for (const auto& d : *due) impl_->listener(d.queue, d.at);
}

}  // namespace storage
