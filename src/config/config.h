#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace config {

// Durations are signed 64-bit counts of nanoseconds, held as
// std::chrono::nanoseconds throughout (its count is an int64_t here).
using Duration = std::chrono::nanoseconds;

// The process settings. Each section's key, in INI, YAML and JSON alike, is
// the lower-snake-case name in the comment beside it; field order is the
// order of the keys in config.example.ini. Many keys are read and kept but
// act on nothing; config.example.ini says which.
struct LogConfig {
  std::string Level = "info";           // level
  std::string Format = "text";          // format
  std::string Output = "stdout";        // output
  std::string Filename = "parvox.log";  // filename
  int64_t MaxSize = 100;                // max_size
  int64_t MaxBackups = 3;               // max_backups
  int64_t MaxAge = 28;                  // max_age
  bool Compress = true;                 // compress

  friend bool operator==(const LogConfig&, const LogConfig&) = default;
};

struct ServerConfig {
  std::string Host = "0.0.0.0";                         // host
  int64_t Port = 9700;                                  // port
  Duration ReadTimeout = std::chrono::seconds(30);      // read_timeout
  Duration WriteTimeout = std::chrono::seconds(30);     // write_timeout
  Duration IdleTimeout = std::chrono::seconds(60);      // idle_timeout
  Duration ShutdownTimeout = std::chrono::seconds(30);  // shutdown_timeout
  bool EnableCORS = true;                               // enable_cors
  // Open connections one client address may hold; 0 or less sets no limit.
  int64_t MaxConnectionsPerAddress = 1000;  // max_connections_per_address
  // Threads that read requests, run the store's operations and write the
  // answers; 0: IoThreadsFor picks.
  int64_t IoThreads = 0;  // io_threads

  friend bool operator==(const ServerConfig&, const ServerConfig&) = default;
};

struct StorageConfig {
  std::string Type = "badger";       // type: "memory", "badger" or "postgres"
  std::string Path = "./data";       // path
  bool SyncWrites = true;            // sync_writes
  int64_t ValueThreshold = 1048576;  // value_threshold
  int64_t MemTableSize = 67108864;   // mem_table_size
  int64_t NumMemTables = 5;          // num_mem_tables
  // The PostgreSQL store: a libpq connection string or URI, and how many
  // connections each process keeps.
  std::string Dsn;        // dsn
  int64_t PoolSize = 16;  // pool_size
  // How long the PostgreSQL store lets one thing wait, so that a lock held
  // elsewhere or a database that stops answering cannot hold up a node: a
  // statement, a row lock, a transaction left open, and an operation for a
  // free connection (beyond that it is refused as busy). Zero sets no limit
  // on the first three; the last must be positive.
  Duration StatementTimeout = std::chrono::seconds(30);          // statement_timeout
  Duration LockTimeout = std::chrono::seconds(5);                // lock_timeout
  Duration IdleInTransactionTimeout = std::chrono::seconds(60);  // idle_in_transaction_timeout
  Duration PoolTimeout = std::chrono::seconds(5);                // pool_timeout

  friend bool operator==(const StorageConfig&, const StorageConfig&) = default;
};

struct NodeConfig {
  std::string ID;                                        // id
  std::string Host;                                      // host (DefaultConfig: the host name)
  int64_t Port = 9701;                                   // port
  std::string AdvertiseAddr;                             // advertise_addr
  Duration HeartbeatInterval = std::chrono::seconds(5);  // heartbeat_interval
  Duration HeartbeatTimeout = std::chrono::seconds(15);  // heartbeat_timeout
  std::vector<std::string> SeedNodes;                    // seed_nodes
  bool EnableCluster = false;                            // enable_cluster

  friend bool operator==(const NodeConfig&, const NodeConfig&) = default;
};

struct SecurityConfig {
  bool EnableAuth = true;            // enable_auth
  std::vector<std::string> APIKeys;  // api_keys
  std::string JWTSecret;             // jwt_secret (DefaultConfig: a generated key)
  int64_t JWTExpire = 86400;         // jwt_expire, in seconds
  bool EnableRateLimit = false;      // enable_rate_limit
  int64_t RateLimit = 1000;          // rate_limit
  // Whether administrators may make and revoke API keys at run time
  // (/api/v1/keys); such keys are kept, hashed, in the store.
  bool ManageAPIKeys = false;  // manage_api_keys

  friend bool operator==(const SecurityConfig&, const SecurityConfig&) = default;
};

struct AuthConfig {
  std::string AdminUsername = "admin";  // admin_username
  std::string AdminPassword;            // admin_password (DefaultConfig: a generated password)
  std::string AdminRole = "admin";      // admin_role

  friend bool operator==(const AuthConfig&, const AuthConfig&) = default;
};

struct MetricsConfig {
  // "host:port" of a listener that serves only the figures and the probes,
  // without a token ("[::1]:9702" for IPv6, ":9702" for every interface);
  // empty: no such listener. The API port serves them either way.
  std::string Address;  // address

  friend bool operator==(const MetricsConfig&, const MetricsConfig&) = default;
};

struct Config {
  LogConfig Log;            // log
  ServerConfig Server;      // server
  StorageConfig Storage;    // storage
  NodeConfig Node;          // node
  SecurityConfig Security;  // security
  AuthConfig Auth;          // auth
  MetricsConfig Metrics;    // metrics

  // Not part of any file: true while Security.JWTSecret / Auth.AdminPassword
  // still hold the values DefaultConfig generated for this run, false once a
  // file has set them. Start-up hands a generated password to the operator.
  bool JWTSecretGenerated = false;
  bool AdminPasswordGenerated = false;

  friend bool operator==(const Config&, const Config&) = default;
};

// Length of a generated signing key and of a generated administrator password.
inline constexpr std::size_t kGeneratedSecretLength = 45;
inline constexpr std::size_t kGeneratedPasswordLength = 16;

// The built-in configuration. Node.Host is the host name the operating
// system reports at each call (empty when it cannot be read). Security.JWTSecret
// is a fresh random key of 45 characters and Auth.AdminPassword a fresh random
// password of 16 characters, both drawn from [A-Za-z0-9] by the secure random
// source, and both flagged as generated. Logs nothing. Passes Validate.
Config DefaultConfig();

// Checks, in this order, and reports the first failure:
//   "invalid server port: <port>"          unless 1 <= Server.Port <= 65535
//   "unsupported storage type: <type>"     unless Storage.Type is "memory", "badger" or "postgres"
//   "postgres storage needs a dsn"          for "postgres" with an empty Storage.Dsn
//   "invalid storage pool size: <n>"       for "postgres" unless 1 <= Storage.PoolSize <= 1024
//   "storage timeouts cannot be negative"  for "postgres" with a negative statement, lock or
//                                          idle-in-transaction timeout
//   "storage pool timeout must be positive" for "postgres" unless Storage.PoolTimeout > 0
//   "heartbeat interval must be positive"
//   "heartbeat timeout must be greater than interval"
//   "admin username cannot be empty"
//   "admin password cannot be empty"
[[nodiscard]] base::Status Validate(const Config& cfg);

// Reads a duration text. A text that is a plain decimal integer with an
// optional sign means seconds ("30", "-5"); anything else goes through
// parseDurationText. Fails on an empty text, a missing or unknown unit, and a
// value outside the signed 64-bit range of nanoseconds.
[[nodiscard]] base::Result<Duration> parseDuration(std::string_view text);

// Reads a duration written with units: an optional sign, then one or more
// pairs of a decimal number (optionally with a fraction, "1.5", ".5", "5.")
// and a unit out of ns, us, µs (U+00B5), μs (U+03BC), ms, s, m, h, as in
// "30s", "1.5h", "2h45m"; "0" alone (with an optional sign) is zero. A bare
// number other than 0 fails with a missing unit.
[[nodiscard]] base::Result<Duration> parseDurationText(std::string_view text);

// Loads the configuration from `path`, choosing the reader by the extension
// (the text from the last "." after the last "/" or "\", compared
// case-sensitively): .ini, .cfg, .conf -> INI; .yaml, .yml -> YAML; .json ->
// JSON; anything else fails with "unsupported config file format: <ext>".
// An empty `path` takes the first of config.ini, config.yaml, config.yml,
// config.json, ./config/config.ini, ./config/config.yaml,
// ./config/config.json that exists, or DefaultConfig when none does.
[[nodiscard]] base::Result<Config> LoadConfig(std::string_view path);

// The file readers. Each starts from DefaultConfig and overwrites what the
// file states. Errors, with the underlying error attached as the cause:
//   INI:  "read ini config error: <cause>" (file unreadable or unparsable)
//   YAML: "read config file error: <cause>", "parse yaml config error: <cause>"
//   JSON: "read config file error: <cause>", "parse json config error: <cause>"
[[nodiscard]] base::Result<Config> LoadConfigFromINI(std::string_view path);
[[nodiscard]] base::Result<Config> LoadConfigFromYAML(std::string_view path);
[[nodiscard]] base::Result<Config> LoadConfigFromJSON(std::string_view path);

// The same readers over a text already in memory, with the same results and
// error texts as the file readers after the file has been read.
//
// INI is tolerant: only a malformed line fails it, and its error names the
// line by number, never by content. A duration value parseDuration cannot
// read, like an unreadable integer or boolean, leaves the default in place.
[[nodiscard]] base::Result<Config> ParseINI(std::string_view text);
// YAML: exact key names; durations as texts with units ("30s", a bare number
// fails); a key repeated in one mapping fails; an empty document gives the
// defaults; a fraction for an integer key is cut to its whole part.
[[nodiscard]] base::Result<Config> ParseYAML(std::string_view text);
// JSON: the exact key, else one equal without regard to ASCII case;
// durations as integer nanoseconds; the last of repeated keys counts; an
// empty text fails; a fraction for an integer key fails.
[[nodiscard]] base::Result<Config> ParseJSON(std::string_view text);

// One setting of the running process, as operators are shown it.
struct ShownSetting {
  std::string section;
  std::string key;
  // As a file would state it (durations with units, lists joined by commas),
  // with every secret masked.
  std::string value;
  // What the running server does with the key; empty: it is read and kept
  // but acts on nothing.
  std::string acts_on;

  friend bool operator==(const ShownSetting&, const ShownSetting&) = default;
};

// The most server.io_threads may ask for, and the most its default (0)
// takes: one per hardware thread.
inline constexpr int64_t kMaxIoThreads = 256;
inline constexpr int kMaxDefaultIoThreads = 16;
// The I/O threads `io_threads` gives on a machine with `hardware` threads
// (0: unknown, taken as 1).
inline int IoThreadsFor(int64_t io_threads, unsigned hardware) {
  if (io_threads > 0) return static_cast<int>(io_threads);
  return static_cast<int>(std::clamp<unsigned>(hardware, 1, kMaxDefaultIoThreads));
}

// What a masked secret is shown as.
inline constexpr std::string_view kMasked = "***";

// Every key of `cfg` in file order (sections log, server, storage, node,
// security, auth, metrics). jwt_secret and admin_password show as "***"
// when set; each api_keys entry keeps its name and role ("ingest:user:***");
// a non-empty dsn goes through `mask_dsn` (null: shown as "***" whole).
std::vector<ShownSetting> ShowSettings(const Config& cfg,
                                       std::string (*mask_dsn)(std::string_view) = nullptr);

// Files and texts larger than this (1 MiB, some hundred times a full
// configuration) are refused by every reader: the file with "read <path>:
// file is larger than 1048576 bytes", the text with "config text is larger
// than 1048576 bytes", each under the reader's error text.
inline constexpr std::size_t kMaxConfigSize = 1024 * 1024;

}  // namespace config
