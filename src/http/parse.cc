// Reading requests from bytes, without a socket. Includes only Beast's
// parser (for the header), not Asio's networking; bodies are framed here.
#include "http/parse.h"

#include <algorithm>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <optional>

#include "base/text.h"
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
  request.route_path.clear();
  if (path.find("%2F") != std::string_view::npos || path.find("%2f") != std::string_view::npos) {
    auto routed = PathUnescapeForRouting(path);
    if (!routed) return false;
    request.route_path = std::move(*routed);
  }
  return true;
}

namespace {

using Outcome = RequestReader::Outcome;
using Step = RequestReader::Step;

// A chunk line (size and extensions) longer than this is refused.
constexpr size_t kMaxChunkLine = 4096;

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool IsTokenChar(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

// Control bytes other than horizontal tab may not appear in a field value.
bool IsFieldValueChar(unsigned char c) { return c == '\t' || (c >= 0x20 && c != 0x7f); }

// A Host value: a name, an IPv4 address or a bracketed IPv6 one, with an
// optional port, or nothing at all (allowed by HTTP/1.1 for targets that
// name no host). Anything else (spaces, slashes, "@", control bytes) is not
// a host.
bool ValidHost(std::string_view host) {
  static constexpr std::string_view kAllowed = "!$%&'()*+,-.:;=[]_~";
  return std::all_of(host.begin(), host.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           kAllowed.find(c) != std::string_view::npos;
  });
}

}  // namespace

struct RequestReader::State {
  enum class Phase {
    kBlank,        // before the request line: empty lines are skipped
    kHeader,       // the request line and header fields, through Beast's parser
    kBody,         // `remaining` bytes of a Content-Length body
    kChunkSize,    // hex digits of a chunk size
    kChunkExt,     // the rest of a chunk-size line, up to its CR
    kChunkSizeLF,  // the LF ending a chunk-size line
    kChunkData,    // `remaining` bytes of chunk data
    kChunkDataCR,  // the CRLF after chunk data
    kChunkDataLF,
    kTrailer,    // trailer field lines after the last chunk, up to an empty line
    kTrailerLF,  // the LF ending a trailer line
    kDone,       // a final step was given; `final` repeats it
  };

  explicit State(const ServerOptions& o)
      : max_header_bytes(o.max_header_bytes),
        max_target_bytes(o.max_target_bytes),
        max_body_bytes(o.max_body_bytes) {}

  Step finish(Step step, Outcome outcome, int status = 0) {
    step.outcome = outcome;
    step.status = status;
    if (outcome != Outcome::kDispatch) keep_alive = false;
    phase = Phase::kDone;
    final = step;
    final.consumed = 0;
    return step;
  }

  const size_t max_header_bytes;
  const size_t max_target_bytes;
  const uint64_t max_body_bytes;
  Phase phase = Phase::kBlank;
  std::optional<bhttp::request_parser<bhttp::empty_body>> parser;
  Step final;
  uint64_t remaining = 0;
  // The chunk-size line being read.
  uint64_t chunk_size = 0;
  size_t chunk_digits = 0;
  size_t line_bytes = 0;
  // Trailer lines: their total size, and whether the current one has its colon.
  size_t trailer_bytes = 0;
  // Bytes of the header already searched for its end.
  size_t scanned = 0;
  bool colon_seen = false;
  bool too_large = false;
  bool keep_alive = false;
};

RequestReader::RequestReader(const ServerOptions& options)
    : state_(std::make_unique<State>(options)) {}
RequestReader::~RequestReader() = default;

void RequestReader::Next() {
  State& s = *state_;
  s.phase = State::Phase::kBlank;
  s.parser.reset();
  s.final = {};
  s.remaining = 0;
  s.chunk_size = 0;
  s.chunk_digits = 0;
  s.line_bytes = 0;
  s.trailer_bytes = 0;
  s.scanned = 0;
  s.colon_seen = false;
  s.too_large = false;
  s.keep_alive = false;
}

bool RequestReader::Started() const { return state_->phase != State::Phase::kBlank; }

bool RequestReader::ReadingBody() const {
  using Phase = State::Phase;
  return state_->phase != Phase::kBlank && state_->phase != Phase::kHeader &&
         state_->phase != Phase::kDone;
}

bool RequestReader::BodyTooLarge() const { return state_->too_large; }

bool RequestReader::KeepAlive() const {
  return state_->phase == State::Phase::kDone && state_->final.outcome == Outcome::kDispatch &&
         state_->keep_alive;
}

RequestReader::Step RequestReader::Feed(std::string_view bytes, Request& request) {
  using Phase = State::Phase;
  State& s = *state_;
  Step step;
  auto take = [&](size_t n) {
    bytes.remove_prefix(n);
    step.consumed += n;
  };
  auto need_more = [&] {
    step.outcome = Outcome::kNeedMore;
    return step;
  };
  auto bad_body = [&](int status = 400) {
    request.body.clear();
    return s.finish(step, Outcome::kBadBody, status);
  };
  // The body passed the limit: what was read of it goes, the rest stays unread.
  auto too_large = [&] {
    s.too_large = true;
    s.keep_alive = false;
    std::string().swap(request.body);
    return s.finish(step, Outcome::kDispatch);
  };
  const uint64_t max_body = s.max_body_bytes;

  while (true) {
    switch (s.phase) {
      case Phase::kDone:
        return s.final;

      case Phase::kBlank: {
        // A stray CRLF after the previous request's body is not a request.
        while (!bytes.empty()) {
          if (bytes[0] == '\n') {
            take(1);
          } else if (bytes.size() >= 2 && bytes[0] == '\r' && bytes[1] == '\n') {
            take(2);
          } else {
            break;
          }
        }
        if (bytes.empty() || bytes == "\r") return need_more();
        s.phase = Phase::kHeader;
        s.parser.emplace();
        s.parser->header_limit(
            static_cast<uint32_t>(std::min<size_t>(s.max_header_bytes, UINT32_MAX)));
        s.parser->body_limit(boost::none);
        break;
      }

      case Phase::kHeader: {
        // The parser gets the header whole, once its empty line is in, so
        // that what it decides does not depend on how the bytes were cut
        // into reads. Lines end in CRLF: a bare CR or LF is refused at once
        // rather than waited on.
        const size_t limit = std::min(bytes.size(), s.max_header_bytes);
        size_t end = 0;
        for (size_t i = s.scanned; i < limit && end == 0; ++i) {
          const char c = bytes[i];
          const char prev = i > 0 ? bytes[i - 1] : '\0';
          if ((prev == '\r') != (c == '\n')) return s.finish(step, Outcome::kRefuse, 400);
          if (c == '\n' && i >= 3 && bytes[i - 2] == '\n') end = i + 1;
        }
        if (end == 0) {
          if (bytes.size() >= s.max_header_bytes) return s.finish(step, Outcome::kRefuse, 431);
          s.scanned = limit;
          return need_more();
        }
        boost::system::error_code ec;
        const size_t n = s.parser->put(boost::asio::const_buffer(bytes.data(), end), ec);
        if (ec == bhttp::error::header_limit) return s.finish(step, Outcome::kRefuse, 431);
        if (ec || n != end || !s.parser->is_header_done())
          return s.finish(step, Outcome::kRefuse, 400);
        take(n);
        const auto& msg = s.parser->get();
        const std::string_view target = msg.target();
        if (target.size() > s.max_target_bytes) return s.finish(step, Outcome::kRefuse, 414);
        request.method.assign(msg.method_string());
        request.version = static_cast<int>(msg.version());
        if (!FillTarget(target, request)) return s.finish(step, Outcome::kRefuse, 400);
        request.headers.Clear();
        size_t hosts = 0;
        bool transfer_coding = false;
        for (const auto& field : msg) {
          request.headers.Add(field.name_string(), field.value());
          if (field.name() == bhttp::field::host) {
            ++hosts;
            if (!ValidHost(field.value())) return s.finish(step, Outcome::kRefuse, 400);
          } else if (field.name() == bhttp::field::transfer_encoding) {
            transfer_coding = true;
          }
        }
        if (hosts > 1 || (hosts == 0 && request.version >= 11)) {
          return s.finish(step, Outcome::kRefuse, 400);
        }
        // A coding other than a final "chunked" leaves the body's length
        // unknown: reading on would take its bytes for the next request.
        const bool chunked = s.parser->chunked();
        if (transfer_coding && !chunked) return s.finish(step, Outcome::kRefuse, 400);
        request.body.clear();
        s.keep_alive = s.parser->keep_alive();
        const auto length = s.parser->content_length();
        if (chunked) {
          s.phase = Phase::kChunkSize;
        } else if (length && *length > 0) {
          if (*length > max_body) return too_large();
          s.remaining = *length;
          request.body.reserve(static_cast<size_t>(*length));
          s.phase = Phase::kBody;
        } else {
          return s.finish(step, Outcome::kDispatch);
        }
        if (request.version >= 11 &&
            base::EqualFoldAscii(request.headers.Value("Expect"), "100-continue")) {
          step.outcome = Outcome::kSendContinue;
          return step;
        }
        break;
      }

      case Phase::kBody: {
        const size_t n = static_cast<size_t>(std::min<uint64_t>(s.remaining, bytes.size()));
        request.body.append(bytes.data(), n);
        take(n);
        s.remaining -= n;
        if (s.remaining == 0) return s.finish(step, Outcome::kDispatch);
        return need_more();
      }

      case Phase::kChunkSize:
        while (!bytes.empty() && s.phase == Phase::kChunkSize) {
          const char c = bytes[0];
          if (int d = HexValue(c); d >= 0) {
            // More than 16 digits cannot be a size this server would take.
            if (++s.chunk_digits > 16) return bad_body();
            s.chunk_size = s.chunk_size << 4 | static_cast<uint64_t>(d);
            take(1);
          } else if (s.chunk_digits == 0) {
            return bad_body();
          } else if (c == '\r') {
            take(1);
            s.phase = Phase::kChunkSizeLF;
          } else if (c == ';' || c == ' ' || c == '\t') {
            s.phase = Phase::kChunkExt;
          } else {
            return bad_body();  // a bare LF among them
          }
        }
        if (s.phase == Phase::kChunkSize) return need_more();
        break;

      case Phase::kChunkExt:
        while (!bytes.empty() && s.phase == Phase::kChunkExt) {
          const unsigned char c = static_cast<unsigned char>(bytes[0]);
          if (c == '\r') {
            s.phase = Phase::kChunkSizeLF;
          } else if (!IsFieldValueChar(c) || ++s.line_bytes > kMaxChunkLine) {
            return bad_body();
          }
          take(1);
        }
        if (s.phase == Phase::kChunkExt) return need_more();
        break;

      case Phase::kChunkSizeLF:
        if (bytes.empty()) return need_more();
        if (bytes[0] != '\n') return bad_body();
        take(1);
        s.line_bytes = 0;
        s.chunk_digits = 0;
        if (s.chunk_size == 0) {
          s.phase = Phase::kTrailer;
          break;
        }
        if (s.chunk_size > max_body - std::min<uint64_t>(max_body, request.body.size())) {
          return too_large();
        }
        s.remaining = s.chunk_size;
        s.chunk_size = 0;
        s.phase = Phase::kChunkData;
        break;

      case Phase::kChunkData: {
        if (bytes.empty()) return need_more();
        const size_t n = static_cast<size_t>(std::min<uint64_t>(s.remaining, bytes.size()));
        request.body.append(bytes.data(), n);
        take(n);
        s.remaining -= n;
        if (s.remaining == 0) s.phase = Phase::kChunkDataCR;
        break;
      }

      case Phase::kChunkDataCR:
      case Phase::kChunkDataLF: {
        if (bytes.empty()) return need_more();
        const bool cr = s.phase == Phase::kChunkDataCR;
        if (bytes[0] != (cr ? '\r' : '\n')) return bad_body();
        take(1);
        s.phase = cr ? Phase::kChunkDataLF : Phase::kChunkSize;
        break;
      }

      case Phase::kTrailer:
        while (!bytes.empty() && s.phase == Phase::kTrailer) {
          const unsigned char c = static_cast<unsigned char>(bytes[0]);
          if (c == '\r') {
            // A field line needs its name and colon; an empty line ends the body.
            if (s.line_bytes > 0 && !s.colon_seen) return bad_body();
            s.phase = Phase::kTrailerLF;
          } else if (++s.trailer_bytes > s.max_header_bytes) {
            return bad_body(431);
          } else if (!s.colon_seen) {
            if (c == ':' && s.line_bytes > 0) {
              s.colon_seen = true;
            } else if (!IsTokenChar(c)) {
              return bad_body();
            }
            ++s.line_bytes;
          } else if (!IsFieldValueChar(c)) {
            return bad_body();
          } else {
            ++s.line_bytes;
          }
          take(1);
        }
        if (s.phase == Phase::kTrailer) return need_more();
        break;

      case Phase::kTrailerLF: {
        if (bytes.empty()) return need_more();
        if (bytes[0] != '\n') return bad_body();
        take(1);
        const bool last = s.line_bytes == 0;
        s.line_bytes = 0;
        s.colon_seen = false;
        s.phase = Phase::kTrailer;
        if (last) return s.finish(step, Outcome::kDispatch);
        break;
      }
    }
  }
}

}  // namespace http
