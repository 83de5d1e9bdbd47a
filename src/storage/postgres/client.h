#pragma once

// A small RAII layer over libpq for the PostgreSQL store: one connection,
// parameters and results in binary form, and the masking of passwords in
// connection strings. Internal to the storage library except MaskDsn.

#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

struct pg_conn;
struct pg_result;

namespace storage {

// `dsn` with its password replaced by "***", in both forms libpq reads: a
// URI of any scheme in any letter case ("postgresql://user:secret@host/db?
// password=secret") and a list of key=value pairs ("host=h password='a b'").
// Every DSN that is logged or shown goes through this first.
std::string MaskDsn(std::string_view dsn);

namespace pg {
// libpq's `reason` for refusing `dsn`, with every quoted piece that is not
// a setting's name or a punctuation mark replaced by where it begins in the
// DSN ("the text at character 12"): such a piece may be the password.
std::string DescribeDsnError(std::string_view dsn, std::string_view reason);
}  // namespace pg

namespace pg {

using base::Error;
using base::Result;
using base::Status;

// The parameters of one statement, all sent in binary form. The types are
// fixed by the statement's own casts ($1::bytea, $2::int8, ...).
class Params {
 public:
  Params& Bytes(std::string_view value);  // bytea or text: the bytes as they are
  Params& BytesArray(const std::vector<std::string>& values);  // bytea[]
  Params& Int(int64_t value);                                  // int8
  Params& Bool(bool value);                                    // bool
  Params& Null();

  int size() const { return static_cast<int>(values_.size()); }
  const char* const* values() const { return values_.data(); }
  const int* lengths() const { return lengths_.data(); }
  const int* formats() const { return formats_.data(); }

 private:
  std::deque<std::string> owned_;  // stable addresses for values_
  std::vector<const char*> values_;
  std::vector<int> lengths_;
  std::vector<int> formats_;
};

// A statement's rows, in binary form. Columns are read by position.
class Rows {
 public:
  Rows() = default;
  explicit Rows(pg_result* result);
  Rows(Rows&&) noexcept = default;
  Rows& operator=(Rows&&) noexcept = default;

  int size() const;
  // Rows a DELETE, UPDATE or INSERT touched.
  int64_t Affected() const;
  bool IsNull(int row, int col) const;
  std::string Bytes(int row, int col) const;  // bytea and text
  int64_t Int(int row, int col) const;        // int2, int4, int8 (null: 0)
  bool Bool(int row, int col) const;

 private:
  struct Free {
    void operator()(pg_result* r) const;
  };
  std::unique_ptr<pg_result, Free> result_;
};

// What a connection's session may wait for, in milliseconds (0: no limit):
// set on every connection as soon as it is opened.
struct SessionLimits {
  int64_t statement_ms = 0;
  int64_t lock_ms = 0;
  int64_t idle_in_transaction_ms = 0;
};

// One prepared statement: its name and text.
struct Statement {
  std::string name;
  std::string sql;
};

// One connection to the database. Not thread-safe: one thread uses it at a
// time (the store gives each of its worker threads its own).
class Connection {
 public:
  // Opens a connection (with a 5 s connect timeout and TCP keepalives, a
  // peer that stops answering found within about 30 s, unless the DSN sets
  // them), sets `limits` on its session and prepares `statements` on it.
  // Fails with "database unavailable: <why>".
  [[nodiscard]] static Result<std::unique_ptr<Connection>> Open(
      const std::string& dsn, const std::vector<Statement>& statements,
      const SessionLimits& limits = {});
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Runs a prepared statement. Fails with "database error: <why>"; the
  // SQLSTATE of the last failure is kept in LastState().
  [[nodiscard]] Result<Rows> Run(const Statement& statement, const Params& params = {});
  // Runs statement texts without parameters, several separated by ";"
  // (schema changes, BEGIN); rows come back as text, so use Query to read.
  [[nodiscard]] Result<Rows> Exec(std::string_view sql);
  // Runs one statement text without parameters, its rows in binary form.
  [[nodiscard]] Result<Rows> Query(std::string_view sql);
  // Runs one statement text with parameters, unprepared; rows in binary form.
  [[nodiscard]] Result<Rows> Query(std::string_view sql, const Params& params);
  // True when no transaction is open on the connection.
  bool Idle() const;
  // Ends the open transaction, keeping LastState() of the failure that led here.
  void Rollback();

  // False once the server is gone; the owner opens a new connection.
  bool Ok() const;
  // Marks the start of one job's statements (see LostBeforeSending).
  void BeginJob() {
    sent_ = 0;
    lost_unsent_ = false;
  }
  // True when the job's first statement could not be sent because the
  // connection was gone: the server saw nothing of the job, which may run
  // once more on a fresh connection.
  bool LostBeforeSending() const { return lost_unsent_; }
  // Connects afresh with the same settings, limits and statements; false
  // when that fails.
  bool Reconnect();
  // Reads what the server sent while the connection sat idle, without
  // waiting: a server that restarted or closed the connection meanwhile is
  // found here, before a statement is sent on it. False when it is gone.
  bool Alive();
  // The SQLSTATE of the last failed statement ("" for none or a lost connection).
  const std::string& LastState() const { return last_state_; }

 private:
  explicit Connection(pg_conn* conn) : conn_(conn) {}
  // Sets the session's limits and prepares the statements.
  Status setUp();
  // The results of a statement sent (`sent` as libpq's send call returned):
  // the last one, or the first failure.
  Result<Rows> collect(int sent);
  Result<Rows> Check(pg_result* result);

  pg_conn* conn_;
  std::string last_state_;
  std::vector<Statement> statements_;
  SessionLimits limits_;
  int sent_ = 0;
  bool lost_unsent_ = false;
};

// SQLSTATEs the store acts on.
inline constexpr std::string_view kUniqueViolation = "23505";
inline constexpr std::string_view kForeignKeyViolation = "23503";
inline constexpr std::string_view kSerializationFailure = "40001";
inline constexpr std::string_view kDeadlockDetected = "40P01";

}  // namespace pg
}  // namespace storage
