#pragma once

#include <any>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace http {

class Context;

// A stage of a request's chain: middleware or the final handler. Middleware
// calls ctx.Next() to run the rest of the chain and may act before and after
// it; a stage that answers on its own (a gate) calls ctx.Abort() so the
// stages after it never run. A stage that neither calls Next nor Abort lets
// the chain continue with the stage after it once it returns.
using Handler = std::function<void(Context&)>;
using HandlerChain = std::vector<Handler>;

// A deferred answer: the handle a stage gets from Context::Defer. While it
// is outstanding the connection waits for it, holding no thread; the stage
// that deferred returns at once and the chain ends without an answer.
//
// Complete(finish) may be called from any thread, once: the server then runs
// `finish` on the connection's own I/O thread (or strand) with the request's
// Context, writes the answer it built as it would after a chain that returned
// normally, and runs the context's on-finish hooks just before the answer
// goes out. A handle destroyed without Complete answers 500 with no body, so
// a lost completion never hangs the connection. `finish` must not block.
//
// Movable, not copyable. A handle must not outlive the server that made it.
class Deferred {
 public:
  using Finish = std::move_only_function<void(Context&)>;

  // The server's side of one deferral; Deliver is called exactly once.
  class Sink {
   public:
    virtual ~Sink() = default;
    virtual void Deliver(Finish finish) = 0;
  };

  Deferred() = default;
  explicit Deferred(std::unique_ptr<Sink> sink) : sink_(std::move(sink)) {}
  Deferred(Deferred&&) noexcept = default;
  Deferred& operator=(Deferred&& other) noexcept;
  Deferred(const Deferred&) = delete;
  Deferred& operator=(const Deferred&) = delete;
  // Answers 500 when Complete was never called.
  ~Deferred();

  // Hands the answer over. Does nothing on a handle that was completed or
  // moved from. An empty `finish` answers 500 like a dropped handle.
  void Complete(Finish finish);
  // True until Complete (or a move) used the handle.
  bool Pending() const { return sink_ != nullptr; }

 private:
  void drop() noexcept;

  std::unique_ptr<Sink> sink_;
};

// Header fields in arrival (or insertion) order. Names compare without regard
// to ASCII letter case. Values are kept as received.
class Headers {
 public:
  struct Field {
    std::string name;
    std::string value;
  };

  // The first value of `name`, or null.
  const std::string* Get(std::string_view name) const;
  // The first value of `name`, or empty text.
  std::string_view Value(std::string_view name) const;
  bool Has(std::string_view name) const { return Get(name) != nullptr; }
  // Replaces every field `name` by one with `value`.
  void Set(std::string_view name, std::string_view value);
  // Adds a field, keeping earlier ones of the same name.
  void Add(std::string_view name, std::string_view value);
  void Remove(std::string_view name);
  void Clear() { size_ = 0; }

  size_t size() const { return size_; }
  const Field* begin() const { return fields_.data(); }
  const Field* end() const { return fields_.data() + size_; }

 private:
  // Fields beyond `size_` are spare: their strings keep their capacity so a
  // connection that reuses its Headers does not allocate per request.
  std::vector<Field> fields_;
  size_t size_ = 0;
};

// One request as the connection received it. The body is complete when the
// handler runs (or marked too large, see Context::ReadBody).
struct Request {
  std::string method;
  // The request target as sent ("/a%20b?x=1").
  std::string target;
  // The decoded path, without the query ("/a b").
  std::string path;
  // When the target escapes a "/" ("%2F"): the path the router matches, as
  // PathUnescapeForRouting gives it, so that one segment (a route
  // parameter) may hold a "/"; the parameters are decoded on their own
  // after the match. Empty otherwise: the router matches `path`.
  std::string route_path;
  // The query as sent, without "?" ("x=1").
  std::string raw_query;
  Headers headers;
  std::string body;
  // The peer's address: "1.2.3.4:5678" or "[::1]:5678".
  std::string remote_address;
  // 10 for HTTP/1.0, 11 for HTTP/1.1.
  int version = 11;
};

// The answer being built. Nothing reaches the client before the chain ends.
struct Response {
  int status = 200;
  Headers headers;
  std::string body;
  // Set once a helper wrote a status line or body: later stages see the answer
  // as given (the not-found answer and the recovery stage leave it alone).
  bool written = false;
};

// Why Context::ReadBody failed. The body of a request whose declared or
// received size passes the server's limit is not kept: ReadBody reports it
// with an error that `Is` ErrBodyTooLarge (the caller answers 413 in its own
// form), and the connection closes after the answer.
extern const base::Error ErrBodyTooLarge;

// Per-request state handed to every stage: the request, the response being
// built, the path parameters, values that stages hand to later stages, and
// the position in the chain.
//
// Lifecycle: owned by the connection and reused for its next request; a
// stage must not keep references to it beyond its own call (a deferred
// `finish` is handed the context again). Not thread-safe: one request runs on
// one thread at a time, and a deferred `finish` only once the chain returned.
class Context {
 public:
  Context() = default;
  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;

  const Request& request() const { return *request_; }
  Request& mutable_request() { return *request_; }
  Response& response() { return *response_; }
  const Response& response() const { return *response_; }

  std::string_view Method() const { return request_->method; }
  // The decoded path without the query.
  std::string_view Path() const { return request_->path; }
  // The first value of a request header, or empty text.
  std::string_view Header(std::string_view name) const { return request_->headers.Value(name); }
  // The value of the path parameter `name` (":name" or "*name" in the route);
  // empty when the route has none. A catch-all value begins with "/".
  std::string_view Param(std::string_view name) const;
  // The first decoded value of query parameter `name`, or empty text.
  std::string Query(std::string_view name) const;
  // The first decoded value of query parameter `name`, or nothing when absent.
  std::optional<std::string> GetQuery(std::string_view name) const;
  // The raw value of the request cookie `name` (quotes around it removed), or
  // nothing when the request has no such cookie. Values are not unescaped: use
  // QueryUnescape where the value carries escaped text.
  std::optional<std::string> Cookie(std::string_view name) const;
  // The peer's "host:port".
  std::string_view RemoteAddress() const { return request_->remote_address; }
  // The route table entry that runs this request: its method and its path as
  // registered ("/api/v1/queues/:name"); both empty when no route matched.
  std::string_view RouteMethod() const { return route_method_; }
  std::string_view RoutePattern() const { return route_pattern_; }

  // The request body. Fails with ErrBodyTooLarge when it passed the server's
  // limit; the stages before the handler have run either way, so a gate that
  // refuses the request never sees the condition.
  [[nodiscard]] base::Result<std::string_view> ReadBody() const;
  bool BodyTooLarge() const { return body_too_large_; }

  // Values for later stages (the caller's identity after a gate).
  void Set(std::string_view key, std::any value);
  // The value under `key`, or null.
  const std::any* Get(std::string_view key) const;
  // The value under `key` if it holds a T, or null.
  template <typename T>
  const T* GetAs(std::string_view key) const {
    const std::any* v = Get(key);
    return v ? std::any_cast<T>(v) : nullptr;
  }

  // Runs the remaining stages of the chain, then returns.
  void Next();
  // The stages after the current one will not run.
  void Abort();
  bool IsAborted() const;
  // Abort() with the status `status` written and no body.
  void AbortWithStatus(int status);

  // Response helpers. Each writes the answer (status and body) and marks it
  // written; a later call replaces it.
  // Sets the status only; the answer is not marked written.
  void Status(int status) { response_->status = status; }
  void SetHeader(std::string_view name, std::string_view value) {
    response_->headers.Set(name, value);
  }
  // Body `body` with the given Content-Type (set only when the response has
  // none yet, so a stage may choose it first).
  void Data(int status, std::string_view content_type, std::string body);
  // JSON text produced elsewhere: Content-Type "application/json; charset=utf-8".
  void Json(int status, std::string body) {
    Data(status, "application/json; charset=utf-8", std::move(body));
  }
  void Html(int status, std::string body) {
    Data(status, "text/html; charset=utf-8", std::move(body));
  }
  void Text(int status, std::string body) {
    Data(status, "text/plain; charset=utf-8", std::move(body));
  }
  // The redirect form: "Location" is `location` (a local target is made
  // absolute against the request path and cleaned, keeping a trailing slash
  // and the query; bytes outside ASCII are escaped); with no Content-Type yet
  // a GET or HEAD gets "text/html; charset=utf-8" and a GET the body
  // `<a href="...">Reason</a>.` followed by two line feeds.
  void Redirect(int status, std::string_view location);

  // Defers the answer (see Deferred). The handle keeps the connection open
  // until it is completed or destroyed; the stage returns without writing an
  // answer. At most once per request: a second call throws std::logic_error,
  // as does a call on a context that no server runs.
  [[nodiscard]] Deferred Defer();
  // True once a stage of this request deferred its answer.
  bool IsDeferred() const { return deferred_; }
  // Runs `hook` just before the answer is written, after a deferred `finish`
  // ran (hooks registered during it included), in the order they were added.
  // Stages that act after Next() use it to see a deferred answer. Hooks do not
  // run when the answer replaces a fault (a chain or finish that threw).
  void OnFinish(std::move_only_function<void(Context&)> hook);
  // Called with the exception when a deferred `finish` throws; it answers the
  // request in place of the finish. The first guard registered (the stage
  // nearest the handler) is the one that runs; without one the answer is 500
  // with no body.
  void OnFinishFault(std::move_only_function<void(Context&, std::exception_ptr)> guard);
  // Runs `hook` on the connection's own thread if the client closes the
  // connection while this request's deferred answer is still awaited, so
  // the stage can give up what it waits for (the answer, when it comes, goes
  // nowhere). Only a deferred request is watched; the hooks run at most
  // once, and not once the answer has been completed.
  void OnClientGone(std::move_only_function<void()> hook);
  // For the server: whether a hook waits, and taking the hooks to run them.
  bool WatchesClient() const { return !on_gone_.empty(); }
  std::vector<std::move_only_function<void()>> TakeClientGoneHooks() {
    return std::exchange(on_gone_, {});
  }

  // The answer is final: a deferred `finish` still to come is not run (its
  // completion is still awaited) and no on-finish hook runs. A stage that
  // answers for a fault of the chain marks it so.
  void MarkFaulted() { faulted_ = true; }
  bool IsFaulted() const { return faulted_; }

  // Closes the connection after this answer (or without one when
  // `send_nothing`), for a client that is known to be gone.
  void CloseConnection(bool send_nothing = false) {
    close_connection_ = true;
    send_nothing_ = send_nothing || send_nothing_;
  }
  bool ClosesConnection() const { return close_connection_; }
  bool SendsNothing() const { return send_nothing_; }

  // --- For the server and the router. ---
  // Prepares the context for a new request; the chain runs from its first stage.
  void Reset(Request* request, Response* response, const HandlerChain* chain);
  void SetChain(const HandlerChain* chain) { chain_ = chain; }
  // Views into the route table, which outlives every request.
  void SetRoute(std::string_view method, std::string_view pattern) {
    route_method_ = method;
    route_pattern_ = pattern;
  }
  void SetBodyTooLarge(bool too_large) { body_too_large_ = too_large; }
  // Where Defer gets its handles: the server's connection, or null.
  class Deferrer {
   public:
    virtual ~Deferrer() = default;
    virtual std::unique_ptr<Deferred::Sink> BeginDeferral() = 0;
  };
  void SetDeferrer(Deferrer* deferrer) { deferrer_ = deferrer; }
  // Runs a deferred `finish`, handing a fault to the guard (or answering 500).
  void RunFinish(Deferred::Finish& finish);
  // Runs the on-finish hooks once (none after a fault); a hook that throws
  // is skipped.
  void RunFinishHooks();
  // Parameters found by the router; the views point into request().path and
  // into the route table.
  // Decodes every route parameter matched in Request::route_path (see
  // there) with PathUnescape; false when one is malformed.
  bool DecodeParams();
  std::vector<std::pair<std::string_view, std::string_view>>& params() { return params_; }

 private:
  static constexpr size_t kAborted = SIZE_MAX / 2;

  Request* request_ = nullptr;
  Response* response_ = nullptr;
  const HandlerChain* chain_ = nullptr;
  // The stage running now; SIZE_MAX before the first.
  size_t index_ = SIZE_MAX;
  std::vector<std::pair<std::string_view, std::string_view>> params_;
  // The decoded values params_ point to after DecodeParams.
  std::vector<std::string> decoded_params_;
  std::string_view route_method_;
  std::string_view route_pattern_;
  std::vector<std::pair<std::string, std::any>> values_;
  bool body_too_large_ = false;
  bool close_connection_ = false;
  bool send_nothing_ = false;
  bool deferred_ = false;
  bool faulted_ = false;
  Deferrer* deferrer_ = nullptr;
  std::vector<std::move_only_function<void(Context&)>> on_finish_;
  std::vector<std::move_only_function<void()>> on_gone_;
  // At most one; a vector because the type is only complete once Context is.
  std::vector<std::move_only_function<void(Context&, std::exception_ptr)>> finish_guard_;
};

}  // namespace http
