// Messages: produce, consume, acknowledge, holds, and their batches.
#include "api/handlers.h"

namespace api {

// --- Messages and queues ---
//
// The handlers that write to the store defer their answer: the store
// completes the write (for the key-value store once its log is synced) on a
// thread of its own, and the answer is built and sent on the connection's
// I/O thread. No thread waits for the sync.

void Server::Impl::handleProduce(Context& ctx) {
  // These strings outlive the field reads because ReadFields writes through the pointers. An
  // optional field the body leaves out stays an empty string and is passed on as such.
  std::string queue, message, producer, delay;
  // A false return ends the handler with nothing sent from here, so the refusal has to come from
  // ReadFields itself. NamesOk and ReadDelay below follow the same contract.
  if (!ReadFields(ctx, {{"Queue", "queue", true, &queue},
                        {"Message", "message", true, &message},
                        {"Producer", "producer", false, &producer},
                        {"Delay", "delay", false, &delay}})) {
    return;
  }
  if (!NamesOk(ctx, {{"queue name", queue}, {"producer name", producer}})) return;
  core::ProduceOptions options;
  if (!ReadDelay(ctx, delay, options)) return;
  // Taken while the request is at hand and kept as a string of its own, since the write finishes
  // after this handler has returned.
  const std::string client = http::ClientIP(ctx.request());
  // The queue name is copied into the completion, not moved, because the same call also passes it
  // as an argument and the order in which arguments are evaluated is not fixed.
  engine.ProduceMessage(
      queue, std::move(message), producer, client, options,
      [answer = ctx.Defer(), queue](base::Result<std::string> id) mutable {
        // The inner function runs later on the I/O thread, so it takes ownership of the result and
        // the name instead of referring to the completion's captures.
        answer.Complete([id = std::move(id), queue = std::move(queue)](Context& c) {
          if (!id) return Fail(c, 500, id.error());
          base::JsonWriter w;
          w.BeginObject().Key("message_id").String(*id).Key("queue").String(queue).EndObject();
          OkData(c, std::move(w));
        });
      });
}

// Every check that can refuse the request comes before ctx.Defer(), while the handler can still
// answer through ctx directly.
void Server::Impl::handleConsume(Context& ctx) {
  const std::string queue = ctx.Query("queue");
  const std::string consumer = ctx.Query("consumer");
  if (queue.empty()) return Fail(ctx, 400, "queue parameter is required");
  if (!NamesOk(ctx, {{"queue name", queue}, {"consumer name", consumer}})) return;
  const auto wait = ReadWait(ctx);
  if (!wait) return Fail(ctx, 400, wait.error().Message());
  storage::DeliveryOptions delivery;
  // Without the parameter delivery.hold keeps its default. An explicit "0s" is within range and is
  // passed on as a zero hold.
  if (auto hold = ctx.GetQuery("hold")) {
    auto read = ReadHoldDuration("hold parameter", *hold, models::kMaxHold);
    if (!read) return Fail(ctx, 400, read.error().Message());
    delivery.hold = *read;
  }
  // One completion serves both calls below, and exactly one of them receives it, since it owns the
  // deferred answer and is moved in.
  auto respond = [answer = ctx.Defer()](base::Result<models::Message> message) mutable {
    answer.Complete([message = std::move(message)](Context& c) {
      // An error that NotFound recognises becomes the plain "no message available" answer; any
      // other error goes to FailStore, so a failing store is not mistaken for an empty queue.
      if (!message) {
        if (!NotFound(message.error())) return FailStore(c, message.error());
        return Fail(c, 404, "no message available");
      }
      base::JsonWriter w;
      w.BeginObject().Key("message");
      models::WriteJson(w, *message);
      w.EndObject();
      OkData(c, std::move(w));
    });
  };
  // A zero wait takes the overload without a wait and ends here: there is no ticket, hence nothing
  // to cancel.
  if (*wait == std::chrono::nanoseconds::zero()) {
    return engine.ConsumeMessage(queue, consumer, http::ClientIP(ctx.request()), delivery,
                                 std::move(respond));
  }
  // A waiting consume holds no thread; a client that leaves takes its wait
  // with it.
  const uint64_t ticket = engine.ConsumeMessage(queue, consumer, http::ClientIP(ctx.request()),
                                                *wait, delivery, std::move(respond));
  // Ticket 0 stands for no wait to cancel, so no handler is registered for it. The handler
  // captures this, so the server object must still exist when a client leaves.
  if (ticket != 0) ctx.OnClientGone([this, ticket] { engine.CancelWait(ticket); });
}

void Server::Impl::handleAck(Context& ctx) {
  std::string queue, message_id, consumer;
  if (!ReadFields(ctx, {{"Queue", "queue", true, &queue},
                        {"MessageID", "message_id", true, &message_id},
                        {"Consumer", "consumer", false, &consumer}})) {
    return;
  }
  if (!NamesOk(ctx, {{"queue name", queue}, {"consumer name", consumer}})) return;
  // The identifier goes to the engine unchecked by NamesOk, which sees only the queue and consumer
  // names. The outcome is written by the completion from AnswerStatus.
  engine.AcknowledgeMessage(queue, message_id, consumer, AnswerStatus(ctx.Defer()));
}

namespace {

// A completion that answers a hold's extension or release with the message
// as it now is, 404 when it is not on hold in that queue, 503 when the store
// fails.
storage::Completion<models::Message> AnswerHeld(http::Deferred answer) {
  // Shared by handleExtendHold and handleReleaseHold. The function is mutable because it moves its
  // result on and completes the answer it owns, so it is meant to be called once.
  return [answer = std::move(answer)](base::Result<models::Message> message) mutable {
    answer.Complete([message = std::move(message)](Context& c) {
      if (!message) {
        if (!NotFound(message.error())) return FailStore(c, message.error());
        return Fail(c, 404, "message not on hold in this queue");
      }
      base::JsonWriter w;
      w.BeginObject().Key("message");
      models::WriteJson(w, *message);
      w.EndObject();
      OkData(c, std::move(w));
    });
  };
}

}  // namespace

// Unlike in handleConsume, the hold is required here, and no consumer is read: the message is
// addressed by queue and identifier alone.
void Server::Impl::handleExtendHold(Context& ctx) {
  std::string queue, message_id, hold;
  if (!ReadFields(ctx, {{"Queue", "queue", true, &queue},
                        {"MessageID", "message_id", true, &message_id},
                        {"Hold", "hold", true, &hold}})) {
    return;
  }
  if (!NamesOk(ctx, {{"queue name", queue}})) return;
  // The same reader and upper bound as for a consume's hold, so "1.5m" becomes 90000 ms in both
  // places, and a refusal is sent before the answer is deferred.
  auto read = ReadHoldDuration("hold", hold, models::kMaxHold);
  if (!read) return Fail(ctx, 400, read.error().Message());
  engine.ExtendHold(queue, message_id, *read, AnswerHeld(ctx.Defer()));
}

void Server::Impl::handleReleaseHold(Context& ctx) {
  std::string queue, message_id;
  if (!ReadFields(ctx, {{"Queue", "queue", true, &queue},
                        {"MessageID", "message_id", true, &message_id}})) {
    return;
  }
  if (!NamesOk(ctx, {{"queue name", queue}})) return;
  // No duration is involved; the answer has the same form as that of an extension, including the
  // 404 for a message not on hold.
  engine.ReleaseHold(queue, message_id, AnswerHeld(ctx.Defer()));
}

void Server::Impl::handleProduceBatch(Context& ctx) {
  std::string queue, producer, delay;
  std::vector<std::string> messages;
  // The last argument reads the array field and gives kMaxBatch as its limit. The producer and
  // delay are read once and apply to the whole batch.
  if (!ReadFields(ctx,
                  {{"Queue", "queue", true, &queue},
                   {"Producer", "producer", false, &producer},
                   {"Delay", "delay", false, &delay}},
                  {"Messages", "messages", kMaxBatch, &messages})) {
    return;
  }
  if (!NamesOk(ctx, {{"queue name", queue}, {"producer name", producer}})) return;
  core::ProduceOptions options;
  if (!ReadDelay(ctx, delay, options)) return;
  const std::string client = http::ClientIP(ctx.request());
  engine.ProduceMessages(
      queue, std::move(messages), producer, client, options,
      [answer = ctx.Defer(), queue](base::Result<std::vector<std::string>> ids) mutable {
        answer.Complete([ids = std::move(ids), queue = std::move(queue)](Context& c) {
          // An error here stands for the whole call: the answer then carries no identifiers, not
          // even a partial list.
          if (!ids) return Fail(c, 500, ids.error());
          base::JsonWriter w;
          w.BeginObject().Key("message_ids").BeginArray();
          for (const auto& id : *ids) w.String(id);
          w.EndArray().Key("queue").String(queue).EndObject();
          OkData(c, std::move(w));
        });
      });
}

void Server::Impl::handleAckBatch(Context& ctx) {
  std::string queue, consumer;
  std::vector<std::string> ids;
  if (!ReadFields(ctx,
                  {{"Queue", "queue", true, &queue}, {"Consumer", "consumer", false, &consumer}},
                  {"MessageIDs", "message_ids", kMaxBatch, &ids})) {
    return;
  }
  if (!NamesOk(ctx, {{"queue name", queue}, {"consumer name", consumer}})) return;
  // A copy is needed because the engine takes ids by move, while the results hold only statuses.
  // The answer pairs the two by position, so this order must stay as the client sent it.
  std::vector<std::string> order = ids;
  engine.AcknowledgeMessages(
      queue, std::move(ids), consumer,
      [answer = ctx.Defer(),
       order = std::move(order)](base::Result<std::vector<base::Status>> results) mutable {
        answer.Complete([results = std::move(results), order = std::move(order)](Context& c) {
          // Only a failure of the call as a whole gives 500. A refusal of single messages is
          // reported inside a successful answer, so clients have to look at each entry.
          if (!results) return Fail(c, 500, results.error());
          base::JsonWriter w;
          w.BeginObject().Key("results").BeginArray();
          // Bounded by both lengths, so neither list is read past its end. With three identifiers
          // of which the second fails, three entries are written and only the second has an
          // "error" text.
          for (std::size_t i = 0; i < order.size() && i < results->size(); ++i) {
            const base::Status& r = (*results)[i];
            w.BeginObject().Key("acknowledged").Bool(r.has_value());
            if (!r) w.Key("error").String(r.error().Message());
            w.Key("message_id").String(order[i]).EndObject();
          }
          w.EndArray().EndObject();
          OkData(c, std::move(w));
        });
      });
}

}  // namespace api
