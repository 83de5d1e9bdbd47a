// Queues: listing, creating, settings, reading, deleting, and the queue tools (purge, redrive,
// pages, counts).
#include "api/handlers.h"

namespace api {

namespace {

// A queue's counts by state, as the counts route writes them.
void WriteCounts(base::JsonWriter& w, const storage::MessageStateCounts& counts) {
  // Held and delayed messages are counted only where there are any, so a
  // queue that never had one answers as queues did before holds existed.
  w.BeginObject();
  if (counts.delayed != 0) w.Key("delayed").Int(counts.delayed);
  w.Key("delivered").Int(counts.delivered).Key("exhausted").Int(counts.exhausted);
  w.Key("held").Int(counts.held);
  if (counts.on_hold != 0) w.Key("on_hold").Int(counts.on_hold);
  w.Key("pending").Int(counts.pending).EndObject();
}

// What a summary listing asks for (see handleListQueues).
struct SummaryRequest {
  std::string prefix;
  enum class Sort { kName, kDepth, kInFlight, kExhausted } sort = Sort::kName;
  bool descending = false;
  std::size_t offset = 0;
  std::size_t limit = 100;
};

constexpr std::size_t kMaxSummaryPage = 1000;

// A whole number from 0 to `max` in a query parameter.
std::optional<std::size_t> ReadCount(std::string_view text, std::size_t max) {
  if (text.empty() || text.size() > 9 || text.find_first_not_of("0123456789") != text.npos) {
    return std::nullopt;
  }
  std::size_t n = 0;
  for (char c : text) n = n * 10 + static_cast<std::size_t>(c - '0');
  if (n > max) return std::nullopt;
  return n;
}

base::Result<SummaryRequest> ReadSummaryRequest(const Context& ctx) {
  SummaryRequest r;
  if (auto prefix = ctx.GetQuery("prefix")) r.prefix = std::move(*prefix);
  if (auto sort = ctx.GetQuery("sort")) {
    if (*sort == "name") {
      r.sort = SummaryRequest::Sort::kName;
    } else if (*sort == "depth") {
      r.sort = SummaryRequest::Sort::kDepth;
    } else if (*sort == "in_flight") {
      r.sort = SummaryRequest::Sort::kInFlight;
    } else if (*sort == "exhausted") {
      r.sort = SummaryRequest::Sort::kExhausted;
    } else {
      return base::Fail("sort must be one of name, depth, in_flight, exhausted");
    }
  }
  if (auto order = ctx.GetQuery("order")) {
    if (*order != "asc" && *order != "desc") return base::Fail("order must be asc or desc");
    r.descending = *order == "desc";
  }
  if (auto offset = ctx.GetQuery("offset")) {
    auto n = ReadCount(*offset, 1'000'000'000);
    if (!n) return base::Fail("offset must be a whole number");
    r.offset = *n;
  }
  if (auto limit = ctx.GetQuery("limit")) {
    auto n = ReadCount(*limit, kMaxSummaryPage);
    if (!n || *n == 0) return base::Fail("limit must be a whole number from 1 to 1000");
    r.limit = *n;
  }
  return r;
}

}  // namespace

// Without parameters, every queue record as the store lists them. With any
// of view=summary, prefix, sort, order, offset or limit, one page of queues
// with their counts by state: {"queues":[{"counts":{...},"queue":{...}}],
// "offset":n,"total":n}, `total` counting the queues the prefix matches.
void Server::Impl::handleListQueues(Context& ctx) {
  bool summary = false;
  for (std::string_view name : {"view", "prefix", "sort", "order", "offset", "limit"}) {
    if (ctx.GetQuery(name)) summary = true;
  }
  auto queues = engine.ListQueues();
  if (!queues) return Fail(ctx, 500, queues.error());
  if (!summary) {
    base::JsonWriter w;
    WriteList(w, *queues);
    return OkData(ctx, std::move(w));
  }
  if (auto view = ctx.GetQuery("view"); view && *view != "summary") {
    return Fail(ctx, 400, "view must be summary");
  }
  auto request = ReadSummaryRequest(ctx);
  if (!request) return Fail(ctx, 400, request.error().Message());
  struct Row {
    models::Queue queue;
    storage::MessageStateCounts counts;
  };
  std::vector<Row> rows;
  if (*queues) {
    rows.reserve((*queues)->size());
    for (auto& q : **queues) {
      if (!q.Name.starts_with(request->prefix)) continue;
      auto counts = engine.CountMessageStates(q.Name);
      if (!counts) {
        if (counts.error().Is(storage::ErrQueueNotFound)) continue;  // deleted meanwhile
        return FailStore(ctx, counts.error());
      }
      rows.push_back({std::move(q), *counts});
    }
  }
  auto key = [&](const Row& r) -> int64_t {
    switch (request->sort) {
      case SummaryRequest::Sort::kDepth:
        return r.counts.held;
      case SummaryRequest::Sort::kInFlight:
        return r.counts.delivered + r.counts.on_hold;
      case SummaryRequest::Sort::kExhausted:
        return r.counts.exhausted;
      case SummaryRequest::Sort::kName:
        break;
    }
    return 0;
  };
  // Ties (and the name sort) by name, so pages never overlap.
  std::sort(rows.begin(), rows.end(), [&](const Row& a, const Row& b) {
    const int64_t ka = key(a), kb = key(b);
    if (ka != kb) return request->descending ? ka > kb : ka < kb;
    if (request->sort == SummaryRequest::Sort::kName && request->descending) {
      return a.queue.Name > b.queue.Name;
    }
    return a.queue.Name < b.queue.Name;
  });
  base::JsonWriter w;
  w.BeginObject().Key("offset").Int(static_cast<int64_t>(request->offset)).Key("queues");
  w.BeginArray();
  for (std::size_t i = request->offset; i < rows.size() && i < request->offset + request->limit;
       ++i) {
    w.BeginObject().Key("counts");
    WriteCounts(w, rows[i].counts);
    w.Key("queue");
    models::WriteJson(w, rows[i].queue);
    w.EndObject();
  }
  w.EndArray().Key("total").Int(static_cast<int64_t>(rows.size())).EndObject();
  OkData(ctx, std::move(w));
}

namespace {

// A completion that answers with the queue's record, or 500 (404 for a
// queue that is not there) with the error's text.
storage::Completion<models::Queue> AnswerQueue(http::Deferred answer) {
  return [answer = std::move(answer)](base::Result<models::Queue> queue) mutable {
    answer.Complete([queue = std::move(queue)](Context& c) {
      if (!queue) {
        if (queue.error().Is(storage::ErrQueueNotFound)) return Fail(c, 404, "queue not found");
        return Fail(c, 500, queue.error());
      }
      base::JsonWriter w;
      models::WriteJson(w, *queue);
      OkData(c, std::move(w));
    });
  };
}

}  // namespace

bool Server::Impl::ReadSettings(Context& ctx, std::string_view name, models::QueueSettings& out,
                                bool& given) {
  auto body = ctx.ReadBody();
  if (!body) {
    Fail(ctx, 413, "request body too large: the limit is 16 MiB");
    return false;
  }
  auto st = ReadQueueSettings(*body, out, given);
  if (st && given) st = core::CheckQueueSettings(name, out);
  if (st && given) st = engine.CheckDeadLetter(name, out);
  if (!st) {
    Fail(ctx, 400, st.error().Message());
    return false;
  }
  return true;
}

void Server::Impl::handleSetQueueSettings(Context& ctx) {
  const std::string name(ctx.Param("name"));
  models::QueueSettings settings;
  bool given = false;
  if (!ReadSettings(ctx, name, settings, given)) return;
  engine.SetQueueSettings(name, settings, AnswerQueue(ctx.Defer()));
}

void Server::Impl::handleCreateQueue(Context& ctx) {
  std::string name;
  if (!ReadFields(ctx, {{"Name", "name", true, &name}})) return;
  if (!NamesOk(ctx, {{"queue name", name}})) return;
  models::QueueSettings settings;
  bool given = false;
  if (!ReadSettings(ctx, name, settings, given)) return;
  if (given) return engine.CreateQueue(name, settings, AnswerQueue(ctx.Defer()));
  engine.CreateQueue(name, [answer = ctx.Defer()](base::Result<models::Queue> queue) mutable {
    answer.Complete([queue = std::move(queue)](Context& c) {
      if (!queue) return Fail(c, 500, queue.error());
      base::JsonWriter w;
      models::WriteJson(w, *queue);
      OkData(c, std::move(w));
    });
  });
}

void Server::Impl::handleDeleteQueue(Context& ctx) {
  engine.DeleteQueue(ctx.Param("name"), AnswerStatus(ctx.Defer()));
}

void Server::Impl::handleGetQueue(Context& ctx) {
  auto queue = engine.GetQueue(ctx.Param("name"));
  if (!queue) {
    if (!NotFound(queue.error())) return FailStore(ctx, queue.error());
    return Fail(ctx, 404, "queue not found");
  }
  base::JsonWriter w;
  models::WriteJson(w, *queue);
  OkData(ctx, std::move(w));
}

void Server::Impl::handleGetQueueMessages(Context& ctx) {
  // Any paging parameter asks for one page; without them, the whole queue.
  for (std::string_view name : {"state", "limit", "after"}) {
    if (ctx.GetQuery(name)) return handleGetMessagePage(ctx);
  }
  auto messages = engine.GetMessages(ctx.Param("name"));
  if (!messages) {
    if (!NotFound(messages.error())) return FailStore(ctx, messages.error());
    return Fail(ctx, 404, "queue not found");
  }
  base::JsonWriter w = DataWriter();
  WriteList(w, *messages);
  OkDataWriter(ctx, std::move(w));
}

// --- Queue tools ---

namespace {

// A completion that answers a deferred request with {"data":{<key>:n}}, 404
// for a missing queue, or 500 with the error's text.
storage::Completion<int64_t> AnswerCount(http::Deferred answer, std::string_view key) {
  return [answer = std::move(answer), key](base::Result<int64_t> n) mutable {
    answer.Complete([n = std::move(n), key](Context& c) {
      if (!n) {
        if (n.error().Is(storage::ErrQueueNotFound)) return Fail(c, 404, "queue not found");
        return Fail(c, 500, n.error());
      }
      base::JsonWriter w;
      w.BeginObject().Key(key).Int(*n).EndObject();
      OkData(c, std::move(w));
    });
  };
}

// Reads the optional body of a redrive: nothing, JSON null or an object
// whose "message_ids" (any letter case) is absent or null means every
// exhausted message; otherwise it must be a non-empty array of texts.
base::Result<std::vector<std::string>> ReadRedriveIds(std::string_view body) {
  std::vector<std::string> ids;
  if (body.find_first_not_of(" \t\r\n") == std::string_view::npos) return ids;
  auto value = base::ParseJson(body);
  if (!value) return base::Fail(value.error().Message());
  if (value->is_null()) return ids;
  if (!value->is_object()) return base::Fail("the body must be a JSON object");
  const boost::json::value* listed = base::FindField(value->get_object(), "message_ids");
  if (listed == nullptr || listed->is_null()) return ids;
  if (!listed->is_array()) return base::Fail("message_ids must be an array of message identifiers");
  if (listed->get_array().empty()) {
    return base::Fail("message_ids is empty: leave it out to redrive every exhausted message");
  }
  if (listed->get_array().size() > kMaxBatch) {
    return base::Fail(fmt::format("message_ids: at most {} entries, got {}", kMaxBatch,
                                  listed->get_array().size()));
  }
  for (const auto& id : listed->get_array()) {
    if (!id.is_string() || id.get_string().empty()) {
      return base::Fail("message_ids must be an array of message identifiers");
    }
    ids.emplace_back(id.get_string().data(), id.get_string().size());
  }
  return ids;
}

// The page a request asks for; fails with the text of a 400 answer.
base::Result<storage::PageRequest> ReadPageRequest(const Context& ctx) {
  storage::PageRequest page;
  if (auto state = ctx.GetQuery("state")) {
    auto parsed = storage::ParseMessageState(*state);
    // The refusal keeps the text it had before on_hold and delayed came.
    if (!parsed) return base::Fail("state must be one of pending, delivered, exhausted");
    page.state = *parsed;
  }
  if (auto limit = ctx.GetQuery("limit")) {
    static_assert(storage::kMaxPageSize == 1000, "the refusal below names the largest page");
    const std::string_view text = *limit;
    size_t n = 0;
    const bool digits = !text.empty() && text.size() <= 4 &&
                        text.find_first_not_of("0123456789") == std::string_view::npos;
    if (digits) {
      for (char c : text) n = n * 10 + static_cast<size_t>(c - '0');
    }
    if (!digits || n < 1 || n > storage::kMaxPageSize) {
      return base::Fail("limit must be a whole number from 1 to 1000");
    }
    page.limit = n;
  }
  if (auto after = ctx.GetQuery("after")) page.after = std::move(*after);
  return page;
}

}  // namespace

void Server::Impl::handlePurgeQueue(Context& ctx) {
  engine.PurgeQueue(ctx.Param("name"), AnswerCount(ctx.Defer(), "removed"));
}

void Server::Impl::handleRedriveMessages(Context& ctx) {
  auto body = ctx.ReadBody();
  if (!body) return Fail(ctx, 413, "request body too large: the limit is 16 MiB");
  auto ids = ReadRedriveIds(*body);
  if (!ids) return Fail(ctx, 400, ids.error().Message());
  engine.RedriveMessages(ctx.Param("name"), std::move(*ids), AnswerCount(ctx.Defer(), "redriven"));
}

// {"messages":[...],"next_after":id}: `next_after` is the last identifier of
// a full page (ask again with it as `after`), null when the page is the last.
void Server::Impl::handleGetMessagePage(Context& ctx) {
  auto page = ReadPageRequest(ctx);
  if (!page) return Fail(ctx, 400, page.error().Message());
  auto messages = engine.GetMessagePage(ctx.Param("name"), *page);
  if (!messages) {
    if (messages.error().Is(storage::ErrQueueNotFound)) return Fail(ctx, 404, "queue not found");
    return Fail(ctx, 500, messages.error());
  }
  // The answer is written inside its envelope at once, and stops after the
  // message that takes it past kMaxPageBytes: a shorter page, which the
  // client goes on from as from a full one.
  base::JsonWriter w = DataWriter();
  w.BeginObject().Key("messages").BeginArray();
  size_t written = 0;
  while (written < messages->size() && (written == 0 || w.Text().size() < kMaxPageBytes)) {
    models::WriteJson(w, (*messages)[written++]);
  }
  w.EndArray().Key("next_after");
  if (written > 0 && (written < messages->size() || written == page->limit)) {
    w.String((*messages)[written - 1].ID);
  } else {
    w.Null();
  }
  w.EndObject();
  OkDataWriter(ctx, std::move(w));
}

// The messages one queue moved since the process started:
// {"acknowledged":n,"counted":true,"delivered":n,"exhausted":n,"produced":n,
// "redelivered":n}. A queue beyond the figures' limit of queues is summed with
// the others under "_other": it answers "counted":false and null totals.
void Server::Impl::handleQueueTotals(Context& ctx) {
  const std::string_view name = ctx.Param("name");
  if (auto queue = engine.GetQueue(name); !queue) {
    if (!NotFound(queue.error())) return FailStore(ctx, queue.error());
    return Fail(ctx, 404, "queue not found");
  }
  const std::optional<metrics::MessageTotals> totals = figures->QueueTotals(name);
  auto total = [&](base::JsonWriter& w, uint64_t metrics::MessageTotals::*field) {
    if (totals) {
      w.Int(static_cast<int64_t>((*totals).*field));
    } else {
      w.Null();
    }
  };
  base::JsonWriter w;
  w.BeginObject().Key("acknowledged");
  total(w, &metrics::MessageTotals::acknowledged);
  w.Key("counted").Bool(totals.has_value()).Key("delivered");
  total(w, &metrics::MessageTotals::delivered);
  w.Key("exhausted");
  total(w, &metrics::MessageTotals::exhausted);
  w.Key("produced");
  total(w, &metrics::MessageTotals::produced);
  w.Key("redelivered");
  total(w, &metrics::MessageTotals::redelivered);
  w.EndObject();
  OkData(ctx, std::move(w));
}

void Server::Impl::handleCountMessageStates(Context& ctx) {
  auto counts = engine.CountMessageStates(ctx.Param("name"));
  if (!counts) {
    if (counts.error().Is(storage::ErrQueueNotFound)) return Fail(ctx, 404, "queue not found");
    return Fail(ctx, 500, counts.error());
  }
  base::JsonWriter w;
  WriteCounts(w, *counts);
  OkData(ctx, std::move(w));
}

}  // namespace api
