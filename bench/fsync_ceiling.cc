// The disk ceiling for synchronous commits on this machine: how many records
// per second can be appended to a file and made durable with fdatasync.
//
//   fsync_ceiling <dir> <threads> <seconds> [record_bytes]
//
// With one thread every record gets its own sync. With more threads the
// commits are grouped the way a write-ahead log groups them: a thread that
// finds no sync running becomes the leader, writes every record appended so
// far in one write and syncs once; the others wait for a sync that covers
// their record. The file grows as the log of a store does, so every sync
// also carries the new file size.
//
// Prints one line of key=value pairs: commits, syncs, seconds,
// commits_per_sec, commits_per_sync, p50_us, p99_us.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// The file and the grouping state of its commits.
class Log {
 public:
  explicit Log(int fd) : fd_(fd) {}

  // Appends `record` and returns once a sync has made it durable; false when
  // a write or a sync failed.
  bool Commit(const std::string& record) {
    std::unique_lock lock(mu_);
    pending_ += record;
    const uint64_t mine = ++appended_;
    while (synced_ < mine) {
      if (failed_) return false;
      if (syncing_) {
        cv_.wait(lock);
        continue;
      }
      // Leader: take every record appended so far and sync them together.
      syncing_ = true;
      std::string batch;
      batch.swap(pending_);
      const uint64_t upto = appended_;
      lock.unlock();
      const bool ok = WriteAll(batch) && ::fdatasync(fd_) == 0;
      lock.lock();
      syncing_ = false;
      if (!ok) failed_ = true;
      synced_ = upto;
      ++syncs_;
      cv_.notify_all();
    }
    return !failed_;
  }

  uint64_t Syncs() {
    std::lock_guard lock(mu_);
    return syncs_;
  }

 private:
  bool WriteAll(const std::string& data) const {
    size_t done = 0;
    while (done < data.size()) {
      const ssize_t n = ::write(fd_, data.data() + done, data.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      done += static_cast<size_t>(n);
    }
    return true;
  }

  const int fd_;
  // Guards everything below.
  std::mutex mu_;
  std::condition_variable cv_;
  std::string pending_;
  uint64_t appended_ = 0;
  uint64_t synced_ = 0;
  uint64_t syncs_ = 0;
  bool syncing_ = false;
  bool failed_ = false;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: %s <dir> <threads> <seconds> [record_bytes]\n", argv[0]);
    return 2;
  }
  const std::string dir = argv[1];
  const int threads = std::clamp(std::atoi(argv[2]), 1, 1024);
  const double seconds = std::clamp(std::atof(argv[3]), 0.1, 600.0);
  const size_t record_bytes =
      argc > 4 ? static_cast<size_t>(std::clamp(std::atoi(argv[4]), 1, 1 << 20)) : 256;

  const std::string path = dir + "/fsync-ceiling.log";
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) {
    std::fprintf(stderr, "open %s: %s\n", path.c_str(), std::strerror(errno));
    return 1;
  }
  Log log(fd);
  const std::string record(record_bytes, 'r');
  const auto start = Clock::now();
  const auto stop_at =
      start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
  std::atomic<bool> failed{false};
  std::vector<std::vector<uint32_t>> latencies(static_cast<size_t>(threads));
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; ++t) {
    pool.emplace_back([&, t] {
      auto& mine = latencies[static_cast<size_t>(t)];
      mine.reserve(1 << 16);
      for (auto now = Clock::now(); now < stop_at && !failed; now = Clock::now()) {
        if (!log.Commit(record)) {
          failed = true;
          return;
        }
        const auto us =
            std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - now).count();
        mine.push_back(static_cast<uint32_t>(us));
      }
    });
  }
  for (auto& th : pool) th.join();
  const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  ::close(fd);
  ::unlink(path.c_str());
  if (failed) {
    std::fprintf(stderr, "write or fdatasync failed: %s\n", std::strerror(errno));
    return 1;
  }

  std::vector<uint32_t> all;
  for (const auto& v : latencies) all.insert(all.end(), v.begin(), v.end());
  std::sort(all.begin(), all.end());
  const auto pct = [&](double p) -> uint32_t {
    if (all.empty()) return 0;
    return all[std::min(all.size() - 1, static_cast<size_t>(p * static_cast<double>(all.size())))];
  };
  const uint64_t syncs = log.Syncs();
  std::printf(
      "commits=%zu syncs=%llu seconds=%.3f commits_per_sec=%.1f commits_per_sync=%.2f "
      "p50_us=%u p99_us=%u\n",
      all.size(), static_cast<unsigned long long>(syncs), elapsed,
      static_cast<double>(all.size()) / elapsed,
      syncs ? static_cast<double>(all.size()) / static_cast<double>(syncs) : 0.0, pct(0.50),
      pct(0.99));
  return 0;
}
