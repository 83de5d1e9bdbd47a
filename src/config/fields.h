#pragma once

// The one list of section and field keys that every reader walks. Internal to
// the config library.

#include <string>
#include <string_view>

#include "base/error.h"
#include "config/config.h"

namespace config::internal {

// Calls f(key, field) for each field of a section, in field order. Field
// types: std::string, int64_t, bool, Duration, std::vector<std::string>.
template <typename F>
void forEachField(LogConfig& c, F&& f) {
  f("level", c.Level);
  f("format", c.Format);
  f("output", c.Output);
  f("filename", c.Filename);
  f("max_size", c.MaxSize);
  f("max_backups", c.MaxBackups);
  f("max_age", c.MaxAge);
  f("compress", c.Compress);
}

template <typename F>
void forEachField(ServerConfig& c, F&& f) {
  f("host", c.Host);
  f("port", c.Port);
  f("read_timeout", c.ReadTimeout);
  f("write_timeout", c.WriteTimeout);
  f("idle_timeout", c.IdleTimeout);
  f("shutdown_timeout", c.ShutdownTimeout);
  f("enable_cors", c.EnableCORS);
  f("max_connections_per_address", c.MaxConnectionsPerAddress);
  f("io_threads", c.IoThreads);
}

template <typename F>
void forEachField(StorageConfig& c, F&& f) {
  f("type", c.Type);
  f("path", c.Path);
  f("sync_writes", c.SyncWrites);
  f("value_threshold", c.ValueThreshold);
  f("mem_table_size", c.MemTableSize);
  f("num_mem_tables", c.NumMemTables);
  f("dsn", c.Dsn);
  f("pool_size", c.PoolSize);
  f("statement_timeout", c.StatementTimeout);
  f("lock_timeout", c.LockTimeout);
  f("idle_in_transaction_timeout", c.IdleInTransactionTimeout);
  f("pool_timeout", c.PoolTimeout);
}

template <typename F>
void forEachField(NodeConfig& c, F&& f) {
  f("id", c.ID);
  f("host", c.Host);
  f("port", c.Port);
  f("advertise_addr", c.AdvertiseAddr);
  f("heartbeat_interval", c.HeartbeatInterval);
  f("heartbeat_timeout", c.HeartbeatTimeout);
  f("seed_nodes", c.SeedNodes);
  f("enable_cluster", c.EnableCluster);
}

template <typename F>
void forEachField(SecurityConfig& c, F&& f) {
  f("enable_auth", c.EnableAuth);
  f("api_keys", c.APIKeys);
  f("jwt_secret", c.JWTSecret);
  f("jwt_expire", c.JWTExpire);
  f("enable_rate_limit", c.EnableRateLimit);
  f("rate_limit", c.RateLimit);
  f("manage_api_keys", c.ManageAPIKeys);
}

template <typename F>
void forEachField(AuthConfig& c, F&& f) {
  f("admin_username", c.AdminUsername);
  f("admin_password", c.AdminPassword);
  f("admin_role", c.AdminRole);
}

template <typename F>
void forEachField(MetricsConfig& c, F&& f) {
  f("address", c.Address);
}

// Calls f(key, section) for each section, in the order log, server, storage,
// node, security, auth, metrics.
template <typename F>
void forEachSection(Config& c, F&& f) {
  f("log", c.Log);
  f("server", c.Server);
  f("storage", c.Storage);
  f("node", c.Node);
  f("security", c.Security);
  f("auth", c.Auth);
  f("metrics", c.Metrics);
}

// Clears the generated-secret flags of `cfg` where a reader has replaced the
// value that `defaults` generated.
void settleGeneratedSecrets(const Config& defaults, Config& cfg);

// The whole file at `path`, or "open <path>: <reason>" / "read <path>:
// <reason>"; files over kMaxConfigSize are refused.
[[nodiscard]] base::Result<std::string> readFile(std::string_view path);

// Refuses a text over kMaxConfigSize.
[[nodiscard]] base::Status checkSize(std::string_view text);

}  // namespace config::internal
