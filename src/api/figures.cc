// Nodes, statistics, health, metrics and the probes.
#include "api/handlers.h"

namespace api {

// --- Nodes, statistics, health ---

void Server::Impl::handleListNodes(Context& ctx) {
  // A null list is still a success: WriteList then writes null as the data.
  auto nodes = nodeManager.ListNodes();
  if (!nodes) return Fail(ctx, 500, nodes.error());
  base::JsonWriter w;
  WriteList(w, *nodes);
  OkData(ctx, std::move(w));
}

void Server::Impl::handleDeleteNode(Context& ctx) {
  if (auto st = nodeManager.DeleteNode(ctx.Param("id")); !st) {
    // Hands over the error itself, not its text, so that Fail can turn the 500 into 503 with
    // Retry-After when the store is busy.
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
  // The reads share no snapshot, so the stats may disagree slightly with the lists beside them.
  // Producers and consumers come without an error to check and are therefore written as arrays in
  // every case.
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
  // A failed read costs only its own key, but a record the writer cannot express turns the whole
  // answer into a 500 here.
  OkData(ctx, std::move(w));
}

void Server::Impl::handleHealth(Context& ctx) {
  base::JsonWriter w;
  w.BeginObject().Key("status").String("ok").Key("time").Time(base::Now()).EndObject();
  auto text = std::move(w).Finish();
  // Answers without the usual envelope. If the writer fails, the fixed text still reports the
  // status and only the time is lost.
  ctx.Json(200, text ? std::move(*text) : std::string(R"({"status":"ok"})"));
}

// --- Figures and probes ---

void Server::Impl::handleMetrics(Context& ctx) {
  // Sends the exposition text itself, with its own content type and no JSON envelope. `figures`
  // must be set before this route is served.
  ctx.Data(200, metrics::Metrics::kContentType, figures->Exposition());
}

void Server::Impl::handleListenerMetrics(Context& ctx) {
  // Beyond kMetricsScrapes at once a scrape is turned away, so that scrapes
  // never take every worker of the listener from its probes.
  if (scrapes.fetch_add(1) >= kMetricsScrapes) {
    // A refused scrape was counted as well; without this step each refusal would use up a slot for
    // good.
    scrapes.fetch_sub(1);
    ctx.SetHeader("Retry-After", "1");
    return ctx.Text(503, "too many scrapes in progress, try again later");
  }
  handleMetrics(ctx);
  scrapes.fetch_sub(1);
}

void Server::Impl::handleMessageTotals(Context& ctx) {
  // One copy supplies the three numbers. The redelivered and exhausted totals are left out here
  // and appear in the history.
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

void Server::Impl::handleGetSettings(Context& ctx) {
  base::JsonWriter w;
  w.BeginObject().Key("settings").BeginArray();
  for (const auto& s : config.Settings) {
    w.BeginObject().Key("acts_on");
    // A setting with nothing in acts_on shows null rather than an empty string.
    if (s.acts_on.empty()) {
      w.Null();
    } else {
      w.String(s.acts_on);
    }
    w.Key("key").String(s.key).Key("section").String(s.section).Key("value").String(s.value);
    w.EndObject();
  }
  w.EndArray().Key("source").String(config.SettingsSource).EndObject();
  OkData(ctx, std::move(w));
}

namespace {

// A rate with at most three decimals and no trailing zeros ("2.5", "0").
std::string FormatRate(double rate) {
  // Fixed notation has no exponent, so a finite rate gives a valid JSON number. 2.5 becomes
  // "2.500" and then "2.5"; 10 becomes "10.000", then "10." and "10". The point stops the
  // trimming, which keeps the zeros of the whole part.
  std::string text = fmt::format("{:.3f}", rate);
  while (text.back() == '0') text.pop_back();
  if (text.back() == '.') text.pop_back();
  return text;
}

// The `since` query parameter of the history: RFC 3339 or milliseconds
// since 1970.
base::Result<std::optional<base::Instant>> ReadSince(const Context& ctx) {
  const auto text = ctx.GetQuery("since");
  // An absent parameter gives an empty optional, not an error. One that is present but empty goes
  // on to the RFC 3339 parser.
  if (!text) return std::optional<base::Instant>();
  const std::string_view since = *text;
  // Fifteen digits are at most 999,999,999,999,999, so the sum below cannot overflow int64_t. A
  // longer run of digits is treated as an RFC 3339 time.
  if (!since.empty() && since.size() <= 15 &&
      std::all_of(since.begin(), since.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    int64_t ms = 0;
    for (char c : since) ms = ms * 10 + (c - '0');
    // 1700000000123 becomes 1700000000 seconds and 123,000,000 nanoseconds. The largest remainder,
    // 999, gives 999,000,000, which still fits in 32 bits.
    return std::optional(
        base::Instant::FromUnix(ms / 1000, static_cast<int32_t>(ms % 1000) * 1'000'000));
  }
  auto at = base::Instant::ParseRfc3339(since);
  if (!at) {
    return base::Fail("invalid since parameter: give an RFC 3339 time or milliseconds since 1970");
  }
  return std::optional(*at);
}

}  // namespace

// Store failures make the sample poorer but do not stop it: if the nodes cannot be listed, the
// totals are this node's alone, and if the messages cannot be counted, `states` stays unset.
metrics::HistorySample Server::Impl::sampleHistory() {
  metrics::HistorySample sample;
  sample.at = base::Now();
  sample.totals = figures->Totals();
  if (storage.SharedWithOtherProcesses()) {
    // Every other node's totals as it last published them, while its
    // heartbeat is fresh; this node's own are the live ones above.
    if (auto nodes = storage.ListNodes(); nodes && *nodes) {
      const int64_t timeout = options.node_timeout.count();
      // The oldest heartbeat still accepted, one timeout before the sample's own time. A heartbeat
      // exactly at this instant counts as fresh.
      const base::Instant stale = sample.at.Add(-timeout);
      for (const models::Node& n : **nodes) {
        // This node's live totals are already in the sample, so adding its published ones would
        // count them twice.
        if (n.ID == options.node_id || n.Status != models::kNodeActive) continue;
        // A timeout of zero or less switches the freshness test off, and the status alone decides.
        if (timeout > 0 && n.LastHeartbeat < stale) continue;
        const auto published = metrics::ReadPublishedTotals(n.Metadata);
        if (!published) continue;
        // The sum can fall between samples. With 100 produced here and 40 on another node it is
        // 140, and it drops back to 100 once that node's heartbeat goes stale.
        sample.totals.produced += published->produced;
        sample.totals.delivered += published->delivered;
        sample.totals.redelivered += published->redelivered;
        sample.totals.acknowledged += published->acknowledged;
        sample.totals.exhausted += published->exhausted;
      }
    }
  }
  if (auto counts = storage.CountAllMessageStates()) {
    // Messages on hold count as in flight: 3 delivered and 2 on hold give in_flight 5.
    sample.states = metrics::StateTotals{.pending = counts->pending,
                                         .in_flight = counts->delivered + counts->on_hold,
                                         .exhausted = counts->exhausted};
  }
  return sample;
}

void Server::Impl::handleStatsHistory(Context& ctx) {
  auto since = ReadSince(ctx);
  if (!since) return Fail(ctx, 400, since.error().Message());
  const std::vector<metrics::HistoryPoint> points = history.Points(*since);
  // This writer has already opened the envelope, so it must be finished by OkDataWriter; OkData
  // would wrap it a second time.
  base::JsonWriter w = DataWriter();
  w.BeginObject()
      .Key("capacity")
      .Int(static_cast<int64_t>(history.Capacity()))
      .Key("interval_ms")
      .Int(options.history_interval.count())
      .Key("samples")
      .BeginArray();
  for (const metrics::HistoryPoint& p : points) {
    // Raw puts the trimmed rates in as JSON numbers; String would quote them.
    w.BeginObject()
        .Key("rates")
        .BeginObject()
        .Key("acknowledged")
        .Raw(FormatRate(p.rates.acknowledged))
        .Key("delivered")
        .Raw(FormatRate(p.rates.delivered))
        .Key("exhausted")
        .Raw(FormatRate(p.rates.exhausted))
        .Key("produced")
        .Raw(FormatRate(p.rates.produced))
        .Key("redelivered")
        .Raw(FormatRate(p.rates.redelivered))
        .EndObject()
        .Key("states");
    // A point without state counts shows null, which keeps "not known" apart from zero messages.
    if (p.states) {
      w.BeginObject()
          .Key("exhausted")
          .Int(p.states->exhausted)
          .Key("in_flight")
          .Int(p.states->in_flight)
          .Key("pending")
          .Int(p.states->pending)
          .EndObject();
    } else {
      w.Null();
    }
    // The instant is given twice, as a time and as unix_ms, the unit `since` also accepts. The
    // division drops anything below a millisecond, so unix_ms can be slightly earlier than the
    // time.
    w.Key("time")
        .Time(p.at)
        .Key("totals")
        .BeginObject()
        .Key("acknowledged")
        .Int(static_cast<int64_t>(p.totals.acknowledged))
        .Key("delivered")
        .Int(static_cast<int64_t>(p.totals.delivered))
        .Key("exhausted")
        .Int(static_cast<int64_t>(p.totals.exhausted))
        .Key("produced")
        .Int(static_cast<int64_t>(p.totals.produced))
        .Key("redelivered")
        .Int(static_cast<int64_t>(p.totals.redelivered))
        .EndObject()
        .Key("unix_ms")
        .Int(p.at.UnixNanos() / 1'000'000)
        .EndObject();
  }
  // Closes the samples and the data object only; OkDataWriter adds `success` and closes the
  // envelope.
  w.EndArray().EndObject();
  OkDataWriter(ctx, std::move(w));
}

// Looks at no state, so it keeps answering 200 during shutdown and when the store takes no writes;
// handleReady reports those.
void Server::Impl::handleLive(Context& ctx) { ctx.Text(200, "ok"); }

void Server::Impl::handleReady(Context& ctx) {
  // Tested before the store, so that a stopping server answers without asking it.
  if (stopping.load(std::memory_order_acquire)) return ctx.Text(503, "shutting down");
  if (auto st = storage.Writable(); !st) {
    return ctx.Text(503, "store not writable: " + st.error().Message());
  }
  ctx.Text(200, "ok");
}

void Server::Impl::registerMetricsRoutes() {
  const http::RouteOptions quick{.non_blocking = true};
  // The readiness probe calls the store, so it may run on an I/O thread only when the store never
  // blocks its caller.
  const http::RouteOptions store_route{.non_blocking = storeRoutesInline()};
  // Wraps a member handler in a callable that holds `this`. handleLive is static and needs no
  // wrapping.
  auto bind = [this](void (Impl::*handler)(Context&)) {
    return [this, handler](Context& ctx) { (this->*handler)(ctx); };
  };
  metrics_router.Use(http::Recovery());
  // Registered without the non-blocking option, unlike /livez; the scrape limit in
  // handleListenerMetrics bounds how many of these run at once.
  metrics_router.GET("/metrics", bind(&Impl::handleListenerMetrics));
  metrics_router.GET("/livez", &Impl::handleLive, quick);
  metrics_router.GET("/readyz", bind(&Impl::handleReady), store_route);
}

}  // namespace api
