#pragma once

// Running outside programs from the end-to-end tests: a shell command, and a
// real Prometheus server (Debian's) that scrapes a target and answers one
// query.

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <thread>

#include "parvox_process.h"

namespace e2e {

// Runs `command` through the shell; its exit status, and its output in `out`.
inline int RunCommand(const std::string& command, std::string& out) {
  FILE* pipe = ::popen((command + " 2>&1").c_str(), "r");
  if (pipe == nullptr) return -1;
  char buf[4096];
  for (size_t n; (n = std::fread(buf, 1, sizeof buf, pipe)) > 0;) out.append(buf, n);
  const int status = ::pclose(pipe);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

struct PrometheusAnswer {
  // The query's answer (JSON), the last one asked for.
  std::string body;
  // Prometheus's own output, to show when the answer is not the one expected.
  std::string log;
};

// Starts Prometheus in `dir` with one scrape job, `job` being the lines of
// that job after its name (targets, authorization), scraping every second;
// asks `query` (a path with its query string) until the answer holds a
// result or about a minute has passed; stops Prometheus.
inline PrometheusAnswer QueryPrometheus(const fs::path& dir, std::string_view job,
                                        std::string_view query) {
  fs::create_directories(dir / "data");
  std::ofstream(dir / "prometheus.yml") << "global:\n  scrape_interval: 1s\n"
                                        << "scrape_configs:\n  - job_name: parvox\n"
                                        << job;
  const uint16_t port = FreePort();
  const pid_t prom = ::fork();
  if (prom == 0) {
    const int log = ::open((dir / "prometheus.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ::dup2(log, 1);
    ::dup2(log, 2);
    const std::string config = "--config.file=" + (dir / "prometheus.yml").string();
    const std::string storage = "--storage.tsdb.path=" + (dir / "data").string();
    const std::string listen = "--web.listen-address=127.0.0.1:" + std::to_string(port);
    ::execl("/usr/bin/prometheus", "prometheus", config.c_str(), storage.c_str(), listen.c_str(),
            static_cast<char*>(nullptr));
    _exit(127);
  }
  PrometheusAnswer answer;
  if (prom < 0) return answer;
  // Prometheus starts, scrapes every second and answers the query once it
  // has a sample; bounded so that a broken set-up fails instead of hanging.
  for (int i = 0; i < 600; ++i) {
    testing_support::Client client(port);
    auto r = client.Request(Req("GET", query));
    answer.body = r.body;
    if (r.status == 200 && answer.body.find(R"("result":[{)") != std::string::npos) break;
    std::this_thread::sleep_for(100ms);
  }
  ::kill(prom, SIGTERM);
  int status = 0;
  ::waitpid(prom, &status, 0);
  answer.log = ReadFile(dir / "prometheus.log");
  return answer;
}

}  // namespace e2e
