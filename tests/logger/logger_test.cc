/*
 * Checks the logger from its parts up to the process-wide instance: level names, duration text,
 * the text and JSON formatters, then Logger objects writing to temporary files, and finally Init
 * and the free functions. A fixed clock makes timestamps constant, so that whole lines can be
 * compared byte for byte. Init takes effect once per process, so the fixture drops the
 * process-wide logger after each test, and tests that need several setups call ResetForTesting
 * between them. Output to standard streams is caught by swapping descriptors, and the fatal cases
 * run in a child process because they end it.
 */
#include "logger/logger.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/time.h"

namespace logger {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

// 2026-01-02T03:04:05.678901234+01:00, local time of the fake zone.
class FixedClock final : public base::Clock {
 public:
  explicit FixedClock(base::Instant t) : t_(t) {}
  base::Instant Now() const override { return t_; }
  // Monotonic time stands still, so any span measured with this clock is zero.
  int64_t MonotonicNanos() const override { return 0; }

 private:
  base::Instant t_;
};

// The +01:00 offset stays with the instant, which is why the text form below shows 03:04 and not
// the UTC hour 02:04.
const base::Instant kNow =
    base::Instant::ParseRfc3339("2026-01-02T03:04:05.678901234+01:00").value();
// The text form cuts the fraction to milliseconds without an offset (.678901234 becomes .678); the
// JSON form keeps nine digits and the offset.
constexpr std::string_view kTextTime = "[2026-01-02 03:04:05.678]";
constexpr std::string_view kJsonTime = R"("timestamp":"2026-01-02T03:04:05.678901234+01:00")";

// A file that cannot be opened reads as an empty string, so an empty result alone does not prove
// that the file exists.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Gives a path that is unique through the process id and a counter. The file is not created; a
// leftover of the same name from an earlier process is removed, so tests may check that nothing
// was made at the path.
std::string TempPath(std::string_view name) {
  static std::atomic<int> counter{0};
  std::string path = testing::TempDir() + "parvox_logger_" + std::to_string(getpid()) + "_" +
                     std::to_string(counter++) + "_" + std::string(name);
  ::unlink(path.c_str());
  return path;
}

// A file to hand to a Logger as its output.
class OutputFile {
 public:
  // The object owns the descriptor and closes it in its destructor, so it has to outlive any
  // Logger that writes to it.
  OutputFile() : path_(TempPath("out.log")) {
    fd_ = ::open(path_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  }
  ~OutputFile() {
    if (fd_ >= 0) ::close(fd_);
    ::unlink(path_.c_str());
  }
  int fd() const { return fd_; }
  // Opens the path afresh, so reading does not disturb the position of the writing descriptor.
  std::string Read() const { return ReadFile(path_); }

 private:
  std::string path_;
  int fd_ = -1;
};

// Sends everything written to `fd` (1 or 2) into a file until Release.
class FdCapture {
 public:
  // Keeps a duplicate of the original stream, then puts the file under the same number. The extra
  // descriptor can be closed at once, because fd_ now refers to the open file by itself.
  explicit FdCapture(int fd) : fd_(fd), path_(TempPath("capture")) {
    saved_ = ::dup(fd_);
    const int file = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(file, fd_);
    ::close(file);
  }
  ~FdCapture() { Release(); }
  // Puts the original stream back before reading, so later output no longer lands in the file.
  // Setting saved_ to -1 makes a second call, such as the destructor's, return the kept text
  // without touching the descriptor again.
  std::string Release() {
    if (saved_ >= 0) {
      ::dup2(saved_, fd_);
      ::close(saved_);
      saved_ = -1;
      text_ = ReadFile(path_);
      ::unlink(path_.c_str());
    }
    return text_;
  }

 private:
  int fd_;
  std::string path_;
  int saved_ = -1;
  std::string text_;
};

class LoggerTest : public testing::Test {
 protected:
  void SetUp() override { base::SetDefaultClockForTesting(&clock_); }
  // The default clock points at a member of this fixture and has to be taken back before the
  // fixture is destroyed. The reset lets the next test start without a process-wide logger.
  void TearDown() override {
    base::SetDefaultClockForTesting(nullptr);
    ResetForTesting();
  }

  FixedClock clock_{kNow};
};

TEST(LogLevelTest, NamesAndParsing) {
  EXPECT_EQ(String(LogLevel::kDebug), "DEBUG");
  EXPECT_EQ(String(LogLevel::kInfo), "INFO");
  EXPECT_EQ(String(LogLevel::kWarn), "WARN");
  EXPECT_EQ(String(LogLevel::kError), "ERROR");
  EXPECT_EQ(String(LogLevel::kFatal), "FATAL");
  // Numbers that name no level still give a text, on either side of the range.
  EXPECT_EQ(String(static_cast<LogLevel>(5)), "UNKNOWN");
  EXPECT_EQ(String(static_cast<LogLevel>(-1)), "UNKNOWN");

  // A level is accepted in all lower or all upper case. Anything else falls back to info,
  // including mixed case, so "Debug" gives kInfo, and surrounding spaces are not trimmed.
  const struct {
    std::string_view text;
    LogLevel want;
  } cases[] = {
      {"debug", LogLevel::kDebug}, {"DEBUG", LogLevel::kDebug}, {"info", LogLevel::kInfo},
      {"INFO", LogLevel::kInfo},   {"warn", LogLevel::kWarn},   {"WARN", LogLevel::kWarn},
      {"error", LogLevel::kError}, {"ERROR", LogLevel::kError}, {"fatal", LogLevel::kFatal},
      {"FATAL", LogLevel::kFatal}, {"Info", LogLevel::kInfo},   {"warning", LogLevel::kInfo},
      {"Debug", LogLevel::kInfo},  {"", LogLevel::kInfo},       {" warn", LogLevel::kInfo},
  };
  for (const auto& c : cases) EXPECT_EQ(ParseLogLevel(c.text), c.want) << "'" << c.text << "'";
}

TEST(DurationTest, TextForm) {
  // Below one second a single unit is used, with trailing zeros dropped: 1500us is "1.5ms". From
  // one minute on, the smaller units are written even when zero, as in "2m0s". The last case has
  // no positive counterpart in 64 bits, so its magnitude cannot be had by simply negating the
  // signed value.
  const struct {
    Duration d;
    std::string_view want;
  } cases[] = {
      {0ns, "0s"},
      {1ns, "1ns"},
      {800ns, "800ns"},
      {999ns, "999ns"},
      {1us, "1µs"},
      {250us, "250µs"},
      {1001ns, "1.001µs"},
      {1500us, "1.5ms"},
      {999999999ns, "999.999999ms"},
      {1s, "1s"},
      {1500ms, "1.5s"},
      {2min, "2m0s"},
      {1h, "1h0m0s"},
      {1h + 2min + 3500ms, "1h2m3.5s"},
      {61min + 1ns, "1h1m0.000000001s"},
      {-1500us, "-1.5ms"},
      {-2min, "-2m0s"},
      {Duration(INT64_MAX), "2562047h47m16.854775807s"},
      {Duration(INT64_MIN), "-2562047h47m16.854775808s"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatDuration(c.d), c.want) << c.d.count();
}

TEST_F(LoggerTest, TextLine) {
  const TextFormatter f;
  // Without fields the line ends right after the message; with fields, a space follows each pair,
  // so the newline comes after a space.
  EXPECT_EQ(f.Format(LogLevel::kInfo, "Server started", {}),
            std::string(kTextTime) + " [INFO] Server started\n");
  const Field one[] = {{"queue", "q"}};
  EXPECT_EQ(f.Format(LogLevel::kWarn, "m", one), std::string(kTextTime) + " [WARN] m queue=q \n");

  // Every kind of value in its text form; a repeated name keeps its last value.
  const base::Error err("queue not found");
  // The name "text" appears twice on purpose: the last value must replace the first, so "a b" may
  // not show up anywhere in the line.
  const Field all[] = {{"text", "a b"},     {"int", -42},   {"big", UINT64_MAX},
                       {"latency", 1500us}, {"error", err}, {"text", "last"}};
  const std::string line = f.Format(LogLevel::kError, "x", all);
  EXPECT_THAT(line, testing::StartsWith(std::string(kTextTime) + " [ERROR] x "));
  EXPECT_THAT(line, testing::EndsWith(" \n"));
  for (std::string_view part : {" text=last ", " int=-42 ", " big=18446744073709551615 ",
                                " latency=1.5ms ", R"( error="queue not found" )"}) {
    EXPECT_THAT(line, HasSubstr(part));
  }
  EXPECT_THAT(line, testing::Not(HasSubstr("a b")));
}

// Outside input in any part of a call (message, field value, error text)
// cannot start a second line, put a live control character or a byte that
// is not UTF-8 into the log, or pass for more fields: a value with a space,
// '=' or '"' is quoted. Lines without such characters are as they were.
TEST_F(LoggerTest, TextLineEscapesControlCharacters) {
  const struct {
    std::string_view value;
    std::string_view message;  // as the message
    std::string_view field;    // as a field value
  } cases[] = {
      {"plain/text", "plain/text", "plain/text"},
      {"/x\n[2026-12-15 18:00:00.000] [ERROR] forged line",
       "/x\\n[2026-12-15 18:00:00.000] [ERROR] forged line",
       R"("/x\n[2026-12-15 18:00:00.000] [ERROR] forged line")"},
      {"a\r\nb", "a\\r\\nb", "a\\r\\nb"},
      {"tab\there", "tab\\there", "tab\\there"},
      {"\x1b[31mred\x1b[0m", "\\x1b[31mred\\x1b[0m", "\\x1b[31mred\\x1b[0m"},
      {std::string_view("nul\0byte", 8), "nul\\x00byte", "nul\\x00byte"},
      {"bell\a del\x7f us\x1f", "bell\\x07 del\\x7f us\\x1f", R"("bell\x07 del\x7f us\x1f")"},
      {"csi \xc2\x9b"
       "31m nel \xc2\x85",
       "csi \\u009b31m nel \\u0085", R"("csi \u009b31m nel \u0085")"},
      {"utf-8\xc2\xa0é/µ/\\", "utf-8\xc2\xa0é/µ/\\", "utf-8\xc2\xa0é/µ/\\"},
      // Bytes that are not UTF-8: a raw 8-bit CSI, a cut-off sequence, an
      // overlong form, a surrogate.
      {"/\x9b"
       "31m",
       "/\\x9b31m", "/\\x9b31m"},
      {"trailing\xc2", "trailing\\xc2", "trailing\\xc2"},
      {"\xc0\xaf.\xed\xa0\x80", "\\xc0\\xaf.\\xed\\xa0\\x80", "\\xc0\\xaf.\\xed\\xa0\\x80"},
      // Forged fields.
      {"fq status=200 client=6.6.6.6", "fq status=200 client=6.6.6.6",
       R"("fq status=200 client=6.6.6.6")"},
      {"a=b", "a=b", R"("a=b")"},
      {R"(say "hi" \o/)", R"(say "hi" \o/)", R"("say \"hi\" \\o/")"},
  };
  const TextFormatter f;
  for (const auto& c : cases) {
    const base::Error err(std::string(c.value));
    // The same value goes in as a plain field and as an error, since both must be escaped alike.
    const Field fields[] = {{"path", c.value}, {"error", err}};
    const std::string line = f.Format(LogLevel::kInfo, c.value, fields);
    EXPECT_EQ(std::count(line.begin(), line.end(), '\n'), 1) << line;
    EXPECT_EQ(line.back(), '\n');
    for (const char ch : line.substr(0, line.size() - 1)) {
      // Where char is signed, bytes of UTF-8 text such as c3 would be negative and fail the
      // comparison, so they are compared as unsigned.
      const auto u = static_cast<unsigned char>(ch);
      EXPECT_TRUE(u >= 0x20 && u != 0x7f) << "control byte " << int(u) << " in " << line;
    }
    // The fields were passed as path, error but are written as error, path: the text form orders
    // them by name.
    EXPECT_EQ(line, std::string(kTextTime) + " [INFO] " + std::string(c.message) +
                        " error=" + std::string(c.field) + " path=" + std::string(c.field) + " \n");
  }
}

// The two places outside input reaches the log on the messaging path: the
// access line (the decoded request path) and the engine's failure lines
// (queue names). Through the process-wide logger, as the server writes them.
TEST_F(LoggerTest, HostileValuesThroughTheProcessLoggerStayOneLineEach) {
  const std::string path = TempPath("hostile.log");
  Init("debug", "text", "file", path);
  const std::string_view hostile[] = {
      "/x\n[2026-12-15 18:00:00.000] [ERROR] forged line",
      "/x\r[2026-12-15 18:00:00.000] [ERROR] forged line",
      "q\x1b[2J\x1b[31m",
      "q\x0b\x0c\x08\x7f",
  };
  for (std::string_view v : hostile) {
    logger::Info("HTTP Request", {{"method", "GET"}, {"path", v}, {"status", 404}});
    const base::Error err("message not found");
    logger::Error("Failed to acknowledge message", {{"error", err}, {"queue", v}, {"id", v}});
  }
  ResetForTesting();
  const std::string text = ReadFile(path);
  // Four values with two calls each make 8 newlines; one more would mean that a value had broken
  // out of its line.
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 2 * std::size(hostile)) << text;
  EXPECT_EQ(text.find('\r'), std::string::npos);
  EXPECT_EQ(text.find('\x1b'), std::string::npos);
  EXPECT_THAT(text, testing::Not(HasSubstr("\n[2026-12-15")));
  ::unlink(path.c_str());
}

TEST_F(LoggerTest, ReopenWritesToAFreshFileAtThePath) {
  const std::string path = TempPath("rotated.log");
  const std::string moved = path + ".1";
  Init("info", "text", "file", path);
  // Holding is for good on its thread, so it is tried on a thread of its own.
  std::thread([&] {
    // Holding leaves the first line in memory while the file is renamed, which makes the order
    // inside Reopen visible.
    HoldLinesOnThisThread();
    logger::Info("held before the move");
    ASSERT_EQ(::rename(path.c_str(), moved.c_str()), 0);
    // The old descriptor still refers to the renamed file. Reopen has to write the held line there
    // before it switches to a new file at the path; otherwise the line would end up in the new
    // one.
    ASSERT_TRUE(logger::Reopen());
    logger::Info("after the move");
    logger::Flush();
  }).join();
  ResetForTesting();
  EXPECT_EQ(ReadFile(moved), std::string(kTextTime) + " [INFO] held before the move\n");
  EXPECT_EQ(ReadFile(path), std::string(kTextTime) + " [INFO] after the move\n");

  // Not writing to a file, or closed: nothing to reopen, nothing fails.
  Logger to_stdout(LogLevel::kInfo, std::make_unique<TextFormatter>(), STDOUT_FILENO);
  // This logger was built without a path, so Reopen has nothing to do and reports success.
  EXPECT_TRUE(to_stdout.Reopen());
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  // The descriptor is passed twice: first as the place to write to, then as the one the logger
  // owns and closes. The path after it is what Reopen would open.
  Logger closed(LogLevel::kInfo, std::make_unique<TextFormatter>(), fd, {}, fd, path);
  closed.Close();
  EXPECT_TRUE(closed.Reopen());
  closed.Info("dropped");
  EXPECT_EQ(ReadFile(path), std::string(kTextTime) + " [INFO] after the move\n");

  // A path that cannot be opened again keeps the old file.
  const std::string dir = TempPath("dir");
  ASSERT_EQ(::mkdir(dir.c_str(), 0755), 0);
  const std::string inside = dir + "/log";
  const int fd2 = ::open(inside.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  Logger kept(LogLevel::kInfo, std::make_unique<TextFormatter>(), fd2, {}, fd2, inside);
  // The file must leave the directory first, because rmdir refuses one that is not empty. The
  // rename also replaces the rotated file from above, so "still here" is the only line expected in
  // it.
  ASSERT_EQ(::rename(inside.c_str(), moved.c_str()), 0);
  ASSERT_EQ(::rmdir(dir.c_str()), 0);
  // With the directory gone, opening the path fails. The logger must report the error and go on
  // writing through the descriptor it already has.
  auto st = kept.Reopen();
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().Message(), HasSubstr("No such file or directory"));
  kept.Info("still here");
  EXPECT_EQ(ReadFile(moved), std::string(kTextTime) + " [INFO] still here\n");
  ::unlink(path.c_str());
  ::unlink(moved.c_str());
}

TEST_F(LoggerTest, JsonLine) {
  const JSONFormatter f;
  const std::string id = "0190b2c4";
  // Keys are sorted together with the standard ones, so "id" comes before "level" and "queue"
  // falls between "message" and "timestamp".
  EXPECT_EQ(f.Format(LogLevel::kDebug, "Message produced", {{{"queue", "orders"}, {"id", id}}}),
            R"({"id":"0190b2c4","level":"DEBUG","message":"Message produced","queue":"orders",)" +
                std::string(kJsonTime) + "}\n");

  // Values: escaped text, numbers, nanoseconds for durations, the error's text.
  const base::Error err("bad <input> & more");
  EXPECT_EQ(f.Format(LogLevel::kInfo, "HTTP Request",
                     {{{"status", 200},
                       {"latency", 1500us},
                       {"error", err},
                       {"big", UINT64_MAX},
                       {"path", "/a?b=<c>&d"},
                       {"neg", -1}}}),
            R"({"big":18446744073709551615,"error":"bad \u003cinput\u003e \u0026 more",)"
            R"("latency":1500000,"level":"INFO","message":"HTTP Request","neg":-1,)"
            R"("path":"/a?b=\u003cc\u003e\u0026d","status":200,)" +
                std::string(kJsonTime) + "}\n");

  // Fields named like the standard keys replace them; keys still ascend.
  EXPECT_EQ(f.Format(LogLevel::kInfo, "m",
                     {{{"timestamp", "then"}, {"level", 7}, {"message", "mine"}, {"a", "1"}}}),
            R"({"a":"1","level":7,"message":"mine","timestamp":"then"})"
            "\n");
}

TEST_F(LoggerTest, JsonLineWithClockOutOfRangeIsNewlineAlone) {
  // 400 * 366 days is a little more than 400 years of the calendar. In seconds this passes the
  // 32-bit range, hence the LL.
  FixedClock far(base::Instant::FromUnix(base::Instant::kZeroUnixSeconds - 400LL * 366 * 86400, 0));
  base::SetDefaultClockForTesting(&far);
  EXPECT_EQ(JSONFormatter().Format(LogLevel::kInfo, "m", {}), "\n");
}

TEST_F(LoggerTest, LevelFilterAndFieldMaps) {
  OutputFile out;
  Logger log(LogLevel::kWarn, std::make_unique<TextFormatter>(), out.fd());
  log.Debug("no");
  log.Info("no", {{"k", "v"}});
  log.Warn("yes");
  // Only the first of several maps is used.
  const Fields first{{"a", "1"}};
  const Fields second{{"b", "2"}};
  // The call accepts several maps, but "b" must not appear. The next call shows the same for a
  // braced list followed by a map.
  log.Error("two maps", first, second);
  log.Error("braced first", {{"c", 3}}, second);
  EXPECT_EQ(out.Read(), std::string(kTextTime) + " [WARN] yes\n" + std::string(kTextTime) +
                            " [ERROR] two maps a=1 \n" + std::string(kTextTime) +
                            " [ERROR] braced first c=3 \n");
}

TEST_F(LoggerTest, StandingFieldsComeFirstAndCallFieldsWin) {
  OutputFile out;
  // The standing "queue" is replaced by the call's value and written once, while "node" passes
  // through unchanged.
  Logger log(LogLevel::kDebug, std::make_unique<JSONFormatter>(), out.fd(),
             Fields{{"node", "n1"}, {"queue", "standing"}});
  log.Info("m", {{"queue", "call"}});
  EXPECT_EQ(out.Read(), R"({"level":"INFO","message":"m","node":"n1","queue":"call",)" +
                            std::string(kJsonTime) + "}\n");
}

TEST_F(LoggerTest, CloseStopsWritingEvenWhenTheDescriptorIsReused) {
  const std::string path = TempPath("closed.log");
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0);
  // Passing fd as the last argument too hands it to the logger, so Close really closes it and
  // frees its number.
  Logger log(LogLevel::kInfo, std::make_unique<TextFormatter>(), fd, {}, fd);
  log.Info("before");
  log.Close();
  log.Close();  // a second close is harmless

  // The lowest free number is the one just closed: a new file gets it.
  OutputFile other;
  // A logger that still held the old number would now write into the other file, which is why that
  // file must stay empty.
  log.Info("after");
  EXPECT_EQ(ReadFile(path), std::string(kTextTime) + " [INFO] before\n");
  EXPECT_EQ(other.Read(), "");
  ::unlink(path.c_str());
}

TEST_F(LoggerTest, ConcurrentLinesNeverInterleave) {
  OutputFile out;
  Logger log(LogLevel::kInfo, std::make_unique<TextFormatter>(), out.fd());
  // 8 threads with 300 lines each make 2400 lines of more than 500 bytes, enough to show lines
  // that were written in pieces.
  constexpr int kThreads = 8, kLines = 300;
  const std::string payload(500, 'x');
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kLines; ++i) log.Info("line", {{"t", t}, {"i", i}, {"p", payload}});
    });
  }
  for (auto& th : threads) th.join();

  // Every line is whole: the read lines are exactly the expected ones.
  std::vector<std::string> want, got;
  // Which thread writes first is not fixed, so both lists are sorted and compared as sets of
  // lines. The expected text has its fields ordered by name and no newline, because getline
  // removes it.
  for (int t = 0; t < kThreads; ++t) {
    for (int i = 0; i < kLines; ++i) {
      want.push_back(std::string(kTextTime) + " [INFO] line i=" + std::to_string(i) +
                     " p=" + payload + " t=" + std::to_string(t) + " ");
    }
  }
  std::istringstream lines(out.Read());
  for (std::string line; std::getline(lines, line);) got.push_back(line);
  std::sort(want.begin(), want.end());
  std::sort(got.begin(), got.end());
  // Compares inside EXPECT_TRUE, so a failure prints two counts and not thousands of long lines.
  EXPECT_TRUE(got == want) << got.size() << " lines read, " << want.size() << " written";
}

TEST_F(LoggerTest, HeldLinesWaitForAFlushAndKeepTheirPlace) {
  OutputFile out;
  Logger log(LogLevel::kInfo, std::make_unique<TextFormatter>(), out.fd());
  const std::string t(kTextTime);
  const auto line = [&](std::string_view level, std::string_view message) {
    return t + " [" + std::string(level) + "] " + std::string(message) + "\n";
  };
  // Holding is for good on its thread, so it is tried on threads of its own.
  std::thread([&] {
    // From here on, info lines from this thread stay in the logger's memory until a flush, a
    // warning, a line from a thread that does not hold, or the size limit sends them out.
    HoldLinesOnThisThread();
    log.Info("held 1");
    log.Debug("below the level");
    EXPECT_EQ(out.Read(), "");
    log.Flush();
    EXPECT_EQ(out.Read(), line("INFO", "held 1"));
    log.Info("held 2");
    // A warning goes out at once, after what was held before it.
    log.Warn("at once");
    EXPECT_EQ(out.Read(),
              line("INFO", "held 1") + line("INFO", "held 2") + line("WARN", "at once"));
    // The thread ends with this line unflushed. It belongs to the logger and not to the thread, so
    // it must survive until the next write.
    log.Info("held 3");
  }).join();
  // A thread that does not hold writes the held lines ahead of its own.
  log.Info("not held");
  const std::string before = out.Read();
  EXPECT_EQ(before, line("INFO", "held 1") + line("INFO", "held 2") + line("WARN", "at once") +
                        line("INFO", "held 3") + line("INFO", "not held"));

  // Held lines go out by themselves once they pass 64 KiB; Close writes the rest.
  const std::string payload(1000, 'x');
  std::thread([&] {
    HoldLinesOnThisThread();
    for (int i = 0; i < 100; ++i) log.Info("big", {{"p", payload}});
  }).join();
  // One line is 1041 bytes, the payload plus time, level, message and field name. 62 lines are
  // 64542 bytes, still under 65536; the 63rd brings 65583 and passes the limit. The remaining
  // lines are held, so the amount lies between the two bounds below.
  const size_t written = out.Read().size() - before.size();
  EXPECT_GE(written, 64u * 1024);
  EXPECT_LT(written, 100 * payload.size());
  log.Close();
  const std::string all = out.Read();
  // The 5 lines from the first part and the 100 big ones: Close has to write what was still held.
  EXPECT_EQ(std::count(all.begin(), all.end(), '\n'), 105);
}

// The process-wide logger.

TEST_F(LoggerTest, InitActsOnlyOnce) {
  const std::string path = TempPath("once.log");
  Init("warn", "text", "file", path);
  const std::string other = TempPath("other.log");
  Init("debug", "json", "file", other);

  // The level is still that of the first Init, so the second one changed neither the level nor, as
  // checked below, the file.
  EXPECT_FALSE(Enabled(LogLevel::kInfo));
  EXPECT_TRUE(Enabled(LogLevel::kWarn));
  EXPECT_EQ(GetDefaultLogger().level(), LogLevel::kWarn);
  logger::Debug("no");
  logger::Info("no", {{"k", "v"}});
  logger::Warn("Queue almost full", {{"queue", "q"}});
  logger::Error("Failed", Fields{{"error", base::Error("boom")}}, Fields{{"ignored", 1}});
  EXPECT_EQ(ReadFile(path), std::string(kTextTime) + " [WARN] Queue almost full queue=q \n" +
                                std::string(kTextTime) + " [ERROR] Failed error=boom \n");
  struct stat st {};
  // TempPath does not create the file, so its existence could come only from the second Init.
  EXPECT_NE(::stat(other.c_str(), &st), 0) << "the second Init must not open its file";

  Close();
  // After Close the process-wide logger drops the line; the call itself must remain harmless.
  logger::Error("after close");
  EXPECT_EQ(ReadFile(path).find("after close"), std::string::npos);
  ::unlink(path.c_str());
}

TEST_F(LoggerTest, FileIsAppendedAndCreatedWithMode0644) {
  const std::string path = TempPath("append.log");
  { std::ofstream(path) << "old line\n"; }
  const std::string fresh = TempPath("fresh.log");
  // The umask belongs to the whole process and takes bits away from the mode of new files. It is
  // set to a known value so that the result does not depend on the environment, and put back
  // afterwards.
  const mode_t old_mask = ::umask(022);
  Init("info", "json", "file", path);
  // Without this reset the second Init would do nothing and the fresh file would never be created.
  ResetForTesting();
  Init("info", "text", "file", fresh);
  ::umask(old_mask);

  ResetForTesting();
  struct stat st {};
  ASSERT_EQ(::stat(fresh.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);

  Init("info", "json", "file", path);
  logger::Info("m");
  EXPECT_EQ(ReadFile(path),
            "old line\n"
            R"({"level":"INFO","message":"m",)" +
                std::string(kJsonTime) + "}\n");
  ::unlink(path.c_str());
  ::unlink(fresh.c_str());
}

TEST_F(LoggerTest, FirstCallBeforeInitUsesBuiltInSettingsForGood) {
  FdCapture out(STDOUT_FILENO);
  // This call already creates the process-wide logger, even though its own line is dropped, so the
  // Init below comes too late.
  logger::Debug("dropped at the built-in level");
  logger::Info("Server started", {{"port", 9700}});
  const std::string path = TempPath("late.log");
  Init("debug", "json", "file", path);  // too late: changes nothing
  logger::Debug("still dropped");
  EXPECT_EQ(out.Release(), std::string(kTextTime) + " [INFO] Server started port=9700 \n");
  struct stat st {};
  EXPECT_NE(::stat(path.c_str(), &st), 0);
}

TEST_F(LoggerTest, SettingsAreCaseSensitive) {
  // "JSON" is not "json" and "STDERR" is not "stderr": text on standard output.
  FdCapture out(STDOUT_FILENO);
  FdCapture err(STDERR_FILENO);
  // The level is accepted in upper case, unlike the format and the output. An unknown format gives
  // text, and an unknown output gives standard output.
  Init("WARN", "JSON", "STDERR", "");
  logger::Warn("w");
  EXPECT_EQ(err.Release(), "");
  EXPECT_EQ(out.Release(), std::string(kTextTime) + " [WARN] w\n");

  ResetForTesting();
  FdCapture err2(STDERR_FILENO);
  Init("info", "json", "stderr", "");
  logger::Info("e");
  EXPECT_EQ(err2.Release(), R"({"level":"INFO","message":"e",)" + std::string(kJsonTime) + "}\n");
}

TEST_F(LoggerTest, UnopenableFileFallsBackToStdout) {
  FdCapture out(STDOUT_FILENO);
  FdCapture err(STDERR_FILENO);
  // The directory is never created, so opening the file fails with "No such file or directory".
  const std::string path = TempPath("missing-dir") + "/app.log";
  Init("info", "text", "file", path);
  logger::Info("one");
  logger::Info("two");
  // The notice appears once for two log lines, as it comes from opening the file and not from
  // writing a line.
  EXPECT_EQ(err.Release(), "Failed to open log file: open " + path +
                               ": No such file or directory, using stdout\n");
  EXPECT_EQ(out.Release(),
            std::string(kTextTime) + " [INFO] one\n" + std::string(kTextTime) + " [INFO] two\n");
}

TEST_F(LoggerTest, ConcurrentFirstCallsMakeOneLogger) {
  FdCapture out(STDOUT_FILENO);
  std::vector<std::thread> threads;
  // Sized before the threads start, so each thread writes to its own element and the vector never
  // moves its storage.
  std::vector<Logger*> seen(8);
  for (size_t i = 0; i < seen.size(); ++i) {
    threads.emplace_back([&, i] {
      logger::Info("hello");
      seen[i] = &GetDefaultLogger();
    });
  }
  for (auto& t : threads) t.join();
  for (Logger* l : seen) EXPECT_EQ(l, seen[0]);
  std::string text = out.Release();
  // Eight newlines show that no thread's line was lost while the logger was being made.
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 8);
}

// If Close made a logger in order to close it, the Init that follows would have no effect and the
// file would not get its line.
TEST_F(LoggerTest, CloseWithoutLoggerMakesNone) {
  Close();
  const std::string path = TempPath("after-close.log");
  Init("info", "text", "file", path);
  logger::Info("m");
  EXPECT_EQ(ReadFile(path), std::string(kTextTime) + " [INFO] m\n");
  ::unlink(path.c_str());
}

// Fatal.

int g_marker_fd = -1;

// Leaves a trace in the log file if the stack is unwound or the object goes out of scope, which
// Fatal must not let happen. The negation before the void cast quiets the warning about an unused
// result.
struct WritesOnDestruction {
  ~WritesOnDestruction() {
    if (g_marker_fd >= 0) (void)!::write(g_marker_fd, "destructor\n", 11);
  }
};

TEST_F(LoggerTest, FatalWritesItsLineAndExitsAtOnce) {
  const std::string path = TempPath("fatal.log");
  // The block runs in a child process, so the descriptor, the atexit handler and the logger made
  // in it do not reach the parent. The file does, and the parent reads it afterwards.
  EXPECT_EXIT(
      {
        ResetForTesting();
        Init("fatal", "text", "file", path);
        g_marker_fd = ::open(path.c_str(), O_WRONLY | O_APPEND);
        std::atexit([] { (void)!::write(g_marker_fd, "atexit\n", 7); });
        WritesOnDestruction local;
        logger::Error("dropped");
        logger::Fatal("Failed to start server", {{"error", base::Error("address in use")}});
      },
      testing::ExitedWithCode(1), "");
  // One line is expected: "dropped" is below the fatal level, and neither the atexit handler nor
  // the destructor may have added its text, so Fatal has to end the process without running them.
  EXPECT_EQ(ReadFile(path),
            std::string(kTextTime) + " [FATAL] Failed to start server error=\"address in use\" \n");
  ::unlink(path.c_str());
}

TEST_F(LoggerTest, LoggerFatalExitsWithStatusOne) {
  OutputFile out;
  Logger log(LogLevel::kFatal, std::make_unique<JSONFormatter>(), out.fd());
  // The child writes through a descriptor inherited from the parent, so the line can be read here
  // once the child has gone.
  EXPECT_EXIT(log.Fatal("bye", Fields{{"code", 3}}), testing::ExitedWithCode(1), "");
  EXPECT_EQ(out.Read(),
            R"({"code":3,"level":"FATAL","message":"bye",)" + std::string(kJsonTime) + "}\n");
}

}  // namespace
}  // namespace logger
