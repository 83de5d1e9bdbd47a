#include "http/server.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <map>
#include <set>
#include <thread>

#include "base/time.h"
#include "http/middleware.h"
#include "support/http_client.h"
#include "support/matchers.h"

namespace http {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

using testing_support::Client;
using testing_support::Reply;

std::string Get(std::string_view path, std::string_view extra = "") {
  return fmt::format("GET {} HTTP/1.1\r\nHost: t\r\n{}\r\n", path, extra);
}
std::string Post(std::string_view path, std::string_view body) {
  return fmt::format("POST {} HTTP/1.1\r\nHost: t\r\nContent-Length: {}\r\n\r\n{}", path,
                     body.size(), body);
}

class ServerTest : public ::testing::Test {
 protected:
  ServerTest() {
    router_.Use(Recovery({.writer = [this](std::string_view r) {
      std::lock_guard lock(mu_);
      reports_.emplace_back(r);
    }}));
    router_.Use(Cors());
    router_.GET("/hello", [](Context& ctx) { ctx.Text(200, "hello"); }, {.non_blocking = true});
    router_.GET("/users/:name", [](Context& ctx) {
      ctx.Text(200, fmt::format("user {} q={}", ctx.Param("name"), ctx.Query("q")));
    });
    router_.GET("/files/*path",
                [](Context& ctx) { ctx.Text(200, std::string(ctx.Param("path"))); });
    router_.POST("/echo", [](Context& ctx) {
      auto body = ctx.ReadBody();
      if (!body) {
        ctx.Json(413, R"({"message":"too large"})");
        return;
      }
      ctx.Text(200, fmt::format("{}:{}", body->size(), body->substr(0, 16)));
    });
    router_.GET("/slow", [this](Context& ctx) {
      slow_started_ = true;
      std::this_thread::sleep_for(std::chrono::milliseconds(slow_ms_.load()));
      ctx.Text(200, "slow done");
    });
    router_.GET("/blocked", [this](Context& ctx) {
      blocked_started_ = true;
      for (int i = 0; i < 10'000 && !release_; ++i) std::this_thread::sleep_for(1ms);
      ctx.Text(200, "released");
    });
    router_.GET("/boom", [](Context&) { throw std::runtime_error("boom"); });
    router_.GET("/client", [](Context& ctx) { ctx.Text(200, ClientIP(ctx.request())); });
    router_.GET("/go", [](Context& ctx) { ctx.Redirect(302, ctx.Query("to")); });
    router_.GET("/field", [](Context& ctx) {
      ctx.SetHeader("Bad Name", "x");
      ctx.Text(200, "ok");
    });
    // A gate that refuses without reading the body.
    auto gated = router_.Group("/gated", {[](Context& ctx) {
                                 ctx.Redirect(302, "/login");
                                 ctx.Abort();
                               }});
    gated.POST("/upload", [](Context& ctx) { ctx.Text(200, "unreachable"); });
  }

  void StartServer(ServerOptions options = {}) {
    server_ = std::make_unique<Server>(router_, std::move(options));
    ASSERT_OK(server_->Start("127.0.0.1", 0));
    ASSERT_NE(server_->Port(), 0);
  }
  void TearDown() override {
    if (server_) (void)server_->Stop(5s);
  }

  static ServerOptions ShortTimeouts() {
    ServerOptions o;
    o.read_timeout = 300ms;
    o.write_timeout = 1000ms;
    o.idle_timeout = 600ms;
    return o;
  }

  Router router_;
  std::unique_ptr<Server> server_;
  std::mutex mu_;
  std::vector<std::string> reports_;
  std::atomic<bool> slow_started_{false};
  std::atomic<int> slow_ms_{800};
  std::atomic<bool> blocked_started_{false};
  std::atomic<bool> release_{false};
};

TEST_F(ServerTest, RoutesOverKeepAlive) {
  StartServer();
  Client c(server_->Port());
  ASSERT_TRUE(c.connected());
  struct Case {
    std::string raw;
    int status;
    std::string body;
  };
  const Case cases[] = {
      {Get("/hello"), 200, "hello"},
      {Get("/users/bob%20smith?q=a+b"), 200, "user bob smith q=a b"},
      {Get("/files/a/b.txt"), 200, "/a/b.txt"},
      {Get("/nope"), 404, "404 page not found"},
      {"DELETE /hello HTTP/1.1\r\nHost: t\r\n\r\n", 404, "404 page not found"},
      {Get("/hello/"), 301, "<a href=\"/hello\">Moved Permanently</a>.\n\n"},
      {Post("/echo/", "abc"), 307, ""},
      {Post("/echo", "abc"), 200, "3:abc"},
      {"OPTIONS /anything HTTP/1.1\r\nHost: t\r\n\r\n", 204, ""},
  };
  // All on one connection: keep-alive survives every kind of answer.
  for (const auto& k : cases) {
    Reply r = c.Request(k.raw);
    EXPECT_EQ(r.status, k.status) << k.raw;
    EXPECT_EQ(r.body, k.body) << k.raw;
  }
  Reply nf = c.Request(Get("/nope"));
  EXPECT_EQ(nf.Header("content-type"), "text/plain");
  EXPECT_EQ(nf.Header("access-control-allow-origin"), "*");
  Reply redirect = c.Request(Get("/hello/?x=1"));
  EXPECT_EQ(redirect.Header("location"), "/hello?x=1");
  EXPECT_EQ(redirect.Header("access-control-allow-origin"), "");
  Reply pre = c.Request("OPTIONS /hello HTTP/1.1\r\nHost: t\r\n\r\n");
  EXPECT_EQ(pre.Header("access-control-allow-methods"), "GET, POST, PUT, DELETE, OPTIONS");
  EXPECT_EQ(pre.Header("content-length"), "");
  EXPECT_EQ(server_->OpenConnections(), 1u);
}

TEST_F(ServerTest, HeadAnswersWithoutBody) {
  router_.HEAD("/hello", [](Context& ctx) { ctx.Text(200, "hello"); });
  StartServer();
  Client c(server_->Port());
  ASSERT_TRUE(c.Send("HEAD /hello HTTP/1.1\r\nHost: t\r\n\r\n"));
  Reply r = c.Read(5000ms, /*head=*/true);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.Header("content-length"), "5");
  // The connection is still in step: the next answer reads cleanly.
  EXPECT_EQ(c.Request(Get("/hello")).body, "hello");
}

TEST_F(ServerTest, HttpOneZeroClosesUnlessKeptAlive) {
  StartServer();
  Client c(server_->Port());
  Reply r = c.Request("GET /hello HTTP/1.0\r\n\r\n");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.Header("connection"), "close");
  EXPECT_TRUE(c.ClosedWithin(2000ms));

  Client k(server_->Port());
  Reply kept = k.Request("GET /hello HTTP/1.0\r\nConnection: keep-alive\r\n\r\n");
  EXPECT_EQ(kept.Header("connection"), "keep-alive");
  EXPECT_EQ(k.Request("GET /hello HTTP/1.0\r\nConnection: keep-alive\r\n\r\n").status, 200);
}

TEST_F(ServerTest, ParserLimits) {
  StartServer();
  {
    Client c(server_->Port());
    std::string big(70 * 1024, 'a');
    Reply r = c.Request(Get("/hello", "X-Big: " + big + "\r\n"));
    EXPECT_EQ(r.status, 431);
    EXPECT_EQ(r.Header("connection"), "close");
  }
  {
    Client c(server_->Port());
    Reply r = c.Request(Get("/users/" + std::string(9 * 1024, 'x')));
    EXPECT_EQ(r.status, 414);
  }
  {
    // Just under both limits is fine.
    Client c(server_->Port());
    std::string name(8 * 1024 - 7, 'x');
    Reply r = c.Request(Get("/users/" + name, "X-Big: " + std::string(50 * 1024, 'b') + "\r\n"));
    EXPECT_EQ(r.status, 200);
  }
  {
    Client c(server_->Port());
    EXPECT_EQ(c.Request("GET /bad%zz HTTP/1.1\r\nHost: t\r\n\r\n").status, 400);
  }
  {
    Client c(server_->Port());
    EXPECT_EQ(c.Request("NOT A REQUEST\r\n\r\n").status, 400);
  }
  Client after(server_->Port());
  EXPECT_EQ(after.Request(Get("/hello")).status, 200);
}

TEST_F(ServerTest, HeaderTextCannotSplitTheAnswer) {
  StartServer();
  Client c(server_->Port());
  Reply r = c.Request(Get("/go?to=/a%0D%0ASet-Cookie:%20evil=1%0D%0A%0D%0Abody"));
  EXPECT_EQ(r.status, 302);
  EXPECT_EQ(r.Header("location"), "/a  Set-Cookie: evil=1    body");
  EXPECT_EQ(r.Header("set-cookie"), "");
  Reply f = c.Request(Get("/field"));
  EXPECT_EQ(f.status, 200);
  EXPECT_EQ(f.body, "ok");
  EXPECT_EQ(f.Header("bad name"), "");
}

TEST_F(ServerTest, BodyLimit) {
  ServerOptions o;
  o.max_body_bytes = 1024;
  StartServer(o);
  {
    // Declared too large: the handler learns it, answers, and the connection closes
    // without the server waiting for the body.
    Client c(server_->Port());
    Reply r = c.Request("POST /echo HTTP/1.1\r\nHost: t\r\nContent-Length: 5000\r\n\r\n");
    EXPECT_EQ(r.status, 413);
    EXPECT_EQ(r.body, R"({"message":"too large"})");
    EXPECT_EQ(r.Header("connection"), "close");
    EXPECT_TRUE(c.ClosedWithin(2000ms));
  }
  {
    // Chunked beyond the limit.
    Client c(server_->Port());
    std::string chunk(800, 'z');
    std::string raw = "POST /echo HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n";
    raw += fmt::format("{:x}\r\n{}\r\n{:x}\r\n{}\r\n0\r\n\r\n", chunk.size(), chunk, chunk.size(),
                       chunk);
    EXPECT_EQ(c.Request(raw).status, 413);
  }
  {
    // A gate answers as usual before any body is read; then the connection closes.
    Client c(server_->Port());
    Reply r = c.Request("POST /gated/upload HTTP/1.1\r\nHost: t\r\nContent-Length: 100000\r\n\r\n" +
                        std::string(4000, 'q'));
    EXPECT_EQ(r.status, 302);
    EXPECT_EQ(r.Header("location"), "/login");
    EXPECT_TRUE(c.ClosedWithin(2000ms));
  }
  {
    // Bodies up to the limit pass, chunked ones too; Expect: 100-continue is honoured.
    Client c(server_->Port());
    EXPECT_EQ(c.Request(Post("/echo", std::string(1024, 'k'))).body, "1024:kkkkkkkkkkkkkkkk");
    EXPECT_EQ(c.Request("POST /echo HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n"
                        "3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n")
                  .body,
              "5:abcde");
    ASSERT_TRUE(c.Send(
        "POST /echo HTTP/1.1\r\nHost: t\r\nContent-Length: 4\r\nExpect: 100-continue\r\n\r\n"));
    Reply cont = c.Read();
    EXPECT_EQ(cont.status, 100);
    EXPECT_EQ(c.Request("wxyz").body, "4:wxyz");
  }
  Client after(server_->Port());
  EXPECT_EQ(after.Request(Post("/echo", "ok")).body, "2:ok");
}

// Requests following one another on one kept-alive connection each get
// their own body: one without a body never sees the body of the one before.
TEST_F(ServerTest, EachRequestReadsItsOwnBody) {
  StartServer();
  Client c(server_->Port());
  struct Case {
    std::string raw;
    std::string body;
  };
  const Case cases[] = {
      {Post("/echo", "first body"), "10:first body"},
      {"POST /echo HTTP/1.1\r\nHost: t\r\nContent-Length: 0\r\n\r\n", "0:"},
      {Post("/echo", "again"), "5:again"},
      {"POST /echo HTTP/1.1\r\nHost: t\r\n\r\n", "0:"},
      {"POST /echo HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nab\r\n0\r\n\r\n",
       "2:ab"},
      {"POST /echo HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", "0:"},
  };
  for (const Case& k : cases) {
    Reply r = c.Request(k.raw);
    EXPECT_EQ(r.status, 200) << k.raw;
    EXPECT_EQ(r.body, k.body) << k.raw;
  }
}

// Empty lines between requests (a client that ends its body with an extra
// CRLF) are skipped, in one write or spread over several.
TEST_F(ServerTest, EmptyLinesBeforeARequestAreSkipped) {
  StartServer();
  Client c(server_->Port());
  ASSERT_TRUE(c.Send(Post("/echo", "abc") + "\r\n" + Get("/hello")));
  EXPECT_EQ(c.Read().body, "3:abc");
  Reply r = c.Read();
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "hello");
  ASSERT_TRUE(c.Send("\r\n\n"));
  EXPECT_EQ(c.Request("\r\n" + Get("/hello")).body, "hello");
}

// Requests the connection refuses itself: an answer, then the connection closes.
TEST_F(ServerTest, RefusedRequestsAreAnsweredAndClosed) {
  std::mutex mu;
  std::vector<std::string> refused;
  ServerOptions o;
  o.on_refused = [&](const AccessLogEntry& e) {
    std::lock_guard lock(mu);
    refused.push_back(fmt::format("{} {} {} {}", e.method, e.path, e.status, e.client));
  };
  StartServer(o);
  const std::string chunked =
      "POST /echo HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n";
  struct Case {
    std::string name;
    std::string raw;
    int status;
    // The line handed to on_refused, for refusals after the header.
    std::string logged;
  };
  const Case cases[] = {
      {"no Host in HTTP/1.1", "GET /hello HTTP/1.1\r\n\r\n", 400, ""},
      {"two Hosts", "GET /hello HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", 400, ""},
      {"a Host that is no host", "GET /hello HTTP/1.1\r\nHost: a b\r\n\r\n", 400, ""},
      {"a coding other than chunked",
       "POST /echo HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: gzip\r\n\r\nab", 400, ""},
      {"a chunk size that is not hex", chunked + "zz\r\n", 400, "POST /echo 400 127.0.0.1"},
      {"a chunk size of 18 digits", chunked + "123456789abcdef012\r\nab\r\n0\r\n\r\n", 400,
       "POST /echo 400 127.0.0.1"},
      {"chunk lines ending in bare LF", chunked + "2\nab\n0\n\n", 400, "POST /echo 400 127.0.0.1"},
      {"chunk data longer than its size", chunked + "2\r\nabc\r\n0\r\n\r\n", 400,
       "POST /echo 400 127.0.0.1"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    {
      std::lock_guard lock(mu);
      refused.clear();
    }
    Client c(server_->Port());
    // The answer comes at once, not at the read timeout.
    Reply r = c.Request(k.raw);
    EXPECT_EQ(r.status, k.status);
    EXPECT_EQ(r.body, fmt::format("{} Bad Request", k.status));
    EXPECT_EQ(r.Header("connection"), "close");
    EXPECT_TRUE(c.ClosedWithin(2000ms));
    std::lock_guard lock(mu);
    if (k.logged.empty()) {
      EXPECT_TRUE(refused.empty());
    } else {
      EXPECT_EQ(refused, std::vector<std::string>{k.logged});
    }
  }
  // HTTP/1.0 needs no Host.
  Client c(server_->Port());
  EXPECT_EQ(c.Request("GET /hello HTTP/1.0\r\n\r\n").status, 200);
}

// Records what a server reports to its observer.
class RecordingObserver : public Observer {
 public:
  void OnRequest(const RequestFigures& f) override {
    std::lock_guard lock(mu_);
    requests_.push_back(fmt::format("{} {} {}", f.method, f.route, f.status));
    EXPECT_GE(f.nanos, 0);
  }
  void OnConnectionOpened() override { ++opened_; }
  void OnConnectionClosed() override { ++closed_; }

  std::vector<std::string> Requests() {
    std::lock_guard lock(mu_);
    return requests_;
  }
  std::atomic<int> opened_{0};
  std::atomic<int> closed_{0};

 private:
  std::mutex mu_;
  std::vector<std::string> requests_;
};

// The observer sees the route as registered, never the request's path, and
// every request answered, refused ones and unrouted ones included.
TEST_F(ServerTest, ObserverSeesRoutePatternsAndConnections) {
  RecordingObserver observer;
  ServerOptions o;
  o.observer = &observer;
  StartServer(o);
  {
    Client c(server_->Port());
    EXPECT_EQ(c.Request(Get("/users/bob")).status, 200);
    EXPECT_EQ(c.Request(Get("/users/alice?q=1")).status, 200);
    EXPECT_EQ(c.Request(Get("/files/a/b")).status, 200);
    EXPECT_EQ(c.Request(Get("/nowhere/at/all")).status, 404);
    EXPECT_EQ(c.Request(Get("/hello/")).status, 301);
    EXPECT_EQ(c.Request(Post("/echo", "x")).status, 200);
    EXPECT_EQ(c.Request(Get("/boom")).status, 500);
    EXPECT_EQ(c.Request("GET /hello HTTP/1.1\r\n\r\n").status, 400);
  }
  const std::vector<std::string> want = {
      "GET /users/:name 200",
      "GET /users/:name 200",
      "GET /files/*path 200",
      "  404",
      "  301",
      "POST /echo 200",
      "GET /boom 500",
      "  400",
  };
  EXPECT_EQ(observer.Requests(), want);
  EXPECT_EQ(observer.opened_.load(), 1);
  // The connection closed above; the server notices on its own thread.
  for (int i = 0; i < 500 && observer.closed_.load() < 1; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(observer.closed_.load(), 1);
}

TEST_F(ServerTest, BlockedHandlerDoesNotStallOthers) {
  ServerOptions o;
  o.io_threads = 1;
  o.worker_threads = 4;
  StartServer(o);
  Client blocked(server_->Port());
  ASSERT_TRUE(blocked.Send(Get("/blocked")));
  while (!blocked_started_) std::this_thread::sleep_for(1ms);
  // Both an inline route and a pooled one answer while that handler is held.
  Client other(server_->Port());
  EXPECT_EQ(other.Request(Get("/hello")).status, 200);
  EXPECT_EQ(other.Request(Get("/users/x")).status, 200);
  EXPECT_FALSE(release_);
  release_ = true;
  EXPECT_EQ(blocked.Read().body, "released");
}

TEST_F(ServerTest, Timeouts) {
  StartServer(ShortTimeouts());
  {
    // A request trickling in is cut when the read time is up, header or body.
    Client c(server_->Port());
    ASSERT_TRUE(c.Send("GET /hello HTTP/1.1\r\n"));
    auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < 10 && c.Send("X: y\r\n"); ++i) std::this_thread::sleep_for(50ms);
    EXPECT_TRUE(c.ClosedWithin(2000ms));
    EXPECT_GE(std::chrono::steady_clock::now() - start, 250ms);
  }
  {
    Client c(server_->Port());
    ASSERT_TRUE(c.Send("POST /echo HTTP/1.1\r\nHost: t\r\nContent-Length: 10\r\n\r\nab"));
    EXPECT_TRUE(c.ClosedWithin(2000ms));
  }
  {
    // An idle kept-alive connection lives for the idle time, not the read time.
    Client c(server_->Port());
    EXPECT_EQ(c.Request(Get("/hello")).status, 200);
    std::this_thread::sleep_for(400ms);
    EXPECT_EQ(c.Request(Get("/hello")).status, 200);
    EXPECT_TRUE(c.ClosedWithin(2000ms));
  }
}

// A connection that never sends its first request is closed at the read
// timeout, counted from its opening, not after the longer idle allowance.
TEST_F(ServerTest, FirstRequestMustArriveWithinTheReadTimeout) {
  ServerOptions o;
  o.read_timeout = 200ms;
  o.idle_timeout = 60s;
  StartServer(o);
  Client silent(server_->Port());
  Client blank(server_->Port());
  ASSERT_TRUE(blank.Send("\r\n"));
  EXPECT_TRUE(silent.ClosedWithin(20s));
  EXPECT_TRUE(blank.ClosedWithin(20s));
  // A connection that started its first request in time is served.
  Client prompt(server_->Port());
  EXPECT_EQ(prompt.Request(Get("/hello")).status, 200);
}

// One address cannot take every connection: beyond its share, its
// connection idle longest closes to make room; when none of its connections
// is idle the newcomer is closed. Other addresses are not affected.
TEST_F(ServerTest, ConnectionsPerAddress) {
  ServerOptions o;
  o.max_connections_per_address = 2;
  StartServer(o);
  Client first(server_->Port()), second(server_->Port());
  EXPECT_EQ(first.Request(Get("/hello")).status, 200);
  EXPECT_EQ(second.Request(Get("/hello")).status, 200);
  // `first` has waited longest for its next request: it makes room.
  Client third(server_->Port());
  EXPECT_EQ(third.Request(Get("/hello")).status, 200);
  EXPECT_TRUE(first.ClosedWithin(5000ms));
  EXPECT_EQ(second.Request(Get("/hello")).status, 200);

  // Two connections that have not sent a request yet leave nothing to close:
  // the newcomer of that address goes, another address is served.
  Client a(server_->Port(), "127.0.0.2"), b(server_->Port(), "127.0.0.2");
  ASSERT_TRUE(a.connected() && b.connected());
  ASSERT_TRUE(a.Send("GET /hel"));
  ASSERT_TRUE(b.Send("GET /hel"));
  Client refused(server_->Port(), "127.0.0.2");
  EXPECT_TRUE(refused.ClosedWithin(5000ms));
  Client other(server_->Port(), "127.0.0.3");
  EXPECT_EQ(other.Request(Get("/hello")).status, 200);
  EXPECT_EQ(a.Request("lo HTTP/1.1\r\nHost: t\r\n\r\n").status, 200);
  EXPECT_EQ(b.Request("lo HTTP/1.1\r\nHost: t\r\n\r\n").status, 200);
}

// Many clients of one address race for its slots while their connections
// go idle and busy: every request is answered or meets a closed connection,
// never a wrong answer, and the server forgets every connection that closed.
TEST_F(ServerTest, ConnectionsPerAddressUnderRace) {
  ServerOptions o;
  o.max_connections_per_address = 4;
  o.io_threads = 2;
  StartServer(o);
  std::atomic<int> answered{0}, wrong{0};
  std::vector<std::thread> clients;
  for (int t = 0; t < 8; ++t) {
    clients.emplace_back([&] {
      for (int i = 0; i < 20; ++i) {
        Client c(server_->Port());
        for (int j = 0; j < 3; ++j) {
          Reply r = c.Request(Get("/hello"));
          if (r.status == 0) break;  // closed to make room
          if (r.status == 200 && r.body == "hello") {
            ++answered;
          } else {
            ++wrong;
          }
        }
      }
    });
  }
  for (auto& t : clients) t.join();
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_GT(answered.load(), 0);
  // Every client has gone: so have its connections, and their count.
  for (int i = 0; i < 10'000 && server_->OpenConnections() > 0; ++i)
    std::this_thread::sleep_for(1ms);
  EXPECT_EQ(server_->OpenConnections(), 0u);
  Client last(server_->Port());
  EXPECT_EQ(last.Request(Get("/hello")).status, 200);
}

TEST_F(ServerTest, StopWaitsForRequestInProgress) {
  StartServer();
  Client idle(server_->Port());
  EXPECT_EQ(idle.Request(Get("/hello")).status, 200);
  Client busy(server_->Port());
  ASSERT_TRUE(busy.Send(Get("/slow")));
  while (!slow_started_) std::this_thread::sleep_for(1ms);
  EXPECT_OK(server_->Stop(5s));
  // The busy request got its answer; the idle connection was closed.
  Reply r = busy.Read();
  EXPECT_EQ(r.body, "slow done");
  EXPECT_EQ(r.Header("connection"), "close");
  EXPECT_TRUE(idle.ClosedWithin(1000ms));
  Client late(server_->Port());
  EXPECT_FALSE(late.connected() && late.Request(Get("/hello")).status != 0);
}

TEST_F(ServerTest, StopReportsTimeout) {
  slow_ms_ = 1500;
  StartServer();
  Client busy(server_->Port());
  ASSERT_TRUE(busy.Send(Get("/slow")));
  while (!slow_started_) std::this_thread::sleep_for(1ms);
  auto result = server_->Stop(200ms);
  ASSERT_FALSE(result.has_value());
  EXPECT_TRUE(result.error().Is(ErrShutdownTimeout));
  EXPECT_EQ(result.error().Message(), "context deadline exceeded");
  // The request is left to finish on its own.
  EXPECT_EQ(busy.Read().body, "slow done");
}

TEST_F(ServerTest, RecoveryKeepsServing) {
  StartServer();
  Client c(server_->Port());
  Reply r = c.Request(Get("/boom", "Authorization: Bearer abc\r\nCookie: token=abc\r\n"));
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body, "");
  EXPECT_EQ(c.Request(Get("/hello")).status, 200);
  std::lock_guard lock(mu_);
  ASSERT_EQ(reports_.size(), 1u);
  EXPECT_THAT(reports_[0], HasSubstr("panic recovered:\nboom\n"));
}

TEST_F(ServerTest, ClientAddress) {
  StartServer();
  Client c(server_->Port());
  EXPECT_EQ(c.Request(Get("/client")).body, "127.0.0.1");
  EXPECT_EQ(c.Request(Get("/client", "X-Forwarded-For: 203.0.113.7, 10.0.0.1\r\n")).body,
            "203.0.113.7");
  EXPECT_EQ(
      c.Request(Get("/client", "X-Forwarded-For: foo, 10.0.0.1\r\nX-Real-IP: 198.51.100.2\r\n"))
          .body,
      "198.51.100.2");
}

TEST_F(ServerTest, ConnectionCap) {
  ServerOptions o;
  o.max_connections = 2;
  StartServer(o);
  Client a(server_->Port()), b(server_->Port());
  EXPECT_EQ(a.Request(Get("/hello")).status, 200);
  EXPECT_EQ(b.Request(Get("/hello")).status, 200);
  // The third waits in the listen queue until one of the first two closes.
  Client third(server_->Port());
  ASSERT_TRUE(third.Send(Get("/hello")));
  EXPECT_EQ(third.Read(300ms).status, 0);
  { Client closing = std::move(a); }
  EXPECT_EQ(third.Read(3000ms).status, 200);
}

TEST_F(ServerTest, IoThreadHooksRunOnTheIoThread) {
  std::atomic<int> starts{0}, idles{0};
  std::mutex mu;
  std::thread::id io_thread, handler_thread;
  std::atomic<int> idles_at_answer{-1};
  router_.GET("/where",
              [&](Context& ctx) {
                {
                  std::lock_guard lock(mu);
                  handler_thread = std::this_thread::get_id();
                }
                idles_at_answer = idles.load();
                ctx.Text(200, "here");
              },
              {.non_blocking = true});
  ServerOptions o;
  o.on_io_start = [&] {
    std::lock_guard lock(mu);
    io_thread = std::this_thread::get_id();
    ++starts;
  };
  o.on_io_idle = [&] { ++idles; };
  StartServer(o);
  Client c(server_->Port());
  EXPECT_EQ(c.Request(Get("/where")).body, "here");
  // The thread goes idle once the answer is out, so the hook may run just
  // after the client has read it.
  for (int i = 0; i < 5000 && idles.load() <= idles_at_answer.load(); ++i)
    std::this_thread::sleep_for(1ms);
  EXPECT_GT(idles.load(), idles_at_answer.load());
  EXPECT_EQ(starts.load(), 1);
  {
    std::lock_guard lock(mu);
    EXPECT_EQ(io_thread, handler_thread);
  }
  // The hooks use this test's locals until the I/O thread ends.
  EXPECT_OK(server_->Stop(5s));
  server_.reset();
}

// With several I/O threads each connection stays on the thread it was given,
// the connections are spread over all of them, the answers of routes run on
// the worker pool come back to the connection's thread, and Stop still waits
// for the request in progress.
TEST_F(ServerTest, SeveralIoThreadsEachServeTheirOwnConnections) {
  constexpr int kThreads = 4;
  std::mutex mu;
  std::map<std::thread::id, int> thread_index;
  auto index = [&] {
    std::lock_guard lock(mu);
    auto it = thread_index.find(std::this_thread::get_id());
    return it == thread_index.end() ? -1 : it->second;
  };
  router_.GET("/where", [&](Context& ctx) { ctx.Text(200, std::to_string(index())); },
              {.non_blocking = true});
  ServerOptions o;
  o.io_threads = kThreads;
  o.on_io_start = [&] {
    std::lock_guard lock(mu);
    thread_index.emplace(std::this_thread::get_id(), static_cast<int>(thread_index.size()));
  };
  StartServer(o);
  constexpr int kClients = 4 * kThreads;
  std::vector<std::string> seen(kClients);
  std::vector<std::thread> clients;
  for (int c = 0; c < kClients; ++c) {
    clients.emplace_back([&, c] {
      Client client(server_->Port());
      std::set<std::string> threads;
      for (int i = 0; i < 20; ++i) {
        Reply where = client.Request(Get("/where"));
        EXPECT_EQ(where.status, 200);
        threads.insert(where.body);
        Reply pooled = client.Request(Get(fmt::format("/users/u{}?q={}", c, i)));
        EXPECT_EQ(pooled.body, fmt::format("user u{} q={}", c, i));
      }
      EXPECT_EQ(threads.size(), 1u) << "connection " << c << " moved between threads";
      seen[c] = *threads.begin();
    });
  }
  for (auto& t : clients) t.join();
  const std::set<std::string> used(seen.begin(), seen.end());
  EXPECT_EQ(used.size(), static_cast<size_t>(kThreads));
  EXPECT_FALSE(used.contains("-1"));

  Client busy(server_->Port());
  ASSERT_TRUE(busy.Send(Get("/slow")));
  while (!slow_started_) std::this_thread::sleep_for(1ms);
  EXPECT_OK(server_->Stop(5s));
  EXPECT_EQ(busy.Read().body, "slow done");
  server_.reset();  // the hooks use this test's locals
}

// Routes that defer their answer, on the I/O thread (/io/...) and on the
// worker pool (/pool/...). The last path segment says how the handle is
// completed:
//   inline  - inside the handler, on its thread;
//   joined  - by another thread, before the handler returns;
//   thread  - by another thread that races the handler's return;
//   later   - handed to the test, which completes it when it likes;
//   drop    - destroyed inside the handler without Complete;
//   throw   - completed with a finish that throws;
//   twice   - the handler defers a second time (a fault).
// A finish answers 201 "<mode> io" when it runs on the I/O thread.
class DeferredTest : public ServerTest {
 protected:
  struct Entry {
    std::string path;
    int status;
    int64_t latency_nanos;
  };

  DeferredTest() {
    router_.Use(AccessLog([this](const AccessLogEntry& e) {
      std::lock_guard lock(mu_);
      entries_.push_back({std::string(e.path), e.status, e.latency_nanos});
    }));
    // Counts the chains that have returned (this stage runs after them).
    auto counted = [this](Context& ctx) {
      ctx.Next();
      ++chains_returned_;
    };
    for (bool io : {true, false}) {
      router_.Group(io ? "/io" : "/pool", {counted})
          .GET("/:mode", [this](Context& ctx) { Deferring(ctx); }, {.non_blocking = io});
    }
  }
  ~DeferredTest() override {
    for (auto& t : threads_) t.join();
  }

  void StartDeferServer(int worker_threads = 16) {
    ServerOptions o;
    o.io_threads = 1;
    o.worker_threads = worker_threads;
    // Thousands of clients come from one loopback address here.
    o.max_connections_per_address = 0;
    o.on_io_start = [this] { io_thread_ = std::this_thread::get_id(); };
    StartServer(o);
  }

  Deferred::Finish FinishFor(std::string mode) {
    return [this, mode = std::move(mode)](Context& c) {
      c.Text(201, fmt::format("{} {}", mode,
                              std::this_thread::get_id() == io_thread_ ? "io" : "elsewhere"));
    };
  }

  void Deferring(Context& ctx) {
    const std::string mode(ctx.Param("mode"));
    Deferred answer = ctx.Defer();
    EXPECT_TRUE(ctx.IsDeferred());
    if (mode == "inline") {
      answer.Complete(FinishFor(mode));
    } else if (mode == "joined") {
      std::thread([&] { answer.Complete(FinishFor(mode)); }).join();
    } else if (mode == "thread") {
      std::lock_guard lock(mu_);
      threads_.emplace_back([answer = std::move(answer), finish = FinishFor(mode)]() mutable {
        answer.Complete(std::move(finish));
      });
    } else if (mode == "later") {
      std::lock_guard lock(mu_);
      held_.push_back(std::move(answer));
      held_cv_.notify_all();
    } else if (mode == "watched") {
      ctx.OnClientGone([this] {
        std::lock_guard lock(mu_);
        ++gone_;
        held_cv_.notify_all();
      });
      std::lock_guard lock(mu_);
      held_.push_back(std::move(answer));
      held_cv_.notify_all();
    } else if (mode == "throw") {
      answer.Complete([](Context&) { throw std::runtime_error("late boom"); });
    } else if (mode == "twice") {
      (void)ctx.Defer();
    }
    // "drop": the handle goes here.
  }

  // Waits until `n` handles are held and takes them.
  std::vector<Deferred> TakeHeld(size_t n) {
    std::unique_lock lock(mu_);
    held_cv_.wait(lock, [&] { return held_.size() >= n; });
    return std::move(held_);
  }

  std::vector<Entry> Entries() {
    std::lock_guard lock(mu_);
    return entries_;
  }

  std::thread::id io_thread_;
  std::atomic<int> chains_returned_{0};
  std::condition_variable held_cv_;
  std::vector<Deferred> held_;
  std::vector<std::thread> threads_;
  std::vector<Entry> entries_;
  int gone_ = 0;  // client-gone hooks run, under mu_
};

TEST_F(DeferredTest, CompletedInlineOrFromAnotherThread) {
  StartDeferServer();
  Client c(server_->Port());
  for (std::string prefix : {"/io/", "/pool/"}) {
    // Each completion ends up on the I/O thread, whichever thread gave it and
    // whether it came before or after the chain returned.
    for (std::string mode : {"inline", "joined", "thread", "inline", "thread"}) {
      Reply r = c.Request(Get(prefix + mode));
      EXPECT_EQ(r.status, 201) << prefix << mode;
      EXPECT_EQ(r.body, mode + " io") << prefix << mode;
    }
  }
  // The access line of each carries the deferred status.
  auto entries = Entries();
  ASSERT_EQ(entries.size(), 10u);
  for (const auto& e : entries) EXPECT_EQ(e.status, 201) << e.path;
}

TEST_F(DeferredTest, CompletionsRaceTheChainsReturnOnManyConnections) {
  ServerOptions o;
  o.io_threads = 2;
  o.worker_threads = 4;
  StartServer(o);
  constexpr int kClients = 6;
  constexpr int kEach = 60;
  std::vector<std::thread> clients;
  std::atomic<int> answered{0};
  for (int i = 0; i < kClients; ++i) {
    clients.emplace_back([&, i] {
      Client c(server_->Port());
      for (int n = 0; n < kEach; ++n) {
        const std::string mode = n % 3 == 0 ? "inline" : "thread";
        const std::string path = ((i + n) % 2 == 0 ? "/io/" : "/pool/") + mode;
        Reply r = c.Request(Get(path));
        EXPECT_EQ(r.status, 201) << path;
        if (r.status == 201 && r.body.starts_with(mode + " ")) ++answered;
      }
    });
  }
  for (auto& t : clients) t.join();
  EXPECT_EQ(answered.load(), kClients * kEach);
  EXPECT_EQ(Entries().size(), static_cast<size_t>(kClients * kEach));
}

TEST_F(DeferredTest, CompletedAfterTheChainReturned) {
  StartDeferServer();
  Client c(server_->Port());
  for (std::string prefix : {"/io/", "/pool/"}) {
    const int returned = chains_returned_;
    ASSERT_TRUE(c.Send(Get(prefix + "later")));
    auto held = TakeHeld(1);
    ASSERT_EQ(held.size(), 1u);
    while (chains_returned_ == returned) std::this_thread::sleep_for(1ms);
    // The chain is over and nothing was written.
    EXPECT_EQ(c.Read(100ms).status, 0) << prefix;
    const int64_t waited_from = base::DefaultClock().MonotonicNanos();
    std::this_thread::sleep_for(20ms);
    const int64_t completed_at = base::DefaultClock().MonotonicNanos();
    EXPECT_TRUE(held[0].Pending());
    held[0].Complete(FinishFor("later"));
    EXPECT_FALSE(held[0].Pending());
    Reply r = c.Read();
    EXPECT_EQ(r.status, 201) << prefix;
    EXPECT_EQ(r.body, "later io") << prefix;
    // The access line was written with the answer: its time covers the wait.
    auto entries = Entries();
    ASSERT_FALSE(entries.empty());
    EXPECT_EQ(entries.back().path, prefix + "later");
    EXPECT_EQ(entries.back().status, 201);
    EXPECT_GE(entries.back().latency_nanos, completed_at - waited_from);
  }
  // The connection is still in step.
  EXPECT_EQ(c.Request(Get("/hello")).body, "hello");
}

// A client that closes its connection while its answer is awaited runs the
// request's client-gone hooks; one that stays, or was answered, runs none.
TEST_F(DeferredTest, ClientGoneHooksRunOnlyForAClientThatLeaves) {
  StartDeferServer();
  int expected = 0;
  for (std::string prefix : {"/io/", "/pool/"}) {
    {
      Client c(server_->Port());
      ASSERT_TRUE(c.Send(Get(prefix + "watched")));
      auto held = TakeHeld(1);
      held[0].Complete(FinishFor("watched"));
      EXPECT_EQ(c.Read().status, 201) << prefix;
      EXPECT_EQ(c.Request(Get("/hello")).body, "hello") << prefix;
    }  // leaves once answered
    std::vector<Deferred> held;
    {
      Client c(server_->Port());
      ASSERT_TRUE(c.Send(Get(prefix + "watched")));
      held = TakeHeld(1);
    }  // leaves while the answer is awaited
    ++expected;
    std::unique_lock lock(mu_);
    held_cv_.wait(lock, [&] { return gone_ >= expected; });
    lock.unlock();
    held[0].Complete(FinishFor("late"));  // goes nowhere
  }
  Client c(server_->Port());
  EXPECT_EQ(c.Request(Get("/hello")).body, "hello");
  std::lock_guard lock(mu_);
  EXPECT_EQ(gone_, expected);
}

// Bytes of a next request do not end the watch: a client that sends some
// and then closes is still seen to leave. A client that only shut its
// sending side still reads: it keeps its wait, gets its answer, and the
// request it sent ahead is answered after it.
TEST_F(DeferredTest, PipelinedBytesAndHalfClosedClients) {
  StartDeferServer();
  auto gone = [this] {
    std::lock_guard lock(mu_);
    return gone_;
  };
  {
    std::vector<Deferred> held;
    {
      Client c(server_->Port());
      ASSERT_TRUE(c.Send(Get("/io/watched")));
      held = TakeHeld(1);
      ASSERT_TRUE(c.Send("G"));
      // Taken into the server's buffer before the close.
      std::this_thread::sleep_for(50ms);
    }
    std::unique_lock lock(mu_);
    EXPECT_TRUE(held_cv_.wait_for(lock, 20s, [&] { return gone_ >= 1; }));
    lock.unlock();
    held[0].Complete(FinishFor("late"));
  }
  for (bool pipelined : {false, true}) {
    SCOPED_TRACE(pipelined);
    const int before = gone();
    Client c(server_->Port());
    ASSERT_TRUE(c.Send(Get("/io/watched")));
    auto held = TakeHeld(1);
    if (pipelined) {
      ASSERT_TRUE(c.Send(Get("/hello")));
    }
    c.ShutdownSending();
    // Long enough for the server to see the end of the stream and look for
    // a reset several times.
    std::this_thread::sleep_for(600ms);
    EXPECT_EQ(gone(), before);
    held[0].Complete(FinishFor("watched"));
    Reply r = c.ReadFinal();
    EXPECT_EQ(r.status, 201);
    EXPECT_EQ(r.body, "watched io");
    if (pipelined) {
      EXPECT_EQ(c.ReadFinal().body, "hello");
    }
    EXPECT_TRUE(c.ClosedWithin(5s));
  }
}

TEST_F(DeferredTest, DroppedHandleAnswers500) {
  StartDeferServer();
  Client c(server_->Port());
  for (std::string prefix : {"/io/", "/pool/"}) {
    Reply r = c.Request(Get(prefix + "drop"));
    EXPECT_EQ(r.status, 500) << prefix;
    EXPECT_EQ(r.body, "") << prefix;
    // Dropped by another thread after the chain returned.
    ASSERT_TRUE(c.Send(Get(prefix + "later")));
    { auto held = TakeHeld(1); }
    EXPECT_EQ(c.Read().status, 500) << prefix;
    // A moved-from handle is empty: completing it does nothing.
    ASSERT_TRUE(c.Send(Get(prefix + "later")));
    auto held = TakeHeld(1);
    Deferred moved = std::move(held[0]);
    EXPECT_FALSE(held[0].Pending());
    held[0].Complete([](Context& ctx) { ctx.Text(202, "wrong"); });
    moved.Complete(FinishFor("later"));
    EXPECT_EQ(c.Read().body, "later io") << prefix;
  }
  EXPECT_EQ(c.Request(Get("/hello")).body, "hello");
  auto entries = Entries();
  ASSERT_EQ(entries.size(), 6u);
  EXPECT_EQ(entries[0].status, 500);
  EXPECT_EQ(entries[1].status, 500);
  EXPECT_EQ(entries[2].status, 201);
}

TEST_F(DeferredTest, FaultsAreRecovered) {
  StartDeferServer();
  Client c(server_->Port());
  for (std::string prefix : {"/io/", "/pool/"}) {
    Reply thrown = c.Request(Get(prefix + "throw"));
    EXPECT_EQ(thrown.status, 500) << prefix;
    EXPECT_EQ(thrown.body, "") << prefix;
    Reply twice = c.Request(Get(prefix + "twice"));
    EXPECT_EQ(twice.status, 500) << prefix;
    EXPECT_EQ(c.Request(Get(prefix + "inline")).status, 201) << prefix;
  }
  {
    std::lock_guard lock(mu_);
    ASSERT_EQ(reports_.size(), 4u);
    EXPECT_THAT(reports_[0], HasSubstr("panic recovered:\nlate boom\n"));
    EXPECT_THAT(reports_[1],
                HasSubstr("panic recovered:\nhttp: the answer was already deferred\n"));
  }
  // A fault is answered by the recovery stage, not logged as an access.
  auto entries = Entries();
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].path, "/io/inline");
  EXPECT_EQ(entries[1].path, "/pool/inline");
}

TEST_F(DeferredTest, ManyWaitingAnswersHoldNoThread) {
  // One worker thread: if a deferred request held it, the second request
  // would never reach its handler.
  constexpr size_t kRequests = 2000;
  ASSERT_OK(RaiseOpenFileLimit(2 * kRequests + 256));
  StartDeferServer(/*worker_threads=*/1);
  std::vector<std::unique_ptr<Client>> clients;
  for (size_t i = 0; i < kRequests; ++i) {
    clients.push_back(std::make_unique<Client>(server_->Port()));
    ASSERT_TRUE(clients.back()->Send(Get(i % 2 == 0 ? "/pool/later" : "/io/later")));
  }
  auto held = TakeHeld(kRequests);
  ASSERT_EQ(held.size(), kRequests);
  // One other thread answers them all.
  std::thread completer([&] {
    for (auto& answer : held) answer.Complete(FinishFor("later"));
  });
  completer.join();
  for (auto& client : clients) {
    Reply r = client->Read();
    ASSERT_EQ(r.status, 201);
    ASSERT_EQ(r.body, "later io");
  }
  EXPECT_EQ(Entries().size(), kRequests);
}

TEST_F(DeferredTest, StopWaitsForDeferredAnswers) {
  StartDeferServer();
  Client c(server_->Port());
  ASSERT_TRUE(c.Send(Get("/pool/later")));
  auto held = TakeHeld(1);
  auto stopped = std::async(std::launch::async, [&] { return server_->Stop(5s); });
  // Stop is still waiting: only the answer lets it finish.
  EXPECT_EQ(stopped.wait_for(100ms), std::future_status::timeout);
  held[0].Complete(FinishFor("later"));
  EXPECT_OK(stopped.get());
  Reply r = c.Read();
  EXPECT_EQ(r.body, "later io");
  EXPECT_EQ(r.Header("connection"), "close");
}

TEST(ContextTest, DeferNeedsAServer) {
  Context ctx;
  EXPECT_THROW((void)ctx.Defer(), std::logic_error);
  EXPECT_FALSE(ctx.IsDeferred());
}

TEST(ServerStartTest, BindFailureIsReported) {
  Router router;
  Server first(router);
  ASSERT_OK(first.Start("127.0.0.1", 0));
  Server second(router);
  auto status = second.Start("127.0.0.1", first.Port());
  ASSERT_FALSE(status.has_value());
  EXPECT_THAT(status.error().Message(),
              HasSubstr(fmt::format("listen tcp 127.0.0.1:{}: bind: ", first.Port())));
  EXPECT_OK(first.Stop(1s));

  Router bad;
  bad.GET("/a/:x", [](Context&) {});
  bad.GET("/a/:y", [](Context&) {});
  Server refused(bad);
  EXPECT_FALSE(refused.Start("127.0.0.1", 0).has_value());
}

TEST(OpenFileLimitTest, RaisesWithinHardLimit) {
  auto now = RaiseOpenFileLimit(64);
  ASSERT_OK(now);
  EXPECT_GE(*now, 64u);
}

}  // namespace
}  // namespace http
