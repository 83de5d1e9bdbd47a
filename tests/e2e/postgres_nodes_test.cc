// Several Parvox processes on one PostgreSQL database, as an operator runs
// them behind a load balancer: the work shared out, one process killed, the
// database restarted under load.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <boost/json.hpp>
#include <chrono>
#include <cstdlib>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/json_reader.h"
#include "parvox_process.h"
#include "support/free_port.h"
#include "support/postgres_cluster.h"

namespace e2e {
namespace {

using testing_support::Client;
using testing_support::PostgresCluster;
using testing_support::Reply;
namespace json = boost::json;

std::string NodeConfig(const std::string& dsn) {
  return "[server]\nhost = 127.0.0.1\nport = {port}\n"
         "[storage]\ntype = postgres\ndsn = `" +
         dsn +
         "`\npool_size = 8\n"
         "[node]\nheartbeat_interval = 1s\nheartbeat_timeout = 3s\n"
         "[security]\nenable_auth = false\njwt_secret = nodes-signing-key-0123456789abcdef\n"
         "[auth]\nadmin_password = nodes-admin-pass\n"
         "[log]\nlevel = info\n";
}

std::string Message(const Reply& r) {
  auto parsed = base::ParseJson(r.body);
  return parsed ? Text(*parsed, "message") : "";
}

Reply Produce(Client& c, const std::string& queue, const std::string& content) {
  return c.Request(Req("POST", "/api/v1/produce",
                       R"({"queue":")" + queue + R"(","message":")" + content + R"("})"));
}
Reply Consume(Client& c, const std::string& queue) {
  return c.Request(Req("GET", "/api/v1/consume?queue=" + queue));
}
Reply Ack(Client& c, const std::string& queue, const std::string& id) {
  return c.Request(
      Req("POST", "/api/v1/ack", R"({"queue":")" + queue + R"(","message_id":")" + id + R"("})"));
}

// The queue's messages by identifier, as the listing gives them.
std::map<std::string, json::value> List(ParvoxProcess& p, const std::string& queue) {
  std::map<std::string, json::value> out;
  Client c(p.port());
  auto r = c.Request(Req("GET", "/api/v1/queues/" + queue + "/messages"));
  EXPECT_EQ(r.status, 200) << r.body;
  const json::value data = Data(r);
  if (!data.is_array()) return out;
  for (const auto& m : data.as_array()) out.emplace(Text(m, "id"), m);
  return out;
}

// Two processes on one fresh database.
class TwoNodes : public testing::Test {
 protected:
  void SetUp() override {
    auto& cluster = PostgresCluster::Shared();
    dsn_ = cluster.Dsn(cluster.NewDatabase());
    for (auto& n : nodes_) {
      n = std::make_unique<ParvoxProcess>(NodeConfig(dsn_));
      ASSERT_TRUE(n->Start()) << n->Output();
    }
  }
  ParvoxProcess& node(size_t i) { return *nodes_[i % 2]; }

  std::string dsn_;
  std::unique_ptr<ParvoxProcess> nodes_[2];
};

TEST_F(TwoNodes, ShareTheWorkAndAgree) {
  // The password reaches neither log; the DSN is shown masked.
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(node(i).Output().find(PostgresCluster::kPassword), std::string::npos)
        << node(i).Output();
    EXPECT_NE(node(i).Output().find("postgres:***@127.0.0.1"), std::string::npos)
        << node(i).Output();
  }

  constexpr int kProducers = 8, kConsumers = 16, kEach = 30;
  std::atomic<int> produced{0};
  std::vector<std::thread> threads;
  for (int p = 0; p < kProducers; ++p) {
    threads.emplace_back([&, p] {
      Client c(node(p).port());
      for (int i = 0; i < kEach; ++i) {
        auto r = Produce(c, "work", "m" + std::to_string(p) + "-" + std::to_string(i));
        EXPECT_EQ(r.status, 200) << r.body;
        if (r.status == 200) ++produced;
      }
    });
  }
  std::mutex mu;
  std::set<std::pair<std::string, int64_t>> deliveries;
  std::set<std::string> acked;
  int duplicates = 0, acked_twice = 0;
  std::atomic<bool> producing{true};
  for (int k = 0; k < kConsumers; ++k) {
    threads.emplace_back([&, k] {
      Client c(node(k).port());
      while (true) {
        auto r = Consume(c, "work");
        if (r.status == 404) {
          std::lock_guard lock(mu);
          if (!producing.load() && static_cast<int>(acked.size()) == produced.load()) return;
          continue;
        }
        ASSERT_EQ(r.status, 200) << r.body;
        const json::value m = Data(r).as_object().at("message");
        const std::string id = Text(m, "id");
        const int64_t count = Int(m, "deliveries");
        {
          std::lock_guard lock(mu);
          if (!deliveries.emplace(id, count).second) ++duplicates;
        }
        // A third of the first deliveries go unacknowledged and come back.
        if (count == 1 && std::hash<std::string>{}(id) % 3 == 0) continue;
        // A message stays deliverable until acknowledged, so another
        // consumer may have had it again and acknowledged it first: then
        // this acknowledgement finds nothing.
        auto a = Ack(c, "work", id);
        if (a.status != 200) {
          EXPECT_EQ(a.status, 500);
          EXPECT_EQ(Message(a), "message not found");
          continue;
        }
        std::lock_guard lock(mu);
        if (!acked.insert(id).second) ++acked_twice;
      }
    });
  }
  for (int p = 0; p < kProducers; ++p) threads[p].join();
  producing = false;
  for (size_t i = kProducers; i < threads.size(); ++i) threads[i].join();

  EXPECT_EQ(produced.load(), kProducers * kEach);
  EXPECT_EQ(static_cast<int>(acked.size()), produced.load());
  EXPECT_EQ(duplicates, 0);
  EXPECT_EQ(acked_twice, 0);
  // An acknowledgement is honoured once, whichever node hears it again.
  Client other(node(1).port());
  auto again = Ack(other, "work", *acked.begin());
  EXPECT_EQ(again.status, 500);
  EXPECT_EQ(Message(again), "message not found");

  // Both nodes tell the same story.
  Client c0(node(0).port()), c1(node(1).port());
  ASSERT_EQ(Produce(c0, "left", "x").status, 200);
  const json::value s0 = Data(c0.Request(Req("GET", "/api/v1/stats")));
  const json::value s1 = Data(c1.Request(Req("GET", "/api/v1/stats")));
  for (const char* key : {"total_messages", "queue_count", "node_count"}) {
    EXPECT_EQ(Int(s0, key), Int(s1, key)) << key;
  }
  EXPECT_EQ(Int(s0, "total_messages"), 1);
  EXPECT_EQ(Int(s0, "queue_count"), 2);
  EXPECT_EQ(Int(s0, "node_count"), 2);
  const json::value o0 = Data(c0.Request(Req("GET", "/api/v1/stats/overview")));
  const json::value o1 = Data(c1.Request(Req("GET", "/api/v1/stats/overview")));
  EXPECT_EQ(json::serialize(o0.as_object().at("queues")),
            json::serialize(o1.as_object().at("queues")));
  // The same nodes, both up (their heartbeats move on between the reads).
  auto nodes = [](const json::value& overview) {
    std::vector<std::string> out;
    const auto& list = overview.as_object().at("nodes");
    if (list.is_array()) {
      for (const auto& n : list.as_array()) out.push_back(Text(n, "id") + " " + Text(n, "status"));
    }
    return out;
  };
  EXPECT_EQ(nodes(o0), nodes(o1));
  ASSERT_EQ(nodes(o0).size(), 2u);
  for (const auto& n : nodes(o0)) EXPECT_TRUE(n.ends_with(" active")) << n;
  EXPECT_EQ(Int(o0.as_object().at("stats"), "total_messages"), 1);
}

// Two processes whose histories are sampled every 200 ms.
class TwoNodesSampled : public TwoNodes {
 protected:
  void SetUp() override {
    ::setenv("PARVOX_TEST_HISTORY_INTERVAL_MS", "200", 1);
    TwoNodes::SetUp();
    ::unsetenv("PARVOX_TEST_HISTORY_INTERVAL_MS");
  }
};

// Whichever node a dashboard asks, its history counts the traffic of both:
// each node sums its own totals and those the other publishes with its
// heartbeat, while the node listing shows none of what they publish.
TEST_F(TwoNodesSampled, EachServesAHistoryOfBothNodesTraffic) {
  Client a(node(0).port()), b(node(1).port());
  for (int i = 0; i < 10; ++i) ASSERT_EQ(Produce(a, "hist", "a" + std::to_string(i)).status, 200);
  for (int i = 0; i < 6; ++i) ASSERT_EQ(Produce(b, "hist", "b" + std::to_string(i)).status, 200);
  for (int i = 0; i < 4; ++i) {
    auto r = Consume(b, "hist");
    ASSERT_EQ(r.status, 200) << r.body;
    ASSERT_EQ(Ack(b, "hist", Text(Data(r).as_object().at("message"), "id")).status, 200);
  }

  for (int n = 0; n < 2; ++n) {
    SCOPED_TRACE("node " + std::to_string(n));
    Client c(node(n).port());
    // Heartbeats come every second: the other node's totals arrive with its next.
    json::array samples;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (true) {
      auto r = c.Request(Req("GET", "/api/v1/stats/history"));
      ASSERT_EQ(r.status, 200) << r.body;
      EXPECT_EQ(Int(Data(r), "interval_ms"), 200);
      EXPECT_EQ(Int(Data(r), "capacity"), 720);
      samples = Data(r).as_object().at("samples").as_array();
      if (!samples.empty()) {
        const json::value& totals = samples.back().as_object().at("totals");
        if (Int(totals, "produced") == 16 && Int(totals, "acknowledged") == 4) break;
      }
      ASSERT_LT(std::chrono::steady_clock::now(), deadline) << r.body;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    const json::value last = samples.back();
    EXPECT_EQ(Int(last.as_object().at("totals"), "delivered"), 4);
    EXPECT_EQ(Int(last.as_object().at("totals"), "redelivered"), 0);
    const json::value states = last.as_object().at("states");
    EXPECT_EQ(Int(states, "pending"), 12);
    EXPECT_EQ(Int(states, "in_flight"), 0);
    EXPECT_EQ(Int(states, "exhausted"), 0);
    // The rates are those of the summed counters: over the samples they
    // add up to what the counters moved.
    double produced = 0;
    for (size_t i = 1; i < samples.size(); ++i) {
      const double seconds =
          static_cast<double>(Int(samples[i], "unix_ms") - Int(samples[i - 1], "unix_ms")) / 1000;
      const double rate =
          samples[i].as_object().at("rates").as_object().at("produced").to_number<double>();
      EXPECT_GE(rate, 0);
      produced += rate * seconds;
    }
    const int64_t moved = Int(last.as_object().at("totals"), "produced") -
                          Int(samples.front().as_object().at("totals"), "produced");
    EXPECT_NEAR(produced, static_cast<double>(moved), 0.5);

    // Only newer samples after `since`; a `since` that is no time is refused.
    const std::string newest = Text(last, "time");
    auto after = c.Request(Req("GET", "/api/v1/stats/history?since=" + newest));
    ASSERT_EQ(after.status, 200) << after.body;
    const json::value newer = Data(after);
    for (const auto& s : newer.as_object().at("samples").as_array()) {
      EXPECT_GT(Int(s, "unix_ms"), Int(last, "unix_ms") - 1);
      EXPECT_NE(Text(s, "time"), newest);
    }
    // In milliseconds since 1970 alike; one far ahead gives nothing.
    const std::string last_ms = std::to_string(Int(last, "unix_ms"));
    for (const std::string& since : {last_ms, std::string(15, '9')}) {
      auto r = c.Request(Req("GET", "/api/v1/stats/history?since=" + since));
      ASSERT_EQ(r.status, 200) << r.body;
      const json::value data = Data(r);
      for (const auto& s : data.as_object().at("samples").as_array()) {
        EXPECT_GE(Int(s, "unix_ms"), Int(last, "unix_ms"));
      }
      if (since != last_ms) {
        EXPECT_TRUE(data.as_object().at("samples").as_array().empty());
      }
    }
    auto bad = c.Request(Req("GET", "/api/v1/stats/history?since=yesterday"));
    EXPECT_EQ(bad.status, 400);
    EXPECT_EQ(Message(bad),
              "invalid since parameter: give an RFC 3339 time or milliseconds since 1970");

    // The records list as they always did: no metadata, though each holds
    // the totals its node publishes.
    for (const char* path : {"/api/v1/nodes", "/api/v1/stats/overview"}) {
      auto listed = c.Request(Req("GET", path));
      ASSERT_EQ(listed.status, 200) << listed.body;
      EXPECT_EQ(listed.body.find("metadata"), std::string::npos) << listed.body;
      EXPECT_EQ(listed.body.find("parvox."), std::string::npos) << listed.body;
    }
    const json::value nodes = Data(c.Request(Req("GET", "/api/v1/nodes")));
    ASSERT_TRUE(nodes.is_array());
    EXPECT_EQ(nodes.as_array().size(), 2u);
    for (const auto& record : nodes.as_array()) {
      std::vector<std::string> keys;
      for (const auto& field : record.as_object()) keys.emplace_back(field.key());
      EXPECT_EQ(keys, (std::vector<std::string>{"id", "address", "host", "port", "status",
                                                "last_heartbeat", "joined_at"}));
    }
  }
}

// A consume waiting on one node is answered by a message produced through
// the other, which it hears nothing of, long before its wait ends.
TEST_F(TwoNodes, AWaitOnOneNodeGetsWhatTheOtherProduces) {
  Client producer(node(0).port());
  ASSERT_EQ(Produce(producer, "handover", "first").status, 200);
  auto first = Consume(producer, "handover");
  ASSERT_EQ(first.status, 200) << first.body;
  ASSERT_EQ(Ack(producer, "handover", Text(Data(first).as_object().at("message"), "id")).status,
            200);

  Client waiter(node(1).port());
  ASSERT_TRUE(waiter.Send(Req("GET", "/api/v1/consume?queue=handover&wait=20s")));
  // The wait has begun: the queue is empty, so nothing comes back yet.
  EXPECT_EQ(waiter.Read(std::chrono::milliseconds(500)).status, 0);
  auto produced = Produce(producer, "handover", "second");
  ASSERT_EQ(produced.status, 200) << produced.body;

  auto r = waiter.Read(std::chrono::milliseconds(15000));
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(Text(Data(r).as_object().at("message"), "content"), "second");
}

TEST_F(TwoNodes, KilledNodeLosesNothingAndItsDeliveriesComeBack) {
  // Node 0 hands out deliveries that nobody acknowledges: the head message
  // three times (used up), the next one once.
  {
    Client c(node(0).port());
    for (int i = 0; i < 3; ++i)
      ASSERT_EQ(Produce(c, "inflight", "m" + std::to_string(i)).status, 200);
    for (int i = 0; i < 4; ++i) ASSERT_EQ(Consume(c, "inflight").status, 200);
  }
  std::mutex mu;
  std::set<std::string> answered;  // produced with 200, through either node
  std::atomic<bool> stop{false};
  std::vector<std::thread> producers;
  for (int p = 0; p < 8; ++p) {
    producers.emplace_back([&, p] {
      for (int i = 0; !stop.load(); ++i) {
        Client c(node(p).port());
        if (!c.connected()) {
          std::this_thread::sleep_for(std::chrono::milliseconds(10));
          continue;
        }
        auto r = Produce(c, "load", "m" + std::to_string(p) + "-" + std::to_string(i));
        if (r.status != 200) continue;
        std::lock_guard lock(mu);
        answered.insert(Text(Data(r), "message_id"));
      }
    });
  }
  auto wait_answers = [&](size_t more) {
    size_t start;
    {
      std::lock_guard lock(mu);
      start = answered.size();
    }
    while (true) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      std::lock_guard lock(mu);
      if (answered.size() >= start + more) return;
    }
  };
  wait_answers(100);
  node(0).Kill();
  wait_answers(100);  // node 1 goes on serving
  stop = true;
  for (auto& t : producers) t.join();

  const auto listed = List(node(1), "load");
  for (const auto& id : answered)
    EXPECT_TRUE(listed.contains(id)) << "answered 200 but lost: " << id;

  // The dead node's unfinished delivery is handed out again by the live
  // one; the used-up message never is.
  Client c(node(1).port());
  const auto inflight = List(node(1), "inflight");
  ASSERT_EQ(inflight.size(), 3u);
  std::vector<int64_t> counts;
  for (int i = 0; i < 5; ++i) {
    auto r = Consume(c, "inflight");
    if (r.status != 200) break;
    counts.push_back(Int(Data(r).as_object().at("message"), "deliveries"));
  }
  // The second message twice more (2, 3), then the third three times.
  EXPECT_EQ(counts, (std::vector<int64_t>{2, 3, 1, 2, 3}));
  EXPECT_EQ(Consume(c, "inflight").status, 404);

  // The dead node is shown down once its heartbeat is older than the timeout.
  bool down = false;
  for (int i = 0; i < 200 && !down; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    const json::value nodes = Data(c.Request(Req("GET", "/api/v1/nodes")));
    if (!nodes.is_array()) continue;
    int n_down = 0, n_active = 0;
    for (const auto& n : nodes.as_array()) (Text(n, "status") == "down" ? n_down : n_active)++;
    down = n_down == 1 && n_active == 1;
  }
  EXPECT_TRUE(down);
}

TEST_F(TwoNodes, DatabaseRestartFailsClearlyAndLosesNothing) {
  auto& cluster = PostgresCluster::Shared();
  std::mutex mu;
  std::set<std::string> answered;
  std::atomic<int> refused{0};
  std::atomic<bool> stop{false};
  std::vector<std::thread> producers;
  for (int p = 0; p < 4; ++p) {
    producers.emplace_back([&, p] {
      Client c(node(p).port());
      for (int i = 0; !stop.load(); ++i) {
        auto r = Produce(c, "outage", "m" + std::to_string(p) + "-" + std::to_string(i));
        if (r.status == 200) {
          std::lock_guard lock(mu);
          answered.insert(Text(Data(r), "message_id"));
        } else {
          EXPECT_EQ(r.status, 500) << r.body;
          EXPECT_EQ(Message(r).rfind("database", 0), 0u) << r.body;
          ++refused;
        }
      }
    });
  }
  auto wait_answers = [&](size_t more) {
    size_t start;
    {
      std::lock_guard lock(mu);
      start = answered.size();
    }
    while (true) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      std::lock_guard lock(mu);
      if (answered.size() >= start + more) return;
    }
  };
  wait_answers(50);
  cluster.Stop("immediate");
  while (refused.load() < 20) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  // Reads that need the database fail as clearly; a consume is told the
  // store failed (to try again), never that the queue is empty.
  Client c(node(0).port());
  auto list = c.Request(Req("GET", "/api/v1/queues"));
  EXPECT_EQ(list.status, 500) << list.body;
  EXPECT_EQ(Message(list).rfind("database", 0), 0u) << list.body;
  auto consumed = Consume(c, "outage");
  EXPECT_EQ(consumed.status, 503) << consumed.body;
  EXPECT_EQ(Message(consumed).rfind("database", 0), 0u) << consumed.body;
  // A waiting consume waits out its wait while the database is down, then
  // is told it failed.
  const auto waited_from = std::chrono::steady_clock::now();
  auto waited = c.Request(Req("GET", "/api/v1/consume?queue=outage&wait=1500ms"));
  EXPECT_EQ(waited.status, 503) << waited.body;
  EXPECT_GE(std::chrono::steady_clock::now() - waited_from, std::chrono::milliseconds(1400));
  cluster.Start();
  wait_answers(50);  // both nodes reconnect by themselves
  stop = true;
  for (auto& t : producers) t.join();

  const auto listed = List(node(1), "outage");
  for (const auto& id : answered)
    EXPECT_TRUE(listed.contains(id)) << "answered 200 but lost: " << id;
  EXPECT_EQ(node(0).Stop(), 0);
  EXPECT_EQ(node(1).Stop(), 0);
}

// HAProxy run with the balancer configuration of docs/several-nodes.md, in
// front of the two nodes. A node that loses its database (its role may no
// longer log in) keeps its port open but answers /readyz 503: the balancer
// takes it out on its readiness checks, so every request answers 200 from
// the other node, and takes it in again once it is ready. A node that dies
// costs no request either: what could not be sent goes to the other node.
TEST_F(TwoNodes, TheDocumentedHaproxyFollowsReadiness) {
  const std::string haproxy = "/usr/sbin/haproxy";
  if (::access(haproxy.c_str(), X_OK) != 0) GTEST_SKIP() << "haproxy is not installed";

  // Node 1 logs in with a role of its own (a member of the owner's, so it
  // may use every table).
  auto& cluster = PostgresCluster::Shared();
  cluster.Admin("DROP ROLE IF EXISTS balanced_node");
  cluster.Admin(std::string("CREATE ROLE balanced_node LOGIN PASSWORD '") +
                PostgresCluster::kPassword + "' IN ROLE " + PostgresCluster::kUser);
  std::string dsn = dsn_;
  const std::string user = "://" + std::string(PostgresCluster::kUser) + ":";
  ASSERT_NE(dsn.find(user), std::string::npos) << dsn;
  dsn.replace(dsn.find(user), user.size(), "://balanced_node:");
  nodes_[1]->Kill();
  nodes_[1] = std::make_unique<ParvoxProcess>(NodeConfig(dsn));
  ASSERT_TRUE(nodes_[1]->Start()) << nodes_[1]->Output();

  const std::string doc = ReadFile(fs::path(PARVOX_SOURCE_DIR) / "docs/several-nodes.md");
  const size_t begin = doc.find("```haproxy\n");
  ASSERT_NE(begin, std::string::npos);
  const size_t end = doc.find("\n```", begin + 11);
  std::string cfg = doc.substr(begin + 11, end - begin - 10);
  const uint16_t front = testing_support::FreePort();
  auto swap = [&](std::string_view from, const std::string& to) {
    const size_t at = cfg.find(from);
    ASSERT_NE(at, std::string::npos) << from;
    cfg.replace(at, from.size(), to);
  };
  swap("bind :80", "bind 127.0.0.1:" + std::to_string(front));
  swap("node-1.example:9700", "127.0.0.1:" + std::to_string(node(0).port()));
  swap("node-2.example:9700", "127.0.0.1:" + std::to_string(node(1).port()));
  const fs::path file = node(0).dir() / "haproxy.cfg";
  std::ofstream(file) << cfg;
  ASSERT_EQ(std::system((haproxy + " -q -c -f " + file.string()).c_str()), 0) << cfg;

  const pid_t balancer = ::fork();
  ASSERT_GE(balancer, 0);
  if (balancer == 0) {
    ::execl(haproxy.c_str(), "haproxy", "-q", "-db", "-f", file.c_str(), nullptr);
    _exit(127);
  }
  struct Reaper {
    pid_t pid;
    ~Reaper() {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  } reaper{balancer};
  int answered = 0;  // produces answered 200

  auto produce = [&](const std::string& content) {
    Client c(front);
    const int status = c.connected() ? Produce(c, "balanced", content).status : 0;
    if (status == 200) ++answered;
    return status;
  };
  auto produced_on = [&](ParvoxProcess& p) {
    const std::string out = p.Output();
    size_t n = 0;
    for (size_t at = 0; (at = out.find("/api/v1/produce", at)) != std::string::npos; ++at) ++n;
    return n;
  };
  // Until `ok` holds, or the deadline passes.
  auto until = [](auto ok) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!ok()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return true;
  };
  auto ready = [](ParvoxProcess& p) {
    Client c(p.port());
    return c.connected() ? c.Request(Req("GET", "/readyz")).status : 0;
  };

  // Both nodes serve through the balancer.
  ASSERT_TRUE(until([&] { return Client(front).connected(); }));
  int sent = 0;
  ASSERT_TRUE(until([&] {
    EXPECT_EQ(produce("m" + std::to_string(sent++)), 200);
    return produced_on(node(0)) > 0 && produced_on(node(1)) > 0;
  }));

  // Node 1 loses the database: it says so, and the balancer stops sending
  // it anything.
  cluster.Admin("ALTER ROLE balanced_node NOLOGIN");
  cluster.Admin(
      "SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE usename = 'balanced_node'");
  ASSERT_TRUE(until([&] { return ready(node(1)) == 503; }));
  int in_a_row = 0;
  ASSERT_TRUE(until([&] {
    in_a_row = produce("m" + std::to_string(sent++)) == 200 ? in_a_row + 1 : 0;
    return in_a_row >= 10;
  })) << "the balancer kept sending requests to the node that is not ready";
  const size_t before = produced_on(node(1));
  for (int i = 0; i < 40; ++i) EXPECT_EQ(produce("m" + std::to_string(sent++)), 200);
  EXPECT_EQ(produced_on(node(1)), before);

  // Ready again: back in rotation.
  cluster.Admin("ALTER ROLE balanced_node LOGIN");
  ASSERT_TRUE(until([&] { return ready(node(1)) == 200; }));
  ASSERT_TRUE(until([&] {
    EXPECT_EQ(produce("m" + std::to_string(sent++)), 200);
    return produced_on(node(1)) > before;
  }));

  // Node 1 dies: not one request is lost on the way to noticing it.
  nodes_[1]->Kill();
  for (int i = 0; i < 40; ++i) EXPECT_EQ(produce("m" + std::to_string(sent++)), 200);

  // Every answered produce is there once.
  Client c(node(0).port());
  auto counts = c.Request(Req("GET", "/api/v1/queues/balanced"));
  EXPECT_EQ(counts.status, 200);
  EXPECT_NE(counts.body.find("\"message_count\":" + std::to_string(answered)), std::string::npos)
      << counts.body << " after " << answered << " answered of " << sent;
}

}  // namespace
}  // namespace e2e
