#include <fcntl.h>
#include <fmt/core.h>
#include <gtest/gtest.h>
#include <rocksdb/db.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "holds_contract.h"
#include "storage/badger/keys.h"
#include "storage/badger/storage.h"
#include "storage/memory_storage.h"
#include "storage_contract.h"
#include "support/fake_clock.h"
#include "support/faulty_file_system.h"

namespace fs = std::filesystem;

namespace {

using storage::BadgerStorage;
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

using Fault = testing_support::FaultyFileSystem::Fault;

std::unique_ptr<BadgerStorage> OpenOver(const std::string& dir,
                                        std::shared_ptr<testing_support::FaultyFileSystem> fs) {
  auto store = BadgerStorage::Open(dir, /*in_memory=*/false, std::move(fs));
  if (!store) {
    ADD_FAILURE() << store.error().Message();
    return nullptr;
  }
  return std::move(*store);
}

// The contract runs over the fault-injecting file system with nothing armed:
// the store sees it as the disk.
struct BadgerTraits {
  static std::unique_ptr<storage::Storage> Make() {
    static TempDir root;
    static std::atomic<int> next{0};
    return OpenOver(root.Sub("store-" + std::to_string(next++)),
                    testing_support::FaultyFileSystem::Make());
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
  for (it->SeekToFirst(); it->Valid(); it->Next())
    out[it->key().ToString()] = it->value().ToString();
  return out;
}

// Writes entries into a data directory around the store (made when absent).
void WriteRaw(const std::string& dir, const std::map<std::string, std::string>& entries) {
  rocksdb::Options options;
  options.create_if_missing = true;
  rocksdb::DB* raw = nullptr;
  ASSERT_TRUE(rocksdb::DB::Open(options, dir, &raw).ok());
  std::unique_ptr<rocksdb::DB> db(raw);
  for (const auto& [key, value] : entries)
    ASSERT_TRUE(db->Put(rocksdb::WriteOptions(), key, value).ok());
}

template <typename Record>
std::string Json(const Record& record) {
  return *models::ToJson(record);
}

// Starts the helper process with `mode` and `dir`, its standard output on a
// pipe. Returns the child's pid and the pipe's reading end.
std::pair<pid_t, int> StartChild(const std::string& mode, const std::string& dir,
                                 const std::string& arg = {}) {
  int fds[2];
  if (::pipe(fds) != 0) std::abort();
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(fds[1], STDOUT_FILENO);
    ::close(fds[0]);
    ::close(fds[1]);
    if (arg.empty()) {
      ::execl(PARVOX_BADGER_CHILD, PARVOX_BADGER_CHILD, mode.c_str(), dir.c_str(), nullptr);
    } else {
      ::execl(PARVOX_BADGER_CHILD, PARVOX_BADGER_CHILD, mode.c_str(), dir.c_str(), arg.c_str(),
              nullptr);
    }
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
namespace holds_contract {
INSTANTIATE_TYPED_TEST_SUITE_P(Badger, HoldsContract, BadgerTraits);
}  // namespace holds_contract

namespace {

// --- Opening ---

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
  EXPECT_EQ(second.error().Message(),
            "failed to open badger db: " + second.error().Cause()->Message());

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
      // Each index entry carries the state its message counts under.
      {"queuemsg:q:msg-1", std::string("msg-1\0d", 7)},
      {"queuemsg:q:msg-2", std::string("msg-2\0p", 7)},
      {"system:config", Json(settings)},
      {"system:layout", "2"},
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
  for (const char* id : {"node-b", "node-B", "node-a"})
    ASSERT_OK(store->AddNode(models::NewNode(id, "", "", 1)));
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
    for (const auto& m : {Msg("msg-1"), Msg("msg-2"), expiring})
      ASSERT_OK(store->EnqueueMessage("q", m));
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
  auto text = [](const auto& r) {
    return r.has_value() ? std::string("succeeded") : r.error().Message();
  };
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

// Every durable change is one commit in the figures, and the log's syncs
// are counted; a closed store is not writable and has no figures.
TEST(BadgerLifecycle, CommitFiguresAndWritable) {
  TempDir tmp;
  auto store = OpenOrDie(tmp.Sub("db"));
  ASSERT_OK(store->Writable());
  const storage::CommitFigures before = store->Figures().value();
  constexpr int kWrites = 8;
  std::vector<std::thread> writers;
  for (int i = 0; i < kWrites; ++i) {
    writers.emplace_back(
        [&, i] { EXPECT_OK(store->EnqueueMessage("q", Msg("msg-" + std::to_string(i)))); });
  }
  for (auto& w : writers) w.join();
  ASSERT_OK(store->GetQueue("q"));  // a read waits, but is no commit
  const storage::CommitFigures after = store->Figures().value();
  uint64_t commits = 0;
  for (size_t i = 0; i < after.buckets.size(); ++i) commits += after.buckets[i] - before.buckets[i];
  EXPECT_EQ(commits, static_cast<uint64_t>(kWrites));
  EXPECT_GE(after.syncs - before.syncs, 1u);
  EXPECT_LE(after.syncs - before.syncs, static_cast<uint64_t>(kWrites));
  EXPECT_EQ(after.failed_syncs, 0u);
  EXPECT_GT(after.duration_nanos, before.duration_nanos);

  // Answers that change nothing are no commits: a purge of an empty queue,
  // a redrive that finds nothing to redrive, an acknowledgement batch that
  // takes nothing.
  ASSERT_OK(store->CreateQueue(models::NewQueue("empty")));
  const storage::CommitFigures quiet = store->Figures().value();
  EXPECT_EQ(*storage_contract::Purge(*store, "empty"), 0);
  EXPECT_EQ(*storage_contract::Redrive(*store, "q"), 0);
  auto acked = storage::Await<std::vector<storage::Status>>(
      [&](auto done) { store->AcknowledgeMessages("q", {"msg-missing"}, std::move(done)); });
  ASSERT_OK(acked);
  const storage::CommitFigures still = store->Figures().value();
  EXPECT_EQ(still.buckets, quiet.buckets);

  ASSERT_OK(store->Close());
  EXPECT_ERR_TEXT(store->Writable(), "DB Closed");
  EXPECT_FALSE(store->Figures().has_value());

  // A store without a log: always writable, no figures.
  storage::MemoryStorage memory;
  EXPECT_OK(memory.Writable());
  EXPECT_FALSE(memory.Figures().has_value());
}

TEST(BadgerLifecycle, CloseWaitsForOperationsInFlight) {
  TempDir tmp;
  const std::string dir = tmp.Sub("db");
  auto store = OpenOrDie(dir);
  std::promise<void> committing;
  std::atomic<bool> armed{true};
  store->SetBeforeWriteHookForTesting([&]() -> std::optional<storage::Error> {
    if (!armed.exchange(false)) return std::nullopt;
    committing.set_value();
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    return std::nullopt;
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

// --- Writers of one queue ---

// A second writer starts exactly while the first one writes, under the first
// one's queue lock: it waits for the first instead of conflicting with it,
// and both take effect in that order.
struct Interleaving {
  const char* name;
  std::function<storage::Status(storage::Storage&)> first;
  std::function<storage::Status(storage::Storage&)> second;
  bool second_refused;  // refused by what the first one did, not by a conflict
  std::function<void(storage::Storage&)> check;
};

TEST(BadgerWriters, WaitForEachOtherInsteadOfConflicting) {
  auto dequeue = [](storage::Storage& s) -> storage::Status {
    auto m = s.DequeueMessage("q");
    if (!m) return std::unexpected(m.error());
    return {};
  };
  const std::vector<Interleaving> cases = {
      {"two dequeues of one message", dequeue, dequeue, false,
       [](storage::Storage& s) { EXPECT_EQ(s.GetMessage("q", "msg-1")->Deliveries, 2); }},
      {"acknowledgement during a dequeue", dequeue,
       [](storage::Storage& s) { return s.AcknowledgeMessage("q", "msg-1"); }, false,
       [](storage::Storage& s) {
         EXPECT_ERR_IS(s.GetMessage("q", "msg-1"), storage::ErrMessageNotFound);
         EXPECT_EQ(*s.GetTotalMessages(), 0);
         EXPECT_EQ(*s.GetMessageCount("q"), 0);
       }},
      {"queue deleted during a dequeue", dequeue,
       [](storage::Storage& s) { return s.DeleteQueue("q"); }, false,
       [](storage::Storage& s) { EXPECT_EQ(*s.GetTotalMessages(), 0); }},
      {"two first enqueues into a new queue",
       [](storage::Storage& s) { return s.EnqueueMessage("new", Msg("msg-a", "new")); },
       [](storage::Storage& s) { return s.EnqueueMessage("new", Msg("msg-b", "new")); }, false,
       [](storage::Storage& s) {
         EXPECT_EQ(Ids(*s.ListMessages("new")), (std::vector<std::string>{"msg-a", "msg-b"}));
       }},
      {"one identifier enqueued twice",
       [](storage::Storage& s) { return s.EnqueueMessage("q", Msg("msg-x")); },
       [](storage::Storage& s) { return s.EnqueueMessage("q", Msg("msg-x")); }, true,
       [](storage::Storage& s) { EXPECT_EQ(*s.GetMessageCount("q"), 2); }},
      {"queue record changed during a queue deletion",
       [](storage::Storage& s) { return s.DeleteQueue("q"); },
       [](storage::Storage& s) { return s.UpdateQueue(models::NewQueue("q")); }, true,
       [](storage::Storage& s) { EXPECT_EQ(*s.GetMessageCount("q"), 0); }},
      {"node deleted during an update",
       [](storage::Storage& s) { return s.UpdateNode(models::NewNode("node-a", "", "x", 2)); },
       [](storage::Storage& s) { return s.DeleteNode("node-a"); }, false,
       [](storage::Storage& s) { EXPECT_ERR_IS(s.GetNode("node-a"), storage::ErrNodeNotFound); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    auto store = OpenOrDie(tmp.Sub("db"), /*in_memory=*/true);
    ASSERT_OK(store->EnqueueMessage("q", Msg("msg-1")));
    ASSERT_OK(store->AddNode(models::NewNode("node-a", "", "", 1)));
    std::atomic<bool> armed{true};
    storage::Status second;
    std::thread other;
    store->SetBeforeWriteHookForTesting([&]() -> std::optional<storage::Error> {
      if (armed.exchange(false)) {
        other = std::thread([&] { second = c.second(*store); });
        // Long enough for the second writer to reach the lock it waits on.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
      return std::nullopt;
    });
    auto first = c.first(*store);
    other.join();
    store->SetBeforeWriteHookForTesting(nullptr);
    EXPECT_OK(first);
    if (c.second_refused) {
      EXPECT_FALSE(second.has_value());
      if (!second) {
        EXPECT_NE(second.error().Message(), kConflictText);
      }
    } else {
      EXPECT_OK(second);
    }
    c.check(*store);
  }
}

// Racing threads on one message: every dequeue counts one delivery, none is
// lost, none is handed out twice, and none fails.
TEST(BadgerWriters, RacingDequeuesLoseNoDelivery) {
  TempDir tmp;
  auto store = OpenOrDie(tmp.Sub("db"));
  auto m = Msg("msg-1");
  m.MaxDeliveries = 1'000'000;
  ASSERT_OK(store->EnqueueMessage("q", m));
  constexpr int kThreads = 4, kRounds = 25;
  std::mutex mu;
  std::set<int64_t> counts;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kRounds; ++i) {
        auto got = store->DequeueMessage("q");
        ASSERT_OK(got);
        std::lock_guard lock(mu);
        EXPECT_TRUE(counts.insert(got->Deliveries).second) << got->Deliveries;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(store->GetMessage("q", "msg-1")->Deliveries, kThreads * kRounds);
}

// --- Batches ---

// A batch whose write fails leaves nothing behind, in memory or on disk; one
// that succeeds is on disk whole.
TEST(BadgerBatches, OneWriteOrNothing) {
  TempDir tmp;
  const std::string dir = tmp.Sub("db");
  auto store = OpenOrDie(dir);
  ASSERT_OK(store->EnqueueMessage("q", Msg("msg-0")));
  const storage::Error broken("IO error: injected");
  int writes = 0;
  store->SetBeforeWriteHookForTesting([&]() -> std::optional<storage::Error> {
    ++writes;
    return broken;
  });
  EXPECT_ERR_IS(
      storage_contract::EnqueueAll(*store, "fresh", {Msg("msg-1", "fresh"), Msg("msg-2", "fresh")}),
      broken);
  EXPECT_ERR_IS(storage_contract::AcknowledgeAll(*store, "q", {"msg-0", "msg-missing"}), broken);
  EXPECT_EQ(writes, 2);  // one write per batch
  store->SetBeforeWriteHookForTesting(nullptr);
  EXPECT_ERR_IS(store->GetQueue("fresh"), storage::ErrQueueNotFound);
  EXPECT_ERR_IS(store->GetMessage("fresh", "msg-1"), storage::ErrMessageNotFound);
  EXPECT_EQ(*store->GetTotalMessages(), 1);
  EXPECT_EQ(store->DequeueMessage("q")->ID, "msg-0");

  ASSERT_OK(storage_contract::EnqueueAll(*store, "fresh",
                                         {Msg("msg-1", "fresh"), Msg("msg-2", "fresh")}));
  auto acked = storage_contract::AcknowledgeAll(*store, "q", {"msg-0"});
  ASSERT_OK(acked);
  EXPECT_OK(acked->front());
  ASSERT_OK(store->Close());
  store.reset();

  auto reopened = OpenOrDie(dir);
  EXPECT_EQ(storage_contract::Ids(*reopened->ListMessages("fresh")),
            (std::vector<std::string>{"msg-1", "msg-2"}));
  EXPECT_EQ(reopened->GetQueue("fresh")->MessageCount, 2);
  EXPECT_ERR_IS(reopened->GetMessage("q", "msg-0"), storage::ErrMessageNotFound);
  EXPECT_EQ(*reopened->GetTotalMessages(), 2);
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

  // A deletion whose write fails leaves every message in place.
  const storage::Error broken("IO error: injected");
  store->SetBeforeWriteHookForTesting([&]() -> std::optional<storage::Error> { return broken; });
  EXPECT_ERR_IS(store->DeleteQueue("q"), broken);
  store->SetBeforeWriteHookForTesting(nullptr);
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
    ASSERT_OK(put);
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

// --- Data written by the earlier store ---

// A directory written before queues had an owner in the process opens and
// serves the same queues, messages with their delivery counts, accounts and
// nodes, and delivery goes on where it stopped.
TEST(BadgerOldData, ADirectoryWrittenByTheEarlierStoreOpens) {
  TempDir tmp;
  const std::string dir = tmp.Sub("db");
  fs::copy(PARVOX_BADGER_FIXTURES "/kv-written-before-queue-owners", dir,
           fs::copy_options::recursive);
  auto store = OpenOrDie(dir);
  ASSERT_NE(store, nullptr);

  std::vector<std::pair<std::string, int64_t>> queues;
  const auto listed = store->ListQueues();
  for (const auto& q : **listed) queues.emplace_back(q.Name, q.MessageCount);
  EXPECT_EQ(queues, (std::vector<std::pair<std::string, int64_t>>{
                        {"a:b", 1}, {"alerts", 1}, {"orders", 3}}));
  EXPECT_EQ(store->GetQueue("orders")->Producers, 2);
  EXPECT_EQ(*store->GetTotalMessages(), 5);
  const auto orders = **store->ListMessages("orders");
  ASSERT_EQ(orders.size(), 3u);
  EXPECT_EQ(orders[0].Deliveries, 3);
  EXPECT_EQ(orders[1].Deliveries, 1);
  EXPECT_EQ(orders[1].Content, "second <order> \"quoted\"");
  EXPECT_EQ(orders[2].Status, "pending");
  EXPECT_ERR_IS(store->GetMessage("alerts", "msg-0006"), storage::ErrMessageNotFound);
  EXPECT_EQ(Ids(*store->ListMessages("a:b")), std::vector<std::string>{"msg-0005"});

  std::vector<std::string> users;
  const auto accounts = store->ListUsers();
  for (const auto& u : **accounts) users.push_back(u.Username);
  EXPECT_EQ(users, (std::vector<std::string>{"Bob", "admin"}));
  EXPECT_EQ(store->GetNode("node-abc12345")->Host, "host-a");

  // msg-0001 is used up; msg-0002 goes on from its one delivery.
  auto next = store->DequeueMessage("orders");
  ASSERT_OK(next);
  EXPECT_EQ(next->ID, "msg-0002");
  EXPECT_EQ(next->Deliveries, 2);
  ASSERT_OK(store->AcknowledgeMessage("alerts", "msg-0004"));
  ASSERT_OK(store->Close());
  EXPECT_EQ(OpenOrDie(dir)->GetMessage("orders", "msg-0002")->Deliveries, 2);
}

// A message record that no index entry names (an earlier store could write
// one back after its acknowledgement) is removed at opening: it no longer
// counts, and no acknowledgement finds it.
TEST(BadgerOldData, RecordsNoQueueHoldsAreRemovedAtOpening) {
  TempDir tmp;
  const std::string dir = tmp.Sub("db");
  WriteRaw(dir, {
                    {"queue:q", Json(models::NewQueue("q"))},
                    {"message:msg-1", Json(Msg("msg-1"))},
                    {"queuemsg:q:msg-1", "msg-1"},
                    {"message:msg-2", Json(Msg("msg-2"))},  // acknowledged, then written back
                });
  {
    auto store = OpenOrDie(dir);
    EXPECT_EQ(*store->GetTotalMessages(), 1);
    EXPECT_ERR_IS(store->AcknowledgeMessage("q", "msg-2"), storage::ErrMessageNotFound);
  }
  const auto keys = DumpDirectory(dir);
  EXPECT_FALSE(keys.contains("message:msg-2"));
  EXPECT_TRUE(keys.contains("message:msg-1"));
}

// --- Faults below the store ---

// A read that fails is answered as that failure, never as an empty queue or
// a missing message, and nothing is written on its strength.
TEST(BadgerFaults, AFailedReadIsAnErrorAndWritesNothing) {
  TempDir tmp;
  auto store = OpenOrDie(tmp.Sub("db"));
  ASSERT_OK(store->EnqueueMessage("q", Msg("msg-1")));
  const storage::Error broken("IO error: injected read failure");
  struct Case {
    const char* name;
    std::function<storage::Status()> op;
  };
  auto status = [](const auto& r) -> storage::Status {
    if (!r) return std::unexpected(r.error());
    return {};
  };
  const std::vector<Case> cases = {
      {"dequeue", [&] { return status(store->DequeueMessage("q")); }},
      {"acknowledge", [&] { return store->AcknowledgeMessage("q", "msg-1"); }},
      {"enqueue", [&] { return store->EnqueueMessage("q", Msg("msg-2")); }},
      {"list", [&] { return status(store->ListMessages("q")); }},
      {"get", [&] { return status(store->GetMessage("q", "msg-1")); }},
      {"delete message", [&] { return store->DeleteMessage("q", "msg-1"); }},
      {"delete user", [&] { return store->DeleteUser("nobody"); }},
      {"list users", [&] { return status(store->ListUsers()); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    store->SetReadFaultForTesting(
        [&](std::string_view) { return std::optional<storage::Error>(broken); });
    EXPECT_ERR_IS(c.op(), broken);
    store->SetReadFaultForTesting(nullptr);
    auto held = store->GetMessage("q", "msg-1");
    ASSERT_OK(held);
    EXPECT_EQ(held->Deliveries, 0);
    EXPECT_EQ(*store->GetMessageCount("q"), 1);
    EXPECT_EQ(*store->GetTotalMessages(), 1);
  }
}

// Runs `fn` and returns what it returns; ends the whole test binary at once
// when it has not returned within `limit`, because a hang is the fault
// looked for and a hung thread cannot be joined.
template <typename Fn>
auto Within(std::chrono::seconds limit, const char* what, Fn&& fn) {
  auto result = std::async(std::launch::async, std::forward<Fn>(fn));
  if (result.wait_for(limit) != std::future_status::ready) {
    std::fprintf(stderr, "FAILED: %s did not return within %lld s\n", what,
                 static_cast<long long>(limit.count()));
    std::fflush(stderr);
    std::_Exit(1);
  }
  return result.get();
}

// Polls `ready` until it holds or `limit` passes.
bool Eventually(std::chrono::milliseconds limit, const std::function<bool()>& ready) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!ready()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

// Table files that cannot be written (a disk filled by another process
// between the free-space check and a flush, or an I/O error): the failed
// flush refuses writes, and resuming, which waits for a flush that fails
// again, never holds a lock the failure report needs. Every write is
// answered within a bound, readiness says no, the queue is never reported
// missing, and once the disk heals the store takes writes again without a
// restart; Close returns while the disk still fails.
TEST(BadgerFaults, FailingFlushesNeitherHangNorOutlastTheFault) {
  TempDir tmp;
  const std::string dir = tmp.Sub("db");
  auto fs = testing_support::FaultyFileSystem::Make();
  auto store = OpenOver(dir, fs);
  ASSERT_NE(store, nullptr);
  const std::string body(64 << 10, 'x');
  int next = 0;
  std::vector<std::string> answered;
  auto enqueue = [&]() {
    const std::string id = fmt::format("msg-{:06d}", next++);
    auto put = Within(std::chrono::seconds(20), "an enqueue", [&] {
      auto m = Msg(id);
      m.Content = body;
      return store->EnqueueMessage("q", m);
    });
    if (put) answered.push_back(id);
    return put;
  };
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    fs->Arm(Fault::kTableWrite, -1, /*no_space=*/round == 0);
    // Enough to fill the write buffers and start a flush, which fails.
    storage::Status refused;
    for (int i = 0; i < 400 && refused; ++i) refused = enqueue();
    ASSERT_FALSE(refused) << "no write was refused";
    EXPECT_GT(fs->Failed(Fault::kTableWrite), 0);
    // While the fault lasts: refusals at once, never "not found", not ready.
    for (int i = 0; i < 10; ++i) {
      (void)enqueue();
      EXPECT_FALSE(store->Writable());
      auto q = Within(std::chrono::seconds(20), "a read", [&] { return store->GetQueue("q"); });
      if (!q) {
        EXPECT_FALSE(q.error().Is(storage::ErrQueueNotFound)) << q.error().Message();
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    fs->Heal();
    EXPECT_TRUE(Eventually(std::chrono::seconds(15), [&] { return store->Writable().has_value(); }))
        << store->Writable().error().Message();
    ASSERT_OK(enqueue());
  }
  fs->Arm(Fault::kTableWrite);
  storage::Status refused;
  for (int i = 0; i < 400 && refused; ++i) refused = enqueue();
  ASSERT_FALSE(refused);
  EXPECT_OK(Within(std::chrono::seconds(20), "Close", [&] { return store->Close(); }));
  fs->Heal();
  store = OpenOrDie(dir);
  ASSERT_NE(store, nullptr);
  for (const auto& id : answered) {
    SCOPED_TRACE(id);
    EXPECT_OK(store->GetMessage("q", id));
  }
}

// One failed write or sync of the log: RocksDB keeps that log failing, so
// the store would refuse every write until a restart. It reports itself not
// writable, never answers "not found" for a queue it holds, and gets back to
// writable by itself; what it holds in memory is what is on disk.
TEST(BadgerFaults, AFailedLogIsRecoveredWithoutARestart) {
  // `kept`: RocksDB keeps the log failing (an I/O error), so the store
  // stays unwritable until it has opened the database again; a full disk is
  // resumed as soon as it has room, possibly before anybody asks.
  const struct {
    const char* name;
    Fault fault;
    bool no_space;
    bool kept;
  } cases[] = {
      {"log sync, I/O error", Fault::kLogSync, false, true},
      {"log sync, disk full", Fault::kLogSync, true, false},
      {"log write, I/O error", Fault::kLogWrite, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    const std::string dir = tmp.Sub("db");
    auto fs = testing_support::FaultyFileSystem::Make();
    auto store = OpenOver(dir, fs);
    ASSERT_NE(store, nullptr);
    for (int i = 1; i <= 5; ++i)
      ASSERT_OK(store->EnqueueMessage("q", Msg(fmt::format("msg-{}", i))));
    ASSERT_OK(store->DequeueMessage("q"));
    fs->Arm(c.fault, 1, c.no_space);
    EXPECT_FALSE(store->EnqueueMessage("q", Msg("msg-6")));
    EXPECT_EQ(fs->Failed(c.fault), 1);
    // Readiness tells the truth: not writable while writes fail.
    if (c.kept) {
      EXPECT_FALSE(store->Writable());
    } else if (store->Writable()) {
      EXPECT_OK(store->EnqueueMessage("q", Msg("msg-6b")));
    }
    auto q = store->GetQueue("q");
    if (!q) {
      EXPECT_FALSE(q.error().Is(storage::ErrQueueNotFound)) << q.error().Message();
    }
    auto got = store->DequeueMessage("q");
    if (!got) {
      EXPECT_FALSE(got.error().Is(storage::ErrMessageNotFound)) << got.error().Message();
    }

    ASSERT_TRUE(Eventually(std::chrono::seconds(15), [&] { return store->Writable().has_value(); }))
        << store->Writable().error().Message();
    ASSERT_OK(store->EnqueueMessage("q", Msg("msg-7")));
    const auto held = Ids(*store->ListMessages("q"));
    const auto counts = *store->CountMessageStates("q");
    EXPECT_EQ(counts.held, *store->GetMessageCount("q"));
    for (const char* id : {"msg-1", "msg-2", "msg-3", "msg-4", "msg-5", "msg-7"}) {
      EXPECT_NE(std::find(held.begin(), held.end(), id), held.end()) << id;
    }
    ASSERT_OK(store->Close());
    store = OpenOrDie(dir);
    ASSERT_NE(store, nullptr);
    EXPECT_EQ(Ids(*store->ListMessages("q")), held);
    EXPECT_EQ(*store->CountMessageStates("q"), counts);
  }
}

// Opening takes each message's state from its index entry and reads no
// message record: counts survive records that no longer decode.
TEST(BadgerLayout, OpeningReadsOnlyTheIndex) {
  TempDir tmp;
  const std::string dir = tmp.Sub("db");
  storage::MessageStateCounts counts;
  {
    auto store = OpenOrDie(dir);
    for (int i = 0; i < 6; ++i)
      ASSERT_OK(store->EnqueueMessage("q", Msg(fmt::format("msg-{}", i))));
    for (int i = 0; i < 5; ++i)
      ASSERT_OK(store->DequeueMessage("q"));  // msg-0 used up, msg-1 twice
    EXPECT_EQ(*storage_contract::Redrive(*store, "q", {"msg-0"}), 1);
    counts = *store->CountMessageStates("q");
    EXPECT_EQ(counts, (storage::MessageStateCounts{6, 5, 1, 0}));
    ASSERT_OK(store->Close());
  }
  std::map<std::string, std::string> garbled;
  for (const auto& [key, value] : DumpDirectory(dir)) {
    if (key.starts_with("message:")) garbled[key] = "not json";
  }
  ASSERT_EQ(garbled.size(), 6u);
  WriteRaw(dir, garbled);
  EXPECT_EQ(*OpenOrDie(dir)->CountMessageStates("q"), counts);
}

// --- Racing clients of one queue ---

// Acknowledgements racing deliveries of the same messages: afterwards no
// record, index entry or count of an acknowledged message remains.
TEST(BadgerRaces, AcknowledgementsRacingDeliveriesLeaveNothingBehind) {
  TempDir tmp;
  const std::string dir = tmp.Sub("db");
  constexpr int kMessages = 1000, kConsumers = 8;
  std::vector<std::string> ids;
  {
    auto store = OpenOrDie(dir);
    for (int i = 0; i < kMessages; ++i) {
      ids.push_back("msg-" + std::to_string(100000 + i));
      ASSERT_OK(store->EnqueueMessage("q", Msg(ids.back())));
    }
    std::atomic<bool> done{false};
    std::vector<std::thread> consumers;
    for (int c = 0; c < kConsumers; ++c) {
      consumers.emplace_back([&] {
        while (!done.load()) (void)store->DequeueMessage("q");
      });
    }
    for (const auto& id : ids) EXPECT_OK(store->AcknowledgeMessage("q", id));
    done = true;
    for (auto& t : consumers) t.join();
    EXPECT_EQ(*store->GetTotalMessages(), 0);
    EXPECT_EQ(*store->GetMessageCount("q"), 0);
    for (const auto& id : ids)
      EXPECT_ERR_IS(store->AcknowledgeMessage("q", id), storage::ErrMessageNotFound);
    ASSERT_OK(store->Close());
  }
  for (const auto& [key, value] : DumpDirectory(dir)) {
    EXPECT_FALSE(key.starts_with("message:") || key.starts_with("queuemsg:")) << key;
  }
  EXPECT_EQ(*OpenOrDie(dir)->GetTotalMessages(), 0);
}

// Sixteen consumers of one queue, nothing acknowledged: every message is
// handed out exactly three times in all, no (message, count) twice, and no
// consumer hears "no message" while a deliverable message waits.
TEST(BadgerRaces, SixteenConsumersNeverHearAFalseEmptyQueue) {
  TempDir tmp;
  auto store = OpenOrDie(tmp.Sub("db"));
  constexpr int kMessages = 200, kConsumers = 16;
  for (int i = 0; i < kMessages; ++i)
    ASSERT_OK(store->EnqueueMessage("q", Msg("msg-" + std::to_string(1000 + i))));
  std::mutex mu;
  std::set<std::pair<std::string, int64_t>> handed;
  std::atomic<int> false_empty{0};
  std::vector<std::thread> consumers;
  for (int c = 0; c < kConsumers; ++c) {
    consumers.emplace_back([&] {
      while (true) {
        auto got = store->DequeueMessage("q");
        if (got) {
          std::lock_guard lock(mu);
          EXPECT_TRUE(handed.emplace(got->ID, got->Deliveries).second)
              << got->ID << " " << got->Deliveries;
          continue;
        }
        EXPECT_ERR_IS(got, storage::ErrMessageNotFound);
        // Deliveries only grow: a message below its limit now was below it
        // when the queue was found empty.
        const auto held = store->ListMessages("q");
        for (const auto& m : **held) {
          if (m.Deliveries < m.MaxDeliveries) ++false_empty;
        }
        return;
      }
    });
  }
  for (auto& t : consumers) t.join();
  EXPECT_EQ(false_empty.load(), 0);
  EXPECT_EQ(handed.size(), static_cast<size_t>(3 * kMessages));
}

// The helper produces, consumes and acknowledges on eight threads until it
// is killed. Afterwards every answered produce whose acknowledgement was
// never asked for is there, no answered acknowledgement is undone, and no
// delivery count went back.
TEST(BadgerLifecycle, KilledUnderLoadKeepsEveryAnsweredChange) {
  TempDir tmp;
  const std::string dir = tmp.Sub("db");
  auto [pid, out] = StartChild("mixed", dir);
  std::string text;
  char buf[1 << 16];
  auto acks = [&] {
    size_t n = 0;
    for (size_t pos = 0; (pos = text.find("\nA ", pos)) != std::string::npos; ++pos) ++n;
    return n;
  };
  while (acks() < 200) {
    ssize_t n = ::read(out, buf, sizeof buf);
    ASSERT_GT(n, 0) << "the helper stopped: " << text.substr(0, 2000);
    text.append(buf, static_cast<size_t>(n));
  }
  ::kill(pid, SIGKILL);
  ASSERT_TRUE(WIFSIGNALED(Wait(pid)));
  text += ReadAll(out);
  ::close(out);

  std::set<std::string> produced, acknowledged, asked;
  std::map<std::string, int64_t> delivered;
  std::istringstream lines(text.substr(0, text.rfind('\n') + 1));
  for (std::string line; std::getline(lines, line);) {
    std::istringstream fields(line);
    std::string kind, id;
    int64_t count = 0;
    fields >> kind >> id >> count;
    if (kind == "P") produced.insert(id);
    if (kind == "A") acknowledged.insert(id);
    if (kind == "a") asked.insert(id);
    if (kind == "D") delivered[id] = std::max(delivered[id], count);
  }
  ASSERT_GE(acknowledged.size(), 200u);
  auto store = OpenOrDie(dir);
  ASSERT_NE(store, nullptr);
  for (const auto& id : produced) {
    auto m = store->GetMessage("mixed", id);
    SCOPED_TRACE(id);
    if (acknowledged.contains(id)) {
      EXPECT_ERR_IS(m, storage::ErrMessageNotFound);
      continue;
    }
    // An acknowledgement asked for as the helper was killed may have
    // happened unanswered.
    if (!m && asked.contains(id)) continue;
    ASSERT_OK(m);
    if (delivered.contains(id)) {
      EXPECT_GE(m->Deliveries, delivered[id]);
    }
  }
  for (const auto& id : acknowledged)
    EXPECT_ERR_IS(store->GetMessage("mixed", id), storage::ErrMessageNotFound);
  EXPECT_EQ(*store->GetTotalMessages(), *store->GetMessageCount("mixed"));
}

// --- A full disk ---

// A small tmpfs of our own (root only).
class Tmpfs {
 public:
  Tmpfs(const std::string& dir, int mib) : dir_(dir) {
    fs::create_directories(dir);
    const std::string cmd =
        "mount -t tmpfs -o size=" + std::to_string(mib) + "m parvox-test " + dir + " 2>/dev/null";
    mounted_ = ::geteuid() == 0 && std::system(cmd.c_str()) == 0;
  }
  ~Tmpfs() {
    if (mounted_) (void)std::system(("umount " + dir_).c_str());
  }
  bool mounted() const { return mounted_; }

 private:
  std::string dir_;
  bool mounted_ = false;
};

// Rounds on a small disk with a random amount of it taken: write messages of
// 1-64 KiB until one is refused and 20 more, free space, write again. The
// helper never dies, each refusal says "No space left on device", and every
// answered write is there after a restart.
// Rounds of: fill a 16 MiB disk to a random level, let the helper (with
// `writers` threads) write until refused, free the space, and check that
// writes resume and that every write answered is there.
void FillDiskRounds(int rounds, int writers) {
  TempDir tmp;
  Tmpfs disk(tmp.Sub("disk"), 16);
  if (!disk.mounted()) GTEST_SKIP() << "mounting a tmpfs needs root";
  std::mt19937 rng(20261215);
  for (int round = 0; round < rounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const std::string dir = tmp.Sub("disk/db");
    const std::string filler = tmp.Sub("disk/filler");
    fs::remove_all(dir);
    {
      std::ofstream f(filler, std::ios::binary);
      const std::string block(1 << 16, 'f');
      const size_t blocks = std::uniform_int_distribution<size_t>(16, 112)(rng);  // 1-7 MiB
      for (size_t i = 0; i < blocks; ++i) f << block;
    }
    int to_child[2];
    ASSERT_EQ(::pipe(to_child), 0);
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::dup2(to_child[0], STDIN_FILENO);
      ::dup2(fds[1], STDOUT_FILENO);
      ::close(to_child[1]);
      ::close(fds[0]);
      const std::string seed = std::to_string(round);
      if (writers == 1) {
        ::execl(PARVOX_BADGER_CHILD, PARVOX_BADGER_CHILD, "fill", dir.c_str(), seed.c_str(),
                nullptr);
      } else {
        const std::string threads = std::to_string(writers);
        ::execl(PARVOX_BADGER_CHILD, PARVOX_BADGER_CHILD, "fill", dir.c_str(), seed.c_str(),
                threads.c_str(), nullptr);
      }
      ::_exit(127);
    }
    ::close(to_child[0]);
    ::close(fds[1]);
    std::string text;
    char buf[4096];
    while (text.find("full\n") == std::string::npos) {
      ssize_t n = ::read(fds[0], buf, sizeof buf);
      if (n <= 0) break;
      text.append(buf, static_cast<size_t>(n));
    }
    ASSERT_NE(text.find("full\n"), std::string::npos)
        << text.substr(text.size() > 2000 ? text.size() - 2000 : 0);
    fs::remove(filler);
    ASSERT_EQ(::write(to_child[1], "go\n", 3), 3);
    ::close(to_child[1]);
    text += ReadAll(fds[0]);
    ::close(fds[0]);
    const int status = Wait(pid);
    ASSERT_TRUE(WIFEXITED(status))
        << "the helper died: " << text.substr(text.size() > 2000 ? text.size() - 2000 : 0);
    EXPECT_EQ(WEXITSTATUS(status), 0) << text.substr(text.size() > 2000 ? text.size() - 2000 : 0);

    std::vector<std::string> answered;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
      if (line.starts_with("ok ")) answered.push_back(line.substr(3));
      if (line.starts_with("refused ")) {
        EXPECT_NE(line.find("No space left on device"), std::string::npos) << line;
      }
    }
    ASSERT_FALSE(answered.empty());
    auto store = OpenOrDie(dir);
    ASSERT_NE(store, nullptr);
    for (const auto& id : answered) EXPECT_OK(store->GetMessage("fill", id));
    EXPECT_EQ(*store->GetMessageCount("fill"), static_cast<int64_t>(answered.size()));
  }
}

TEST(BadgerFullDisk, RefusesInTimeAndRecoversOnceSpaceIsFreed) {
  const int rounds = std::getenv("PARVOX_FULL_DISK_ROUNDS")
                         ? std::atoi(std::getenv("PARVOX_FULL_DISK_ROUNDS"))
                         : 50;
  FillDiskRounds(rounds, 1);
}

// The same with four writers racing for the last of the room, which they
// take from the free-space reading's budget without a lock.
TEST(BadgerFullDisk, RacingWritersAreRefusedInTimeToo) { FillDiskRounds(10, 4); }

// --- Purge, redrive, pages, counts ---

using storage::MessageState;
using storage_contract::CountListed;
using storage_contract::Page;
using storage_contract::PageIds;

// Opening learns each message's state from its record: records that are
// missing or do not decode are held but in no state, as the listing skips
// them; so are messages of another status.
TEST(BadgerQueueTools, OpeningLearnsTheCountsFromTheRecords) {
  TempDir tmp;
  const std::string dir = tmp.Sub("db");
  auto delivered = Msg("msg-2");
  delivered.Status = "delivered";
  delivered.Deliveries = 1;
  auto used_up = Msg("msg-3");
  used_up.Deliveries = 3;
  auto other = Msg("msg-6");
  other.Status = "Pending";
  WriteRaw(dir, {
                    {"queue:q", Json(models::NewQueue("q"))},
                    {"message:msg-1", Json(Msg("msg-1"))},
                    {"queuemsg:q:msg-1", "msg-1"},
                    {"message:msg-2", Json(delivered)},
                    {"queuemsg:q:msg-2", "msg-2"},
                    {"message:msg-3", Json(used_up)},
                    {"queuemsg:q:msg-3", "msg-3"},
                    {"message:msg-4", "[]"},
                    {"queuemsg:q:msg-4", "msg-4"},
                    {"queuemsg:q:msg-5", "msg-5"},  // its record is missing
                    {"message:msg-6", Json(other)},
                    {"queuemsg:q:msg-6", "msg-6"},
                    {"message:msg-7", Json(Msg("msg-7", "orphan"))},
                    {"queuemsg:orphan:msg-7", "msg-7"},  // no queue record
                });
  auto store = OpenOrDie(dir);
  EXPECT_EQ(*store->CountMessageStates("q"), (storage::MessageStateCounts{6, 1, 1, 1}));
  EXPECT_EQ(store->CountMessageStates("q")->pending, CountListed(*store, "q").pending);
  EXPECT_EQ(PageIds(*Page(*store, "q", MessageState::kAny, 10)),
            (std::vector<std::string>{"msg-1", "msg-2", "msg-3", "msg-6"}));
  EXPECT_EQ(PageIds(*Page(*store, "q", MessageState::kExhausted, 10)),
            std::vector<std::string>{"msg-3"});
  // Held without a queue record: the tools still find the queue.
  EXPECT_EQ(*store->CountMessageStates("orphan"), (storage::MessageStateCounts{1, 1, 0, 0}));
  EXPECT_EQ(*storage_contract::Purge(*store, "orphan"), 1);
  EXPECT_ERR_IS(store->CountMessageStates("orphan"), storage::ErrQueueNotFound);
}

// Counts kept through a mix of operations are the counts a reopened store
// learns from the records; a purge leaves the queue record and nothing else.
TEST(BadgerQueueTools, CountsAndPurgeSurviveReopening) {
  TempDir tmp;
  const std::string dir = tmp.Sub("db");
  storage::MessageStateCounts before;
  {
    auto store = OpenOrDie(dir);
    for (int i = 0; i < 12; ++i)
      ASSERT_OK(store->EnqueueMessage("q", Msg("msg-" + std::to_string(10 + i))));
    for (int i = 0; i < 7; ++i)
      ASSERT_OK(store->DequeueMessage("q"));  // msg-10, msg-11 used up, msg-12 once
    ASSERT_OK(store->AcknowledgeMessage("q", "msg-13"));
    EXPECT_EQ(*storage_contract::Redrive(*store, "q", {"msg-11"}), 1);
    ASSERT_OK(store->EnqueueMessage("gone", Msg("msg-90", "gone")));
    ASSERT_OK(store->EnqueueMessage("gone", Msg("msg-91", "gone")));
    EXPECT_EQ(*storage_contract::Purge(*store, "gone"), 2);
    before = *store->CountMessageStates("q");
    EXPECT_EQ(before, (storage::MessageStateCounts{11, 9, 1, 1}));
    ASSERT_OK(store->Close());
  }
  {
    auto store = OpenOrDie(dir);
    EXPECT_EQ(*store->CountMessageStates("q"), before);
    EXPECT_EQ(*store->CountMessageStates("q"), CountListed(*store, "q"));
    EXPECT_EQ(*store->CountMessageStates("gone"), storage::MessageStateCounts{});
    EXPECT_EQ(*store->GetTotalMessages(), 11);
    // Redriven, msg-11 is delivered again before msg-12.
    EXPECT_EQ(store->DequeueMessage("q")->ID, "msg-11");
    ASSERT_OK(store->Close());
  }
  const auto keys = DumpDirectory(dir);
  EXPECT_TRUE(keys.contains("queue:gone"));
  EXPECT_FALSE(keys.contains("message:msg-90"));
  EXPECT_FALSE(keys.contains("queuemsg:gone:msg-91"));
}

// A page reads the records it hands out and no others, however deep the
// queue and however many messages the state filter passes over.
TEST(BadgerQueueTools, APageReadsOnlyTheRecordsItHandsOut) {
  TempDir tmp;
  auto store = OpenOrDie(tmp.Sub("db"), /*in_memory=*/true);
  constexpr int kMessages = 5000;
  for (int i = 0; i < kMessages; ++i) {
    auto m = Msg("msg-" + std::to_string(100000 + i));
    if (i % 1000 == 999) m.Deliveries = m.MaxDeliveries;  // five exhausted ones, far apart
    ASSERT_OK(store->EnqueueMessage("q", m));
  }
  std::atomic<int> reads{0};
  store->SetReadFaultForTesting([&](std::string_view key) -> std::optional<base::Error> {
    if (key.starts_with("message:")) ++reads;
    return std::nullopt;
  });
  const struct {
    MessageState state;
    size_t limit;
    std::string after;
    size_t returned;
  } cases[] = {
      {MessageState::kAny, 10, "", 10},
      {MessageState::kAny, 10, "msg-104000", 10},
      {MessageState::kAny, 1000, "msg-104500", 499},
      {MessageState::kExhausted, 3, "", 3},
      {MessageState::kExhausted, 10, "msg-102999", 2},
      {MessageState::kPending, 5, "msg-100998", 5},
  };
  for (const auto& c : cases) {
    reads = 0;
    auto page = Page(*store, "q", c.state, c.limit, c.after);
    ASSERT_OK(page);
    EXPECT_EQ(page->size(), c.returned) << c.after;
    EXPECT_EQ(reads.load(), static_cast<int>(c.returned)) << c.after;
  }
  store->SetReadFaultForTesting(nullptr);
  // The pending page after msg-100998 steps over the exhausted msg-100999.
  EXPECT_EQ(PageIds(*Page(*store, "q", MessageState::kPending, 2, "msg-100998")),
            (std::vector<std::string>{"msg-101000", "msg-101001"}));
}

// --- Holds, delays and dead letters ---

using namespace std::chrono_literals;

storage::Result<models::Message> DequeueFor(storage::Storage& s, const std::string& queue,
                                            std::optional<std::chrono::milliseconds> hold) {
  return storage::Await<models::Message>(
      [&](auto done) { s.DequeueMessage(queue, storage::DeliveryOptions{hold}, std::move(done)); });
}
storage::Result<storage::Settled> SettleNow(storage::Storage& s, const std::string& queue) {
  return storage::Await<storage::Settled>([&](auto done) { s.SettleDue(queue, std::move(done)); });
}
// The earliest wait of each queue, as the listener hears of them.
std::map<std::string, base::Instant> ListenedDue(storage::Storage& s) {
  std::map<std::string, base::Instant> earliest;
  s.SetDueListener([&](std::string_view queue, base::Instant at) {
    auto [it, fresh] = earliest.emplace(std::string(queue), at);
    if (!fresh && at < it->second) it->second = at;
  });
  s.SetDueListener(nullptr);
  return earliest;
}

// Settings, holds and delays live on disk: after a restart a held message is
// still held, a delayed one still delayed, the listener hears of both, and
// each comes back when its wait ends.
TEST(BadgerHolds, ARestartKeepsSettingsHoldsAndDelays) {
  testing_support::ScopedClock clock;
  auto advance = [&](std::chrono::milliseconds d) {
    clock->Advance(std::chrono::duration_cast<std::chrono::nanoseconds>(d).count());
  };
  TempDir tmp;
  const std::string dir = tmp.Sub("db");
  const models::QueueSettings settings{
      .Hold = 10s, .MaxDeliveries = 4, .DeadLetter = "dlq", .Delay = 5s};
  const base::Instant t0 = clock->Now();
  {
    auto store = OpenOrDie(dir);
    auto q = models::NewQueue("q");
    q.Settings = settings;
    ASSERT_OK(store->CreateQueue(q));
    ASSERT_OK(store->EnqueueMessage("q", Msg("a", "q")));
    ASSERT_OK(store->EnqueueMessage("q", Msg("b", "q")));
    advance(5s);
    ASSERT_OK(SettleNow(*store, "q"));
    EXPECT_EQ(DequeueFor(*store, "q", std::nullopt)->ID, "a");  // held until t0 + 15s
    ASSERT_OK(store->EnqueueMessage("q", Msg("c", "q")));       // delayed until t0 + 10s
    ASSERT_OK(store->Close());
  }
  auto store = OpenOrDie(dir);
  ASSERT_NE(store, nullptr);
  EXPECT_EQ(store->GetQueue("q")->Settings, settings);
  EXPECT_EQ(*store->CountMessageStates("q"),
            (storage::MessageStateCounts{.held = 3, .pending = 1, .on_hold = 1, .delayed = 1}));
  EXPECT_EQ(ListenedDue(*store),
            (std::map<std::string, base::Instant>{{"q", storage::After(t0, 10s)}}));
  // b is the one deliverable message; the queue's hold takes it too.
  EXPECT_EQ(DequeueFor(*store, "q", std::nullopt)->ID, "b");
  EXPECT_ERR_IS(DequeueFor(*store, "q", 0ms), storage::ErrMessageNotFound);

  advance(5s);  // c's delay ends
  auto settled = SettleNow(*store, "q");
  ASSERT_OK(settled);
  EXPECT_EQ(settled->next, storage::After(t0, 15s));
  auto c = DequeueFor(*store, "q", 0ms);
  ASSERT_OK(c);
  EXPECT_EQ(c->ID, "c");
  EXPECT_EQ(c->MaxDeliveries, 4);

  advance(5s);  // a's and b's holds end: they come back in queue order
  settled = SettleNow(*store, "q");
  ASSERT_OK(settled);
  EXPECT_EQ(settled->holds_ended, 2);
  auto a = DequeueFor(*store, "q", std::nullopt);  // held again, until t0 + 25s
  ASSERT_OK(a);
  EXPECT_EQ(a->ID, "a");
  EXPECT_EQ(a->Deliveries, 2);
  EXPECT_EQ(DequeueFor(*store, "q", 0ms)->ID, "b");
  // An ended hold that no settle has seen yet is still on hold after a
  // restart, and the listener is told of it, so its queue gets settled.
  advance(10s);
  ASSERT_OK(store->Close());
  store = OpenOrDie(dir);
  EXPECT_EQ(store->CountMessageStates("q")->on_hold, 1);
  EXPECT_EQ(ListenedDue(*store),
            (std::map<std::string, base::Instant>{{"q", storage::After(t0, 25s)}}));
  settled = SettleNow(*store, "q");
  ASSERT_OK(settled);
  EXPECT_EQ(settled->holds_ended, 1);
  EXPECT_FALSE(settled->next.has_value());
  EXPECT_EQ(store->CountMessageStates("q")->on_hold, 0);
  ASSERT_OK(store->Close());
}

// Opening rebuilds every wait from the index alone: with every message
// record garbled, the counts and the ends the listener hears are whole.
TEST(BadgerHolds, OpeningRebuildsWaitsFromTheIndex) {
  testing_support::ScopedClock clock;
  TempDir tmp;
  const std::string dir = tmp.Sub("db");
  const base::Instant t0 = clock->Now();
  {
    auto store = OpenOrDie(dir);
    for (const char* id : {"a", "b", "c"}) ASSERT_OK(store->EnqueueMessage("q", Msg(id, "q")));
    auto later = Msg("d", "q");
    later.AvailableAt = storage::After(t0, 1h);
    ASSERT_OK(store->EnqueueMessage("q", later));
    ASSERT_OK(DequeueFor(*store, "q", 30s));
    ASSERT_OK(DequeueFor(*store, "q", 0ms));
    ASSERT_OK(store->EnqueueMessage("other", Msg("e", "other")));
    ASSERT_OK(DequeueFor(*store, "other", 2min));
    ASSERT_OK(store->Close());
  }
  std::map<std::string, std::string> garbled;
  for (const auto& [key, value] : DumpDirectory(dir)) {
    if (key.starts_with("message:")) garbled[key] = "not json";
  }
  ASSERT_EQ(garbled.size(), 5u);
  WriteRaw(dir, garbled);
  auto store = OpenOrDie(dir);
  EXPECT_EQ(*store->CountMessageStates("q"),
            (storage::MessageStateCounts{
                .held = 4, .pending = 1, .delivered = 1, .on_hold = 1, .delayed = 1}));
  EXPECT_EQ(ListenedDue(*store),
            (std::map<std::string, base::Instant>{{"q", storage::After(t0, 30s)},
                                                  {"other", storage::After(t0, 2min)}}));
  // A record that no longer reads counts as nothing once its wait ends.
  clock->Advance(std::chrono::nanoseconds(1h).count());
  ASSERT_OK(SettleNow(*store, "q"));
  auto counts = *store->CountMessageStates("q");
  EXPECT_EQ(counts.on_hold + counts.delayed, 0);
  EXPECT_EQ(counts.held, 4);
}

// Index entries of every shape: a reader of the disk takes the waiting form
// apart, and refuses or falls back on garbage without crashing.
TEST(BadgerHolds, IndexEntriesOfEveryShape) {
  using storage::MessageState;
  using storage::kv::SplitIndexEntry;
  const std::string key = "queuemsg:q:m";
  struct Case {
    std::string value;
    std::optional<MessageState> state;  // nullopt: no state; kAny: record tells
    int64_t at = 0;
    bool valid = true;
  };
  const std::string hold = std::string("m\0H", 3);
  const Case cases[] = {
      {"m", std::nullopt},
      {std::string("m\0p", 3), MessageState::kPending},
      {hold + "00000000000003e8", MessageState::kOnHold, 1000},
      {std::string("m\0W", 3) + "ffffffffffffffff", MessageState::kDelayed, -1},
      // A waiting letter without a readable end: the record tells.
      {std::string("m\0H", 3), MessageState::kAny, 0, false},
      {hold + "00000000000003E8", std::nullopt, 0, false},
      {hold + "3e8", std::nullopt, 0, false},
      {std::string("m\0h", 3), MessageState::kAny},
      {"", std::nullopt, 0, false},
      {std::string("\0", 1), std::nullopt, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.value));
    auto entry = SplitIndexEntry(key, c.value);
    if (!entry) {
      EXPECT_FALSE(c.valid && c.state.has_value());
      continue;
    }
    EXPECT_EQ(entry->id, "m");
    EXPECT_EQ(entry->queue, "q");
    EXPECT_EQ(entry->state, c.state);
    if (c.state && storage::kv::IsWaiting(*c.state)) {
      EXPECT_EQ(entry->at, c.at);
    }
  }
  // Written and read back.
  for (int64_t at : {int64_t{0}, int64_t{1'765'000'000'123'456'789}, int64_t{-5}}) {
    auto entry = SplitIndexEntry(key, storage::kv::IndexValue("m", MessageState::kOnHold, at));
    ASSERT_TRUE(entry.has_value());
    EXPECT_EQ(entry->at, at);
  }
}

// Waiting messages cost a consume nothing: one behind a thousand held
// messages reads only the record it hands out, a settle with nothing due
// reads nothing, and held messages whose holds ended come back in queue
// order, each for one read.
TEST(BadgerHolds, AConsumeReadsNoWaitingMessage) {
  testing_support::ScopedClock clock;
  TempDir tmp;
  auto store = OpenOrDie(tmp.Sub("db"));
  std::vector<models::Message> batch;
  for (int i = 0; i < 1000; ++i) batch.push_back(Msg(fmt::format("m{:04}", i), "q"));
  ASSERT_OK(storage::Await<void>(
      [&](auto done) { store->EnqueueMessages("q", std::move(batch), std::move(done)); }));
  for (int i = 0; i < 1000; ++i) ASSERT_OK(DequeueFor(*store, "q", i % 2 == 0 ? 1min : 2min));
  auto delayed = Msg("n-later", "q");
  delayed.AvailableAt = storage::After(clock->Now(), 1h);
  ASSERT_OK(store->EnqueueMessage("q", delayed));
  auto live_message = Msg("z-live", "q");
  live_message.MaxDeliveries = 100;
  ASSERT_OK(store->EnqueueMessage("q", live_message));

  std::atomic<int> reads{0};
  store->SetReadFaultForTesting([&](std::string_view key) -> std::optional<storage::Error> {
    if (key.starts_with("message:")) ++reads;
    return std::nullopt;
  });
  for (int i = 0; i < 3; ++i) {
    auto live = DequeueFor(*store, "q", 0ms);
    ASSERT_OK(live);
    EXPECT_EQ(live->ID, "z-live");
    EXPECT_EQ(reads.exchange(0), 1);
  }
  ASSERT_OK(SettleNow(*store, "q"));
  EXPECT_EQ(reads.exchange(0), 0);

  clock->Advance(std::chrono::nanoseconds(1min).count());
  auto settled = SettleNow(*store, "q");
  ASSERT_OK(settled);
  EXPECT_EQ(settled->holds_ended, 500);
  EXPECT_EQ(reads.exchange(0), 500);  // the ended holds alone
  for (int i = 0; i < 1000; i += 2) {
    auto got = DequeueFor(*store, "q", 1h);
    ASSERT_OK(got);
    ASSERT_EQ(got->ID, fmt::format("m{:04}", i));
    ASSERT_EQ(reads.exchange(0), 1);
  }
  auto live = DequeueFor(*store, "q", 0ms);
  ASSERT_OK(live);
  EXPECT_EQ(live->ID, "z-live");
  store->SetReadFaultForTesting(nullptr);
}

// A hold that ended but that no settle has seen yet: pages already show the
// message in the state it has now, and a redrive takes it when it is
// exhausted, never while it is still held.
TEST(BadgerHolds, PagesAndRedriveGoByTheStateAtNow) {
  testing_support::ScopedClock clock;
  TempDir tmp;
  auto store = OpenOrDie(tmp.Sub("db"));
  auto q = models::NewQueue("q");
  q.Settings = models::QueueSettings{.MaxDeliveries = 1};
  ASSERT_OK(store->CreateQueue(q));
  for (const char* id : {"a", "b"}) ASSERT_OK(store->EnqueueMessage("q", Msg(id, "q")));
  ASSERT_OK(DequeueFor(*store, "q", 1min));  // a: its one delivery, held
  using storage::MessageState;
  auto page = [&](MessageState state) {
    auto p = store->ListMessagePage("q", storage::PageRequest{state, 10, {}});
    EXPECT_TRUE(p.has_value());
    return p ? storage_contract::PageIds(*p) : std::vector<std::string>{};
  };
  EXPECT_EQ(page(MessageState::kOnHold), std::vector<std::string>{"a"});
  EXPECT_TRUE(page(MessageState::kExhausted).empty());
  EXPECT_EQ(*storage_contract::Redrive(*store, "q"), 0);
  EXPECT_EQ(*storage_contract::Redrive(*store, "q", {"a"}), 0);

  clock->Advance(std::chrono::nanoseconds(1min).count());
  EXPECT_TRUE(page(MessageState::kOnHold).empty());
  EXPECT_EQ(page(MessageState::kExhausted), std::vector<std::string>{"a"});
  EXPECT_EQ(page(MessageState::kPending), std::vector<std::string>{"b"});
  EXPECT_EQ(store->CountMessageStates("q")->on_hold, 1);  // as of the last settle
  EXPECT_EQ(*storage_contract::Redrive(*store, "q", {"a"}), 1);
  EXPECT_EQ(*store->CountMessageStates("q"),
            (storage::MessageStateCounts{.held = 2, .pending = 2}));
  auto again = DequeueFor(*store, "q", 0ms);
  ASSERT_OK(again);
  EXPECT_EQ(again->ID, "a");
  EXPECT_EQ(again->Deliveries, 1);
  // The redrive ended its wait: a settle finds nothing left of it.
  auto settled = SettleNow(*store, "q");
  ASSERT_OK(settled);
  EXPECT_EQ(settled->holds_ended, 0);
  EXPECT_FALSE(settled->next.has_value());
}

// Every message of two queues that dead-letter into each other, after the
// moves a checker can see: in exactly one queue, one index entry and one
// record each, and the counts agree.
void ExpectEachMessageOnce(const std::string& dir, const std::set<std::string>& produced) {
  std::set<std::string> ids;
  {
    auto store = OpenOrDie(dir);
    ASSERT_NE(store, nullptr);
    int64_t held = 0;
    for (const std::string queue : {"ping", "pong"}) {
      auto listed = store->ListMessages(queue);
      ASSERT_OK(listed);
      auto counts = store->CountMessageStates(queue);
      ASSERT_OK(counts);
      const auto n = static_cast<int64_t>(listed->value_or(std::vector<models::Message>{}).size());
      EXPECT_EQ(counts->held, n) << queue;
      EXPECT_EQ(counts->pending + counts->delivered + counts->exhausted + counts->on_hold +
                    counts->delayed,
                n)
          << queue;
      EXPECT_EQ(*store->GetMessageCount(queue), n);
      held += n;
      for (const auto& m : listed->value_or(std::vector<models::Message>{})) {
        EXPECT_EQ(m.Queue, queue);
        EXPECT_TRUE(ids.insert(m.ID).second) << m.ID << " is in both queues";
      }
    }
    EXPECT_EQ(*store->GetTotalMessages(), held);
    ASSERT_OK(store->Close());
  }
  for (const auto& id : produced) EXPECT_TRUE(ids.contains(id)) << id << " was lost";
  std::map<std::string, int> entries;
  std::set<std::string> records;
  for (const auto& [key, value] : DumpDirectory(dir)) {
    if (key.starts_with("message:")) records.insert(key.substr(8));
    if (auto entry = storage::kv::SplitIndexEntry(key, value)) ++entries[std::string(entry->id)];
  }
  EXPECT_EQ(records, ids);
  for (const auto& [id, n] : entries) EXPECT_EQ(n, 1) << id;
}

// A process killed at random moments while it moves messages back and forth
// between two queues (at deliveries, settles and releases): after each
// restart every answered message is in exactly one queue.
TEST(BadgerHolds, DeadLetterMovesSurviveKills) {
  TempDir tmp;
  const std::string dir = tmp.Sub("db");
  std::mt19937 rng(std::random_device{}());
  std::set<std::string> produced;
  for (int run = 0; run < 5; ++run) {
    SCOPED_TRACE(run);
    auto [pid, out] = StartChild("deadletter", dir, std::to_string(run));
    std::string text;
    char buf[1 << 16];
    auto moves = [&] {
      size_t n = 0;
      for (size_t pos = 0; (pos = text.find("\nM ", pos)) != std::string::npos; ++pos) ++n;
      return n;
    };
    const size_t wanted = std::uniform_int_distribution<size_t>(20, 400)(rng);
    while (moves() < wanted) {
      ssize_t n = ::read(out, buf, sizeof buf);
      ASSERT_GT(n, 0) << "the helper stopped: " << text.substr(0, 2000);
      text.append(buf, static_cast<size_t>(n));
    }
    std::this_thread::sleep_for(
        std::chrono::microseconds(std::uniform_int_distribution<int>(0, 20'000)(rng)));
    ::kill(pid, SIGKILL);
    ASSERT_TRUE(WIFSIGNALED(Wait(pid)));
    text += ReadAll(out);
    ::close(out);
    std::istringstream lines(text.substr(0, text.rfind('\n') + 1));
    for (std::string line; std::getline(lines, line);) {
      if (line.starts_with("P ")) produced.insert(line.substr(2));
    }
    ExpectEachMessageOnce(dir, produced);
  }
  EXPECT_GT(produced.size(), 0u);
}

// Consumers with and without holds, settles and releases racing on two
// queues that dead-letter into each other: nothing deadlocks, and no
// message is lost or found twice.
TEST(BadgerHolds, MovesBothWaysRaceWithoutDeadlockOrLoss) {
  TempDir tmp;
  const std::string dir = tmp.Sub("db");
  std::set<std::string> produced;
  {
    auto store = OpenOrDie(dir);
    for (const auto& [name, other] : {std::pair{"ping", "pong"}, std::pair{"pong", "ping"}}) {
      auto q = models::NewQueue(name);
      q.Settings = models::QueueSettings{.MaxDeliveries = 2, .DeadLetter = other};
      ASSERT_OK(store->CreateQueue(q));
    }
    for (const std::string queue : {"ping", "pong"}) {
      std::vector<models::Message> batch;
      for (int i = 0; i < 200; ++i) {
        batch.push_back(Msg(fmt::format("{}-{:04}", queue, i), queue));
        produced.insert(batch.back().ID);
      }
      ASSERT_OK(storage::Await<void>(
          [&](auto done) { store->EnqueueMessages(queue, std::move(batch), std::move(done)); }));
    }
    std::atomic<bool> stop{false};
    std::atomic<int64_t> moved{0};
    std::vector<std::thread> threads;
    for (const std::string queue : {"ping", "pong"}) {
      for (std::chrono::milliseconds hold : {0ms, 0ms, 1ms, std::chrono::milliseconds(1h)}) {
        threads.emplace_back([&, queue, hold] {
          while (!stop) {
            auto m = DequeueFor(*store, queue, hold);
            if (!m || hold < 1h) continue;
            auto released = storage::Await<models::Message>(
                [&](auto done) { store->ReleaseHold(queue, m->ID, std::move(done)); });
            if (released && released->Queue != queue) ++moved;
          }
        });
      }
      threads.emplace_back([&, queue] {
        while (!stop) {
          if (auto settled = SettleNow(*store, queue)) moved += settled->dead_lettered;
        }
      });
    }
    // A deadlock shows as a test that fails instead of one that hangs.
    auto finished = std::async(std::launch::async, [&] {
      std::this_thread::sleep_for(1500ms);
      stop = true;
      for (auto& t : threads) t.join();
    });
    if (finished.wait_for(60s) != std::future_status::ready) {
      ADD_FAILURE() << "the racing operations deadlocked";
      std::_Exit(1);
    }
    EXPECT_GT(moved.load(), 0);
    // Whatever is still held comes back (or moves) once settled.
    std::this_thread::sleep_for(5ms);
    for (const std::string queue : {"ping", "pong"}) ASSERT_OK(SettleNow(*store, queue));
    ASSERT_OK(store->Close());
  }
  ExpectEachMessageOnce(dir, produced);
}

// A dead-letter move whose read or log write fails below the store moves
// nothing: the message stays where it was, in the state it had, and the
// same operation moves it once the disk works again.
TEST(BadgerHolds, AFailedMoveLeavesTheMessageWhereItWas) {
  enum class Op { kSettle, kRelease, kDelivery };
  const struct {
    const char* name;
    Op op;
    bool read;  // a failed read of the record; otherwise a failed log write
  } cases[] = {
      {"settle, read", Op::kSettle, true},     {"settle, log write", Op::kSettle, false},
      {"release, read", Op::kRelease, true},   {"release, log write", Op::kRelease, false},
      {"delivery, read", Op::kDelivery, true}, {"delivery, log write", Op::kDelivery, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing_support::ScopedClock clock;
    TempDir tmp;
    const std::string dir = tmp.Sub("db");
    auto fs = testing_support::FaultyFileSystem::Make();
    auto store = OpenOver(dir, fs);
    ASSERT_NE(store, nullptr);
    auto q = models::NewQueue("q");
    q.Settings = models::QueueSettings{.MaxDeliveries = 1, .DeadLetter = "dead"};
    ASSERT_OK(store->CreateQueue(q));
    ASSERT_OK(store->EnqueueMessage("q", Msg("m", "q")));
    if (c.op != Op::kDelivery) ASSERT_OK(DequeueFor(*store, "q", 10s));
    if (c.op == Op::kSettle) clock->Advance(std::chrono::nanoseconds(10s).count());
    const auto before = *store->CountMessageStates("q");
    auto run = [&]() -> storage::Status {
      switch (c.op) {
        case Op::kSettle: {
          auto settled = SettleNow(*store, "q");
          if (!settled) return std::unexpected(settled.error());
          if (settled->dead_lettered != 1) return base::Fail("nothing moved");
          return {};
        }
        case Op::kRelease: {
          auto released = storage::Await<models::Message>(
              [&](auto done) { store->ReleaseHold("q", "m", std::move(done)); });
          if (!released) return std::unexpected(released.error());
          return {};
        }
        case Op::kDelivery: {
          auto got = DequeueFor(*store, "q", 0ms);
          if (!got) return std::unexpected(got.error());
          return {};
        }
      }
      return base::Fail("no such operation");
    };
    if (c.read) {
      store->SetReadFaultForTesting([](std::string_view key) -> std::optional<storage::Error> {
        if (key.starts_with("message:")) return storage::Error("IO error: injected read failure");
        return std::nullopt;
      });
    } else {
      fs->Arm(Fault::kLogWrite, 1);
    }
    EXPECT_FALSE(run());
    store->SetReadFaultForTesting(nullptr);
    ASSERT_TRUE(
        Eventually(std::chrono::seconds(15), [&] { return store->Writable().has_value(); }));
    auto kept = store->GetMessage("q", "m");
    ASSERT_OK(kept);
    EXPECT_EQ(kept->Deliveries, c.op == Op::kDelivery ? 0 : 1);
    EXPECT_ERR_IS(store->GetMessage("dead", "m"), storage::ErrMessageNotFound);
    EXPECT_EQ(*store->CountMessageStates("q"), before);

    ASSERT_OK(run());
    EXPECT_ERR_IS(store->GetMessage("q", "m"), storage::ErrMessageNotFound);
    auto moved = store->GetMessage("dead", "m");
    ASSERT_OK(moved);
    EXPECT_EQ(moved->OriginQueue, "q");
    EXPECT_EQ(moved->OriginDeliveries, 1);
    ASSERT_OK(store->Close());
    store = OpenOrDie(dir);
    EXPECT_EQ(store->CountMessageStates("q")->held, 0);
    EXPECT_EQ(*store->CountMessageStates("dead"),
              (storage::MessageStateCounts{.held = 1, .pending = 1}));
    ASSERT_OK(store->Close());
  }
}

// --- Turns: an event loop's thread syncs once for everything it wrote ---

// Completions handed out by a turn: each one's result, once it ran.
struct TurnAnswers {
  std::mutex mu;
  std::map<std::string, storage::Status> done;

  storage::Completion<void> For(std::string id) {
    return [this, id = std::move(id)](storage::Status st) {
      std::lock_guard lock(mu);
      EXPECT_TRUE(done.emplace(id, st).second) << id << " completed twice";
    };
  }
  size_t Count() {
    std::lock_guard lock(mu);
    return done.size();
  }
  // Enqueues "msg-<first>" to "msg-<last>" to "q" through the completion form.
  void Produce(BadgerStorage& store, int first, int last) {
    for (int i = first; i <= last; ++i) {
      const std::string id = fmt::format("msg-{}", i);
      store.EnqueueMessage("q", Msg(id), For(id));
    }
  }
};

// The changes a turn writes stay unanswered until its one sync, which
// answers all of them; a turn that wrote nothing syncs nothing, and every
// answered change survives reopening.
TEST(BadgerTurns, ATurnsChangesWaitForItsOneSync) {
  TempDir tmp;
  const std::string dir = tmp.Sub("db");
  auto store = OpenOrDie(dir);
  ASSERT_NE(store, nullptr);
  ASSERT_OK(store->EnqueueMessage("q", Msg("msg-0")));  // the queue exists
  TurnAnswers answers;
  std::thread loop([&] {
    store->RunTurnsOnThisThread();
    const uint64_t syncs = store->Figures()->syncs;
    answers.Produce(*store, 1, 20);
    store->AcknowledgeMessage("q", "msg-0", answers.For("ack msg-0"));
    EXPECT_EQ(answers.Count(), 0u) << "answered before the turn's sync";
    store->SyncTurn();
    EXPECT_EQ(answers.Count(), 21u);
    EXPECT_EQ(store->Figures()->syncs - syncs, 1u);
    store->SyncTurn();  // nothing written since
    EXPECT_EQ(store->Figures()->syncs - syncs, 1u);
  });
  loop.join();
  for (const auto& [id, st] : answers.done) EXPECT_TRUE(st.has_value()) << id;
  ASSERT_OK(store->Close());
  store = OpenOrDie(dir);
  ASSERT_NE(store, nullptr);
  EXPECT_EQ(*store->GetMessageCount("q"), 20);
  EXPECT_ERR_IS(store->GetMessage("q", "msg-0"), storage::ErrMessageNotFound);
}

// A turn whose sync fails answers each of its changes with the failure,
// never success; the store recovers, the next turn is answered, and what
// was answered is on disk.
TEST(BadgerTurns, AFailedSyncFailsTheWholeTurn) {
  TempDir tmp;
  const std::string dir = tmp.Sub("db");
  auto fs = testing_support::FaultyFileSystem::Make();
  auto store = OpenOver(dir, fs);
  ASSERT_NE(store, nullptr);
  ASSERT_OK(store->EnqueueMessage("q", Msg("msg-0")));
  TurnAnswers failed, later;
  std::thread loop([&] {
    store->RunTurnsOnThisThread();
    fs->Arm(Fault::kLogSync, 1);
    failed.Produce(*store, 1, 5);
    store->SyncTurn();
    EXPECT_EQ(failed.Count(), 5u);
    ASSERT_TRUE(
        Eventually(std::chrono::seconds(15), [&] { return store->Writable().has_value(); }));
    later.Produce(*store, 6, 8);
    store->SyncTurn();
    EXPECT_EQ(later.Count(), 3u);
  });
  loop.join();
  for (const auto& [id, st] : failed.done) EXPECT_FALSE(st) << id << " answered success";
  for (const auto& [id, st] : later.done) EXPECT_TRUE(st.has_value()) << id;
  ASSERT_OK(store->Close());
  store = OpenOrDie(dir);
  ASSERT_NE(store, nullptr);
  for (const char* id : {"msg-0", "msg-6", "msg-7", "msg-8"}) EXPECT_OK(store->GetMessage("q", id));
}

// A disk whose log sync hangs: the turn's answers wait for it, none is
// given early, readiness goes on answering meanwhile, and once the sync
// returns every change is answered and on disk.
TEST(BadgerTurns, AStalledSyncHoldsTheTurnsAnswersUntilItReturns) {
  TempDir tmp;
  const std::string dir = tmp.Sub("db");
  auto fs = testing_support::FaultyFileSystem::Make();
  auto store = OpenOver(dir, fs);
  ASSERT_NE(store, nullptr);
  ASSERT_OK(store->EnqueueMessage("q", Msg("msg-0")));
  TurnAnswers answers;
  fs->StallLogSyncs();
  std::thread loop([&] {
    store->RunTurnsOnThisThread();
    answers.Produce(*store, 1, 3);
    store->SyncTurn();
  });
  ASSERT_TRUE(Eventually(std::chrono::seconds(10), [&] { return fs->StalledSyncs() > 0; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(answers.Count(), 0u) << "answered before the sync returned";
  EXPECT_OK(Within(std::chrono::seconds(5), "Writable", [&] { return store->Writable(); }));
  fs->Heal();
  loop.join();
  ASSERT_EQ(answers.Count(), 3u);
  for (const auto& [id, st] : answers.done) EXPECT_TRUE(st.has_value()) << id;
  ASSERT_OK(store->Close());
  store = OpenOrDie(dir);
  ASSERT_NE(store, nullptr);
  EXPECT_EQ(*store->GetMessageCount("q"), 4);
}

// Two event-loop threads running turns race blocking writers and
// consumers on the same queue, then Close comes while a turn still waits:
// every change is answered exactly once (the last turn's by Close), nothing
// hangs, and every change answered with success is on disk.
TEST(BadgerTurns, TurnsRaceOtherWritersAndClose) {
  TempDir tmp;
  const std::string dir = tmp.Sub("db");
  auto store = OpenOrDie(dir);
  ASSERT_NE(store, nullptr);
  constexpr int kTurns = 150;
  TurnAnswers answers;
  std::atomic<int> written{0};
  std::atomic<bool> stop{false};
  std::mutex blocking_mu;
  std::vector<std::string> blocking_ok;
  auto turns = [&](int t) {
    store->RunTurnsOnThisThread();
    for (int turn = 0; turn < kTurns; ++turn) {
      for (int i = 0; i < 4; ++i) {
        const std::string id = fmt::format("msg-t{}-{:04d}-{}", t, turn, i);
        store->EnqueueMessage("q", Msg(id), answers.For(id));
        written.fetch_add(1);
      }
      store->DequeueMessage("q", [](storage::Result<models::Message>) {});
      store->SyncTurn();
    }
  };
  auto blocking = [&](int b) {
    for (int i = 0; !stop.load(); ++i) {
      const std::string id = fmt::format("msg-b{}-{:05d}", b, i);
      if (store->EnqueueMessage("q", Msg(id))) {
        std::lock_guard lock(blocking_mu);
        blocking_ok.push_back(id);
      }
      (void)store->DequeueMessage("q");
    }
  };
  {
    std::vector<std::thread> threads;
    threads.emplace_back(turns, 1);
    threads.emplace_back(turns, 2);
    threads.emplace_back(blocking, 1);
    threads.emplace_back(blocking, 2);
    threads[0].join();
    threads[1].join();
    stop = true;
    threads[2].join();
    threads[3].join();
  }
  EXPECT_EQ(answers.Count(), static_cast<size_t>(written.load()));
  // A turn left waiting when the store closes is answered by Close.
  std::promise<void> wrote;
  std::promise<void> closed;
  std::thread last([&] {
    store->RunTurnsOnThisThread();
    store->EnqueueMessage("q", Msg("msg-last"), answers.For("msg-last"));
    wrote.set_value();
    closed.get_future().wait();
    store->SyncTurn();  // the log it waited on is gone: returns at once
  });
  wrote.get_future().wait();
  ASSERT_OK(Within(std::chrono::seconds(20), "Close", [&] { return store->Close(); }));
  closed.set_value();
  last.join();
  EXPECT_EQ(answers.Count(), static_cast<size_t>(written.load()) + 1);

  store = OpenOrDie(dir);
  ASSERT_NE(store, nullptr);
  // Deliveries keep a message until it is acknowledged: every one is there.
  for (const auto& [id, st] : answers.done) {
    ASSERT_TRUE(st.has_value()) << id;
    EXPECT_TRUE(store->GetMessage("q", id).has_value()) << id;
  }
  for (const auto& id : blocking_ok) EXPECT_TRUE(store->GetMessage("q", id).has_value()) << id;
}

}  // namespace
