#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <thread>

#include "core/engine.h"
#include "holds_contract.h"
#include "storage/message_state.h"
#include "storage/postgres/client.h"
#include "storage/postgres/schema.h"
#include "storage/postgres/storage.h"
#include "storage_contract.h"
#include "support/postgres_cluster.h"

namespace {

using storage::ErrMessageAlreadyExists;
using storage::ErrMessageNotFound;
using storage::ErrQueueNotFound;
using storage::MessageState;
using storage::PostgresStorage;
using storage_contract::Ids;
using storage_contract::Msg;
using testing_support::PostgresCluster;

std::unique_ptr<PostgresStorage> OpenStore(const std::string& dsn, int64_t pool = 4) {
  storage::PostgresOptions options;
  options.dsn = dsn;
  options.pool_size = pool;
  auto store = storage::NewPostgresStorage(options);
  EXPECT_TRUE(store.has_value()) << store.error().Message();
  return store ? std::move(*store) : nullptr;
}

// A store on a fresh database of the binary's one cluster.
std::unique_ptr<PostgresStorage> FreshStore(std::string* dsn_out = nullptr, int64_t pool = 4) {
  auto& cluster = PostgresCluster::Shared();
  const std::string dsn = cluster.Dsn(cluster.NewDatabase());
  if (dsn_out != nullptr) *dsn_out = dsn;
  return OpenStore(dsn, pool);
}

struct PostgresTraits {
  static std::unique_ptr<storage::Storage> Make() { return FreshStore(); }
  static constexpr bool kKeyValue = true;  // the key-value store's answers
};

}  // namespace

namespace storage_contract {
INSTANTIATE_TYPED_TEST_SUITE_P(Postgres, StorageContract, PostgresTraits);
}  // namespace storage_contract

namespace holds_contract {
INSTANTIATE_TYPED_TEST_SUITE_P(Postgres, HoldsContract, PostgresTraits);
}  // namespace holds_contract

namespace {

template <typename T, typename Start>
base::Result<T> Wait(Start&& start) {
  return storage::Await<T>(std::forward<Start>(start));
}

std::vector<std::string> PageIds(const base::Result<std::vector<models::Message>>& page) {
  std::vector<std::string> out;
  if (page) {
    for (const auto& m : *page) out.push_back(m.ID);
  }
  return out;
}

TEST(PostgresStorage, MaskDsnHidesEveryPassword) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"postgresql://parvox:s3cret@127.0.0.1:5432/parvox",
       "postgresql://parvox:***@127.0.0.1:5432/parvox"},
      {"postgres://u:p@ss:w@rd@h/db", "postgres://u:***@h/db"},
      {"postgresql://u@h/db?password=s3cret&sslmode=disable",
       "postgresql://u@h/db?password=***&sslmode=disable"},
      {"postgresql://u:a@h/db?sslmode=require&PASSWORD=b",
       "postgresql://u:***@h/db?sslmode=require&PASSWORD=***"},
      {"postgresql://h/db", "postgresql://h/db"},
      {"host=h user=u password=s3cret dbname=d", "host=h user=u password=*** dbname=d"},
      {"host=h password = 'a b\\' c' dbname=d", "host=h password = *** dbname=d"},
      {"password=x", "password=***"},
      {"dbname=parvox", "dbname=parvox"},
      {"host=h password='unterminated", "host=h ***"},
      {"host=h password=correct horse battery", "host=h password=*** ***"},
      {"host=h hunter2 dbname=d", "host=h ***"},
      // Any scheme, in any letter case, is read as a URI.
      {"Postgresql://parvox:s3cret@h/db", "Postgresql://parvox:***@h/db"},
      {"POSTGRES://u:s3cret@h/db?Password=s3cret", "POSTGRES://u:***@h/db?Password=***"},
      {"pg+ssl://u:s3cret@h", "pg+ssl://u:***@h"},
      {"u:s3cret@h/db", "***"},
  };
  for (const auto& [dsn, masked] : cases) {
    EXPECT_EQ(storage::MaskDsn(dsn), masked) << dsn;
    EXPECT_EQ(storage::MaskDsn(dsn).find("s3cret"), std::string::npos);
  }
}

// A DSN libpq cannot read is refused with a reason that says where it went
// wrong, never with the text there, which may be the password.
TEST(PostgresStorage, AnUnreadableDsnIsRefusedWithoutItsText) {
  const struct {
    std::string dsn;
    std::string reason;
    std::vector<std::string> secrets;
  } cases[] = {
      {"postgresql://parvox:Tr0ub%dor&3@127.0.0.1/parvox",
       "invalid percent-encoded token: the text at character 21",
       {"Tr0ub", "dor&3"}},
      {"host=h password=correct horse battery",
       "missing \"=\" after the text at character 25 in connection info string",
       {"correct", "horse", "battery"}},
      {"host=h password='s3cret",
       "unterminated quoted string in connection info string",
       {"s3cret"}},
      {"host=h hunter2",
       "missing \"=\" after the text at character 8 in connection info string",
       {"hunter2"}},
      {"host=h s3cret=x", "invalid connection option the text at character 8", {}},
      {"host=h port=5432 sslmode", "missing \"=\" after \"sslmode\" in connection info string", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.dsn);
    storage::PostgresOptions options;
    options.dsn = c.dsn;
    auto refused = storage::NewPostgresStorage(options);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().Message(),
              "database unavailable: the DSN cannot be read: " + c.reason);
    for (const auto& secret : c.secrets) {
      EXPECT_EQ(refused.error().Message().find(secret), std::string::npos) << secret;
      EXPECT_EQ(storage::MaskDsn(c.dsn).find(secret), std::string::npos) << secret;
    }
  }
}

TEST(PostgresStorage, PasswordFromTheEnvironmentAndNeverInAnError) {
  auto& cluster = PostgresCluster::Shared();
  const std::string db = cluster.NewDatabase();
  ::setenv("PGPASSWORD", PostgresCluster::kPassword, 1);
  auto store = OpenStore(cluster.DsnWithoutPassword(db));
  ASSERT_NE(store, nullptr);
  EXPECT_OK(store->CreateQueue(models::NewQueue("q")));
  ::unsetenv("PGPASSWORD");

  storage::PostgresOptions wrong;
  wrong.dsn = "postgresql://postgres:not-the-password@127.0.0.1:" + std::to_string(cluster.port()) +
              "/" + db;
  auto refused = storage::NewPostgresStorage(wrong);
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(refused.error().Message().starts_with("database unavailable: "))
      << refused.error().Message();
  EXPECT_EQ(refused.error().Message().find("not-the-password"), std::string::npos);
}

TEST(PostgresStorage, SchemaIsMadeOnceWhenSeveralOpenAtOnce) {
  auto& cluster = PostgresCluster::Shared();
  const std::string dsn = cluster.Dsn(cluster.NewDatabase());
  std::vector<std::future<bool>> opens;
  for (int i = 0; i < 4; ++i) {
    opens.push_back(std::async(std::launch::async, [&] {
      storage::PostgresOptions options;
      options.dsn = dsn;
      options.pool_size = 1;
      auto store = storage::NewPostgresStorage(options);
      return store.has_value() &&
             (*store)->EnqueueMessage("q", Msg("msg-" + std::to_string(::rand()))).has_value();
    }));
  }
  for (auto& f : opens) EXPECT_TRUE(f.get());
  // Opening again changes nothing and keeps the data.
  auto again = OpenStore(dsn);
  ASSERT_NE(again, nullptr);
  EXPECT_EQ(*again->GetMessageCount("q"), 4);
}

// A row lock held elsewhere (a purge or a deletion on a node that froze
// mid-transaction) holds up only what needs it, each for at most
// lock_timeout: other queues, readiness and the statistics are served
// meanwhile, every operation on the locked queue is answered, and closing
// does not wait for the lock.
TEST(PostgresStorage, AHeldLockHoldsUpOnlyItsQueue) {
  using namespace std::chrono_literals;
  auto& cluster = PostgresCluster::Shared();
  const std::string dsn = cluster.Dsn(cluster.NewDatabase());
  storage::PostgresOptions options;
  options.dsn = dsn;
  options.pool_size = 4;
  options.lock_timeout = 1s;
  options.pool_timeout = 3s;
  auto opened = storage::NewPostgresStorage(options);
  ASSERT_TRUE(opened.has_value()) << opened.error().Message();
  auto store = std::move(*opened);
  ASSERT_OK(store->EnqueueMessage("hot", Msg("msg-0", "hot")));

  auto holder = storage::pg::Connection::Open(dsn, {});
  ASSERT_TRUE(holder.has_value());
  ASSERT_TRUE((*holder)->Exec("BEGIN; SELECT 1 FROM queues WHERE name = 'hot'::bytea FOR UPDATE"));
  constexpr int kHot = 12;
  std::atomic<int> answered{0}, refused{0};
  for (int i = 0; i < kHot; ++i) {
    store->EnqueueMessage("hot", Msg("msg-h" + std::to_string(i), "hot"), [&](storage::Status s) {
      if (!s) ++refused;
      ++answered;
    });
  }
  // Bounded so that a store that lets the lock hold everything fails here
  // instead of hanging; the lock is held far longer than these may take.
  auto others = std::async(std::launch::async, [&] {
    EXPECT_OK(store->Writable());
    EXPECT_OK(store->EnqueueMessage("cold", Msg("msg-c", "cold")));
    EXPECT_OK(store->DequeueMessage("cold"));
    EXPECT_OK(store->GetTotalMessages());
  });
  const bool served = others.wait_for(20s) == std::future_status::ready;
  EXPECT_TRUE(served) << "the other queues waited for the lock";
  for (int i = 0; i < 600 && answered < kHot; ++i) std::this_thread::sleep_for(50ms);
  EXPECT_EQ(answered.load(), kHot) << "operations on the locked queue were left waiting";
  EXPECT_EQ(refused.load(), kHot);
  // More work for the locked queue, then closing while the lock is held.
  for (int i = 0; i < kHot; ++i) {
    store->EnqueueMessage("hot", Msg("msg-x" + std::to_string(i), "hot"), [](storage::Status) {});
  }
  auto closed = std::async(std::launch::async, [&] { return store->Close(); });
  EXPECT_EQ(closed.wait_for(20s), std::future_status::ready) << "Close waited for the lock";
  (void)(*holder)->Exec("ROLLBACK");
  if (!served) others.wait();
  closed.wait();
}

// Delivery follows the order in which the database took the messages, not
// their identifiers, which begin with the producing node's clock: a node
// whose clock runs ahead does not push its messages behind everyone else's.
TEST(PostgresStorage, DeliveryFollowsTheOrderTheDatabaseTookThem) {
  auto store = FreshStore();
  ASSERT_NE(store, nullptr);
  for (const char* id : {"msg-9000", "msg-1000", "msg-5000"}) {
    ASSERT_OK(store->EnqueueMessage("q", Msg(id)));
  }
  std::vector<std::string> delivered;
  for (int i = 0; i < 3; ++i) {
    auto m = store->DequeueMessage("q");
    ASSERT_OK(m);
    delivered.push_back(m->ID);
    ASSERT_OK(store->AcknowledgeMessage("q", m->ID));
  }
  EXPECT_EQ(delivered, (std::vector<std::string>{"msg-9000", "msg-1000", "msg-5000"}));
}

// While a transaction holds back cleanup (pg_dump, a report, a replication
// slot), every delivery and acknowledgement leaves dead index entries at the
// head of the queue. A delivery starts from where this node last found the
// head, so it reads a handful of pages however many there are; from the
// start, the same query walks all of them.
TEST(PostgresStorage, TheHeadScanStepsOverWhatCleanupHasNotRemoved) {
  std::string dsn;
  auto store = FreshStore(&dsn);
  ASSERT_NE(store, nullptr);
  auto snapshot = storage::pg::Connection::Open(dsn, {});
  ASSERT_TRUE(snapshot.has_value());
  ASSERT_TRUE(
      (*snapshot)->Exec("BEGIN ISOLATION LEVEL REPEATABLE READ; SELECT count(*) FROM queues"));
  constexpr int kBatches = 60, kBatch = 100;
  for (int b = 0; b < kBatches; ++b) {
    std::vector<models::Message> batch;
    for (int i = 0; i < kBatch; ++i) batch.push_back(Msg(fmt::format("msg-{:03d}-{:03d}", b, i)));
    ASSERT_OK(Wait<void>([&](auto done) { store->EnqueueMessages("q", batch, std::move(done)); }));
    std::vector<std::string> taken;
    for (int i = 0; i < kBatch; ++i) {
      auto m = store->DequeueMessage("q");
      ASSERT_OK(m);
      taken.push_back(m->ID);
      ASSERT_OK(store->AcknowledgeMessage("q", m->ID));
    }
  }
  ASSERT_OK(store->EnqueueMessage("q", Msg("msg-last")));
  ASSERT_OK(store->DequeueMessage("q"));
  const int64_t bound = store->HeadBoundForTesting("q");
  ASSERT_GT(bound, 0);
  // The head query the store's dequeue runs, from the bound and from the
  // start.
  auto conn = storage::pg::Connection::Open(dsn, {});
  ASSERT_TRUE(conn.has_value());
  ASSERT_TRUE((*conn)->Exec("PREPARE head(bytea, int8, int8) AS " +
                            PostgresStorage::HeadQueryForTesting()));
  auto read = [&](int64_t from) -> int64_t {
    auto plan = (*conn)->Query(fmt::format(
        "EXPLAIN (ANALYZE, BUFFERS, FORMAT JSON) EXECUTE head('q'::bytea, 0, {})", from));
    if (!plan) {
      ADD_FAILURE() << plan.error().Message();
      return -1;
    }
    // "Shared Hit Blocks" and "Shared Read Blocks" of the whole plan.
    const std::string json = plan->Bytes(0, 0);
    int64_t total = 0;
    for (const char* key : {"\"Shared Hit Blocks\": ", "\"Shared Read Blocks\": "}) {
      const size_t at = json.find(key);
      if (at != std::string::npos) total += std::atoll(json.c_str() + at + std::strlen(key));
    }
    return total;
  };
  const int64_t from_bound = read(bound);
  const int64_t from_head = read(0);
  RecordProperty("buffers_from_bound", static_cast<int>(from_bound));
  RecordProperty("buffers_from_head", static_cast<int>(from_head));
  EXPECT_LE(from_bound, 20) << "from the bound";
  EXPECT_GT(from_head, 10 * from_bound) << "from the head: the dead entries are not there";
  (void)(*snapshot)->Exec("ROLLBACK");
}

// Consumers waiting on many empty queues cost the database one statement
// per recheck for all of them, not one attempt per queue, and a message
// produced into one of the queues by another node still reaches its waiter.
TEST(PostgresStorage, WaitersOnManyQueuesShareOneRecheck) {
  using namespace std::chrono_literals;
  auto& cluster = PostgresCluster::Shared();
  const std::string db = cluster.NewDatabase();
  auto store = OpenStore(cluster.Dsn(db));
  auto other = OpenStore(cluster.Dsn(db));
  ASSERT_NE(store, nullptr);
  ASSERT_NE(other, nullptr);
  auto engine = core::NewMessageEngine(*store);
  constexpr int kQueues = 200;
  std::atomic<int> answered{0};
  std::promise<base::Result<models::Message>> last;
  for (int i = 0; i < kQueues; ++i) {
    engine->ConsumeMessage("wait-" + std::to_string(i), "", "", 30s,
                           [&, i](base::Result<models::Message> m) {
                             ++answered;
                             if (i == kQueues - 1) last.set_value(std::move(m));
                           });
  }
  auto commits = [&] {
    auto conn = storage::pg::Connection::Open(cluster.Dsn(db), {});
    if (!conn) return int64_t{-1};
    auto rows = (*conn)->Query(
        "SELECT xact_commit FROM pg_stat_database WHERE datname = current_database()");
    return rows ? rows->Int(0, 0) : int64_t{-1};
  };
  // The first attempts, and their figures, settle first.
  std::this_thread::sleep_for(1500ms);
  const int64_t before = commits();
  std::this_thread::sleep_for(3s);  // about twelve rechecks
  const int64_t during = commits() - before;
  // One attempt per queue per recheck would be about 2,400 commits. The
  // server reports a backend's figures when it next commits after a pause,
  // so the first attempts' 200 may fall into the window too.
  EXPECT_LT(during, 2 * kQueues) << "each waiting queue cost a statement per recheck";
  RecordProperty("commits_in_3s_with_200_waiting_queues", static_cast<int>(during));
  EXPECT_EQ(answered.load(), 0);
  ASSERT_OK(other->EnqueueMessage("wait-" + std::to_string(kQueues - 1),
                                  Msg("msg-x", "wait-" + std::to_string(kQueues - 1))));
  // The question the rechecks ask, answered by one statement.
  auto worth = store->QueuesWithDeliverable(
      {"wait-0", "wait-" + std::to_string(kQueues - 1), std::string("\0\xff", 2)});
  ASSERT_OK(worth);
  EXPECT_EQ(*worth, std::vector<std::string>{"wait-" + std::to_string(kQueues - 1)});
  auto got = last.get_future();
  ASSERT_EQ(got.wait_for(10s), std::future_status::ready);
  auto m = got.get();
  ASSERT_OK(m);
  EXPECT_EQ(m->ID, "msg-x");
  engine->ReleaseWaiters();
  // A recheck's attempt may still be running on the store's workers and
  // calls back into the engine: the store ends them before the engine goes.
  ASSERT_OK(store->Close());
  engine.reset();
}

TEST(PostgresStorage, AnyBytesInNamesAndContent) {
  auto store = FreshStore();
  const std::string queue("q\0\xff/x", 5);
  auto m = Msg(std::string("msg-\0\x80", 6), queue);
  m.Content = std::string("\0\xc3\x28 not utf-8", 14);
  ASSERT_OK(store->EnqueueMessage(queue, m));
  auto got = store->GetMessage(queue, m.ID);
  ASSERT_OK(got);
  EXPECT_EQ(*got, m);
  EXPECT_EQ((*store->ListQueues())->front().Name, queue);
}

TEST(PostgresStorage, BatchesAreAllOrNothing) {
  auto store = FreshStore();
  ASSERT_OK(store->EnqueueMessage("q", Msg("msg-2")));
  std::vector<models::Message> refused = {Msg("msg-1"), Msg("msg-2"), Msg("msg-3")};
  EXPECT_ERR_IS(
      Wait<void>([&](auto done) { store->EnqueueMessages("q", refused, std::move(done)); }),
      ErrMessageAlreadyExists);
  std::vector<models::Message> twice = {Msg("msg-4"), Msg("msg-4")};
  EXPECT_ERR_IS(
      Wait<void>([&](auto done) { store->EnqueueMessages("new", twice, std::move(done)); }),
      ErrMessageAlreadyExists);
  EXPECT_ERR_IS(store->GetQueue("new"), ErrQueueNotFound);
  EXPECT_EQ(Ids(*store->ListMessages("q")), (std::vector<std::string>{"msg-2"}));

  std::vector<models::Message> fine = {Msg("msg-5", "b"), Msg("msg-1", "b")};
  ASSERT_OK(Wait<void>([&](auto done) { store->EnqueueMessages("b", fine, std::move(done)); }));
  EXPECT_EQ(store->GetQueue("b")->MessageCount, 2);

  auto acks = Wait<std::vector<base::Status>>([&](auto done) {
    store->AcknowledgeMessages("b", {"msg-5", "msg-9", "msg-5", "msg-2", "msg-1"}, std::move(done));
  });
  ASSERT_OK(acks);
  ASSERT_EQ(acks->size(), 5u);
  const std::vector<bool> ok = {true, false, false, false, true};
  for (size_t i = 0; i < ok.size(); ++i) {
    EXPECT_EQ((*acks)[i].has_value(), ok[i]) << i;
    if (!ok[i]) {
      EXPECT_TRUE((*acks)[i].error().Is(ErrMessageNotFound));
    }
  }
  EXPECT_EQ(store->GetQueue("b")->MessageCount, 0);
  EXPECT_EQ(store->GetQueue("q")->MessageCount, 1);
}

TEST(PostgresStorage, PurgeRedrivePagesAndCounts) {
  auto store = FreshStore();
  for (int i = 1; i <= 6; ++i)
    ASSERT_OK(store->EnqueueMessage("q", Msg("msg-" + std::to_string(i))));
  auto odd = Msg("msg-7");
  odd.Status = "acknowledged";
  ASSERT_OK(store->EnqueueMessage("q", odd));
  // msg-1 used up, msg-2 delivered once.
  for (int i = 0; i < 4; ++i) ASSERT_OK(store->DequeueMessage("q"));

  const storage::MessageStateCounts expected{7, 4, 1, 1};
  EXPECT_EQ(*store->CountMessageStates("q"), expected);
  EXPECT_ERR_IS(store->CountMessageStates("none"), ErrQueueNotFound);

  struct PageCase {
    MessageState state;
    size_t limit;
    std::string after;
    std::vector<std::string> ids;
  };
  const std::vector<PageCase> pages = {
      {MessageState::kAny, 3, "", {"msg-1", "msg-2", "msg-3"}},
      {MessageState::kAny, 3, "msg-3", {"msg-4", "msg-5", "msg-6"}},
      {MessageState::kAny, 1000, "msg-35", {"msg-4", "msg-5", "msg-6", "msg-7"}},
      {MessageState::kPending, 2, "", {"msg-3", "msg-4"}},
      {MessageState::kDelivered, 10, "", {"msg-2"}},
      {MessageState::kExhausted, 10, "", {"msg-1"}},
      {MessageState::kExhausted, 10, "msg-1", {}},
  };
  for (const auto& c : pages) {
    storage::PageRequest page{c.state, c.limit, c.after};
    EXPECT_EQ(PageIds(store->ListMessagePage("q", page)), c.ids)
        << static_cast<int>(c.state) << c.after;
  }
  EXPECT_ERR_IS(store->ListMessagePage("none", {}), ErrQueueNotFound);

  auto redrive = [&](std::string queue, std::vector<std::string> ids) {
    return Wait<int64_t>([&](auto done) { store->RedriveMessages(queue, ids, std::move(done)); });
  };
  EXPECT_EQ(*redrive("q", {"msg-2", "msg-9"}), 0);  // not exhausted, not held
  EXPECT_EQ(*redrive("q", {}), 1);
  auto back = store->GetMessage("q", "msg-1");
  ASSERT_OK(back);
  EXPECT_EQ(back->Status, "pending");
  EXPECT_EQ(back->Deliveries, 0);
  EXPECT_EQ(store->DequeueMessage("q")->ID, "msg-1");  // kept its place
  EXPECT_ERR_IS(redrive("none", {}), ErrQueueNotFound);

  auto purge = [&](std::string queue) {
    return Wait<int64_t>([&](auto done) { store->PurgeQueue(queue, std::move(done)); });
  };
  EXPECT_EQ(*purge("q"), 7);
  EXPECT_EQ(store->GetQueue("q")->MessageCount, 0);
  EXPECT_EQ(*store->CountMessageStates("q"), storage::MessageStateCounts{});
  EXPECT_ERR_IS(purge("none"), ErrQueueNotFound);
  ASSERT_OK(store->EnqueueMessage("q", Msg("msg-8")));
  EXPECT_EQ(*store->CountMessageStates("q"), (storage::MessageStateCounts{1, 1, 0, 0}));
}

// Two stores on one database stand for two server processes: consumers on
// both race for the same queue while producers add to it.
TEST(PostgresStorage, TwoStoresShareOneQueue) {
  std::string dsn;
  auto a = FreshStore(&dsn, 4);
  auto b = OpenStore(dsn, 4);
  ASSERT_NE(b, nullptr);
  constexpr int kMessages = 200;
  std::mutex mu;
  std::set<std::pair<std::string, int64_t>> seen;
  int duplicates = 0;
  std::atomic<int> acked{0};
  std::atomic<bool> produced{false};
  std::vector<std::thread> threads;
  for (int p = 0; p < 2; ++p) {
    threads.emplace_back([&, p] {
      auto& s = p == 0 ? *a : *b;
      for (int i = p; i < kMessages; i += 2) {
        char id[32];
        std::snprintf(id, sizeof id, "msg-%05d", i);
        EXPECT_OK(s.EnqueueMessage("q", Msg(id)));
      }
    });
  }
  for (int c = 0; c < 6; ++c) {
    threads.emplace_back([&, c] {
      auto& s = c % 2 == 0 ? *a : *b;
      while (acked.load() < kMessages) {
        auto m = s.DequeueMessage("q");
        if (!m) {
          if (produced.load()) std::this_thread::yield();
          continue;
        }
        {
          std::lock_guard lock(mu);
          if (!seen.emplace(m->ID, m->Deliveries).second) ++duplicates;
        }
        // Every other first delivery is left unacknowledged, to come back.
        if (m->Deliveries == 1 && (m->ID.back() - '0') % 2 == 0) continue;
        if (s.AcknowledgeMessage("q", m->ID)) ++acked;
      }
    });
  }
  threads[0].join();
  threads[1].join();
  produced = true;
  for (size_t i = 2; i < threads.size(); ++i) threads[i].join();
  EXPECT_EQ(duplicates, 0);
  EXPECT_EQ(acked.load(), kMessages);
  EXPECT_EQ(*a->GetTotalMessages(), 0);
  EXPECT_EQ(*b->CountMessageStates("q"), storage::MessageStateCounts{});
}

// A queue deleted while producers write to it goes whole: afterwards it
// holds exactly the messages produced after the deletion.
TEST(PostgresStorage, DeleteQueueIsAtomicAgainstProduce) {
  std::string dsn;
  auto store = FreshStore(&dsn, 8);
  std::atomic<bool> stop{false};
  std::atomic<int> failures{0};
  std::vector<std::thread> producers;
  for (int p = 0; p < 4; ++p) {
    producers.emplace_back([&, p] {
      for (int i = 0; !stop.load(); ++i) {
        if (!store->EnqueueMessage("q",
                                   Msg("msg-" + std::to_string(p) + "-" + std::to_string(i)))) {
          ++failures;
        }
      }
    });
  }
  for (int round = 0; round < 20; ++round) {
    auto deleted = store->DeleteQueue("q");
    if (!deleted) {
      EXPECT_TRUE(deleted.error().Is(ErrQueueNotFound)) << deleted.error().Message();
    }
  }
  stop = true;
  for (auto& t : producers) t.join();
  EXPECT_EQ(failures.load(), 0);
  auto listed = store->ListMessages("q");
  ASSERT_OK(listed);
  const int64_t held = listed->has_value() ? static_cast<int64_t>((*listed)->size()) : 0;
  EXPECT_EQ(*store->GetMessageCount("q"), held);
  EXPECT_EQ(*store->GetTotalMessages(), held);
}

TEST(PostgresStorage, NodesGoDownAndAreRemovedAfterTheGrace) {
  testing_support::ScopedClock clock;
  auto& cluster = PostgresCluster::Shared();
  storage::PostgresOptions options;
  options.dsn = cluster.Dsn(cluster.NewDatabase());
  options.pool_size = 2;
  options.node_timeout = std::chrono::seconds(15);
  options.node_grace = std::chrono::seconds(60);
  auto opened = storage::NewPostgresStorage(options);
  ASSERT_OK(opened);
  auto& store = **opened;
  auto a = models::NewNode("node-a", "10.0.0.1", "a", 9701);
  ASSERT_OK(store.AddNode(a));
  clock->Advance(10'000'000'000);
  auto b = models::NewNode("node-b", "10.0.0.2", "b", 9701);
  ASSERT_OK(store.AddNode(b));
  clock->Advance(10'000'000'000);
  EXPECT_EQ(store.GetNode("node-a")->Status, "down");
  EXPECT_EQ(store.GetNode("node-b")->Status, "active");

  ASSERT_OK(store.Heartbeat(a));  // a beats again: up
  EXPECT_EQ(store.GetNode("node-a")->Status, "active");
  clock->Advance(55'000'000'000);
  ASSERT_OK(store.Heartbeat(a));  // b is 65 s old: removed
  EXPECT_ERR_IS(store.GetNode("node-b"), storage::ErrNodeNotFound);
  ASSERT_OK(store.DeleteNode("node-a"));
  ASSERT_OK(store.Heartbeat(a));  // a live node records itself again
  auto again = store.GetNode("node-a");
  ASSERT_OK(again);
  EXPECT_EQ(again->JoinedAt, a.JoinedAt);
  EXPECT_EQ(*store.GetNodeCount(), 1);
}

TEST(PostgresStorage, SharedSecretIsTheFirstOneProposed) {
  std::string dsn;
  auto a = FreshStore(&dsn);
  auto b = OpenStore(dsn);
  EXPECT_EQ(*a->SharedSecret("jwt", "first"), "first");
  EXPECT_EQ(*b->SharedSecret("jwt", "second"), "first");
}

TEST(PostgresStorage, CallsAfterCloseFail) {
  auto store = FreshStore();
  ASSERT_OK(store->Close());
  EXPECT_ERR_TEXT(store->GetQueueCount(), "database closed");
  EXPECT_ERR_TEXT(store->EnqueueMessage("q", Msg("msg-1")), "database closed");
}

// --- Holds, delays and dead letters ---

using namespace std::chrono_literals;

storage::Result<models::Message> DequeueHeld(storage::Storage& s, const std::string& queue,
                                             std::optional<std::chrono::milliseconds> hold) {
  return Wait<models::Message>(
      [&](auto done) { s.DequeueMessage(queue, storage::DeliveryOptions{hold}, std::move(done)); });
}

storage::Result<storage::Settled> Settle(storage::Storage& s, const std::string& queue) {
  return Wait<storage::Settled>([&](auto done) { s.SettleDue(queue, std::move(done)); });
}

// The earliest instant the listener heard of, by queue.
struct HeardDue {
  std::mutex mu;
  std::map<std::string, base::Instant> earliest;
  storage::DueListener Listener() {
    return [this](std::string_view queue, base::Instant at) {
      std::lock_guard lock(mu);
      auto [it, fresh] = earliest.emplace(std::string(queue), at);
      if (!fresh && at < it->second) it->second = at;
    };
  }
  std::map<std::string, base::Instant> Get() {
    std::lock_guard lock(mu);
    return earliest;
  }
};

// A new process on the same database finds every setting, hold and delay
// as the last one left them, and its listener is told of them at once, so
// that the engine arms its timers after a restart.
TEST(PostgresStorage, SettingsHoldsAndDelaysSurviveARestart) {
  testing_support::ScopedClock clock;
  std::string dsn;
  auto store = FreshStore(&dsn);
  ASSERT_NE(store, nullptr);
  const models::QueueSettings settings{
      .Hold = 20s, .MaxDeliveries = 4, .DeadLetter = "dead", .Delay = 5s};
  auto work = models::NewQueue("work");
  work.Settings = settings;
  ASSERT_OK(store->CreateQueue(work));
  const base::Instant t0 = clock->Now();
  ASSERT_OK(store->EnqueueMessage("work", Msg("msg-delayed", "work")));
  ASSERT_OK(store->EnqueueMessage("plain", Msg("msg-held", "plain")));
  ASSERT_OK(DequeueHeld(*store, "plain", 3s));
  ASSERT_OK(store->Close());
  store.reset();

  auto again = OpenStore(dsn);
  ASSERT_NE(again, nullptr);
  EXPECT_EQ(again->GetQueue("work")->Settings, settings);
  EXPECT_EQ(again->GetQueue("plain")->Settings, models::QueueSettings{});
  auto delayed = again->GetMessage("work", "msg-delayed");
  ASSERT_OK(delayed);
  EXPECT_EQ(delayed->MaxDeliveries, 4);
  EXPECT_EQ(delayed->AvailableAt, storage::After(t0, 5s));
  EXPECT_EQ(again->GetMessage("plain", "msg-held")->AvailableAt, storage::After(t0, 3s));
  EXPECT_EQ(again->CountMessageStates("work")->delayed, 1);
  EXPECT_EQ(again->CountMessageStates("plain")->on_hold, 1);

  HeardDue heard;
  again->SetDueListener(heard.Listener());
  EXPECT_EQ(heard.Get(), (std::map<std::string, base::Instant>{{"plain", storage::After(t0, 3s)},
                                                               {"work", storage::After(t0, 5s)}}));
  EXPECT_ERR_IS(DequeueHeld(*again, "plain", std::nullopt), ErrMessageNotFound);
  clock->Advance(5'000'000'000);
  ASSERT_OK(Settle(*again, "plain"));
  ASSERT_OK(Settle(*again, "work"));
  // The queue's own hold applies to the delivery after the restart too.
  auto got = DequeueHeld(*again, "work", std::nullopt);
  ASSERT_OK(got);
  EXPECT_EQ(got->AvailableAt, storage::After(clock->Now(), 20s));
  EXPECT_EQ(heard.Get().at("work"), storage::After(t0, 5s));  // the earliest heard of
  EXPECT_EQ(DequeueHeld(*again, "plain", std::nullopt)->ID, "msg-held");
  again->SetDueListener(nullptr);
}

// A database the previous schema version made keeps its messages, their
// counts and their order of delivery; they have no hold, delay or origin,
// and their queues no settings.
TEST(PostgresStorage, ADatabaseOfThePreviousSchemaMigratesInPlace) {
  auto& cluster = PostgresCluster::Shared();
  const std::string dsn = cluster.Dsn(cluster.NewDatabase());
  {
    auto conn = storage::pg::Connection::Open(dsn, {});
    ASSERT_TRUE(conn.has_value());
    ASSERT_OK(storage::pg::MigrateTo(**conn, 3));
    // Rows as schema version 3 wrote them; msg-b was taken first.
    ASSERT_TRUE((*conn)->Exec(R"sql(
      INSERT INTO queues (name, producers, consumers, created_at, max_size)
        VALUES ('old', 1, 2, '2025-01-01T00:00:00Z', 0);
      INSERT INTO messages (id, queue, queue_field, content, created_at, status, deliveries,
                            max_deliveries, expire_at, expire_ns, last_delivered_at,
                            acknowledged_at) VALUES
        ('msg-b', 'old', 'old', 'b', '2025-01-01T00:00:00Z', 'pending', 0, 3, NULL, NULL,
         '0001-01-01T00:00:00Z', '0001-01-01T00:00:00Z'),
        ('msg-a', 'old', 'old', 'a', '2025-01-01T00:00:01Z', 'delivered', 1, 3, NULL, NULL,
         '2025-01-01T00:00:02Z', '0001-01-01T00:00:00Z'),
        ('msg-c', 'old', 'old', 'c', '2025-01-01T00:00:02Z', 'delivered', 3, 3, NULL, NULL,
         '2025-01-01T00:00:03Z', '0001-01-01T00:00:00Z'),
        ('msg-d', 'old', 'old', 'd', '2025-01-01T00:00:03Z', 'pending', 0, 3,
         '1970-01-01T00:00:01Z', 1000000000, '0001-01-01T00:00:00Z', '0001-01-01T00:00:00Z');
    )sql"));
  }
  auto store = OpenStore(dsn);
  ASSERT_NE(store, nullptr);
  {
    auto conn = storage::pg::Connection::Open(dsn, {});
    ASSERT_TRUE(conn.has_value());
    auto version = (*conn)->Query("SELECT max(version) FROM schema_version");
    ASSERT_TRUE(version.has_value());
    EXPECT_EQ(version->Int(0, 0), storage::pg::kSchemaVersion);
  }
  auto queue = store->GetQueue("old");
  ASSERT_OK(queue);
  EXPECT_EQ(queue->Settings, models::QueueSettings{});
  EXPECT_EQ(queue->MessageCount, 4);
  EXPECT_EQ(queue->Consumers, 2);
  EXPECT_EQ(*store->CountMessageStates("old"),
            (storage::MessageStateCounts{.held = 4, .pending = 2, .delivered = 1, .exhausted = 1}));
  auto listed = store->ListMessages("old");
  ASSERT_OK(listed);
  ASSERT_TRUE(listed->has_value());
  for (const auto& m : **listed) {
    EXPECT_FALSE(m.AvailableAt.has_value()) << m.ID;
    EXPECT_EQ(m.OriginQueue, "") << m.ID;
    EXPECT_EQ(m.OriginDeliveries, 0) << m.ID;
  }
  EXPECT_EQ(PageIds(store->ListMessagePage("old", {MessageState::kPending, 10, ""})),
            (std::vector<std::string>{"msg-b", "msg-d"}));
  EXPECT_EQ(PageIds(store->ListMessagePage("old", {MessageState::kExhausted, 10, ""})),
            std::vector<std::string>{"msg-c"});
  // Delivered as before: in the order the database took them, the
  // exhausted and the expired ones never, and without a hold.
  auto first = store->DequeueMessage("old");
  ASSERT_OK(first);
  EXPECT_EQ(first->ID, "msg-b");
  EXPECT_FALSE(first->AvailableAt.has_value());
  ASSERT_OK(store->AcknowledgeMessage("old", "msg-b"));
  auto second = store->DequeueMessage("old");
  ASSERT_OK(second);
  EXPECT_EQ(second->ID, "msg-a");
  EXPECT_EQ(second->Deliveries, 2);
  ASSERT_OK(store->AcknowledgeMessage("old", "msg-a"));
  EXPECT_ERR_IS(store->DequeueMessage("old"), ErrMessageNotFound);
  // A message produced now takes the default limit and waits for nothing.
  ASSERT_OK(store->EnqueueMessage("old", Msg("msg-e", "old")));
  auto fresh = store->GetMessage("old", "msg-e");
  ASSERT_OK(fresh);
  EXPECT_EQ(fresh->MaxDeliveries, models::kDefaultMaxDeliveries);
  EXPECT_FALSE(fresh->AvailableAt.has_value());
  EXPECT_EQ(store->DequeueMessage("old")->ID, "msg-e");
}

// Two processes on one database: a message held through one is not handed
// out by the other until its hold ends, and then without waiting for a
// settle; a release through one is seen by the other at once.
TEST(PostgresStorage, AHoldThroughOneNodeHoldsForEveryNode) {
  testing_support::ScopedClock clock;
  std::string dsn;
  auto a = FreshStore(&dsn);
  auto b = OpenStore(dsn);
  ASSERT_NE(b, nullptr);
  ASSERT_OK(a->EnqueueMessage("q", Msg("msg-1")));
  ASSERT_OK(a->EnqueueMessage("q", Msg("msg-2")));
  ASSERT_EQ(DequeueHeld(*a, "q", 10s)->ID, "msg-1");
  ASSERT_EQ(DequeueHeld(*b, "q", 10s)->ID, "msg-2");
  for (auto* s : {a.get(), b.get()}) {
    EXPECT_ERR_IS(DequeueHeld(*s, "q", 0ms), ErrMessageNotFound);
    EXPECT_EQ(*s->QueuesWithDeliverable({"q"}), std::vector<std::string>{});
  }
  clock->Advance(9'999'000'000);
  EXPECT_ERR_IS(DequeueHeld(*b, "q", 0ms), ErrMessageNotFound);
  clock->Advance(1'000'000);
  // Both holds ended; no settle has run anywhere.
  EXPECT_EQ(*b->QueuesWithDeliverable({"q"}), std::vector<std::string>{"q"});
  auto again = DequeueHeld(*b, "q", 5s);
  ASSERT_OK(again);
  EXPECT_EQ(again->Deliveries, 2);
  auto other = DequeueHeld(*a, "q", 5s);
  ASSERT_OK(other);
  EXPECT_NE(other->ID, again->ID);
  EXPECT_ERR_IS(DequeueHeld(*a, "q", 0ms), ErrMessageNotFound);
  // Released through b: a delivers it at once.
  ASSERT_OK(
      Wait<models::Message>([&](auto done) { b->ReleaseHold("q", other->ID, std::move(done)); }));
  EXPECT_EQ(DequeueHeld(*a, "q", 5s)->ID, other->ID);
}

// A node's head bound skips what lies before it; a message there whose
// hold ends - settled by another node, which this one does not hear of -
// is still found, once nothing past the bound is left.
TEST(PostgresStorage, AHoldThatEndsBehindTheHeadBoundIsFound) {
  testing_support::ScopedClock clock;
  std::string dsn;
  auto a = FreshStore(&dsn);
  auto b = OpenStore(dsn);
  ASSERT_NE(b, nullptr);
  for (const char* id : {"msg-1", "msg-2", "msg-3"}) ASSERT_OK(a->EnqueueMessage("q", Msg(id)));
  ASSERT_EQ(DequeueHeld(*a, "q", 1s)->ID, "msg-1");
  ASSERT_EQ(DequeueHeld(*a, "q", 0ms)->ID, "msg-2");
  ASSERT_OK(a->AcknowledgeMessage("q", "msg-2"));
  ASSERT_EQ(DequeueHeld(*a, "q", 0ms)->ID, "msg-3");
  const int64_t bound = a->HeadBoundForTesting("q");
  ASSERT_GT(bound, 0);
  clock->Advance(1'000'000'000);
  auto settled = Settle(*b, "q");
  ASSERT_OK(settled);
  EXPECT_EQ(settled->holds_ended, 1);
  EXPECT_EQ(a->HeadBoundForTesting("q"), bound);  // a heard nothing of it
  std::set<std::string> got;
  for (int i = 0; i < 2; ++i) {
    auto m = DequeueHeld(*a, "q", 1min);
    ASSERT_OK(m);
    got.insert(m->ID);
  }
  EXPECT_EQ(got, (std::set<std::string>{"msg-1", "msg-3"}));
  EXPECT_ERR_IS(DequeueHeld(*a, "q", 0ms), ErrMessageNotFound);
}

// Dead-letter moves between two queues that dead-letter into each other,
// made by deliveries, releases and settles on several threads while another
// session terminates their backends at random moments: every operation is
// answered in bounded time, and afterwards every message is in exactly one
// of the two queues, has moved as far as it was meant to, and the counts
// agree with a full listing.
TEST(PostgresStorage, DeadLetterMovesSurviveTerminatedBackends) {
  std::string dsn;
  auto store = FreshStore(&dsn, 8);
  ASSERT_NE(store, nullptr);
  for (const auto& [name, target] : {std::pair{"ping", "pong"}, std::pair{"pong", "ping"}}) {
    auto q = models::NewQueue(name);
    q.Settings = {.MaxDeliveries = 1, .DeadLetter = target};
    ASSERT_OK(store->CreateQueue(q));
  }
  constexpr int kMessages = 60;
  std::vector<models::Message> batch;
  std::set<std::string> all;
  for (int i = 0; i < kMessages; ++i) {
    batch.push_back(Msg(fmt::format("msg-{:03d}", i), i % 2 == 0 ? "ping" : "pong"));
    all.insert(batch.back().ID);
  }
  std::vector<models::Message> pings, pongs;
  for (auto& m : batch) (m.Queue == "ping" ? pings : pongs).push_back(m);
  ASSERT_OK(Wait<void>([&](auto done) { store->EnqueueMessages("ping", pings, std::move(done)); }));
  ASSERT_OK(Wait<void>([&](auto done) { store->EnqueueMessages("pong", pongs, std::move(done)); }));

  std::atomic<bool> stop{false};
  std::atomic<int64_t> longest_ms{0};
  std::atomic<int> moved{0}, released{0}, failed{0};
  auto timed = [&](auto op) {
    const auto start = std::chrono::steady_clock::now();
    auto out = op();
    const int64_t ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                           std::chrono::steady_clock::now() - start)
                           .count();
    for (int64_t seen = longest_ms.load();
         ms > seen && !longest_ms.compare_exchange_weak(seen, ms);) {
    }
    if (!out && !out.error().Is(ErrMessageNotFound)) ++failed;
    if (!out) std::this_thread::sleep_for(1ms);  // nothing there, or the database is away
    return out;
  };
  std::vector<std::thread> threads;
  for (int t = 0; t < 6; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; !stop.load(); ++i) {
        const std::string queue = (i + t) % 2 == 0 ? "ping" : "pong";
        if (t < 2) {  // each delivery without a hold is the last: it moves
          if (timed([&] { return DequeueHeld(*store, queue, 0ms); })) ++moved;
        } else if (t < 4) {  // held, then released: the release moves it
          auto m = timed([&] { return DequeueHeld(*store, queue, 100ms); });
          if (!m) continue;
          if (i % 3 == 0) std::this_thread::sleep_for(1ms);
          if (timed([&] {
                return Wait<models::Message>(
                    [&](auto done) { store->ReleaseHold(queue, m->ID, std::move(done)); });
              })) {
            ++released;
          }
        } else {  // settles move the holds that ended
          (void)timed([&] { return Settle(*store, queue); });
          std::this_thread::sleep_for(1ms);
        }
      }
    });
  }
  std::atomic<int> kills{0};
  std::thread killer([&] {
    std::mt19937 random(7);
    std::unique_ptr<storage::pg::Connection> conn;
    while (!stop.load()) {
      std::this_thread::sleep_for(std::chrono::milliseconds(40 + random() % 200));
      if (!conn) {
        auto opened = storage::pg::Connection::Open(dsn, {});
        if (!opened) continue;
        conn = std::move(*opened);
      }
      auto rows = conn->Query(
          "SELECT pg_terminate_backend(pid) FROM pg_stat_activity "
          "WHERE datname = current_database() AND pid <> pg_backend_pid() "
          "AND backend_type = 'client backend' ORDER BY random() LIMIT 1");
      if (!rows) {
        conn.reset();
      } else if (rows->size() > 0 && rows->Bool(0, 0)) {
        ++kills;
      }
    }
  });
  std::this_thread::sleep_for(4s);
  stop = true;
  for (auto& t : threads) t.join();
  killer.join();
  RecordProperty("backends_terminated", kills.load());
  RecordProperty("moves_by_delivery", moved.load());
  RecordProperty("moves_by_release", released.load());
  RecordProperty("operations_failed", failed.load());
  RecordProperty("longest_operation_ms", static_cast<int>(longest_ms.load()));
  EXPECT_GT(kills.load(), 5);
  EXPECT_GT(moved.load(), 5);
  EXPECT_GT(released.load(), 3);
  EXPECT_GT(failed.load(), 10) << "the terminations did not reach the operations";
  EXPECT_LT(longest_ms.load(), 15'000) << "an operation waited without a bound";

  // Every hold ends (the longest, 100 ms, set just before the stop); settles
  // move what is left to move. A worker whose connection was cut waits a
  // moment before it connects again.
  std::this_thread::sleep_for(250ms);
  for (const char* queue : {"ping", "pong"}) {
    auto settled = Settle(*store, queue);
    for (int i = 0; i < 100 && !settled; ++i) {
      std::this_thread::sleep_for(50ms);
      settled = Settle(*store, queue);
    }
    ASSERT_OK(settled);
  }
  std::multiset<std::string> held;
  const base::Instant now = base::Now();
  for (const char* queue : {"ping", "pong"}) {
    SCOPED_TRACE(queue);
    auto listed = store->ListMessages(queue);
    ASSERT_OK(listed);
    storage::MessageStateCounts expected;
    for (const auto& m : listed->value_or(std::vector<models::Message>{})) {
      held.insert(m.ID);
      EXPECT_EQ(m.Queue, queue);
      EXPECT_EQ(m.Status, "pending") << m.ID;
      EXPECT_EQ(m.Deliveries, 0) << m.ID;
      if (!m.OriginQueue.empty()) {  // it came from the other queue, used up
        EXPECT_EQ(m.OriginQueue, std::string(queue) == "ping" ? "pong" : "ping") << m.ID;
        EXPECT_EQ(m.OriginDeliveries, 1) << m.ID;
      }
      ++expected.held;
      storage::CountState(expected, storage::StateAt(m, now), 1);
    }
    EXPECT_EQ(*store->CountMessageStates(queue), expected);
  }
  EXPECT_EQ(held.size(), all.size()) << "a message is in both queues or in neither";
  EXPECT_EQ(std::set<std::string>(held.begin(), held.end()), all);
}

// A move into a dead-letter queue whose row another session keeps locked
// (a node frozen in the middle of a purge) waits at most lock_timeout and
// loses nothing: the release fails and leaves the message held where it
// was, a last delivery is still answered and leaves its message marked for
// the next settle (the listener hears of it), and that settle moves both
// once the lock is gone.
TEST(PostgresStorage, AMoveIntoALockedQueueWaitsBoundedAndLosesNothing) {
  testing_support::ScopedClock clock;
  auto& cluster = PostgresCluster::Shared();
  storage::PostgresOptions options;
  options.dsn = cluster.Dsn(cluster.NewDatabase());
  options.pool_size = 2;
  options.lock_timeout = 1s;
  auto opened = storage::NewPostgresStorage(options);
  ASSERT_OK(opened);
  auto& store = **opened;
  auto src = models::NewQueue("src");
  src.Settings = {.MaxDeliveries = 1, .DeadLetter = "dst"};
  ASSERT_OK(store.CreateQueue(src));
  ASSERT_OK(store.CreateQueue(models::NewQueue("dst")));
  ASSERT_OK(store.EnqueueMessage("src", Msg("msg-a", "src")));
  ASSERT_OK(store.EnqueueMessage("src", Msg("msg-b", "src")));
  ASSERT_EQ(DequeueHeld(store, "src", 10s)->ID, "msg-a");
  HeardDue heard;
  store.SetDueListener(heard.Listener());

  auto holder = storage::pg::Connection::Open(options.dsn, {});
  ASSERT_TRUE(holder.has_value());
  ASSERT_TRUE((*holder)->Exec("BEGIN; SELECT 1 FROM queues WHERE name = 'dst'::bytea FOR UPDATE"));
  const auto start = std::chrono::steady_clock::now();
  auto release =
      Wait<models::Message>([&](auto done) { store.ReleaseHold("src", "msg-a", std::move(done)); });
  EXPECT_FALSE(release.has_value());
  auto last = DequeueHeld(store, "src", 0ms);
  const auto waited = std::chrono::steady_clock::now() - start;
  ASSERT_OK(last);
  EXPECT_EQ(last->ID, "msg-b");
  EXPECT_LT(waited, 10s);
  EXPECT_EQ(heard.Get().at("src"), clock->Now());
  EXPECT_EQ(store.GetMessage("src", "msg-a")->AvailableAt, storage::After(clock->Now(), 10s));
  EXPECT_OK(store.GetMessage("src", "msg-b"));
  EXPECT_ERR_IS(store.GetMessage("dst", "msg-a"), ErrMessageNotFound);
  ASSERT_TRUE((*holder)->Exec("ROLLBACK"));

  clock->Advance(10'000'000'000);
  auto settled = Settle(store, "src");
  ASSERT_OK(settled);
  EXPECT_EQ(settled->dead_lettered, 2);
  EXPECT_EQ(Ids(*store.ListMessages("dst")), (std::vector<std::string>{"msg-a", "msg-b"}));
  EXPECT_EQ(*store.CountMessageStates("src"), storage::MessageStateCounts{});
  EXPECT_EQ(*store.CountMessageStates("dst"),
            (storage::MessageStateCounts{.held = 2, .pending = 2}));
  store.SetDueListener(nullptr);
}

// Values read back that this store never writes are refused with an
// error, not taken for something they are not.
TEST(PostgresStorage, UnreadableHoldsAndSettingsAreRefused) {
  std::string dsn;
  auto store = FreshStore(&dsn);
  ASSERT_NE(store, nullptr);
  auto conn = storage::pg::Connection::Open(dsn, {});
  ASSERT_TRUE(conn.has_value());
  const struct {
    const char* damage;
    const char* error;
  } cases[] = {
      {"UPDATE messages SET available_at = NULL, available_ns = 5, available_off = 999999",
       "stored instant is unreadable"},
      {"UPDATE messages SET available_at = 'soon', available_ns = 5",
       "stored instant is unreadable"},
      {"UPDATE queues SET hold_ms = -1", "stored queue settings are unreadable"},
      {"UPDATE queues SET max_deliveries = 1000000", "stored queue settings are unreadable"},
      {"UPDATE queues SET delay_ms = 9223372036854775807", "stored queue settings are unreadable"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.damage);
    ASSERT_OK(store->EnqueueMessage("q", Msg("msg-1")));
    ASSERT_TRUE((*conn)->Exec(c.damage));
    const bool message = std::string(c.error).find("instant") != std::string::npos;
    if (message) {
      EXPECT_ERR_TEXT(store->GetMessage("q", "msg-1"), c.error);
      EXPECT_ERR_TEXT(store->ListMessages("q"), c.error);
    } else {
      EXPECT_ERR_TEXT(store->GetQueue("q"), c.error);
      EXPECT_ERR_TEXT(Settle(*store, "q"), c.error);
      // Producing and consuming do not take them for settings.
      ASSERT_OK(store->EnqueueMessage("q", Msg("msg-2")));
      auto produced = store->GetMessage("q", "msg-2");
      ASSERT_OK(produced);
      EXPECT_EQ(produced->MaxDeliveries, models::kDefaultMaxDeliveries);
      EXPECT_FALSE(produced->AvailableAt.has_value());
      auto consumed = store->DequeueMessage("q");
      ASSERT_OK(consumed);
      EXPECT_FALSE(consumed->AvailableAt.has_value());
    }
    ASSERT_TRUE((*conn)->Exec(
        "UPDATE queues SET hold_ms = 0, max_deliveries = 0, delay_ms = 0; DELETE FROM messages"));
  }
}

// A queue whose first 100,000 messages are held: a delivery reads a few
// index pages, not every held entry, and neither a settle with nothing due
// nor the recheck of waiting consumers walks them.
TEST(PostgresStorage, HeldMessagesAtTheHeadAreNotWalked) {
  testing_support::ScopedClock clock;
  std::string dsn;
  auto store = FreshStore(&dsn);
  ASSERT_NE(store, nullptr);
  ASSERT_OK(store->CreateQueue(models::NewQueue("q")));
  auto conn = storage::pg::Connection::Open(dsn, {});
  ASSERT_TRUE(conn.has_value());
  // The mean time of a delivery: produced, taken, acknowledged; the
  // delivery alone is timed.
  int round = 0;
  auto dequeue_us = [&] {
    constexpr int kRounds = 200;
    std::chrono::steady_clock::duration spent{};
    for (int i = 0; i < kRounds; ++i, ++round) {
      const std::string id = fmt::format("msg-{:06d}", round);
      EXPECT_OK(store->EnqueueMessage("q", Msg(id, "q")));
      const auto start = std::chrono::steady_clock::now();
      auto m = store->DequeueMessage("q");
      spent += std::chrono::steady_clock::now() - start;
      EXPECT_OK(m);
      if (m) {
        EXPECT_EQ(m->ID, id);
      }
      EXPECT_OK(store->AcknowledgeMessage("q", id));
    }
    return static_cast<int>(
        std::chrono::duration_cast<std::chrono::microseconds>(spent / kRounds).count());
  };
  RecordProperty("dequeue_us_with_none_held", dequeue_us());
  // On hold until 2255, as a delivery with a hold leaves them; counted at
  // once rather than row by row.
  ASSERT_TRUE((*conn)->Exec(R"sql(
    SELECT set_config('parvox.bulk', 'on', false);
    INSERT INTO message_counts AS c (queue, slot, held, pending, delivered, exhausted, on_hold,
                                     delayed)
      VALUES ('q', 0, 100000, 0, 0, 0, 100000, 0)
      ON CONFLICT (queue, slot) DO UPDATE SET held = c.held + EXCLUDED.held,
                                              on_hold = c.on_hold + EXCLUDED.on_hold;
    INSERT INTO messages (id, queue, queue_field, content, created_at, status, deliveries,
                          max_deliveries, last_delivered_at, acknowledged_at, available_ns,
                          available_off, waiting)
      SELECT convert_to('held-' || lpad(g::text, 6, '0'), 'UTF8'), 'q', 'q', '',
             '2025-12-06T05:46:40Z', 'delivered', 1, 3, '2025-12-06T05:46:40Z',
             '0001-01-01T00:00:00Z', 9000000000000000000, 0, true
        FROM generate_series(1, 100000) g;
    SELECT set_config('parvox.bulk', 'off', false);
  )sql"));
  ASSERT_TRUE((*conn)->Exec("VACUUM ANALYZE messages"));
  ASSERT_OK(store->EnqueueMessage("q", Msg("msg-next", "q")));
  EXPECT_EQ(store->CountMessageStates("q")->on_hold, 100000);

  auto buffers = [&](const std::string& statement) -> int64_t {
    auto plan = (*conn)->Query("EXPLAIN (ANALYZE, BUFFERS, FORMAT JSON) " + statement);
    if (!plan) {
      ADD_FAILURE() << plan.error().Message();
      return -1;
    }
    const std::string json = plan->Bytes(0, 0);
    int64_t total = 0;
    for (const char* key : {"\"Shared Hit Blocks\": ", "\"Shared Read Blocks\": "}) {
      const size_t at = json.find(key);
      if (at != std::string::npos) total += std::atoll(json.c_str() + at + std::strlen(key));
    }
    return total;
  };
  const int64_t now = clock->Now().UnixNanos();
  ASSERT_TRUE((*conn)->Exec("PREPARE head(bytea, int8, int8) AS " +
                            PostgresStorage::HeadQueryForTesting()));
  // The first run also reads what planning and the first look at the
  // tables need; the second is what every delivery after it reads.
  const std::string execute = fmt::format("EXECUTE head('q'::bytea, {}, 0)", now);
  RecordProperty("head_buffers_first_run", static_cast<int>(buffers(execute)));
  const int64_t head = buffers(execute);
  RecordProperty("head_buffers_with_100000_held", static_cast<int>(head));
  EXPECT_LE(head, 20);

  ASSERT_OK(store->DeleteMessage("q", "msg-next"));
  RecordProperty("dequeue_us_with_100000_held", dequeue_us());
  auto settled = Settle(*store, "q");
  ASSERT_OK(settled);
  EXPECT_EQ(settled->holds_ended, 0);
  EXPECT_EQ(*store->QueuesWithDeliverable({"q"}), std::vector<std::string>{});

  const auto listen_start = std::chrono::steady_clock::now();
  HeardDue heard;
  store->SetDueListener(heard.Listener());
  RecordProperty("due_listener_registration_ms",
                 static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                      std::chrono::steady_clock::now() - listen_start)
                                      .count()));
  EXPECT_EQ(heard.Get().size(), 1u);
  store->SetDueListener(nullptr);
}

// Last in the file, so that a run of the whole binary restarts the shared
// cluster after the other tests.
// Connections the database closed while they sat idle (a restart) are found
// before a job is sent on them, and a job whose first statement could not
// be sent runs again on a fresh connection: after the restart no request
// fails for a connection of before it.
TEST(PostgresStorage, NoRequestFailsOnAConnectionClosedWhileIdle) {
  auto& cluster = PostgresCluster::Shared();
  auto store = FreshStore();
  ASSERT_NE(store, nullptr);
  auto burst = [&](const std::string& prefix) {
    std::vector<std::future<base::Status>> all;
    for (int i = 0; i < 16; ++i) {
      all.push_back(std::async(std::launch::async, [&, i] {
        return store->EnqueueMessage("q", Msg(prefix + std::to_string(i)));
      }));
    }
    for (auto& f : all) EXPECT_OK(f.get());
  };
  burst("msg-a");  // every connection of the pool in use once
  ASSERT_OK(store->Writable());
  cluster.Stop("fast");
  cluster.Start();
  burst("msg-b");
  EXPECT_OK(store->Writable());
  EXPECT_EQ(*store->GetMessageCount("q"), 32);
}

TEST(PostgresStorage, ReconnectsAfterTheDatabaseRestarts) {
  auto& cluster = PostgresCluster::Shared();
  std::string dsn;
  auto store = FreshStore(&dsn);
  ASSERT_OK(store->EnqueueMessage("q", Msg("msg-1")));
  cluster.Stop("immediate");  // as a crash of the database: recovery at start
  auto refused = store->EnqueueMessage("q", Msg("msg-2"));
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(refused.error().Message().starts_with("database")) << refused.error().Message();
  EXPECT_FALSE(store->GetQueue("q").has_value());
  auto not_writable = store->Writable();
  ASSERT_FALSE(not_writable.has_value());
  EXPECT_TRUE(not_writable.error().Message().starts_with("database"))
      << not_writable.error().Message();
  cluster.Start();
  base::Status produced = base::Fail("not yet");
  for (int i = 0; i < 200 && !produced; ++i) {
    produced = store->EnqueueMessage("q", Msg("msg-3"));
    if (!produced) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_OK(produced);
  EXPECT_OK(store->Writable());
  EXPECT_EQ(Ids(*store->ListMessages("q")), (std::vector<std::string>{"msg-1", "msg-3"}));
}

}  // namespace
