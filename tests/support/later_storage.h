/*
 * Wraps another store so that a test decides when the callers of its writes hear the outcome,
 * apart from when the writes take effect. A call in completion form runs on the inner store first;
 * Later() then pairs its result with the callback in queue_, and Run() on thread_ pops the pairs
 * and calls them one at a time. mu_ guards the queue, the flags and writable_, and is free while a
 * callback runs, so a callback may use the store again. A test typically calls Hold(), issues
 * writes, looks at Waiting(), and ends with Release() or Drain().
 */
#pragma once

// A store whose writing operations complete later, on a thread of its own,
// the way the key-value store completes them after its log sync: each write
// is made at once on the calling thread, and its completion is queued for the
// delivery thread, which hands completions out in order while the store is
// not held. Every other operation goes straight to the wrapped store.

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <utility>

#include "storage/storage.h"

namespace testing_support {

// The inner store is called before mu_ is taken. When several threads write at once, completions
// therefore follow the order in which results reached the queue, which can differ from the order
// in which the inner store applied the writes.
class LaterStorage final : public storage::Storage {
 public:
  // `inner` is borrowed and must outlive this store.
  explicit LaterStorage(storage::Storage& inner) : inner_(inner), thread_([this] { Run(); }) {}
  // Delivers what is still queued, held or not, then ends the thread.
  ~LaterStorage() override {
    {
      // The flag changes under mu_ so that the delivery thread cannot test its wait condition,
      // miss the change and then sleep through the notification.
      std::lock_guard lock(mu_);
      stopping_ = true;
    }
    cv_.notify_all();
    // Blocks until the last queued callback has returned, while all members are still alive. The
    // store must not be destroyed from one of its own callbacks, since a thread cannot join
    // itself.
    thread_.join();
  }
  LaterStorage(const LaterStorage&) = delete;
  LaterStorage& operator=(const LaterStorage&) = delete;

  // While held, completions wait in the queue.
  void Hold() {
    std::lock_guard lock(mu_);
    // A completion already taken off the queue still runs to its end; Hold() does not wait for it.
    held_ = true;
  }
  void Release() {
    {
      std::lock_guard lock(mu_);
      held_ = false;
    }
    // Notified after the lock is dropped, so the woken thread can take mu_ at once.
    cv_.notify_all();
  }
  // Completions queued and not yet handed out.
  size_t Waiting() {
    // The completion now being run has already left the queue, so zero does not mean that all of
    // them have returned. Drain() waits for that as well.
    std::lock_guard lock(mu_);
    return queue_.size();
  }
  // Lets a test compare the thread a callback ran on with this one.
  std::thread::id DeliveryThread() const { return thread_.get_id(); }
  // Releases the store and waits until every queued completion has returned.
  void Drain() {
    // The store stays released afterwards; a test that wants to hold again must call Hold() anew.
    Release();
    std::unique_lock lock(mu_);
    // Both conditions are needed: the last completion leaves the queue before it runs, and
    // delivering_ covers that gap. Called from inside a callback this would wait for ever, because
    // delivering_ stays true until that callback returns.
    idle_cv_.wait(lock, [&] { return queue_.empty() && !delivering_; });
  }

  // --- Writing operations in completion form ---
  void CreateQueue(const models::Queue& q, storage::Completion<void> done) override {
    // The status form of the inner call is evaluated as an argument, so the write is done before
    // Later() queues anything, even while the store is held.
    Later(std::move(done), inner_.CreateQueue(q));
  }
  void DeleteQueue(std::string_view name, storage::Completion<void> done) override {
    Later(std::move(done), inner_.DeleteQueue(name));
  }
  void EnqueueMessage(std::string_view q, const models::Message& m,
                      storage::Completion<void> done) override {
    Later(std::move(done), inner_.EnqueueMessage(q, m));
  }
  void DequeueMessage(std::string_view q, storage::Completion<models::Message> done) override {
    Later(std::move(done), inner_.DequeueMessage(q));
  }
  void DequeueMessage(std::string_view q, const storage::DeliveryOptions& o,
                      storage::Completion<models::Message> done) override {
    // Await gives the lambda a completion to pass to the inner store and yields the result it
    // received, which is then queued like that of a status call.
    Later(std::move(done), storage::Await<models::Message>(
                               [&](auto inner) { inner_.DequeueMessage(q, o, std::move(inner)); }));
  }
  void SetQueueSettings(std::string_view q, const models::QueueSettings& s,
                        storage::Completion<models::Queue> done) override {
    Later(std::move(done), storage::Await<models::Queue>([&](auto inner) {
            inner_.SetQueueSettings(q, s, std::move(inner));
          }));
  }
  void ExtendHold(std::string_view q, std::string_view id, std::chrono::milliseconds hold,
                  storage::Completion<models::Message> done) override {
    Later(std::move(done), storage::Await<models::Message>([&](auto inner) {
            inner_.ExtendHold(q, id, hold, std::move(inner));
          }));
  }
  void ReleaseHold(std::string_view q, std::string_view id,
                   storage::Completion<models::Message> done) override {
    Later(std::move(done), storage::Await<models::Message>(
                               [&](auto inner) { inner_.ReleaseHold(q, id, std::move(inner)); }));
  }
  void SettleDue(std::string_view q, storage::Completion<storage::Settled> done) override {
    Later(std::move(done), storage::Await<storage::Settled>(
                               [&](auto inner) { inner_.SettleDue(q, std::move(inner)); }));
  }
  void SetDueListener(storage::DueListener listener) override {
    // The listener goes to the inner store itself, so its calls do not pass through queue_ and
    // Hold() does not delay them.
    inner_.SetDueListener(std::move(listener));
  }
  void SetMoveListener(storage::MoveListener listener) override {
    inner_.SetMoveListener(std::move(listener));
  }
  void AcknowledgeMessage(std::string_view q, std::string_view id,
                          storage::Completion<void> done) override {
    Later(std::move(done), inner_.AcknowledgeMessage(q, id));
  }

  void EnqueueMessages(std::string_view q, std::vector<models::Message> ms,
                       storage::Completion<void> done) override {
    Later(std::move(done), storage::Await<void>([&](storage::Completion<void> d) {
            // ms is moved out inside the lambda, so the lambda is good for one call.
            inner_.EnqueueMessages(q, std::move(ms), std::move(d));
          }));
  }
  void AcknowledgeMessages(std::string_view q, std::vector<std::string> ids,
                           storage::Completion<std::vector<storage::Status>> done) override {
    // The statuses of the batch travel in one completion, so Waiting() counts the batch as one
    // whatever the number of ids.
    Later(std::move(done), storage::Await<std::vector<storage::Status>>(
                               [&](storage::Completion<std::vector<storage::Status>> d) {
                                 inner_.AcknowledgeMessages(q, std::move(ids), std::move(d));
                               }));
  }

  // --- Everything else, straight through ---
  storage::Status CreateQueue(const models::Queue& q) override { return inner_.CreateQueue(q); }
  // Reads see a write as soon as the inner store has it, even while its completion still waits in
  // the queue.
  storage::Result<models::Queue> GetQueue(std::string_view n) override {
    return inner_.GetQueue(n);
  }
  storage::Status UpdateQueue(const models::Queue& q) override { return inner_.UpdateQueue(q); }
  storage::Status DeleteQueue(std::string_view n) override { return inner_.DeleteQueue(n); }
  storage::Result<storage::List<models::Queue>> ListQueues() override {
    return inner_.ListQueues();
  }
  storage::Result<int64_t> GetQueueCount() override { return inner_.GetQueueCount(); }
  // The status form is not queued: Hold() does not delay it and Waiting() does not count it.
  storage::Status EnqueueMessage(std::string_view q, const models::Message& m) override {
    return inner_.EnqueueMessage(q, m);
  }
  storage::Result<models::Message> DequeueMessage(std::string_view q) override {
    return inner_.DequeueMessage(q);
  }
  storage::Result<models::Message> GetMessage(std::string_view q, std::string_view id) override {
    return inner_.GetMessage(q, id);
  }
  storage::Status AcknowledgeMessage(std::string_view q, std::string_view id) override {
    return inner_.AcknowledgeMessage(q, id);
  }
  storage::Status RequeueMessage(std::string_view q, const models::Message& m) override {
    return inner_.RequeueMessage(q, m);
  }
  storage::Status DeleteMessage(std::string_view q, std::string_view id) override {
    return inner_.DeleteMessage(q, id);
  }
  storage::Result<storage::List<models::Message>> ListMessages(std::string_view q) override {
    return inner_.ListMessages(q);
  }
  storage::Result<int64_t> GetMessageCount(std::string_view q) override {
    return inner_.GetMessageCount(q);
  }
  storage::Result<int64_t> GetTotalMessages() override { return inner_.GetTotalMessages(); }
  storage::Status AddNode(const models::Node& n) override { return inner_.AddNode(n); }
  storage::Result<models::Node> GetNode(std::string_view id) override { return inner_.GetNode(id); }
  storage::Status UpdateNode(const models::Node& n) override { return inner_.UpdateNode(n); }
  storage::Status DeleteNode(std::string_view id) override { return inner_.DeleteNode(id); }
  storage::Result<storage::List<models::Node>> ListNodes() override { return inner_.ListNodes(); }
  storage::Result<int64_t> GetNodeCount() override { return inner_.GetNodeCount(); }
  storage::Status SaveUser(const models::User& u) override { return inner_.SaveUser(u); }
  storage::Result<models::User> GetUser(std::string_view n) override { return inner_.GetUser(n); }
  storage::Result<storage::List<models::User>> ListUsers() override { return inner_.ListUsers(); }
  storage::Status DeleteUser(std::string_view n) override { return inner_.DeleteUser(n); }
  storage::Status AddApiKey(const storage::ApiKeyRecord& k) override { return inner_.AddApiKey(k); }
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
  storage::Status SaveConfig(const models::Config& c) override { return inner_.SaveConfig(c); }
  storage::Result<models::Config> GetConfig() override { return inner_.GetConfig(); }
  // Closes the inner store only. The delivery thread keeps running and still hands out what is
  // queued.
  storage::Status Close() override { return inner_.Close(); }
  // The probe's answer: set by the test (default: writable).
  storage::Status Writable() override {
    // The inner store is not asked, and the writing operations do not look at this value, so a
    // test can change the answer without stopping writes.
    std::lock_guard lock(mu_);
    return writable_;
  }
  void SetWritable(storage::Status writable) {
    std::lock_guard lock(mu_);
    writable_ = std::move(writable);
  }

  // --- Queue tools: the writing two complete later ---
  void PurgeQueue(std::string_view q, storage::Completion<int64_t> done) override {
    // The count is settled before it is queued, so messages enqueued while the completion waits
    // are not part of it.
    Later(std::move(done), storage::Await<int64_t>([&](storage::Completion<int64_t> inner) {
            inner_.PurgeQueue(q, std::move(inner));
          }));
  }
  void RedriveMessages(std::string_view q, std::vector<std::string> ids,
                       storage::Completion<int64_t> done) override {
    Later(std::move(done), storage::Await<int64_t>([&](storage::Completion<int64_t> inner) {
            inner_.RedriveMessages(q, std::move(ids), std::move(inner));
          }));
  }
  storage::Result<std::vector<models::Message>> ListMessagePage(
      std::string_view q, const storage::PageRequest& page) override {
    return inner_.ListMessagePage(q, page);
  }
  storage::Result<storage::MessageStateCounts> CountMessageStates(std::string_view q) override {
    return inner_.CountMessageStates(q);
  }

 private:
  // Takes the callback and the result by value; the entry keeps nothing else, so the string views
  // of the original call need not live until delivery.
  template <typename T>
  void Later(storage::Completion<T> done, base::Result<T> result) {
    {
      std::lock_guard lock(mu_);
      // mutable lets the entry move its result into the callback, which is why an entry can run
      // only once.
      queue_.push_back([done = std::move(done), result = std::move(result)]() mutable {
        done(std::move(result));
      });
    }
    cv_.notify_all();
  }

  void Run() {
    std::unique_lock lock(mu_);
    while (true) {
      // Stopping overrides a hold: with two completions queued, held_ and stopping_ both true, the
      // wait ends at once and both are delivered.
      cv_.wait(lock, [&] { return stopping_ || (!held_ && !queue_.empty()); });
      // An empty queue gets past the wait only when stopping_ is set, since the other branch
      // requires an entry.
      if (queue_.empty()) return;  // stopping with nothing left
      auto next = std::move(queue_.front());
      queue_.pop_front();
      // Set before the lock is released, so Drain() cannot see an empty queue and take it for an
      // idle store.
      delivering_ = true;
      lock.unlock();
      // Runs without mu_, so the callback may write again and have that completion queued behind
      // the others. An exception leaving it would terminate the process.
      next();
      lock.lock();
      delivering_ = false;
      // next is destroyed at the end of this pass with mu_ still held, so whatever the callback
      // captured is gone before Drain() can return.
      idle_cv_.notify_all();
    }
  }

  storage::Storage& inner_;
  std::mutex mu_;
  // cv_ wakes the delivery thread, idle_cv_ wakes callers of Drain().
  std::condition_variable cv_;
  std::condition_variable idle_cv_;
  // std::function would require copyable captures; this type also accepts completions that can
  // only be moved.
  std::deque<std::move_only_function<void()>> queue_;
  bool held_ = false;
  bool delivering_ = false;
  bool stopping_ = false;
  storage::Status writable_;
  std::thread thread_;  // last: it starts once everything above is made
};

}  // namespace testing_support
