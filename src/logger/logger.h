#pragma once

// The process-wide logger. Every part of the server reports through it:
//
//   logger::Info("Server started", {{"addr", addr}, {"port", port}});
//   logger::Debug("Message produced", {{"id", id}, {"queue", queue}});
//   logger::Error("Failed to close store", {{"error", status.error()}});
//
// A call names a level, a message and optionally a map of fields; calls below
// the logger's level are dropped, the rest become one text or JSON line that
// is written with one write(2) to standard output, standard error or an
// appended file. A `Fatal` call writes its line and ends the process with
// status 1 at once.
//
// Cost: a dropped call is one relaxed atomic load and a compare; the braced
// field list only holds views (names, texts, numbers, a pointer to an error),
// so building it copies nothing. A written line is built in one string and
// written with one system call, under one mutex.

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <concepts>
#include <cstdint>
#include <initializer_list>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>

#include "base/error.h"
#include "base/mutex.h"

namespace logger {

// Levels, lowest first. Values outside 0..4 are not produced by the logger
// itself but are named "UNKNOWN" when met.
enum class LogLevel : int32_t {
  kDebug = 0,
  kInfo = 1,
  kWarn = 2,
  kError = 3,
  kFatal = 4,
};

// "DEBUG", "INFO", "WARN", "ERROR", "FATAL", or "UNKNOWN" for any other value.
std::string_view String(LogLevel level);

// "debug"/"DEBUG" … "fatal"/"FATAL" give their level; any other text, mixed
// case and the empty text included, gives kInfo.
LogLevel ParseLogLevel(std::string_view text);

using Duration = std::chrono::nanoseconds;

// Go-style duration text: "0s", "800ns", "250µs", "1.5ms", "2m0s", "1h2m3.5s".
std::string FormatDuration(Duration d);
void AppendDuration(std::string& out, Duration d);

class Value;

// A borrowed field value: a text, an integer, a duration or an error. It only
// points at texts and errors, so it is cheap to make and must not outlive the
// call it is passed to (like std::string_view).
class ValueRef {
 public:
  enum class Kind : uint8_t { kText, kInt, kUint, kDuration, kError };

  constexpr ValueRef() : kind_(Kind::kText), text_{"", 0} {}
  constexpr ValueRef(std::string_view text) : kind_(Kind::kText), text_{text.data(), text.size()} {}
  constexpr ValueRef(const char* text) : ValueRef(std::string_view(text)) {}
  ValueRef(const std::string& text) : ValueRef(std::string_view(text)) {}
  template <std::integral T>
  requires(!std::same_as<T, bool> && !std::same_as<T, char>) constexpr ValueRef(T n) {
    if constexpr (std::is_signed_v<T> || sizeof(T) < sizeof(int64_t)) {
      kind_ = Kind::kInt;
      int_ = static_cast<int64_t>(n);
    } else {
      kind_ = Kind::kUint;
      uint_ = static_cast<uint64_t>(n);
    }
  }
  template <typename Rep, typename Period>
  constexpr ValueRef(std::chrono::duration<Rep, Period> d)
      : kind_(Kind::kDuration), int_(std::chrono::duration_cast<Duration>(d).count()) {}
  ValueRef(const base::Error& error) : kind_(Kind::kError), error_(&error) {}
  ValueRef(const Value& value);

  Kind kind() const { return kind_; }
  std::string_view text() const { return {text_.data, text_.size}; }
  int64_t integer() const { return int_; }
  uint64_t unsigned_integer() const { return uint_; }
  Duration duration() const { return Duration(int_); }
  const base::Error& error() const { return *error_; }

  // Text form: the text unquoted, decimal digits, Go-style duration, the
  // error's message.
  void AppendText(std::string& out) const;

 private:
  struct TextRef {
    const char* data;
    size_t size;
  };
  Kind kind_;
  union {
    TextRef text_;
    int64_t int_;  // also the nanoseconds of a duration
    uint64_t uint_;
    const base::Error* error_;
  };
};

// An owned field value, for maps kept beyond one call.
class Value {
 public:
  Value() = default;
  Value(std::string text) : v_(std::move(text)) {}
  Value(std::string_view text) : v_(std::string(text)) {}
  Value(const char* text) : v_(std::string(text)) {}
  template <std::integral T>
  requires(!std::same_as<T, bool> && !std::same_as<T, char>) Value(T n) {
    if constexpr (std::is_signed_v<T> || sizeof(T) < sizeof(int64_t)) {
      v_ = static_cast<int64_t>(n);
    } else {
      v_ = static_cast<uint64_t>(n);
    }
  }
  template <typename Rep, typename Period>
  Value(std::chrono::duration<Rep, Period> d) : v_(std::chrono::duration_cast<Duration>(d)) {}
  Value(base::Error error) : v_(std::move(error)) {}

  ValueRef Ref() const;

 private:
  std::variant<std::string, int64_t, uint64_t, Duration, base::Error> v_;
};

inline ValueRef::ValueRef(const Value& value) : ValueRef(value.Ref()) {}

// One named value of a call. Views only: valid for the call it is passed to.
struct Field {
  constexpr Field() = default;
  constexpr Field(std::string_view k, ValueRef v) : key(k), value(v) {}

  std::string_view key;
  ValueRef value;
};

// An owned map of fields, for callers that build one piece by piece and for
// the logger's standing fields.
using Fields = std::map<std::string, Value, std::less<>>;

// The fields of one logging call, as the caller wrote them: a braced list
// (`{{"port", port}}`) or a Fields map. A view, valid for the call it is
// passed to.
class FieldList {
 public:
  FieldList() = default;
  FieldList(std::initializer_list<Field> fields) : list_(fields.begin(), fields.size()) {}
  FieldList(const Fields& fields) : map_(&fields) {}

  // Calls `fn` with the fields as a std::span<const Field> or a const Fields&.
  template <typename Fn>
  void Visit(Fn&& fn) const {
    if (map_ != nullptr) {
      fn(*map_);
    } else {
      fn(list_);
    }
  }

 private:
  std::span<const Field> list_;
  const Fields* map_ = nullptr;
};

// Turns a call into a line, newline included. `fields` may come in any order
// and may repeat a name (the later entry wins). Implementations hold no state.
class LogFormatter {
 public:
  virtual ~LogFormatter() = default;
  virtual std::string Format(LogLevel level, std::string_view message,
                             std::span<const Field> fields) const = 0;
};

// Appends `text` with its control characters escaped: line feed, carriage
// return and tab as "\n", "\r", "\t", the other C0 controls and DEL as "\x"
// and two lower-case hex digits ("\x1b"), the C1 controls U+0080..U+009F as
// "\u0080".."\u009f", and each byte that is not part of well-formed UTF-8
// as "\x" and its two hex digits ("\x9b"). Every other byte, a backslash
// included, is copied.
void AppendEscapedText(std::string& out, std::string_view text);

// A field's text value on a text line: as AppendEscapedText, except that a
// value holding a space, '=' or '"' is written in double quotes, with '"'
// and '\' inside it escaped by a backslash, so no value can pass for more
// fields. Other values are written exactly as AppendEscapedText writes them.
void AppendFieldValue(std::string& out, std::string_view text);

// "[2026-01-02 03:04:05.678] [INFO] message k=v k=v \n" in local time. The
// fields follow the message only when there are any, each followed by one
// space; their order on the line is not part of the form. Control characters
// in the message, the names and the text values are written escaped (see
// AppendEscapedText), so one call is always one line and carries no terminal
// escape.
class TextFormatter final : public LogFormatter {
 public:
  std::string Format(LogLevel level, std::string_view message,
                     std::span<const Field> fields) const override;
};

// One compact JSON object per line with keys in ascending byte order:
// "timestamp" (RFC 3339, local offset), "level", "message" and the fields; a
// field named like one of the three replaces it. Durations are written as
// nanoseconds, errors as their message text. A line that cannot be written
// as JSON (a clock reading outside years 0..9999) is the newline alone.
class JSONFormatter final : public LogFormatter {
 public:
  std::string Format(LogLevel level, std::string_view message,
                     std::span<const Field> fields) const override;
};

// One logger: a level, a formatter and an output.
//
// Operation: calls below `level` return at once; others build one line under
// `mu_` and write it with one write(2) (retried on partial writes and EINTR;
// a failed write is ignored). A FATAL line ends the process with _exit(1)
// right after it is written: no destructors, no exit handlers, no flushing of
// anything else.
//
// A thread may hold its lines (HoldLinesOnThisThread): its lines below WARN
// are then kept in memory, in order with everyone else's, until `Flush`, the
// next line written at once (another thread's, or a WARN or worse), or until
// 64 KiB are kept, and go out together in one write. A server's I/O thread
// holds its lines and flushes them whenever it runs out of ready work, so a
// run of answered requests costs one write for all their access-log lines,
// written after the answers went out. Lines held when the process is killed
// are lost; an orderly exit, Close and the destructor write them.
//
// Concurrency: every operation may be called from any thread. `mu_` is the
// innermost lock of the system; nothing else is locked while it is held.
//
// Ownership: `output_fd` is borrowed (standard output, standard error, or
// `file_fd`); `file_fd`, when not -1, is owned and closed by `Close`,
// `Reopen` or the destructor. `file_name` is the path `file_fd` was opened
// at, for `Reopen`.
class Logger {
 public:
  Logger(LogLevel level, std::unique_ptr<LogFormatter> formatter, int output_fd,
         Fields standing = {}, int file_fd = -1, std::string file_name = {});
  ~Logger();
  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;

  LogLevel level() const { return level_; }
  bool Enabled(LogLevel level) const { return level >= level_; }

  // Each takes a message and any number of field lists; only the first is
  // used.
  template <typename... Ignored>
  void Debug(std::string_view message, FieldList fields = {}, const Ignored&...) {
    logIfEnabled(LogLevel::kDebug, message, fields);
  }
  template <typename... Ignored>
  void Info(std::string_view message, FieldList fields = {}, const Ignored&...) {
    logIfEnabled(LogLevel::kInfo, message, fields);
  }
  template <typename... Ignored>
  void Warn(std::string_view message, FieldList fields = {}, const Ignored&...) {
    logIfEnabled(LogLevel::kWarn, message, fields);
  }
  template <typename... Ignored>
  void Error(std::string_view message, FieldList fields = {}, const Ignored&...) {
    logIfEnabled(LogLevel::kError, message, fields);
  }
  // Writes the line and ends the process with status 1.
  template <typename... Ignored>
  [[noreturn]] void Fatal(std::string_view message, FieldList fields = {}, const Ignored&...) {
    fields.Visit([&](const auto& f) { log(LogLevel::kFatal, message, f); });
    _exit(1);
  }

  // Writes one line for `level` unless it lies below the logger's level.
  // Standing fields come first, so a call's field of the same name wins.
  void log(LogLevel level, std::string_view message, std::span<const Field> fields);
  void log(LogLevel level, std::string_view message, const Fields& fields);

  // Writes the held lines, if any.
  void Flush();

  // Closes the log file, if this logger writes to one, after writing the held
  // lines; later lines are dropped. Errors of closing are ignored.
  void Close();

  // For log rotation: opens the log file's path again (appending, creating
  // the file if it was moved away) and writes the lines from then on to the
  // new file; the held lines go to the old one first. Does nothing when the
  // logger writes to no file or was closed. When the path cannot be opened
  // the old file is kept and the error returned.
  [[nodiscard]] base::Status Reopen();

 private:
  void logIfEnabled(LogLevel level, std::string_view message, FieldList fields) {
    if (Enabled(level)) fields.Visit([&](const auto& f) { log(level, message, f); });
  }

  // Writes and empties held_.
  void writeHeld() REQUIRES(mu_);

  // Guards the building and writing of one line, and output_fd_/file_fd_.
  base::Mutex mu_;
  const LogLevel level_;
  const std::unique_ptr<LogFormatter> formatter_;
  int output_fd_ GUARDED_BY(mu_);
  const Fields fields_;
  int file_fd_ GUARDED_BY(mu_);
  const std::string file_name_;
  // Held lines, oldest first; written before any other line.
  std::string held_ GUARDED_BY(mu_);
  // Whether held_ is not empty, read without mu_ by Flush.
  std::atomic<bool> holding_{false};
};

// Makes the process-wide logger from the four log settings (level text,
// format text "json" or other, output text "file"/"stderr"/other, file name).
// Only the first call in a process acts; later calls change nothing. A log
// file that cannot be opened is reported once on standard error and standard
// output is used instead.
void Init(std::string_view level, std::string_view format, std::string_view output,
          std::string_view file_name);

// The process-wide logger; made with the built-in settings (info, text,
// stdout) when `Init` has not run yet.
Logger& GetDefaultLogger();

// Closes the process-wide logger's log file, if any. The logger stays.
void Close();

// Reopens the process-wide logger's log file, if any (see Logger::Reopen).
[[nodiscard]] base::Status Reopen();

// From now on the calling thread's lines below WARN are held until Flush (see
// Logger). For a thread that calls Flush whenever it is about to wait.
void HoldLinesOnThisThread();

// Writes the process-wide logger's held lines, if any.
void Flush();

// Forgets the process-wide logger (closing its file) so that the next `Init`
// acts again. For tests only, while no other thread logs.
void ResetForTesting();

namespace internal {
// Calls below this level are dropped without touching the logger. It is
// kDebug (pass everything) until the process-wide logger exists, so the first
// call of any level goes through `GetDefaultLogger` and makes it.
extern std::atomic<int32_t> g_threshold;

void Log(LogLevel level, std::string_view message, std::span<const Field> fields);
void Log(LogLevel level, std::string_view message, const Fields& fields);
}  // namespace internal

// True when a call at `level` to the process-wide logger would write a line.
// Lets a caller skip computing expensive field values.
inline bool Enabled(LogLevel level) {
  return static_cast<int32_t>(level) >= internal::g_threshold.load(std::memory_order_relaxed);
}

namespace internal {
inline void LogIfEnabled(LogLevel level, std::string_view message, FieldList fields) {
  if (Enabled(level)) fields.Visit([&](const auto& f) { Log(level, message, f); });
}
}  // namespace internal

// The calls every part of the system makes; they go to GetDefaultLogger().
// Each takes a message and any number of field lists; only the first is used.
template <typename... Ignored>
inline void Debug(std::string_view message, FieldList fields = {}, const Ignored&...) {
  internal::LogIfEnabled(LogLevel::kDebug, message, fields);
}
template <typename... Ignored>
inline void Info(std::string_view message, FieldList fields = {}, const Ignored&...) {
  internal::LogIfEnabled(LogLevel::kInfo, message, fields);
}
template <typename... Ignored>
inline void Warn(std::string_view message, FieldList fields = {}, const Ignored&...) {
  internal::LogIfEnabled(LogLevel::kWarn, message, fields);
}
template <typename... Ignored>
inline void Error(std::string_view message, FieldList fields = {}, const Ignored&...) {
  internal::LogIfEnabled(LogLevel::kError, message, fields);
}
// Writes the line and ends the process with status 1.
template <typename... Ignored>
[[noreturn]] inline void Fatal(std::string_view message, FieldList fields = {}, const Ignored&...) {
  fields.Visit([&](const auto& f) { internal::Log(LogLevel::kFatal, message, f); });
  _exit(1);
}

}  // namespace logger
