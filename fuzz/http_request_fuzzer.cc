// Raw bytes of one connection through the connection's own request reader,
// each request it dispatches through the router with its middleware and a
// handler that reads the body as the API does. The bytes are read twice: as
// if they arrived at once and as if they arrived in small pieces, and both
// readings must see the same requests. Several requests may follow one
// another on the connection: the reader, request, response and context are
// reused between them, as a connection reuses them.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "api/body.h"
#include "http/context.h"
#include "http/middleware.h"
#include "http/parse.h"
#include "http/router.h"

namespace {

using http::Context;

http::Router& TheRouter() {
  static http::Router* router = [] {
    auto* r = new http::Router();
    r->Use(http::Recovery({.writer = [](std::string_view) {}}));
    r->Use(http::Cors());
    r->Use(http::AccessLog([](const http::AccessLogEntry& e) {
      if (e.status < 100) std::abort();
    }));
    r->GET("/", [](Context& ctx) { ctx.Text(200, "home"); }, {.non_blocking = true});
    auto api = r->Group(
        "/api/v1", {[](Context& ctx) {
          // A gate in the shape of the token gate: header first, then cookie.
          std::string_view auth = ctx.Header("Authorization");
          auto cookie = ctx.Cookie("token");
          if (ctx.Query("deny") == "1" || (auth.empty() && cookie && cookie->empty())) {
            ctx.AbortWithStatus(401);
            return;
          }
          ctx.Set("claims", std::string(auth.empty() && cookie ? *cookie : std::string(auth)));
        }});
    api.POST("/produce", [](Context& ctx) {
      auto body = ctx.ReadBody();
      if (!body) {
        ctx.Json(413, api::EnvelopeError(body.error().Message()));
        return;
      }
      std::string queue, message, producer;
      auto read = api::ReadBody(*body, {{"queue", "queue", true, &queue},
                                        {"message", "message", true, &message},
                                        {"producer", "producer", false, &producer}});
      if (!read) {
        ctx.Json(400, api::EnvelopeError(read.error().Message()));
        return;
      }
      if (queue.empty() || message.empty()) std::abort();
      ctx.Json(200, api::EnvelopeOk());
    });
    api.GET("/consume", [](Context& ctx) {
      auto queue = ctx.GetQuery("queue");
      ctx.Text(queue ? 200 : 400, queue.value_or(""));
    });
    api.GET("/queues/:name", [](Context& ctx) { ctx.Text(200, std::string(ctx.Param("name"))); });
    api.DELETE("/queues/:name/messages/:id", [](Context& ctx) {
      ctx.Text(200, std::string(ctx.Param("name")) + "/" + std::string(ctx.Param("id")));
    });
    api.GET("/claims", [](Context& ctx) {
      const auto* claims = ctx.GetAs<std::string>("claims");
      ctx.Text(200, claims ? *claims : "");
    });
    r->GET("/files/*path", [](Context& ctx) { ctx.Text(200, std::string(ctx.Param("path"))); });
    r->GET("/go", [](Context& ctx) { ctx.Redirect(302, ctx.Query("to")); });
    r->POST("/go", [](Context& ctx) { ctx.Redirect(303, ctx.Header("X-Location")); });
    r->GET("/boom", [](Context&) { throw std::runtime_error("handler fault"); });
    r->GET("/ip", [](Context& ctx) { ctx.Text(200, http::ClientIP(ctx.request())); });
    r->NoRoute({[](Context& ctx) { ctx.Status(404); }});
    if (!r->RegistrationStatus()) std::abort();
    return r;
  }();
  return *router;
}

// The connection's dispatch: redirect, not found or the route's chain.
void Dispatch(const http::Router& router, http::Request& request, http::Response& response,
              Context& ctx, bool too_large) {
  response.status = 200;
  response.headers.Clear();
  response.body.clear();
  response.written = false;
  ctx.Reset(&request, &response, nullptr);
  ctx.SetBodyTooLarge(too_large);
  http::RouteMatch match = router.Find(request.method, request.path, ctx.params());
  switch (match.kind) {
    case http::RouteMatch::Kind::kRedirect:
      http::Router::WriteTrailingSlashRedirect(ctx, match.redirect_path);
      break;
    case http::RouteMatch::Kind::kNotFound:
      response.status = 404;
      ctx.SetChain(match.chain);
      ctx.Next();
      http::Router::FinishNotFound(response);
      break;
    case http::RouteMatch::Kind::kRoute:
      ctx.SetChain(match.chain);
      ctx.Next();
      break;
  }
  if (response.status < 100 || response.status > 999) std::abort();
}

// What the reader made of one request.
struct Seen {
  http::RequestReader::Outcome outcome;
  int status;
  std::string method, target, body;
  bool keep_alive, too_large;
  bool operator==(const Seen&) const = default;
};

// Reads the requests of `bytes`, `piece` bytes arriving at a time, as a
// connection does: what a step leaves unconsumed is offered again with what
// arrives next. Dispatches each complete request when `dispatch`.
std::vector<Seen> ReadConnection(std::string_view bytes, size_t piece,
                                 const http::ServerOptions& options, bool dispatch) {
  const http::Router& router = TheRouter();
  http::RequestReader reader(options);
  http::Request request;
  request.remote_address = "127.0.0.1:40000";
  http::Response response;
  Context ctx;
  std::string pending;
  size_t offered = 0;
  std::vector<Seen> seen;
  for (int i = 0; i < 8; ++i) {
    reader.Next();
    http::RequestReader::Step step;
    while (true) {
      step = reader.Feed(pending, request);
      if (step.consumed > pending.size()) std::abort();
      pending.erase(0, step.consumed);
      if (step.outcome == http::RequestReader::Outcome::kSendContinue) continue;
      if (step.outcome != http::RequestReader::Outcome::kNeedMore || offered == bytes.size()) break;
      const size_t n = std::min(piece, bytes.size() - offered);
      pending.append(bytes.substr(offered, n));
      offered += n;
    }
    seen.push_back({step.outcome, step.status, request.method, request.target, request.body,
                    reader.KeepAlive(), reader.BodyTooLarge()});
    if (step.outcome != http::RequestReader::Outcome::kDispatch) break;
    // A request's body is its own: within the limit, gone when over it, and
    // empty when the header announces none.
    if (request.body.size() > options.max_body_bytes) std::abort();
    if (reader.BodyTooLarge() && (!request.body.empty() || reader.KeepAlive())) std::abort();
    if (!request.headers.Has("Content-Length") && !request.headers.Has("Transfer-Encoding") &&
        !request.body.empty()) {
      std::abort();
    }
    if (dispatch) Dispatch(router, request, response, ctx, reader.BodyTooLarge());
    if (!reader.KeepAlive()) break;
  }
  return seen;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Small limits, so that every refusal is within reach.
  http::ServerOptions options;
  options.max_header_bytes = 2048;
  options.max_target_bytes = 512;
  options.max_body_bytes = 1024;

  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const std::vector<Seen> whole = ReadConnection(bytes, bytes.size() + 1, options, true);
  const std::vector<Seen> pieces = ReadConnection(bytes, 1 + size % 11, options, false);
  if (whole != pieces) std::abort();
  return 0;
}
