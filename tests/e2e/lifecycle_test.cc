// The process as an operator sees it: banners, exit codes, shutdown order,
// the router's own answers, gates, CORS, client address, recovery, limits.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <regex>
#include <thread>
#include <vector>

#include "parvox_process.h"

namespace e2e {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

const std::string kMemoryConfig = R"([server]
host = 127.0.0.1
port = {port}
[storage]
type = memory
[security]
jwt_secret = e2e-signing-key-0123456789abcdefghijklmnopq
[auth]
admin_password = e2e-admin-pass
)";

// Position of `text` in `log`, failing the test when absent.
size_t At(const std::string& log, std::string_view text) {
  size_t p = log.find(text);
  EXPECT_NE(p, std::string::npos) << "missing: " << text;
  return p;
}

std::string Login(ParvoxProcess& p, std::string_view user = "admin",
                  std::string_view password = "e2e-admin-pass") {
  auto r = p.Request(Req("POST", "/api/v1/auth/login",
                         R"({"username":")" + std::string(user) + R"(","password":")" +
                             std::string(password) + R"("})"));
  EXPECT_EQ(r.status, 200) << r.body;
  std::smatch m;
  std::regex token(R"re("token":"([^"]+)")re");
  return std::regex_search(r.body, m, token) ? m[1].str() : "";
}

TEST(Lifecycle, BannersAndOrderlyShutdown) {
  ParvoxProcess p(kMemoryConfig);
  ASSERT_TRUE(p.Start()) << p.Output();
  EXPECT_EQ(p.Stop(SIGINT), 0);
  const std::string log = p.Stdout();
  const size_t starting = At(log, "  Parvox Starting");
  const size_t memory = At(log, "Using in-memory storage");
  const size_t admin = At(log, "Default user initialized");
  const size_t node = At(log, "Local node registered");
  const size_t api = At(log, "API server starting");
  const size_t ready = At(log, "  Parvox Started Successfully");
  const size_t user = At(log, "  Default User: admin");
  const size_t down = At(log, "  Parvox Shutting Down");
  const size_t stopping = At(log, "API server stopping");
  const size_t stopped = At(log, "API server stopped");
  const size_t engine_stopping = At(log, "Message engine stopping");
  const size_t engine_stopped = At(log, "Message engine stopped");
  EXPECT_LT(starting, memory);
  EXPECT_LT(memory, admin);
  EXPECT_LT(admin, node);
  EXPECT_LT(node, api);
  EXPECT_LT(api, ready);
  EXPECT_LT(ready, user);
  EXPECT_LT(user, down);
  EXPECT_LT(down, stopping);
  EXPECT_LT(stopping, stopped);
  EXPECT_LT(stopped, engine_stopping);
  EXPECT_LT(engine_stopping, engine_stopped);
  EXPECT_THAT(log, HasSubstr("addr=127.0.0.1:" + std::to_string(p.port())));
  EXPECT_THAT(log, Not(HasSubstr("e2e-admin-pass")));
}

TEST(Lifecycle, SecondSignalDoesNotCutShutdownShort) {
  ParvoxProcess p(kMemoryConfig);
  ASSERT_TRUE(p.Start()) << p.Output();
  ::kill(p.pid(), SIGTERM);
  ::kill(p.pid(), SIGINT);
  ::kill(p.pid(), SIGTERM);
  EXPECT_EQ(p.Wait(), 0);
  EXPECT_THAT(p.Stdout(), HasSubstr("Message engine stopped"));
}

// A consume waiting for a message is answered at once when the server stops,
// not when its wait would end.
TEST(Lifecycle, ShutdownAnswersWaitingConsumes) {
  ParvoxProcess p(kMemoryConfig);
  ASSERT_TRUE(p.Start()) << p.Output();
  const std::string token = Login(p);
  testing_support::Client waiting(p.port());
  ASSERT_TRUE(waiting.Send(Req("GET", "/api/v1/consume?queue=idle&wait=20s", {},
                               "Authorization: Bearer " + token + "\r\n")));
  // Give the request time to be read and begin its wait.
  EXPECT_EQ(p.Request(Req("GET", "/api/v1/auth/health")).status, 200);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  ::kill(p.pid(), SIGTERM);
  auto answer = waiting.Read(std::chrono::seconds(60));
  EXPECT_EQ(answer.status, 404);
  EXPECT_EQ(answer.body, R"({"message":"no message available","success":false})");
  EXPECT_EQ(p.Wait(), 0);
  EXPECT_THAT(p.Stdout(), Not(HasSubstr("API server shutdown error")));
}

// Log rotation: SIGHUP never ends the process; it reopens the log file, so
// once the file is moved away the lines go to a fresh one at the same path.
TEST(Lifecycle, SighupReopensTheLogFileAndKeepsServing) {
  ParvoxProcess p(kMemoryConfig + "[log]\noutput = file\nfilename = parvox.log\n");
  ASSERT_TRUE(p.Start()) << p.Output();
  const fs::path log = p.dir() / "parvox.log";
  const fs::path moved = p.dir() / "parvox.log.1";

  ::kill(p.pid(), SIGHUP);
  ASSERT_TRUE(p.WaitForLog("Log file reopened", 10s)) << p.Output();
  EXPECT_FALSE(p.Exited());
  EXPECT_EQ(p.Request(Req("GET", "/before-rotation")).status, 404);
  ASSERT_TRUE(p.WaitForLog("path=/before-rotation ", 10s));

  fs::rename(log, moved);
  ::kill(p.pid(), SIGHUP);
  ASSERT_TRUE(p.WaitForLog("Log file reopened", 10s)) << ReadFile(moved);
  EXPECT_EQ(p.Request(Req("GET", "/after-rotation")).status, 404);
  EXPECT_EQ(p.Request(Req("GET", "/api/v1/auth/health")).status, 200);
  ASSERT_TRUE(p.WaitForLog("path=/after-rotation ", 10s)) << ReadFile(moved);
  EXPECT_EQ(p.Stop(SIGTERM), 0);

  const std::string fresh = ReadFile(log);
  const std::string old = ReadFile(moved);
  EXPECT_THAT(old, HasSubstr("Parvox Started Successfully"));
  EXPECT_THAT(old, HasSubstr("path=/before-rotation "));
  EXPECT_THAT(old, Not(HasSubstr("after-rotation")));
  EXPECT_THAT(fresh, Not(HasSubstr("before-rotation")));
  EXPECT_THAT(fresh, HasSubstr("path=/after-rotation "));
  EXPECT_THAT(fresh, HasSubstr("Message engine stopped"));
}

TEST(Lifecycle, PortInUseEndsWithStatusOne) {
  ParvoxProcess first(kMemoryConfig);
  ASSERT_TRUE(first.Start()) << first.Output();
  // A second process on the same directory layout but the first one's port.
  ParvoxProcess second(std::string(kMemoryConfig)
                           .replace(kMemoryConfig.find("{port}"), 6, std::to_string(first.port())));
  EXPECT_FALSE(second.Start(10s));
  EXPECT_EQ(second.Wait(), 1);
  EXPECT_THAT(second.Output(), HasSubstr("[FATAL] API server failed"));
  EXPECT_THAT(second.Output(), Not(HasSubstr("Parvox Shutting Down")));
}

// A start that is bound to fail - no templates where the server looks for
// them, or its port taken - fails before it writes anything: no data
// directory, no account, no node record.
TEST(Lifecycle, AStartThatCannotSucceedWritesNothing) {
  const std::string badger =
      "[server]\nhost = 127.0.0.1\nport = {port}\n[storage]\ntype = badger\npath = ./data\n";
  {
    ParvoxProcess p(badger, /*link_web=*/false);
    EXPECT_FALSE(p.Start(10s));
    EXPECT_EQ(p.Wait(), 1);
    EXPECT_THAT(p.Output(), HasSubstr("[FATAL] Failed to load templates"));
    EXPECT_FALSE(fs::exists(p.dir() / "data"));
  }
  ParvoxProcess first(kMemoryConfig);
  ASSERT_TRUE(first.Start()) << first.Output();
  ParvoxProcess taken(
      std::string(badger).replace(badger.find("{port}"), 6, std::to_string(first.port())));
  EXPECT_FALSE(taken.Start(10s));
  EXPECT_EQ(taken.Wait(), 1);
  EXPECT_THAT(taken.Output(), HasSubstr("[FATAL] API server failed"));
  EXPECT_THAT(taken.Output(), HasSubstr("Address already in use"));
  EXPECT_FALSE(fs::exists(taken.dir() / "data"));
}

// Every run records itself as a node; on the key-value store the records of
// earlier runs are shown "down" once their heartbeats are older than the
// timeout, and this run's stays active.
TEST(Lifecycle, EarlierRunsShowAsDownNodes) {
  ParvoxProcess p(
      "[server]\nhost = 127.0.0.1\nport = {port}\n[storage]\ntype = badger\npath = ./data\n"
      "[security]\nenable_auth = false\n[node]\nheartbeat_interval = 200ms\n"
      "heartbeat_timeout = 1s\n");
  for (int run = 0; run < 3; ++run) {
    ASSERT_TRUE(p.Start()) << p.Output();
    if (run < 2) {
      ASSERT_EQ(p.Stop(), 0);
    }
  }
  std::this_thread::sleep_for(1500ms);
  auto r = p.Request(Req("GET", "/api/v1/nodes"));
  ASSERT_EQ(r.status, 200) << r.body;
  auto count = [&](std::string_view status) {
    size_t n = 0;
    const std::string needle = "\"status\":\"" + std::string(status) + "\"";
    for (size_t at = r.body.find(needle); at != std::string::npos;
         at = r.body.find(needle, at + 1)) {
      ++n;
    }
    return n;
  };
  EXPECT_EQ(count("active"), 1u) << r.body;
  EXPECT_EQ(count("down"), 2u) << r.body;
}

// The binary's own output and exit status for a command line.
std::pair<int, std::string> RunBinary(const std::string& args) {
  std::string out;
  FILE* pipe = ::popen((std::string(PARVOX_BINARY) + " " + args + " 2>&1").c_str(), "r");
  if (pipe == nullptr) return {-1, ""};
  char buf[4096];
  for (size_t n; (n = std::fread(buf, 1, sizeof buf, pipe)) > 0;) out.append(buf, n);
  const int status = ::pclose(pipe);
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, out};
}

TEST(Lifecycle, CommandLine) {
  auto [version_status, version] = RunBinary("--version");
  EXPECT_EQ(version_status, 0);
  EXPECT_THAT(version, ::testing::MatchesRegex("parvox [0-9]+\\.[0-9]+\\.[0-9]+\n"));
  auto [help_status, help] = RunBinary("--help");
  EXPECT_EQ(help_status, 0);
  EXPECT_THAT(help, HasSubstr("--config FILE"));
  auto [bad_status, bad] = RunBinary("--frobnicate");
  EXPECT_EQ(bad_status, 2);
  EXPECT_THAT(bad, HasSubstr("unknown argument \"--frobnicate\""));
  auto [missing_status, missing] = RunBinary("--config /nonexistent/parvox.yaml");
  EXPECT_EQ(missing_status, 1);
  EXPECT_THAT(missing, HasSubstr("cannot use the configuration /nonexistent/parvox.yaml"));

  // A YAML file named on the command line, beside no config.ini.
  ParvoxProcess p("");
  std::ofstream(p.dir() / "settings.yaml")
      << "server:\n  host: 127.0.0.1\n  port: " << p.port()
      << "\nstorage:\n  type: memory\nauth:\n  admin_password: yaml-admin-pass\n";
  p.SetArgs({"--config", "settings.yaml"});
  ASSERT_TRUE(p.Start()) << p.Output();
  EXPECT_THAT(p.Output(), Not(HasSubstr("Using default config")));
  EXPECT_EQ(p.Request(Req("GET", "/livez")).status, 200);
  EXPECT_FALSE(Login(p, "admin", "yaml-admin-pass").empty());
  EXPECT_EQ(p.Stop(), 0);
}

// Administrators see the running settings with every secret masked; other
// accounts are refused.
TEST(Lifecycle, RunningSettingsAreShownMasked) {
  std::string config = kMemoryConfig;
  config.replace(config.find("type = memory\n"), 14,
                 "type = memory\ndsn = postgresql://parvox:hunter2@db.example/parvox\n");
  ParvoxProcess p(config);
  ASSERT_TRUE(p.Start()) << p.Output();
  const std::string admin = "Authorization: Bearer " + Login(p) + "\r\n";
  auto made =
      p.Request(Req("POST", "/api/v1/users",
                    R"({"username":"viewer","password":"viewer-pass-1","role":"user"})", admin));
  ASSERT_EQ(made.status, 200) << made.body;

  auto r = p.Request(Req("GET", "/api/v1/config", {}, admin));
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_THAT(r.body, HasSubstr(R"("source":"config.ini")"));
  EXPECT_THAT(
      r.body,
      HasSubstr(R"({"acts_on":"the HTTP server","key":"port","section":"server","value":")" +
                std::to_string(p.port()) + "\"}"));
  EXPECT_THAT(
      r.body,
      HasSubstr(R"({"acts_on":null,"key":"enable_cors","section":"server","value":"true"})"));
  EXPECT_THAT(r.body, HasSubstr(R"("key":"jwt_secret","section":"security","value":"***")"));
  EXPECT_THAT(r.body, HasSubstr("db.example"));
  for (const char* secret : {"hunter2", "e2e-signing-key", "e2e-admin-pass"}) {
    EXPECT_THAT(r.body, Not(HasSubstr(secret)));
  }

  const std::string viewer =
      "Authorization: Bearer " + Login(p, "viewer", "viewer-pass-1") + "\r\n";
  EXPECT_EQ(p.Request(Req("GET", "/api/v1/config", {}, viewer)).status, 403);
  EXPECT_EQ(p.Stop(), 0);
}

TEST(Lifecycle, TheLoginCookieLivesAsLongAsTheToken) {
  std::string config = kMemoryConfig;
  config.replace(config.find("[security]\n"), 11, "[security]\njwt_expire = 600\n");
  ParvoxProcess p(config);
  ASSERT_TRUE(p.Start()) << p.Output();
  auto r = p.Request(
      Req("POST", "/api/v1/auth/login", R"({"username":"admin","password":"e2e-admin-pass"})"));
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_THAT(r.Header("set-cookie"), HasSubstr("; Path=/; Max-Age=600; HttpOnly"));
}

TEST(Lifecycle, MissingConfigFallsBackAndWritesTheGeneratedPassword) {
  ParvoxProcess p("");
  // Without config.ini the server takes port 9700 and the key-value store;
  // only check what the fallback logs, since that port may be in use here.
  p.Start(10s);
  const std::string log = p.Output();
  EXPECT_THAT(log, HasSubstr("[WARN] Using default config"));
  EXPECT_THAT(log, HasSubstr("Using badger storage"));
  if (log.find("Parvox Started Successfully") != std::string::npos) {
    EXPECT_TRUE(fs::exists(p.dir() / "data" / "admin-password"));
    EXPECT_EQ(fs::status(p.dir() / "data" / "admin-password").permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
    const std::string password = ReadFile(p.dir() / "data" / "admin-password");
    ASSERT_FALSE(password.empty());
    EXPECT_THAT(log, Not(HasSubstr(password.substr(0, password.size() - 1))));
    EXPECT_EQ(p.Stop(), 0);
  }
}

TEST(Lifecycle, UnopenableDataDirectoryIsFatal) {
  ParvoxProcess p("[server]\nport = {port}\n[storage]\npath = /proc/parvox-cannot-be-here\n");
  EXPECT_FALSE(p.Start(10s));
  EXPECT_EQ(p.Wait(), 1);
  EXPECT_THAT(p.Output(), HasSubstr("[FATAL] Failed to open storage"));
  EXPECT_THAT(p.Output(), Not(HasSubstr("Shutting Down")));
}

class Running : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    process_ = new ParvoxProcess(kMemoryConfig);
    ASSERT_TRUE(process_->Start()) << process_->Output();
    token_ = new std::string(Login(*process_));
  }
  static void TearDownTestSuite() {
    delete process_;
    delete token_;
  }
  static ParvoxProcess& p() { return *process_; }
  static std::string Bearer() { return "Authorization: Bearer " + *token_ + "\r\n"; }
  static std::string Cookie() { return "Cookie: token=" + *token_ + "\r\n"; }

  static ParvoxProcess* process_;
  static std::string* token_;
};
ParvoxProcess* Running::process_ = nullptr;
std::string* Running::token_ = nullptr;

TEST_F(Running, RouterAnswers) {
  auto missing = p().Request(Req("GET", "/no/such/path", {}, Bearer()));
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.body, "404 page not found");
  EXPECT_THAT(missing.Header("content-type"), HasSubstr("text/plain"));
  EXPECT_EQ(missing.Header("access-control-allow-origin"), "*");

  EXPECT_EQ(p().Request(Req("DELETE", "/api/v1/produce", {}, Bearer())).status, 404);

  auto slash = p().Request(Req("GET", "/dashboard/"));
  EXPECT_EQ(slash.status, 301);
  EXPECT_EQ(slash.Header("location"), "/dashboard");
  EXPECT_EQ(slash.Header("access-control-allow-origin"), "");
  EXPECT_EQ(slash.body, "<a href=\"/dashboard\">Moved Permanently</a>.\n\n");
  auto post_slash = p().Request(Req("POST", "/api/v1/produce/", "{}"));
  EXPECT_EQ(post_slash.status, 307);
  EXPECT_EQ(post_slash.Header("location"), "/api/v1/produce");

  auto options = p().Request(Req("OPTIONS", "/api/v1/queues"));
  EXPECT_EQ(options.status, 204);
  EXPECT_EQ(options.body, "");
  EXPECT_EQ(options.Header("access-control-allow-methods"), "GET, POST, PUT, DELETE, OPTIONS");
  EXPECT_EQ(options.Header("access-control-allow-headers"), "Content-Type, Authorization");
}

TEST_F(Running, TokenGate) {
  auto page = p().Request(Req("GET", "/api/v1/queues"));
  EXPECT_EQ(page.status, 302);
  EXPECT_EQ(page.Header("location"), "/login");
  EXPECT_EQ(page.body, "<a href=\"/login\">Found</a>.\n\n");
  auto post = p().Request(Req("POST", "/api/v1/produce", R"({"queue":"q","message":"m"})"));
  EXPECT_EQ(post.status, 302);
  EXPECT_EQ(post.body, "");

  EXPECT_EQ(p().Request(Req("GET", "/api/v1/queues", {}, Bearer())).status, 200);
  EXPECT_EQ(p().Request(Req("GET", "/api/v1/queues", {}, Cookie())).status, 200);
  // Lower-case "bearer" is not a header token: the cookie decides.
  EXPECT_EQ(p().Request(Req("GET", "/api/v1/queues", {}, "Authorization: bearer x\r\n" + Cookie()))
                .status,
            200);
  // A bad header token is not rescued by a good cookie.
  EXPECT_EQ(p().Request(Req("GET", "/api/v1/queues", {}, "Authorization: Bearer x\r\n" + Cookie()))
                .status,
            302);
  EXPECT_EQ(
      p().Request(Req("GET", "/api/v1/queues", {}, "Authorization: Bearer \r\n" + Cookie())).status,
      200);
  EXPECT_EQ(p().Request(Req("GET", "/api/v1/auth/health")).status, 200);
  EXPECT_EQ(p().Request(Req("GET", "/login")).status, 200);
}

TEST_F(Running, CookieRequestsFromOtherSitesAreRefused) {
  const std::string body = R"({"queue":"csrf","message":"m"})";
  struct Case {
    std::string headers;
    int status;
  } cases[] = {
      {Cookie() + "Origin: http://evil.example\r\n", 403},
      {Cookie() + "Origin: null\r\n", 403},
      {Cookie() + "Sec-Fetch-Site: cross-site\r\n", 403},
      {Cookie() + "Referer: http://evil.example/page\r\n", 403},
      {Cookie() + "Sec-Fetch-Site: same-site\r\n", 403},
      {Cookie() + "Sec-Fetch-Site: cross-site\r\nOrigin: http://127.0.0.1\r\n", 403},
      {Cookie() + "Origin: http://127.0.0.1:8080\r\n", 403},
      {Cookie() + "Origin: http://127.0.0.1\r\n", 200},
      // Through a proxy that terminates TLS: the browser's origin is https.
      {Cookie() + "Origin: https://127.0.0.1\r\n", 200},
      {Cookie() + "Referer: https://127.0.0.1/queues\r\n", 200},
      {Cookie() + "Sec-Fetch-Site: same-origin\r\n", 200},
      {Cookie() + "Sec-Fetch-Site: none\r\n", 200},
      {Cookie(), 200},
      {Bearer() + "Origin: http://evil.example\r\n", 200},
  };
  for (const auto& c : cases) {
    auto r = p().Request(Req("POST", "/api/v1/produce", body, c.headers));
    EXPECT_EQ(r.status, c.status) << c.headers;
    if (c.status == 403) {
      EXPECT_EQ(r.body, R"({"message":"cross-origin request refused","success":false})");
    }
  }
  // Reading stays open to a cookie from anywhere; consuming counts as a change.
  EXPECT_EQ(p().Request(Req("GET", "/api/v1/queues", {}, Cookie() + "Origin: http://x.example\r\n"))
                .status,
            200);
  EXPECT_EQ(p().Request(Req("GET", "/api/v1/consume?queue=csrf", {},
                            Cookie() + "Origin: http://x.example\r\n"))
                .status,
            403);
}

TEST_F(Running, ClientAddressInTheAccessLog) {
  p().Request(
      Req("GET", "/api/v1/auth/health?probe=1", {}, "X-Forwarded-For: 203.0.113.7, 10.0.0.1\r\n"));
  p().Request(Req("GET", "/api/v1/auth/health", {},
                  "X-Forwarded-For: foo, 10.0.0.1\r\nX-Real-IP: 198.51.100.2\r\n"));
  ASSERT_TRUE(p().WaitForLog("client=198.51.100.2", 5s));
  const std::string log = p().Stdout();
  EXPECT_THAT(log, HasSubstr("client=203.0.113.7"));
  EXPECT_THAT(log, HasSubstr("path=/api/v1/auth/health "));
  EXPECT_THAT(log, HasSubstr("[INFO] HTTP Request"));
}

// A malformed chunked body is answered 400 at once, logged like any other
// request, and the connection closed.
TEST_F(Running, MalformedChunkedBodyIsAnsweredAndLogged) {
  const std::string head =
      "POST /api/v1/chunked-probe HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: "
      "chunked\r\n\r\n";
  for (std::string body : {"zz\r\n", "123456789abcdef012\r\n", "2\nab\n0\n\n"}) {
    testing_support::Client c(p().port());
    auto r = c.Request(head + body);
    EXPECT_EQ(r.status, 400) << body;
    EXPECT_EQ(r.Header("connection"), "close") << body;
    EXPECT_TRUE(c.ClosedWithin(5s)) << body;
  }
  ASSERT_TRUE(p().WaitForLog("path=/api/v1/chunked-probe status=400", 5s)) << p().Stdout();
}

// No request, token or not, can put a second line or a terminal escape into
// the text log: not through the decoded path, not through a queue name.
TEST_F(Running, RequestsCannotForgeLogLines) {
  const std::string forged = "%0a%5b2026-12-15%2018:00:00.000%5d%20%5bERROR%5d%20forged%20line";
  const std::vector<std::string> targets = {"/x" + forged, "/x%0d" + forged.substr(3),
                                            "/x%1b%5b31mred%1b%5b0m", "/x%7f%08%c2%9b", "/y%9b31m"};
  for (const std::string& target : targets) {
    EXPECT_EQ(p().Request(Req("GET", target)).status, 404) << target;
  }
  // JSON escapes: a line feed and an ESC.
  const std::string queue = R"(q\n[2026-12-15 18:00:00.000] [ERROR] forged queue\u001b[31m)";
  auto r = p().Request(Req("POST", "/api/v1/ack",
                           R"({"queue":")" + queue + R"(","message_id":"msg-none"})", Bearer()));
  EXPECT_EQ(r.status, 500);
  ASSERT_TRUE(p().WaitForLog("Failed to acknowledge message", 5s));
  ASSERT_TRUE(p().WaitForLog("path=/x\\x7f\\x08\\u009b ", 5s)) << p().Stdout();
  ASSERT_TRUE(p().WaitForLog("path=/y\\x9b31m ", 5s)) << p().Stdout();
  const std::string log = p().Stdout();
  // Values with a space are quoted: none can pass for more fields.
  EXPECT_THAT(log, HasSubstr(R"(path="/x\n[2026-12-15 18:00:00.000] [ERROR] forged line" )"));
  EXPECT_THAT(log,
              HasSubstr(R"(queue="q\n[2026-12-15 18:00:00.000] [ERROR] forged queue\x1b[31m" )"));
  // A byte that is not UTF-8 (an 8-bit CSI) is written as its hex escape.
  EXPECT_THAT(log, Not(HasSubstr("\x9b")));
  EXPECT_THAT(log, Not(HasSubstr("\n[2026-12-15 18:00:00.000]")));
  EXPECT_THAT(log, Not(HasSubstr("\r")));
  EXPECT_THAT(log, Not(HasSubstr("\x1b")));
  EXPECT_THAT(log, Not(HasSubstr("\x7f")));
}

TEST_F(Running, RecoveryAnswers500AndKeepsServing) {
  auto r = p().Request(Req("GET", "/__test/panic", {}, Cookie()));
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body, "");
  ASSERT_TRUE(p().WaitForLog("panic recovered", 5s));
  const std::string err = p().Stderr();
  EXPECT_THAT(err, HasSubstr("[Recovery]"));
  EXPECT_THAT(err, Not(HasSubstr(*token_)));
  EXPECT_EQ(p().Request(Req("GET", "/api/v1/auth/health")).status, 200);
}

TEST_F(Running, OversizedBodyGets413AndServingGoesOn) {
  // Like curl with a large upload: the length is declared and the body waits
  // for the server's interim answer, which a refused request never gets.
  auto head = [](std::string_view auth) {
    return "POST /api/v1/produce HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
           "Expect: 100-continue\r\nContent-Length: " +
           std::to_string(17 * 1024 * 1024) + "\r\n" + std::string(auth) + "\r\n";
  };
  auto r = p().Request(head(Bearer()));
  EXPECT_EQ(r.status, 413);
  EXPECT_EQ(r.body, R"({"message":"request body too large: the limit is 16 MiB","success":false})");
  auto gate = p().Request(head(""));
  EXPECT_EQ(gate.status, 302);
  EXPECT_EQ(p().Request(Req("GET", "/api/v1/auth/health")).status, 200);
  auto header = p().Request("GET / HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(70 * 1024, 'a') +
                            "\r\n\r\n");
  EXPECT_EQ(header.status, 431);
  auto target = p().Request("GET /" + std::string(9 * 1024, 'a') + " HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(target.status, 414);
}

}  // namespace
}  // namespace e2e
