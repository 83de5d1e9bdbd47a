#pragma once

// The PostgreSQL store's schema and its migrations. Internal to the storage
// library.

#include "storage/postgres/client.h"

namespace storage::pg {

// The schema version this build writes and reads.
inline constexpr int64_t kSchemaVersion = 4;

// Brings the database's schema up to kSchemaVersion: each migration newer
// than the version recorded in schema_version runs in a transaction of its
// own together with the new version number. Several nodes starting at once
// take turns on an advisory lock, so each migration runs once; running it
// again on an up-to-date database changes nothing. Fails on a database whose
// schema is newer than this build ("database schema version N is newer than
// this server's M").
[[nodiscard]] Status Migrate(Connection& conn);
// The same up to `target` only (at most kSchemaVersion): a database as an
// older build left it, for tests of the migrations.
[[nodiscard]] Status MigrateTo(Connection& conn, int64_t target);

}  // namespace storage::pg
