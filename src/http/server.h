#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>

#include "base/error.h"
#include "http/middleware.h"
#include "http/router.h"

namespace http {

// One answered request, as an Observer sees it.
struct RequestFigures {
  // The method and path of the route table entry that ran
  // ("GET", "/api/v1/queues/:name"), never the request's own path; both
  // empty when no route matched (not found, the trailing-slash redirect, a
  // request refused before routing).
  std::string_view method;
  std::string_view route;
  int status = 0;
  // From the request's first byte until its answer was ready to be written.
  int64_t nanos = 0;
};

// Told about a server's traffic, for figures: requests as they are answered
// and connections as they open and close. Calls come from any I/O thread,
// several at once, and must be quick and must not block. Borrowed by the
// server: it must outlive it.
class Observer {
 public:
  virtual ~Observer() = default;
  virtual void OnRequest(const RequestFigures& figures) = 0;
  virtual void OnConnectionOpened() = 0;
  virtual void OnConnectionClosed() = 0;
};

struct ServerOptions {
  // The whole request, header and body, must arrive within this time from its
  // first byte, and a connection's first request within this time from its
  // opening; a client that is slower is cut off without an answer.
  std::chrono::milliseconds read_timeout{30'000};
  // Writing one answer must finish within this time.
  std::chrono::milliseconds write_timeout{30'000};
  // A kept-alive connection waiting for its next request closes after this time.
  std::chrono::milliseconds idle_timeout{60'000};
  // Request line and header fields together; a larger header gets 431.
  size_t max_header_bytes = 64 * 1024;
  // A longer request target gets 414.
  size_t max_target_bytes = 8 * 1024;
  // Bodies beyond this size are not kept (Context::ReadBody reports
  // ErrBodyTooLarge) and the connection closes after the answer.
  uint64_t max_body_bytes = 16 * 1024 * 1024;
  // Connections beyond this number wait in the listen queue until one closes.
  size_t max_connections = 10'000;
  // Open connections from one client address (the peer's, IPv4-mapped IPv6
  // counted as IPv4). A new connection beyond it closes the one of that
  // address that has waited longest for its next request; when none of them
  // waits between requests, the new connection is closed at once. 0 sets no
  // such limit. Behind a proxy every client shares the proxy's address.
  size_t max_connections_per_address = 1'000;
  // With it, a server at max_connections does not leave new connections in
  // the listen queue: the open connection that has waited longest for a
  // request (a next one, or its first since it opened) is closed to admit
  // the new one, and when none waits, the new one is closed at once. A
  // connection that waits for its first request also counts as waiting for
  // the per-address limit. For a listener that must keep answering (probes)
  // whoever holds connections open.
  bool evict_idle_when_full = false;
  // Threads running the connections' I/O and the non-blocking routes; each
  // runs its own on_io_start and on_io_idle.
  int io_threads = 1;
  // Threads running blocking routes.
  int worker_threads = 16;
  // Told about failures of the serving task that do not stop it (a failed
  // accept, for instance when the process runs out of file descriptors).
  std::function<void(const base::Error&)> on_error;
  // Told about each request whose header was accepted but which the
  // connection answered itself without running its chain (a malformed
  // body): the entry the access-log stage would have made. Runs on an I/O
  // thread.
  std::function<void(const AccessLogEntry&)> on_refused;
  // Run on each I/O thread: `on_io_start` once before it serves anything, and
  // `on_io_idle` each time it has run every handler that was ready (answers
  // written included) and is about to wait for more, and once more before
  // the thread ends.
  std::function<void()> on_io_start;
  std::function<void()> on_io_idle;
  // Told about each answered request and each connection (null: nobody).
  // A request answered with nothing sent (a client known to be gone) is not
  // reported.
  Observer* observer = nullptr;
};

// The error of a Stop whose time ran out with requests still running.
extern const base::Error ErrShutdownTimeout;

// An HTTP/1.1 server that hands each request to a Router.
//
// Operation: each of the `io_threads` threads runs an io_context of its
// own; connections are handed to the threads in turn as they are accepted
// and stay on theirs, so the threads share no scheduler and a connection's
// handlers run one at a time. Each connection is served asynchronously and
// reads one request at a time
// (keep-alive, no pipelining of answers) through a RequestReader, reuses
// its buffers for the next (those grown beyond a few dozen KiB by a large
// request or answer are released after it), and runs the matched chain either inline on its I/O
// thread (routes marked non_blocking, unrouted requests and the trailing-slash redirect) or on the
// worker pool, resuming on its own thread when the answer is ready. The
// request body is read completely before the chain runs, up to
// max_body_bytes. A chain that defers its answer (Context::Defer) returns at
// once; the connection then waits, holding no thread, until the answer is
// completed, runs the finish on its thread and writes the answer.
//
// Lifecycle: Start once, Stop once; not restartable. The destructor stops
// whatever still runs and waits for handlers in progress to return. Every
// Deferred a chain took must be completed or destroyed before the server is.
// Thread-safety: Start, Stop and Port from one thread; handlers run
// concurrently on the I/O and worker threads.
class Server {
 public:
  // `router` is borrowed and must outlive the server; its table must be
  // complete before Start.
  explicit Server(const Router& router, ServerOptions options = {});
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Binds and listens on `host`:`port` (an empty host is every interface,
  // IPv6 and IPv4; "0.0.0.0" every IPv4 one; port 0 picks a free port), then
  // serves in the background and returns at once. Fails when the router has
  // a registration error or the address cannot be resolved, bound or
  // listened on ("listen tcp host:port: <reason>").
  [[nodiscard]] base::Status Start(std::string_view host, uint16_t port);

  // The port listened on, once Start succeeded.
  uint16_t Port() const;

  // Stops accepting, closes idle connections and waits up to `timeout` for
  // requests in progress, deferred answers included; connections close after
  // their answer. Fails with
  // ErrShutdownTimeout when the time runs out first: the connections still
  // busy are then left to finish on their own.
  [[nodiscard]] base::Status Stop(std::chrono::milliseconds timeout);

  // Connections open now.
  size_t OpenConnections() const;

 private:
  friend class Session;
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Raises the soft limit on open files to at least `wanted` where the hard
// limit allows (to the hard limit otherwise); returns the soft limit now in
// force. A server with max_connections C needs about C plus a few dozen.
[[nodiscard]] base::Result<uint64_t> RaiseOpenFileLimit(uint64_t wanted);

}  // namespace http
