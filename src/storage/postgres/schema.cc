#include "storage/postgres/schema.h"

#include <fmt/format.h>

#include <algorithm>
#include <string>

namespace storage::pg {

namespace {

// The key of the advisory lock that lets one node at a time migrate: the
// same constant in every Parvox build.
constexpr int64_t kMigrationLock = 0x7061727678'01;

// Every text a client gives (names, identifiers, content, statuses) is bytea:
// any bytes are kept as they are, and bytea orders by bytes, as the
// key-value store orders its keys. Instants are their RFC 3339 text, which
// keeps the nanoseconds and the zone offset a record was written with.
//
// A message's counts by state are kept as it goes, in message_counts: one
// row per queue and backend slot (the backend's process id modulo 64), so
// concurrent writers to one queue seldom touch the same row. A trigger on
// messages keeps them, unless the transaction set parvox.bulk (deleting a
// whole queue's messages, whose counts go with them).
constexpr const char* kMigration1 = R"sql(
CREATE TABLE queues (
  name bytea PRIMARY KEY,
  producers int8 NOT NULL,
  consumers int8 NOT NULL,
  created_at text NOT NULL,
  max_size int8 NOT NULL
);

CREATE TABLE messages (
  id bytea PRIMARY KEY,
  queue bytea NOT NULL REFERENCES queues (name) ON DELETE CASCADE,
  queue_field bytea NOT NULL,
  content bytea NOT NULL,
  created_at text NOT NULL,
  status bytea NOT NULL,
  deliveries int8 NOT NULL,
  max_deliveries int8 NOT NULL,
  expire_at text,
  expire_ns int8,
  last_delivered_at text NOT NULL,
  acknowledged_at text NOT NULL
);
CREATE INDEX messages_by_queue ON messages (queue, id);
-- The next deliverable message of a queue is the first entry of this index.
CREATE INDEX messages_deliverable ON messages (queue, id)
  WHERE status IN ('pending'::bytea, 'delivered'::bytea) AND deliveries < max_deliveries;
CREATE INDEX messages_exhausted ON messages (queue, id) WHERE deliveries >= max_deliveries;

CREATE TABLE message_counts (
  queue bytea NOT NULL,
  slot int4 NOT NULL,
  held int8 NOT NULL,
  pending int8 NOT NULL,
  delivered int8 NOT NULL,
  exhausted int8 NOT NULL,
  PRIMARY KEY (queue, slot)
);

-- 0 other, 1 pending, 2 delivered, 3 exhausted (whatever the status).
CREATE FUNCTION message_state(status bytea, deliveries int8, max_deliveries int8)
RETURNS int4 LANGUAGE sql IMMUTABLE AS $$
  SELECT CASE WHEN deliveries >= max_deliveries THEN 3
              WHEN status = 'pending'::bytea THEN 1
              WHEN status = 'delivered'::bytea THEN 2
              ELSE 0 END
$$;

CREATE FUNCTION count_message(q bytea, state int4, sign int8)
RETURNS void LANGUAGE sql AS $$
  INSERT INTO message_counts AS c (queue, slot, held, pending, delivered, exhausted)
  VALUES (q, pg_backend_pid() % 64, sign,
          CASE WHEN state = 1 THEN sign ELSE 0 END,
          CASE WHEN state = 2 THEN sign ELSE 0 END,
          CASE WHEN state = 3 THEN sign ELSE 0 END)
  ON CONFLICT (queue, slot) DO UPDATE SET
    held = c.held + EXCLUDED.held,
    pending = c.pending + EXCLUDED.pending,
    delivered = c.delivered + EXCLUDED.delivered,
    exhausted = c.exhausted + EXCLUDED.exhausted
$$;

CREATE FUNCTION messages_counted() RETURNS trigger LANGUAGE plpgsql AS $$
DECLARE
  old_state int4;
  new_state int4;
BEGIN
  IF current_setting('parvox.bulk', true) = 'on' THEN
    RETURN NULL;
  END IF;
  IF TG_OP = 'INSERT' THEN
    PERFORM count_message(NEW.queue, message_state(NEW.status, NEW.deliveries, NEW.max_deliveries), 1);
  ELSIF TG_OP = 'DELETE' THEN
    PERFORM count_message(OLD.queue, message_state(OLD.status, OLD.deliveries, OLD.max_deliveries), -1);
  ELSE
    old_state := message_state(OLD.status, OLD.deliveries, OLD.max_deliveries);
    new_state := message_state(NEW.status, NEW.deliveries, NEW.max_deliveries);
    IF OLD.queue = NEW.queue AND old_state = new_state THEN
      RETURN NULL;
    END IF;
    PERFORM count_message(OLD.queue, old_state, -1);
    PERFORM count_message(NEW.queue, new_state, 1);
  END IF;
  RETURN NULL;
END
$$;

CREATE TRIGGER messages_counted AFTER INSERT OR UPDATE OR DELETE ON messages
  FOR EACH ROW EXECUTE FUNCTION messages_counted();

CREATE TABLE nodes (
  id bytea PRIMARY KEY,
  address bytea NOT NULL,
  host bytea NOT NULL,
  port int8 NOT NULL,
  status bytea NOT NULL,
  last_heartbeat text NOT NULL,
  heartbeat_ns int8 NOT NULL,
  joined_at text NOT NULL,
  metadata bytea NOT NULL
);

CREATE TABLE users (
  username bytea PRIMARY KEY,
  password_hash bytea NOT NULL,
  role bytea NOT NULL,
  created_at text NOT NULL,
  updated_at text NOT NULL,
  last_login_at text
);

CREATE TABLE settings (
  id int4 PRIMARY KEY CHECK (id = 1),
  jwt_secret bytea NOT NULL,
  jwt_expire int8 NOT NULL,
  port int8 NOT NULL,
  enable_auth bool NOT NULL,
  updated_at text NOT NULL
);

-- Secrets every node must share, such as a generated token signing key.
CREATE TABLE shared_secrets (
  name text PRIMARY KEY,
  value bytea NOT NULL
);
)sql";

// Delivery follows the order in which the database took the messages, a
// sequence of its own, not the identifiers, which begin with the clock of
// the node that made them: a node whose clock runs ahead, or a clock that
// is stepped, would otherwise reorder delivery. Messages held before keep
// their identifier order. The head of a queue is the first entry of
// messages_deliverable by (queue, seq).
//
// Deliveries and acknowledgements leave dead index entries behind at the
// head of a busy queue; per-table autovacuum settings clean them up after a
// few thousand changes, whatever the table's size, so a backlog in one queue
// does not postpone the cleanup of another.
constexpr const char* kMigration2 = R"sql(
SELECT set_config('parvox.bulk', 'on', true);
CREATE SEQUENCE messages_seq AS int8;
ALTER TABLE messages ADD COLUMN seq int8;
UPDATE messages m SET seq = o.n
  FROM (SELECT id, row_number() OVER (ORDER BY queue, id) AS n FROM messages) o
  WHERE m.id = o.id;
SELECT setval('messages_seq', COALESCE((SELECT max(seq) FROM messages), 0) + 1, false);
ALTER TABLE messages ALTER COLUMN seq SET DEFAULT nextval('messages_seq'),
  ALTER COLUMN seq SET NOT NULL;
ALTER SEQUENCE messages_seq OWNED BY messages.seq;
DROP INDEX messages_deliverable;
CREATE INDEX messages_deliverable ON messages (queue, seq)
  WHERE status IN ('pending'::bytea, 'delivered'::bytea) AND deliveries < max_deliveries;
ALTER TABLE messages SET (autovacuum_vacuum_scale_factor = 0, autovacuum_vacuum_threshold = 2000,
  autovacuum_vacuum_cost_delay = 1, autovacuum_analyze_scale_factor = 0,
  autovacuum_analyze_threshold = 2000);
ALTER TABLE message_counts SET (autovacuum_vacuum_scale_factor = 0,
  autovacuum_vacuum_threshold = 2000, autovacuum_vacuum_cost_delay = 1);
)sql";

// API keys made at run time: the key's SHA-256, never the key.
constexpr const char* kMigration3 = R"sql(
CREATE TABLE IF NOT EXISTS api_keys (
  name bytea PRIMARY KEY,
  role bytea NOT NULL,
  hash bytea NOT NULL UNIQUE,
  created_at text NOT NULL,
  last_used_at text
);
)sql";

// Queue settings, holds, delays and dead letters. A queue's settings are
// four columns of its row (all zero or empty: none). A message gets the
// instant it is not handed out before (available_ns orders it, saturated as
// expire_ns is; available_at is its exact text when the store was given
// one, otherwise the instant is available_ns in the zone of available_off
// seconds) and, once dead-lettered, where it came from.
//
// `waiting` is set on a message whose AvailableAt lay ahead when it was
// written and stays set until SettleDue (or a release, or a delivery) ends
// it: the counts trigger counts such a message as on hold (status
// "delivered") or delayed (status "pending"), so the counts change exactly
// once per hold, when it is settled. A waiting message is not in
// messages_deliverable; its hold end is found through messages_waiting,
// which holds only messages not yet settled, so a queue whose head is held
// costs a delivery nothing to step over. Rows of before have none of this
// and count, and deliver, as they did.
constexpr const char* kMigration4 = R"sql(
ALTER TABLE queues ADD COLUMN hold_ms int8 NOT NULL DEFAULT 0,
  ADD COLUMN max_deliveries int8 NOT NULL DEFAULT 0,
  ADD COLUMN dead_letter bytea NOT NULL DEFAULT ''::bytea,
  ADD COLUMN delay_ms int8 NOT NULL DEFAULT 0;
ALTER TABLE messages ADD COLUMN available_at text,
  ADD COLUMN available_ns int8,
  ADD COLUMN available_off int8 NOT NULL DEFAULT 0,
  ADD COLUMN waiting bool NOT NULL DEFAULT false,
  ADD COLUMN origin_queue bytea NOT NULL DEFAULT ''::bytea,
  ADD COLUMN origin_deliveries int8 NOT NULL DEFAULT 0;
ALTER TABLE message_counts ADD COLUMN on_hold int8 NOT NULL DEFAULT 0,
  ADD COLUMN delayed int8 NOT NULL DEFAULT 0;

DROP INDEX messages_deliverable;
CREATE INDEX messages_deliverable ON messages (queue, seq)
  WHERE status IN ('pending'::bytea, 'delivered'::bytea) AND deliveries < max_deliveries
    AND NOT waiting;
CREATE INDEX messages_waiting ON messages (queue, available_ns) WHERE waiting;

-- 0 other, 1 pending, 2 delivered, 3 exhausted (whatever the status),
-- 4 on hold, 5 delayed.
CREATE FUNCTION message_state(status bytea, deliveries int8, max_deliveries int8, waiting bool)
RETURNS int4 LANGUAGE sql IMMUTABLE AS $$
  SELECT CASE WHEN waiting AND status = 'delivered'::bytea THEN 4
              WHEN waiting AND status = 'pending'::bytea THEN 5
              WHEN deliveries >= max_deliveries THEN 3
              WHEN status = 'pending'::bytea THEN 1
              WHEN status = 'delivered'::bytea THEN 2
              ELSE 0 END
$$;

CREATE OR REPLACE FUNCTION count_message(q bytea, state int4, sign int8)
RETURNS void LANGUAGE sql AS $$
  INSERT INTO message_counts AS c (queue, slot, held, pending, delivered, exhausted, on_hold,
                                   delayed)
  VALUES (q, pg_backend_pid() % 64, sign,
          CASE WHEN state = 1 THEN sign ELSE 0 END,
          CASE WHEN state = 2 THEN sign ELSE 0 END,
          CASE WHEN state = 3 THEN sign ELSE 0 END,
          CASE WHEN state = 4 THEN sign ELSE 0 END,
          CASE WHEN state = 5 THEN sign ELSE 0 END)
  ON CONFLICT (queue, slot) DO UPDATE SET
    held = c.held + EXCLUDED.held,
    pending = c.pending + EXCLUDED.pending,
    delivered = c.delivered + EXCLUDED.delivered,
    exhausted = c.exhausted + EXCLUDED.exhausted,
    on_hold = c.on_hold + EXCLUDED.on_hold,
    delayed = c.delayed + EXCLUDED.delayed
$$;

CREATE OR REPLACE FUNCTION messages_counted() RETURNS trigger LANGUAGE plpgsql AS $$
DECLARE
  old_state int4;
  new_state int4;
BEGIN
  IF current_setting('parvox.bulk', true) = 'on' THEN
    RETURN NULL;
  END IF;
  IF TG_OP = 'INSERT' THEN
    PERFORM count_message(NEW.queue,
      message_state(NEW.status, NEW.deliveries, NEW.max_deliveries, NEW.waiting), 1);
  ELSIF TG_OP = 'DELETE' THEN
    PERFORM count_message(OLD.queue,
      message_state(OLD.status, OLD.deliveries, OLD.max_deliveries, OLD.waiting), -1);
  ELSE
    old_state := message_state(OLD.status, OLD.deliveries, OLD.max_deliveries, OLD.waiting);
    new_state := message_state(NEW.status, NEW.deliveries, NEW.max_deliveries, NEW.waiting);
    IF OLD.queue = NEW.queue AND old_state = new_state THEN
      RETURN NULL;
    END IF;
    PERFORM count_message(OLD.queue, old_state, -1);
    PERFORM count_message(NEW.queue, new_state, 1);
  END IF;
  RETURN NULL;
END
$$;
DROP FUNCTION message_state(bytea, int8, int8);
)sql";

// Migration n takes the schema from version n - 1 to n.
constexpr const char* kMigrations[] = {kMigration1, kMigration2, kMigration3, kMigration4};
static_assert(std::size(kMigrations) == kSchemaVersion);

}  // namespace

Status Migrate(Connection& conn) { return MigrateTo(conn, kSchemaVersion); }

Status MigrateTo(Connection& conn, int64_t target) {
  target = std::clamp<int64_t>(target, 0, kSchemaVersion);
  auto locked = conn.Exec(fmt::format("SELECT pg_advisory_lock({})", kMigrationLock));
  if (!locked) return std::unexpected(locked.error());
  auto migrate = [&]() -> Status {
    auto made = conn.Exec("CREATE TABLE IF NOT EXISTS schema_version (version int8 NOT NULL)");
    if (!made) return std::unexpected(made.error());
    auto current = conn.Query("SELECT COALESCE(max(version), 0)::int8 FROM schema_version");
    if (!current) return std::unexpected(current.error());
    const int64_t have = current->Int(0, 0);
    if (have > kSchemaVersion) {
      return base::Fail(fmt::format("database schema version {} is newer than this server's {}",
                                    have, kSchemaVersion));
    }
    for (int64_t v = have + 1; v <= target; ++v) {
      auto step = [&]() -> Status {
        for (const std::string& sql :
             {std::string("BEGIN"), std::string(kMigrations[v - 1]),
              fmt::format("DELETE FROM schema_version; INSERT INTO schema_version VALUES ({})", v),
              std::string("COMMIT")}) {
          if (auto ran = conn.Exec(sql); !ran) return std::unexpected(ran.error());
        }
        return {};
      }();
      if (!step) {
        (void)conn.Exec("ROLLBACK");
        return base::Fail(Error(fmt::format("migrating the database schema to version {}: {}", v,
                                            step.error().Message()),
                                step.error()));
      }
    }
    return {};
  }();
  (void)conn.Exec(fmt::format("SELECT pg_advisory_unlock({})", kMigrationLock));
  return migrate;
}

}  // namespace storage::pg
