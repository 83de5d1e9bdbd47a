// Holds, delays, delivery limits and dead-letter queues over HTTP against the
// real binary, with each store: a fleet of consumers on a queue with a hold,
// the routes that extend and release holds, delayed produces, queue settings
// and their checks, restarts and a kill in the middle of dead-letter moves.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <type_traits>
#include <vector>

#include "base/json_reader.h"
#include "parvox_process.h"
#include "support/postgres_cluster.h"

namespace e2e {
namespace {

namespace json = boost::json;
using namespace std::chrono_literals;
using testing_support::Reply;

// Goes unescaped both into the configuration text and into the JSON body of Login, so it has to
// stay free of quotes, backslashes and line breaks.
constexpr std::string_view kAdminPassword = "holds-admin-pass";

// The storage lines must end with a newline, because the next section header is appended straight
// after them.
std::string ConfigFor(std::string_view storage) {
  return "[server]\nhost = 127.0.0.1\nport = {port}\n[storage]\n" + std::string(storage) +
         "[security]\nenable_auth = true\n"
         "jwt_secret = holds-signing-key-0123456789abcdefghijklmno\n[auth]\nadmin_password = " +
         std::string(kAdminPassword) + "\n";
}

// The store types share one shape: SetUp starts the server with Config(), and the restart tests
// read kPersistent at compile time to skip themselves where nothing is kept.
struct MemoryStore {
  static constexpr bool kPersistent = false;
  static std::string Config() { return ConfigFor("type = memory\n"); }
};
struct BadgerStore {
  static constexpr bool kPersistent = true;
  static std::string Config() { return ConfigFor("type = badger\npath = ./data\n"); }
};
struct PostgresStore {
  static constexpr bool kPersistent = true;
  // Asks the shared cluster for a new database on each call. SetUp calls it once per test, so
  // tests do not see each other's queues, while a restart within a test keeps its database.
  static std::string Config() {
    auto& cluster = testing_support::PostgresCluster::Shared();
    return ConfigFor("type = postgres\ndsn = `" + cluster.Dsn(cluster.NewDatabase()) + "`\n");
  }
};

// The message is spliced in as it stands, so quotes inside it must already be escaped for JSON, as
// in the `\"soon\"` answer below.
std::string Fail(std::string_view message) {
  return R"({"message":")" + std::string(message) + R"(","success":false})";
}
// Text that does not parse becomes null, so a broken answer shows up as a failed comparison and
// not as a crash here.
json::value Parse(const std::string& text) {
  auto v = base::ParseJson(text);
  return v ? *v : json::value();
}
// Null stands for a body that is no JSON object as well as for one without "data". Callers that go
// on with as_object() rely on a good answer, since that call throws on null.
json::value DataOf(const Reply& r) {
  json::value v = Parse(r.body);
  if (!v.is_object() || !v.as_object().contains("data")) return json::value();
  return v.as_object().at("data");
}
// Joins the names in the order the object holds them, which for Boost.JSON is insertion order. A
// comparison therefore pins the order of the fields too: {"b":1,"a":2} gives "b,a".
std::string Keys(const json::value& v) {
  std::string out;
  if (!v.is_object()) return "<not an object>";
  for (const auto& [key, value] : v.as_object()) out += (out.empty() ? "" : ",") + std::string(key);
  return out;
}

template <typename Store>
class Holds : public ::testing::Test {
 protected:
  // A fatal failure here, or in Login as the last step, makes googletest skip the test body, so
  // tests can count on a running server and a token.
  void SetUp() override {
    process_ = std::make_unique<ParvoxProcess>(Store::Config());
    ASSERT_TRUE(process_->Start()) << process_->Output();
    Login();
  }
  // Called from SetUp and again after each restart, replacing the token. It sends its request
  // without Auth(), as there may be no token yet.
  void Login() {
    auto r = process_->Request(
        Req("POST", "/api/v1/auth/login",
            R"({"username":"admin","password":")" + std::string(kAdminPassword) + R"("})"));
    auto data = DataOf(r);
    // A missing token becomes an empty string, so that the assertion below fails with the server's
    // answer printed.
    token_ = data.is_object() && data.as_object().contains("token")
                 ? std::string(data.as_object().at("token").as_string())
                 : "";
    ASSERT_FALSE(token_.empty()) << r.body;
  }
  // The header line brings its own line ending, because it is passed on as raw header text.
  std::string Auth() const { return "Authorization: Bearer " + token_ + "\r\n"; }
  Reply Get(std::string_view target) { return process_->Request(Req("GET", target, {}, Auth())); }
  // Like Get, it acts as the administrator. A request in another user's name has to go through
  // process_ with its own header.
  Reply Send(std::string_view method, std::string_view target, std::string_view body) {
    return process_->Request(Req(method, target, body, Auth()));
  }
  // The message a consume got, or null.
  json::value Consume(std::string_view target) {
    auto r = Get(target);
    // Any status but 200 reads as null, an empty queue and a refusal alike. Tests that must tell
    // them apart check the status from Get instead.
    if (r.status != 200) return json::value();
    return DataOf(r).as_object().at("message");
  }
  // `extra` is raw JSON placed after the message field, so it must begin with a comma, as in
  // `,"delay":"700ms"`. A failed produce is recorded, but the test carries on.
  std::string Produce(std::string_view queue, std::string_view extra = {}) {
    auto r = Send(
        "POST", "/api/v1/produce",
        R"({"queue":")" + std::string(queue) + R"(","message":"job")" + std::string(extra) + "}");
    EXPECT_EQ(r.status, 200) << r.body;
    return Text(DataOf(r), "message_id");
  }
  // Identifiers of every message the queue holds (none for a missing queue).
  std::set<std::string> Held(std::string_view queue) {
    std::set<std::string> ids;
    auto r = Get("/api/v1/queues/" + std::string(queue) + "/messages");
    auto list = DataOf(r);
    // Without a query the route answers with a bare array. With `state=delayed`, used further
    // down, the messages sit inside an object, which this helper would read as none.
    if (list.is_array()) {
      for (const auto& m : list.as_array()) ids.insert(Text(m, "id"));
    }
    return ids;
  }
  json::value Counts(std::string_view queue) {
    return DataOf(Get("/api/v1/queues/" + std::string(queue) + "/counts"));
  }
  // Waits (at most `limit`) until `done` holds.
  template <typename Pred>
  bool Eventually(Pred done, std::chrono::milliseconds limit = 15s) {
    // `done` runs again after each 50ms pause, so it must bear repeating. The limit bounds when a
    // new round may begin, not how long one call of `done` takes.
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      if (done()) return true;
      std::this_thread::sleep_for(50ms);
    }
    // One last look, so that a condition that came true during the final pause still counts.
    return done();
  }

  // Lives through the whole test: a restart stops and starts this same object, which is how the
  // new server comes up on the old configuration and store.
  std::unique_ptr<ParvoxProcess> process_;
  std::string token_;
};

using Stores = ::testing::Types<MemoryStore, BadgerStore, PostgresStore>;
class StoreNames {
 public:
  // Gives the test names a readable store in place of googletest's default, the type's index,
  // which is the unused int.
  template <typename T>
  static std::string GetName(int) {
    if constexpr (std::is_same_v<T, PostgresStore>) return "Postgres";
    if constexpr (std::is_same_v<T, BadgerStore>) return "Badger";
    return "Memory";
  }
};
TYPED_TEST_SUITE(Holds, Stores, StoreNames);

TYPED_TEST(Holds, EightConsumersNeverShareAMessageWithinItsHoldAndWhatFailsEndsInTheDeadLetters) {
  // The dead-letter queue must exist first, because settings that name a missing queue are
  // refused.
  ASSERT_EQ(this->Send("POST", "/api/v1/queues", R"({"name":"jobs-dead"})").status, 200);
  auto made = this->Send("POST", "/api/v1/queues",
                         R"({"name":"jobs","hold":"2s","max_deliveries":2,)"
                         R"("dead_letter":"jobs-dead"})");
  ASSERT_EQ(made.status, 200) << made.body;
  // The hold was given as "2s" but is reported in milliseconds, and the delay is listed although
  // the request left it out.
  EXPECT_EQ(Keys(Member(DataOf(made), "settings")), "hold_ms,max_deliveries,dead_letter,delay_ms");
  constexpr int kMessages = 40;
  std::set<std::string> produced;
  for (int i = 0; i < kMessages; ++i) produced.insert(this->Produce("jobs"));

  // Round one: eight consumers take everything; nobody acknowledges.
  auto round = [&](int64_t deliveries) {
    // Guards `got` alone. Consumers take it after their request has returned, so the requests
    // themselves still race one another on the server.
    std::mutex mu;
    std::map<std::string, int> got;
    std::vector<std::thread> fleet;
    for (int c = 0; c < 8; ++c) {
      fleet.emplace_back([&] {
        for (;;) {
          auto m = this->Consume("/api/v1/consume?queue=jobs");
          // The consume does not wait, so a consumer leaves at its first empty answer. The round
          // is meaningful only if it ends before the 2s holds do, or messages would come round
          // again.
          if (m.is_null()) return;
          EXPECT_EQ(Int(m, "deliveries"), deliveries);
          std::lock_guard lock(mu);
          ++got[Text(m, "id")];
        }
      });
    }
    for (auto& t : fleet) t.join();
    return got;
  };
  const auto first = round(1);
  EXPECT_EQ(first.size(), static_cast<size_t>(kMessages));
  for (const auto& [id, times] : first) EXPECT_EQ(times, 1) << id << " went to two consumers";
  // Must be read while all forty first holds still run.
  EXPECT_EQ(Int(this->Counts("jobs"), "on_hold"), kMessages);

  // The holds end: a waiting consume is woken for the first one to come back.
  auto back = this->Consume("/api/v1/consume?queue=jobs&wait=10s");
  ASSERT_FALSE(back.is_null());
  EXPECT_EQ(Int(back, "deliveries"), 2);
  // The one allowed on hold is `back`, in its second hold; the other 39 must be free before the
  // next round, whose consumers do not wait for latecomers.
  ASSERT_TRUE(this->Eventually([&] { return Int(this->Counts("jobs"), "on_hold") <= 1; }));
  auto second = round(2);
  // Adds the delivery made outside the round: 39 from the fleet and this one make 40. Had the
  // fleet been given it as well, its count would be 2 and fail below.
  second[Text(back, "id")] += 1;
  EXPECT_EQ(second.size(), static_cast<size_t>(kMessages));
  for (const auto& [id, times] : second) EXPECT_EQ(times, 1) << id;

  // Their last holds end: every message is in the dead-letter queue, with
  // where it came from and how many deliveries it had.
  ASSERT_TRUE(this->Eventually([&] { return this->Held("jobs-dead").size() == kMessages; }))
      << this->Get("/api/v1/queues/jobs/counts").body;
  // Comparing identifiers, not just the number, shows that a move keeps the message's id.
  EXPECT_EQ(this->Held("jobs-dead"), produced);
  EXPECT_TRUE(this->Held("jobs").empty());
  auto dead = this->Consume("/api/v1/consume?queue=jobs-dead");
  ASSERT_FALSE(dead.is_null());
  EXPECT_EQ(Text(dead, "origin_queue"), "jobs");
  EXPECT_EQ(Int(dead, "origin_deliveries"), 2);
  // The count starts afresh in the new queue, while the two deliveries in the old one are kept as
  // origin_deliveries.
  EXPECT_EQ(Int(dead, "deliveries"), 1);
  auto metrics = this->Get("/metrics").body;
  // The counter is labelled with the queue the messages left, not the one they went to.
  EXPECT_THAT(metrics, ::testing::HasSubstr("parvox_messages_dead_lettered_total{queue=\"jobs\"} " +
                                            std::to_string(kMessages)));
}

TYPED_TEST(Holds, ExtendReleaseAndDelay) {
  const std::string id = this->Produce("tasks");
  // The hold comes from the request here; the queue has no settings of its own.
  auto held = this->Consume("/api/v1/consume?queue=tasks&hold=1s");
  ASSERT_FALSE(held.is_null());
  EXPECT_EQ(Text(held, "id"), id);
  EXPECT_FALSE(Text(held, "available_at").empty());
  EXPECT_EQ(this->Get("/api/v1/consume?queue=tasks").status, 404);

  // Extended well past the first hold: still withheld after it.
  auto extended = this->Send("POST", "/api/v1/extend",
                             R"({"queue":"tasks","message_id":")" + id + R"(","hold":"30s"})");
  ASSERT_EQ(extended.status, 200) << extended.body;
  // The times are compared as text, which orders them correctly as long as both are written in the
  // same form.
  EXPECT_GT(Text(DataOf(extended).at("message"), "available_at"), Text(held, "available_at"));
  // Sleeps past the first hold of 1s but well short of the 30s extension, so a message coming back
  // now would mean the extension had not taken effect.
  std::this_thread::sleep_for(1500ms);
  EXPECT_EQ(this->Get("/api/v1/consume?queue=tasks").status, 404);
  // Released: a consume gets it at once, with its deliveries counted on.
  auto released =
      this->Send("POST", "/api/v1/release", R"({"queue":"tasks","message_id":")" + id + R"("})");
  ASSERT_EQ(released.status, 200) << released.body;
  // Releasing is not a delivery: the count stays at 1 and rises to 2 with the next consume.
  EXPECT_EQ(Int(DataOf(released).at("message"), "deliveries"), 1);
  auto again = this->Consume("/api/v1/consume?queue=tasks");
  ASSERT_FALSE(again.is_null());
  EXPECT_EQ(Int(again, "deliveries"), 2);

  // The rows with a bad or missing hold name the same message as the first row, yet expect 400 and
  // not 404: the hold is checked before the message is looked up.
  const struct {
    std::string target;
    std::string body;
    int status;
    std::string answer;
  } refused[] = {
      // Not on hold (delivered without one), or not in that queue.
      {"/api/v1/extend", R"({"queue":"tasks","message_id":")" + id + R"(","hold":"5s"})", 404,
       Fail("message not on hold in this queue")},
      {"/api/v1/release", R"({"queue":"other","message_id":")" + id + R"("})", 404,
       Fail("message not on hold in this queue")},
      {"/api/v1/extend", R"({"queue":"tasks","message_id":")" + id + R"(","hold":"13h"})", 400,
       Fail("invalid hold: whole milliseconds from 0s to 12h")},
      {"/api/v1/extend", R"({"queue":"tasks","message_id":")" + id + R"("})", 400,
       Fail("Key: 'Hold' Error:Field validation for 'Hold' failed on the 'required' tag")},
      {"/api/v1/produce", R"({"queue":"tasks","message":"x","delay":"soon"})", 400,
       Fail(R"(invalid delay: invalid duration \"soon\")")},
  };
  for (const auto& c : refused) {
    auto r = this->Send("POST", c.target, c.body);
    EXPECT_EQ(r.status, c.status) << c.target << " " << c.body;
    EXPECT_EQ(r.body, c.answer) << c.target << " " << c.body;
  }
  auto bad_hold = this->Get("/api/v1/consume?queue=tasks&hold=-1s");
  EXPECT_EQ(bad_hold.status, 400) << bad_hold.body;

  // A delayed message is listed as delayed and handed to a waiting consume
  // when its time comes, not before.
  const std::string later = this->Produce("later", R"(,"delay":"700ms")");
  // Must run within 700ms of the produce, as must the count and the listing after it.
  EXPECT_EQ(this->Get("/api/v1/consume?queue=later").status, 404);
  EXPECT_EQ(Int(this->Counts("later"), "delayed"), 1);
  auto page = DataOf(this->Get("/api/v1/queues/later/messages?state=delayed"));
  EXPECT_EQ(page.as_object().at("messages").as_array().size(), 1u) << page;
  const auto asked = std::chrono::steady_clock::now();
  auto woken = this->Consume("/api/v1/consume?queue=later&wait=10s");
  ASSERT_FALSE(woken.is_null());
  EXPECT_EQ(Text(woken, "id"), later);
  // The bound is below the 700ms delay because the clock starts after three other requests have
  // used some of it. If they took 150ms, about 550ms of waiting would remain.
  EXPECT_GE(std::chrono::steady_clock::now() - asked, 300ms);
}

TYPED_TEST(Holds, SettingsAreCheckedAndShownOnlyWhereSet) {
  auto plain = this->Send("POST", "/api/v1/queues", R"({"name":"plain"})");
  ASSERT_EQ(plain.status, 200);
  EXPECT_EQ(Keys(DataOf(plain)), "name,message_count,producers,consumers,created_at,max_size");
  EXPECT_EQ(this->Get("/api/v1/queues/plain").body.find("settings"), std::string::npos);
  // 300 bytes, past the limit of 255 for a queue name.
  const std::string too_long(300, 'q');
  // Since every row is refused, the name "a" stays free for the next one and `plain` keeps having
  // no settings.
  const struct {
    std::string method;
    std::string target;
    std::string body;
    std::string answer;
  } refused[] = {
      {"POST", "/api/v1/queues", R"({"name":"a","hold":"13h"})",
       "invalid hold: whole milliseconds from 0s to 12h"},
      {"POST", "/api/v1/queues", R"({"name":"a","hold":5})",
       R"(hold must be a duration such as \"30s\")"},
      {"POST", "/api/v1/queues", R"({"name":"a","max_deliveries":0})",
       "max_deliveries must be a whole number from 1 to 1000"},
      {"POST", "/api/v1/queues", R"({"name":"a","max_deliveries":1001})",
       "max_deliveries must be a whole number from 1 to 1000"},
      {"POST", "/api/v1/queues", R"({"name":"a","dead_letter":"a"})",
       "a queue cannot be its own dead-letter queue"},
      {"POST", "/api/v1/queues", R"({"name":"a","dead_letter":"nowhere"})",
       "dead-letter queue not found"},
      {"POST", "/api/v1/queues", R"({"name":"a","dead_letter":")" + too_long + R"("})",
       "dead-letter queue name is longer than 255 bytes"},
      {"POST", "/api/v1/queues", R"({"name":"a","delay_ms":-1})",
       "delay_ms must be a whole number from 0 to 604800000"},
      // plain -> chained, then chained -> plain would loop.
      {"PUT", "/api/v1/queues/plain/settings", R"({"dead_letter":"plain"})",
       "a queue cannot be its own dead-letter queue"},
  };
  for (const auto& c : refused) {
    auto r = this->Send(c.method, c.target, c.body);
    EXPECT_EQ(r.status, 400) << c.body;
    EXPECT_EQ(r.body, Fail(c.answer)) << c.body;
  }
  // Creates the first half of the loop, chained to plain, which is allowed; the request after it
  // tries to close the loop from the other side.
  ASSERT_EQ(
      this->Send("POST", "/api/v1/queues", R"({"name":"chained","dead_letter":"plain"})").status,
      200);
  auto loop = this->Send("PUT", "/api/v1/queues/plain/settings", R"({"dead_letter":"chained"})");
  EXPECT_EQ(loop.status, 400);
  EXPECT_EQ(loop.body, Fail("dead-letter queues would form a loop"));

  auto set = this->Send("PUT", "/api/v1/queues/plain/settings",
                        R"({"hold_ms":1500,"delay":"1m","max_deliveries":7})");
  ASSERT_EQ(set.status, 200) << set.body;
  // Either spelling is accepted, so "1m" comes back as 60000, and the unset dead-letter queue as
  // an empty string. Values are compared here, so the order of the fields does not matter, unlike
  // with Keys.
  EXPECT_EQ(Member(DataOf(set), "settings"),
            Parse(R"({"hold_ms":1500,"max_deliveries":7,"dead_letter":"","delay_ms":60000})"));
  EXPECT_EQ(Member(DataOf(this->Get("/api/v1/queues/plain")), "settings"),
            Member(DataOf(set), "settings"));
  EXPECT_EQ(this->Send("PUT", "/api/v1/queues/missing/settings", R"({"hold":"1s"})").body,
            Fail("queue not found"));
  // A message produced now takes the queue's limit and delay.
  const std::string id = this->Produce("plain");
  auto listed = DataOf(this->Get("/api/v1/queues/plain/messages"));
  // Fatal, because the next line indexes the first element. The plain listing includes the message
  // although it is still delayed.
  ASSERT_TRUE(listed.is_array() && listed.as_array().size() == 1) << listed;
  EXPECT_EQ(Int(listed.as_array()[0], "max_deliveries"), 7);
  // The queue's delay of one minute leaves ample time to see the message as delayed.
  EXPECT_EQ(Int(this->Counts("plain"), "delayed"), 1);
  // Emptied settings: the queue answers as a queue without any.
  ASSERT_EQ(this->Send("PUT", "/api/v1/queues/plain/settings", "{}").status, 200);
  // An empty object clears all four values, so a PUT replaces the settings as a whole and does not
  // merge into them.
  EXPECT_EQ(this->Get("/api/v1/queues/plain").body.find("settings"), std::string::npos);

  // Only an administrator changes settings.
  ASSERT_EQ(this->Send("POST", "/api/v1/users",
                       R"({"username":"worker","password":"worker-pass","role":"user"})")
                .status,
            200);
  auto login = this->process_->Request(
      Req("POST", "/api/v1/auth/login", R"({"username":"worker","password":"worker-pass"})"));
  // Kept apart from token_, so the fixture's helpers go on acting as the administrator.
  const std::string worker = std::string(DataOf(login).as_object().at("token").as_string());
  auto denied =
      this->process_->Request(Req("PUT", "/api/v1/queues/plain/settings", R"({"hold":"1s"})",
                                  "Authorization: Bearer " + worker + "\r\n"));
  // The login succeeded, so the refusal is about the role: 403.
  EXPECT_EQ(denied.status, 403) << denied.body;
}

TYPED_TEST(Holds, ARestartKeepsSettingsHoldsAndDelays) {
  // GTEST_SKIP returns from the test, so none of the steps below run for the in-memory store.
  if constexpr (!TypeParam::kPersistent) GTEST_SKIP() << "nothing outlives the in-memory store";
  // Long enough to outlast a restart on a slow (instrumented) build.
  ASSERT_EQ(this->Send("POST", "/api/v1/queues", R"({"name":"kept","hold":"12s"})").status, 200);
  const std::string held = this->Produce("kept");
  const std::string delayed = this->Produce("kept", R"(,"delay":"12s")");
  // Can only be the first message, as the second is still delayed. It takes the queue's 12s hold,
  // since the request names none.
  ASSERT_FALSE(this->Consume("/api/v1/consume?queue=kept").is_null());
  ASSERT_EQ(this->process_->Stop(SIGTERM), 0);
  ASSERT_TRUE(this->process_->Start()) << this->process_->Output();
  this->Login();
  // Only the hold was set; the limit of 3 deliveries and the zero delay are what the server fills
  // in.
  EXPECT_EQ(Member(DataOf(this->Get("/api/v1/queues/kept")), "settings"),
            Parse(R"({"hold_ms":12000,"max_deliveries":3,"dead_letter":"","delay_ms":0})"));
  // Neither message is due yet, provided that stopping, starting and logging in took less than the
  // 12s.
  EXPECT_EQ(this->Get("/api/v1/consume?queue=kept").status, 404);
  // Both come back when their time comes, held again by the queue's hold.
  std::set<std::string> got;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(40);
  // A consume waits 4s at most, so several come back empty before the messages are due. The
  // renewed 12s hold keeps the first from being handed out again while the second is awaited, and
  // the set would absorb a repeat.
  while (got.size() < 2 && std::chrono::steady_clock::now() < deadline) {
    auto m = this->Consume("/api/v1/consume?queue=kept&wait=4s");
    if (!m.is_null()) got.insert(Text(m, "id"));
  }
  EXPECT_EQ(got, (std::set<std::string>{held, delayed}));
}

TYPED_TEST(Holds, AKillDuringDeadLetterMovesLeavesEveryMessageInExactlyOneQueue) {
  if constexpr (!TypeParam::kPersistent) GTEST_SKIP() << "nothing outlives the in-memory store";
  ASSERT_EQ(this->Send("POST", "/api/v1/queues", R"({"name":"moves-dead"})").status, 200);
  ASSERT_EQ(this->Send("POST", "/api/v1/queues",
                       R"({"name":"moves","hold":"300ms","max_deliveries":1,)"
                       R"("dead_letter":"moves-dead"})")
                .status,
            200);
  std::string batch = R"({"queue":"moves","messages":[)";
  // Builds `"m0","m1",...` with no comma before the first; the closing brackets are added when the
  // batch is sent.
  for (int i = 0; i < 500; ++i)
    batch += std::string(i ? "," : "") + R"("m)" + std::to_string(i) + "\"";
  auto made = this->Send("POST", "/api/v1/produce/batch", batch + "]}");
  ASSERT_EQ(made.status, 200) << made.body;
  std::set<std::string> all;
  // Held in a named value because the loop below walks an array inside it; a temporary would be
  // gone before the first step.
  const json::value ids = DataOf(made);
  for (const auto& id : ids.as_object().at("message_ids").as_array()) {
    all.insert(std::string(id.as_string()));
  }
  // Every message gets its one delivery, held; the holds end together and
  // the moves begin. The server dies in the middle of them.
  int delivered = 0;
  while (!this->Consume("/api/v1/consume?queue=moves").is_null()) ++delivered;
  // With one delivery allowed, a message whose hold ends during this loop moves away and is not
  // handed out twice, so the count is exact however slow the loop is.
  EXPECT_EQ(delivered, 500);
  // Just longer than the 300ms hold, so even the last message delivered is due to move when the
  // server is killed.
  std::this_thread::sleep_for(320ms);
  this->process_->Kill();
  ASSERT_TRUE(this->process_->Start()) << this->process_->Output();
  this->Login();
  // Checks both ways a move can go wrong: an id in both queues was copied but not removed, and an
  // id missing from the union was lost. With 200 moved and 300 left, the union must be the 500
  // produced.
  auto in_both = [&] {
    auto left = this->Held("moves");
    auto moved = this->Held("moves-dead");
    std::set<std::string> both;
    for (const auto& id : left) {
      if (moved.contains(id)) both.insert(id);
    }
    EXPECT_TRUE(both.empty()) << both.size() << " messages are in both queues";
    std::set<std::string> together = left;
    together.insert(moved.begin(), moved.end());
    EXPECT_EQ(together, all);
    return moved.size();
  };
  in_both();
  // After the restart the remaining moves finish.
  ASSERT_TRUE(this->Eventually([&] { return this->Held("moves-dead").size() == 500; }));
  // With 500 ids in the dead-letter queue, no overlap and a union of exactly those produced, this
  // also proves that the first queue is empty.
  in_both();
}

}  // namespace
}  // namespace e2e
