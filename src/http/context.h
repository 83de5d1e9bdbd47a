#pragma once

#include <any>
#include <cstdint>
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

// True when `a` and `b` are equal without regard to ASCII letter case.
bool EqualsIgnoreCase(std::string_view a, std::string_view b);

// One request as the connection received it. The body is complete when the
// handler runs (or marked too large, see Context::ReadBody).
struct Request {
  std::string method;
  // The request target as sent ("/a%20b?x=1").
  std::string target;
  // The decoded path, without the query ("/a b").
  std::string path;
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
// stage must not keep references to it beyond its own call. Not
// thread-safe: one request runs on one thread at a time.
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
  void Html(int status, std::string body) { Data(status, "text/html; charset=utf-8", std::move(body)); }
  void Text(int status, std::string body) { Data(status, "text/plain; charset=utf-8", std::move(body)); }
  // The redirect form: "Location" is `location` (a local target is made
  // absolute against the request path and cleaned, keeping a trailing slash
  // and the query; bytes outside ASCII are escaped); with no Content-Type yet
  // a GET or HEAD gets "text/html; charset=utf-8" and a GET the body
  // `<a href="...">Reason</a>.` followed by two line feeds.
  void Redirect(int status, std::string_view location);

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
  void SetBodyTooLarge(bool too_large) { body_too_large_ = too_large; }
  // Parameters found by the router; the views point into request().path and
  // into the route table.
  std::vector<std::pair<std::string_view, std::string_view>>& params() { return params_; }

 private:
  static constexpr size_t kAborted = SIZE_MAX / 2;

  Request* request_ = nullptr;
  Response* response_ = nullptr;
  const HandlerChain* chain_ = nullptr;
  // The stage running now; SIZE_MAX before the first.
  size_t index_ = SIZE_MAX;
  std::vector<std::pair<std::string_view, std::string_view>> params_;
  std::vector<std::pair<std::string, std::any>> values_;
  bool body_too_large_ = false;
  bool close_connection_ = false;
  bool send_nothing_ = false;
};

}  // namespace http
