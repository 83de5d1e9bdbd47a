/*
 * Answers requests with files found below one root directory. The handler from StaticFiles turns a
 * route parameter into a cleaned path, resolves symbolic links and checks that the result still
 * lies below the root. It then redirects to the preferred form of the address, refuses, or answers
 * with the file, whole or as one byte range, after looking at the request's date conditions.
 * Content is read completely into memory before it is answered. After construction the shared
 * state is only read, so concurrent requests can use one instance.
 */
#include "http/static_files.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <ctime>
#include <optional>

#include "base/text.h"
#include "http/url.h"

namespace http {
namespace {

// The leading slash makes the suffix test match a whole path segment: "/docs/index.html" matches,
// "/myindex.html" does not.
constexpr std::string_view kIndexPage = "/index.html";

std::string HttpTime(std::time_t t) {
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[64];
  std::strftime(buf, sizeof(buf), "%a, %d %b %Y %H:%M:%S GMT", &tm);
  return buf;
}

// Reads the three HTTP date forms; nothing when `text` is none of them.
std::optional<std::time_t> ParseHttpTime(std::string_view text) {
  // strptime needs a terminated string, which a view does not promise.
  std::string s(text);
  for (const char* format :
       {"%a, %d %b %Y %H:%M:%S GMT", "%A, %d-%b-%y %H:%M:%S GMT", "%a %b %d %H:%M:%S %Y"}) {
    // Starts afresh for each format, since a failed attempt may leave fields half filled.
    std::tm tm{};
    const char* end = strptime(s.c_str(), format, &tm);
    // Text left over after the date rejects the format. timegm reads the fields as UTC, where
    // mktime would apply the local zone.
    if (end && *end == '\0') return timegm(&tm);
  }
  return std::nullopt;
}

// Guesses a type from the first bytes: binary signatures first, then markup after leading white
// space, then text unless a control byte appears. Empty input ends as plain text.
std::string_view SniffContentType(std::string_view head) {
  auto starts = [&](std::string_view sig) { return head.starts_with(sig); };
  if (starts("\x89PNG\r\n\x1a\n")) return "image/png";
  if (starts("\xff\xd8\xff")) return "image/jpeg";
  if (starts("GIF87a") || starts("GIF89a")) return "image/gif";
  if (starts("%PDF-")) return "application/pdf";
  // The explicit length is needed because the signature begins with a zero byte; measured as a C
  // string it would be empty and match everything.
  if (starts(std::string_view("\x00\x00\x01\x00", 4))) return "image/x-icon";
  if (starts("wOFF")) return "font/woff";
  if (starts("wOF2")) return "font/woff2";
  std::string_view trimmed = head;
  while (!trimmed.empty() &&
         (trimmed[0] == ' ' || trimmed[0] == '\t' || trimmed[0] == '\r' || trimmed[0] == '\n')) {
    trimmed.remove_prefix(1);
  }
  // 16 bytes are enough, as the longest tag below has 14.
  std::string lower = base::LowerAscii(trimmed.substr(0, 16));
  for (std::string_view tag :
       {"<!doctype html", "<html", "<head", "<body", "<script", "<div", "<p", "<!--"}) {
    if (lower.starts_with(tag)) return "text/html; charset=utf-8";
  }
  if (lower.starts_with("<?xml")) return "text/xml; charset=utf-8";
  // The bytes must be unsigned: as signed values, those of UTF-8 sequences would be negative and
  // count as control bytes.
  for (unsigned char c : head) {
    if (c < 0x20 && c != '\t' && c != '\n' && c != '\r' && c != '\f' && c != 0x1b)
      return "application/octet-stream";
  }
  return "text/plain; charset=utf-8";
}

// The file's bytes, or nothing when it cannot be read.
std::optional<std::string> ReadWhole(const std::string& path, size_t size) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string out;
  out.resize(size);
  size_t got = 0;
  while (got < size) {
    ssize_t n = ::read(fd, out.data() + got, size - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  ::close(fd);
  // Drops the unfilled tail, so a file that shrank after its size was taken does not end in zero
  // bytes.
  out.resize(got);
  return out;
}

// A relative redirect, as a file server gives it: no body.
void LocalRedirect(Context& ctx, std::string target) {
  const std::string& q = ctx.request().raw_query;
  if (!q.empty()) target.append("?").append(q);
  ctx.SetHeader("Location", target);
  ctx.response().status = 301;
  ctx.response().body.clear();
  ctx.response().written = true;
}

void NotFound(Context& ctx) {
  ctx.response().status = 404;
  ctx.response().body.clear();
  ctx.response().written = true;
}

// The last segment without trailing slashes: "/a/b/" gives "b", while "/" and an empty path give
// "/".
std::string_view BaseName(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  if (path == "/" || path.empty()) return "/";
  size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

class FileServer {
 public:
  FileServer(std::string root, std::string param)
      : root_(std::move(root)), param_(std::move(param)) {
    char resolved[PATH_MAX];
    // Resolved once. If the root does not exist at this moment, real_root_ stays empty and open
    // refuses every name from then on.
    if (::realpath(root_.c_str(), resolved)) real_root_ = resolved;
  }

  void operator()(Context& ctx) const {
    const std::string_view param = ctx.Param(param_);
    std::string url;
    if (param.empty() || param[0] != '/') url.push_back('/');
    url.append(param);
    // Relative targets work under whatever prefix the route has. From "/docs/index.html", "./"
    // leads to "/docs/".
    if (url.ends_with(kIndexPage)) return LocalRedirect(ctx, "./");
    const std::string name = base::CleanPath(url);
    auto file = open(name);
    if (!file) return NotFound(ctx);
    if (file->is_dir) {
      // Without the final slash, relative links in the index page would resolve against the parent
      // directory. "/docs" is sent to "docs/".
      if (url.back() != '/') return LocalRedirect(ctx, std::string(BaseName(url)) + "/");
      std::string index = (name == "/" ? std::string() : name) + std::string(kIndexPage);
      auto index_file = open(index);
      if (!index_file || index_file->is_dir) {
        // Entries are never listed.
        if (notModified(ctx, file->mtime)) return;
        ctx.SetHeader("Last-Modified", HttpTime(file->mtime));
        ctx.Data(404, "text/html; charset=utf-8", "<pre>\n</pre>\n");
        return;
      }
      file = index_file;
    } else if (url.back() == '/') {
      // The client resolves this against "/a.txt/", so "../a.txt" leads to "/a.txt".
      return LocalRedirect(ctx, "../" + std::string(BaseName(url)));
    }
    serveContent(ctx, *file);
  }

 private:
  struct File {
    // The path with links resolved, so the extension of a link's target, not of the link, decides
    // the content type.
    std::string path;
    bool is_dir;
    std::time_t mtime;
    size_t size;
  };

  // The file at the cleaned, rooted `name` below the root.
  std::optional<File> open(const std::string& name) const {
    // c_str() would end at an embedded zero byte and name a different file.
    if (name.find('\0') != std::string::npos || real_root_.empty()) return std::nullopt;
    std::string path = root_ + name;
    char resolved[PATH_MAX];
    if (!::realpath(path.c_str(), resolved)) return std::nullopt;
    std::string_view real(resolved);
    // The byte after the prefix must be a slash: with root "/srv/www", "/srv/www2/x" shares the
    // prefix but is outside. Inequality plus the prefix match guarantees that this byte exists.
    // Root "/" already ends in its slash, so it is exempt.
    if (real != real_root_ &&
        !(real.starts_with(real_root_) && (real_root_ == "/" || real[real_root_.size()] == '/'))) {
      return std::nullopt;
    }
    struct stat st {};
    if (::stat(resolved, &st) != 0) return std::nullopt;
    // Pipes, devices and sockets count as missing; opening a pipe could block the thread.
    if (!S_ISDIR(st.st_mode) && !S_ISREG(st.st_mode)) return std::nullopt;
    if (::access(resolved, R_OK) != 0) return std::nullopt;
    return File{resolved, S_ISDIR(st.st_mode), st.st_mtime, static_cast<size_t>(st.st_size)};
  }

  // Answers 304 when If-Modified-Since covers `mtime` (GET and HEAD only).
  static bool notModified(Context& ctx, std::time_t mtime) {
    if (ctx.Method() != "GET" && ctx.Method() != "HEAD") return false;
    // If-None-Match takes precedence over the date, and no entity tags are compared here, so its
    // presence leads to a full answer.
    if (!ctx.Header("If-None-Match").empty()) return false;
    auto since = ParseHttpTime(ctx.Header("If-Modified-Since"));
    if (!since || mtime > *since) return false;
    ctx.response().headers.Remove("Content-Type");
    ctx.SetHeader("Last-Modified", HttpTime(mtime));
    ctx.response().status = 304;
    ctx.response().body.clear();
    ctx.response().written = true;
    return true;
  }

  // Both date conditions are settled before the file is read, so a 412 or 304 costs no read. Range
  // is considered last.
  static void serveContent(Context& ctx, const File& file) {
    if (auto since = ParseHttpTime(ctx.Header("If-Unmodified-Since"));
        since && file.mtime > *since) {
      ctx.response().status = 412;
      ctx.response().body.clear();
      ctx.response().written = true;
      return;
    }
    if (notModified(ctx, file.mtime)) return;
    auto content = ReadWhole(file.path, file.size);
    if (!content) {
      ctx.response().status = 500;
      ctx.response().written = true;
      return;
    }
    std::string_view type = ContentTypeByExtension(file.path);
    if (type.empty()) type = SniffContentType(std::string_view(*content).substr(0, 512));
    ctx.SetHeader("Last-Modified", HttpTime(file.mtime));
    ctx.SetHeader("Accept-Ranges", "bytes");

    std::string_view range = ctx.Header("Range");
    if (!range.empty()) {
      if (std::string_view if_range = ctx.Header("If-Range"); !if_range.empty()) {
        auto date = ParseHttpTime(if_range);
        // The range holds only for exactly this modification time. An entity tag does not parse as
        // a date, so it yields the whole file.
        if (!date || *date != file.mtime) range = {};
      }
    }
    if (!range.empty()) {
      // Uses the bytes actually read, which can be fewer than file.size.
      const size_t size = content->size();
      auto parsed = parseRange(range, size);
      if (parsed.unsatisfiable) {
        ctx.SetHeader("Content-Range", fmt::format("bytes */{}", size));
        ctx.Text(416, "invalid range: failed to overlap");
        return;
      }
      if (parsed.single) {
        auto [start, length] = *parsed.single;
        // The end position is inclusive: start 0 and length 500 of 1000 bytes give "bytes
        // 0-499/1000".
        ctx.SetHeader("Content-Range",
                      fmt::format("bytes {}-{}/{}", start, start + length - 1, size));
        ctx.Data(206, type, content->substr(start, length));
        return;
      }
      // Malformed or several ranges: the whole file.
    }
    ctx.Data(200, type, std::move(*content));
  }

  struct RangeResult {
    std::optional<std::pair<size_t, size_t>> single;  // start, length
    bool unsatisfiable = false;
  };

  // With neither field set, the caller ignores the header. For 1000 bytes, "bytes=0-499" gives {0,
  // 500}, "bytes=900-" gives {900, 100}, "bytes=-200" gives {800, 200}, and "bytes=1000-" is
  // unsatisfiable.
  static RangeResult parseRange(std::string_view header, size_t size) {
    RangeResult result;
    if (!header.starts_with("bytes=")) return result;
    std::string_view ranges = header.substr(6);
    if (ranges.find(',') != std::string_view::npos) return result;
    while (!ranges.empty() && ranges.front() == ' ') ranges.remove_prefix(1);
    while (!ranges.empty() && ranges.back() == ' ') ranges.remove_suffix(1);
    size_t dash = ranges.find('-');
    if (dash == std::string_view::npos) return result;
    auto number = [](std::string_view s) -> std::optional<size_t> {
      // 18 digits cannot overflow a 64-bit size_t; longer numbers count as malformed.
      if (s.empty() || s.size() > 18) return std::nullopt;
      size_t v = 0;
      for (char c : s) {
        if (c < '0' || c > '9') return std::nullopt;
        v = v * 10 + static_cast<size_t>(c - '0');
      }
      return v;
    };
    std::string_view first = ranges.substr(0, dash), last = ranges.substr(dash + 1);
    if (first.empty()) {
      // The final `last` bytes.
      auto n = number(last);
      if (!n) return result;
      if (*n == 0 || size == 0) {
        result.unsatisfiable = true;
        return result;
      }
      size_t len = std::min(*n, size);
      result.single = {size - len, len};
      return result;
    }
    auto start = number(first);
    if (!start) return result;
    // Also catches every start in an empty file, so size - 1 below cannot wrap.
    if (*start >= size) {
      result.unsatisfiable = true;
      return result;
    }
    size_t end = size - 1;
    if (!last.empty()) {
      auto e = number(last);
      if (!e || *e < *start) return result;
      // An end past the file is cut back: "bytes=900-5000" of 1000 bytes ends at 999.
      end = std::min(*e, size - 1);
    }
    result.single = {*start, end - *start + 1};
    return result;
  }

  std::string root_;
  std::string real_root_;
  std::string param_;
};

}  // namespace

// Matches the last extension regardless of case. A dot before the last slash belongs to a
// directory, so "/a.b/file" has none. An empty result makes serveContent look at the bytes
// instead.
std::string_view ContentTypeByExtension(std::string_view name) {
  size_t dot = name.rfind('.');
  size_t slash = name.rfind('/');
  if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash)) return {};
  const std::string ext = base::LowerAscii(name.substr(dot));
  static constexpr std::pair<std::string_view, std::string_view> kTypes[] = {
      {".avif", "image/avif"},
      {".css", "text/css; charset=utf-8"},
      {".gif", "image/gif"},
      {".htm", "text/html; charset=utf-8"},
      {".html", "text/html; charset=utf-8"},
      {".ico", "image/vnd.microsoft.icon"},
      {".jpeg", "image/jpeg"},
      {".jpg", "image/jpeg"},
      {".js", "text/javascript; charset=utf-8"},
      {".json", "application/json"},
      {".map", "application/json"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".pdf", "application/pdf"},
      {".png", "image/png"},
      {".svg", "image/svg+xml"},
      {".ttf", "font/ttf"},
      {".txt", "text/plain; charset=utf-8"},
      {".wasm", "application/wasm"},
      {".webp", "image/webp"},
      {".woff", "font/woff"},
      {".woff2", "font/woff2"},
      {".xml", "text/xml; charset=utf-8"},
  };
  for (const auto& [e, type] : kTypes) {
    if (e == ext) return type;
  }
  return {};
}

Handler StaticFiles(std::string root, std::string param) {
  // Copies of the handler share this one instance, which lives as long as the last of them.
  auto server = std::make_shared<FileServer>(std::move(root), std::move(param));
  return [server](Context& ctx) { (*server)(ctx); };
}

}  // namespace http
