// The connection's request parsing without a socket. Includes only Beast's
// parser, not Asio's networking.
#include "http/parse.h"

#include <algorithm>
#include <cstdint>

#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>

#include "http/url.h"

namespace http {

namespace bhttp = boost::beast::http;

bool FillTarget(std::string_view target, Request& request) {
  request.target.assign(target);
  size_t q = target.find('?');
  std::string_view path = target.substr(0, q);
  request.raw_query.assign(q == std::string_view::npos ? std::string_view() : target.substr(q + 1));
  if (path.starts_with("http://") || path.starts_with("https://")) {
    path.remove_prefix(path.find("//") + 2);
    size_t slash = path.find('/');
    path = slash == std::string_view::npos ? std::string_view("/") : path.substr(slash);
  }
  if (path.empty() || (path[0] != '/' && path != "*")) return false;
  auto decoded = PathUnescape(path);
  if (!decoded) return false;
  request.path = std::move(*decoded);
  return true;
}

ParsedRequest ParseRequestForTesting(std::string_view bytes, const ServerOptions& options,
                                     Request& request) {
  ParsedRequest result;
  bhttp::request_parser<bhttp::string_body> parser;
  parser.header_limit(static_cast<uint32_t>(std::min<size_t>(options.max_header_bytes, UINT32_MAX)));
  parser.body_limit(boost::none);
  boost::system::error_code ec;

  // The header, as the connection's read of it: the parser sees everything
  // that has arrived and stops at the end of the header.
  while (!parser.is_header_done()) {
    std::string_view rest = bytes.substr(result.consumed);
    if (rest.empty()) return result;
    size_t n = parser.put(boost::asio::const_buffer(rest.data(), rest.size()), ec);
    result.consumed += n;
    if (ec == bhttp::error::need_more) return result;
    if (ec == bhttp::error::header_limit) {
      result.outcome = ParsedRequest::Outcome::kRefused;
      result.status = 431;
      return result;
    }
    if (ec) {
      result.outcome = ParsedRequest::Outcome::kRefused;
      result.status = 400;
      return result;
    }
    if (n == 0) return result;
  }

  auto& msg = parser.get();
  const std::string_view target = msg.target();
  auto refuse = [&](int status) {
    result.outcome = ParsedRequest::Outcome::kRefused;
    result.status = status;
    return result;
  };
  if (target.size() > options.max_target_bytes) return refuse(414);
  request.method.assign(msg.method_string());
  request.version = static_cast<int>(msg.version());
  if (!FillTarget(target, request)) return refuse(400);
  request.headers.Clear();
  for (const auto& field : msg) request.headers.Add(field.name_string(), field.value());
  request.body.clear();

  auto dispatch = [&] {
    result.outcome = ParsedRequest::Outcome::kDispatch;
    result.keep_alive = parser.keep_alive() && !result.body_too_large;
    return result;
  };
  if (parser.is_done()) return dispatch();
  const auto length = parser.content_length();
  if (length && *length > options.max_body_bytes) {
    result.body_too_large = true;
    return dispatch();
  }

  // The body, as the connection's read of the rest of the message.
  parser.body_limit(options.max_body_bytes);
  parser.eager(true);
  while (!parser.is_done()) {
    std::string_view rest = bytes.substr(result.consumed);
    if (rest.empty()) return result;
    size_t n = parser.put(boost::asio::const_buffer(rest.data(), rest.size()), ec);
    result.consumed += n;
    if (ec == bhttp::error::body_limit) {
      result.body_too_large = true;
      break;
    }
    if (ec) return result;  // need_more with nothing left to read, or a malformed body
    if (n == 0) return result;
  }
  if (!result.body_too_large) request.body.swap(msg.body());
  return dispatch();
}

}  // namespace http
