#include "storage/badger_storage.h"

#include <fcntl.h>
#include <rocksdb/db.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "storage_contract.h"

namespace fs = std::filesystem;

namespace {

using storage::BadgerStorage;
using storage::ErrConflict;
using storage_contract::Ids;
using storage_contract::Msg;

constexpr std::string_view kConflictText = "Transaction Conflict. Please retry";

// A fresh directory under /tmp, removed with everything in it at the end.
class TempDir {
 public:
  TempDir() {
    std::string pattern = (fs::temp_directory_path() / "parvox-badger-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    path_ = pattern;
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const fs::path& path() const { return path_; }
  std::string Sub(std::string_view name) const { return (path_ / name).string(); }

 private:
  fs::path path_;
};

std::unique_ptr<BadgerStorage> OpenOrDie(const std::string& dir, bool in_memory = false) {
  auto store = storage::NewBadgerStorage(dir, in_memory);
  if (!store) {
    ADD_FAILURE() << store.error().Message();
    return nullptr;
  }
  return std::move(*store);
}

struct BadgerTraits {
  static std::unique_ptr<storage::Storage> Make() {
    static TempDir root;
    static std::atomic<int> next{0};
    return OpenOrDie(root.Sub("store-" + std::to_string(next++)));
  }
  static constexpr bool kKeyValue = true;
};

// Every key and value in a closed data directory, read around the store.
std::map<std::string, std::string> DumpDirectory(const std::string& dir) {
  std::map<std::string, std::string> out;
  rocksdb::DB* raw = nullptr;
  rocksdb::Status s = rocksdb::DB::OpenForReadOnly(rocksdb::Options(), dir, &raw);
  if (!s.ok()) {
    ADD_FAILURE() << s.ToString();
    return out;
  }
  std::unique_ptr<rocksdb::DB> db(raw);
  std::unique_ptr<rocksdb::Iterator> it(db->NewIterator(rocksdb::ReadOptions()));
  for (it->SeekToFirst(); it->Valid(); it->Next()) out[it->key().ToString()] = it->value().ToString();
  return out;
}

// Writes entries into a data directory around the store (made when absent).
void WriteRaw(const std::string& dir, const std::map<std::string, std::string>& entries) {
  rocksdb::Options options;
  options.create_if_missing = true;
  rocksdb::DB* raw = nullptr;
  ASSERT_TRUE(rocksdb::DB::Open(options, dir, &raw).ok());
  std::unique_ptr<rocksdb::DB> db(raw);
  for (const auto& [key, value] : entries) ASSERT_TRUE(db->Put(rocksdb::WriteOptions(), key, value).ok());
}

template <typename Record>
std::string Json(const Record& record) {
  return *models::ToJson(record);
}

// Starts the helper process with `mode` and `dir`, its standard output on a
// pipe. Returns the child's pid and the pipe's reading end.
std::pair<pid_t, int> StartChild(const std::string& mode, const std::string& dir) {
  int fds[2];
  if (::pipe(fds) != 0) std::abort();
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(fds[1], STDOUT_FILENO);
    ::close(fds[0]);
    ::close(fds[1]);
    ::execl(PARVOX_BADGER_CHILD, PARVOX_BADGER_CHILD, mode.c_str(), dir.c_str(), nullptr);
    ::_exit(127);
  }
  ::close(fds[1]);
  return {pid, fds[0]};
}

std::string ReadAll(int fd) {
  std::string out;
  char buf[4096];
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
  return out;
}

int Wait(pid_t pid) {
  int status = 0;
  ::waitpid(pid, &status, 0);
  return status;
}

}  // namespace

namespace storage_contract {
INSTANTIATE_TYPED_TEST_SUITE_P(Badger, StorageContract, BadgerTraits);
}  // namespace storage_contract

namespace {

// --- Opening ---

TEST(BadgerPath, CleanedLexically) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"./data", "data"},       {"", "."},          {".", "."},
      {"data/", "data"},        {"a//b/./c/..", "a/b"}, {"/../x", "/x"},
      {"../a/../..", "../.."},  {"/", "/"},         {"a/../..", ".."},
      {"/var//lib/./db/", "/var/lib/db"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(storage::CleanPath(in), want) << "'" << in << "'";
}

TEST(BadgerOpen, OpensBelowTheWorkingDirectoryCreatingParents) {
  TempDir tmp;
  const fs::path before = fs::current_path();
  fs::current_path(tmp.path());
  for (const char* path : {"./data", "deep/er/dir", ""}) {
    auto store = OpenOrDie(path);
    ASSERT_NE(store, nullptr) << path;
    EXPECT_EQ(store->Path(), path);
    ASSERT_OK(store->CreateQueue(models::NewQueue("q")));
    ASSERT_OK(store->Close());
  }
  fs::current_path(before);
  EXPECT_TRUE(fs::exists(tmp.path() / "data" / "CURRENT"));
  EXPECT_TRUE(fs::exists(tmp.path() / "deep" / "er" / "dir" / "CURRENT"));
  EXPECT_TRUE(fs::exists(tmp.path() / "CURRENT"));  // "" is the working directory
}

TEST(BadgerOpen, OneHolderAtATime) {
  TempDir tmp;
  const std::string dir = tmp.Sub("db");
  auto store = OpenOrDie(dir);
  ASSERT_NE(store, nullptr);

  auto second = storage::NewBadgerStorage(dir, false);
  ASSERT_FALSE(second.has_value());
  EXPECT_TRUE(second.error().Message().starts_with("failed to open badger db: "))
      << second.error().Message();
  ASSERT_NE(second.error().Cause(), nullptr);
  EXPECT_EQ(second.error().Message(), "failed to open badger db: " + second.error().Cause()->Message());

  auto [pid, out] = StartChild("open", dir);
  const std::string text = ReadAll(out);
  ::close(out);
  EXPECT_NE(Wait(pid), 0);
  EXPECT_TRUE(text.starts_with("failed to open badger db: ")) << text;

  ASSERT_OK(store->Close());
  auto [pid2, out2] = StartChild("open", dir);
  EXPECT_EQ(ReadAll(out2), "ok\n");
  ::close(out2);
  EXPECT_EQ(Wait(pid2), 0);
}

TEST(BadgerOpen, UnusableDirectoryFails) {
  TempDir tmp;
  const std::string file = tmp.Sub("file");
  { std::ofstream(file) << "x"; }
  auto store = storage::NewBadgerStorage(file + "/db", false);
  ASSERT_FALSE(store.has_value());
  EXPECT_TRUE(store.error().Message().starts_with("failed to open badger db: "));
}

TEST(BadgerOpen, MemoryOnlyTouchesNoDisk) {
  TempDir tmp;
  const std::string dir = tmp.Sub("mem/db");
  auto store = OpenOrDie(dir, /*in_memory=*/true);
  ASSERT_NE(store, nullptr);
  ASSERT_OK(store->EnqueueMessage("q", Msg("msg-1")));
  EXPECT_EQ(store->DequeueMessage("q")->ID, "msg-1");
  ASSERT_OK(store->Close());
  EXPECT_FALSE(fs::exists(tmp.path() / "mem"));
  auto again = OpenOrDie(dir, true);
  EXPECT_EQ(*again->GetTotalMessages(), 0);
}

// --- Layout ---

TEST(BadgerLayout, RecordsAreStoredUnderTheirKeysAsJson) {
  testing_support::ScopedClock clock;
  TempDir tmp;
  const std::string dir = tmp.Sub("db");
  auto store = OpenOrDie(dir);
  auto b = models::NewQueue("B");
  b.MessageCount = 7;
  b.Producers = 2;
  ASSERT_OK(store->CreateQueue(b));
  ASSERT_OK(store->EnqueueMessage("q", Msg("msg-1")));
  ASSERT_OK(store->EnqueueMessage("q", Msg("msg-2")));
  auto delivered = store->DequeueMessage("q");
  ASSERT_OK(delivered);
  auto node = models::NewNode("node-a", "10.0.0.1:9700", "host", 9700);
  node.Metadata = {{"zone", "a"}};
  ASSERT_OK(store->AddNode(node));
  auto user = models::NewUser("admin", "$2a$10$h", "admin");
  ASSERT_OK(store->SaveUser(user));
  models::Config settings{"key", 3600, 9700, true, base::Now()};
  ASSERT_OK(store->SaveConfig(settings));
  ASSERT_OK(store->Close());

  const std::map<std::string, std::string> want = {
      {"message:msg-1", Json(*delivered)},
      {"message:msg-2", Json(Msg("msg-2"))},
      {"node:node-a", Json(node)},
      {"queue:B", Json(b)},
      {"queue:q", Json(models::NewQueue("q"))},
      {"queuemsg:q:msg-1", "msg-1"},
      {"queuemsg:q:msg-2", "msg-2"},
      {"system:config", Json(settings)},
      {"user:admin", Json(user)},
  };
  EXPECT_EQ(DumpDirectory(dir), want);

  // The stored count is never read: B has 7 stored and no entries.
  auto reopened = OpenOrDie(dir);
  EXPECT_EQ(reopened->GetQueue("B")->MessageCount, 0);
  EXPECT_EQ(reopened->GetQueue("B")->Producers, 2);
}

TEST(BadgerLayout, ListsFollowByteOrder) {
  TempDir tmp;
  auto store = OpenOrDie(tmp.Sub("db"));
  for (const char* name : {"b", "B", "a"}) ASSERT_OK(store->CreateQueue(models::NewQueue(name)));
  for (const char* name : {"admin", "Bob", "alice"}) {
    ASSERT_OK(store->SaveUser(models::NewUser(name, "h", "user")));
  }
  for (const char* id : {"node-b", "node-B", "node-a"}) ASSERT_OK(store->AddNode(models::NewNode(id, "", "", 1)));
  std::vector<std::string> queues, users;
  auto listed_queues = store->ListQueues();
  auto listed_users = store->ListUsers();
  for (const auto& q : **listed_queues) queues.push_back(q.Name);
  for (const auto& u : **listed_users) users.push_back(u.Username);
  EXPECT_EQ(queues, (std::vector<std::string>{"B", "a", "b"}));
  EXPECT_EQ(users, (std::vector<std::string>{"Bob", "admin", "alice"}));
  EXPECT_EQ(Ids(*store->ListNodes()), (std::vector<std::string>{"node-B", "node-a", "node-b"}));
}

TEST(BadgerLayout, UndecodableRecordsAreSkippedButCounted) {
  TempDir tmp;
  const std::string dir = tmp.Sub("db");
  WriteRaw(dir, {
                    {"queue:bad", "{not json"},
                    {"queue:q", Json(models::NewQueue("q"))},
                    {"message:msg-1", "[]"},
                    {"queuemsg:q:msg-1", "msg-1"},
                    {"queuemsg:q:msg-0", "msg-0"},  // its record is missing
                    {"message:msg-2", Json(Msg("msg-2"))},
                    {"queuemsg:q:msg-2", "msg-2"},
                    {"node:bad", "7"},
                    {"message:msg-o", Json(Msg("msg-o", "orphan"))},
                    {"queuemsg:orphan:msg-o", "msg-o"},  // no queue record
                });
  auto store = OpenOrDie(dir);
  EXPECT_EQ(*store->GetQueueCount(), 2);
  auto queues = store->ListQueues();
  ASSERT_OK(queues);
  ASSERT_EQ((*queues)->size(), 1u);
  EXPECT_EQ((**queues)[0].MessageCount, 3);
  auto bad = store->GetQueue("bad");
  ASSERT_FALSE(bad.has_value());
  EXPECT_FALSE(bad.error().Is(storage::ErrQueueNotFound));
  EXPECT_EQ(store->DequeueMessage("q")->ID, "msg-2");
  EXPECT_EQ(Ids(*store->ListMessages("q")), (std::vector<std::string>{"msg-2"}));
  EXPECT_FALSE(store->GetMessage("q", "msg-1").has_value());
  EXPECT_EQ(*store->GetNodeCount(), 1);
  EXPECT_FALSE(store->ListNodes()->has_value());
  // Without its record a queue is not found, and its entries stay.
  EXPECT_ERR_IS(store->DeleteQueue("orphan"), storage::ErrQueueNotFound);
  EXPECT_EQ(*store->GetMessageCount("orphan"), 1);
}

// A queue named like another plus ":" shares the other's index prefix; each
// queue still sees only its own messages.
TEST(BadgerLayout, QueuesWhoseNamesExtendAnotherStayApart) {
  TempDir tmp;
  auto store = OpenOrDie(tmp.Sub("db"));
  ASSERT_OK(store->EnqueueMessage("a", Msg("msg-1", "a")));
  ASSERT_OK(store->EnqueueMessage("a:b", Msg("msg-2", "a:b")));
  ASSERT_OK(store->EnqueueMessage("a:b:c", Msg("msg-3", "a:b:c")));

  // "a" + "b:msg-2" would land on the key of a:b's msg-2.
  EXPECT_FALSE(store->EnqueueMessage("a", Msg("b:msg-2", "a")).has_value());
  EXPECT_ERR_IS(store->GetMessage("a", "b:msg-2"), storage::ErrMessageNotFound);
  ASSERT_OK(store->DeleteMessage("a", "b:msg-2"));  // leaves a:b's entry alone

  for (const auto& [queue, id] : std::vector<std::pair<std::string, std::string>>{
           {"a", "msg-1"}, {"a:b", "msg-2"}, {"a:b:c", "msg-3"}}) {
    EXPECT_EQ(Ids(*store->ListMessages(queue)), std::vector<std::string>{id}) << queue;
    EXPECT_EQ(*store->GetMessageCount(queue), 1) << queue;
    EXPECT_EQ(store->GetQueue(queue)->MessageCount, 1) << queue;
  }
  for (int i = 0; i < 3; ++i) EXPECT_EQ(store->DequeueMessage("a")->ID, "msg-1");
  EXPECT_ERR_IS(store->DequeueMessage("a"), storage::ErrMessageNotFound);

  ASSERT_OK(store->DeleteQueue("a"));
  EXPECT_EQ(*store->GetTotalMessages(), 2);
  EXPECT_EQ(Ids(*store->ListMessages("a:b")), std::vector<std::string>{"msg-2"});
  EXPECT_EQ(store->DequeueMessage("a:b:c")->ID, "msg-3");
}

// --- Lifecycle ---

TEST(BadgerLifecycle, EverythingSurvivesReopening) {
  TempDir tmp;
  const std::string dir = tmp.Sub("db");
  std::vector<models::Message> messages;
  std::vector<models::Queue> queues;
  auto node = models::NewNode("node-a", "10.0.0.1:9700", "host", 9700);
  auto user = models::NewUser("admin", "$2a$10$h", "admin");
  models::Config settings{"key", 3600, 9700, true, base::Now()};
  {
    auto store = OpenOrDie(dir);
    ASSERT_OK(store->CreateQueue(models::NewQueue("empty")));
    auto expiring = Msg("msg-3");
    expiring.ExpireAt = base::Now().Add(3'600'000'000'000);
    for (const auto& m : {Msg("msg-1"), Msg("msg-2"), expiring}) ASSERT_OK(store->EnqueueMessage("q", m));
    ASSERT_OK(store->DequeueMessage("q"));
    ASSERT_OK(store->DequeueMessage("q"));
    ASSERT_OK(store->AddNode(node));
    ASSERT_OK(store->SaveUser(user));
    ASSERT_OK(store->SaveConfig(settings));
    messages = **store->ListMessages("q");
    queues = **store->ListQueues();
    ASSERT_OK(store->Close());
    EXPECT_ERR_TEXT(store->Close(), "DB Closed");
  }
  auto store = OpenOrDie(dir);
  ASSERT_NE(store, nullptr);
  EXPECT_EQ(**store->ListQueues(), queues);
  EXPECT_EQ(**store->ListMessages("q"), messages);
  EXPECT_EQ(messages[0].Deliveries, 2);
  EXPECT_EQ(messages[0].Status, "delivered");
  EXPECT_EQ(*store->GetNode("node-a"), node);
  EXPECT_EQ(*store->GetUser("admin"), user);
  EXPECT_EQ(*store->GetConfig(), settings);
  // Delivery goes on where it stopped.
  auto third = store->DequeueMessage("q");
  ASSERT_OK(third);
  EXPECT_EQ(third->ID, "msg-1");
  EXPECT_EQ(third->Deliveries, 3);
  EXPECT_EQ(store->DequeueMessage("q")->ID, "msg-2");
}

TEST(BadgerLifecycle, EveryOperationFailsAfterClose) {
  TempDir tmp;
  auto store = OpenOrDie(tmp.Sub("db"));
  ASSERT_OK(store->EnqueueMessage("q", Msg("msg-1")));
  ASSERT_OK(store->Close());
  auto& s = *store;
  auto text = [](const auto& r) { return r.has_value() ? std::string("succeeded") : r.error().Message(); };
  const std::vector<std::pair<const char*, std::function<std::string()>>> ops = {
      {"CreateQueue", [&] { return text(s.CreateQueue(models::NewQueue("x"))); }},
      {"GetQueue", [&] { return text(s.GetQueue("q")); }},
      {"UpdateQueue", [&] { return text(s.UpdateQueue(models::NewQueue("q"))); }},
      {"DeleteQueue", [&] { return text(s.DeleteQueue("q")); }},
      {"ListQueues", [&] { return text(s.ListQueues()); }},
      {"GetQueueCount", [&] { return text(s.GetQueueCount()); }},
      {"EnqueueMessage", [&] { return text(s.EnqueueMessage("q", Msg("msg-2"))); }},
      {"DequeueMessage", [&] { return text(s.DequeueMessage("q")); }},
      {"GetMessage", [&] { return text(s.GetMessage("q", "msg-1")); }},
      {"AcknowledgeMessage", [&] { return text(s.AcknowledgeMessage("q", "msg-1")); }},
      {"RequeueMessage", [&] { return text(s.RequeueMessage("q", Msg("msg-2"))); }},
      {"DeleteMessage", [&] { return text(s.DeleteMessage("q", "msg-1")); }},
      {"ListMessages", [&] { return text(s.ListMessages("q")); }},
      {"GetMessageCount", [&] { return text(s.GetMessageCount("q")); }},
      {"GetTotalMessages", [&] { return text(s.GetTotalMessages()); }},
      {"AddNode", [&] { return text(s.AddNode(models::NewNode("n", "", "", 1))); }},
      {"GetNode", [&] { return text(s.GetNode("n")); }},
      {"UpdateNode", [&] { return text(s.UpdateNode(models::NewNode("n", "", "", 1))); }},
      {"DeleteNode", [&] { return text(s.DeleteNode("n")); }},
      {"ListNodes", [&] { return text(s.ListNodes()); }},
      {"GetNodeCount", [&] { return text(s.GetNodeCount()); }},
      {"SaveUser", [&] { return text(s.SaveUser(models::NewUser("u", "h", "user"))); }},
      {"GetUser", [&] { return text(s.GetUser("u")); }},
      {"ListUsers", [&] { return text(s.ListUsers()); }},
      {"DeleteUser", [&] { return text(s.DeleteUser("u")); }},
      {"SaveConfig", [&] { return text(s.SaveConfig(models::Config{})); }},
      {"GetConfig", [&] { return text(s.GetConfig()); }},
      {"Close", [&] { return text(s.Close()); }},
  };
  for (const auto& [name, op] : ops) EXPECT_EQ(op(), "DB Closed") << name;
}

TEST(BadgerLifecycle, CloseWaitsForOperationsInFlight) {
  TempDir tmp;
  const std::string dir = tmp.Sub("db");
  auto store = OpenOrDie(dir);
  std::promise<void> committing;
  std::atomic<bool> armed{true};
  store->SetBeforeCommitHookForTesting([&] {
    if (!armed.exchange(false)) return;
    committing.set_value();
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  });
  storage::Status enqueued;
  std::thread writer([&] { enqueued = store->EnqueueMessage("q", Msg("msg-1")); });
  committing.get_future().wait();
  EXPECT_OK(store->Close());
  writer.join();
  EXPECT_OK(enqueued);
  EXPECT_ERR_IS(store->GetQueueCount(), storage::ErrDBClosed);
  store.reset();
  EXPECT_OK(OpenOrDie(dir)->GetMessage("q", "msg-1"));
}

// The helper enqueues until it is killed; every identifier it reported after
// its commit returned must be found intact afterwards.
TEST(BadgerLifecycle, CommittedMessagesSurviveAKill) {
  TempDir tmp;
  const std::string dir = tmp.Sub("db");
  auto [pid, out] = StartChild("enqueue", dir);
  std::string text;
  char buf[4096];
  while (std::count(text.begin(), text.end(), '\n') < 40) {
    ssize_t n = ::read(out, buf, sizeof buf);
    ASSERT_GT(n, 0) << "the helper stopped: " << text;
    text.append(buf, static_cast<size_t>(n));
  }
  ::kill(pid, SIGKILL);
  const int status = Wait(pid);
  text += ReadAll(out);
  ::close(out);
  ASSERT_TRUE(WIFSIGNALED(status));

  std::vector<std::string> reported;
  std::istringstream lines(text.substr(0, text.rfind('\n') + 1));
  for (std::string line; std::getline(lines, line);) reported.push_back(line);
  ASSERT_GE(reported.size(), 40u);
  ASSERT_TRUE(reported[0].starts_with("msg-")) << reported[0];

  auto store = OpenOrDie(dir);
  ASSERT_NE(store, nullptr);
  for (const auto& id : reported) {
    auto m = store->GetMessage("crash", id);
    ASSERT_OK(m);
    EXPECT_EQ(m->Content, "body " + id);
    EXPECT_EQ(m->Status, "pending");
    EXPECT_EQ(m->Deliveries, 0);
  }
  // Whatever else reached the disk is whole as well: every record has its
  // index entry and decodes.
  const int64_t total = *store->GetTotalMessages();
  EXPECT_GE(total, static_cast<int64_t>(reported.size()));
  EXPECT_EQ(*store->GetMessageCount("crash"), total);
  EXPECT_EQ(static_cast<int64_t>((*store->ListMessages("crash"))->size()), total);
  EXPECT_EQ(store->DequeueMessage("crash")->ID, reported[0]);
}

// --- Conflicts ---

// A second writer runs exactly between the first one's reads and its commit.
struct Interleaving {
  const char* name;
  std::function<storage::Status(storage::Storage&)> first;
  std::function<storage::Status(storage::Storage&)> second;
  bool conflict;
  std::function<void(storage::Storage&)> check;
};

TEST(BadgerConflict, InterleavedWriters) {
  auto dequeue = [](storage::Storage& s) -> storage::Status {
    auto m = s.DequeueMessage("q");
    if (!m) return std::unexpected(m.error());
    return {};
  };
  const std::vector<Interleaving> cases = {
      {"two dequeues of one message", dequeue, dequeue, true,
       [](storage::Storage& s) { EXPECT_EQ(s.GetMessage("q", "msg-1")->Deliveries, 1); }},
      {"acknowledgement during a dequeue", dequeue,
       [](storage::Storage& s) { return s.AcknowledgeMessage("q", "msg-1"); }, true,
       [](storage::Storage& s) {
         EXPECT_ERR_IS(s.GetMessage("q", "msg-1"), storage::ErrMessageNotFound);
         EXPECT_EQ(*s.GetTotalMessages(), 0);
       }},
      {"queue deleted during a dequeue", dequeue, [](storage::Storage& s) { return s.DeleteQueue("q"); },
       true, [](storage::Storage& s) { EXPECT_EQ(*s.GetTotalMessages(), 0); }},
      {"two first enqueues into a new queue",
       [](storage::Storage& s) { return s.EnqueueMessage("new", Msg("msg-a", "new")); },
       [](storage::Storage& s) { return s.EnqueueMessage("new", Msg("msg-b", "new")); }, true,
       [](storage::Storage& s) { EXPECT_EQ(Ids(*s.ListMessages("new")), std::vector<std::string>{"msg-b"}); }},
      {"enqueues into an existing queue",
       [](storage::Storage& s) { return s.EnqueueMessage("q", Msg("msg-a")); },
       [](storage::Storage& s) { return s.EnqueueMessage("q", Msg("msg-b")); }, false,
       [](storage::Storage& s) { EXPECT_EQ(*s.GetMessageCount("q"), 3); }},
      {"one identifier enqueued twice",
       [](storage::Storage& s) { return s.EnqueueMessage("q", Msg("msg-x")); },
       [](storage::Storage& s) { return s.EnqueueMessage("r", Msg("msg-x", "r")); }, true,
       [](storage::Storage& s) { EXPECT_EQ(s.GetMessage("r", "msg-x")->Queue, "r"); }},
      {"queue record changed during a queue deletion",
       [](storage::Storage& s) { return s.DeleteQueue("q"); },
       [](storage::Storage& s) { return s.UpdateQueue(models::NewQueue("q")); }, true,
       [](storage::Storage& s) { EXPECT_EQ(*s.GetMessageCount("q"), 1); }},
      {"node deleted during an update",
       [](storage::Storage& s) { return s.UpdateNode(models::NewNode("node-a", "", "x", 2)); },
       [](storage::Storage& s) { return s.DeleteNode("node-a"); }, true,
       [](storage::Storage& s) { EXPECT_ERR_IS(s.GetNode("node-a"), storage::ErrNodeNotFound); }},
      {"plain writes of one node", [](storage::Storage& s) { return s.AddNode(models::NewNode("node-a", "", "first", 1)); },
       [](storage::Storage& s) { return s.AddNode(models::NewNode("node-a", "", "second", 1)); }, false,
       [](storage::Storage& s) { EXPECT_EQ(s.GetNode("node-a")->Host, "first"); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    auto store = OpenOrDie(tmp.Sub("db"), /*in_memory=*/true);
    ASSERT_OK(store->EnqueueMessage("q", Msg("msg-1")));
    ASSERT_OK(store->AddNode(models::NewNode("node-a", "", "", 1)));
    std::atomic<bool> armed{true};
    storage::Status second;
    store->SetBeforeCommitHookForTesting([&] {
      if (armed.exchange(false)) second = c.second(*store);
    });
    auto first = c.first(*store);
    store->SetBeforeCommitHookForTesting(nullptr);
    EXPECT_OK(second);
    if (c.conflict) {
      EXPECT_ERR_IS(first, ErrConflict);
      EXPECT_ERR_TEXT(first, kConflictText);
    } else {
      EXPECT_OK(first);
    }
    c.check(*store);
  }
}

// Racing threads on one message: every successful dequeue counts one
// delivery, none is lost and none is handed out twice.
TEST(BadgerConflict, RacingDequeuesLoseNoDelivery) {
  TempDir tmp;
  auto store = OpenOrDie(tmp.Sub("db"));
  auto m = Msg("msg-1");
  m.MaxDeliveries = 1'000'000;
  ASSERT_OK(store->EnqueueMessage("q", m));
  constexpr int kThreads = 4, kRounds = 25;
  std::mutex mu;
  std::set<int64_t> counts;
  std::atomic<int> delivered{0}, conflicts{0}, other{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kRounds; ++i) {
        auto got = store->DequeueMessage("q");
        if (got) {
          ++delivered;
          std::lock_guard lock(mu);
          EXPECT_TRUE(counts.insert(got->Deliveries).second) << got->Deliveries;
        } else if (got.error().Is(ErrConflict)) {
          ++conflicts;
        } else {
          ++other;
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(other.load(), 0);
  EXPECT_EQ(delivered + conflicts, kThreads * kRounds);
  EXPECT_EQ(store->GetMessage("q", "msg-1")->Deliveries, delivered.load());
  RecordProperty("conflicts", conflicts.load());
}

// --- Queue deletion ---

TEST(BadgerDeleteQueue, AllOrNothing) {
  TempDir tmp;
  auto store = OpenOrDie(tmp.Sub("db"), /*in_memory=*/true);
  constexpr int kMessages = 2000;
  for (int i = 0; i < kMessages; ++i) {
    ASSERT_OK(store->EnqueueMessage("q", Msg("msg-" + std::to_string(100000 + i))));
  }
  ASSERT_OK(store->EnqueueMessage("q:x", Msg("msg-other", "q:x")));

  // A deletion that meets a conflict leaves every message in place.
  std::atomic<bool> armed{true};
  store->SetBeforeCommitHookForTesting([&] {
    if (armed.exchange(false)) ASSERT_OK(store->UpdateQueue(models::NewQueue("q")));
  });
  EXPECT_ERR_IS(store->DeleteQueue("q"), ErrConflict);
  store->SetBeforeCommitHookForTesting(nullptr);
  EXPECT_EQ(*store->GetMessageCount("q"), kMessages);
  EXPECT_EQ(*store->GetTotalMessages(), kMessages + 1);
  EXPECT_OK(store->GetQueue("q"));

  ASSERT_OK(store->DeleteQueue("q"));
  EXPECT_ERR_IS(store->GetQueue("q"), storage::ErrQueueNotFound);
  EXPECT_EQ(*store->GetMessageCount("q"), 0);
  EXPECT_EQ(*store->GetTotalMessages(), 1);
  EXPECT_OK(store->GetMessage("q:x", "msg-other"));
}

// Enqueues racing a deletion of their queue: whatever the order, a message
// never outlives the queue record that holds it.
TEST(BadgerDeleteQueue, RacingEnqueuesLeaveNoMessageBehind) {
  TempDir tmp;
  auto store = OpenOrDie(tmp.Sub("db"), /*in_memory=*/true);
  constexpr int kRounds = 200;
  std::atomic<bool> done{false};
  std::thread deleter([&] {
    while (!done.load()) (void)store->DeleteQueue("q");
  });
  for (int i = 0; i < kRounds; ++i) {
    auto put = store->EnqueueMessage("q", Msg("msg-" + std::to_string(100000 + i)));
    if (!put) EXPECT_ERR_IS(put, ErrConflict);
    if (store->GetQueue("q")) continue;
    // Deleted after this enqueue, and only this thread adds: nothing of the
    // queue may be left.
    auto count = store->GetMessageCount("q");
    ASSERT_OK(count);
    EXPECT_EQ(*count, 0) << "round " << i;
  }
  done = true;
  deleter.join();
  (void)store->DeleteQueue("q");
  EXPECT_EQ(*store->GetTotalMessages(), 0);
}

}  // namespace
