/*
 * Each checked call goes through one private gate that counts it, runs the fault set for that
 * operation, if there is one, and either yields an error or lets the call go on to the inner
 * store. An error ends the call there, so the inner store never sees a failed operation and its
 * state stays as it was. Five operations also have a blocking form here, which runs the completion
 * form and waits for its answer, so both share one gate, one fault and one count. Faults and
 * counts live in two arrays indexed by the operation's enum value. Listeners, holds, queue
 * settings, API keys, closing and threading calls skip the gate.
 */
#pragma once

// A store that stands in front of a real one and fails, or holds up, the
// operations a test chooses. Every operation not chosen goes to the inner
// store unchanged (the writing ones in their completion form, so a store that
// completes later still does). Faults are set before the threads that use the
// store start; calls are counted per operation.

#include <array>
#include <atomic>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "models/models.h"
#include "storage/storage.h"

namespace testing_support {

// One operation of the store contract; completion and blocking forms count
// as one.
enum class StoreOp {
  // The values run from 0 without gaps because they index the fault and count arrays directly. A
  // new operation must go before kCount, which sizes both arrays; placed after it, its index would
  // fall outside them.
  kCreateQueue,
  kGetQueue,
  kUpdateQueue,
  kDeleteQueue,
  kListQueues,
  kGetQueueCount,
  kEnqueueMessage,
  kEnqueueMessages,
  kDequeueMessage,
  kGetMessage,
  kAcknowledgeMessage,
  kAcknowledgeMessages,
  kRequeueMessage,
  kDeleteMessage,
  kListMessages,
  kGetMessageCount,
  kGetTotalMessages,
  kPurgeQueue,
  kRedriveMessages,
  kListMessagePage,
  kCountMessageStates,
  kAddNode,
  kGetNode,
  kUpdateNode,
  kDeleteNode,
  kListNodes,
  kGetNodeCount,
  kSaveUser,
  kGetUser,
  kListUsers,
  kDeleteUser,
  kSaveConfig,
  kGetConfig,
  kSettleDue,
  kCount,  // not an operation: how many there are
};

// Completion forms report an injected error through `done`, on the calling thread and before the
// method returns, while the other checked methods return it. A checked method that is added needs
// its own StoreOp and a check ahead of the forward, or its calls can be neither failed nor
// counted.
class FaultyStorage final : public storage::Storage {
 public:
  // Decides one call: an error fails it, nullopt lets it through. `key` is
  // the call's first name (queue, account, node; empty when it has none).
  // It may also hold the call up, to let a test race it.
  using Fault = std::function<std::optional<base::Error>(std::string_view key)>;

  // Keeps only a reference: the inner store must outlive this object, and destroying this object
  // does not close it.
  explicit FaultyStorage(storage::Storage& inner) : inner_(inner) {}

  // Every later call of `op` fails with `error`.
  void Fail(StoreOp op, base::Error error) {
    // The closure owns the error and returns a copy each time, so the same error serves any number
    // of calls until the fault is replaced or healed. The key is ignored: to fail just one queue
    // or user, use SetFault and compare the key there.
    faults_[index(op)] = [error = std::move(error)](std::string_view) { return error; };
  }
  // Replaces the earlier fault of this operation; the two are not chained. An empty function has
  // the same effect as Heal.
  void SetFault(StoreOp op, Fault fault) { faults_[index(op)] = std::move(fault); }
  // An empty function is what check reads as "no fault". The count is left alone, so Calls goes on
  // from its old value. This is a plain write with no lock, as in SetFault, so it must not overlap
  // a call of the same operation on another thread.
  void Heal(StoreOp op) { faults_[index(op)] = nullptr; }
  void HealAll() {
    for (auto& f : faults_) f = nullptr;
  }
  // Calls of `op` so far, failed ones included.
  int Calls(StoreOp op) const { return calls_[index(op)].load(); }

  // Calls made through this reference are neither failed nor counted, which lets a test prepare or
  // inspect data while faults are set.
  storage::Storage& inner() { return inner_; }

  // --- Writes in completion form ---
  void CreateQueue(const models::Queue& q, storage::Completion<void> done) override {
    // `done` is used once on either path: called here with the error, or moved on to the inner
    // store. The check has to come first, since after the move there would be no callback left to
    // report the fault to.
    if (auto e = check(StoreOp::kCreateQueue, q.Name)) return done(base::Fail(*e));
    inner_.CreateQueue(q, std::move(done));
  }
  void DeleteQueue(std::string_view n, storage::Completion<void> done) override {
    if (auto e = check(StoreOp::kDeleteQueue, n)) return done(base::Fail(*e));
    inner_.DeleteQueue(n, std::move(done));
  }
  void EnqueueMessage(std::string_view q, const models::Message& m,
                      storage::Completion<void> done) override {
    if (auto e = check(StoreOp::kEnqueueMessage, q)) return done(base::Fail(*e));
    inner_.EnqueueMessage(q, m, std::move(done));
  }
  void DequeueMessage(std::string_view q, storage::Completion<models::Message> done) override {
    if (auto e = check(StoreOp::kDequeueMessage, q)) return done(base::Fail(*e));
    inner_.DequeueMessage(q, std::move(done));
  }
  void DequeueMessage(std::string_view q, const storage::DeliveryOptions& o,
                      storage::Completion<models::Message> done) override {
    // Shares its slot with the overload without options, so one fault hits both and their calls
    // add up: one call of each makes Calls(kDequeueMessage) 2.
    if (auto e = check(StoreOp::kDequeueMessage, q)) return done(base::Fail(*e));
    inner_.DequeueMessage(q, o, std::move(done));
  }
  // Holds, settings and dead letters pass through unchecked, but for settles.
  void SetQueueSettings(std::string_view q, const models::QueueSettings& s,
                        storage::Completion<models::Queue> done) override {
    inner_.SetQueueSettings(q, s, std::move(done));
  }
  void ExtendHold(std::string_view q, std::string_view id, std::chrono::milliseconds hold,
                  storage::Completion<models::Message> done) override {
    inner_.ExtendHold(q, id, hold, std::move(done));
  }
  void ReleaseHold(std::string_view q, std::string_view id,
                   storage::Completion<models::Message> done) override {
    inner_.ReleaseHold(q, id, std::move(done));
  }
  void SettleDue(std::string_view q, storage::Completion<storage::Settled> done) override {
    // Covers only settles asked for through this object. Work the inner store starts by itself
    // does not pass this check.
    if (auto e = check(StoreOp::kSettleDue, q)) return done(base::Fail(*e));
    inner_.SettleDue(q, std::move(done));
  }
  void SetDueListener(storage::DueListener listener) override {
    // The listener is registered with the inner store itself, so its notifications do not come
    // through this object and no fault can hold them back.
    inner_.SetDueListener(std::move(listener));
  }
  void SetMoveListener(storage::MoveListener listener) override {
    inner_.SetMoveListener(std::move(listener));
  }
  void AcknowledgeMessage(std::string_view q, std::string_view id,
                          storage::Completion<void> done) override {
    if (auto e = check(StoreOp::kAcknowledgeMessage, q)) return done(base::Fail(*e));
    inner_.AcknowledgeMessage(q, id, std::move(done));
  }
  void EnqueueMessages(std::string_view q, std::vector<models::Message> ms,
                       storage::Completion<void> done) override {
    // A batch counts as one call whatever its size: three messages add 1 to kEnqueueMessages and
    // nothing to kEnqueueMessage. A fault rejects the batch as a whole, before any message reaches
    // the inner store.
    if (auto e = check(StoreOp::kEnqueueMessages, q)) return done(base::Fail(*e));
    inner_.EnqueueMessages(q, std::move(ms), std::move(done));
  }
  void AcknowledgeMessages(std::string_view q, std::vector<std::string> ids,
                           storage::Completion<std::vector<storage::Status>> done) override {
    // An injected error replaces the whole result, so the caller gets no per-id statuses. The
    // fault sees only the queue name and cannot pick out single ids.
    if (auto e = check(StoreOp::kAcknowledgeMessages, q)) return done(base::Fail(*e));
    inner_.AcknowledgeMessages(q, std::move(ids), std::move(done));
  }
  void PurgeQueue(std::string_view q, storage::Completion<int64_t> done) override {
    if (auto e = check(StoreOp::kPurgeQueue, q)) return done(base::Fail(*e));
    inner_.PurgeQueue(q, std::move(done));
  }
  void RedriveMessages(std::string_view q, std::vector<std::string> ids,
                       storage::Completion<int64_t> done) override {
    if (auto e = check(StoreOp::kRedriveMessages, q)) return done(base::Fail(*e));
    inner_.RedriveMessages(q, std::move(ids), std::move(done));
  }

  // --- Blocking forms ---
  storage::Status CreateQueue(const models::Queue& q) override {
    // Goes through this class's own completion form rather than the inner store's blocking one, so
    // the fault applies here too. Adding a check here would count each blocking call twice.
    return storage::Await<void>([&](storage::Completion<void> d) { CreateQueue(q, std::move(d)); });
  }
  storage::Status DeleteQueue(std::string_view n) override {
    return storage::Await<void>([&](storage::Completion<void> d) { DeleteQueue(n, std::move(d)); });
  }
  storage::Status EnqueueMessage(std::string_view q, const models::Message& m) override {
    return storage::Await<void>(
        [&](storage::Completion<void> d) { EnqueueMessage(q, m, std::move(d)); });
  }
  storage::Result<models::Message> DequeueMessage(std::string_view q) override {
    // The lambda passes no delivery options, so this ends in the two-argument completion form
    // above.
    return storage::Await<models::Message>(
        [&](storage::Completion<models::Message> d) { DequeueMessage(q, std::move(d)); });
  }
  storage::Status AcknowledgeMessage(std::string_view q, std::string_view id) override {
    return storage::Await<void>(
        [&](storage::Completion<void> d) { AcknowledgeMessage(q, id, std::move(d)); });
  }

  // From here on, checked operations are forwarded in their blocking form, and an injected error
  // is the return value.
  storage::Result<models::Queue> GetQueue(std::string_view n) override {
    if (auto e = check(StoreOp::kGetQueue, n)) return base::Fail(*e);
    return inner_.GetQueue(n);
  }
  storage::Status UpdateQueue(const models::Queue& q) override {
    if (auto e = check(StoreOp::kUpdateQueue, q.Name)) return base::Fail(*e);
    return inner_.UpdateQueue(q);
  }
  storage::Result<storage::List<models::Queue>> ListQueues() override {
    // There is no name to pass, so a fault gets an empty key and has to decide without one, for
    // instance by counting its own calls.
    if (auto e = check(StoreOp::kListQueues, "")) return base::Fail(*e);
    return inner_.ListQueues();
  }
  storage::Result<int64_t> GetQueueCount() override {
    if (auto e = check(StoreOp::kGetQueueCount, "")) return base::Fail(*e);
    return inner_.GetQueueCount();
  }
  storage::Result<models::Message> GetMessage(std::string_view q, std::string_view id) override {
    if (auto e = check(StoreOp::kGetMessage, q)) return base::Fail(*e);
    return inner_.GetMessage(q, id);
  }
  storage::Status RequeueMessage(std::string_view q, const models::Message& m) override {
    if (auto e = check(StoreOp::kRequeueMessage, q)) return base::Fail(*e);
    return inner_.RequeueMessage(q, m);
  }
  storage::Status DeleteMessage(std::string_view q, std::string_view id) override {
    if (auto e = check(StoreOp::kDeleteMessage, q)) return base::Fail(*e);
    return inner_.DeleteMessage(q, id);
  }
  storage::Result<storage::List<models::Message>> ListMessages(std::string_view q) override {
    if (auto e = check(StoreOp::kListMessages, q)) return base::Fail(*e);
    return inner_.ListMessages(q);
  }
  storage::Result<int64_t> GetMessageCount(std::string_view q) override {
    if (auto e = check(StoreOp::kGetMessageCount, q)) return base::Fail(*e);
    return inner_.GetMessageCount(q);
  }
  storage::Result<int64_t> GetTotalMessages() override {
    if (auto e = check(StoreOp::kGetTotalMessages, "")) return base::Fail(*e);
    return inner_.GetTotalMessages();
  }
  storage::Result<std::vector<models::Message>> ListMessagePage(
      std::string_view q, const storage::PageRequest& page) override {
    if (auto e = check(StoreOp::kListMessagePage, q)) return base::Fail(*e);
    return inner_.ListMessagePage(q, page);
  }
  storage::Result<storage::MessageStateCounts> CountMessageStates(std::string_view q) override {
    if (auto e = check(StoreOp::kCountMessageStates, q)) return base::Fail(*e);
    return inner_.CountMessageStates(q);
  }
  storage::Status AddNode(const models::Node& n) override {
    if (auto e = check(StoreOp::kAddNode, n.ID)) return base::Fail(*e);
    return inner_.AddNode(n);
  }
  storage::Result<models::Node> GetNode(std::string_view id) override {
    if (auto e = check(StoreOp::kGetNode, id)) return base::Fail(*e);
    return inner_.GetNode(id);
  }
  storage::Status UpdateNode(const models::Node& n) override {
    if (auto e = check(StoreOp::kUpdateNode, n.ID)) return base::Fail(*e);
    return inner_.UpdateNode(n);
  }
  storage::Status DeleteNode(std::string_view id) override {
    if (auto e = check(StoreOp::kDeleteNode, id)) return base::Fail(*e);
    return inner_.DeleteNode(id);
  }
  storage::Result<storage::List<models::Node>> ListNodes() override {
    if (auto e = check(StoreOp::kListNodes, "")) return base::Fail(*e);
    return inner_.ListNodes();
  }
  storage::Result<int64_t> GetNodeCount() override {
    if (auto e = check(StoreOp::kGetNodeCount, "")) return base::Fail(*e);
    return inner_.GetNodeCount();
  }
  storage::Status SaveUser(const models::User& u) override {
    if (auto e = check(StoreOp::kSaveUser, u.Username)) return base::Fail(*e);
    return inner_.SaveUser(u);
  }
  storage::Result<models::User> GetUser(std::string_view n) override {
    if (auto e = check(StoreOp::kGetUser, n)) return base::Fail(*e);
    return inner_.GetUser(n);
  }
  storage::Result<storage::List<models::User>> ListUsers() override {
    if (auto e = check(StoreOp::kListUsers, "")) return base::Fail(*e);
    return inner_.ListUsers();
  }
  storage::Status DeleteUser(std::string_view n) override {
    if (auto e = check(StoreOp::kDeleteUser, n)) return base::Fail(*e);
    return inner_.DeleteUser(n);
  }
  // API keys pass straight through: no fault is injected there.
  storage::Status AddApiKey(const storage::ApiKeyRecord& k) override { return inner_.AddApiKey(k); }
  // The API key methods have no StoreOp, so their calls do not show up in Calls either.
  storage::Result<storage::ApiKeyRecord> FindApiKey(std::string_view h) override {
    return inner_.FindApiKey(h);
  }
  storage::Result<std::vector<storage::ApiKeyRecord>> ListApiKeys() override {
    return inner_.ListApiKeys();
  }
  storage::Status TouchApiKey(std::string_view n, base::Instant at) override {
    return inner_.TouchApiKey(n, at);
  }
  storage::Status DeleteApiKey(std::string_view n) override { return inner_.DeleteApiKey(n); }
  storage::Status SaveConfig(const models::Config& c) override {
    if (auto e = check(StoreOp::kSaveConfig, "")) return base::Fail(*e);
    return inner_.SaveConfig(c);
  }
  storage::Result<models::Config> GetConfig() override {
    if (auto e = check(StoreOp::kGetConfig, "")) return base::Fail(*e);
    return inner_.GetConfig();
  }
  // Closing is never failed: the inner store is the test's to close.
  storage::Status Close() override { return inner_.Close(); }
  // The inner store's threading, so a server over this one runs its routes
  // and syncs its turns as it would over the inner store.
  void RunTurnsOnThisThread() override { inner_.RunTurnsOnThisThread(); }
  void SyncTurn() override { inner_.SyncTurn(); }
  // Gives the inner store's answer even when a fault is set. A fault that waits does so inside
  // check, on the caller's thread, and so holds up even a completion-form call.
  bool CompletesWithoutBlocking() const override { return inner_.CompletesWithoutBlocking(); }

 private:
  // Valid for real operations only: kCount itself would give an index one past the end of both
  // arrays.
  static constexpr std::size_t index(StoreOp op) { return static_cast<std::size_t>(op); }

  std::optional<base::Error> check(StoreOp op, std::string_view key) {
    // Counted before the fault runs, so a call that a fault is holding up already shows in Calls.
    // A test can wait for the count to rise and know that the call has arrived.
    calls_[index(op)].fetch_add(1);
    // Taken by reference, not copied, so state kept inside the function, such as a countdown of
    // failures, carries over from call to call. Threads calling the same operation run the same
    // function object at once, so such state needs its own synchronization.
    const Fault& fault = faults_[index(op)];
    return fault ? fault(key) : std::nullopt;
  }

  storage::Storage& inner_;
  // Not guarded by a lock, unlike the atomic counts below, hence the rule that faults are set
  // before the threads start. All slots start empty, so a new object lets everything through.
  std::array<Fault, static_cast<std::size_t>(StoreOp::kCount)> faults_;
  std::array<std::atomic<int>, static_cast<std::size_t>(StoreOp::kCount)> calls_{};
};

}  // namespace testing_support
