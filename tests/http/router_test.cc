/*
 * Exercises request handling without sockets: route lookup, redirects, middleware chains, request
 * accessors, URL escaping, client address choice and the recovery, CORS and access-log stages.
 * Routed tests build an Exchange, which holds a request, a response and the context tying them
 * together; its Run looks up the route, then either writes a redirect or runs the matched chain.
 * Handlers and stages leave their marks in the response or in vectors, and the assertions compare
 * those marks. The fixtures register routes in their constructors, so each test starts from a
 * fresh router.
 */
#include "http/router.h"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <stdexcept>
#include <system_error>

#include "http/middleware.h"
#include "http/url.h"
#include "support/matchers.h"

namespace http {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// Runs one request through the router the way a connection does, without
// a network.
struct Exchange {
  // `ctx` is handed the addresses of `request` and `response`, so an Exchange must stay where it
  // is once Run or Reset has been called.
  Request request;
  Response response;
  Context ctx;

  // The path is stored as given, with no decoding, so cases pass text that is already decoded,
  // such as "/api/v1/queues/a b". The target gains a "?" only for a non-empty query: "/x" with
  // "n=1" becomes "/x?n=1".
  Exchange(std::string method, std::string path, std::string query = "") {
    request.method = std::move(method);
    request.path = std::move(path);
    request.raw_query = std::move(query);
    request.target = request.path + (request.raw_query.empty() ? "" : "?" + request.raw_query);
    request.remote_address = "127.0.0.1:40000";
  }

  // Reset comes first because Find writes the captured parameters into the context, where the
  // handlers read them.
  void Run(const Router& router) {
    ctx.Reset(&request, &response, nullptr);
    RouteMatch m = router.Find(request.method, request.path, ctx.params());
    // A redirect returns before any chain is set, so no middleware runs for it, neither CORS nor
    // the access log.
    if (m.kind == RouteMatch::Kind::kRedirect) {
      Router::WriteTrailingSlashRedirect(ctx, m.redirect_path);
      return;
    }
    // The 404 is set before the chain runs so that stages such as the access log already see it.
    // The text is added only afterwards, because a stage may replace the answer: a preflight for
    // an unknown path must end as 204 with an empty body.
    if (m.kind == RouteMatch::Kind::kNotFound) response.status = 404;
    ctx.SetChain(m.chain);
    ctx.Next();
    if (m.kind == RouteMatch::Kind::kNotFound) Router::FinishNotFound(response);
  }
};

// A handler that answers with the route's name and its parameters.
Handler Echo(std::string name) {
  // The name is captured by value because the handler lives in the router long after Echo has
  // returned. Parameters follow as " key=value" in the order the context holds them.
  return [name](Context& ctx) {
    std::string out = name;
    for (const auto& [k, v] : ctx.params()) out += fmt::format(" {}={}", k, v);
    ctx.Text(200, out);
  };
}

class RouterTest : public ::testing::Test {
 protected:
  RouterTest() {
    router_.GET("/", Echo("root"));
    // The catch-all value keeps its leading slash: "/static/app.css" gives filepath=/app.css, and
    // "/static/" gives just "/".
    router_.GET("/static/*filepath", Echo("static"));
    router_.GET("/dashboard", Echo("dashboard"));
    auto api = router_.Group("/api/v1");
    api.POST("/produce", Echo("produce"));
    api.GET("/queues", Echo("queues"));
    api.GET("/queues/:name", Echo("queue"));
    api.DELETE("/queues/:name", Echo("delete-queue"));
    api.GET("/queues/:name/messages", Echo("messages"));
    // Shares its place with ":name" on purpose, and is registered after it, so the table checks
    // that a static segment wins whatever the order of registration.
    api.GET("/queues/stats", Echo("queue-stats"));
    api.PUT("/users/:username/role", Echo("role"));
    // The one API route registered with a trailing slash; it lets the redirect test go the other
    // way, from "/api/v1/dir" to "/api/v1/dir/".
    api.GET("/dir/", Echo("dir"));
  }

  // A new Exchange per call keeps parameters and answers from leaking between cases. The result is
  // the status followed by the body, which is why a miss reads "404 404 page not found".
  std::string Body(std::string method, std::string path) {
    Exchange ex(std::move(method), std::move(path));
    ex.Run(router_);
    return fmt::format("{} {}", ex.response.status, ex.response.body);
  }

  Router router_;
};

TEST_F(RouterTest, RoutesTable) {
  // Registration problems surface here and not at the GET or POST call, so this check keeps a
  // broken table from showing up as a string of confusing mismatches.
  ASSERT_OK(router_.RegistrationStatus());
  struct Case {
    const char* method;
    const char* path;
    const char* want;
  };
  // Paths are matched as they stand. "/api/v1/../v1/queues" would name a real route if its dots
  // were resolved, yet it misses. "/dashboard//" misses too: dropping one slash leaves
  // "/dashboard/", which is no route, so there is nothing to redirect to.
  const Case cases[] = {
      {"GET", "/", "200 root"},
      {"GET", "/dashboard", "200 dashboard"},
      {"POST", "/api/v1/produce", "200 produce"},
      {"GET", "/api/v1/queues", "200 queues"},
      {"GET", "/api/v1/queues/orders", "200 queue name=orders"},
      {"GET", "/api/v1/queues/a b", "200 queue name=a b"},
      {"DELETE", "/api/v1/queues/orders", "200 delete-queue name=orders"},
      {"GET", "/api/v1/queues/orders/messages", "200 messages name=orders"},
      // A static segment wins over the parameter at the same place.
      {"GET", "/api/v1/queues/stats", "200 queue-stats"},
      // ... but the parameter still takes what the static branch cannot finish.
      {"GET", "/api/v1/queues/stats/messages", "200 messages name=stats"},
      {"PUT", "/api/v1/users/bob/role", "200 role username=bob"},
      {"GET", "/static/app.css", "200 static filepath=/app.css"},
      {"GET", "/static/a/b/c.js", "200 static filepath=/a/b/c.js"},
      {"GET", "/static/", "200 static filepath=/"},
      {"GET", "/api/v1/dir/", "200 dir"},
      // No route, and no "method not allowed" either.
      {"GET", "/no/such/path", "404 404 page not found"},
      {"DELETE", "/api/v1/produce", "404 404 page not found"},
      {"PATCH", "/api/v1/queues", "404 404 page not found"},
      {"GET", "/api/v1/queues/orders/other", "404 404 page not found"},
      {"GET", "/api/v1/../v1/queues", "404 404 page not found"},
      {"GET", "/dashboard//", "404 404 page not found"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Body(c.method, c.path), c.want) << c.method << " " << c.path;
  }
}

TEST_F(RouterTest, NotFoundIsPlainText) {
  Exchange ex("GET", "/nowhere");
  ex.Run(router_);
  EXPECT_EQ(ex.response.status, 404);
  // An exact comparison: this type has no charset, unlike the HTML and JSON answers.
  EXPECT_EQ(ex.response.headers.Value("Content-Type"), "text/plain");
}

// GET is answered with 301 and a small HTML link. Other methods get 307, which tells the client to
// repeat the same method and body, and no content of their own.
TEST_F(RouterTest, TrailingSlashRedirects) {
  struct Case {
    const char* method;
    const char* path;
    const char* query;
    const char* prefix;  // X-Forwarded-Prefix, or null
    int status;
    const char* location;
    const char* body;
  };
  // The query goes into Location unchanged, while in the HTML its "&" becomes "&amp;". For the
  // prefix, dot segments are resolved before characters are stripped: "/a<b>/../c$d//e" becomes
  // "/c$d/e" and then "/cd/e". Stripping first would remove the dots and leave the "ab" segment in
  // place.
  const Case cases[] = {
      {"GET", "/dashboard/", "", nullptr, 301, "/dashboard",
       "<a href=\"/dashboard\">Moved Permanently</a>.\n\n"},
      {"POST", "/api/v1/produce/", "", nullptr, 307, "/api/v1/produce", ""},
      {"GET", "/api/v1/queues/orders/", "x=1&y=2", nullptr, 301, "/api/v1/queues/orders?x=1&y=2",
       "<a href=\"/api/v1/queues/orders?x=1&amp;y=2\">Moved Permanently</a>.\n\n"},
      {"GET", "/api/v1/dir", "", nullptr, 301, "/api/v1/dir/",
       "<a href=\"/api/v1/dir/\">Moved Permanently</a>.\n\n"},
      {"GET", "/static", "", nullptr, 301, "/static/",
       "<a href=\"/static/\">Moved Permanently</a>.\n\n"},
      {"GET", "/api/v1/queues/a b/", "", nullptr, 301, "/api/v1/queues/a%20b",
       "<a href=\"/api/v1/queues/a%20b\">Moved Permanently</a>.\n\n"},
      // The prefix is cleaned, stripped to letters, digits, "/" and "-".
      {"GET", "/dashboard/", "", "/proxy/", 301, "/proxy/dashboard",
       "<a href=\"/proxy/dashboard\">Moved Permanently</a>.\n\n"},
      {"DELETE", "/api/v1/queues/q/", "", "/a<b>/../c$d//e", 307, "/cd/e/api/v1/queues/q", ""},
      {"GET", "/dashboard/", "", "/x/\"><script>", 301, "/x/script/dashboard",
       "<a href=\"/x/script/dashboard\">Moved Permanently</a>.\n\n"},
  };
  for (const auto& c : cases) {
    Exchange ex(c.method, c.path, c.query);
    if (c.prefix) ex.request.headers.Add("X-Forwarded-Prefix", c.prefix);
    ex.Run(router_);
    SCOPED_TRACE(fmt::format("{} {}", c.method, c.path));
    EXPECT_EQ(ex.response.status, c.status);
    EXPECT_EQ(ex.response.headers.Value("Location"), c.location);
    EXPECT_EQ(ex.response.body, c.body);
    // Only the GET rows carry a body, so the others must have no Content-Type; a missing header
    // reads as an empty string.
    EXPECT_EQ(ex.response.headers.Value("Content-Type"),
              std::string_view(c.method) == "GET" ? "text/html; charset=utf-8" : "");
  }
}

// Calls Find directly, since only the kind of match matters. The final GET lookup shows that "/a/"
// can redirect, so the POST miss before it is due to the method and not to the path.
TEST_F(RouterTest, NoRedirectForRootConnectOrOtherMethods) {
  Router router;
  router.GET("/a", Echo("a"));
  router.Handle("CONNECT", "/c", Echo("c"));
  // The pairs are views that own no text, so whatever they refer to must outlive them.
  std::vector<std::pair<std::string_view, std::string_view>> params;
  EXPECT_EQ(router.Find("CONNECT", "/c/", params).kind, RouteMatch::Kind::kNotFound);
  // Only the request's own method counts.
  EXPECT_EQ(router.Find("POST", "/a/", params).kind, RouteMatch::Kind::kNotFound);
  EXPECT_EQ(router.Find("GET", "/a/", params).kind, RouteMatch::Kind::kRedirect);
}

TEST(RouterRegistrationTest, ReportsBadPatterns) {
  struct Case {
    const char* first;
    const char* second;
    const char* want;
  };
  // The last two rows use "/ok" as a harmless first pattern, because there the second pattern is
  // wrong by itself; in the others the fault lies in the clash between the two.
  const Case cases[] = {
      {"/users/:id", "/users/:name/x", "conflicts with existing wildcard ':id'"},
      {"/a", "/a", "handlers are already registered for path '/a'"},
      {"/f/*all", "/f/*rest", "handlers are already registered"},
      {"/ok", "/f/*all/more", "catch-all routes are only allowed at the end"},
      {"/ok", "/x/:", "wildcards must be named"},
  };
  for (const auto& c : cases) {
    // A router per case, so that an error recorded for one pair cannot satisfy the check for the
    // next.
    Router router;
    router.GET(c.first, Echo("1"));
    router.GET(c.second, Echo("2"));
    auto status = router.RegistrationStatus();
    ASSERT_FALSE(status.has_value()) << c.second;
    EXPECT_THAT(status.error().Message(), HasSubstr(c.want));
  }
  // Different methods may use different parameter names at the same place.
  Router router;
  router.GET("/users/:id", Echo("1"));
  router.DELETE("/users/:name", Echo("2"));
  EXPECT_OK(router.RegistrationStatus());
}

TEST(ChainTest, MiddlewareOrderGroupsAndAbort) {
  std::vector<std::string> trace;
  // Each stage records "name<" before Next and "name>" after it, so the trace shows nesting as
  // well as order. `trace` is shared by reference; `name` is copied because the stage outlives
  // this call.
  auto mark = [&trace](std::string name) {
    return [&trace, name](Context& ctx) {
      trace.push_back(name + "<");
      ctx.Next();
      trace.push_back(name + ">");
    };
  };
  Router router;
  router.Use(mark("global"));
  // Joining the group "/" with "/page" must give "/page" and not "//page"; the first run below
  // would miss otherwise.
  auto outer = router.Group("/", {mark("outer")});
  outer.GET("/page", [&](Context& ctx) {
    trace.push_back("page");
    ctx.Text(200, "p");
  });
  // The gate never calls Next. When it simply returns, the chain goes on to the handler; after
  // Abort the handler is skipped, but the stages already entered still finish, so the trace ends
  // in "outer>,global>" either way.
  auto inner = outer.Group("/admin", {[&](Context& ctx) {
                             trace.push_back("gate");
                             if (ctx.Header("X-Admin") != "yes") {
                               ctx.Json(403, "{}");
                               ctx.Abort();
                             }
                           }});
  inner.GET("/users", [&](Context& ctx) {
    trace.push_back("users");
    ctx.Text(200, "u");
  });
  // Middleware added later reaches only routes registered after it.
  outer.Use(mark("late"));
  // Writes no answer, so the expected 200 is the status a response has when nobody sets one.
  outer.GET("/later", [&](Context&) { trace.push_back("later"); });

  auto run = [&](std::string path, std::string admin = "") {
    // The handlers and stages append to one shared vector, so it must be emptied before each
    // request.
    trace.clear();
    Exchange ex("GET", std::move(path));
    if (!admin.empty()) ex.request.headers.Add("X-Admin", admin);
    ex.Run(router);
    return fmt::format("{} {}", ex.response.status, fmt::join(trace, ","));
  };
  EXPECT_EQ(run("/page"), "200 global<,outer<,page,outer>,global>");
  EXPECT_EQ(run("/admin/users", "yes"), "200 global<,outer<,gate,users,outer>,global>");
  EXPECT_EQ(run("/admin/users", "no"), "403 global<,outer<,gate,outer>,global>");
  EXPECT_EQ(run("/later"), "200 global<,outer<,late<,later,late>,outer>,global>");
  // Unrouted requests run the router's own middleware only.
  EXPECT_EQ(run("/missing"), "404 global<,global>");
}

TEST(ContextTest, QueryCookiesValuesAndBody) {
  // One pair per rule: the first of repeated keys wins, "+" means a space, and a pair with a
  // broken escape or a semicolon is dropped without harming its neighbours. GetQuery tells an
  // empty value from a missing key.
  Exchange ex("GET", "/x", "queue=a%20b&n=1&n=2&plus=x+y&bad=%zz&semi=1;2&empty=");
  ex.request.headers.Add("Cookie", "a=1; token=\"abc%3D\"");
  ex.request.headers.Add("cookie", "other=2; broken=x\\y");
  ex.ctx.Reset(&ex.request, &ex.response, nullptr);
  EXPECT_EQ(ex.ctx.Query("queue"), "a b");
  EXPECT_EQ(ex.ctx.Query("n"), "1");
  EXPECT_EQ(ex.ctx.Query("plus"), "x y");
  EXPECT_EQ(ex.ctx.GetQuery("bad"), std::nullopt);
  EXPECT_EQ(ex.ctx.GetQuery("semi"), std::nullopt);
  EXPECT_EQ(ex.ctx.GetQuery("empty"), std::optional<std::string>(""));
  EXPECT_EQ(ex.ctx.GetQuery("missing"), std::nullopt);
  // Both cookie headers are searched, whatever the case of the header name. The surrounding quotes
  // are removed but escapes stay, so the caller unescapes: "abc%3D" becomes "abc=". Cookie names
  // themselves are case-sensitive, and a value with a backslash counts as absent.
  EXPECT_EQ(ex.ctx.Cookie("token"), std::optional<std::string>("abc%3D"));
  EXPECT_EQ(QueryUnescape(*ex.ctx.Cookie("token")), std::optional<std::string>("abc="));
  EXPECT_EQ(ex.ctx.Cookie("other"), std::optional<std::string>("2"));
  EXPECT_EQ(ex.ctx.Cookie("broken"), std::nullopt);
  EXPECT_EQ(ex.ctx.Cookie("Token"), std::nullopt);

  ex.ctx.Set("claims", std::string("alice"));
  ASSERT_NE(ex.ctx.GetAs<std::string>("claims"), nullptr);
  EXPECT_EQ(*ex.ctx.GetAs<std::string>("claims"), "alice");
  // Asking for a type other than the stored one gives null, just as a missing key does, so callers
  // must test the pointer before using it.
  EXPECT_EQ(ex.ctx.GetAs<int>("claims"), nullptr);
  EXPECT_EQ(ex.ctx.Get("none"), nullptr);

  ex.request.body = "{}";
  ASSERT_OK(ex.ctx.ReadBody());
  // A second read returns the same text: reading does not use the body up.
  EXPECT_EQ(*ex.ctx.ReadBody(), "{}");
  // The flag outranks the body: ReadBody now fails even though "{}" is still there and was read a
  // moment ago.
  ex.ctx.SetBodyTooLarge(true);
  EXPECT_ERR_IS(ex.ctx.ReadBody(), ErrBodyTooLarge);
}

TEST(ContextTest, RedirectForm) {
  struct Case {
    const char* method;
    const char* request_path;
    const char* location;
    int status;
    const char* want_location;
    const char* want_body;
  };
  // A relative target replaces the last segment of the request path: "c?q=1" from "/a/b" gives
  // "/a/c?q=1". Dot segments are resolved with the trailing slash kept, but a full URL passes
  // untouched, double slash included. Non-ASCII bytes are escaped in Location and left raw in the
  // HTML. Only GET gets a body here.
  const Case cases[] = {
      {"GET", "/x", "/login", 302, "/login", "<a href=\"/login\">Found</a>.\n\n"},
      {"HEAD", "/x", "/login", 302, "/login", ""},
      {"POST", "/api/v1/produce", "/login", 302, "/login", ""},
      {"GET", "/a/b", "c?q=1", 302, "/a/c?q=1", "<a href=\"/a/c?q=1\">Found</a>.\n\n"},
      {"GET", "/", "/x/../y/", 301, "/y/", "<a href=\"/y/\">Moved Permanently</a>.\n\n"},
      {"GET", "/", "/caf\xc3\xa9", 307, "/caf%C3%A9",
       "<a href=\"/caf\xc3\xa9\">Temporary Redirect</a>.\n\n"},
      {"GET", "/", "http://example.com/a//b", 302, "http://example.com/a//b",
       "<a href=\"http://example.com/a//b\">Found</a>.\n\n"},
  };
  for (const auto& c : cases) {
    Exchange ex(c.method, c.request_path);
    ex.ctx.Reset(&ex.request, &ex.response, nullptr);
    ex.ctx.Redirect(c.status, c.location);
    SCOPED_TRACE(c.location);
    EXPECT_EQ(ex.response.status, c.status);
    EXPECT_EQ(ex.response.headers.Value("Location"), c.want_location);
    EXPECT_EQ(ex.response.body, c.want_body);
  }
  // A Content-Type chosen earlier suppresses the body.
  Exchange ex("GET", "/");
  ex.ctx.Reset(&ex.request, &ex.response, nullptr);
  ex.ctx.SetHeader("Content-Type", "application/json");
  ex.ctx.Redirect(302, "/login");
  EXPECT_EQ(ex.response.body, "");
  EXPECT_EQ(ex.response.headers.Value("Content-Type"), "application/json");
}

TEST(UrlTest, EscapesAndUnescapes) {
  // In a path "+" is an ordinary character; only the query form below turns it into a space.
  EXPECT_EQ(PathUnescape("/a%20b%2Fc+d"), std::optional<std::string>("/a b/c+d"));
  // A truncated or non-hex escape fails the whole string; no partly decoded text comes back.
  EXPECT_EQ(PathUnescape("/bad%2"), std::nullopt);
  EXPECT_EQ(PathUnescape("/bad%g0"), std::nullopt);
  EXPECT_EQ(QueryUnescape("a+b%2B"), std::optional<std::string>("a b+"));
  EXPECT_EQ(PathEscape("/a b?#%é:@$&+,;=~"), "/a%20b%3F%23%25%C3%A9:@$&+,;=~");
  // The last row gives its length explicitly, because a plain literal would end at the zero byte
  // and test an empty string.
  const std::pair<std::string, std::string> query_cases[] = {
      {"", ""},
      {"aZ09-_.~", "aZ09-_.~"},
      {"a b+c", "a+b%2Bc"},
      {"eyJ.x/y=z&", "eyJ.x%2Fy%3Dz%26"},
      {"%\xC3\xA9\x7F", "%25%C3%A9%7F"},
      {std::string("\0\n", 2), "%00%0A"},
  };
  for (const auto& [in, want] : query_cases) {
    EXPECT_EQ(QueryEscape(in), want) << in;
    EXPECT_EQ(QueryUnescape(QueryEscape(in)), std::optional<std::string>(in)) << in;
  }
}

TEST(ClientIPTest, Table) {
  struct Case {
    const char* remote;
    const char* forwarded_for;  // null: absent
    const char* real_ip;
    const char* want;
  };
  const Case cases[] = {
      {"10.1.2.3:5555", nullptr, nullptr, "10.1.2.3"},
      {"10.1.2.3:5555", "203.0.113.7, 10.0.0.1", nullptr, "203.0.113.7"},
      {"10.1.2.3:5555", " 203.0.113.7 ,10.0.0.1", "198.51.100.2", "203.0.113.7"},
      {"10.1.2.3:5555", "foo, 10.0.0.1", "198.51.100.2", "198.51.100.2"},
      {"10.1.2.3:5555", "10.0.0.1, foo", nullptr, "10.1.2.3"},
      {"10.1.2.3:5555", "", "198.51.100.2", "198.51.100.2"},
      {"10.1.2.3:5555", "01.2.3.4", nullptr, "10.1.2.3"},
      {"10.1.2.3:5555", nullptr, "bad", "10.1.2.3"},
      // Header entries are given as written; the peer in canonical form.
      {"10.1.2.3:5555", "2001:DB8::1", nullptr, "2001:DB8::1"},
      {"[::ffff:192.0.2.1]:80", nullptr, nullptr, "192.0.2.1"},
      {"[2001:db8:0:0:0:0:0:1]:80", nullptr, nullptr, "2001:db8::1"},
      {"[2001:0:0:1:0:0:0:1]:80", nullptr, nullptr, "2001:0:0:1::1"},
      {"[::1]:80", nullptr, nullptr, "::1"},
      {"[::]:80", nullptr, nullptr, "::"},
      {"[1:0:1:0:1:0:1:0]:80", nullptr, nullptr, "1:0:1:0:1:0:1:0"},
      {" 10.1.2.3:5555 ", nullptr, nullptr, "10.1.2.3"},
      // A peer that is not an IP address gives nothing, headers or not.
      {"pipe:1", "203.0.113.7", nullptr, ""},
      {"10.1.2.3", nullptr, nullptr, ""},
      {"", nullptr, nullptr, ""},
  };
  for (const auto& c : cases) {
    Request r;
    r.remote_address = c.remote;
    // Null leaves the header out, while "" sends an empty one. The row with an empty list shows
    // that it falls through to X-Real-IP.
    if (c.forwarded_for) r.headers.Add("X-Forwarded-For", c.forwarded_for);
    if (c.real_ip) r.headers.Add("X-Real-IP", c.real_ip);
    EXPECT_EQ(ClientIP(r), c.want)
        << c.remote << " / " << (c.forwarded_for ? c.forwarded_for : "-");
  }
}

// The three front stages over a toy route table.
class StagesTest : public ::testing::Test {
 protected:
  // The order of the stages is what the tests below rely on. Recovery is outermost so that it
  // catches whatever is thrown further in. AccessLog comes after Cors, so a preflight that Cors
  // answers never reaches it, and an exception from a handler passes it without leaving a line.
  StagesTest() {
    router_.Use(Recovery({.writer = [this](std::string_view r) { reports_.emplace_back(r); }}));
    router_.Use(Cors());
    router_.Use(AccessLog([this](const AccessLogEntry& e) {
      log_.push_back(fmt::format("{} {} {} {}", e.method, e.path, e.status, e.client));
    }));
    router_.GET("/ok", [](Context& ctx) { ctx.Json(200, R"({"success":true})"); });
    router_.GET("/boom", [](Context&) { throw std::runtime_error("handler exploded"); });
    // Writes an answer before throwing, so that recovery has something it must not overwrite.
    router_.GET("/late-boom", [](Context& ctx) {
      ctx.Text(201, "partial");
      throw std::runtime_error("after writing");
    });
    // Imitates a write to a client that has hung up; recovery treats this error differently from
    // an ordinary exception.
    router_.GET("/gone", [](Context&) {
      throw std::system_error(std::make_error_code(std::errc::broken_pipe), "write tcp");
    });
    router_.GET("/silent", [](Context&) {});
  }

  // The Exchange is returned by pointer so that its address, and with it the context's pointers,
  // stays valid for the caller. Each credential header contains the word "secret", so one
  // substring check on a report covers them all.
  std::unique_ptr<Exchange> Run(std::string method, std::string path) {
    auto ex = std::make_unique<Exchange>(std::move(method), std::move(path));
    ex->request.headers.Add("Host", "example");
    ex->request.headers.Add("Authorization", "Bearer secret-token");
    ex->request.headers.Add("Cookie", "token=secret-cookie");
    ex->request.headers.Add("x-api-key", "pvx_secret-key");
    ex->Run(router_);
    return ex;
  }

  Router router_;
  std::vector<std::string> reports_;
  std::vector<std::string> log_;
};

TEST_F(StagesTest, CorsHeadersAndPreflight) {
  // The known and the unknown path must behave alike: the preflight answer replaces even the 404
  // that Run sets beforehand.
  for (const char* path : {"/ok", "/nowhere"}) {
    auto ex = Run("OPTIONS", path);
    EXPECT_EQ(ex->response.status, 204) << path;
    EXPECT_EQ(ex->response.body, "");
    EXPECT_EQ(ex->response.headers.Value("Access-Control-Allow-Origin"), "*");
    EXPECT_EQ(ex->response.headers.Value("Access-Control-Allow-Methods"),
              "GET, POST, PUT, DELETE, OPTIONS");
    EXPECT_EQ(ex->response.headers.Value("Access-Control-Allow-Headers"),
              "Content-Type, Authorization");
  }
  EXPECT_TRUE(log_.empty());
  auto ex = Run("GET", "/nowhere");
  EXPECT_EQ(ex->response.status, 404);
  EXPECT_EQ(ex->response.headers.Value("Access-Control-Allow-Origin"), "*");
  auto ok = Run("GET", "/ok");
  EXPECT_EQ(ok->response.headers.Value("Content-Type"), "application/json; charset=utf-8");
  EXPECT_THAT(log_, ::testing::ElementsAre("GET /nowhere 404 127.0.0.1", "GET /ok 200 127.0.0.1"));
}

TEST_F(StagesTest, RecoveryAnswers500AndReports) {
  auto ex = Run("GET", "/boom");
  EXPECT_EQ(ex->response.status, 500);
  EXPECT_EQ(ex->response.body, "");
  ASSERT_EQ(reports_.size(), 1u);
  const std::string& r = reports_[0];
  // The report is wrapped in terminal colour codes: red at the start, reset at the end.
  EXPECT_TRUE(r.starts_with("\n\n\x1b[31m")) << r;
  EXPECT_THAT(r, HasSubstr(" [Recovery] "));
  EXPECT_THAT(r, HasSubstr(" panic recovered:\nhandler exploded\n"));
  EXPECT_TRUE(r.ends_with("\x1b[0m\n"));
  EXPECT_THAT(r, Not(HasSubstr("secret")));
  // The failed request gets no access-log line; the next one is served.
  EXPECT_TRUE(log_.empty());
  EXPECT_EQ(Run("GET", "/ok")->response.status, 200);
  EXPECT_EQ(log_.size(), 1u);

  // An answer already written stays as written.
  auto late = Run("GET", "/late-boom");
  EXPECT_EQ(late->response.status, 201);
  EXPECT_EQ(late->response.body, "partial");

  // A handler that writes nothing answers 200.
  EXPECT_EQ(Run("GET", "/silent")->response.status, 200);
}

TEST_F(StagesTest, RecoveryForGoneClientMasksCredentials) {
  auto ex = Run("GET", "/gone");
  // With the client gone there is nobody to answer, so the context is marked to send nothing
  // instead of carrying a 500.
  EXPECT_TRUE(ex->ctx.SendsNothing());
  ASSERT_EQ(reports_.size(), 1u);
  const std::string& r = reports_[0];
  EXPECT_THAT(r, Not(HasSubstr("[Recovery]")));
  // This report includes the request itself, header lines and all, which is why the credentials
  // need masking. "write tcp: Broken pipe" is the exception's own prefix joined to the system's
  // text for the error code.
  EXPECT_THAT(r, HasSubstr("write tcp: Broken pipe\nGET /gone HTTP/1.1\r\nHost: example\r\n"));
  EXPECT_THAT(r, HasSubstr("Authorization: *\r\n"));
  EXPECT_THAT(r, HasSubstr("Cookie: *\r\n"));
  EXPECT_THAT(r, HasSubstr("x-api-key: *\r\n"));
  EXPECT_THAT(r, Not(HasSubstr("secret")));
  EXPECT_TRUE(r.ends_with("\x1b[0m\n"));
}

}  // namespace
}  // namespace http
