#pragma once

// A private PostgreSQL cluster for tests: its own data directory in a
// temporary directory, a free loopback port, the unix socket beside the
// data, fsync on, and a password on TCP connections. The first test of a
// binary that asks for it starts it; it is stopped and removed when the
// binary exits. Each test takes a fresh database of its own.
//
// The data directory is copied from a template made once per machine and
// PostgreSQL version by initdb (under a file lock, so parallel test
// binaries share it). PostgreSQL refuses to run as root: when the tests
// run as root, the cluster's files belong to "nobody" and its commands run
// as that user through runuser.

#include <fcntl.h>
#include <libpq-fe.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>

#include "support/free_port.h"

namespace testing_support {

class PostgresCluster {
 public:
  static constexpr const char* kUser = "postgres";
  static constexpr const char* kPassword = "parvox-test-secret";

  // The binary's one cluster, started on first use.
  static PostgresCluster& Shared() {
    static PostgresCluster cluster;
    return cluster;
  }

  PostgresCluster(const PostgresCluster&) = delete;
  PostgresCluster& operator=(const PostgresCluster&) = delete;
  ~PostgresCluster() {
    Stop("immediate");
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  // A new, empty database; its name.
  std::string NewDatabase() {
    static std::atomic<int> n{0};
    std::string name = "t" + std::to_string(::getpid()) + "_" + std::to_string(n++);
    Admin("CREATE DATABASE " + name);
    return name;
  }

  // A URI for `database` over TCP with the password in it.
  std::string Dsn(const std::string& database) const {
    return "postgresql://" + std::string(kUser) + ":" + kPassword +
           "@127.0.0.1:" + std::to_string(port_) + "/" + database;
  }
  // The same without the password: for libpq to take it from elsewhere.
  std::string DsnWithoutPassword(const std::string& database) const {
    return "postgresql://" + std::string(kUser) + "@127.0.0.1:" + std::to_string(port_) + "/" +
           database;
  }

  int port() const { return port_; }
  const std::filesystem::path& dir() const { return dir_; }

  // Stops the server ("fast": ends sessions and shuts down cleanly;
  // "immediate": as after a crash) and starts it again on the same port.
  void Stop(const char* mode = "fast") {
    if (running_) Run(Bin("pg_ctl") + " -D " + Data() + " -m " + mode + " -w stop >/dev/null 2>&1");
    running_ = false;
  }
  void Start() {
    const std::string options =
        "-p " + std::to_string(port_) + " -k " + dir_.string() +
        " -c listen_addresses=127.0.0.1 -c fsync=on -c max_connections=300" +
        " -c shared_buffers=32MB";
    if (Run(Bin("pg_ctl") + " -D " + Data() + " -l " + (dir_ / "server.log").string() +
            " -w -t 60 -o '" + options + "' start >/dev/null 2>&1") != 0) {
      throw std::runtime_error("pg_ctl start failed; see " + (dir_ / "server.log").string());
    }
    running_ = true;
  }

  // Runs SQL as the superuser over the unix socket; throws on failure.
  void Admin(const std::string& sql, const std::string& database = "postgres") {
    const std::string conninfo = "host=" + dir_.string() + " port=" + std::to_string(port_) +
                                 " user=" + kUser + " dbname=" + database;
    std::unique_ptr<PGconn, decltype(&PQfinish)> conn(PQconnectdb(conninfo.c_str()), PQfinish);
    if (PQstatus(conn.get()) != CONNECTION_OK) {
      throw std::runtime_error(std::string("connect: ") + PQerrorMessage(conn.get()));
    }
    std::unique_ptr<PGresult, decltype(&PQclear)> res(PQexec(conn.get(), sql.c_str()), PQclear);
    const auto status = PQresultStatus(res.get());
    if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK) {
      throw std::runtime_error(sql + ": " + PQerrorMessage(conn.get()));
    }
  }

 private:
  PostgresCluster() {
    char tmpl[] = "/tmp/parvox-pg-XXXXXX";
    if (::mkdtemp(tmpl) == nullptr) throw std::runtime_error("mkdtemp failed");
    dir_ = tmpl;
    port_ = FreePort();
    const std::string data = Data();
    if (Run("cp -a " + Template() + " " + data) != 0)
      throw std::runtime_error("copying the template failed");
    Chown(dir_.string());
    Start();
  }

  static std::filesystem::path BinDir() {
    if (const char* env = std::getenv("PARVOX_PG_BIN")) return env;
    for (int v : {17, 16, 15, 14, 13}) {
      std::filesystem::path p = "/usr/lib/postgresql/" + std::to_string(v) + "/bin";
      if (std::filesystem::exists(p / "initdb")) return p;
    }
    return "/usr/lib/postgresql/15/bin";
  }

  // A command line for `tool`, run as the cluster's owner.
  static std::string Bin(const std::string& tool) {
    const std::string path = (BinDir() / tool).string();
    if (::geteuid() == 0) return "runuser -u nobody -- " + path;
    return path;
  }

  static void Chown(const std::string& path) {
    if (::geteuid() != 0) return;
    Run("chown -R nobody " + path);
  }

  // The initdb-made data directory every cluster of this machine copies.
  static std::string Template() {
    const std::string base = "/tmp/parvox-pg-template-" + std::to_string(::geteuid()) + "-" +
                             BinDir().parent_path().filename().string();
    const std::string lock_path = base + ".lock";
    const int fd = ::open(lock_path.c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0644);
    if (fd < 0 || ::flock(fd, LOCK_EX) != 0) throw std::runtime_error("cannot lock " + lock_path);
    if (!std::filesystem::exists(base + "/PG_VERSION")) {
      const std::string scratch = base + ".tmp";
      std::filesystem::remove_all(scratch);
      std::filesystem::create_directories(scratch);
      const std::string pwfile = scratch + "/pw";
      std::ofstream(pwfile) << kPassword << "\n";
      Chown(scratch);
      const int rc = Run(Bin("initdb") + " -D " + scratch + "/data -U " + kUser +
                         " --auth-local=trust --auth-host=scram-sha-256 --pwfile=" + pwfile +
                         " -E UTF8 --locale=C --no-sync >/dev/null 2>&1");
      if (rc != 0) {
        ::close(fd);
        throw std::runtime_error("initdb failed");
      }
      std::filesystem::remove_all(base);
      std::filesystem::rename(scratch + "/data", base);
      std::filesystem::remove_all(scratch);
    }
    ::close(fd);
    return base;
  }

  static int Run(const std::string& command) { return std::system(command.c_str()); }

  std::string Data() const { return (dir_ / "data").string(); }

  std::filesystem::path dir_;
  int port_ = 0;
  bool running_ = false;
};

}  // namespace testing_support
