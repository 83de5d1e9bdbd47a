#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "http/context.h"

namespace http {

// The generic stages that run in front of every route, and the client
// address. None of them keeps state between requests.

struct RecoveryOptions {
  // Receives each fault report; null writes it to standard error.
  std::function<void(std::string_view report)> writer;
};

// Runs the rest of the chain and turns an exception that escapes it into an
// answer. The report starts with two line feeds, ESC "[31m" and the local
// time as "YYYY/MM/DD hh:mm:ss ". For a client that is gone (a
// std::system_error whose text contains "broken pipe" or "connection reset
// by peer") it holds the fault's text, a line feed and the request line and
// headers with the values of "Authorization", "Cookie" and "X-API-Key" shown
// as "*"; the connection is then closed without an answer. For every other
// fault it reads "[Recovery] YYYY/MM/DD - hh:mm:ss panic recovered:\n<fault>\n<stack>",
// and the answer becomes 500 with an empty body unless one was already
// written. Each report ends with ESC "[0m" and a line feed. A deferred
// answer whose `finish` throws is treated the same way; a fault of the chain
// makes the answer final, so a deferred finish still to come is not run.
Handler Recovery(RecoveryOptions options = {});

struct CorsOptions {
  std::string allow_origin = "*";
  std::string allow_methods = "GET, POST, PUT, DELETE, OPTIONS";
  std::string allow_headers = "Content-Type, Authorization";
};

// Sets "Access-Control-Allow-Origin", "-Methods" and "-Headers" on every
// answer; an "OPTIONS" request is answered 204 with no body at once and the
// chain stops there.
Handler Cors(CorsOptions options = {});

// One finished request, as the access-log stage reports it.
struct AccessLogEntry {
  std::string_view method;
  // The decoded path without the query.
  std::string_view path;
  // The answer's status (200 when no stage set one).
  int status;
  int64_t latency_nanos;
  // ClientIP of the request.
  std::string client;
  // The name a later stage put under kAccessLogNameKey (a gate naming the
  // credential that admitted the request); empty when none did.
  std::string_view name;
};

// The context key under which a stage may leave a std::string for the
// access-log entry's `name`.
inline constexpr std::string_view kAccessLogNameKey = "access_log_name";

// Notes the time, runs the rest of the chain and hands `sink` one entry;
// for a deferred answer, just before that answer is written (Context::OnFinish),
// with its status and the time up to then. Not called when the chain or a
// deferred finish ends in an exception (the recovery stage in front of it
// answers).
Handler AccessLog(std::function<void(const AccessLogEntry&)> sink);

// The client's address, with every peer trusted as a proxy: the first entry
// of "X-Forwarded-For", else of "X-Real-IP", as written (trimmed), when every
// entry of that header is an IP address; otherwise the peer's own address in
// canonical form (dotted IPv4, also for IPv4-mapped IPv6; shortest IPv6).
// Empty when the peer's address is not an IP address.
std::string ClientIP(const Request& request);

// The canonical text of an IP address, or nothing when `text` is not one.
std::optional<std::string> CanonicalIP(std::string_view text);

}  // namespace http
