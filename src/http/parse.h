#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>

#include "http/context.h"
#include "http/server.h"

namespace http {

// Fills request.target, raw_query and the decoded path from a request
// target as sent. An absolute-form target ("http://host/a?x") keeps only its
// path; "*" is kept as it is. False when the path is empty, neither starts
// with "/" nor is "*", or holds a malformed escape: the connection answers
// 400.
[[nodiscard]] bool FillTarget(std::string_view target, Request& request);

// Reads the requests of one connection from the bytes it receives, one
// request at a time and without a socket: the connection hands it whatever
// has arrived and acts on the step it answers. Tests and the fuzzer drive it
// the same way, so what they exercise is what serves.
//
// What it accepts: empty lines before a request line are skipped. The
// header is read once its empty line has arrived, whatever the reads that
// brought it, and its lines must end in CRLF (a bare CR or LF is refused at
// once). The request line and header fields together must fit in
// max_header_bytes (else 431) and the target in max_target_bytes (else 414); the target must
// be a path, an absolute URL or "*" with well-formed escapes, and the header
// must be well formed, with exactly one Host field in HTTP/1.1 (at most one
// in HTTP/1.0) whose value is a plausible host and port, and no transfer
// coding other than a final "chunked" (else 400). The body is framed by
// Content-Length or by the chunked coding: chunk lines end in CRLF, sizes
// have at most 16 hex digits, a chunk line (with its extensions) at most
// 4 KiB, and extensions and trailer fields are read and dropped. A
// malformed chunked body is refused with 400 once the header has been
// accepted, trailer fields beyond max_header_bytes with 431.
//
// Bodies over max_body_bytes (declared, or received in chunks) are not kept:
// the request is dispatched with BodyTooLarge() set, the rest of the body is
// not read, and the connection must close after the answer.
//
// Lifecycle: one per connection. Next() before each request; Feed until a
// step other than kNeedMore or kSendContinue; then the connection answers
// and, if KeepAlive(), calls Next() for the request after it, keeping the
// bytes Feed did not consume. Not thread-safe.
class RequestReader {
 public:
  enum class Outcome {
    // Every byte given was used (or is kept for later): feed more.
    kNeedMore,
    // The header is accepted and asked for "100 Continue" before its body:
    // send that, then feed the rest.
    kSendContinue,
    // The request is complete in `request`: run its chain.
    kDispatch,
    // The header cannot be read or is not acceptable: answer `status` (400,
    // 414 or 431) and close. `request` may be partly filled.
    kRefuse,
    // The header was accepted (`request` holds it) but the body is
    // malformed: answer `status` (400, or 431 for oversized trailer fields)
    // and close.
    kBadBody,
  };
  struct Step {
    Outcome outcome = Outcome::kNeedMore;
    // Bytes of this call's input that were used; the connection drops them
    // and hands the rest (with what arrives next) to the next call.
    size_t consumed = 0;
    int status = 0;
  };

  // Takes the size limits of `options`.
  explicit RequestReader(const ServerOptions& options);
  ~RequestReader();
  RequestReader(const RequestReader&) = delete;
  RequestReader& operator=(const RequestReader&) = delete;

  // Forgets the request read last and waits for the next one.
  void Next();

  // Reads from `bytes`, which start where the previous call stopped
  // consuming, into `request` (the same one for every call of one request;
  // remote_address is left alone). Bytes that do not complete the header
  // are left unconsumed and must be given again with what follows. After a
  // final step (kDispatch, kRefuse, kBadBody) it consumes nothing and
  // repeats that step until Next().
  Step Feed(std::string_view bytes, Request& request);

  // A byte of the request other than the empty lines before it has arrived.
  bool Started() const;
  // The header is accepted and its body is being read.
  bool ReadingBody() const;
  // The body passed max_body_bytes: it is not kept.
  bool BodyTooLarge() const;
  // After kDispatch: whether the connection may read another request after
  // answering this one (false after any other final step).
  bool KeepAlive() const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace http
