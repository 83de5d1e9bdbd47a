/*
 * Gathers the running process's CPU time, memory, start time and descriptor figures and appends
 * each as a metric family with one unlabelled sample. AppendProcessFamilies drives the work: the
 * small readers return nullopt when their source gives no answer, and a family is added only once
 * its figure is in hand. Nothing is kept between calls, so each call reads the sources again.
 */
#include "metrics/process.h"

#include <dirent.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdint>
#include <fstream>
#include <limits>
#include <optional>
#include <sstream>
#include <string>

namespace metrics {
namespace {

using prometheus::ClientMetric;
using prometheus::MetricFamily;
using prometheus::MetricType;

void Add(std::vector<MetricFamily>& out, const char* name, const char* help, MetricType type,
         double value) {
  MetricFamily family;
  family.name = name;
  family.help = help;
  family.type = type;
  ClientMetric m;
  // Any type but Counter lands in the gauge member, so callers pass only Counter or Gauge.
  if (type == MetricType::Counter) {
    m.counter.value = value;
  } else {
    m.gauge.value = value;
  }
  family.metric.push_back(std::move(m));
  out.push_back(std::move(family));
}

// The fields of /proc/self/stat after the command name, the state first.
std::optional<std::vector<std::string>> StatFields() {
  std::ifstream in("/proc/self/stat");
  std::string line;
  if (!std::getline(in, line)) return std::nullopt;
  // The command name is in parentheses and may hold spaces and ")".
  const size_t close = line.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  // Splitting starts after the last parenthesis: "42 (a) b) S 1" gives "S" as field 0.
  std::istringstream rest(line.substr(close + 1));
  std::vector<std::string> fields;
  for (std::string f; rest >> f;) fields.push_back(std::move(f));
  return fields;
}

std::optional<double> BootTime() {
  std::ifstream in("/proc/stat");
  for (std::string key; in >> key;) {
    if (key == "btime") {
      double value = 0;
      if (in >> value) return value;
      return std::nullopt;
    }
    // Skips the rest of the line, so that only the first word of a line is taken as a key.
    in.ignore(std::numeric_limits<std::streamsize>::max(), '\n');
  }
  return std::nullopt;
}

// With descriptors 0, 1 and 2 open, the listing also shows the one opendir made: 4 are counted, 3
// returned.
std::optional<double> OpenFds() {
  DIR* dir = ::opendir("/proc/self/fd");
  if (dir == nullptr) return std::nullopt;
  double n = 0;
  while (const dirent* entry = ::readdir(dir)) {
    if (entry->d_name[0] != '.') ++n;
  }
  ::closedir(dir);
  return n - 1;  // the directory's own descriptor
}

}  // namespace

void AppendProcessFamilies(std::vector<MetricFamily>& out) {
  const double ticks = static_cast<double>(::sysconf(_SC_CLK_TCK));
  const double page = static_cast<double>(::sysconf(_SC_PAGESIZE));
  // Numbering of proc(5), less the two fields (pid, comm) before the state.
  constexpr size_t kUtime = 14 - 3, kStime = 15 - 3, kStart = 22 - 3, kVsize = 23 - 3,
                   kRss = 24 - 3;
  // kRss (21) is the highest index used below, so this one size check covers them all.
  if (auto fields = StatFields(); fields && fields->size() > kRss && ticks > 0) {
    const auto& f = *fields;
    // Both fields are in clock ticks: 250 + 50 ticks at 100 per second give 3 seconds.
    const double cpu = (std::stod(f[kUtime]) + std::stod(f[kStime])) / ticks;
    Add(out, "process_cpu_seconds_total", "Total user and system CPU time spent in seconds.",
        MetricType::Counter, cpu);
    // The resident size is given in pages, the virtual size below already in bytes.
    Add(out, "process_resident_memory_bytes", "Resident memory size in bytes.", MetricType::Gauge,
        std::stod(f[kRss]) * page);
    Add(out, "process_virtual_memory_bytes", "Virtual memory size in bytes.", MetricType::Gauge,
        std::stod(f[kVsize]));
    // The start field counts ticks since boot: boot time 1000 plus 500 ticks at 100 per second
    // gives 1005.
    if (auto boot = BootTime()) {
      Add(out, "process_start_time_seconds",
          "Start time of the process since unix epoch in seconds.", MetricType::Gauge,
          *boot + std::stod(f[kStart]) / ticks);
    }
  }
  if (auto fds = OpenFds()) {
    Add(out, "process_open_fds", "Number of open file descriptors.", MetricType::Gauge, *fds);
  }
  rlimit limit{};
  // This is the soft limit; an unlimited one has no number to report.
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY) {
    Add(out, "process_max_fds", "Maximum number of open file descriptors.", MetricType::Gauge,
        static_cast<double>(limit.rlim_cur));
  }
}

}  // namespace metrics
