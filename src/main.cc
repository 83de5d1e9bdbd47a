// The Parvox process: loads its configuration, opens the store, starts the
// services in order, serves until SIGINT or SIGTERM, and stops them in the
// reverse order. SIGHUP reopens the log file (for log rotation) and never
// ends the process. `parvox keygen NAME ROLE` only prints a new API key
// and its configuration entry; `--config FILE` names the configuration,
// `--help` and `--version` print and exit.
#include <fcntl.h>
#include <fmt/format.h>
#include <malloc.h>
#include <netdb.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include "api/server.h"
#include "auth/api_keys.h"
#include "auth/auth.h"
#include "config/config.h"
#include "core/engine.h"
#include "http/server.h"
#include "logger/logger.h"
#include "metrics/history.h"
#include "metrics/metrics.h"
#include "models/models.h"
#include "node/manager.h"
#include "storage/badger/storage.h"
#include "storage/memory_storage.h"
#include "storage/postgres/client.h"
#include "storage/postgres/storage.h"
#include "templates/template.h"
#include "utils/uuid.h"

namespace {

constexpr std::string_view kRule = "========================================";

// Writes `text` to a new file readable by its owner only, replacing what was
// there.
base::Status WriteSecretFile(const std::string& path, std::string_view text) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return base::Fail("open " + path + ": " + std::strerror(errno));
  ::fchmod(fd, 0600);
  std::string line(text);
  line += '\n';
  const bool ok = ::write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size()) &&
                  ::fsync(fd) == 0;
  const int saved = errno;
  ::close(fd);
  if (!ok) return base::Fail("write " + path + ": " + std::strerror(saved));
  return {};
}

// A signing key generated for this run is kept beside the data, so tokens
// outlive a restart of the key-value store: the first start writes it, later
// starts read it back.
std::string KeepSigningKey(const std::string& data_dir, const std::string& generated) {
  const std::string path = (std::filesystem::path(data_dir) / "jwt-secret").string();
  std::string stored;
  if (const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC); fd >= 0) {
    char buf[512];
    const ssize_t n = ::read(fd, buf, sizeof buf);
    ::close(fd);
    if (n > 0) stored.assign(buf, static_cast<size_t>(n));
    while (!stored.empty() && (stored.back() == '\n' || stored.back() == '\r')) stored.pop_back();
  }
  if (!stored.empty()) return stored;
  if (auto st = WriteSecretFile(path, generated); !st) {
    logger::Warn("Failed to keep the generated signing key", {{"error", st.error()}});
  }
  return generated;
}

// `parvox keygen NAME ROLE`: prints a new API key and the api_keys entry
// that admits it. The key is shown once, here, and kept nowhere.
int KeyGen(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: parvox keygen NAME ROLE   (ROLE: admin or user)\n");
    return 2;
  }
  const std::string_view name = argv[2];
  const std::string_view role = argv[3];
  if (!auth::ValidApiKeyName(name)) {
    std::fprintf(stderr,
                 "parvox keygen: a key's name is 1 to %zu letters, digits, \"-\", \"_\" or \".\"\n",
                 auth::kMaxApiKeyNameBytes);
    return 2;
  }
  if (!auth::ValidApiKeyRole(role)) {
    std::fprintf(stderr, "parvox keygen: a key's role is \"admin\" or \"user\"\n");
    return 2;
  }
  auto key = auth::MakeApiKey();
  if (!key) {
    std::fprintf(stderr, "parvox keygen: %s\n", key.error().Message().c_str());
    return 1;
  }
  std::printf(
      "key:   %s\n"
      "entry: %s\n"
      "\n"
      "Give the key to the service; it is not shown again. Add the entry to\n"
      "api_keys in the [security] section and restart the server.\n",
      key->c_str(), auth::ApiKeyEntry(name, role, *key).c_str());
  return 0;
}

// Whether a listener could take host:port now: a socket is bound there and
// closed again at once. The listeners themselves start later, once the
// store is open; this finds a port in use before anything is written.
base::Status ProbeListen(const std::string& host, int64_t port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE;
  addrinfo* found = nullptr;
  const std::string service = std::to_string(port);
  if (int rc = getaddrinfo(host.empty() ? nullptr : host.c_str(), service.c_str(), &hints, &found);
      rc != 0) {
    return base::Fail(fmt::format("listen tcp {}:{}: {}", host, port, gai_strerror(rc)));
  }
  base::Status result;
  const int fd = socket(found->ai_family, found->ai_socktype, found->ai_protocol);
  if (fd < 0) {
    result = base::Fail(fmt::format("listen tcp {}:{}: socket: {}", host, port, strerror(errno)));
  } else {
    const int on = 1;
    (void)setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    if (bind(fd, found->ai_addr, found->ai_addrlen) != 0) {
      result = base::Fail(fmt::format("listen tcp {}:{}: bind: {}", host, port, strerror(errno)));
    }
    close(fd);
  }
  freeaddrinfo(found);
  return result;
}

}  // namespace

constexpr std::string_view kUsage =
    "usage: parvox [--config FILE]\n"
    "       parvox keygen NAME ROLE\n"
    "       parvox --help | --version\n"
    "\n"
    "Serves the message queues until SIGINT or SIGTERM. The configuration is\n"
    "read from FILE (INI, YAML or JSON, by its extension: .ini .cfg .conf,\n"
    ".yaml .yml, .json), or else from config.ini in the working directory,\n"
    "without which the defaults apply. keygen prints a new API key and the\n"
    "entry to add to api_keys.\n";

int main(int argc, char** argv) {
  if (argc >= 2 && std::string_view(argv[1]) == "keygen") return KeyGen(argc, argv);
  // Without arguments the server reads config.ini, or falls back to the
  // defaults when it cannot; a file named with --config must load.
  std::string config_path = "config.ini";
  bool config_named = false;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--help" || arg == "-h") {
      std::fputs(kUsage.data(), stdout);
      return 0;
    }
    if (arg == "--version") {
      std::printf("parvox %s\n", std::string(metrics::Version()).c_str());
      return 0;
    }
    if (arg == "--config" && i + 1 < argc) {
      config_path = argv[++i];
      config_named = true;
      continue;
    }
    if (arg.starts_with("--config=") && arg.size() > 9) {
      config_path = std::string(arg.substr(9));
      config_named = true;
      continue;
    }
    std::fprintf(stderr, "parvox: unknown argument \"%s\"\n%s", argv[i], kUsage.data());
    return 2;
  }

#ifdef M_ARENA_MAX
  // glibc gives threads that allocate at the same time arenas of their own,
  // up to eight per core. The key-value store frees its write buffers and
  // cached blocks on its own threads, back into the arenas of the request
  // threads that allocated them, and under steady load the resident memory
  // wandered by more than a tenth; one arena per core keeps it flat.
  (void)mallopt(M_ARENA_MAX, static_cast<int>(std::max(2u, std::thread::hardware_concurrency())));
#endif
  // Signals are taken by sigwait on the main thread; every thread started
  // from here on inherits the block, so a signal never interrupts one.
  sigset_t quit;
  sigemptyset(&quit);
  sigaddset(&quit, SIGINT);
  sigaddset(&quit, SIGTERM);
  sigaddset(&quit, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &quit, nullptr);
  signal(SIGPIPE, SIG_IGN);

  auto loaded = config::LoadConfig(config_path);
  config::Config cfg;
  std::string settings_source = "built-in defaults";
  if (loaded) {
    cfg = std::move(*loaded);
    settings_source = config_path;
  } else if (config_named) {
    std::fprintf(stderr, "parvox: cannot use the configuration %s: %s\n", config_path.c_str(),
                 loaded.error().Message().c_str());
    return 1;
  } else {
    logger::Warn("Using default config", {{"error", loaded.error()}});
    cfg = config::DefaultConfig();
  }
  logger::Init(cfg.Log.Level, cfg.Log.Format, cfg.Log.Output, cfg.Log.Filename);

  logger::Info(kRule);
  logger::Info("  Parvox Starting");
  logger::Info(kRule);

  // What can refuse the start is checked before anything is written: the
  // console's templates and the API's port (an account, a node record or a
  // data directory made by a run that then fails would stay behind).
  const api::ServerOptions defaults;
  if (auto pages = templates::Templates::LoadGlob(defaults.web_dir + "/templates"); !pages) {
    logger::Fatal("Failed to load templates",
                  {{"pattern", defaults.TemplatePattern()}, {"error", pages.error()}});
  }
  if (auto st = ProbeListen(cfg.Server.Host, cfg.Server.Port); !st) {
    logger::Fatal("API server failed", {{"error", st.error()}});
  }

  // Settings that act only when set are checked before anything opens.
  auto api_keys = auth::ParseApiKeys(cfg.Security.APIKeys);
  if (!api_keys) logger::Fatal("Invalid API keys", {{"error", api_keys.error()}});
  if (cfg.Security.EnableRateLimit && cfg.Security.RateLimit < 1) {
    logger::Fatal("Invalid rate limit",
                  {{"error", base::Error("rate_limit must be at least 1 with enable_rate_limit")}});
  }

  std::unique_ptr<storage::Storage> store;
  std::string secrets_dir = ".";
  const bool in_memory = cfg.Storage.Type == "memory";
  // The PostgreSQL store, when chosen: it keeps the node registry alive and
  // holds what every node must share.
  storage::PostgresStorage* shared_store = nullptr;
  if (in_memory) {
    logger::Info("Using in-memory storage");
    store = std::make_unique<storage::MemoryStorage>();
  } else if (cfg.Storage.Type == "postgres") {
    logger::Info("Using postgres storage",
                 {{"dsn", storage::MaskDsn(cfg.Storage.Dsn)}, {"pool_size", cfg.Storage.PoolSize}});
    storage::PostgresOptions options;
    options.dsn = cfg.Storage.Dsn;
    options.pool_size = cfg.Storage.PoolSize;
    options.node_timeout = cfg.Node.HeartbeatTimeout;
    options.node_grace = cfg.Node.HeartbeatTimeout * 20;
    options.heartbeat_interval = cfg.Node.HeartbeatInterval;
    options.statement_timeout = cfg.Storage.StatementTimeout;
    options.lock_timeout = cfg.Storage.LockTimeout;
    options.idle_in_transaction_timeout = cfg.Storage.IdleInTransactionTimeout;
    options.pool_timeout = cfg.Storage.PoolTimeout;
    auto opened = storage::NewPostgresStorage(options);
    if (!opened) logger::Fatal("Failed to open storage", {{"error", opened.error()}});
    shared_store = opened->get();
    store = std::move(*opened);
  } else {
    logger::Info("Using badger storage", {{"path", cfg.Storage.Path}});
    auto opened = storage::NewBadgerStorage(cfg.Storage.Path, false);
    if (!opened) logger::Fatal("Failed to open storage", {{"error", opened.error()}});
    store = std::move(*opened);
    secrets_dir = cfg.Storage.Path;
  }
  if (cfg.JWTSecretGenerated && shared_store != nullptr) {
    // Every node signs and checks tokens with the one key the first of them kept.
    if (auto kept = shared_store->SharedSecret("jwt_secret", cfg.Security.JWTSecret); kept) {
      cfg.Security.JWTSecret = *kept;
    } else {
      logger::Warn("Failed to keep the generated signing key", {{"error", kept.error()}});
    }
  } else if (cfg.JWTSecretGenerated && !in_memory) {
    cfg.Security.JWTSecret = KeepSigningKey(secrets_dir, cfg.Security.JWTSecret);
  }

  // Accounts and the default administrator.
  auto accounts = auth::NewAuthManager(cfg.Security.JWTSecret, cfg.Security.JWTExpire, *store);
  const bool admin_existed = store->GetUser(cfg.Auth.AdminUsername).has_value();
  if (auto st = accounts->InitializeDefaultUser(cfg.Auth.AdminUsername, cfg.Auth.AdminPassword);
      !st) {
    logger::Error("Failed to initialize default user", {{"error", st.error()}});
  } else {
    logger::Info("Default user initialized", {{"username", cfg.Auth.AdminUsername}});
    if (!admin_existed && cfg.AdminPasswordGenerated) {
      // The password is never logged: the operator finds it in this file.
      const std::string path = (std::filesystem::path(secrets_dir) / "admin-password").string();
      if (auto written = WriteSecretFile(path, cfg.Auth.AdminPassword); written) {
        logger::Warn("Generated administrator password written to file", {{"path", path}});
      } else {
        logger::Error("Failed to write the generated administrator password",
                      {{"error", written.error()}});
      }
    }
  }

  // The figures: counted by the engine and the HTTP server, served on
  // GET /metrics (and on the metrics listener, if configured).
  auto figures = std::make_unique<metrics::Metrics>(api::StoreSources(*store));
  core::EngineOptions engine_options;
  engine_options.observer = figures.get();
  auto engine = core::NewMessageEngine(*store, engine_options);
  if (auto st = engine->Start(); !st)
    logger::Fatal("Failed to start engine", {{"error", st.error()}});

  auto nodes = std::make_unique<node::Manager>(node::NewManager(*store));
  const std::string node_id = utils::GenerateNodeID();
  const models::Node local_node =
      models::NewNode(node_id, cfg.Node.Host, cfg.Node.Host, cfg.Node.Port);
  if (auto st = nodes->RegisterNode(local_node); !st) {
    logger::Error("Failed to register local node", {{"error", st.error()}});
  } else {
    logger::Info("Local node registered", {{"id", node_id}});
  }
  // Other nodes (and the next run of this one) see this one as down once
  // its heartbeats stop; records silent for 20 timeouts go.
  nodes->SetNodeTimeout(cfg.Node.HeartbeatTimeout);
  std::unique_ptr<node::Heartbeat> heartbeat;
  if (shared_store != nullptr) {
    // Each heartbeat carries this node's totals, which every node sums into
    // its history.
    metrics::Metrics* counted = figures.get();
    shared_store->KeepNodeAlive(local_node,
                                [counted] { return metrics::PublishedTotals(counted->Totals()); });
  } else {
    heartbeat = std::make_unique<node::Heartbeat>(*store, local_node, cfg.Node.HeartbeatInterval,
                                                  cfg.Node.HeartbeatTimeout * 20);
  }

  (void)http::RaiseOpenFileLimit(10'000 + 256);
  api::AppConfig app{cfg.Server.Host,        cfg.Server.Port,        cfg.Security.EnableAuth,
                     cfg.Security.JWTSecret, cfg.Security.JWTExpire, cfg.Metrics.Address};
  app.APIKeys = std::move(*api_keys);
  app.EnableRateLimit = cfg.Security.EnableRateLimit;
  app.RateLimit = cfg.Security.RateLimit;
  app.ManageAPIKeys = cfg.Security.ManageAPIKeys;
  app.Settings = config::ShowSettings(cfg, &storage::MaskDsn);
  app.SettingsSource = settings_source;
  if (!app.APIKeys.empty()) {
    logger::Info("API keys loaded", {{"count", static_cast<int64_t>(app.APIKeys.size())}});
    // Without the token gate nothing asks for a key.
    if (!app.EnableAuth) logger::Warn("API keys act only with enable_auth");
  }
  if (app.EnableRateLimit) logger::Info("Rate limit on", {{"per_second", app.RateLimit}});
  api::ServerOptions server_options;
  server_options.io_threads =
      config::IoThreadsFor(cfg.Server.IoThreads, std::thread::hardware_concurrency());
  server_options.max_connections_per_address =
      cfg.Server.MaxConnectionsPerAddress > 0
          ? static_cast<size_t>(cfg.Server.MaxConnectionsPerAddress)
          : 0;
  server_options.metrics = figures.get();
  server_options.node_id = node_id;
  server_options.node_timeout = cfg.Node.HeartbeatTimeout;
#ifdef PARVOX_TEST_ROUTES
  server_options.test_routes = true;
  // Test builds may sample the history more often, so that tests need not
  // wait for it.
  if (const char* ms = std::getenv("PARVOX_TEST_HISTORY_INTERVAL_MS"); ms != nullptr) {
    if (const long value = std::strtol(ms, nullptr, 10); value > 0) {
      server_options.history_interval = std::chrono::milliseconds(value);
    }
  }
#endif
  auto made = api::NewServer(app, *engine, *nodes, *accounts, *store, server_options);
  if (!made) {
    logger::Fatal("Failed to load templates",
                  {{"pattern", server_options.TemplatePattern()}, {"error", made.error()}});
  }
  std::unique_ptr<api::Server> server = std::move(*made);
  if (auto st = server->Start(); !st) logger::Fatal("API server failed", {{"error", st.error()}});
  if (auto st = server->StartMetrics(); !st) {
    logger::Fatal("Metrics server failed", {{"error", st.error()}});
  }

  logger::Info(kRule);
  logger::Info("  Parvox Started Successfully");
  logger::Info("  Default User: " + cfg.Auth.AdminUsername);
  logger::Info(kRule);

  // SIGHUP, by default the end of the process, is what log rotation tools
  // send once they have moved the log file away.
  while (true) {
    int signo = 0;
    if (sigwait(&quit, &signo) != 0) continue;
    if (signo != SIGHUP) break;
    if (auto st = logger::Reopen(); !st) {
      logger::Error("Failed to reopen log file", {{"error", st.error()}});
    } else {
      logger::Info("Log file reopened");
    }
  }
  // Later signals stay blocked and pending: they cannot cut the shutdown short.

  logger::Info(kRule);
  logger::Info("  Parvox Shutting Down");
  logger::Info(kRule);
  (void)server->Stop();
  (void)engine->Stop();
  (void)store->Close();
  logger::Close();
  // Connections still busy after a timed-out Stop may be using the services:
  // end here rather than run destructors under them.
  _exit(0);
}
