// The process under stress an operator cares about: killed in the middle of
// a load, a full disk under the key-value store, and what it writes about
// passwords, keys and tokens.
#include <errno.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/mount.h>

#include <atomic>
#include <boost/json.hpp>
#include <chrono>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/json_reader.h"
#include "parvox_process.h"

namespace e2e {
namespace {

using ::testing::HasSubstr;
using testing_support::Client;
using testing_support::Reply;

namespace json = boost::json;

// The key-value store in ./data (or `data_path`), no token gate.
std::string OpenConfig(std::string_view data_path = "./data") {
  return "[server]\nhost = 127.0.0.1\nport = {port}\n"
         "[storage]\ntype = badger\npath = " +
         std::string(data_path) +
         "\n"
         "[security]\nenable_auth = false\njwt_secret = reliability-signing-key-0123456789abcdef\n"
         "[auth]\nadmin_password = reliability-admin-pass\n"
         "[log]\nlevel = info\n";
}

// A message text that shows a torn write: a head naming it, then a body
// derived from the head, so any stored prefix or mix differs from it.
std::string Content(std::string_view head) {
  std::string out(head);
  out += '|';
  for (int i = 0; out.size() < 240; ++i) out += static_cast<char>('a' + (i * 7 + out.size()) % 26);
  out += "|end";
  return out;
}

std::string ProduceBody(std::string_view queue, std::string_view content,
                        std::string_view producer) {
  return R"({"queue":")" + std::string(queue) + R"(","message":")" + std::string(content) +
         R"(","producer":")" + std::string(producer) + R"("})";
}

// The queue's messages by identifier, as the listing endpoint gives them;
// fails the test on a listing that is not 200 or holds an identifier twice.
std::map<std::string, json::object> ListQueue(ParvoxProcess& p, std::string_view queue) {
  std::map<std::string, json::object> out;
  Client c(p.port());
  auto r = c.Request(Req("GET", "/api/v1/queues/" + std::string(queue) + "/messages"));
  EXPECT_EQ(r.status, 200) << r.body;
  const json::value data = Data(r);
  if (data.is_null()) return out;
  EXPECT_TRUE(data.is_array()) << r.body;
  if (!data.is_array()) return out;
  for (const auto& m : data.as_array()) {
    if (!m.is_object()) {
      ADD_FAILURE() << "not a message: " << json::serialize(m);
      continue;
    }
    const std::string id = Text(m, "id");
    EXPECT_TRUE(out.emplace(id, m.as_object()).second) << "listed twice: " << id;
  }
  return out;
}

// Starts `p` again on its directory. Start checks the previous run's output
// and then clears it, so that its ready banner is not taken for the new one's.
bool Restart(ParvoxProcess& p) { return p.Start(); }

// --- Crash safety ---

constexpr int kClients = 32;

struct Produced {
  std::mutex mu;
  std::map<std::string, std::string> acknowledged;  // id -> content, answered 200
  std::set<std::string> in_doubt;                   // contents sent without a 200
  std::atomic<int> ok{0};
};

// Each client produces until its connection dies or `budget` runs out.
void ProduceUntilKilled(uint16_t port, int client, int budget, Produced& out) {
  Client c(port);
  const std::string producer = "producer-" + std::to_string(client);
  for (int i = 0; i < budget; ++i) {
    const std::string content = Content("c" + std::to_string(client) + "-m" + std::to_string(i));
    auto r = c.Request(Req("POST", "/api/v1/produce", ProduceBody("crash", content, producer)));
    std::lock_guard lock(out.mu);
    if (r.status == 200) {
      out.acknowledged.emplace(Text(Data(r), "message_id"), content);
      ++out.ok;
      continue;
    }
    out.in_doubt.insert(content);
    if (r.status == 0) return;
  }
}

struct Consumed {
  std::mutex mu;
  std::set<std::string> acked;               // answered 200 to the ack
  std::set<std::string> ack_in_doubt;        // ack sent without an answer
  std::map<std::string, int64_t> delivered;  // id -> highest delivery count answered
  std::atomic<int> ok{0};
  std::atomic<bool> stop{false};
};

// Each client consumes and acknowledges until its connection dies.
void ConsumeUntilKilled(uint16_t port, int client, Consumed& out) {
  Client c(port);
  const std::string consumer = "consumer-" + std::to_string(client);
  while (!out.stop) {
    auto r = c.Request(Req("GET", "/api/v1/consume?queue=crash&consumer=" + consumer));
    if (r.status == 0) return;
    if (r.status != 200) {  // nothing deliverable, or another consumer won the race
      std::this_thread::sleep_for(2ms);
      continue;
    }
    const json::value message = Member(Data(r), "message");
    const std::string id = Text(message, "id");
    {
      std::lock_guard lock(out.mu);
      auto& highest = out.delivered[id];
      highest = std::max(highest, Int(message, "deliveries"));
    }
    auto ack = c.Request(
        Req("POST", "/api/v1/ack",
            R"({"queue":"crash","message_id":")" + id + R"(","consumer":")" + consumer + R"("})"));
    std::lock_guard lock(out.mu);
    if (ack.status == 200) {
      out.acked.insert(id);
      ++out.ok;
    } else if (ack.status == 0) {
      out.ack_in_doubt.insert(id);
      return;
    }
  }
}

// Waits until `count` reaches `target` or the time runs out.
void AwaitCount(const std::atomic<int>& count, int target, std::chrono::seconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (count < target && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(1ms);
  }
}

TEST(Reliability, KilledUnderLoadKeepsEveryAnsweredWriteAndNothingElse) {
  ParvoxProcess p(OpenConfig());
  ASSERT_TRUE(p.Start()) << p.Output();

  // Round one: producers, killed once a few hundred answers are out.
  Produced produced;
  {
    std::vector<std::thread> clients;
    for (int i = 0; i < kClients; ++i) {
      clients.emplace_back(ProduceUntilKilled, p.port(), i, 40, std::ref(produced));
    }
    AwaitCount(produced.ok, 240, 60s);
    p.Kill();
    for (auto& t : clients) t.join();
  }
  ASSERT_GE(produced.ok, 240);
  ASSERT_TRUE(Restart(p)) << p.Output();

  const auto listed = ListQueue(p, "crash");
  for (const auto& [id, content] : produced.acknowledged) {
    auto it = listed.find(id);
    ASSERT_NE(it, listed.end()) << "answered 200 but lost: " << id;
    EXPECT_EQ(Text(it->second, "content"), content) << id;
    EXPECT_EQ(Text(it->second, "status"), "pending") << id;
    EXPECT_EQ(Int(it->second, "deliveries"), 0) << id;
  }
  std::set<std::string> contents;
  for (const auto& [id, message] : listed) {
    const std::string content = Text(message, "content");
    EXPECT_TRUE(contents.insert(content).second) << "stored twice: " << content;
    if (!produced.acknowledged.contains(id)) {
      // Only a write that was in flight at the kill may appear unannounced,
      // and then whole.
      EXPECT_TRUE(produced.in_doubt.contains(content)) << "never sent: " << id << " " << content;
    }
  }

  // Round two: consumers acknowledging, killed half-way through the queue.
  Consumed consumed;
  {
    std::vector<std::thread> clients;
    for (int i = 0; i < kClients; ++i) {
      clients.emplace_back(ConsumeUntilKilled, p.port(), i, std::ref(consumed));
    }
    AwaitCount(consumed.ok, static_cast<int>(listed.size() / 2), 60s);
    p.Kill();
    consumed.stop = true;
    for (auto& t : clients) t.join();
  }
  ASSERT_GT(consumed.ok, 0);
  ASSERT_LT(static_cast<size_t>(consumed.ok), listed.size()) << "the kill came after the last ack";
  ASSERT_TRUE(Restart(p)) << p.Output();

  const auto after = ListQueue(p, "crash");
  for (const auto& id : consumed.acked) {
    EXPECT_FALSE(after.contains(id)) << "acknowledged with 200 but back: " << id;
  }
  for (const auto& [id, message] : listed) {
    if (consumed.acked.contains(id) || consumed.ack_in_doubt.contains(id)) continue;
    auto it = after.find(id);
    ASSERT_NE(it, after.end()) << "never acknowledged but gone: " << id;
    EXPECT_EQ(Text(it->second, "content"), Text(message, "content")) << id;
    auto delivered = consumed.delivered.find(id);
    if (delivered != consumed.delivered.end()) {
      EXPECT_GE(Int(it->second, "deliveries"), delivered->second) << "delivery count lost: " << id;
    }
    EXPECT_LE(Int(it->second, "deliveries"), 3) << id;
  }
  for (const auto& [id, message] : after) {
    EXPECT_TRUE(listed.contains(id)) << "appeared from nowhere: " << id;
  }

  // The restarted store goes on serving writes.
  Client c(p.port());
  EXPECT_EQ(c.Request(Req("POST", "/api/v1/produce", ProduceBody("crash", "after", "p"))).status,
            200);
  EXPECT_EQ(p.Stop(), 0);
}

// --- Full disk ---

// A small tmpfs mounted on a fresh directory for the test's lifetime.
class SmallDisk {
 public:
  explicit SmallDisk(std::string_view size) {
    dir_ = fs::temp_directory_path() / ("parvox-disk-" + std::to_string(::getpid()));
    fs::create_directories(dir_);
    const std::string options = "size=" + std::string(size) + ",mode=0700";
    if (::mount("tmpfs", dir_.c_str(), "tmpfs", 0, options.c_str()) == 0) {
      mounted_ = true;
    } else {
      error_ = std::strerror(errno);
    }
  }
  ~SmallDisk() {
    if (mounted_) ::umount2(dir_.c_str(), MNT_DETACH);
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  bool mounted() const { return mounted_; }
  const std::string& error() const { return error_; }
  const fs::path& dir() const { return dir_; }

  // Writes a file until the disk refuses more.
  void Fill(const fs::path& file) {
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(fd, 0) << std::strerror(errno);
    const std::string chunk(64 * 1024, 'x');
    for (size_t size = chunk.size(); size > 0; size /= 2) {
      while (::write(fd, chunk.data(), size) == static_cast<ssize_t>(size)) {
      }
    }
    ::close(fd);
  }

 private:
  fs::path dir_;
  bool mounted_ = false;
  std::string error_;
};

TEST(Reliability, FullDiskRefusesWritesKeepsReadsAndRecovers) {
  SmallDisk disk("16m");
  if (!disk.mounted()) GTEST_SKIP() << "cannot mount a tmpfs here (" << disk.error() << ")";
  const fs::path data = disk.dir() / "data";
  ParvoxProcess p(OpenConfig(data.string()));
  ASSERT_TRUE(p.Start()) << p.Output();
  Client c(p.port());

  std::map<std::string, std::string> stored;  // id -> content
  auto produce = [&](const std::string& content) {
    auto r = c.Request(Req("POST", "/api/v1/produce", ProduceBody("full", content, "p")));
    if (r.status == 200) stored.emplace(Text(Data(r), "message_id"), content);
    return r;
  };
  for (int i = 0; i < 20; ++i)
    ASSERT_EQ(produce(Content("before-" + std::to_string(i))).status, 200);

  const fs::path filler = disk.dir() / "filler";
  disk.Fill(filler);
  // The log's last page may still take a few writes; then the disk refuses.
  Reply refused;
  for (int i = 0; i < 200 && refused.status != 500; ++i) {
    refused = produce(Content("filling-" + std::to_string(i)));
    ASSERT_NE(refused.status, 0) << "no answer on a full disk\n" << p.Output();
  }
  ASSERT_EQ(refused.status, 500) << refused.body;
  EXPECT_THAT(refused.body, HasSubstr("No space left on device"));
  // Still full: still refused, promptly.
  auto again = produce(Content("still-full"));
  EXPECT_EQ(again.status, 500) << again.body;

  // Reads go on and see exactly what was accepted.
  EXPECT_EQ(c.Request(Req("GET", "/api/v1/stats")).status, 200);
  EXPECT_EQ(c.Request(Req("GET", "/api/v1/queues/full")).status, 200);
  auto check = [&](ParvoxProcess& server) {
    const auto listed = ListQueue(server, "full");
    EXPECT_EQ(listed.size(), stored.size());
    for (const auto& [id, content] : stored) {
      auto it = listed.find(id);
      ASSERT_NE(it, listed.end()) << "lost: " << id;
      EXPECT_EQ(Text(it->second, "content"), content);
    }
  };
  check(p);

  // Space back: the very next write succeeds, and consuming works too.
  fs::remove(filler);
  auto back = produce(Content("after"));
  EXPECT_EQ(back.status, 200) << back.body;
  auto consumed = c.Request(Req("GET", "/api/v1/consume?queue=full&consumer=c"));
  EXPECT_EQ(consumed.status, 200) << consumed.body;
  const std::string first = Text(Member(Data(consumed), "message"), "id");
  EXPECT_EQ(
      c.Request(Req("POST", "/api/v1/ack", R"({"queue":"full","message_id":")" + first + R"("})"))
          .status,
      200);
  stored.erase(first);
  check(p);

  // And all of it survives a restart.
  ASSERT_EQ(p.Stop(), 0);
  ASSERT_TRUE(Restart(p)) << p.Output();
  check(p);
  EXPECT_EQ(p.Stop(), 0);
}

// Rounds on a 12 MiB disk, each with 2 MiB and a random few KiB already
// taken, filled with messages of 1-64 KiB, half of them compressible (which
// is what makes RocksDB's own background flush meet the full disk): every
// write is answered within 10 s, 500 with "No space left on device" once
// the disk is full; a read answers throughout; once the filler is removed a
// write succeeds within 10 s; SIGTERM ends the process within 40 s; and
// after a restart every message answered 200 is there.
TEST(Reliability, AFullDiskNeverHangsWritesReadsOrShutdown) {
  std::mt19937 rng(1215);
  for (int round = 0; round < 8; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    SmallDisk disk("12m");
    if (!disk.mounted()) GTEST_SKIP() << "cannot mount a tmpfs here (" << disk.error() << ")";
    const fs::path filler = disk.dir() / "filler";
    {
      std::ofstream f(filler, std::ios::binary);
      f << std::string((2 << 20) + std::uniform_int_distribution<size_t>(0, 64 << 10)(rng), 'f');
    }
    ParvoxProcess p(OpenConfig((disk.dir() / "data").string()));
    ASSERT_TRUE(p.Start()) << p.Output();
    Client c(p.port());
    Client reader(p.port());
    std::set<std::string> stored;
    std::uniform_int_distribution<size_t> size(1 << 10, 64 << 10);
    std::uniform_int_distribution<int> letter('a', 'z');
    int n = 0;
    auto produce = [&] {
      std::string body(size(rng), 'x');
      if (++n % 2 == 0) {
        for (char& ch : body) ch = static_cast<char>(letter(rng));
      }
      c.Send(Req("POST", "/api/v1/produce", ProduceBody("full", body, "p")));
      Reply r = c.Read(10s);
      if (r.status == 200) stored.insert(Text(Data(r), "message_id"));
      return r;
    };
    auto read_answers = [&] {
      reader.Send(Req("GET", "/api/v1/queues/full"));
      return reader.Read(10s).status;
    };
    Reply r;
    for (int i = 0; i < 2000 && r.status != 500; ++i) {
      r = produce();
      ASSERT_NE(r.status, 0) << "no answer within 10 s\n" << p.Output();
      if (i % 50 == 0) {
        ASSERT_EQ(read_answers(), 200);
      }
    }
    ASSERT_EQ(r.status, 500) << "the disk never filled";
    EXPECT_THAT(r.body, HasSubstr("No space left on device"));
    for (int i = 0; i < 20; ++i) {
      r = produce();
      ASSERT_NE(r.status, 0) << "no answer within 10 s\n" << p.Output();
      if (r.status != 200) {
        EXPECT_THAT(r.body, HasSubstr("No space left on device"));
      }
      ASSERT_EQ(read_answers(), 200);
    }
    fs::remove(filler);
    r = produce();
    EXPECT_EQ(r.status, 200) << r.body;
    const auto stop_began = std::chrono::steady_clock::now();
    p.Stop(SIGTERM, 45s);
    ASSERT_TRUE(p.Exited()) << "still running 45 s after SIGTERM\n" << p.Output();
    EXPECT_LT(std::chrono::steady_clock::now() - stop_began, 40s);
    ASSERT_TRUE(Restart(p)) << p.Output();
    const auto listed = ListQueue(p, "full");
    for (const auto& id : stored) EXPECT_TRUE(listed.contains(id)) << "lost: " << id;
    EXPECT_EQ(p.Stop(), 0);
  }
}

// --- Secret hygiene ---

const std::string kPlantedPassword = "Planted-Admin-Pw-5bq2";
const std::string kPlantedKey = "planted-signing-key-7Hk2mQ9xV4tR8wZ3nL6pJ1";
const std::string kUserPassword = "Planted-User-Pw-9cx4";
const std::string kNewUserPassword = "Planted-New-Pw-3vz8";
const std::string kWrongPassword = "Planted-Wrong-Pw-6kd1";

std::string LoginBody(std::string_view user, std::string_view password) {
  return R"({"username":")" + std::string(user) + R"(","password":")" + std::string(password) +
         R"("})";
}

// Runs every endpoint that carries a password or a token, returning the
// tokens the server handed out.
std::vector<std::string> RunTheWholeFlow(ParvoxProcess& p) {
  std::vector<std::string> tokens;
  Client c(p.port());
  auto login = [&](std::string_view user, std::string_view password) {
    auto r = c.Request(Req("POST", "/api/v1/auth/login", LoginBody(user, password)));
    EXPECT_EQ(r.status, 200) << r.body;
    const std::string token = Text(Data(r), "token");
    EXPECT_FALSE(token.empty());
    tokens.push_back(token);
    return "Authorization: Bearer " + token + "\r\n";
  };
  const std::string admin = login("admin", kPlantedPassword);
  EXPECT_EQ(c.Request(Req("POST", "/api/v1/auth/login", LoginBody("admin", kWrongPassword))).status,
            401);
  EXPECT_EQ(c.Request(Req("GET", "/api/v1/auth/user", {}, admin)).status, 200);
  EXPECT_EQ(
      c.Request(Req("POST", "/api/v1/users",
                    R"({"username":"alice","password":")" + kUserPassword + R"(","role":"user"})",
                    admin))
          .status,
      200);
  EXPECT_EQ(c.Request(Req("GET", "/api/v1/users", {}, admin)).status, 200);
  const std::string alice = login("alice", kUserPassword);
  EXPECT_EQ(c.Request(Req("POST", "/api/v1/auth/change-password",
                          R"({"old_password":")" + kUserPassword + R"(","new_password":")" +
                              kNewUserPassword + R"("})",
                          alice))
                .status,
            200);
  EXPECT_EQ(c.Request(Req("POST", "/api/v1/auth/change-password",
                          R"({"old_password":")" + kWrongPassword + R"(","new_password":")" +
                              kWrongPassword + R"("})",
                          alice))
                .status,
            400);
  const std::string alice_again = login("alice", kNewUserPassword);

  auto produced = c.Request(
      Req("POST", "/api/v1/produce", R"({"queue":"q","message":"m","producer":"p"})", alice_again));
  EXPECT_EQ(produced.status, 200) << produced.body;
  auto consumed = c.Request(Req("GET", "/api/v1/consume?queue=q&consumer=c", {}, alice_again));
  EXPECT_EQ(consumed.status, 200) << consumed.body;
  const std::string id = Text(Member(Data(consumed), "message"), "id");
  EXPECT_EQ(
      c.Request(Req("POST", "/api/v1/ack",
                    R"({"queue":"q","message_id":")" + id + R"(","consumer":"c"})", alice_again))
          .status,
      200);
  EXPECT_EQ(
      c.Request(Req("GET", "/api/v1/stats/overview", {}, "Cookie: token=" + tokens[0] + "\r\n"))
          .status,
      200);
  EXPECT_EQ(c.Request(Req("GET", "/dashboard", {}, "Cookie: token=" + tokens[0] + "\r\n")).status,
            200);
  // Refused tokens: a tampered one, and a good one on a path nobody serves.
  std::string tampered = tokens[0];
  char& sig = tampered[tampered.rfind('.') + 1];
  sig = sig == 'A' ? 'B' : 'A';
  EXPECT_EQ(c.Request(Req("GET", "/api/v1/stats", {}, "Authorization: Bearer " + tampered + "\r\n"))
                .status,
            302);  // to the login page
  EXPECT_EQ(c.Request(Req("GET", "/no/such/path", {}, admin)).status, 404);
  EXPECT_EQ(c.Request(Req("POST", "/api/v1/auth/logout", {}, admin)).status, 200);
  EXPECT_EQ(c.Request(Req("DELETE", "/api/v1/users/alice", {}, admin)).status, 200);
  return tokens;
}

TEST(Reliability, NoPasswordKeyOrTokenInAnythingTheProcessWrites) {
  for (const std::string output : {"file", "stdout"}) {
    SCOPED_TRACE("log output " + output);
    ParvoxProcess p(
        "[server]\nhost = 127.0.0.1\nport = {port}\n"
        "[storage]\npath = ./data\n"
        "[security]\nenable_auth = true\njwt_secret = " +
        kPlantedKey +
        "\n"
        "[auth]\nadmin_password = " +
        kPlantedPassword +
        "\n"
        "[log]\nlevel = debug\noutput = " +
        output + "\nfilename = parvox.log\n");
    if (output == "file") {
      // The ready banner goes to the log file.
      p.Start(0ms);
      const auto deadline = std::chrono::steady_clock::now() + 20s;
      while (ReadFile(p.dir() / "parvox.log").find("Parvox Started Successfully") ==
                 std::string::npos &&
             !p.Exited() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(20ms);
      }
      ASSERT_THAT(ReadFile(p.dir() / "parvox.log"), HasSubstr("Parvox Started Successfully"))
          << p.Output();
    } else {
      ASSERT_TRUE(p.Start()) << p.Output();
    }
    const auto tokens = RunTheWholeFlow(p);
    EXPECT_EQ(p.Stop(), 0);

    std::vector<std::pair<std::string, std::string>> secrets = {
        {"administrator password", kPlantedPassword},
        {"signing key", kPlantedKey},
        {"user password", kUserPassword},
        {"new user password", kNewUserPassword},
        {"wrong password", kWrongPassword}};
    for (const auto& token : tokens) {
      secrets.emplace_back("token", token);
      // The signature alone would be enough to forge nothing, but shows a leak.
      secrets.emplace_back("token signature", token.substr(token.rfind('.') + 1));
    }

    // Everything the process wrote: its two streams, its log file, and the
    // files of its store (its own diagnostic log included).
    std::vector<fs::path> written = {p.dir() / "stdout.log", p.dir() / "stderr.log"};
    if (output == "file") {
      ASSERT_TRUE(fs::exists(p.dir() / "parvox.log"));
      EXPECT_THAT(ReadFile(p.dir() / "parvox.log"), HasSubstr("Message produced"));
    } else {
      EXPECT_THAT(p.Stdout(), HasSubstr("Message produced"));
    }
    for (const auto& entry : fs::recursive_directory_iterator(p.dir())) {
      if (entry.is_regular_file() && !entry.is_symlink() &&
          entry.path().filename() != "config.ini" && entry.path().parent_path() != p.dir()) {
        written.push_back(entry.path());
      }
    }
    if (fs::exists(p.dir() / "parvox.log")) written.push_back(p.dir() / "parvox.log");
    for (const auto& file : written) {
      const std::string text = ReadFile(file);
      for (const auto& [what, secret] : secrets) {
        EXPECT_EQ(text.find(secret), std::string::npos) << what << " found in " << file;
      }
    }
  }
}

}  // namespace
}  // namespace e2e
