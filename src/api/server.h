#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "auth/api_keys.h"
#include "base/error.h"
#include "config/config.h"

namespace auth {
class AuthManager;
}
namespace core {
class MessageEngine;
}
namespace node {
class Manager;
}
namespace storage {
class Storage;
}
namespace http {
class Context;
}
namespace metrics {
class Metrics;
struct Sources;
}  // namespace metrics

namespace api {

// The settings handed to the server.
struct AppConfig {
  std::string Host;
  int64_t Port = 0;
  // Whether the token gate stands in front of the API and the pages.
  bool EnableAuth = true;
  // Never read by the server: the account manager keeps its own copies.
  std::string JWTSecret;
  int64_t JWTExpire = 0;
  // "host:port" of the listener that serves only /metrics, /livez and
  // /readyz, without a token; empty: none.
  std::string MetricsAddress;
  // Keys that pass the token gate as their name and role, given as
  // "Authorization: Bearer <key>" or "X-API-Key: <key>". Empty: the gate
  // knows access tokens only, and both headers mean what they did before.
  std::vector<auth::ApiKey> APIKeys;
  // With EnableRateLimit, each client (the token's user, the key, or the
  // client address for requests with neither) may make RateLimit requests
  // per second, in bursts of as many, on the routes behind the gate and on
  // the login; beyond that the answer is 429 with Retry-After.
  bool EnableRateLimit = false;
  int64_t RateLimit = 1000;
  // Administrators may make, list and revoke keys at run time
  // (/api/v1/keys); those keys are kept, hashed, in the store and looked up
  // there at every use, so a revoked key is refused at once by every server
  // sharing the store.
  bool ManageAPIKeys = false;
  // What administrators are shown as the running settings
  // (GET /api/v1/config): every key with its value, secrets masked, and
  // where the settings came from (a file's path, or the built-in defaults).
  std::vector<config::ShownSetting> Settings;
  std::string SettingsSource;
};

// Settings of the running process that the configuration does not carry.
struct ServerOptions {
  // Where "templates/*.html" and "static/" are read from.
  std::string web_dir = "./web";
  // Threads reading requests and running the store's routes; see
  // http::ServerOptions::io_threads.
  int io_threads = 1;
  // Open connections one client address may hold (0: no limit); see
  // http::ServerOptions::max_connections_per_address.
  size_t max_connections_per_address = 1000;
  // Test builds only: registers GET /__test/panic, a handler that throws.
  bool test_routes = false;
  // The local node's ID and how old a heartbeat may be for its node to
  // count as live: on a store other processes share, the history sums this
  // process's own totals and those every other live node publishes with
  // its heartbeat (metrics::PublishedTotals).
  std::string node_id;
  std::chrono::nanoseconds node_timeout{0};
  // How often the history of GET /api/v1/stats/history is sampled. Tests
  // only shorten it; the server always samples every five seconds.
  std::chrono::milliseconds history_interval{5000};
  // The figures GET /metrics serves, borrowed (it must outlive the server);
  // null: the server keeps figures of its own over StoreSources(store),
  // which then count no messages (only an engine given them does).
  metrics::Metrics* metrics = nullptr;

  // The files the page templates are read from ("<web_dir>/templates/*.html").
  std::string TemplatePattern() const { return web_dir + "/templates/*.html"; }
};

// What the figures read from the store at scrape time: each queue's held
// messages from its record's MessageCount, its messages in flight and
// exhausted from its counts by state, and the store's commit figures.
// `store` is borrowed and must outlive every scrape.
metrics::Sources StoreSources(storage::Storage& store);

// The Parvox HTTP interface: the route table with its gates, the handlers of
// the JSON API and the console pages, over the generic http layer.
//
// Lifecycle: made by NewServer (routes, middleware and templates in place),
// started once and stopped once. Decides nothing about the process: a
// failure to make or start it is returned to the caller.
//
// Ownership: borrows the engine, the node registry, the account manager and
// the store (asked by /readyz whether it takes writes); they must outlive the
// server and every request it still runs.
class Server {
 public:
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Logs "API server starting" and serves in the background. Fails when the
  // listen address cannot be bound (or its port is out of range).
  [[nodiscard]] base::Status Start();
  // With a MetricsAddress, logs "Metrics server starting" and serves the
  // metrics listener in the background; without one does nothing. Fails when
  // the address cannot be read or bound.
  [[nodiscard]] base::Status StartMetrics();
  // From now on /readyz answers 503 "shutting down". Stops accepting, closes
  // idle connections and waits up to 30 seconds for requests in progress
  // ("API server shutdown error" when they outlast it); then stops the
  // metrics listener, which answers its probes until then.
  [[nodiscard]] base::Status Stop();
  // The port listened on, once started (useful with port 0).
  uint16_t Port() const;
  // The metrics listener's port, once started; 0 without one.
  uint16_t MetricsPort() const;

 private:
  struct Impl;
  Server(AppConfig config, core::MessageEngine& engine, node::Manager& nodes,
         auth::AuthManager& accounts, storage::Storage& store, ServerOptions options);
  friend base::Result<std::unique_ptr<Server>> NewServer(
      AppConfig config, core::MessageEngine& engine, node::Manager& nodes,
      auth::AuthManager& accounts, storage::Storage& store, ServerOptions options);
  std::unique_ptr<Impl> impl_;
};

// The server with its routes in place. Fails with the template loader's
// error when the page templates (options.TemplatePattern()) cannot be read
// or parsed.
[[nodiscard]] base::Result<std::unique_ptr<Server>> NewServer(
    AppConfig config, core::MessageEngine& engine, node::Manager& nodes,
    auth::AuthManager& accounts, storage::Storage& store, ServerOptions options = {});

}  // namespace api
