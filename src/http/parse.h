#pragma once

#include <cstddef>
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

// What a connection makes of the bytes of one request.
struct ParsedRequest {
  enum class Outcome {
    // The request is complete and goes to the router.
    kDispatch,
    // The parser refused it: the connection answers `status` (400, 414 or
    // 431) and closes.
    kRefused,
    // The bytes end before the request does, or the body is malformed: the
    // connection closes without an answer.
    kIncomplete,
  };
  Outcome outcome = Outcome::kIncomplete;
  int status = 0;
  // The body passed max_body_bytes (declared or received): it is not kept,
  // and the connection closes after the answer.
  bool body_too_large = false;
  // Whether the connection would wait for another request after answering.
  bool keep_alive = false;
  // Bytes of the input this request used; the next request starts there.
  size_t consumed = 0;
};

// Reads one request from the start of `bytes` with the parser, limits and
// checks a connection uses (header, target and body sizes, the target's
// form), filling `request` as the connection does before its chain runs
// (remote_address is left alone). All of the input is taken to have
// arrived: a request it does not complete is kIncomplete. For tests and
// fuzzing; needs no socket.
ParsedRequest ParseRequestForTesting(std::string_view bytes, const ServerOptions& options,
                                     Request& request);

}  // namespace http
