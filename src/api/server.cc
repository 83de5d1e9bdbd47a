#include "api/handlers.h"

namespace api {
namespace {

// --- Figures and probes ---

// How long the metrics listener waits for scrapes in progress at shutdown.
constexpr auto kMetricsShutdownLimit = std::chrono::seconds(5);

// Splits "host:port" ("[v6]:port", ":port" for every interface) for
// http::Server::Start.
base::Result<std::pair<std::string, uint16_t>> SplitAddress(std::string_view address) {
  auto fail = [&](std::string_view why) {
    return base::Fail(fmt::format("listen tcp {}: address {}: {}", address, address, why));
  };
  const size_t colon = address.rfind(':');
  if (colon == std::string_view::npos) return fail("missing port in address");
  std::string_view host = address.substr(0, colon);
  const std::string_view port = address.substr(colon + 1);
  if (host.starts_with('[')) {
    if (!host.ends_with(']')) return fail("missing ']' in address");
    host = host.substr(1, host.size() - 2);
  } else if (host.find(':') != std::string_view::npos) {
    return fail("too many colons in address");
  }
  uint32_t number = 0;
  if (port.empty() || port.size() > 5) return fail("invalid port");
  for (char c : port) {
    if (c < '0' || c > '9') return fail("invalid port");
    number = number * 10 + static_cast<uint32_t>(c - '0');
  }
  if (number > 65535) return fail("invalid port");
  return std::pair{std::string(host), static_cast<uint16_t>(number)};
}

}  // namespace

metrics::Sources StoreSources(storage::Storage& store) {
  metrics::Sources sources;
  sources.queues = [&store] {
    std::vector<metrics::QueueLevel> levels;
    auto queues = store.ListQueues();
    if (!queues || !*queues) return levels;
    levels.reserve((*queues)->size());
    for (const models::Queue& q : **queues) {
      metrics::QueueLevel level;
      level.name = q.Name;
      level.held = q.MessageCount;
      levels.push_back(std::move(level));
    }
    return levels;
  };
  // In flight and exhausted, from one question for the store's per-state
  // counts: in flight, the delivered messages on hold or not. A store other
  // processes share answers each with a query, so there only the queues
  // with series of their own are asked, and a scrape costs at most that
  // many questions to it.
  sources.counts = [&store](std::string_view queue) -> std::optional<storage::MessageStateCounts> {
    if (auto counts = store.CountMessageStates(queue)) return *counts;
    return std::nullopt;
  };
  sources.in_flight_of_every_queue = !store.SharedWithOtherProcesses();
  // Listing 100,000 queues costs tens of milliseconds: a scrape reads them
  // at most once a second.
  sources.levels_ttl = std::chrono::seconds(1);
  sources.commits = [&store] { return store.Figures(); };
  return sources;
}

// --- Gates ---

http::Handler Server::Impl::authMiddleware() {
  return [this](Context& ctx) {
    std::string token;
    std::string_view key;
    bool via_cookie = false;
    // Without keys configured, neither a Bearer value without a "." nor
    // X-API-Key means anything new: the gate reads tokens as it always did.
    const bool keys_on = !keys.Empty() || config.ManageAPIKeys;
    std::string_view header = ctx.Header("Authorization");
    if (header.size() > 7 && header.starts_with("Bearer ")) {
      // An access token always holds two "."; a key never holds one.
      if (keys_on && header.find('.', 7) == std::string_view::npos) {
        key = header.substr(7);
      } else {
        token = header.substr(7);
      }
    } else if (const std::string* api_key = ctx.request().headers.Get("X-API-Key");
               keys_on && api_key != nullptr) {
      key = *api_key;
      if (key.empty()) return refuse(ctx);
    } else if (auto cookie = ctx.Cookie("token")) {
      if (auto unescaped = http::QueryUnescape(*cookie)) token = std::move(*unescaped);
      via_cookie = true;
    }
    if (!key.empty()) return admitKey(ctx, key);
    if (token.empty()) return refuse(ctx);
    auto claims = authManager.ValidateToken(token);
    if (!claims) return refuse(ctx);
    figures->OnAuthenticated(metrics::Metrics::AuthKind::kToken);
    ctx.Set(kClaimsKey, std::move(*claims));
    if (via_cookie) ctx.Set(kViaCookieKey, true);
  };
}

// How often a key's last use is written to the store, at most.
constexpr int64_t kKeyUseResolutionNanos = 60'000'000'000;

void Server::Impl::admitKey(Context& ctx, std::string_view key) {
  // Keys serve programs: the console's pages are for people who log in.
  const std::string_view path = ctx.Path();
  if (!path.starts_with("/api/") && path != "/metrics") return refuse(ctx);
  std::string name, role;
  if (const auth::ApiKey* found = keys.Find(key)) {
    name = found->Name;
    role = found->Role;
  } else if (config.ManageAPIKeys && key.size() <= auth::kMaxApiKeyBytes) {
    // Looked up by hash at every use, so that a key revoked through any
    // server sharing the store is refused here at once.
    auto stored = storage.FindApiKey(auth::HexHash(auth::HashApiKey(key)));
    if (!stored) {
      if (stored.error().Is(storage::ErrApiKeyNotFound)) return refuse(ctx);
      FailStore(ctx, stored.error());
      return ctx.Abort();
    }
    const base::Instant now = base::Now();
    if (!stored->LastUsedAt ||
        now.UnixNanos() - stored->LastUsedAt->UnixNanos() >= kKeyUseResolutionNanos) {
      // A failure here costs only the figure: the request goes on.
      (void)storage.TouchApiKey(stored->Name, now);
    }
    name = std::move(stored->Name);
    role = std::move(stored->Role);
  } else {
    return refuse(ctx);
  }
  figures->OnAuthenticated(metrics::Metrics::AuthKind::kKey);
  ctx.Set(http::kAccessLogNameKey, name);
  ctx.Set(kClaimsKey, auth::Claims{.Username = std::move(name), .Role = std::move(role)});
  ctx.Set(kViaKeyKey, true);
}

void Server::Impl::refuse(Context& ctx) {
  figures->OnAuthenticated(metrics::Metrics::AuthKind::kAnonymous);
  // Refused requests count against their address, so a flood of bad
  // credentials meets the limit too.
  if (limiter && overRate(ctx, "a", http::ClientIP(ctx.request()))) return ctx.Abort();
  ctx.Redirect(302, "/login");
  ctx.Abort();
}

http::Handler Server::Impl::anonymousMiddleware() {
  return [this](Context&) { figures->OnAuthenticated(metrics::Metrics::AuthKind::kAnonymous); };
}

bool Server::Impl::overRate(Context& ctx, std::string_view kind, std::string_view client) {
  // One buffer per thread: no allocation once it has grown to the longest name.
  thread_local std::string name;
  name.assign(kind).append(":").append(client);
  const auto decision = limiter->Allow(name);
  if (decision.allowed) return false;
  figures->OnRateLimited(ctx.RouteMethod(), ctx.RoutePattern());
  ctx.SetHeader("Retry-After", std::to_string(decision.retry_after_seconds));
  Fail(ctx, 429, "rate limit exceeded, try again later");
  return true;
}

http::Handler Server::Impl::rateLimitMiddleware() {
  return [this](Context& ctx) {
    bool over = false;
    if (const auth::Claims* claims = ClaimsOf(ctx)) {
      over = overRate(ctx, ctx.Get(kViaKeyKey) != nullptr ? "k" : "u", claims->Username);
    } else {
      over = overRate(ctx, "a", http::ClientIP(ctx.request()));
    }
    if (over) ctx.Abort();
  };
}

// The "token" cookie carries no SameSite attribute, so a browser may send it
// with a request another site makes. A request admitted by the cookie that
// changes state is refused when the browser says it comes from elsewhere.
http::Handler Server::Impl::crossSiteGuard() {
  return [](Context& ctx) {
    if (ctx.Get(kViaCookieKey) == nullptr) return;
    const std::string_view method = ctx.Method();
    const bool changes_state = method == "POST" || method == "PUT" || method == "DELETE" ||
                               (method == "GET" && ctx.Path() == "/api/v1/consume");
    if (changes_state && IsCrossSite(ctx.request().headers)) {
      Fail(ctx, 403, "cross-origin request refused");
      ctx.Abort();
    }
  };
}

http::Handler Server::Impl::adminMiddleware() {
  return [](Context& ctx) {
    const auth::Claims* claims = ClaimsOf(ctx);
    if (claims == nullptr) {
      Fail(ctx, 401, "unauthorized");
      return ctx.Abort();
    }
    if (claims->Role != "admin") {
      Fail(ctx, 403, "admin access required");
      return ctx.Abort();
    }
  };
}

// --- Routes ---

base::Status Server::Impl::registerRoutes() {
  const http::RouteOptions store_route{.non_blocking = storeRoutesInline()};
  const http::RouteOptions quick{.non_blocking = true};
  // Answers that grow with the store (every message of a queue, every queue,
  // node or account) are built on the worker pool whatever the store, so a
  // listing of a million messages never holds up the I/O thread's other
  // connections.
  const http::RouteOptions listing{.non_blocking = false};
  auto bind = [this](void (Impl::*handler)(Context&)) {
    return [this, handler](Context& ctx) { (this->*handler)(ctx); };
  };

  auto statics = http::StaticFiles(options.web_dir + "/static");
  router.GET("/static/*filepath", statics);
  router.HEAD("/static/*filepath", statics);
  auto loaded = templates::Templates::LoadGlob(options.web_dir + "/templates");
  if (!loaded) return base::Fail(loaded.error());
  templates.emplace(std::move(*loaded));

  router.GET("/login", page("login.html", "Parvox - Login"), quick);
  if (limiter) {
    auto limited = router.Group("/", {rateLimitMiddleware()});
    limited.POST("/api/v1/auth/login", bind(&Impl::handleLogin));
  } else {
    router.POST("/api/v1/auth/login", bind(&Impl::handleLogin));
  }
  router.GET("/api/v1/auth/health", &Impl::handleHealth, quick);
  // Probes for orchestrators: outside the token gate.
  router.GET("/livez", &Impl::handleLive, quick);
  router.GET("/readyz", bind(&Impl::handleReady), store_route);

  http::HandlerChain gates;
  if (config.EnableAuth) {
    gates.push_back(authMiddleware());
    gates.push_back(crossSiteGuard());
  } else {
    gates.push_back(anonymousMiddleware());
  }
  if (limiter) gates.push_back(rateLimitMiddleware());
  auto pages = router.Group("/", gates);
  pages.GET(
      "/", [](Context& ctx) { ctx.Redirect(302, "/dashboard"); }, quick);
  pages.GET("/dashboard", page("dashboard.html", "Parvox - Dashboard"), quick);
  pages.GET("/nodes", page("nodes.html", "Parvox - Nodes"), quick);
  pages.GET("/queues", page("queues.html", "Parvox - Queues"), quick);
  pages.GET("/queues/:name", page("queue.html", "Parvox - Queue"), quick);
  pages.GET("/messages", page("messages.html", "Parvox - Messages"), quick);
  pages.GET("/config", page("config.html", "Parvox - Config"), quick);

  auto api = pages.Group("/api/v1");
  api.POST("/auth/logout", bind(&Impl::handleLogout), quick);
  api.POST("/auth/change-password", bind(&Impl::handleChangePassword));
  api.GET("/auth/user", bind(&Impl::handleGetCurrentUser), quick);

  auto users = api.Group("/users", {adminMiddleware()});
  users.GET("", bind(&Impl::handleListUsers), listing);
  users.POST("", bind(&Impl::handleCreateUser));
  users.PUT("/:username/role", bind(&Impl::handleUpdateUserRole));
  users.DELETE("/:username", bind(&Impl::handleDeleteUser));

  if (config.ManageAPIKeys) {
    auto api_keys = api.Group("/keys", {adminMiddleware()});
    api_keys.GET("", bind(&Impl::handleListKeys), listing);
    api_keys.POST("", bind(&Impl::handleCreateKey));
    api_keys.DELETE("/:name", bind(&Impl::handleDeleteKey));
  }

  api.POST("/produce", bind(&Impl::handleProduce), store_route);
  api.GET("/consume", bind(&Impl::handleConsume), store_route);
  api.POST("/ack", bind(&Impl::handleAck), store_route);
  api.POST("/extend", bind(&Impl::handleExtendHold), store_route);
  api.POST("/release", bind(&Impl::handleReleaseHold), store_route);
  api.POST("/produce/batch", bind(&Impl::handleProduceBatch), store_route);
  api.POST("/ack/batch", bind(&Impl::handleAckBatch), store_route);
  api.GET("/queues", bind(&Impl::handleListQueues), listing);
  // Settings are checked against the dead-letter queues they name: reads of
  // the store, on the worker pool.
  api.POST("/queues", bind(&Impl::handleCreateQueue), listing);
  auto queue_admin = api.Group("/queues", {adminMiddleware()});
  queue_admin.PUT("/:name/settings", bind(&Impl::handleSetQueueSettings), listing);
  api.DELETE("/queues/:name", bind(&Impl::handleDeleteQueue), store_route);
  api.GET("/queues/:name", bind(&Impl::handleGetQueue), store_route);
  api.GET("/queues/:name/messages", bind(&Impl::handleGetQueueMessages), listing);
  api.DELETE("/queues/:name/messages", bind(&Impl::handlePurgeQueue), store_route);
  api.POST("/queues/:name/redrive", bind(&Impl::handleRedriveMessages), store_route);
  api.GET("/queues/:name/counts", bind(&Impl::handleCountMessageStates), store_route);
  api.GET("/queues/:name/totals", bind(&Impl::handleQueueTotals), store_route);
  api.GET("/nodes", bind(&Impl::handleListNodes), listing);
  api.DELETE("/nodes/:id", bind(&Impl::handleDeleteNode), store_route);
  api.GET("/stats", bind(&Impl::handleGetStats), store_route);
  api.GET("/stats/overview", bind(&Impl::handleGetOverview), listing);
  api.GET("/stats/totals", bind(&Impl::handleMessageTotals), quick);
  api.Group("/config", {adminMiddleware()}).GET("", bind(&Impl::handleGetSettings), quick);
  api.GET("/stats/history", bind(&Impl::handleStatsHistory), quick);
  // The scrape lists every queue: built on the worker pool.
  pages.GET("/metrics", bind(&Impl::handleMetrics), listing);

  if (options.test_routes) {
    router.GET("/__test/panic", [](Context&) { throw std::runtime_error("test fault"); });
  }
  return {};
}

http::Handler Server::Impl::page(std::string_view template_name, std::string_view title) {
  return [this, name = std::string(template_name), title = std::string(title)](Context& ctx) {
    // A missing template answers an empty page; one failing half-way sends
    // what it wrote so far.
    ctx.SetHeader("Content-Security-Policy", kPagePolicy);
    std::string body;
    if (templates->Has(name)) (void)templates->ExecuteTo(body, name, {{"title", title}});
    ctx.Html(200, std::move(body));
  };
}

// --- Server ---

Server::Server(AppConfig config, core::MessageEngine& engine, node::Manager& nodes,
               auth::AuthManager& accounts, storage::Storage& store, ServerOptions options)
    : impl_(std::make_unique<Impl>(std::move(config), engine, nodes, accounts, store,
                                   std::move(options))) {
  if (impl_->options.metrics != nullptr) {
    impl_->figures = impl_->options.metrics;
  } else {
    impl_->own_metrics = std::make_unique<metrics::Metrics>(StoreSources(store));
    impl_->figures = impl_->own_metrics.get();
  }
  auto& router = impl_->router;
  router.Use(http::Recovery());
  router.Use(http::Cors());
  router.Use(http::AccessLog(LogRequest));
}

Server::~Server() = default;

base::Status Server::Start() {
  const std::string addr = impl_->config.Host + ":" + std::to_string(impl_->config.Port);
  http::ServerOptions options;
  options.on_error = [](const base::Error& error) {
    logger::Error("API server accept error", {{"error", error}});
  };
  // Requests the connection refuses after their header (a malformed body)
  // never reach the access-log stage: their line is written here.
  options.on_refused = LogRequest;
  options.max_connections_per_address = impl_->options.max_connections_per_address;
  options.io_threads = impl_->options.io_threads;
  // The I/O threads write their access-log lines once they run out of ready
  // work: one write for a run of answers, made after those answers went out.
  // The same turn syncs the store's log once for every change the thread
  // wrote, then writes those answers: a request is read, committed and
  // answered on one thread.
  storage::Storage* store = &impl_->storage;
  options.on_io_start = [store] {
    logger::HoldLinesOnThisThread();
    store->RunTurnsOnThisThread();
  };
  options.on_io_idle = [store] {
    store->SyncTurn();
    logger::Flush();
  };
  options.observer = impl_->figures;
  impl_->server = std::make_unique<http::Server>(impl_->router, options);
  logger::Info("API server starting", {{"addr", addr}});
  if (impl_->config.Port < 0 || impl_->config.Port > 65535) {
    return base::Fail("listen tcp " + addr + ": address " + addr + ": invalid port");
  }
  if (auto st = impl_->server->Start(impl_->config.Host, static_cast<uint16_t>(impl_->config.Port));
      !st) {
    return st;
  }
  Impl* impl = impl_.get();
  impl_->sampler = std::make_unique<metrics::HistorySampler>(
      impl_->history, impl_->options.history_interval, [impl] { return impl->sampleHistory(); });
  return {};
}

base::Status Server::StartMetrics() {
  const std::string& addr = impl_->config.MetricsAddress;
  if (addr.empty()) return {};
  logger::Info("Metrics server starting", {{"addr", addr}});
  auto split = SplitAddress(addr);
  if (!split) return std::unexpected(split.error());
  // A few scrapers and probes, which nobody may crowd out: one address
  // holds a few connections, a request must come within seconds, and a full
  // listener closes its longest-waiting connection for a new one. Scrapes
  // take at most kMetricsScrapes of the workers, so a probe always finds one.
  http::ServerOptions options;
  options.io_threads = 1;
  options.worker_threads = kMetricsScrapes + 2;
  options.max_connections = 64;
  options.max_connections_per_address = 8;
  options.read_timeout = std::chrono::seconds(5);
  options.idle_timeout = std::chrono::seconds(30);
  options.evict_idle_when_full = true;
  options.on_error = [](const base::Error& error) {
    logger::Error("Metrics server accept error", {{"error", error}});
  };
  impl_->metrics_server = std::make_unique<http::Server>(impl_->metrics_router, options);
  return impl_->metrics_server->Start(split->first, split->second);
}

uint16_t Server::MetricsPort() const {
  return impl_->metrics_server ? impl_->metrics_server->Port() : 0;
}

base::Status Server::Stop() {
  impl_->stopping.store(true, std::memory_order_release);
  logger::Info("API server stopping");
  if (impl_->sampler) impl_->sampler->Stop();
  base::Status st;
  if (impl_->server) {
    // Consumes waiting for a message are answered now (as if none came), not
    // when their wait ends.
    impl_->engine.ReleaseWaiters();
    st = impl_->server->Stop(kShutdownLimit);
  }
  if (!st) {
    logger::Error("API server shutdown error", {{"error", st.error()}});
  } else {
    logger::Info("API server stopped");
  }
  // The probes answer "shutting down" until the requests above are done.
  if (impl_->metrics_server) (void)impl_->metrics_server->Stop(kMetricsShutdownLimit);
  return st;
}

uint16_t Server::Port() const { return impl_->server ? impl_->server->Port() : 0; }

base::Result<std::unique_ptr<Server>> NewServer(AppConfig config, core::MessageEngine& engine,
                                                node::Manager& nodes, auth::AuthManager& accounts,
                                                storage::Storage& store, ServerOptions options) {
  std::unique_ptr<Server> server(
      new Server(std::move(config), engine, nodes, accounts, store, std::move(options)));
  if (auto st = server->impl_->registerRoutes(); !st) return std::unexpected(st.error());
  server->impl_->registerMetricsRoutes();
  return server;
}

}  // namespace api
