/*
 * Decides from request headers alone whether a request came from another site. IsCrossSite lets a
 * recognised Sec-Fetch-Site value settle the matter and otherwise compares two HostPort values.
 * Both sides go through ParseHostPort, the source URL after UrlHostPort has cut out its authority,
 * so letter case and port form are treated alike. Once a source is named, anything that cannot be
 * parsed counts as another site. No state is kept between calls.
 */
#include "api/origin.h"

#include <optional>
#include <string>
#include <string_view>

#include "base/text.h"

namespace api {
namespace {

struct HostPort {
  std::string host;  // lower-case; an IPv6 address keeps its brackets
  std::optional<int> port;
};

// "host", "host:port", "[v6]" or "[v6]:port"; nothing when malformed.
std::optional<HostPort> ParseHostPort(std::string_view text) {
  if (text.empty()) return std::nullopt;
  std::string_view host = text;
  std::string_view port;
  if (text[0] == '[') {
    const size_t close = text.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    host = text.substr(0, close + 1);
    std::string_view rest = text.substr(close + 1);
    if (!rest.empty()) {
      if (rest[0] != ':') return std::nullopt;
      port = rest.substr(1);
      if (port.empty()) return std::nullopt;
    }
  } else if (const size_t colon = text.rfind(':'); colon != std::string_view::npos) {
    host = text.substr(0, colon);
    port = text.substr(colon + 1);
    // A colon left in the host means an IPv6 address without brackets: "::1" splits into ":" and
    // "1" and is refused. "host:" is refused for its empty port.
    if (port.empty() || host.find(':') != std::string_view::npos) return std::nullopt;
  }
  if (host.empty()) return std::nullopt;
  HostPort out{base::LowerAscii(host), std::nullopt};
  if (!port.empty()) {
    // Five digits at most keep the sum within an int (99999 at worst) before the range check.
    if (port.size() > 5) return std::nullopt;
    int value = 0;
    for (char c : port) {
      if (c < '0' || c > '9') return std::nullopt;
      value = value * 10 + (c - '0');
    }
    if (value > 65535) return std::nullopt;
    out.port = value;
  }
  return out;
}

// The host and port of an Origin or Referer URL, the scheme's default port
// filled in; nothing when it is not such a URL.
std::optional<HostPort> UrlHostPort(std::string_view url) {
  const size_t scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos || scheme_end == 0) return std::nullopt;
  const std::string scheme = base::LowerAscii(url.substr(0, scheme_end));
  std::string_view authority = url.substr(scheme_end + 3);
  // Cutting the path first means that an "@" further on in the URL is not taken for user
  // information.
  authority = authority.substr(0, authority.find_first_of("/?#"));
  if (authority.find('@') != std::string_view::npos) return std::nullopt;
  auto hp = ParseHostPort(authority);
  if (!hp) return std::nullopt;
  // Other schemes leave the port unset, which matches neither branch at the end of IsCrossSite.
  if (!hp->port) {
    if (scheme == "http") {
      hp->port = 80;
    } else if (scheme == "https") {
      hp->port = 443;
    }
  }
  return hp;
}

}  // namespace

bool IsCrossSite(const http::Headers& headers) {
  if (const std::string* site = headers.Get("Sec-Fetch-Site")) {
    const std::string value = base::LowerAscii(*site);
    if (value == "same-origin" || value == "none") return false;
    if (value == "same-site" || value == "cross-site") return true;
    // A value no browser sends: judge by the origin as below.
  }
  std::string_view source = headers.Value("Origin");
  if (source.empty()) source = headers.Value("Referer");
  if (source.empty()) return false;
  const auto from = UrlHostPort(source);
  const auto own = ParseHostPort(headers.Value("Host"));
  if (!from || !own || from->host != own->host) return true;
  if (own->port) return from->port != own->port;
  return !(from->port == 80 || from->port == 443);
}

}  // namespace api
