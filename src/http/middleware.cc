/*
 * Builds the stages that wrap a handler chain, for fault recovery, cross-origin headers and access
 * logging, and works out the client address that the log reports. Each factory returns a lambda
 * that holds its options and does its work around ctx.Next(). Recovery and logging test IsDeferred
 * once Next returns, and if the answer is still to come they register a callback on the context to
 * finish their work later. Their order in the chain matters: with the log inside recovery, an
 * exception leaving Next skips the log call.
 */
#include "http/middleware.h"

#include <arpa/inet.h>
#include <execinfo.h>
#include <fmt/format.h>

#include <cstdio>
#include <exception>
#include <memory>
#include <system_error>

#include "base/text.h"
#include "base/time.h"

namespace http {
namespace {

std::string_view Trim(std::string_view s) {
  while (!s.empty() &&
         (s.front() == ' ' || s.front() == '\t' || s.front() == '\n' || s.front() == '\r')) {
    s.remove_prefix(1);
  }
  while (!s.empty() &&
         (s.back() == ' ' || s.back() == '\t' || s.back() == '\n' || s.back() == '\r')) {
    s.remove_suffix(1);
  }
  return s;
}

void WriteToStderr(std::string_view report) {
  std::fwrite(report.data(), 1, report.size(), stderr);
  std::fflush(stderr);
}

std::string StackTrace() {
  void* frames[64];
  int n = backtrace(frames, 64);
  std::string out;
  char** symbols = backtrace_symbols(frames, n);
  // Starts at 1 to leave out this function's own frame. When no symbols could be allocated, raw
  // addresses are printed instead.
  for (int i = 1; i < n; ++i) {
    if (symbols) {
      out.append(symbols[i]);
    } else {
      out.append(fmt::format("{}", frames[i]));
    }
    out.push_back('\n');
  }
  // The strings live in the same block as the array, so this one free releases them all.
  std::free(symbols);
  return out;
}

// The request line and headers, with credentials hidden.
std::string DumpRequest(const Request& request) {
  // The version packs two digits: 11 splits into 1 and 1, 10 into 1 and 0.
  std::string out = fmt::format("{} {} HTTP/{}.{}\r\n", request.method, request.target,
                                request.version / 10, request.version % 10);
  for (const auto& field : request.headers) {
    // Names compare without case, so "cookie" is masked too. Another header that carries
    // credentials has to be added here to stay out of the report.
    if (base::EqualFoldAscii(field.name, "Authorization") ||
        base::EqualFoldAscii(field.name, "Cookie") ||
        base::EqualFoldAscii(field.name, "X-API-Key")) {
      out.append(field.name).append(": *\r\n");
    } else {
      out.append(field.name).append(": ").append(field.value).append("\r\n");
    }
  }
  out.append("\r\n");
  return out;
}

// Judges by the error code's message, lower-cased first because its capitalisation may differ, as
// in "Broken pipe".
bool ClientGone(const std::system_error& e) {
  std::string text = base::LowerAscii(e.code().message());
  return text.find("broken pipe") != std::string::npos ||
         text.find("connection reset by peer") != std::string::npos;
}

void Report(const RecoveryOptions& options, Context& ctx, std::string_view fault, bool gone) {
  base::CivilTime t = base::ToCivil(base::Now());
  // The escape sequence colours terminal output red until the reset that closes both branches
  // below.
  std::string report = fmt::format("\n\n\x1b[31m{:04}/{:02}/{:02} {:02}:{:02}:{:02} ", t.year,
                                   t.month, t.day, t.hour, t.minute, t.second);
  if (gone) {
    report.append(fault).append("\n").append(DumpRequest(ctx.request())).append("\x1b[0m");
  } else {
    report.append(fmt::format(
        "[Recovery] {:04}/{:02}/{:02} - {:02}:{:02}:{:02} panic recovered:\n{}\n{}\x1b[0m", t.year,
        t.month, t.day, t.hour, t.minute, t.second, fault, StackTrace()));
  }
  if (report.back() != '\n') report.push_back('\n');
  if (options.writer) {
    options.writer(report);
  } else {
    WriteToStderr(report);
  }
}

// An answer already marked written is kept, even if the fault came after it.
void Answer500(Context& ctx) {
  Response& res = ctx.response();
  if (!res.written) {
    res.status = 500;
    res.body.clear();
    res.written = true;
  }
  // The exception left index_ at the stage that threw. Without this, a Next loop outside recovery
  // would step past that stage and run the ones after it.
  ctx.Abort();
}

// Appends the shortest IPv6 form: lower-case hex groups, the longest run of
// two or more zero groups (the first such run on a tie) written "::".
std::string FormatIPv6(const unsigned char* b) {
  uint16_t g[8];
  for (int i = 0; i < 8; ++i) g[i] = static_cast<uint16_t>(b[2 * i] << 8 | b[2 * i + 1]);
  int best = -1, best_len = 0;
  for (int i = 0; i < 8;) {
    if (g[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && g[j] == 0) ++j;
    // The strict comparison keeps the first of equal runs: 2001:db8:0:0:1:0:0:1 has two runs of
    // length 2 and is written 2001:db8::1:0:0:1.
    if (j - i > best_len && j - i >= 2) {
      best = i;
      best_len = j - i;
    }
    i = j;
  }
  std::string out;
  for (int i = 0; i < 8; ++i) {
    if (i == best) {
      out.append("::");
      i += best_len - 1;
      continue;
    }
    if (!out.empty() && out.back() != ':') out.push_back(':');
    out.append(fmt::format("{:x}", g[i]));
  }
  return out;
}

// The host part of "host:port" or "[host]:port" (brackets removed).
std::optional<std::string_view> SplitHost(std::string_view address) {
  if (!address.empty() && address[0] == '[') {
    size_t close = address.find(']');
    if (close == std::string_view::npos || close + 1 >= address.size() ||
        address[close + 1] != ':') {
      return std::nullopt;
    }
    return address.substr(1, close - 1);
  }
  size_t colon = address.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string_view host = address.substr(0, colon);
  // Without brackets, a further colon makes the port impossible to tell from an address group, so
  // "::1" yields nothing.
  if (host.find(':') != std::string_view::npos) return std::nullopt;
  return host;
}

// The first entry of a forwarded-address header when every entry is an IP.
std::optional<std::string> FromHeader(std::string_view value) {
  if (value.empty()) return std::nullopt;
  std::string_view first;
  size_t start = 0;
  while (true) {
    size_t comma = value.find(',', start);
    std::string_view entry = Trim(value.substr(
        start, comma == std::string_view::npos ? std::string_view::npos : comma - start));
    // One bad entry rejects the whole header. A trailing comma does so too, as it produces an
    // empty entry.
    if (!CanonicalIP(entry)) return std::nullopt;
    // Later entries start at comma + 1, so a start of 0 marks the first one.
    if (start == 0) first = entry;
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return std::string(first);
}

}  // namespace

std::optional<std::string> CanonicalIP(std::string_view text) {
  if (text.empty() || text.size() > 64) return std::nullopt;
  // inet_pton needs a terminated string, which a view does not guarantee.
  std::string s(text);
  unsigned char buf[16];
  if (inet_pton(AF_INET, s.c_str(), buf) == 1) {
    return fmt::format("{}.{}.{}.{}", buf[0], buf[1], buf[2], buf[3]);
  }
  if (inet_pton(AF_INET6, s.c_str(), buf) == 1) {
    static constexpr unsigned char kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    if (std::equal(kMapped, kMapped + 12, buf)) {
      return fmt::format("{}.{}.{}.{}", buf[12], buf[13], buf[14], buf[15]);
    }
    return FormatIPv6(buf);
  }
  return std::nullopt;
}

// An unusable peer address gives an empty string before the headers are consulted. Otherwise
// X-Forwarded-For is tried, then X-Real-IP, and the peer's address is the fallback.
std::string ClientIP(const Request& request) {
  auto host = SplitHost(Trim(request.remote_address));
  if (!host) return {};
  auto remote = CanonicalIP(*host);
  if (!remote) return {};
  for (std::string_view name : {"X-Forwarded-For", "X-Real-IP"}) {
    if (auto ip = FromHeader(request.headers.Value(name))) return std::move(*ip);
  }
  return std::move(*remote);
}

namespace {

// Answers for the fault `fault` of the chain or of a deferred finish.
void Recover(const RecoveryOptions& options, Context& ctx, std::exception_ptr fault) {
  // Marked first so that a deferred finish still outstanding cannot replace the answer given here.
  ctx.MarkFaulted();
  try {
    // Rethrowing lets the catch clauses sort the fault by type. std::system_error derives from
    // std::exception, so its clause has to come first.
    std::rethrow_exception(fault);
  } catch (const std::system_error& e) {
    if (ClientGone(e)) {
      Report(options, ctx, e.what(), true);
      ctx.CloseConnection(/*send_nothing=*/true);
      ctx.Abort();
      return;
    }
    Report(options, ctx, e.what(), false);
    Answer500(ctx);
  } catch (const std::exception& e) {
    Report(options, ctx, e.what(), false);
    Answer500(ctx);
  } catch (...) {
    Report(options, ctx, "unknown exception", false);
    Answer500(ctx);
  }
}

}  // namespace

Handler Recovery(RecoveryOptions options) {
  // The finish guard may run after this stage has returned, and shared ownership keeps the options
  // alive for it without copying them.
  auto shared = std::make_shared<const RecoveryOptions>(std::move(options));
  return [shared = std::move(shared)](Context& ctx) {
    try {
      ctx.Next();
    } catch (...) {
      Recover(*shared, ctx, std::current_exception());
      return;
    }
    // A deferred finish runs outside the try block above, so its exceptions reach Recover through
    // this guard.
    if (ctx.IsDeferred()) {
      ctx.OnFinishFault(
          [shared](Context& c, std::exception_ptr fault) { Recover(*shared, c, fault); });
    }
  };
}

Handler Cors(CorsOptions options) {
  return [options = std::move(options)](Context& ctx) {
    Headers& h = ctx.response().headers;
    h.Set("Access-Control-Allow-Origin", options.allow_origin);
    h.Set("Access-Control-Allow-Methods", options.allow_methods);
    h.Set("Access-Control-Allow-Headers", options.allow_headers);
    // Set before this test, the headers also go out with the 204. OPTIONS requests end here, so
    // later stages do not see them.
    if (ctx.Method() == "OPTIONS") {
      ctx.AbortWithStatus(204);
      return;
    }
    ctx.Next();
  };
}

Handler AccessLog(std::function<void(const AccessLogEntry&)> sink) {
  using Sink = std::function<void(const AccessLogEntry&)>;
  auto shared = std::make_shared<const Sink>(std::move(sink));
  return [shared = std::move(shared)](Context& ctx) {
    const int64_t start = base::DefaultClock().MonotonicNanos();
    ctx.Next();
    // Captures start by value because it may run after this stage returned; a deferred request's
    // duration then includes the wait.
    auto log = [start](const Sink& to, Context& c) {
      AccessLogEntry entry{c.Method(),
                           c.Path(),
                           c.response().status,
                           base::DefaultClock().MonotonicNanos() - start,
                           ClientIP(c.request()),
                           {}};
      // The name must be stored as a std::string; a value of another type reads as null and leaves
      // entry.name empty.
      if (const auto* name = c.GetAs<std::string>(kAccessLogNameKey)) entry.name = *name;
      to(entry);
    };
    if (ctx.IsDeferred()) {
      // The answer is not known yet: the line is written when it is.
      ctx.OnFinish([shared, log](Context& c) { log(*shared, c); });
      return;
    }
    log(*shared, ctx);
  };
}

}  // namespace http
