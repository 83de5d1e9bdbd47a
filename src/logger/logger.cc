#include "logger/logger.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>
#include <vector>

#include "base/json_writer.h"
#include "base/time.h"

namespace logger {

std::string_view String(LogLevel level) {
  switch (level) {
    case LogLevel::kDebug:
      return "DEBUG";
    case LogLevel::kInfo:
      return "INFO";
    case LogLevel::kWarn:
      return "WARN";
    case LogLevel::kError:
      return "ERROR";
    case LogLevel::kFatal:
      return "FATAL";
  }
  return "UNKNOWN";
}

LogLevel ParseLogLevel(std::string_view text) {
  if (text == "debug" || text == "DEBUG") return LogLevel::kDebug;
  if (text == "info" || text == "INFO") return LogLevel::kInfo;
  if (text == "warn" || text == "WARN") return LogLevel::kWarn;
  if (text == "error" || text == "ERROR") return LogLevel::kError;
  if (text == "fatal" || text == "FATAL") return LogLevel::kFatal;
  return LogLevel::kInfo;
}

namespace {

// Writes the digits of `v` in front of `end`; returns the new start.
char* PutUint(char* end, uint64_t v) {
  do {
    *--end = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v != 0);
  return end;
}

// Writes the `prec` low digits of `v` as a fraction in front of `end`,
// without trailing zeros (and without the point when all are zero); `v`
// keeps the digits above them.
char* PutFraction(char* end, uint64_t& v, int prec) {
  bool print = false;
  for (int i = 0; i < prec; ++i) {
    const auto digit = static_cast<char>(v % 10);
    print = print || digit != 0;
    if (print) *--end = static_cast<char>('0' + digit);
    v /= 10;
  }
  if (print) *--end = '.';
  return end;
}

}  // namespace

void AppendDuration(std::string& out, Duration d) {
  char buf[32];
  char* const end = buf + sizeof buf;
  char* w = end;
  const int64_t n = d.count();
  // Unsigned negation handles the most negative value too.
  uint64_t u = n < 0 ? 0 - static_cast<uint64_t>(n) : static_cast<uint64_t>(n);
  if (u == 0) {
    out.append("0s");
    return;
  }
  if (u < 1'000'000'000) {
    int prec = 0;
    *--w = 's';
    if (u < 1'000) {
      *--w = 'n';
    } else if (u < 1'000'000) {
      prec = 3;
      *--w = '\xb5';  // µ, U+00B5, in UTF-8
      *--w = '\xc2';
    } else {
      prec = 6;
      *--w = 'm';
    }
    w = PutFraction(w, u, prec);
    w = PutUint(w, u);
  } else {
    *--w = 's';
    w = PutFraction(w, u, 9);
    w = PutUint(w, u % 60);
    u /= 60;
    if (u > 0) {
      *--w = 'm';
      w = PutUint(w, u % 60);
      u /= 60;
      if (u > 0) {
        *--w = 'h';
        w = PutUint(w, u);
      }
    }
  }
  if (n < 0) *--w = '-';
  out.append(w, end);
}

std::string FormatDuration(Duration d) {
  std::string out;
  AppendDuration(out, d);
  return out;
}

void ValueRef::AppendText(std::string& out) const {
  switch (kind_) {
    case Kind::kText:
      out.append(text_.data, text_.size);
      break;
    case Kind::kInt: {
      const fmt::format_int digits(int_);
      out.append(digits.data(), digits.size());
      break;
    }
    case Kind::kUint: {
      const fmt::format_int digits(uint_);
      out.append(digits.data(), digits.size());
      break;
    }
    case Kind::kDuration:
      AppendDuration(out, Duration(int_));
      break;
    case Kind::kError:
      out.append(error_->Message());
      break;
  }
}

ValueRef Value::Ref() const {
  return std::visit([](const auto& v) { return ValueRef(v); }, v_);
}

namespace {

constexpr size_t kInlineFields = 16;

bool ByKey(const Field& a, const Field& b) { return a.key < b.key; }

// True when names ascend strictly (sorted, no repeats): the form both
// formatters work from.
bool IsNormal(std::span<const Field> fields) {
  for (size_t i = 1; i < fields.size(); ++i) {
    if (!(fields[i - 1].key < fields[i].key)) return false;
  }
  return true;
}

// Sorts by name, keeping for every name only its last entry; returns the new
// count.
size_t Normalize(Field* f, size_t n) {
  if (n <= kInlineFields) {
    // Insertion sort: stable, and the lists are short.
    for (size_t i = 1; i < n; ++i) {
      const Field x = f[i];
      size_t j = i;
      while (j > 0 && ByKey(x, f[j - 1])) {
        f[j] = f[j - 1];
        --j;
      }
      f[j] = x;
    }
  } else {
    std::stable_sort(f, f + n, ByKey);
  }
  size_t out = 0;
  for (size_t i = 0; i < n; ++i) {
    if (i + 1 < n && f[i].key == f[i + 1].key) continue;
    f[out++] = f[i];
  }
  return out;
}

// Calls `fn` with `fields` in normal form, copying them only when needed.
template <typename Fn>
std::string WithNormalFields(std::span<const Field> fields, Fn&& fn) {
  if (IsNormal(fields)) return fn(fields);
  if (fields.size() <= kInlineFields) {
    Field buf[kInlineFields];
    std::copy(fields.begin(), fields.end(), buf);
    return fn(std::span<const Field>(buf, Normalize(buf, fields.size())));
  }
  std::vector<Field> buf(fields.begin(), fields.end());
  return fn(std::span<const Field>(buf.data(), Normalize(buf.data(), buf.size())));
}

void WriteJsonValue(base::JsonWriter& w, const ValueRef& v) {
  switch (v.kind()) {
    case ValueRef::Kind::kText:
      w.String(v.text());
      break;
    case ValueRef::Kind::kInt:
      w.Int(v.integer());
      break;
    case ValueRef::Kind::kUint: {
      const fmt::format_int digits(v.unsigned_integer());
      w.Raw(std::string_view(digits.data(), digits.size()));
      break;
    }
    case ValueRef::Kind::kDuration:
      w.Int(v.duration().count());
      break;
    case ValueRef::Kind::kError:
      w.String(v.error().Message());
      break;
  }
}

// Whether this thread's lines below WARN are held (see Logger).
thread_local bool t_holding = false;
// Held lines are written once they reach this size.
constexpr size_t kHeldLimit = 64 * 1024;

// Writes all of `data`, going on after partial writes and interruptions.
// Other errors drop the rest: logging never fails for the caller.
void WriteAll(int fd, std::string_view data) {
  if (fd < 0) return;
  const char* p = data.data();
  size_t left = data.size();
  while (left > 0) {
    const ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
}

// Opens a log file for appending, creating it when missing; -1 with errno
// set on failure. A name with a NUL byte cannot be opened as given.
int OpenLogFile(const std::string& name) {
  if (name.find('\0') != std::string::npos) {
    errno = EINVAL;
    return -1;
  }
  return ::open(name.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
}

// Whether `c` must not reach a text line as it is: the C0 controls (line
// breaks and terminal escapes among them) and DEL.
constexpr bool IsControl(unsigned char c) { return c < 0x20 || c == 0x7f; }

// The length of the well-formed UTF-8 sequence that starts text[i] (a byte
// of 0x80 or above), or 0 when none does: a stray continuation byte, an
// overlong form, a surrogate, a code point beyond U+10FFFF or a cut-off
// sequence.
size_t Utf8Length(std::string_view text, size_t i) {
  const auto c = static_cast<unsigned char>(text[i]);
  size_t len;
  unsigned char lo = 0x80, hi = 0xbf;  // the range of the second byte
  if (c >= 0xc2 && c <= 0xdf) {
    len = 2;
  } else if (c >= 0xe0 && c <= 0xef) {
    len = 3;
    if (c == 0xe0) lo = 0xa0;
    if (c == 0xed) hi = 0x9f;
  } else if (c >= 0xf0 && c <= 0xf4) {
    len = 4;
    if (c == 0xf0) lo = 0x90;
    if (c == 0xf4) hi = 0x8f;
  } else {
    return 0;
  }
  if (i + len > text.size()) return 0;
  for (size_t k = 1; k < len; ++k) {
    const auto b = static_cast<unsigned char>(text[i + k]);
    if (b < (k == 1 ? lo : 0x80) || b > (k == 1 ? hi : 0xbf)) return 0;
  }
  return len;
}

// AppendEscapedText, and in `quoted` text also '"' and '\\' escaped.
void AppendEscaped(std::string& out, std::string_view text, bool quoted) {
  static constexpr char kHex[] = "0123456789abcdef";
  size_t plain = 0;  // start of the run not yet copied
  for (size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c >= 0x80) {
      const size_t len = Utf8Length(text, i);
      // A C1 control (U+0080..U+009F, "\xc2\x80".."\xc2\x9f" in UTF-8): some
      // terminals read U+009B as the start of an escape sequence.
      const bool c1 = len == 2 && c == 0xc2 && static_cast<unsigned char>(text[i + 1]) <= 0x9f;
      if (len > 0 && !c1) {
        i += len - 1;
        continue;
      }
      out.append(text.data() + plain, i - plain);
      if (c1) {
        const auto code = static_cast<unsigned char>(text[++i]);
        out.append("\\u00");
        out.push_back(kHex[code >> 4]);
        out.push_back(kHex[code & 15]);
      } else {
        // Not UTF-8: a lone byte that an 8-bit terminal might act on.
        out.append("\\x");
        out.push_back(kHex[c >> 4]);
        out.push_back(kHex[c & 15]);
      }
      plain = i + 1;
      continue;
    }
    const bool special = quoted && (c == '"' || c == '\\');
    if (!IsControl(c) && !special) continue;
    out.append(text.data() + plain, i - plain);
    if (special) {
      out.push_back('\\');
      out.push_back(static_cast<char>(c));
    } else if (c == '\n') {
      out.append("\\n");
    } else if (c == '\r') {
      out.append("\\r");
    } else if (c == '\t') {
      out.append("\\t");
    } else {
      out.append("\\x");
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
    plain = i + 1;
  }
  out.append(text.data() + plain, text.size() - plain);
}

}  // namespace

void AppendEscapedText(std::string& out, std::string_view text) {
  AppendEscaped(out, text, /*quoted=*/false);
}

void AppendFieldValue(std::string& out, std::string_view text) {
  if (text.find_first_of(" =\"") == std::string_view::npos) return AppendEscaped(out, text, false);
  out.push_back('"');
  AppendEscaped(out, text, /*quoted=*/true);
  out.push_back('"');
}

std::string TextFormatter::Format(LogLevel level, std::string_view message,
                                  std::span<const Field> fields) const {
  return WithNormalFields(fields, [&](std::span<const Field> normal) {
    std::string line;
    line.reserve(40 + message.size() + normal.size() * 32);
    line.push_back('[');
    base::AppendLocalMillis(line, base::Now());
    line.append("] [");
    line.append(String(level));
    line.append("] ");
    // Messages, names and values may carry outside input (a request path, a
    // queue name, an error text quoting one): escaped, one call stays one line.
    AppendEscapedText(line, message);
    if (!normal.empty()) {
      line.push_back(' ');
      for (const Field& f : normal) {
        AppendEscapedText(line, f.key);
        line.push_back('=');
        switch (f.value.kind()) {
          case ValueRef::Kind::kText:
            AppendFieldValue(line, f.value.text());
            break;
          case ValueRef::Kind::kError:
            AppendFieldValue(line, f.value.error().Message());
            break;
          default:
            f.value.AppendText(line);  // digits and durations: nothing to escape
        }
        line.push_back(' ');
      }
    }
    line.push_back('\n');
    return line;
  });
}

std::string JSONFormatter::Format(LogLevel level, std::string_view message,
                                  std::span<const Field> fields) const {
  return WithNormalFields(fields, [&](std::span<const Field> normal) {
    // The three standard keys, in byte order, merged into the sorted fields.
    static constexpr std::string_view kLevel = "level", kMessage = "message",
                                      kTimestamp = "timestamp";
    base::JsonWriter w;
    w.BeginObject();
    size_t i = 0;
    for (const std::string_view key : {kLevel, kMessage, kTimestamp}) {
      while (i < normal.size() && normal[i].key < key) {
        w.Key(normal[i].key);
        WriteJsonValue(w, normal[i].value);
        ++i;
      }
      if (i < normal.size() && normal[i].key == key) continue;  // the field replaces it
      w.Key(key);
      if (key == kLevel) {
        w.String(String(level));
      } else if (key == kMessage) {
        w.String(message);
      } else {
        w.Time(base::Now());
      }
    }
    for (; i < normal.size(); ++i) {
      w.Key(normal[i].key);
      WriteJsonValue(w, normal[i].value);
    }
    w.EndObject();
    auto text = std::move(w).Finish();
    if (!text) return std::string("\n");
    text->push_back('\n');
    return std::move(*text);
  });
}

Logger::Logger(LogLevel level, std::unique_ptr<LogFormatter> formatter, int output_fd,
               Fields standing, int file_fd, std::string file_name)
    : level_(level),
      formatter_(std::move(formatter)),
      output_fd_(output_fd),
      fields_(std::move(standing)),
      file_fd_(file_fd),
      file_name_(std::move(file_name)) {}

Logger::~Logger() {
  Flush();
  if (file_fd_ >= 0) ::close(file_fd_);
}

void Logger::log(LogLevel level, std::string_view message, std::span<const Field> fields) {
  if (level < level_) return;
  base::MutexLock lock(mu_);
  std::string line;
  if (fields_.empty()) {
    line = formatter_->Format(level, message, fields);
  } else {
    // Standing fields first: a call's field of the same name comes later and wins.
    std::vector<Field> merged;
    merged.reserve(fields_.size() + fields.size());
    for (const auto& [key, value] : fields_) merged.emplace_back(key, value);
    merged.insert(merged.end(), fields.begin(), fields.end());
    line = formatter_->Format(level, message, merged);
  }
  const bool hold = t_holding && level < LogLevel::kWarn;
  if (!hold && held_.empty()) {
    WriteAll(output_fd_, line);
  } else {
    // Held lines go out ahead of this one, in the same write.
    held_.append(line);
    if (hold && held_.size() < kHeldLimit) {
      holding_.store(true, std::memory_order_relaxed);
    } else {
      writeHeld();
    }
  }
  // Nothing else may run after a fatal line: no destructors, no exit
  // handlers, and other threads stay blocked on mu_ until the process ends.
  if (level == LogLevel::kFatal) _exit(1);
}

void Logger::log(LogLevel level, std::string_view message, const Fields& fields) {
  if (level < level_) return;
  if (fields.size() <= kInlineFields) {
    Field buf[kInlineFields];
    size_t n = 0;
    for (const auto& [key, value] : fields) buf[n++] = Field(key, value);
    log(level, message, std::span<const Field>(buf, n));
    return;
  }
  std::vector<Field> buf;
  buf.reserve(fields.size());
  for (const auto& [key, value] : fields) buf.emplace_back(key, value);
  log(level, message, std::span<const Field>(buf));
}

void Logger::Flush() {
  if (!holding_.load(std::memory_order_relaxed)) return;
  base::MutexLock lock(mu_);
  writeHeld();
}

void Logger::writeHeld() {
  WriteAll(output_fd_, held_);
  held_.clear();
  holding_.store(false, std::memory_order_relaxed);
}

void Logger::Close() {
  Flush();
  base::MutexLock lock(mu_);
  if (file_fd_ < 0) return;
  ::close(file_fd_);
  // The descriptor number may be reused by the next open(2) anywhere in the
  // process; lines logged from now on must not land there.
  if (output_fd_ == file_fd_) output_fd_ = -1;
  file_fd_ = -1;
}

base::Status Logger::Reopen() {
  {
    base::MutexLock lock(mu_);
    if (file_fd_ < 0 || file_name_.empty()) return {};
  }
  // Opened outside the lock: a slow file system holds up no logging thread.
  const int fd = OpenLogFile(file_name_);
  if (fd < 0) {
    return base::Fail(fmt::format("open {}: {}", file_name_,
                                  std::error_code(errno, std::system_category()).message()));
  }
  base::MutexLock lock(mu_);
  if (file_fd_ < 0) {  // closed meanwhile: lines stay dropped
    ::close(fd);
    return {};
  }
  writeHeld();
  if (output_fd_ == file_fd_) output_fd_ = fd;
  ::close(file_fd_);
  file_fd_ = fd;
  return {};
}

namespace internal {
std::atomic<int32_t> g_threshold{static_cast<int32_t>(LogLevel::kDebug)};
}  // namespace internal

namespace {

// Guards g_init_done and the making of the process-wide logger.
base::Mutex g_init_mu;
bool g_init_done GUARDED_BY(g_init_mu) = false;
// The process-wide logger: set once and never freed, so lines logged from
// other threads during exit still find it.
std::atomic<Logger*> g_logger{nullptr};

}  // namespace

void Init(std::string_view level_text, std::string_view format, std::string_view output,
          std::string_view file_name) {
  base::MutexLock lock(g_init_mu);
  if (g_init_done) return;
  g_init_done = true;

  const LogLevel level = ParseLogLevel(level_text);
  std::unique_ptr<LogFormatter> formatter;
  if (format == "json") {
    formatter = std::make_unique<JSONFormatter>();
  } else {
    formatter = std::make_unique<TextFormatter>();
  }
  int output_fd = STDOUT_FILENO;
  int file_fd = -1;
  if (output == "file") {
    const std::string name(file_name);
    const int fd = OpenLogFile(name);
    const int err = errno;
    if (fd < 0) {
      WriteAll(STDERR_FILENO,
               fmt::format("Failed to open log file: open {}: {}, using stdout\n", name,
                           std::error_code(err, std::system_category()).message()));
    } else {
      output_fd = fd;
      file_fd = fd;
    }
  } else if (output == "stderr") {
    output_fd = STDERR_FILENO;
  }
  g_logger.store(new Logger(level, std::move(formatter), output_fd, Fields{}, file_fd,
                            file_fd >= 0 ? std::string(file_name) : std::string()),
                 std::memory_order_release);
  internal::g_threshold.store(static_cast<int32_t>(level), std::memory_order_release);
}

Logger& GetDefaultLogger() {
  if (Logger* logger = g_logger.load(std::memory_order_acquire)) return *logger;
  Init("info", "text", "stdout", "");
  return *g_logger.load(std::memory_order_acquire);
}

void Close() {
  if (Logger* logger = g_logger.load(std::memory_order_acquire)) logger->Close();
}

base::Status Reopen() {
  if (Logger* logger = g_logger.load(std::memory_order_acquire)) return logger->Reopen();
  return {};
}

void HoldLinesOnThisThread() { t_holding = true; }

void Flush() {
  if (Logger* logger = g_logger.load(std::memory_order_acquire)) logger->Flush();
}

void ResetForTesting() {
  base::MutexLock lock(g_init_mu);
  Logger* old = g_logger.exchange(nullptr, std::memory_order_acq_rel);
  internal::g_threshold.store(static_cast<int32_t>(LogLevel::kDebug), std::memory_order_release);
  g_init_done = false;
  delete old;
}

namespace internal {

void Log(LogLevel level, std::string_view message, std::span<const Field> fields) {
  GetDefaultLogger().log(level, message, fields);
}

void Log(LogLevel level, std::string_view message, const Fields& fields) {
  GetDefaultLogger().log(level, message, fields);
}

}  // namespace internal
}  // namespace logger
