// The only file of this layer that includes Boost.Beast and Boost.Asio.
#include "http/server.h"

#include <fmt/format.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <ctime>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>
#include <vector>

#include "base/mutex.h"
#include "base/text.h"
#include "http/middleware.h"
#include "http/parse.h"
#include "http/url.h"

namespace http {

const base::Error ErrShutdownTimeout("context deadline exceeded");

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;
using error_code = boost::system::error_code;

// "Date" values change once a second; each thread keeps its last one.
std::string_view HttpDate() {
  thread_local std::time_t last = 0;
  thread_local char text[64] = {0};
  std::time_t now = std::time(nullptr);
  if (now != last) {
    last = now;
    std::tm tm{};
    gmtime_r(&now, &tm);
    std::strftime(text, sizeof(text), "%a, %d %b %Y %H:%M:%S GMT", &tm);
  }
  return text;
}

bool BodyAllowed(int status) { return !(status / 100 == 1 || status == 204 || status == 304); }

bool IsTokenChar(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

// Writes one header field of an answer. Handlers may put text from the
// request into a header (a redirect's location): a name that is not a token
// is dropped and line breaks in a value become spaces, so that no such text
// can end the header early or add fields of its own.
void AppendField(std::string& head, std::string_view name, std::string_view value) {
  if (name.empty() ||
      !std::all_of(name.begin(), name.end(), [](char c) { return IsTokenChar(c); })) {
    return;
  }
  head.append(name).append(": ");
  for (char c : value) head.push_back(c == '\r' || c == '\n' ? ' ' : c);
  head.append("\r\n");
}

// The client address a connection counts against: the peer's IP address,
// an IPv4-mapped IPv6 one written as IPv4.
std::string AddressKey(const tcp::endpoint& ep) {
  auto addr = ep.address();
  if (addr.is_v6() && addr.to_v6().is_v4_mapped()) {
    return asio::ip::make_address_v4(asio::ip::v4_mapped, addr.to_v6()).to_string();
  }
  return addr.to_string();
}

std::string FormatEndpoint(const tcp::endpoint& ep) {
  auto addr = ep.address();
  if (addr.is_v6()) return fmt::format("[{}]:{}", addr.to_string(), ep.port());
  return fmt::format("{}:{}", addr.to_string(), ep.port());
}

}  // namespace

class Session;

namespace {
// The connection whose chain this thread is running, if any.
thread_local const Session* running_chain = nullptr;
}  // namespace

struct Server::Impl {
  Impl(const Router& r, ServerOptions o) : router(r), options(std::move(o)) {}

  void doAccept();
  void onAccept(error_code ec, tcp::socket socket);
  void sessionClosed(Session* session);
  void reportError(std::string message) {
    if (options.on_error) options.on_error(base::Error(std::move(message)));
  }

  const Router& router;
  const ServerOptions options;
  std::atomic<bool> stopping{false};
  std::atomic<bool> started{false};
  uint16_t port = 0;

  // Guards everything below up to the io_context.
  mutable base::Mutex mu;
  base::CondVar idle_cv;
  std::unordered_map<Session*, std::weak_ptr<Session>> sessions GUARDED_BY(mu);
  // The open connections of each client address (see AddressKey).
  std::unordered_map<std::string, std::vector<Session*>> by_address GUARDED_BY(mu);
  // Connections between the first byte of a request and the end of its
  // answer. Counted without the lock; the one that ends the last of them
  // while stopping takes it to wake Stop.
  std::atomic<size_t> active{0};
  bool accept_paused GUARDED_BY(mu) = false;

  // Declared after the state above so that handlers destroyed with the
  // io_contexts (and the sessions they keep) still find it. One context per
  // I/O thread, each run by its thread alone: a connection's handlers run
  // one at a time on the thread of its context, with no strand, and the
  // threads share no scheduler. `ioc` is the first thread's and also runs
  // the acceptor; the guards keep every thread waiting for work until Stop.
  // The other threads' contexts outlive the first: an accept still pending
  // on it at the end holds the socket it would have handed to one of them.
  std::vector<std::unique_ptr<asio::io_context>> more_iocs;
  asio::io_context ioc{1};
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> guards;
  // Where the next connection goes; touched on the first thread only.
  size_t next_context = 0;
  std::optional<asio::thread_pool> workers;
  tcp::acceptor acceptor{ioc};
  asio::steady_timer accept_retry{acceptor.get_executor()};
  std::vector<std::thread> io_threads;

  asio::io_context& context(size_t i) { return i == 0 ? ioc : *more_iocs[i - 1]; }
  size_t contexts() const { return 1 + more_iocs.size(); }
  void stopContexts() {
    ioc.stop();
    for (auto& c : more_iocs) c->stop();
  }
};

// One connection: reads a request, runs its chain, writes the answer, and
// waits for the next. Lives as long as an operation of its own is pending or
// a deferred answer of its own is outstanding; every step runs on its I/O
// thread except the chain of a blocking route.
//
// A deferred answer is settled on that thread: the end of the chain and the
// completion each arrive there (the chain's end is posted from the worker, the
// completion from whichever thread completes), in either order, and the
// answer is written once both have.
class Session : public std::enable_shared_from_this<Session>, private Context::Deferrer {
 public:
  Session(Server::Impl& server, tcp::socket socket, std::string address_key)
      : srv_(server),
        stream_(std::move(socket)),
        reader_(server.options),
        address_key_(std::move(address_key)),
        read_deadline_(std::chrono::steady_clock::now() + server.options.read_timeout) {
    error_code ec;
    auto ep = stream_.socket().remote_endpoint(ec);
    if (!ec) request_.remote_address = FormatEndpoint(ep);
    ctx_.SetDeferrer(this);
  }
  ~Session() { srv_.sessionClosed(this); }

  void Start() { waitForRequest(); }
  beast::tcp_stream::executor_type executor() { return stream_.get_executor(); }
  const std::string& addressKey() const { return address_key_; }

  // Closes the connection if it waits between requests; a busy one closes
  // after its answer.
  void OnStop() {
    if (!active_ && !closed_) closeNow();
  }

  // Since when (steady-clock nanoseconds) a kept-alive connection has waited
  // for its next request; 0 while it reads or answers one, or before its
  // first. The accepting thread reads it to pick a connection to close.
  int64_t IdleSince() const { return idle_since_.load(std::memory_order_relaxed); }
  // Claims this connection for closing if it still waits since `since`.
  bool ClaimIdle(int64_t since) { return idle_since_.compare_exchange_strong(since, kEvicted); }
  // Closes a connection claimed by ClaimIdle.
  void OnEvicted() {
    if (!closed_) closeNow();
  }

 private:
  static constexpr int64_t kEvicted = -1;

  static int64_t SteadyNanos() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
  }

  // After each answer (and before the first request): starts reading the next request.
  void waitForRequest() {
    releaseLargeBuffers();
    reader_.Next();
    if (buffer_.size() == 0 && srv_.stopping) {
      closeNow();
      return;
    }
    readRequest();
  }

  // A large request, answer or burst of bytes grows these for the time of
  // one request; a kept-alive connection does not hold on to that memory.
  void releaseLargeBuffers() {
    if (request_.body.capacity() > kKeepBytes) std::string().swap(request_.body);
    // Header fields keep their strings for the next request; a large header
    // would leave them large.
    size_t header_bytes = 0;
    for (const auto& field : request_.headers)
      header_bytes += field.name.size() + field.value.size();
    if (header_bytes > kKeepBytes) request_.headers = Headers();
    if (response_.body.capacity() > kKeepBytes) std::string().swap(response_.body);
    if (head_.capacity() > kKeepBytes) std::string().swap(head_);
    if (buffer_.capacity() > kKeepBytes) buffer_.shrink_to_fit();
  }

  void setActive(bool active) {
    if (active_ == active) return;
    active_ = active;
    if (active) {
      srv_.active.fetch_add(1);
    } else if (srv_.active.fetch_sub(1) == 1 && srv_.stopping) {
      // Stop looks at the count under the lock before it waits: taking the
      // lock here means it is waiting by now, or sees the count at zero.
      base::MutexLock lock(srv_.mu);
      srv_.idle_cv.NotifyAll();
    }
  }

  // Hands what has arrived to the reader and does what it says: read more,
  // invite the body, run the request or refuse it.
  void readRequest() {
    const bool was_started = reader_.Started();
    const auto data = buffer_.data();
    const RequestReader::Step step = reader_.Feed(
        std::string_view(static_cast<const char*>(data.data()), data.size()), request_);
    buffer_.consume(step.consumed);
    if (!was_started && reader_.Started()) requestStarted();
    switch (step.outcome) {
      case RequestReader::Outcome::kNeedMore:
        return readMore();
      case RequestReader::Outcome::kSendContinue: {
        static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
        stream_.expires_at(read_deadline_);
        asio::async_write(stream_, asio::buffer(kContinue.data(), kContinue.size()),
                          [self = shared_from_this()](error_code ec, size_t) {
                            if (ec) return self->closeNow();
                            self->readRequest();
                          });
        return;
      }
      case RequestReader::Outcome::kDispatch:
        too_large_ = reader_.BodyTooLarge();
        return dispatch();
      case RequestReader::Outcome::kBadBody:
        if (srv_.options.on_refused) {
          srv_.options.on_refused(
              AccessLogEntry{request_.method,
                             request_.path,
                             step.status,
                             std::chrono::duration_cast<std::chrono::nanoseconds>(
                                 std::chrono::steady_clock::now() - started_at_)
                                 .count(),
                             ClientIP(request_),
                             {}});
        }
        return answerError(step.status);
      case RequestReader::Outcome::kRefuse:
        return answerError(step.status);
    }
  }

  // The first byte of a request (empty lines before it aside) has arrived:
  // from now on the whole request must arrive within the read timeout. The
  // first request of a connection has had that time since the connection
  // opened.
  void requestStarted() {
    setActive(true);
    started_at_ = std::chrono::steady_clock::now();
    if (served_ > 0) read_deadline_ = started_at_ + srv_.options.read_timeout;
  }

  void readMore() {
    if (reader_.Started() || served_ == 0) {
      stream_.expires_at(read_deadline_);
      // Silent since it opened: as idle as a kept-alive connection.
      if (!reader_.Started() && srv_.options.evict_idle_when_full)
        idle_since_.store(opened_at_, std::memory_order_relaxed);
    } else {
      stream_.expires_after(srv_.options.idle_timeout);
      idle_since_.store(SteadyNanos(), std::memory_order_relaxed);
    }
    const size_t size = reader_.ReadingBody() ? kBodyReadSize : kReadSize;
    stream_.async_read_some(
        buffer_.prepare(size), [self = shared_from_this()](error_code ec, size_t n) {
          // Closed to make room for a newer connection of the same address.
          if (self->idle_since_.exchange(0, std::memory_order_relaxed) == kEvicted)
            return self->closeNow();
          if (ec) return self->closeNow();
          self->buffer_.commit(n);
          self->readRequest();
        });
  }

  void dispatch() {
    chain_done_ = false;
    has_finish_ = false;
    not_found_ = false;
    response_.status = 200;
    response_.headers.Clear();
    response_.body.clear();
    response_.written = false;
    ctx_.Reset(&request_, &response_, nullptr);
    ctx_.SetBodyTooLarge(too_large_);
    if (request_.route_path.empty()) {
      match_ = srv_.router.Find(request_.method, request_.path, ctx_.params());
    } else {
      // An escaped "/" stays inside its segment; a redirect is made from
      // the path as decoded.
      match_ = srv_.router.Find(request_.method, request_.route_path, ctx_.params());
      if (match_.kind == RouteMatch::Kind::kRedirect || !ctx_.DecodeParams()) {
        match_ = srv_.router.Find(request_.method, request_.path, ctx_.params());
      }
    }
    switch (match_.kind) {
      case RouteMatch::Kind::kRedirect:
        Router::WriteTrailingSlashRedirect(ctx_, match_.redirect_path);
        return writeAnswer();
      case RouteMatch::Kind::kNotFound:
        response_.status = 404;
        not_found_ = true;
        ctx_.SetChain(match_.chain);
        runChain();
        return chainReturned();
      case RouteMatch::Kind::kRoute:
        ctx_.SetChain(match_.chain);
        ctx_.SetRoute(match_.method, match_.pattern);
        if (match_.non_blocking) {
          runChain();
          return chainReturned();
        }
        // The guard keeps the I/O threads running while no I/O of this
        // connection is pending, so the answer can still be written.
        asio::post(*srv_.workers, [self = shared_from_this(),
                                   work = asio::make_work_guard(stream_.get_executor())] {
          self->runChain();
          asio::post(self->stream_.get_executor(), [self] { self->chainReturned(); });
        });
        return;
    }
  }

  void runChain() {
    running_chain = this;
    try {
      ctx_.Next();
    } catch (...) {
      // Only reached without a recovery stage: the fault still must not end
      // the process.
      ctx_.MarkFaulted();
      if (!response_.written) {
        response_.status = 500;
        response_.body.clear();
        response_.written = true;
      }
    }
    running_chain = nullptr;
  }

  // The server's side of a deferral: hands the finish to the connection's
  // thread. Holds the session and keeps the I/O threads running until it
  // has.
  class DeferralSink final : public Deferred::Sink {
   public:
    explicit DeferralSink(std::shared_ptr<Session> session)
        : session_(std::move(session)), work_(asio::make_work_guard(session_->executor())) {}
    ~DeferralSink() override {
      // Never handed over (an allocation failed on the way): answer 500
      // rather than leave the connection waiting for ever.
      if (session_) {
        try {
          Deliver(Deferred::Finish());
        } catch (...) {
        }
      }
    }
    void Deliver(Deferred::Finish finish) override {
      auto session = std::move(session_);
      if (running_chain == session.get()) {
        // Completed inside the chain, on its thread: the chain's end (which
        // this thread reaches next) runs it, without a trip through the queue.
        session->finish_ = std::move(finish);
        session->has_finish_ = true;
        return;
      }
      auto executor = session->executor();
      asio::post(executor,
                 [session = std::move(session), finish = std::move(finish),
                  work = std::move(work_)]() mutable { session->onCompleted(std::move(finish)); });
    }

   private:
    std::shared_ptr<Session> session_;
    asio::executor_work_guard<beast::tcp_stream::executor_type> work_;
  };

  std::unique_ptr<Deferred::Sink> BeginDeferral() override {
    return std::make_unique<DeferralSink>(shared_from_this());
  }

  // On the connection's thread, once the chain has returned.
  void chainReturned() {
    chain_done_ = true;
    if (!ctx_.IsDeferred()) return answerReady();
    if (!has_finish_) {
      // The completion comes later.
      if (ctx_.WatchesClient()) watchClient();
      return;
    }
    has_finish_ = false;
    Deferred::Finish finish = std::move(finish_);
    ctx_.RunFinish(finish);
    answerReady();
  }

  // While a deferred answer is awaited nothing else reads the connection:
  // this waits for it to become readable. Bytes of a next request (a
  // pipelining client) are taken into the buffer, where the next request
  // reads them after the answer, and the watch goes on, up to a header's
  // worth of them. A reset means the client went away, and the request's
  // client-gone hooks run. The end of the stream only says the client will
  // send nothing more: a client that shut its sending side may still read,
  // so it is told nothing changed (an interim "100 Continue", which HTTP/1.1
  // clients skip); a client that closed the connection altogether answers
  // that with a reset, which a few later looks see.
  void watchClient() {
    const uint64_t request = ++watched_request_;
    stream_.socket().async_wait(tcp::socket::wait_read,
                                [self = shared_from_this(), request](error_code ec) {
                                  self->onClientReadable(ec, request);
                                });
  }

  // Whether the answer of watch `request` is still awaited.
  bool awaiting(uint64_t request) const {
    return request == watched_request_ && chain_done_ && ctx_.IsDeferred() && !has_finish_ &&
           answered_request_ != request && !closed_;
  }

  void onClientReadable(error_code ec, uint64_t request) {
    if (!awaiting(request) || ec == asio::error::operation_aborted) return;
    if (ec) return clientGone();
    const int fd = stream_.socket().native_handle();
    const auto space = buffer_.prepare(kReadSize);
    const ssize_t n = ::recv(fd, space.data(), space.size(), MSG_DONTWAIT);
    if (n > 0) {
      buffer_.commit(static_cast<size_t>(n));
      // Beyond that, the rest waits in the kernel and the watch ends.
      if (buffer_.size() <= srv_.options.max_header_bytes) watchClient();
      return;
    }
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR))
      return watchClient();  // woken for nothing: look again
    if (n < 0) return clientGone();
    // The sending side is shut. An HTTP/1.0 client may be sent nothing
    // before its answer: it is taken to still read. So is one whose earlier
    // answer still sits unsent, which the interim answer cannot overtake.
    int unsent = 0;
    if (request_.version < 11 || ::ioctl(fd, SIOCOUTQ, &unsent) != 0 || unsent != 0) return;
    static constexpr std::string_view kProbe = "HTTP/1.1 100 Continue\r\n\r\n";
    const ssize_t sent = ::send(fd, kProbe.data(), kProbe.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    if (sent < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) return clientGone();
    if (sent != static_cast<ssize_t>(kProbe.size())) return;  // an empty buffer takes it whole
    lookForReset(request, kFirstResetLook);
  }

  // After the interim answer to a client that shut its sending side: a
  // reset, if it comes, shows the client has gone. Looks until the answer.
  void lookForReset(uint64_t request, std::chrono::milliseconds after) {
    reset_timer_.expires_after(after);
    reset_timer_.async_wait([self = shared_from_this(), request](error_code ec) {
      if (ec || !self->awaiting(request)) return;
      // Once the end of the stream has arrived a read reports no error, so
      // the connection's own state tells.
      const int fd = self->stream_.socket().native_handle();
      tcp_info info{};
      socklen_t size = sizeof(info);
      if (::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &size) != 0 ||
          info.tcpi_state == TCP_CLOSE)
        return self->clientGone();
      self->lookForReset(request, kResetLook);
    });
  }

  void clientGone() {
    for (auto& hook : ctx_.TakeClientGoneHooks()) {
      try {
        hook();
      } catch (...) {
      }
    }
  }

  // On the connection's thread, once a deferred answer was completed.
  void onCompleted(Deferred::Finish finish) {
    if (!chain_done_) {
      // Completed on another thread while the worker was still in the
      // chain: the chain's end runs it.
      finish_ = std::move(finish);
      has_finish_ = true;
      return;
    }
    ctx_.RunFinish(finish);
    answerReady();
  }

  void answerReady() {
    answered_request_ = watched_request_;
    reset_timer_.cancel();
    if (not_found_) Router::FinishNotFound(response_);
    ctx_.RunFinishHooks();
    writeAnswer();
  }

  void writeAnswer() {
    if (ctx_.SendsNothing()) return closeNow();
    if (srv_.options.observer) {
      const bool routed = match_.kind == RouteMatch::Kind::kRoute;
      report(routed ? match_.method : std::string_view(),
             routed ? match_.pattern : std::string_view(), response_.status);
    }
    keep_alive_ = reader_.KeepAlive() && !too_large_ && !ctx_.ClosesConnection() && !srv_.stopping;
    const int status = response_.status;
    head_.clear();
    std::string_view reason = StatusText(status);
    if (reason.empty()) {
      fmt::format_to(std::back_inserter(head_), "HTTP/1.1 {:03} status code {}\r\n", status,
                     status);
    } else {
      fmt::format_to(std::back_inserter(head_), "HTTP/1.1 {:03} {}\r\n", status, reason);
    }
    for (const auto& f : response_.headers) {
      if (base::EqualFoldAscii(f.name, "Content-Length") ||
          base::EqualFoldAscii(f.name, "Connection") ||
          base::EqualFoldAscii(f.name, "Transfer-Encoding")) {
        continue;
      }
      AppendField(head_, f.name, f.value);
    }
    head_.append("Date: ").append(HttpDate()).append("\r\n");
    const bool body_allowed = BodyAllowed(status);
    if (body_allowed)
      fmt::format_to(std::back_inserter(head_), "Content-Length: {}\r\n", response_.body.size());
    if (!keep_alive_) {
      head_.append("Connection: close\r\n");
    } else if (request_.version == 10) {
      head_.append("Connection: keep-alive\r\n");
    }
    head_.append("\r\n");
    const bool send_body = body_allowed && request_.method != "HEAD" && !response_.body.empty();
    std::array<asio::const_buffer, 2> buffers{
        asio::buffer(head_),
        asio::buffer(response_.body.data(), send_body ? response_.body.size() : 0)};
    stream_.expires_after(srv_.options.write_timeout);
    asio::async_write(stream_, buffers,
                      [self = shared_from_this()](error_code ec, size_t) { self->onWritten(ec); });
  }

  void onWritten(error_code ec) {
    setActive(false);
    if (ec) return closeNow();
    if (!keep_alive_) return lingeringClose();
    ++served_;
    waitForRequest();
  }

  void report(std::string_view method, std::string_view route, int status) {
    srv_.options.observer->OnRequest(RequestFigures{
        method, route, status,
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() -
                                                             started_at_)
            .count()});
  }

  // Answers a request the parser refused, then closes.
  void answerError(int status) {
    if (srv_.options.observer) report({}, {}, status);
    std::string_view reason = StatusText(status);
    body_spare_ = fmt::format("{} {}", status, reason);
    head_ = fmt::format(
        "HTTP/1.1 {} {}\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n"
        "Content-Length: {}\r\n\r\n",
        status, reason, body_spare_.size());
    std::array<asio::const_buffer, 2> buffers{asio::buffer(head_), asio::buffer(body_spare_)};
    stream_.expires_after(srv_.options.write_timeout);
    asio::async_write(stream_, buffers, [self = shared_from_this()](error_code ec, size_t) {
      self->setActive(false);
      if (ec) return self->closeNow();
      self->lingeringClose();
    });
  }

  // Ends the sending side and reads what the client still sends for a short
  // while, so that unread request bytes do not make the kernel reset the
  // connection before the client has read the answer. The rest of a large
  // body is not waited for.
  void lingeringClose() {
    error_code ignored;
    stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
    closed_ = true;
    linger_budget_ = kLingerBytes;
    stream_.expires_after(
        std::min<std::chrono::milliseconds>(srv_.options.read_timeout, kLingerTime));
    drain();
  }

  void drain() {
    stream_.async_read_some(asio::buffer(scratch_),
                            [self = shared_from_this()](error_code ec, size_t n) {
                              if (ec || n >= self->linger_budget_) {
                                error_code ignored;
                                self->stream_.socket().close(ignored);
                                return;
                              }
                              self->linger_budget_ -= n;
                              self->drain();
                            });
  }

  void closeNow() {
    closed_ = true;
    setActive(false);
    error_code ignored;
    stream_.socket().shutdown(tcp::socket::shutdown_both, ignored);
    stream_.socket().close(ignored);
  }

  static constexpr size_t kReadSize = 8192;
  static constexpr size_t kBodyReadSize = 64 * 1024;
  // Buffers above this capacity are released after each answer.
  static constexpr size_t kKeepBytes = 32 * 1024;
  static constexpr size_t kLingerBytes = 1 << 20;
  static constexpr std::chrono::milliseconds kLingerTime{500};
  // When a client that shut its sending side is looked at for a reset after
  // the interim answer: first soon (a reset comes within a round trip), then
  // now and then until the answer.
  static constexpr std::chrono::milliseconds kFirstResetLook{50};
  static constexpr std::chrono::milliseconds kResetLook{250};

  Server::Impl& srv_;
  beast::tcp_stream stream_;
  beast::flat_buffer buffer_;
  RequestReader reader_;
  const std::string address_key_;
  // The current request must be in by then (the first one: counted from the
  // connection's opening).
  std::chrono::steady_clock::time_point read_deadline_;
  std::chrono::steady_clock::time_point started_at_;
  // Requests answered on this connection.
  uint64_t served_ = 0;
  std::atomic<int64_t> idle_since_{0};
  const int64_t opened_at_ = SteadyNanos();
  Request request_;
  Response response_;
  Context ctx_;
  RouteMatch match_;
  std::string head_;
  std::string body_spare_;
  std::array<char, 4096> scratch_;
  size_t linger_budget_ = 0;
  // The deferral state of the request in progress: on the connection's
  // thread, or on the chain's own thread while it runs (a completion inside
  // the chain).
  Deferred::Finish finish_;
  bool chain_done_ = false;
  bool has_finish_ = false;
  bool not_found_ = false;
  bool too_large_ = false;
  bool keep_alive_ = false;
  bool active_ = false;
  bool closed_ = false;
  // The client watch of a deferred answer (see watchClient): the last watch
  // begun, and the watch whose request has been answered.
  uint64_t watched_request_ = 0;
  uint64_t answered_request_ = 0;
  asio::steady_timer reset_timer_{stream_.get_executor()};
};

void Server::Impl::doAccept() {
  // Connections go to the threads in turn; each stays on its thread.
  asio::io_context& target = context(next_context++ % contexts());
  acceptor.async_accept(target.get_executor(), [this](error_code ec, tcp::socket socket) {
    onAccept(ec, std::move(socket));
  });
}

void Server::Impl::onAccept(error_code ec, tcp::socket socket) {
  if (stopping || ec == asio::error::operation_aborted) return;
  if (ec) {
    // Out of descriptors and the like: wait a little instead of spinning.
    reportError(fmt::format("http: accept: {}", ec.message()));
    accept_retry.expires_after(std::chrono::milliseconds(100));
    accept_retry.async_wait([this](error_code wait_ec) {
      if (!wait_ec && !stopping) doAccept();
    });
    return;
  }
  // Answers are small and go out whole: sending them at once rather than
  // waiting for the peer's acknowledgement of the previous segment keeps a
  // keep-alive connection from stalling on delayed ACKs.
  error_code opt_ec;
  socket.set_option(tcp::no_delay(true), opt_ec);
  error_code ep_ec;
  const tcp::endpoint peer = socket.remote_endpoint(ep_ec);
  std::string key = ep_ec ? std::string() : AddressKey(peer);
  std::shared_ptr<Session> session;
  std::shared_ptr<Session> evicted;
  bool pause;
  {
    base::MutexLock lock(mu);
    auto& same = by_address[key];
    bool admit = true;
    if (options.max_connections_per_address > 0 &&
        same.size() >= options.max_connections_per_address) {
      // One address may not hold every slot: its connection that has waited
      // longest for a next request makes room, else the new one goes.
      admit = false;
      while (true) {
        Session* oldest = nullptr;
        int64_t since = 0;
        for (Session* s : same) {
          const int64_t t = s->IdleSince();
          if (t > 0 && (oldest == nullptr || t < since)) {
            oldest = s;
            since = t;
          }
        }
        if (oldest == nullptr) break;
        if (oldest->ClaimIdle(since)) {
          if (auto it = sessions.find(oldest); it != sessions.end()) evicted = it->second.lock();
          admit = true;
          break;
        }
      }
    }
    if (admit && !evicted && options.evict_idle_when_full &&
        sessions.size() >= options.max_connections) {
      // Full: the connection that has waited longest makes room, else the
      // new one goes.
      admit = false;
      while (true) {
        Session* oldest = nullptr;
        int64_t since = 0;
        for (const auto& [s, weak] : sessions) {
          const int64_t t = s->IdleSince();
          if (t > 0 && (oldest == nullptr || t < since)) {
            oldest = s;
            since = t;
          }
        }
        if (oldest == nullptr) break;
        if (oldest->ClaimIdle(since)) {
          evicted = sessions[oldest].lock();
          admit = true;
          break;
        }
      }
    }
    if (admit) {
      session = std::make_shared<Session>(*this, std::move(socket), std::move(key));
      sessions.emplace(session.get(), session);
      same.push_back(session.get());
    } else if (same.empty()) {
      by_address.erase(key);
    }
    pause = !options.evict_idle_when_full && sessions.size() >= options.max_connections;
    accept_paused = pause;
  }
  if (evicted) asio::post(evicted->executor(), [evicted] { evicted->OnEvicted(); });
  if (session && options.observer) options.observer->OnConnectionOpened();
  if (session) {
    asio::post(session->executor(), [session] { session->Start(); });
  } else {
    error_code ignored;
    socket.shutdown(tcp::socket::shutdown_both, ignored);
    socket.close(ignored);
  }
  if (!pause) doAccept();
}

void Server::Impl::sessionClosed(Session* session) {
  if (options.observer) options.observer->OnConnectionClosed();
  bool resume = false;
  {
    base::MutexLock lock(mu);
    sessions.erase(session);
    if (auto it = by_address.find(session->addressKey()); it != by_address.end()) {
      auto& same = it->second;
      if (auto pos = std::find(same.begin(), same.end(), session); pos != same.end()) {
        *pos = same.back();
        same.pop_back();
      }
      if (same.empty()) by_address.erase(it);
    }
    if (accept_paused && sessions.size() < options.max_connections && !stopping) {
      accept_paused = false;
      resume = true;
    }
  }
  if (resume) asio::post(acceptor.get_executor(), [this] { doAccept(); });
}

Server::Server(const Router& router, ServerOptions options)
    : impl_(std::make_unique<Impl>(router, std::move(options))) {}

Server::~Server() {
  if (!impl_->started) return;
  impl_->stopping = true;
  impl_->stopContexts();
  for (auto& t : impl_->io_threads) {
    if (t.joinable()) t.join();
  }
  impl_->workers->join();
}

base::Status Server::Start(std::string_view host, uint16_t port) {
  if (impl_->started) return base::Fail("http: server already started");
  if (auto s = impl_->router.RegistrationStatus(); !s) return s;
  const std::string addr = fmt::format("{}:{}", host, port);
  auto fail = [&](std::string_view what, const error_code& ec) {
    return base::Fail(fmt::format("listen tcp {}: {}{}", addr, what, ec.message()));
  };
  error_code ec;
  tcp::endpoint endpoint;
  if (host.empty()) {
    endpoint = tcp::endpoint(tcp::v6(), port);
  } else {
    auto address = asio::ip::make_address(std::string(host), ec);
    if (!ec) {
      endpoint = tcp::endpoint(address, port);
    } else {
      tcp::resolver resolver(impl_->ioc);
      auto results = resolver.resolve(std::string(host), std::to_string(port), ec);
      if (ec || results.empty()) return fail("lookup: ", ec);
      endpoint = *results.begin();
    }
  }
  auto& acceptor = impl_->acceptor;
  acceptor.open(endpoint.protocol(), ec);
  if (ec && host.empty()) {
    // No IPv6 on this machine: every IPv4 interface instead.
    endpoint = tcp::endpoint(tcp::v4(), port);
    ec.clear();
    acceptor.open(endpoint.protocol(), ec);
  }
  if (ec) return fail("socket: ", ec);
  if (endpoint.protocol() == tcp::v6() && host.empty()) {
    acceptor.set_option(asio::ip::v6_only(false), ec);
  }
  acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  acceptor.bind(endpoint, ec);
  if (ec) {
    acceptor.close();
    return fail("bind: ", ec);
  }
  acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    acceptor.close();
    return fail("listen: ", ec);
  }
  impl_->port = acceptor.local_endpoint(ec).port();
  impl_->workers.emplace(static_cast<size_t>(std::max(1, impl_->options.worker_threads)));
  impl_->started = true;
  const int threads = std::max(1, impl_->options.io_threads);
  for (int i = 1; i < threads; ++i)
    impl_->more_iocs.push_back(std::make_unique<asio::io_context>(1));
  for (size_t i = 0; i < impl_->contexts(); ++i) {
    impl_->guards.push_back(asio::make_work_guard(impl_->context(i)));
  }
  asio::post(acceptor.get_executor(), [impl = impl_.get()] { impl->doAccept(); });
  for (int i = 0; i < threads; ++i) {
    impl_->io_threads.emplace_back([impl = impl_.get(), &ioc = impl_->context(i)] {
      const ServerOptions& options = impl->options;
      if (options.on_io_start) options.on_io_start();
      while (true) {
        try {
          if (!options.on_io_idle) {
            ioc.run();
            return;
          }
          // One handler, waiting for it if need be, then every other one that
          // is ready without waiting; the thread is idle when none is left.
          while (ioc.run_one() > 0) {
            while (ioc.poll_one() > 0) {
            }
            options.on_io_idle();
          }
          options.on_io_idle();
          return;
        } catch (const std::exception& e) {
          impl->reportError(fmt::format("http: serving: {}", e.what()));
        }
      }
    });
  }
  return {};
}

uint16_t Server::Port() const { return impl_->port; }

size_t Server::OpenConnections() const {
  base::MutexLock lock(impl_->mu);
  return impl_->sessions.size();
}

base::Status Server::Stop(std::chrono::milliseconds timeout) {
  Impl& impl = *impl_;
  if (!impl.started || impl.stopping.exchange(true)) return {};
  asio::post(impl.acceptor.get_executor(), [&impl] {
    error_code ignored;
    impl.acceptor.close(ignored);
    impl.accept_retry.cancel();
  });
  std::vector<std::shared_ptr<Session>> open;
  {
    base::MutexLock lock(impl.mu);
    for (auto& [ptr, weak] : impl.sessions) {
      if (auto s = weak.lock()) open.push_back(std::move(s));
    }
  }
  for (auto& s : open) {
    asio::post(s->executor(), [s] { s->OnStop(); });
  }
  open.clear();
  {
    base::MutexLock lock(impl.mu);
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (impl.active != 0) {
      if (!impl.idle_cv.WaitUntil(impl.mu, deadline) && impl.active != 0) {
        return std::unexpected(ErrShutdownTimeout);
      }
    }
  }
  // Every request is answered; what remains are connections closing.
  impl.stopContexts();
  for (auto& t : impl.io_threads) t.join();
  impl.io_threads.clear();
  impl.workers->join();
  return {};
}

base::Result<uint64_t> RaiseOpenFileLimit(uint64_t wanted) {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) {
    return base::Fail(fmt::format("getrlimit: {}", std::strerror(errno)));
  }
  if (limit.rlim_cur != RLIM_INFINITY && limit.rlim_cur < wanted) {
    rlim_t target = wanted;
    if (limit.rlim_max != RLIM_INFINITY && target > limit.rlim_max) target = limit.rlim_max;
    if (target > limit.rlim_cur) {
      limit.rlim_cur = target;
      if (setrlimit(RLIMIT_NOFILE, &limit) != 0) {
        return base::Fail(fmt::format("setrlimit: {}", std::strerror(errno)));
      }
    }
  }
  return static_cast<uint64_t>(limit.rlim_cur);
}

}  // namespace http
