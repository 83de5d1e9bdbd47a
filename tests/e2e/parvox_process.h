#pragma once

// Runs the real parvox binary in a temporary directory of its own, with a
// config.ini the test writes and the repository's web/ directory, and talks
// to it over loopback. The process's standard output and error go to files
// the test can read.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/json_reader.h"
#include "support/free_port.h"
#include "support/http_client.h"

namespace e2e {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using testing_support::FreePort;
namespace json = boost::json;

// Reading answers: a member missing or of another kind reads as null, "" or -1.

// The `data` member of an envelope answer (null when absent or unreadable).
inline json::value Data(const testing_support::Reply& r) {
  auto parsed = base::ParseJson(r.body);
  if (!parsed || !parsed->is_object()) return nullptr;
  const auto* data = parsed->as_object().if_contains("data");
  return data == nullptr ? json::value(nullptr) : *data;
}

inline std::string Text(const json::value& v, std::string_view key) {
  if (!v.is_object()) return "";
  const auto* member = v.as_object().if_contains(key);
  return member != nullptr && member->is_string() ? std::string(member->as_string()) : "";
}

inline json::value Member(const json::value& v, std::string_view key) {
  if (!v.is_object()) return nullptr;
  const auto* member = v.as_object().if_contains(key);
  return member == nullptr ? json::value(nullptr) : *member;
}

inline int64_t Int(const json::value& v, std::string_view key) {
  if (!v.is_object()) return -1;
  const auto* member = v.as_object().if_contains(key);
  return member != nullptr && member->is_int64() ? member->as_int64() : -1;
}

inline std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

class ParvoxProcess {
 public:
  // `config` is the text of config.ini; "{port}" in it is replaced by a free
  // port. An empty text leaves the directory without config.ini.
  explicit ParvoxProcess(std::string config, bool link_web = true) {
    dir_ = fs::temp_directory_path() /
           ("parvox-e2e-" + std::to_string(::getpid()) + "-" + std::to_string(counter()++));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    port_ = FreePort();
    if (!config.empty()) {
      for (size_t p; (p = config.find("{port}")) != std::string::npos;) {
        config.replace(p, 6, std::to_string(port_));
      }
      std::ofstream(dir_ / "config.ini") << config;
    }
    if (link_web) fs::create_directory_symlink(fs::path(PARVOX_SOURCE_DIR) / "web", dir_ / "web");
  }
  ~ParvoxProcess() {
    ExpectNoSanitizerReport();
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  // Arguments the binary is started with (none by default).
  void SetArgs(std::vector<std::string> args) { args_ = std::move(args); }

  // Starts the binary and waits until it logs its ready banner (true), or
  // exits or takes longer than `limit` (false).
  bool Start(std::chrono::milliseconds limit = 20s) {
    ExpectNoSanitizerReport();
    // A restart must not find the previous run's banner.
    fs::remove(dir_ / "stdout.log");
    fs::remove(dir_ / "stderr.log");
    fs::remove(dir_ / "parvox.log");
    pid_ = ::fork();
    if (pid_ == 0) {
      if (::chdir(dir_.c_str()) != 0) _exit(127);
      int out = ::open("stdout.log", O_WRONLY | O_CREAT | O_TRUNC, 0644);
      int err = ::open("stderr.log", O_WRONLY | O_CREAT | O_TRUNC, 0644);
      ::dup2(out, 1);
      ::dup2(err, 2);
      std::vector<char*> argv{const_cast<char*>(PARVOX_BINARY)};
      for (auto& arg : args_) argv.push_back(arg.data());
      argv.push_back(nullptr);
      ::execv(PARVOX_BINARY, argv.data());
      _exit(127);
    }
    return WaitForLog("Parvox Started Successfully", limit);
  }

  // Waits until the process's output holds `text`; false when it exits or
  // the time runs out first.
  bool WaitForLog(std::string_view text, std::chrono::milliseconds limit = 20s) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      if (Output().find(text) != std::string::npos) return true;
      if (Exited()) return Output().find(text) != std::string::npos;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }

  // Sends `signo` and waits for the exit status (-1 when it does not end in time).
  int Stop(int signo = SIGINT, std::chrono::milliseconds limit = 40s) {
    if (pid_ <= 0) return exit_status_;
    ::kill(pid_, signo);
    return Wait(limit);
  }
  int Wait(std::chrono::milliseconds limit = 40s) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      if (Exited()) return exit_status_;
      std::this_thread::sleep_for(20ms);
    }
    return -1;
  }
  void Kill() {
    if (pid_ > 0) ::kill(pid_, SIGKILL);
    Wait();
  }

  bool Exited() {
    if (pid_ <= 0) return true;
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      exit_status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      pid_ = -1;
      return true;
    }
    return false;
  }

  // A sanitizer's report in the server's output fails the test, whatever
  // the test expected of the process: a sanitized build ends the server at
  // its first report, which a test that kills the server, or only counts
  // unanswered requests, would not tell from its own doing.
  void ExpectNoSanitizerReport() const {
    const std::string err = Stderr();
    for (std::string_view mark :
         {"ThreadSanitizer", "AddressSanitizer", "LeakSanitizer", "runtime error:"}) {
      if (err.find(mark) != std::string::npos) {
        ADD_FAILURE() << "parvox reported a fault:\n" << err;
        return;
      }
    }
  }

  std::string Stdout() const { return ReadFile(dir_ / "stdout.log"); }
  std::string Stderr() const { return ReadFile(dir_ / "stderr.log"); }
  // Everything the process wrote: standard output and error, and the log
  // file of a configuration with `filename = parvox.log`.
  std::string Output() const { return Stdout() + Stderr() + ReadFile(dir_ / "parvox.log"); }
  const fs::path& dir() const { return dir_; }
  uint16_t port() const { return port_; }
  pid_t pid() const { return pid_; }

  testing_support::Reply Request(std::string_view raw) {
    testing_support::Client client(port_);
    return client.Request(raw);
  }

 private:
  static int& counter() {
    static int n = 0;
    return n;
  }

  fs::path dir_;
  std::vector<std::string> args_;
  uint16_t port_ = 0;
  pid_t pid_ = -1;
  int exit_status_ = -1;
};

// Request texts.
inline std::string Req(std::string_view method, std::string_view target, std::string_view body = {},
                       std::string_view headers = {}) {
  std::string r =
      std::string(method) + " " + std::string(target) + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
  r += headers;
  if (!body.empty() || method == "POST" || method == "PUT") {
    r +=
        "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
  }
  r += "\r\n";
  r += body;
  return r;
}

}  // namespace e2e
