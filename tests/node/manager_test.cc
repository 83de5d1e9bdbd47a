#include "node/manager.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "support/fake_clock.h"
#include "support/matchers.h"
#include "support/stores.h"

namespace {

using base::Instant;
using storage::ErrNodeNotFound;

// The stores the registry runs against; each makes a fresh, empty store.
using testing_support::Stores;

std::vector<std::string> Ids(const storage::List<models::Node>& list) {
  std::vector<std::string> ids;
  if (list) {
    for (const auto& n : *list) ids.push_back(n.ID);
  }
  std::sort(ids.begin(), ids.end());
  return ids;
}

template <typename Store>
class ManagerTest : public testing::Test {
 protected:
  void TearDown() override { (void)store_->Close(); }

  testing_support::ScopedClock clock_{Instant::FromUnix(1'765'000'000, 0)};
  std::unique_ptr<storage::Storage> store_ = Store::Make();
  node::Manager registry_ = node::NewManager(*store_);
};

TYPED_TEST_SUITE(ManagerTest, Stores);

TYPED_TEST(ManagerTest, RegisteredLocalNodeIsTheOnlyRecordOfAFreshStore) {
  auto local = models::NewNode("node-abcdEFGH", "0.0.0.0", "0.0.0.0", 9701);
  ASSERT_OK(this->registry_.RegisterNode(local));
  auto nodes = this->registry_.ListNodes();
  ASSERT_OK(nodes);
  ASSERT_TRUE(nodes->has_value());
  ASSERT_EQ((*nodes)->size(), 1u);
  const auto& n = (**nodes)[0];
  EXPECT_EQ(n, local);
  EXPECT_EQ(n.Status, "active");
  EXPECT_EQ(n.LastHeartbeat, n.JoinedAt);
  EXPECT_EQ(*this->registry_.GetNode("node-abcdEFGH"), local);
}

TYPED_TEST(ManagerTest, OperationsAnswerAsTheStoreDoes) {
  // Registering an ID again behaves as the store's AddNode: no check first.
  auto first = models::NewNode("node-1", "a", "a", 1);
  auto again = models::NewNode("node-1", "b", "b", 2);
  ASSERT_OK(this->registry_.RegisterNode(first));
  ASSERT_OK(this->registry_.RegisterNode(again));
  ASSERT_OK(this->registry_.RegisterNode(models::NewNode("node-2", "c", "c", 3)));
  EXPECT_EQ(*this->registry_.GetNode("node-1"), *this->store_->GetNode("node-1"));
  EXPECT_EQ(Ids(*this->registry_.ListNodes()), Ids(*this->store_->ListNodes()));
  EXPECT_EQ(Ids(*this->registry_.ListNodes()), (std::vector<std::string>{"node-1", "node-2"}));

  ASSERT_OK(this->registry_.DeleteNode("node-1"));
  ASSERT_OK(this->registry_.DeleteNode("node-2"));
  EXPECT_ERR_IS(this->registry_.DeleteNode("node-1"), ErrNodeNotFound);
  EXPECT_ERR_IS(this->registry_.GetNode("node-1"), ErrNodeNotFound);
  // Emptied: the list comes back in whatever form the store gives.
  auto mine = this->registry_.ListNodes();
  auto theirs = this->store_->ListNodes();
  ASSERT_OK(mine);
  ASSERT_OK(theirs);
  EXPECT_EQ(*mine, *theirs);
  EXPECT_TRUE(Ids(*mine).empty());
}

TYPED_TEST(ManagerTest, UpdateHeartbeatMovesOnlyTheHeartbeat) {
  auto n = models::NewNode("node-1", "h", "h", 9701);
  ASSERT_OK(this->registry_.RegisterNode(n));
  this->clock_->Advance(5'000'000'000);
  ASSERT_OK(this->registry_.UpdateHeartbeat("node-1"));
  auto stored = *this->registry_.GetNode("node-1");
  EXPECT_EQ(stored.LastHeartbeat, base::Now());
  stored.LastHeartbeat = n.LastHeartbeat;
  EXPECT_EQ(stored, n);
  EXPECT_ERR_IS(this->registry_.UpdateHeartbeat("node-9"), ErrNodeNotFound);
}

// What a node publishes under the reserved keys stays in its record but is
// left out wherever the registry shows it, so the listing reads as before.
TYPED_TEST(ManagerTest, ReservedMetadataIsLeftOutOfWhatTheRegistryShows) {
  const auto plain = models::NewNode("node-1", "h", "h", 9701);
  auto published = plain;
  published.Metadata = {{"parvox.produced", "12"}, {"parvox.delivered", "3"}};
  ASSERT_OK(this->registry_.RegisterNode(published));
  EXPECT_EQ(this->store_->GetNode("node-1")->Metadata, published.Metadata);
  EXPECT_EQ(*this->registry_.GetNode("node-1"), plain);
  auto listed = this->registry_.ListNodes();
  ASSERT_OK(listed);
  ASSERT_TRUE(listed->has_value());
  ASSERT_EQ((*listed)->size(), 1u);
  EXPECT_EQ((**listed)[0], plain);
  base::JsonWriter shown, before;
  models::WriteJson(shown, (**listed)[0]);
  models::WriteJson(before, plain);
  EXPECT_EQ(*std::move(shown).Finish(), *std::move(before).Finish());

  // Other metadata is shown as it is.
  published.Metadata["zone"] = "eu";
  ASSERT_OK(this->registry_.RegisterNode(published));
  EXPECT_EQ(this->registry_.GetNode("node-1")->Metadata,
            (std::map<std::string, std::string>{{"zone", "eu"}}));
}

// A process's heartbeat keeps its own record active; a record nobody beats
// for (an earlier run of the process, a node that is gone) is listed as
// down after the timeout and removed after the grace.
TYPED_TEST(ManagerTest, SilentRecordsShowDownAndGoWhileTheLocalNodeKeepsBeating) {
  using std::chrono::seconds;
  this->registry_.SetNodeTimeout(seconds(15));
  ASSERT_OK(this->registry_.RegisterNode(models::NewNode("earlier-run", "h", "h", 9700)));
  node::Heartbeat beat(*this->store_, models::NewNode("this-run", "h", "h", 9700),
                       std::chrono::hours(1), seconds(300));
  ASSERT_OK(beat.Beat());
  auto status = [&](const std::string& id) -> std::string {
    auto nodes = this->registry_.ListNodes();
    if (!nodes || !*nodes) return "<none>";
    for (const auto& n : **nodes) {
      if (n.ID == id) return n.Status;
    }
    return "<gone>";
  };
  EXPECT_EQ(status("earlier-run"), "active");
  this->clock_->Advance(16'000'000'000);
  ASSERT_OK(beat.Beat());
  EXPECT_EQ(status("earlier-run"), "down");
  EXPECT_EQ(status("this-run"), "active");
  // The record itself is not rewritten.
  EXPECT_EQ(this->registry_.GetNode("earlier-run")->Status, "active");
  this->clock_->Advance(300'000'000'000);
  ASSERT_OK(beat.Beat());
  EXPECT_EQ(status("earlier-run"), "<gone>");
  EXPECT_EQ(status("this-run"), "active");
  // A deleted local record comes back with the next beat.
  ASSERT_OK(this->registry_.DeleteNode("this-run"));
  ASSERT_OK(beat.Beat());
  EXPECT_EQ(status("this-run"), "active");
}

}  // namespace
