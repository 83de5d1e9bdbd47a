#pragma once

// What the server's handler files share: the answer helpers, the limits of
// the routes and the server's state (Server::Impl). Private to src/api.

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
#include "api/server.h"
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
#include "metrics/history.h"
#include "metrics/metrics.h"
#include "models/models.h"
#include "node/manager.h"
#include "storage/message_state.h"
#include "storage/storage.h"
#include "templates/template.h"

namespace api {

using http::Context;

inline constexpr auto kShutdownLimit = std::chrono::seconds(30);
inline constexpr std::string_view kClaimsKey = "claims";
// Set by the token gate when the token came from the "token" cookie.
inline constexpr std::string_view kViaCookieKey = "via_cookie";
// Set by the token gate when an API key admitted the request.
inline constexpr std::string_view kViaKeyKey = "via_key";
// Console pages run only our own scripts and styles: no inline code, nothing
// from elsewhere, and no framing by other sites.
inline constexpr std::string_view kPagePolicy =
    "default-src 'self'; object-src 'none'; base-uri 'self'; form-action 'self'; "
    "frame-ancestors 'none'";

// --- Answers ---

inline void Ok(Context& ctx) { ctx.Json(200, EnvelopeOk()); }
inline void OkData(Context& ctx, std::string_view data_json) {
  ctx.Json(200, EnvelopeData(data_json));
}
inline void Fail(Context& ctx, int status, std::string_view message) {
  ctx.Json(status, EnvelopeError(message));
}
// The same with an error's text; a store too busy to take the operation
// answers 503 with Retry-After instead, whatever the route answers for its
// other failures: nothing was done, and a later try may pass.
inline void Fail(Context& ctx, int status, const base::Error& error) {
  if (error.Is(storage::ErrStoreBusy)) {
    ctx.SetHeader("Retry-After", "1");
    status = 503;
  }
  Fail(ctx, status, error.Message());
}

// Finishes `w` and answers it as `data`; a record that cannot be written
// (an instant outside years 0-9999) answers 500 with the writer's error.
inline void OkData(Context& ctx, base::JsonWriter&& w) {
  auto text = std::move(w).Finish();
  if (!text) return Fail(ctx, 500, text.error());
  OkData(ctx, *text);
}

// For large answers: a writer already inside the envelope's `data`, which
// OkDataWriter closes, so the text is never copied into an envelope.
inline base::JsonWriter DataWriter() {
  base::JsonWriter w;
  w.BeginObject().Key("data");
  return w;
}
inline void OkDataWriter(Context& ctx, base::JsonWriter&& w) {
  w.Key("success").Bool(true).EndObject();
  auto text = std::move(w).Finish();
  if (!text) return Fail(ctx, 500, text.error().Message());
  ctx.Json(200, std::move(*text));
}

// A completion that answers a deferred request with {"success":true}, or
// with 500 and the error's text. It runs on the store's thread: the answer is
// built on the connection's.
inline storage::Completion<void> AnswerStatus(http::Deferred answer) {
  return [answer = std::move(answer)](base::Status status) mutable {
    answer.Complete([status = std::move(status)](Context& c) {
      if (!status) return Fail(c, 500, status.error());
      Ok(c);
    });
  };
}

template <typename Record>
inline void WriteList(base::JsonWriter& w, const storage::List<Record>& list) {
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
inline bool ReadFields(Context& ctx, std::initializer_list<BodyField> fields) {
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
inline bool ReadFields(Context& ctx, std::initializer_list<BodyField> fields,
                       const BodyList& list) {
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
inline bool NamesOk(Context& ctx,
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
inline bool NotFound(const base::Error& error) {
  return error.Is(storage::ErrQueueNotFound) || error.Is(storage::ErrMessageNotFound);
}

// A store that fails (an I/O error, a log that takes no writes, a database
// that does not answer) is not an empty queue or a missing one: the client
// hears 503 with the store's text, and tries again later, instead of
// concluding its queue is gone or empty.
inline void FailStore(Context& ctx, const base::Error& error) {
  ctx.SetHeader("Retry-After", "1");
  Fail(ctx, 503, error.Message());
}

// A failed login answers 401, or 503 when it was turned away unchecked
// because the password checks were all busy.
inline void FailLogin(Context& ctx, const base::Error& error) {
  if (error.Is(auth::ErrTooManyLogins)) {
    ctx.SetHeader("Retry-After", "1");
    return Fail(ctx, 503, error.Message());
  }
  Fail(ctx, 401, error.Message());
}

// A failed password change or registration answers 400, or 503 when it was
// turned away because the password checks were all busy.
inline void FailAccountChange(Context& ctx, const base::Error& error) {
  if (error.Is(auth::ErrTooManyPasswordChecks)) {
    ctx.SetHeader("Retry-After", "1");
    return Fail(ctx, 503, error.Message());
  }
  Fail(ctx, 400, error.Message());
}

inline const auth::Claims* ClaimsOf(const Context& ctx) {
  return ctx.GetAs<auth::Claims>(kClaimsKey);
}

// The access-log line of one answered request.
// A request an API key admitted also names the key (never the key itself).
inline void LogRequest(const http::AccessLogEntry& e) {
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

inline void WriteAccountSummary(base::JsonWriter& w, std::string_view role,
                                std::string_view username) {
  w.BeginObject().Key("role").String(role).Key("username").String(username).EndObject();
}

// --- Waiting consumes and batches ---

// Messages in one batch produce, identifiers in one batch acknowledgement.
inline constexpr std::size_t kMaxBatch = 1000;
// Scrapes the metrics listener runs at once.
inline constexpr int kMetricsScrapes = 2;
// A page's answer ends after the message that takes it past this size.
inline constexpr std::size_t kMaxPageBytes = 4 << 20;

// The `wait` query parameter of a consume: absent means no wait; otherwise
// plain seconds ("20") or a duration as the configuration reads it ("20s",
// "1.5s", "500ms"), from 0 to the engine's longest wait.
inline base::Result<std::chrono::nanoseconds> ReadWait(const Context& ctx) {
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
inline bool ReadDelay(Context& ctx, std::string_view text, core::ProduceOptions& options) {
  if (text.empty()) return true;
  auto delay = ReadHoldDuration("delay", text, models::kMaxDelay);
  if (!delay) {
    Fail(ctx, 400, delay.error().Message());
    return false;
  }
  options.delay = *delay;
  return true;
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
  // Whether the store's routes run on the I/O threads: the store never
  // holds up the thread that calls it (the in-memory store; the key-value
  // store, whose answers wait for a turn's sync, not for a thread), so they
  // need no trip to the worker pool.
  bool storeRoutesInline() const { return storage.CompletesWithoutBlocking(); }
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
  // One queue's figures since the process started.
  void handleQueueTotals(Context& ctx);
  void handleListNodes(Context& ctx);
  void handleDeleteNode(Context& ctx);
  void handleGetStats(Context& ctx);
  void handleGetOverview(Context& ctx);
  static void handleHealth(Context& ctx);
  void handleMetrics(Context& ctx);
  void handleMessageTotals(Context& ctx);
  void handleGetSettings(Context& ctx);
  void handleStatsHistory(Context& ctx);
  // One sample of the history: the totals summed over the live nodes and
  // the state totals over every queue.
  metrics::HistorySample sampleHistory();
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
  // The last hour of figures, and the thread that samples them from Start
  // to Stop (before the ring, which it fills).
  metrics::HistoryRing history;
  std::unique_ptr<metrics::HistorySampler> sampler;
};

}  // namespace api
