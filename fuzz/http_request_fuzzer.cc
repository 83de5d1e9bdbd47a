// Raw request bytes through a connection's parser, the router with its
// middleware, and a handler that reads the body as the API does. Several
// requests may follow one another on the connection: the request, response
// and context are reused between them, as a connection reuses them.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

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
    auto api = r->Group("/api/v1", {[](Context& ctx) {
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

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const http::Router& router = TheRouter();
  // Small limits, so that every refusal is within reach.
  http::ServerOptions options;
  options.max_header_bytes = 2048;
  options.max_target_bytes = 512;
  options.max_body_bytes = 1024;

  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  http::Request request;
  request.remote_address = "127.0.0.1:40000";
  http::Response response;
  Context ctx;
  for (int i = 0; i < 8 && !bytes.empty(); ++i) {
    http::ParsedRequest parsed = http::ParseRequestForTesting(bytes, options, request);
    if (parsed.consumed > bytes.size()) std::abort();
    if (parsed.outcome != http::ParsedRequest::Outcome::kDispatch) break;
    Dispatch(router, request, response, ctx, parsed.body_too_large);
    if (!parsed.keep_alive || ctx.ClosesConnection()) break;
    bytes.remove_prefix(parsed.consumed);
  }
  return 0;
}
