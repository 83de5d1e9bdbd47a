#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "base/error.h"

namespace auth {
class AuthManager;
}
namespace core {
class MessageEngine;
}
namespace node {
class Manager;
}
namespace http {
class Context;
}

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
};

// Settings of the running process that the configuration does not carry.
struct ServerOptions {
  // Where "templates/*.html" and "static/" are read from.
  std::string web_dir = "./web";
  // The store answers without waiting (the in-memory store): its routes run
  // on the I/O threads instead of the worker pool.
  bool store_is_in_memory = false;
  // Open connections one client address may hold (0: no limit); see
  // http::ServerOptions::max_connections_per_address.
  size_t max_connections_per_address = 1000;
  // Test builds only: registers GET /__test/panic, a handler that throws.
  bool test_routes = false;

  // The files the page templates are read from ("<web_dir>/templates/*.html").
  std::string TemplatePattern() const { return web_dir + "/templates/*.html"; }
};

// The Parvox HTTP interface: the route table with its gates, the handlers of
// the JSON API and the console pages, over the generic http layer.
//
// Lifecycle: made by NewServer (routes, middleware and templates in place),
// started once and stopped once. Decides nothing about the process: a
// failure to make or start it is returned to the caller.
//
// Ownership: borrows the engine, the node registry and the account manager;
// they must outlive the server and every request it still runs.
class Server {
 public:
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Logs "API server starting" and serves in the background. Fails when the
  // listen address cannot be bound (or its port is out of range).
  [[nodiscard]] base::Status Start();
  // Stops accepting, closes idle connections and waits up to 30 seconds for
  // requests in progress ("API server shutdown error" when they outlast it).
  [[nodiscard]] base::Status Stop();
  // The port listened on, once started (useful with port 0).
  uint16_t Port() const;

 private:
  struct Impl;
  Server(AppConfig config, core::MessageEngine& engine, node::Manager& nodes,
         auth::AuthManager& accounts, ServerOptions options);
  friend base::Result<std::unique_ptr<Server>> NewServer(AppConfig config,
                                                         core::MessageEngine& engine,
                                                         node::Manager& nodes,
                                                         auth::AuthManager& accounts,
                                                         ServerOptions options);
  std::unique_ptr<Impl> impl_;
};

// The server with its routes in place. Fails with the template loader's
// error when the page templates (options.TemplatePattern()) cannot be read
// or parsed.
[[nodiscard]] base::Result<std::unique_ptr<Server>> NewServer(AppConfig config,
                                                              core::MessageEngine& engine,
                                                              node::Manager& nodes,
                                                              auth::AuthManager& accounts,
                                                              ServerOptions options = {});

}  // namespace api
