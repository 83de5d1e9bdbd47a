#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <future>
#include <mutex>
#include <set>
#include <thread>

#include "core/engine.h"
#include "holds_contract.h"
#include "storage/postgres/client.h"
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
