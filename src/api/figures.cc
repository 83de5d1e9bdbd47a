// Nodes, statistics, health, metrics and the probes.
#include "api/handlers.h"

namespace api {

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

void Server::Impl::handleGetSettings(Context& ctx) {
  base::JsonWriter w;
  w.BeginObject().Key("settings").BeginArray();
  for (const auto& s : config.Settings) {
    w.BeginObject().Key("acts_on");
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

}  // namespace api
