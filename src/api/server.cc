#include "api/server.h"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <boost/json/value.hpp>
#include <chrono>
#include <map>
#include <optional>
#include <stdexcept>
#include <utility>
#include <vector>

#include "api/body.h"
#include "api/origin.h"
#include "api/queue_settings.h"
#include "auth/auth.h"
#include "base/json_reader.h"
#include "base/json_writer.h"
#include "config/config.h"
#include "core/engine.h"
#include "http/context.h"
#include "http/middleware.h"
#include "http/rate_limiter.h"
#include "http/router.h"
#include "http/server.h"
#include "http/static_files.h"
#include "http/url.h"
#include "logger/logger.h"
#include "metrics/metrics.h"
#include "models/models.h"
#include "node/manager.h"
#include "storage/message_state.h"
#include "storage/storage.h"
#include "templates/template.h"

namespace api {
namespace {

using http::Context;

constexpr auto kShutdownLimit = std::chrono::seconds(30);
constexpr std::string_view kClaimsKey = "claims";
// Set by the token gate when the token came from the "token" cookie.
constexpr std::string_view kViaCookieKey = "via_cookie";
// Set by the token gate when an API key admitted the request.
constexpr std::string_view kViaKeyKey = "via_key";
// Console pages run only our own scripts and styles: no inline code, nothing
// from elsewhere, and no framing by other sites.
constexpr std::string_view kPagePolicy =
    "default-src 'self'; object-src 'none'; base-uri 'self'; form-action 'self'; "
    "frame-ancestors 'none'";

// --- Answers ---

void Ok(Context& ctx) { ctx.Json(200, EnvelopeOk()); }
void OkData(Context& ctx, std::string_view data_json) { ctx.Json(200, EnvelopeData(data_json)); }
void Fail(Context& ctx, int status, std::string_view message) {
  ctx.Json(status, EnvelopeError(message));
}
// The same with an error's text; a store too busy to take the operation
// answers 503 with Retry-After instead, whatever the route answers for its
// other failures: nothing was done, and a later try may pass.
void Fail(Context& ctx, int status, const base::Error& error) {
  if (error.Is(storage::ErrStoreBusy)) {
    ctx.SetHeader("Retry-After", "1");
    status = 503;
  }
  Fail(ctx, status, error.Message());
}

// Finishes `w` and answers it as `data`; a record that cannot be written
// (an instant outside years 0-9999) answers 500 with the writer's error.
void OkData(Context& ctx, base::JsonWriter&& w) {
  auto text = std::move(w).Finish();
  if (!text) return Fail(ctx, 500, text.error());
  OkData(ctx, *text);
}

// For large answers: a writer already inside the envelope's `data`, which
// OkDataWriter closes, so the text is never copied into an envelope.
base::JsonWriter DataWriter() {
  base::JsonWriter w;
  w.BeginObject().Key("data");
  return w;
}
void OkDataWriter(Context& ctx, base::JsonWriter&& w) {
  w.Key("success").Bool(true).EndObject();
  auto text = std::move(w).Finish();
  if (!text) return Fail(ctx, 500, text.error().Message());
  ctx.Json(200, std::move(*text));
}

// A completion that answers a deferred request with {"success":true}, or
// with 500 and the error's text. It runs on the store's thread: the answer is
// built on the connection's.
storage::Completion<void> AnswerStatus(http::Deferred answer) {
  return [answer = std::move(answer)](base::Status status) mutable {
    answer.Complete([status = std::move(status)](Context& c) {
      if (!status) return Fail(c, 500, status.error());
      Ok(c);
    });
  };
}

template <typename Record>
void WriteList(base::JsonWriter& w, const storage::List<Record>& list) {
  if (!list) {
    w.Null();
    return;
  }
  w.BeginArray();
  for (const auto& r : *list) models::WriteJson(w, r);
  w.EndArray();
}

// Reads the request body into `fields`; on failure answers 413 or 400 and
// returns false.
bool ReadFields(Context& ctx, std::initializer_list<BodyField> fields) {
  auto body = ctx.ReadBody();
  if (!body) {
    Fail(ctx, 413, "request body too large: the limit is 16 MiB");
    return false;
  }
  if (auto st = ReadBody(*body, fields); !st) {
    Fail(ctx, 400, st.error().Message());
    return false;
  }
  return true;
}

// ReadFields for a batch body: text fields and one list field.
bool ReadFields(Context& ctx, std::initializer_list<BodyField> fields, const BodyList& list) {
  auto body = ctx.ReadBody();
  if (!body) {
    Fail(ctx, 413, "request body too large: the limit is 16 MiB");
    return false;
  }
  if (auto st = ReadBody(*body, fields, list); !st) {
    Fail(ctx, 400, st.error().Message());
    return false;
  }
  return true;
}

// Checks the names a client gives (label, name) for a queue, producer,
// consumer or user; answers 400 with the first refusal and returns false.
bool NamesOk(Context& ctx,
             std::initializer_list<std::pair<std::string_view, std::string_view>> names) {
  for (const auto& [what, name] : names) {
    if (auto st = models::CheckName(what, name); !st) {
      Fail(ctx, 400, st.error().Message());
      return false;
    }
  }
  return true;
}

// Whether a store's answer means "there is no such thing" (a missing queue,
// nothing deliverable) rather than a failure of the store itself.
bool NotFound(const base::Error& error) {
  return error.Is(storage::ErrQueueNotFound) || error.Is(storage::ErrMessageNotFound);
}

// A store that fails (an I/O error, a log that takes no writes, a database
// that does not answer) is not an empty queue or a missing one: the client
// hears 503 with the store's text, and tries again later, instead of
// concluding its queue is gone or empty.
void FailStore(Context& ctx, const base::Error& error) {
  ctx.SetHeader("Retry-After", "1");
  Fail(ctx, 503, error.Message());
}

// A failed login answers 401, or 503 when it was turned away unchecked
// because the password checks were all busy.
void FailLogin(Context& ctx, const base::Error& error) {
  if (error.Is(auth::ErrTooManyLogins)) {
    ctx.SetHeader("Retry-After", "1");
    return Fail(ctx, 503, error.Message());
  }
  Fail(ctx, 401, error.Message());
}

// A failed password change or registration answers 400, or 503 when it was
// turned away because the password checks were all busy.
void FailAccountChange(Context& ctx, const base::Error& error) {
  if (error.Is(auth::ErrTooManyPasswordChecks)) {
    ctx.SetHeader("Retry-After", "1");
    return Fail(ctx, 503, error.Message());
  }
  Fail(ctx, 400, error.Message());
}

const auth::Claims* ClaimsOf(const Context& ctx) { return ctx.GetAs<auth::Claims>(kClaimsKey); }

// The access-log line of one answered request.
// A request an API key admitted also names the key (never the key itself).
void LogRequest(const http::AccessLogEntry& e) {
  if (!e.name.empty()) {
    logger::Info("HTTP Request", {{"method", e.method},
                                  {"path", e.path},
                                  {"status", e.status},
                                  {"latency", std::chrono::nanoseconds(e.latency_nanos)},
                                  {"client", e.client},
                                  {"key", e.name}});
    return;
  }
  logger::Info("HTTP Request", {{"method", e.method},
                                {"path", e.path},
                                {"status", e.status},
                                {"latency", std::chrono::nanoseconds(e.latency_nanos)},
                                {"client", e.client}});
}

void WriteAccountSummary(base::JsonWriter& w, std::string_view role, std::string_view username) {
  w.BeginObject().Key("role").String(role).Key("username").String(username).EndObject();
}

// --- Waiting consumes and batches ---

// Messages in one batch produce, identifiers in one batch acknowledgement.
constexpr std::size_t kMaxBatch = 1000;
// Scrapes the metrics listener runs at once.
constexpr int kMetricsScrapes = 2;
// A page's answer ends after the message that takes it past this size.
constexpr std::size_t kMaxPageBytes = 4 << 20;

// The `wait` query parameter of a consume: absent means no wait; otherwise
// plain seconds ("20") or a duration as the configuration reads it ("20s",
// "1.5s", "500ms"), from 0 to the engine's longest wait.
base::Result<std::chrono::nanoseconds> ReadWait(const Context& ctx) {
  const auto text = ctx.GetQuery("wait");
  if (!text) return std::chrono::nanoseconds::zero();
  const auto wait = config::parseDuration(*text);
  if (!wait) return base::Fail("invalid wait parameter: " + wait.error().Message());
  if (*wait < std::chrono::nanoseconds::zero()) {
    return base::Fail("invalid wait parameter: a wait cannot be negative");
  }
  if (*wait > core::kMaxConsumeWait) {
    return base::Fail(fmt::format("invalid wait parameter: a wait is at most {}s",
                                  core::kMaxConsumeWait.count()));
  }
  return *wait;
}

// The `delay` of a produce: empty means none given; otherwise a duration
// from 0 to the longest delay. On a refusal answers 400 and returns false.
bool ReadDelay(Context& ctx, std::string_view text, core::ProduceOptions& options) {
  if (text.empty()) return true;
  auto delay = ReadHoldDuration("delay", text, models::kMaxDelay);
  if (!delay) {
    Fail(ctx, 400, delay.error().Message());
    return false;
  }
  options.delay = *delay;
  return true;
}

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
  // In flight: the delivered messages of the store's per-state counts, on
  // hold or not. A
  // store other processes share answers each with a query, so there only
  // the queues with series of their own are asked, and a scrape costs at
  // most that many questions to it.
  sources.in_flight = [&store](std::string_view queue) -> std::optional<int64_t> {
    if (auto counts = store.CountMessageStates(queue)) return counts->delivered + counts->on_hold;
    return std::nullopt;
  };
  sources.in_flight_of_every_queue = !store.SharedWithOtherProcesses();
  // Listing 100,000 queues costs tens of milliseconds: a scrape reads them
  // at most once a second.
  sources.levels_ttl = std::chrono::seconds(1);
  sources.commits = [&store] { return store.Figures(); };
  return sources;
}

struct Server::Impl {
  Impl(AppConfig config, core::MessageEngine& engine, node::Manager& nodes,
       auth::AuthManager& accounts, storage::Storage& store, ServerOptions options)
      : config(std::move(config)),
        engine(engine),
        nodeManager(nodes),
        authManager(accounts),
        storage(store),
        options(std::move(options)),
        keys(this->config.APIKeys) {
    if (this->config.EnableRateLimit) {
      limiter = std::make_unique<http::RateLimiter>(this->config.RateLimit);
    }
  }

  // Fails when the page templates cannot be loaded.
  [[nodiscard]] base::Status registerRoutes();
  http::Handler authMiddleware();
  // Counts requests admitted without a gate (authentication off).
  http::Handler anonymousMiddleware();
  http::Handler rateLimitMiddleware();
  // Whether `client`'s request is beyond its rate; if so answers 429.
  bool overRate(Context& ctx, std::string_view kind, std::string_view client);
  // Answers a request the token gate refuses.
  void refuse(Context& ctx);
  // Admits the request with `key` (configured or in the store), or answers it.
  void admitKey(Context& ctx, std::string_view key);
  http::Handler adminMiddleware();
  http::Handler crossSiteGuard();
  http::Handler page(std::string_view template_name, std::string_view title);

  // Handlers.
  void handleLogin(Context& ctx);
  void handleLogout(Context& ctx);
  void handleChangePassword(Context& ctx);
  void handleGetCurrentUser(Context& ctx);
  void handleListUsers(Context& ctx);
  void handleCreateUser(Context& ctx);
  void handleUpdateUserRole(Context& ctx);
  void handleDeleteUser(Context& ctx);
  void handleProduce(Context& ctx);
  void handleConsume(Context& ctx);
  void handleAck(Context& ctx);
  void handleProduceBatch(Context& ctx);
  void handleAckBatch(Context& ctx);
  void handleListQueues(Context& ctx);
  void handleCreateQueue(Context& ctx);
  void handleSetQueueSettings(Context& ctx);
  // Reads the queue settings a body gives for queue `name` and checks them;
  // on a refusal answers 400 (or 413) and returns false.
  bool ReadSettings(Context& ctx, std::string_view name, models::QueueSettings& out, bool& given);
  void handleExtendHold(Context& ctx);
  void handleReleaseHold(Context& ctx);
  void handleDeleteQueue(Context& ctx);
  void handleGetQueue(Context& ctx);
  void handleGetQueueMessages(Context& ctx);
  // Queue tools: purge, redrive, pages of messages, counts by state.
  void handlePurgeQueue(Context& ctx);
  void handleRedriveMessages(Context& ctx);
  void handleGetMessagePage(Context& ctx);
  void handleCountMessageStates(Context& ctx);
  void handleListNodes(Context& ctx);
  void handleDeleteNode(Context& ctx);
  void handleGetStats(Context& ctx);
  void handleGetOverview(Context& ctx);
  static void handleHealth(Context& ctx);
  void handleMetrics(Context& ctx);
  void handleMessageTotals(Context& ctx);
  static void handleLive(Context& ctx);
  void handleReady(Context& ctx);
  // API keys made at run time.
  void handleListKeys(Context& ctx);
  void handleCreateKey(Context& ctx);
  void handleDeleteKey(Context& ctx);
  // The metrics listener's routes (no token gate): /metrics, /livez, /readyz.
  void registerMetricsRoutes();
  void handleListenerMetrics(Context& ctx);

  const AppConfig config;
  core::MessageEngine& engine;
  node::Manager& nodeManager;
  auth::AuthManager& authManager;
  // Asked by /readyz whether it would take a write now.
  storage::Storage& storage;
  const ServerOptions options;
  // The API keys from the configuration.
  const auth::KeyRing keys;
  // Null unless the rate limit is on.
  std::unique_ptr<http::RateLimiter> limiter;
  // The figures: options.metrics, or the server's own. Before the servers,
  // which report to them until they are destroyed.
  std::unique_ptr<metrics::Metrics> own_metrics;
  metrics::Metrics* figures = nullptr;
  http::Router router;
  std::optional<templates::Templates> templates;
  std::unique_ptr<http::Server> server;

  // Raised at the start of Stop: /readyz answers 503 from then on.
  std::atomic<bool> stopping{false};
  http::Router metrics_router;
  std::unique_ptr<http::Server> metrics_server;
  // Scrapes of the metrics listener in progress.
  std::atomic<int> scrapes{0};
};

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
  const http::RouteOptions store_route{.non_blocking = options.store_is_in_memory};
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
  api.GET("/nodes", bind(&Impl::handleListNodes), listing);
  api.DELETE("/nodes/:id", bind(&Impl::handleDeleteNode), store_route);
  api.GET("/stats", bind(&Impl::handleGetStats), store_route);
  api.GET("/stats/overview", bind(&Impl::handleGetOverview), listing);
  api.GET("/stats/totals", bind(&Impl::handleMessageTotals), quick);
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

// --- Accounts ---

void Server::Impl::handleLogin(Context& ctx) {
  std::string username, password;
  if (!ReadFields(ctx, {{"Username", "username", true, &username},
                        {"Password", "password", true, &password}})) {
    return;
  }
  auto login = authManager.Login(username, password);
  if (!login) return FailLogin(ctx, login.error());
  ctx.response().headers.Add("Set-Cookie", "token=" + http::QueryEscape(login->Token) +
                                               "; Path=/; Max-Age=86400; HttpOnly");
  base::JsonWriter w;
  w.BeginObject().Key("token").String(login->Token).Key("user");
  WriteAccountSummary(w, login->User.Role, login->User.Username);
  w.EndObject();
  OkData(ctx, std::move(w));
}

void Server::Impl::handleLogout(Context& ctx) {
  ctx.response().headers.Add("Set-Cookie", "token=; Path=/; Max-Age=0; HttpOnly");
  Ok(ctx);
}

void Server::Impl::handleChangePassword(Context& ctx) {
  std::string old_password, new_password;
  if (!ReadFields(ctx, {{"OldPassword", "old_password", true, &old_password},
                        {"NewPassword", "new_password", true, &new_password}})) {
    return;
  }
  const auth::Claims* claims = ClaimsOf(ctx);
  if (claims == nullptr) return Fail(ctx, 401, "unauthorized");
  // A key names no account: it has no password to change, and must not
  // change the password of an account that shares its name.
  if (ctx.Get(kViaKeyKey) != nullptr) return Fail(ctx, 403, "API keys cannot change passwords");
  if (auto st = authManager.ChangePassword(claims->Username, old_password, new_password); !st) {
    return FailAccountChange(ctx, st.error());
  }
  Ok(ctx);
}

void Server::Impl::handleGetCurrentUser(Context& ctx) {
  const auth::Claims* claims = ClaimsOf(ctx);
  if (claims == nullptr) return Fail(ctx, 401, "unauthorized");
  base::JsonWriter w;
  WriteAccountSummary(w, claims->Role, claims->Username);
  OkData(ctx, std::move(w));
}

void Server::Impl::handleListUsers(Context& ctx) {
  auto users = authManager.ListUsers();
  if (!users) return Fail(ctx, 500, users.error());
  base::JsonWriter w;
  w.BeginArray();
  if (*users) {
    for (const auto& u : **users) {
      w.BeginObject().Key("created_at").Time(u.CreatedAt).Key("last_login");
      if (u.LastLoginAt) {
        w.Time(*u.LastLoginAt);
      } else {
        w.Null();
      }
      w.Key("role").String(u.Role).Key("updated_at").Time(u.UpdatedAt);
      w.Key("username").String(u.Username).EndObject();
    }
  }
  w.EndArray();
  OkData(ctx, std::move(w));
}

void Server::Impl::handleCreateUser(Context& ctx) {
  std::string username, password, role;
  if (!ReadFields(ctx, {{"Username", "username", true, &username},
                        {"Password", "password", true, &password},
                        {"Role", "role", true, &role}})) {
    return;
  }
  if (!NamesOk(ctx, {{"user name", username}})) return;
  auto user = authManager.RegisterUser(username, password, role);
  if (!user) return FailAccountChange(ctx, user.error());
  base::JsonWriter w;
  WriteAccountSummary(w, user->Role, user->Username);
  OkData(ctx, std::move(w));
}

void Server::Impl::handleUpdateUserRole(Context& ctx) {
  const std::string username(ctx.Param("username"));
  std::string role;
  if (!ReadFields(ctx, {{"Role", "role", true, &role}})) return;
  if (auto st = authManager.UpdateUserRole(username, role); !st) {
    return Fail(ctx, 400, st.error().Message());
  }
  Ok(ctx);
}

void Server::Impl::handleDeleteUser(Context& ctx) {
  const std::string_view username = ctx.Param("username");
  const auth::Claims* claims = ClaimsOf(ctx);
  if (claims == nullptr) return Fail(ctx, 401, "unauthorized");
  if (username == claims->Username) return Fail(ctx, 400, "cannot delete yourself");
  if (auto st = authManager.DeleteUser(username); !st) return Fail(ctx, 400, st.error().Message());
  Ok(ctx);
}

// --- Messages and queues ---
//
// The handlers that write to the store defer their answer: the store
// completes the write (for the key-value store once its log is synced) on a
// thread of its own, and the answer is built and sent on the connection's
// I/O thread. No thread waits for the sync.

void Server::Impl::handleProduce(Context& ctx) {
  std::string queue, message, producer, delay;
  if (!ReadFields(ctx, {{"Queue", "queue", true, &queue},
                        {"Message", "message", true, &message},
                        {"Producer", "producer", false, &producer},
                        {"Delay", "delay", false, &delay}})) {
    return;
  }
  if (!NamesOk(ctx, {{"queue name", queue}, {"producer name", producer}})) return;
  core::ProduceOptions options;
  if (!ReadDelay(ctx, delay, options)) return;
  const std::string client = http::ClientIP(ctx.request());
  engine.ProduceMessage(
      queue, std::move(message), producer, client, options,
      [answer = ctx.Defer(), queue](base::Result<std::string> id) mutable {
        answer.Complete([id = std::move(id), queue = std::move(queue)](Context& c) {
          if (!id) return Fail(c, 500, id.error());
          base::JsonWriter w;
          w.BeginObject().Key("message_id").String(*id).Key("queue").String(queue).EndObject();
          OkData(c, std::move(w));
        });
      });
}

void Server::Impl::handleConsume(Context& ctx) {
  const std::string queue = ctx.Query("queue");
  const std::string consumer = ctx.Query("consumer");
  if (queue.empty()) return Fail(ctx, 400, "queue parameter is required");
  if (!NamesOk(ctx, {{"queue name", queue}, {"consumer name", consumer}})) return;
  const auto wait = ReadWait(ctx);
  if (!wait) return Fail(ctx, 400, wait.error().Message());
  storage::DeliveryOptions delivery;
  if (auto hold = ctx.GetQuery("hold")) {
    auto read = ReadHoldDuration("hold parameter", *hold, models::kMaxHold);
    if (!read) return Fail(ctx, 400, read.error().Message());
    delivery.hold = *read;
  }
  auto respond = [answer = ctx.Defer()](base::Result<models::Message> message) mutable {
    answer.Complete([message = std::move(message)](Context& c) {
      if (!message) {
        if (!NotFound(message.error())) return FailStore(c, message.error());
        return Fail(c, 404, "no message available");
      }
      base::JsonWriter w;
      w.BeginObject().Key("message");
      models::WriteJson(w, *message);
      w.EndObject();
      OkData(c, std::move(w));
    });
  };
  if (*wait == std::chrono::nanoseconds::zero()) {
    return engine.ConsumeMessage(queue, consumer, http::ClientIP(ctx.request()), delivery,
                                 std::move(respond));
  }
  // A waiting consume holds no thread; a client that leaves takes its wait
  // with it.
  const uint64_t ticket = engine.ConsumeMessage(queue, consumer, http::ClientIP(ctx.request()),
                                                *wait, delivery, std::move(respond));
  if (ticket != 0) ctx.OnClientGone([this, ticket] { engine.CancelWait(ticket); });
}

void Server::Impl::handleAck(Context& ctx) {
  std::string queue, message_id, consumer;
  if (!ReadFields(ctx, {{"Queue", "queue", true, &queue},
                        {"MessageID", "message_id", true, &message_id},
                        {"Consumer", "consumer", false, &consumer}})) {
    return;
  }
  if (!NamesOk(ctx, {{"queue name", queue}, {"consumer name", consumer}})) return;
  engine.AcknowledgeMessage(queue, message_id, consumer, AnswerStatus(ctx.Defer()));
}

// A completion that answers a hold's extension or release with the message
// as it now is, 404 when it is not on hold in that queue, 503 when the store
// fails.
storage::Completion<models::Message> AnswerHeld(http::Deferred answer) {
  return [answer = std::move(answer)](base::Result<models::Message> message) mutable {
    answer.Complete([message = std::move(message)](Context& c) {
      if (!message) {
        if (!NotFound(message.error())) return FailStore(c, message.error());
        return Fail(c, 404, "message not on hold in this queue");
      }
      base::JsonWriter w;
      w.BeginObject().Key("message");
      models::WriteJson(w, *message);
      w.EndObject();
      OkData(c, std::move(w));
    });
  };
}

void Server::Impl::handleExtendHold(Context& ctx) {
  std::string queue, message_id, hold;
  if (!ReadFields(ctx, {{"Queue", "queue", true, &queue},
                        {"MessageID", "message_id", true, &message_id},
                        {"Hold", "hold", true, &hold}})) {
    return;
  }
  if (!NamesOk(ctx, {{"queue name", queue}})) return;
  auto read = ReadHoldDuration("hold", hold, models::kMaxHold);
  if (!read) return Fail(ctx, 400, read.error().Message());
  engine.ExtendHold(queue, message_id, *read, AnswerHeld(ctx.Defer()));
}

void Server::Impl::handleReleaseHold(Context& ctx) {
  std::string queue, message_id;
  if (!ReadFields(ctx, {{"Queue", "queue", true, &queue},
                        {"MessageID", "message_id", true, &message_id}})) {
    return;
  }
  if (!NamesOk(ctx, {{"queue name", queue}})) return;
  engine.ReleaseHold(queue, message_id, AnswerHeld(ctx.Defer()));
}

void Server::Impl::handleProduceBatch(Context& ctx) {
  std::string queue, producer, delay;
  std::vector<std::string> messages;
  if (!ReadFields(ctx,
                  {{"Queue", "queue", true, &queue},
                   {"Producer", "producer", false, &producer},
                   {"Delay", "delay", false, &delay}},
                  {"Messages", "messages", kMaxBatch, &messages})) {
    return;
  }
  if (!NamesOk(ctx, {{"queue name", queue}, {"producer name", producer}})) return;
  core::ProduceOptions options;
  if (!ReadDelay(ctx, delay, options)) return;
  const std::string client = http::ClientIP(ctx.request());
  engine.ProduceMessages(
      queue, std::move(messages), producer, client, options,
      [answer = ctx.Defer(), queue](base::Result<std::vector<std::string>> ids) mutable {
        answer.Complete([ids = std::move(ids), queue = std::move(queue)](Context& c) {
          if (!ids) return Fail(c, 500, ids.error());
          base::JsonWriter w;
          w.BeginObject().Key("message_ids").BeginArray();
          for (const auto& id : *ids) w.String(id);
          w.EndArray().Key("queue").String(queue).EndObject();
          OkData(c, std::move(w));
        });
      });
}

void Server::Impl::handleAckBatch(Context& ctx) {
  std::string queue, consumer;
  std::vector<std::string> ids;
  if (!ReadFields(ctx,
                  {{"Queue", "queue", true, &queue}, {"Consumer", "consumer", false, &consumer}},
                  {"MessageIDs", "message_ids", kMaxBatch, &ids})) {
    return;
  }
  if (!NamesOk(ctx, {{"queue name", queue}, {"consumer name", consumer}})) return;
  std::vector<std::string> order = ids;
  engine.AcknowledgeMessages(
      queue, std::move(ids), consumer,
      [answer = ctx.Defer(),
       order = std::move(order)](base::Result<std::vector<base::Status>> results) mutable {
        answer.Complete([results = std::move(results), order = std::move(order)](Context& c) {
          if (!results) return Fail(c, 500, results.error());
          base::JsonWriter w;
          w.BeginObject().Key("results").BeginArray();
          for (std::size_t i = 0; i < order.size() && i < results->size(); ++i) {
            const base::Status& r = (*results)[i];
            w.BeginObject().Key("acknowledged").Bool(r.has_value());
            if (!r) w.Key("error").String(r.error().Message());
            w.Key("message_id").String(order[i]).EndObject();
          }
          w.EndArray().EndObject();
          OkData(c, std::move(w));
        });
      });
}

void Server::Impl::handleListQueues(Context& ctx) {
  auto queues = engine.ListQueues();
  if (!queues) return Fail(ctx, 500, queues.error());
  base::JsonWriter w;
  WriteList(w, *queues);
  OkData(ctx, std::move(w));
}

// A completion that answers with the queue's record, or 500 (404 for a
// queue that is not there) with the error's text.
storage::Completion<models::Queue> AnswerQueue(http::Deferred answer) {
  return [answer = std::move(answer)](base::Result<models::Queue> queue) mutable {
    answer.Complete([queue = std::move(queue)](Context& c) {
      if (!queue) {
        if (queue.error().Is(storage::ErrQueueNotFound)) return Fail(c, 404, "queue not found");
        return Fail(c, 500, queue.error());
      }
      base::JsonWriter w;
      models::WriteJson(w, *queue);
      OkData(c, std::move(w));
    });
  };
}

bool Server::Impl::ReadSettings(Context& ctx, std::string_view name, models::QueueSettings& out,
                                bool& given) {
  auto body = ctx.ReadBody();
  if (!body) {
    Fail(ctx, 413, "request body too large: the limit is 16 MiB");
    return false;
  }
  auto st = ReadQueueSettings(*body, out, given);
  if (st && given) st = core::CheckQueueSettings(name, out);
  if (st && given) st = engine.CheckDeadLetter(name, out);
  if (!st) {
    Fail(ctx, 400, st.error().Message());
    return false;
  }
  return true;
}

void Server::Impl::handleSetQueueSettings(Context& ctx) {
  const std::string name(ctx.Param("name"));
  models::QueueSettings settings;
  bool given = false;
  if (!ReadSettings(ctx, name, settings, given)) return;
  engine.SetQueueSettings(name, settings, AnswerQueue(ctx.Defer()));
}

void Server::Impl::handleCreateQueue(Context& ctx) {
  std::string name;
  if (!ReadFields(ctx, {{"Name", "name", true, &name}})) return;
  if (!NamesOk(ctx, {{"queue name", name}})) return;
  models::QueueSettings settings;
  bool given = false;
  if (!ReadSettings(ctx, name, settings, given)) return;
  if (given) return engine.CreateQueue(name, settings, AnswerQueue(ctx.Defer()));
  engine.CreateQueue(name, [answer = ctx.Defer()](base::Result<models::Queue> queue) mutable {
    answer.Complete([queue = std::move(queue)](Context& c) {
      if (!queue) return Fail(c, 500, queue.error());
      base::JsonWriter w;
      models::WriteJson(w, *queue);
      OkData(c, std::move(w));
    });
  });
}

void Server::Impl::handleDeleteQueue(Context& ctx) {
  engine.DeleteQueue(ctx.Param("name"), AnswerStatus(ctx.Defer()));
}

void Server::Impl::handleGetQueue(Context& ctx) {
  auto queue = engine.GetQueue(ctx.Param("name"));
  if (!queue) {
    if (!NotFound(queue.error())) return FailStore(ctx, queue.error());
    return Fail(ctx, 404, "queue not found");
  }
  base::JsonWriter w;
  models::WriteJson(w, *queue);
  OkData(ctx, std::move(w));
}

void Server::Impl::handleGetQueueMessages(Context& ctx) {
  // Any paging parameter asks for one page; without them, the whole queue.
  for (std::string_view name : {"state", "limit", "after"}) {
    if (ctx.GetQuery(name)) return handleGetMessagePage(ctx);
  }
  auto messages = engine.GetMessages(ctx.Param("name"));
  if (!messages) {
    if (!NotFound(messages.error())) return FailStore(ctx, messages.error());
    return Fail(ctx, 404, "queue not found");
  }
  base::JsonWriter w = DataWriter();
  WriteList(w, *messages);
  OkDataWriter(ctx, std::move(w));
}

// --- Queue tools ---

namespace {

// A completion that answers a deferred request with {"data":{<key>:n}}, 404
// for a missing queue, or 500 with the error's text.
storage::Completion<int64_t> AnswerCount(http::Deferred answer, std::string_view key) {
  return [answer = std::move(answer), key](base::Result<int64_t> n) mutable {
    answer.Complete([n = std::move(n), key](Context& c) {
      if (!n) {
        if (n.error().Is(storage::ErrQueueNotFound)) return Fail(c, 404, "queue not found");
        return Fail(c, 500, n.error());
      }
      base::JsonWriter w;
      w.BeginObject().Key(key).Int(*n).EndObject();
      OkData(c, std::move(w));
    });
  };
}

// Reads the optional body of a redrive: nothing, JSON null or an object
// whose "message_ids" (any letter case) is absent or null means every
// exhausted message; otherwise it must be a non-empty array of texts.
base::Result<std::vector<std::string>> ReadRedriveIds(std::string_view body) {
  std::vector<std::string> ids;
  if (body.find_first_not_of(" \t\r\n") == std::string_view::npos) return ids;
  auto value = base::ParseJson(body);
  if (!value) return base::Fail(value.error().Message());
  if (value->is_null()) return ids;
  if (!value->is_object()) return base::Fail("the body must be a JSON object");
  const boost::json::value* listed = base::FindField(value->get_object(), "message_ids");
  if (listed == nullptr || listed->is_null()) return ids;
  if (!listed->is_array()) return base::Fail("message_ids must be an array of message identifiers");
  if (listed->get_array().empty()) {
    return base::Fail("message_ids is empty: leave it out to redrive every exhausted message");
  }
  if (listed->get_array().size() > kMaxBatch) {
    return base::Fail(fmt::format("message_ids: at most {} entries, got {}", kMaxBatch,
                                  listed->get_array().size()));
  }
  for (const auto& id : listed->get_array()) {
    if (!id.is_string() || id.get_string().empty()) {
      return base::Fail("message_ids must be an array of message identifiers");
    }
    ids.emplace_back(id.get_string().data(), id.get_string().size());
  }
  return ids;
}

// The page a request asks for; fails with the text of a 400 answer.
base::Result<storage::PageRequest> ReadPageRequest(const Context& ctx) {
  storage::PageRequest page;
  if (auto state = ctx.GetQuery("state")) {
    auto parsed = storage::ParseMessageState(*state);
    // The refusal keeps the text it had before on_hold and delayed came.
    if (!parsed) return base::Fail("state must be one of pending, delivered, exhausted");
    page.state = *parsed;
  }
  if (auto limit = ctx.GetQuery("limit")) {
    static_assert(storage::kMaxPageSize == 1000, "the refusal below names the largest page");
    const std::string_view text = *limit;
    size_t n = 0;
    const bool digits = !text.empty() && text.size() <= 4 &&
                        text.find_first_not_of("0123456789") == std::string_view::npos;
    if (digits) {
      for (char c : text) n = n * 10 + static_cast<size_t>(c - '0');
    }
    if (!digits || n < 1 || n > storage::kMaxPageSize) {
      return base::Fail("limit must be a whole number from 1 to 1000");
    }
    page.limit = n;
  }
  if (auto after = ctx.GetQuery("after")) page.after = std::move(*after);
  return page;
}

}  // namespace

void Server::Impl::handlePurgeQueue(Context& ctx) {
  engine.PurgeQueue(ctx.Param("name"), AnswerCount(ctx.Defer(), "removed"));
}

void Server::Impl::handleRedriveMessages(Context& ctx) {
  auto body = ctx.ReadBody();
  if (!body) return Fail(ctx, 413, "request body too large: the limit is 16 MiB");
  auto ids = ReadRedriveIds(*body);
  if (!ids) return Fail(ctx, 400, ids.error().Message());
  engine.RedriveMessages(ctx.Param("name"), std::move(*ids), AnswerCount(ctx.Defer(), "redriven"));
}

// {"messages":[...],"next_after":id}: `next_after` is the last identifier of
// a full page (ask again with it as `after`), null when the page is the last.
void Server::Impl::handleGetMessagePage(Context& ctx) {
  auto page = ReadPageRequest(ctx);
  if (!page) return Fail(ctx, 400, page.error().Message());
  auto messages = engine.GetMessagePage(ctx.Param("name"), *page);
  if (!messages) {
    if (messages.error().Is(storage::ErrQueueNotFound)) return Fail(ctx, 404, "queue not found");
    return Fail(ctx, 500, messages.error());
  }
  // The answer is written inside its envelope at once, and stops after the
  // message that takes it past kMaxPageBytes: a shorter page, which the
  // client goes on from as from a full one.
  base::JsonWriter w = DataWriter();
  w.BeginObject().Key("messages").BeginArray();
  size_t written = 0;
  while (written < messages->size() && (written == 0 || w.Text().size() < kMaxPageBytes)) {
    models::WriteJson(w, (*messages)[written++]);
  }
  w.EndArray().Key("next_after");
  if (written > 0 && (written < messages->size() || written == page->limit)) {
    w.String((*messages)[written - 1].ID);
  } else {
    w.Null();
  }
  w.EndObject();
  OkDataWriter(ctx, std::move(w));
}

void Server::Impl::handleCountMessageStates(Context& ctx) {
  auto counts = engine.CountMessageStates(ctx.Param("name"));
  if (!counts) {
    if (counts.error().Is(storage::ErrQueueNotFound)) return Fail(ctx, 404, "queue not found");
    return Fail(ctx, 500, counts.error());
  }
  // Held and delayed messages are counted only where there are any, so a
  // queue that never had one answers as queues did before holds existed.
  base::JsonWriter w;
  w.BeginObject();
  if (counts->delayed != 0) w.Key("delayed").Int(counts->delayed);
  w.Key("delivered").Int(counts->delivered).Key("exhausted").Int(counts->exhausted);
  w.Key("held").Int(counts->held);
  if (counts->on_hold != 0) w.Key("on_hold").Int(counts->on_hold);
  w.Key("pending").Int(counts->pending).EndObject();
  OkData(ctx, std::move(w));
}

// --- Nodes, statistics, health ---

void Server::Impl::handleListNodes(Context& ctx) {
  auto nodes = nodeManager.ListNodes();
  if (!nodes) return Fail(ctx, 500, nodes.error());
  base::JsonWriter w;
  WriteList(w, *nodes);
  OkData(ctx, std::move(w));
}

void Server::Impl::handleDeleteNode(Context& ctx) {
  if (auto st = nodeManager.DeleteNode(ctx.Param("id")); !st) {
    return Fail(ctx, 500, st.error());
  }
  Ok(ctx);
}

void Server::Impl::handleGetStats(Context& ctx) {
  auto stats = engine.GetStats();
  if (!stats) return Fail(ctx, 500, stats.error());
  base::JsonWriter w;
  models::WriteJson(w, *stats);
  OkData(ctx, std::move(w));
}

void Server::Impl::handleGetOverview(Context& ctx) {
  // Five separate reads; a failed one contributes null and the answer is
  // still a success.
  auto stats = engine.GetStats();
  auto nodes = nodeManager.ListNodes();
  auto queues = engine.ListQueues();
  const auto producers = engine.GetProducers();
  const auto consumers = engine.GetConsumers();

  base::JsonWriter w;
  w.BeginObject().Key("consumers").BeginArray();
  for (const auto& c : consumers) core::WriteJson(w, c);
  w.EndArray().Key("nodes");
  if (nodes) {
    WriteList(w, *nodes);
  } else {
    w.Null();
  }
  w.Key("producers").BeginArray();
  for (const auto& p : producers) core::WriteJson(w, p);
  w.EndArray().Key("queues");
  if (queues) {
    WriteList(w, *queues);
  } else {
    w.Null();
  }
  w.Key("stats");
  if (stats) {
    models::WriteJson(w, *stats);
  } else {
    w.Null();
  }
  w.EndObject();
  OkData(ctx, std::move(w));
}

void Server::Impl::handleHealth(Context& ctx) {
  base::JsonWriter w;
  w.BeginObject().Key("status").String("ok").Key("time").Time(base::Now()).EndObject();
  auto text = std::move(w).Finish();
  ctx.Json(200, text ? std::move(*text) : std::string(R"({"status":"ok"})"));
}

// --- API keys made at run time ---

namespace {

struct KeyListing {
  std::string name, role;
  std::optional<base::Instant> created_at, last_used_at;
  std::string_view source;
};

}  // namespace

// Keys from the configuration and from the store, by name; never a key,
// never a hash.
void Server::Impl::handleListKeys(Context& ctx) {
  auto stored = storage.ListApiKeys();
  if (!stored) return FailStore(ctx, stored.error());
  std::vector<KeyListing> all;
  for (const auth::ApiKey& k : keys.Keys()) {
    all.push_back({k.Name, k.Role, std::nullopt, std::nullopt, "config"});
  }
  for (auto& k : *stored) {
    all.push_back({std::move(k.Name), std::move(k.Role), k.CreatedAt, k.LastUsedAt, "store"});
  }
  std::stable_sort(all.begin(), all.end(),
                   [](const KeyListing& a, const KeyListing& b) { return a.name < b.name; });
  base::JsonWriter w;
  w.BeginArray();
  for (const KeyListing& k : all) {
    w.BeginObject().Key("created_at");
    if (k.created_at) {
      w.Time(*k.created_at);
    } else {
      w.Null();
    }
    w.Key("last_used_at");
    if (k.last_used_at) {
      w.Time(*k.last_used_at);
    } else {
      w.Null();
    }
    w.Key("name").String(k.name).Key("role").String(k.role).Key("source").String(k.source);
    w.EndObject();
  }
  w.EndArray();
  OkData(ctx, std::move(w));
}

// Makes a key and answers it, once: only its hash is kept.
void Server::Impl::handleCreateKey(Context& ctx) {
  std::string name, role;
  if (!ReadFields(ctx, {{"Name", "name", true, &name}, {"Role", "role", true, &role}})) return;
  if (!auth::ValidApiKeyName(name)) {
    return Fail(ctx, 400, "a key's name is 1 to 64 letters, digits, \"-\", \"_\" or \".\"");
  }
  if (!auth::ValidApiKeyRole(role)) return Fail(ctx, 400, "a key's role is \"admin\" or \"user\"");
  for (const auth::ApiKey& k : keys.Keys()) {
    if (k.Name == name) return Fail(ctx, 400, storage::ErrApiKeyAlreadyExists.Message());
  }
  auto key = auth::MakeApiKey();
  if (!key) return Fail(ctx, 500, key.error().Message());
  const storage::ApiKeyRecord record{name, role, auth::HexHash(auth::HashApiKey(*key)), base::Now(),
                                     std::nullopt};
  if (auto st = storage.AddApiKey(record); !st) {
    if (st.error().Is(storage::ErrApiKeyAlreadyExists)) {
      return Fail(ctx, 400, st.error().Message());
    }
    return FailStore(ctx, st.error());
  }
  base::JsonWriter w;
  w.BeginObject()
      .Key("created_at")
      .Time(record.CreatedAt)
      .Key("key")
      .String(*key)
      .Key("name")
      .String(record.Name)
      .Key("role")
      .String(record.Role)
      .EndObject();
  OkData(ctx, std::move(w));
}

void Server::Impl::handleDeleteKey(Context& ctx) {
  const std::string_view name = ctx.Param("name");
  for (const auth::ApiKey& k : keys.Keys()) {
    if (k.Name == name) {
      return Fail(
          ctx, 400,
          "a key from the configuration cannot be deleted here: take its entry out of api_keys");
    }
  }
  if (auto st = storage.DeleteApiKey(name); !st) {
    if (st.error().Is(storage::ErrApiKeyNotFound)) return Fail(ctx, 404, st.error().Message());
    return FailStore(ctx, st.error());
  }
  Ok(ctx);
}

// --- Figures and probes ---

void Server::Impl::handleMetrics(Context& ctx) {
  ctx.Data(200, metrics::Metrics::kContentType, figures->Exposition());
}

void Server::Impl::handleListenerMetrics(Context& ctx) {
  // Beyond kMetricsScrapes at once a scrape is turned away, so that scrapes
  // never take every worker of the listener from its probes.
  if (scrapes.fetch_add(1) >= kMetricsScrapes) {
    scrapes.fetch_sub(1);
    ctx.SetHeader("Retry-After", "1");
    return ctx.Text(503, "too many scrapes in progress, try again later");
  }
  handleMetrics(ctx);
  scrapes.fetch_sub(1);
}

void Server::Impl::handleMessageTotals(Context& ctx) {
  const metrics::MessageTotals totals = figures->Totals();
  base::JsonWriter w;
  w.BeginObject()
      .Key("acknowledged")
      .Int(static_cast<int64_t>(totals.acknowledged))
      .Key("delivered")
      .Int(static_cast<int64_t>(totals.delivered))
      .Key("produced")
      .Int(static_cast<int64_t>(totals.produced))
      .EndObject();
  OkData(ctx, std::move(w));
}

void Server::Impl::handleLive(Context& ctx) { ctx.Text(200, "ok"); }

void Server::Impl::handleReady(Context& ctx) {
  if (stopping.load(std::memory_order_acquire)) return ctx.Text(503, "shutting down");
  if (auto st = storage.Writable(); !st) {
    return ctx.Text(503, "store not writable: " + st.error().Message());
  }
  ctx.Text(200, "ok");
}

void Server::Impl::registerMetricsRoutes() {
  const http::RouteOptions quick{.non_blocking = true};
  const http::RouteOptions store_route{.non_blocking = options.store_is_in_memory};
  auto bind = [this](void (Impl::*handler)(Context&)) {
    return [this, handler](Context& ctx) { (this->*handler)(ctx); };
  };
  metrics_router.Use(http::Recovery());
  metrics_router.GET("/metrics", bind(&Impl::handleListenerMetrics));
  metrics_router.GET("/livez", &Impl::handleLive, quick);
  metrics_router.GET("/readyz", bind(&Impl::handleReady), store_route);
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
  // The I/O threads write their access-log lines once they run out of ready
  // work: one write for a run of answers, made after those answers went out.
  options.on_io_start = [] { logger::HoldLinesOnThisThread(); };
  options.on_io_idle = [] { logger::Flush(); };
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
