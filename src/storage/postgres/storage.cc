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
  kRedriveAll,
  kRedriveOne,
  kPageFirst,  // 4 states x {from the head, after an identifier}: 8 statements
  kNodeAdd = kPageFirst + 8,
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

constexpr const char* kMessageColumns =
    "id, queue_field, content, created_at, status, deliveries, max_deliveries, expire_at, "
    "last_delivered_at, acknowledged_at";
constexpr const char* kQueueColumns =
    "q.name, q.producers, q.consumers, q.created_at, q.max_size, "
    "COALESCE((SELECT sum(c.held) FROM message_counts c WHERE c.queue = q.name), 0)::int8";
constexpr const char* kNodeColumns =
    "id, address, host, port, status, last_heartbeat, joined_at, metadata";
constexpr const char* kUserColumns =
    "username, password_hash, role, created_at, updated_at, last_login_at";
// Exactly the predicate of the index messages_deliverable.
constexpr const char* kDeliverable =
    "status IN ('pending'::bytea, 'delivered'::bytea) AND deliveries < max_deliveries";

std::string Sql(std::initializer_list<std::string_view> parts) {
  std::string out;
  for (auto p : parts) out += p;
  return out;
}

const char* StateFilter(MessageState state) {
  switch (state) {
    case MessageState::kPending:
      return " AND status = 'pending'::bytea AND deliveries < max_deliveries";
    case MessageState::kDelivered:
      return " AND status = 'delivered'::bytea AND deliveries < max_deliveries";
    case MessageState::kExhausted:
      return " AND deliveries >= max_deliveries";
    case MessageState::kOnHold:
    case MessageState::kDelayed:
      return " AND false";  // not built yet
    case MessageState::kAny:
      break;
  }
  return "";
}

// The head of queue $1 at instant $2 (nanoseconds) from `seq` `from` on
// (see HeadBounds): the first deliverable message in the order the database
// took them, locked unless another transaction holds it.
std::string HeadQuery(std::string_view from) {
  return Sql({"SELECT id FROM messages WHERE queue = $1::bytea AND ", kDeliverable,
              " AND (expire_ns IS NULL OR expire_ns >= $2::int8) AND seq >= ", from,
              "::int8 ORDER BY queue, seq LIMIT 1 FOR UPDATE SKIP LOCKED"});
}

size_t PageStatement(MessageState state, bool after) {
  return kPageFirst + static_cast<size_t>(state) * 2 + (after ? 1 : 0);
}

const std::vector<pg::Statement>& Statements() {
  static const std::vector<pg::Statement> all = [] {
    std::vector<std::string> sql(kStatementCount);
    sql[kQueueCreate] =
        "INSERT INTO queues (name, producers, consumers, created_at, max_size) "
        "VALUES ($1::bytea, $2::int8, $3::int8, $4::text, $5::int8) ON CONFLICT (name) DO NOTHING";
    sql[kQueueGet] = Sql({"SELECT ", kQueueColumns, " FROM queues q WHERE q.name = $1::bytea"});
    sql[kQueueList] = Sql({"SELECT ", kQueueColumns, " FROM queues q ORDER BY q.name"});
    sql[kQueueUpdate] =
        "UPDATE queues SET producers = $2::int8, consumers = $3::int8, created_at = $4::text, "
        "max_size = $5::int8 WHERE name = $1::bytea";
    sql[kQueueLock] = "SELECT 1 FROM queues WHERE name = $1::bytea FOR UPDATE";
    sql[kQueueExists] = "SELECT 1 FROM queues WHERE name = $1::bytea";
    sql[kQueueDelete] = "DELETE FROM queues WHERE name = $1::bytea";
    sql[kQueueCount] = "SELECT count(*) FROM queues";
    sql[kBulk] = "SELECT set_config('parvox.bulk', 'on', true)";
    sql[kMessagesOfQueueDelete] = "DELETE FROM messages WHERE queue = $1::bytea";
    sql[kCountsOfQueueDelete] = "DELETE FROM message_counts WHERE queue = $1::bytea";
    // The queue is made on the way unless the identifier is taken (then
    // nothing changes); a queue deleted meanwhile fails the foreign key,
    // and the statement is run again.
    sql[kMessageEnqueue] =
        "WITH made AS (INSERT INTO queues (name, producers, consumers, created_at, max_size) "
        "SELECT $1::bytea, 0, 0, $13::text, 0 "
        "WHERE NOT EXISTS (SELECT 1 FROM messages WHERE id = $2::bytea) "
        "ON CONFLICT (name) DO NOTHING) "
        "INSERT INTO messages (id, queue, queue_field, content, created_at, status, deliveries, "
        "max_deliveries, expire_at, expire_ns, last_delivered_at, acknowledged_at) "
        "VALUES ($2::bytea, $1::bytea, $3::bytea, $4::bytea, $5::text, $6::bytea, $7::int8, "
        "$8::int8, $9::text, $10::int8, $11::text, $12::text) ON CONFLICT (id) DO NOTHING";
    sql[kMessageDequeue] =
        Sql({"UPDATE messages m SET deliveries = m.deliveries + 1, status = 'delivered'::bytea, "
             "last_delivered_at = $3::text FROM (",
             HeadQuery("$4"),
             ") p WHERE m.id = p.id "
             "RETURNING m.id, m.queue_field, m.content, m.created_at, m.status, m.deliveries, "
             "m.max_deliveries, m.expire_at, m.last_delivered_at, m.acknowledged_at, m.seq"});
    sql[kMessageGet] = Sql(
        {"SELECT ", kMessageColumns, " FROM messages WHERE queue = $1::bytea AND id = $2::bytea"});
    sql[kMessageDelete] = "DELETE FROM messages WHERE queue = $1::bytea AND id = $2::bytea";
    sql[kMessageList] = Sql(
        {"SELECT ", kMessageColumns, " FROM messages WHERE queue = $1::bytea ORDER BY queue, id"});
    sql[kCountsOfQueue] =
        "SELECT COALESCE(sum(held), 0)::int8, COALESCE(sum(pending), 0)::int8, "
        "COALESCE(sum(delivered), 0)::int8, COALESCE(sum(exhausted), 0)::int8 "
        "FROM message_counts WHERE queue = $1::bytea";
    sql[kCountsTotal] = "SELECT COALESCE(sum(held), 0)::int8 FROM message_counts";
    sql[kRedriveAll] =
        "UPDATE messages SET status = 'pending'::bytea, deliveries = 0 "
        "WHERE queue = $1::bytea AND deliveries >= max_deliveries AND max_deliveries > 0";
    sql[kRedriveOne] =
        "UPDATE messages SET status = 'pending'::bytea, deliveries = 0 "
        "WHERE queue = $1::bytea AND id = $2::bytea AND deliveries >= max_deliveries "
        "AND max_deliveries > 0";
    for (auto state : {MessageState::kAny, MessageState::kPending, MessageState::kDelivered,
                       MessageState::kExhausted}) {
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
        "UPDATE nodes SET last_heartbeat = $2::text, heartbeat_ns = $3::int8 WHERE id = $1::bytea";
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
    // index.
    sql[kQueuesDeliverable] =
        Sql({"SELECT q FROM unnest($1::bytea[]) AS q WHERE EXISTS (SELECT 1 FROM messages "
             "WHERE queue = q AND ",
             kDeliverable, " AND (expire_ns IS NULL OR expire_ns >= $2::int8))"});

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

Result<Params> MessageParams(std::string_view queue, const models::Message& m) {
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
  Params p;
  p.Bytes(q.Name).Int(q.Producers).Int(q.Consumers).Bytes(*created).Int(q.MaxSize);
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
    auto updated = c.Run(S(kNodeBeat), Params().Bytes(local.ID).Bytes(*beat).Int(OrderKey(now)));
    if (!updated) return std::unexpected(updated.error());
    if (updated->Affected() == 0) {
      if (auto added = c.Run(S(kNodeAdd), *params); !added) return std::unexpected(added.error());
    }
    if (grace > 0) return Done(c.Run(S(kNodeExpire), Params().Int(OrderKey(now.Add(-grace)))));
    return {};
  });
}

void PostgresStorage::KeepNodeAlive(const models::Node& local) {
  impl_->heartbeat = std::jthread([this, local](std::stop_token stop) {
    std::mutex mu;
    std::condition_variable_any cv;
    while (!stop.stop_requested()) {
      std::unique_lock lock(mu);
      if (cv.wait_for(lock, stop, impl_->options.heartbeat_interval, [] { return false; })) break;
      if (stop.stop_requested()) break;
      lock.unlock();
      (void)Heartbeat(local);  // a failed refresh is made good by the next one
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
// when missing; refused whole when its identifier is held.
Status PutMessage(pg::Connection& c, const Params& params) {
  auto rows = c.Run(S(kMessageEnqueue), params);
  if (!rows) return std::unexpected(rows.error());
  if (rows->Affected() == 0) return base::Fail(ErrMessageAlreadyExists);
  return {};
}

}  // namespace

void PostgresStorage::EnqueueMessage(std::string_view queue, const models::Message& message,
                                     Completion<void> done) {
  auto params = MessageParams(queue, message);
  if (!params) return done(std::unexpected(params.error()));
  impl_->Async<void>(
      std::string(queue),
      [params = std::move(*params)](pg::Connection& c) { return PutMessage(c, params); },
      std::move(done));
}

Status PostgresStorage::EnqueueMessage(std::string_view queue, const models::Message& message) {
  return Await<void>(
      [&](Completion<void> done) { EnqueueMessage(queue, message, std::move(done)); });
}

Status PostgresStorage::RequeueMessage(std::string_view queue, const models::Message& message) {
  return EnqueueMessage(queue, message);
}

void PostgresStorage::DequeueMessage(std::string_view queue, Completion<models::Message> done) {
  const base::Instant now = base::Now();
  auto when = Text(now);
  if (!when) return done(std::unexpected(when.error()));
  impl_->Async<models::Message>(
      std::string(queue),
      [impl = impl_.get(), queue = std::string(queue), now_key = OrderKey(now),
       when = std::move(*when)](pg::Connection& c) -> Result<models::Message> {
        // From this node's bound first; what it finds nothing past is
        // looked for from the head, so an answer of "nothing" never comes
        // from the bound.
        int64_t from = impl->heads.From(queue);
        while (true) {
          auto rows =
              c.Run(S(kMessageDequeue), Params().Bytes(queue).Int(now_key).Bytes(when).Int(from));
          if (!rows) return std::unexpected(rows.error());
          if (rows->size() > 0) {
            impl->heads.Took(queue, rows->Int(0, 10));
            return ReadMessage(*rows, 0);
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
  return Await<models::Message>(
      [&](Completion<models::Message> done) { DequeueMessage(queue, std::move(done)); });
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
  std::vector<Params> all;
  all.reserve(messages.size());
  for (const auto& m : messages) {
    auto params = MessageParams(queue, m);
    if (!params) return done(std::unexpected(params.error()));
    all.push_back(std::move(*params));
  }
  impl_->Async<void>(
      std::string(queue),
      [all = std::move(all)](pg::Connection& c) -> Status {
        return InTransaction<void>(c, [&]() -> Status {
          for (const auto& params : all) {
            if (auto put = PutMessage(c, params); !put) return put;
          }
          return {};
        });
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
      [impl = impl_.get(), queue = std::string(queue), ids = std::move(ids)](pg::Connection& c) {
        return InTransaction<int64_t>(c, [&]() -> Result<int64_t> {
          auto exists = c.Run(S(kQueueExists), Params().Bytes(queue));
          if (!exists) return std::unexpected(exists.error());
          if (exists->size() == 0) return base::Fail(ErrQueueNotFound);
          // Redriven messages may lie before the bound.
          impl->heads.Forget(queue);
          if (ids.empty()) {
            auto rows = c.Run(S(kRedriveAll), Params().Bytes(queue));
            if (!rows) return std::unexpected(rows.error());
            return rows->Affected();
          }
          int64_t n = 0;
          for (const auto& id : ids) {
            auto rows = c.Run(S(kRedriveOne), Params().Bytes(queue).Bytes(id));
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
  return impl_->Blocking<std::vector<models::Message>>(
      [&](pg::Connection& c) -> Result<std::vector<models::Message>> {
        auto exists = c.Run(S(kQueueExists), Params().Bytes(queue));
        if (!exists) return std::unexpected(exists.error());
        if (exists->size() == 0) return base::Fail(ErrQueueNotFound);
        auto rows = c.Run(S(PageStatement(page.state, !page.after.empty())),
                          Params().Bytes(queue).Bytes(page.after).Int(limit));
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
    return MessageStateCounts{rows->Int(0, 0), rows->Int(0, 1), rows->Int(0, 2), rows->Int(0, 3)};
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

// --- Holds, delays, delivery limits and dead letters: not built yet ---

void PostgresStorage::DequeueMessage(std::string_view, const DeliveryOptions&,
                                     Completion<models::Message> done) {
  done(base::Fail("not implemented"));
}
void PostgresStorage::SetQueueSettings(std::string_view, const models::QueueSettings&,
                                       Completion<models::Queue> done) {
  done(base::Fail("not implemented"));
}
void PostgresStorage::ExtendHold(std::string_view, std::string_view, std::chrono::milliseconds,
                                 Completion<models::Message> done) {
  done(base::Fail("not implemented"));
}
void PostgresStorage::ReleaseHold(std::string_view, std::string_view,
                                  Completion<models::Message> done) {
  done(base::Fail("not implemented"));
}
void PostgresStorage::SettleDue(std::string_view, Completion<Settled> done) {
  done(base::Fail("not implemented"));
}
void PostgresStorage::SetDueListener(DueListener) {}

}  // namespace storage
