#include "storage/postgres/client.h"

#include <fmt/core.h>
#include <libpq-fe.h>
#include <sys/socket.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>

namespace storage {

namespace {

constexpr std::string_view kMask = "***";

bool IsSpace(char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; }

// Masks the value of every "password=" parameter in a URI's query.
std::string MaskQuery(std::string_view query) {
  std::string out;
  size_t pos = 0;
  while (pos <= query.size()) {
    size_t end = query.find('&', pos);
    if (end == std::string_view::npos) end = query.size();
    std::string_view param = query.substr(pos, end - pos);
    if (!out.empty() || pos > 0) out += '&';
    const size_t eq = param.find('=');
    std::string key(param.substr(0, eq));
    std::transform(key.begin(), key.end(), key.begin(),
                   [](unsigned char c) { return std::tolower(c); });
    if (eq != std::string_view::npos && key == "password") {
      out += param.substr(0, eq + 1);
      out += kMask;
    } else {
      out += param;
    }
    pos = end + 1;
  }
  return out;
}

std::string MaskUri(std::string_view dsn, size_t scheme_end) {
  std::string_view rest = dsn.substr(scheme_end);
  std::string out(dsn.substr(0, scheme_end));
  // The user information ends at the last "@": a password may hold any
  // character, so anything up to there may be part of it.
  const size_t at = rest.rfind('@');
  if (at != std::string_view::npos) {
    const size_t colon = rest.substr(0, at).find(':');
    if (colon != std::string_view::npos) {
      out += rest.substr(0, colon + 1);
      out += kMask;
    } else {
      out += rest.substr(0, at);
    }
    out += '@';
    rest = rest.substr(at + 1);
  }
  const size_t q = rest.find('?');
  if (q == std::string_view::npos) return out + std::string(rest);
  out += rest.substr(0, q + 1);
  out += MaskQuery(rest.substr(q + 1));
  return out;
}

// key = value pairs; a value may be quoted in single quotes with backslash
// escapes. From the first pair that does not read as one (a word without
// "=", an unterminated quote) on, everything is masked: it may hold a
// password.
std::string MaskPairs(std::string_view dsn) {
  std::string out;
  size_t i = 0;
  const size_t n = dsn.size();
  while (i < n) {
    const size_t start = i;
    const size_t kept = out.size();
    while (i < n && IsSpace(dsn[i])) ++i;
    if (i == n) {
      out += dsn.substr(start);
      break;
    }
    const size_t key_start = i;
    auto unreadable = [&] {
      out.resize(kept);
      out += dsn.substr(start, key_start - start);
      out += kMask;
      return out;
    };
    while (i < n && dsn[i] != '=' && !IsSpace(dsn[i])) ++i;
    std::string key(dsn.substr(key_start, i - key_start));
    while (i < n && IsSpace(dsn[i])) ++i;
    if (i == n || dsn[i] != '=' || key.empty()) return unreadable();
    ++i;
    while (i < n && IsSpace(dsn[i])) ++i;
    out += dsn.substr(start, i - start);
    const size_t value_start = i;
    if (i < n && dsn[i] == '\'') {
      ++i;
      while (i < n && dsn[i] != '\'') i += (dsn[i] == '\\' && i + 1 < n) ? 2 : 1;
      if (i >= n) return unreadable();
      ++i;
    } else {
      while (i < n && !IsSpace(dsn[i])) ++i;
    }
    std::transform(key.begin(), key.end(), key.begin(),
                   [](unsigned char c) { return std::tolower(c); });
    if (key == "password") {
      out += kMask;
    } else {
      out += dsn.substr(value_start, i - value_start);
    }
  }
  return out;
}

}  // namespace

// The length of a URI's "scheme://" (any scheme, in any letter case), or 0
// when `dsn` does not start with one.
size_t SchemeLength(std::string_view dsn) {
  size_t i = 0;
  if (dsn.empty() || !std::isalpha(static_cast<unsigned char>(dsn[0]))) return 0;
  while (i < dsn.size() && (std::isalnum(static_cast<unsigned char>(dsn[i])) || dsn[i] == '+' ||
                            dsn[i] == '-' || dsn[i] == '.')) {
    ++i;
  }
  return dsn.substr(i).starts_with("://") ? i + 3 : 0;
}

std::string MaskDsn(std::string_view dsn) {
  if (const size_t scheme = SchemeLength(dsn); scheme > 0) return MaskUri(dsn, scheme);
  return MaskPairs(dsn);
}

namespace pg {

namespace {

// libpq's messages end in a newline and may span lines; one line reads
// better in a log or an HTTP answer.
std::string OneLine(const char* message) {
  std::string text = message != nullptr ? message : "";
  for (char& c : text) {
    if (c == '\n' || c == '\r' || c == '\t') c = ' ';
  }
  while (!text.empty() && text.back() == ' ') text.pop_back();
  if (text.empty()) text = "unknown error";
  return text;
}

uint64_t BigEndian(const char* p, int n) {
  uint64_t v = 0;
  for (int i = 0; i < n; ++i) v = (v << 8) | static_cast<unsigned char>(p[i]);
  return v;
}

}  // namespace

// --- Params ---

Params& Params::Bytes(std::string_view value) {
  const std::string& held = owned_.emplace_back(value);
  values_.push_back(held.data());
  lengths_.push_back(static_cast<int>(held.size()));
  formats_.push_back(1);
  return *this;
}

Params& Params::Int(int64_t value) {
  std::string bytes(8, '\0');
  auto u = static_cast<uint64_t>(value);
  for (int i = 7; i >= 0; --i) {
    bytes[i] = static_cast<char>(u & 0xff);
    u >>= 8;
  }
  return Bytes(bytes);
}

Params& Params::BytesArray(const std::vector<std::string>& values) {
  // The binary form of a one-dimensional array: dimensions, a null flag,
  // the element type (bytea), then the length and lower bound of the
  // dimension, then each element's length and bytes; all big-endian.
  std::string out;
  auto put = [&out](uint32_t v) {
    for (int shift = 24; shift >= 0; shift -= 8) out += static_cast<char>((v >> shift) & 0xff);
  };
  constexpr uint32_t kByteaOid = 17;
  put(values.empty() ? 0 : 1);
  put(0);
  put(kByteaOid);
  if (!values.empty()) {
    put(static_cast<uint32_t>(values.size()));
    put(1);
    for (const std::string& v : values) {
      put(static_cast<uint32_t>(v.size()));
      out += v;
    }
  }
  return Bytes(out);
}

Params& Params::Bool(bool value) { return Bytes(std::string(1, value ? '\1' : '\0')); }

Params& Params::Null() {
  values_.push_back(nullptr);
  lengths_.push_back(0);
  formats_.push_back(1);
  return *this;
}

// --- Rows ---

void Rows::Free::operator()(pg_result* r) const { PQclear(r); }

Rows::Rows(pg_result* result) : result_(result) {}

int Rows::size() const { return result_ ? PQntuples(result_.get()) : 0; }

int64_t Rows::Affected() const {
  if (!result_) return 0;
  const char* n = PQcmdTuples(result_.get());
  return (n == nullptr || *n == '\0') ? 0 : std::strtoll(n, nullptr, 10);
}

bool Rows::IsNull(int row, int col) const { return PQgetisnull(result_.get(), row, col) != 0; }

std::string Rows::Bytes(int row, int col) const {
  if (IsNull(row, col)) return {};
  return std::string(PQgetvalue(result_.get(), row, col),
                     static_cast<size_t>(PQgetlength(result_.get(), row, col)));
}

int64_t Rows::Int(int row, int col) const {
  if (IsNull(row, col)) return 0;
  const int len = PQgetlength(result_.get(), row, col);
  const char* p = PQgetvalue(result_.get(), row, col);
  const uint64_t raw = BigEndian(p, len);
  switch (len) {
    case 2:
      return static_cast<int16_t>(raw);
    case 4:
      return static_cast<int32_t>(raw);
    default:
      return static_cast<int64_t>(raw);
  }
}

bool Rows::Bool(int row, int col) const {
  return !IsNull(row, col) && PQgetlength(result_.get(), row, col) == 1 &&
         *PQgetvalue(result_.get(), row, col) != 0;
}

// --- Connection ---

namespace {

// Whether `word` is the name of one of libpq's connection settings.
bool IsSettingName(std::string_view word) {
  static const std::vector<std::string> names = [] {
    std::vector<std::string> out;
    if (PQconninfoOption* all = PQconndefaults()) {
      for (PQconninfoOption* o = all; o->keyword != nullptr; ++o) out.emplace_back(o->keyword);
      PQconninfoFree(all);
    }
    return out;
  }();
  return word != "password" && std::find(names.begin(), names.end(), word) != names.end();
}

}  // namespace

std::string DescribeDsnError(std::string_view dsn, std::string_view reason) {
  std::string out;
  size_t i = 0;
  while (i < reason.size()) {
    const size_t open = reason.find('"', i);
    const size_t close = open == std::string_view::npos ? open : reason.find('"', open + 1);
    if (close == std::string_view::npos) {
      // An unmatched quote: nothing after it is kept.
      out += reason.substr(i, open == std::string_view::npos ? open : open - i);
      break;
    }
    out += reason.substr(i, open - i);
    const std::string_view quoted = reason.substr(open + 1, close - open - 1);
    const bool harmless =
        (quoted.size() == 1 && std::ispunct(static_cast<unsigned char>(quoted[0]))) ||
        IsSettingName(quoted);
    if (harmless) {
      out += reason.substr(open, close - open + 1);
    } else if (const size_t at = quoted.empty() ? std::string_view::npos : dsn.find(quoted);
               at != std::string_view::npos) {
      out += "the text at character " + std::to_string(at + 1);
    } else {
      out += "a part of it";
    }
    i = close + 1;
  }
  return OneLine(out.c_str());
}

Result<std::unique_ptr<Connection>> Connection::Open(const std::string& dsn,
                                                     const std::vector<Statement>& statements,
                                                     const SessionLimits& limits) {
  // libpq's own reasons for refusing a DSN quote the text it stumbled on,
  // which may be the password: the DSN is read first, and its refusal told
  // without that text.
  char* parse_error = nullptr;
  if (PQconninfoOption* parsed = PQconninfoParse(dsn.c_str(), &parse_error)) {
    PQconninfoFree(parsed);
  } else {
    std::string reason = parse_error != nullptr ? parse_error : "out of memory";
    if (parse_error != nullptr) PQfreemem(parse_error);
    return base::Fail("database unavailable: the DSN cannot be read: " +
                      DescribeDsnError(dsn, reason));
  }
  // Settings before "dbname" are defaults that the DSN overrides.
  const char* keys[] = {"connect_timeout",
                        "application_name",
                        "keepalives",
                        "keepalives_idle",
                        "keepalives_interval",
                        "keepalives_count",
                        "tcp_user_timeout",
                        "dbname",
                        nullptr};
  const char* values[] = {"5", "parvox", "1", "10", "5", "3", "30000", dsn.c_str(), nullptr};
  pg_conn* raw = PQconnectdbParams(keys, values, /*expand_dbname=*/1);
  if (raw == nullptr) return base::Fail("database unavailable: out of memory");
  std::unique_ptr<Connection> conn(new Connection(raw));
  // Notices ("relation ... already exists, skipping") are not errors and
  // would go to standard error.
  PQsetNoticeProcessor(
      raw, [](void*, const char*) {}, nullptr);
  if (PQstatus(raw) != CONNECTION_OK) {
    return base::Fail("database unavailable: " + OneLine(PQerrorMessage(raw)));
  }
  conn->statements_ = statements;
  conn->limits_ = limits;
  if (auto ready = conn->setUp(); !ready) return std::unexpected(ready.error());
  return conn;
}

Status Connection::setUp() {
  const std::string limit_sql = fmt::format(
      "SET statement_timeout = {}; SET lock_timeout = {}; "
      "SET idle_in_transaction_session_timeout = {}",
      limits_.statement_ms, limits_.lock_ms, limits_.idle_in_transaction_ms);
  if (auto set = Exec(limit_sql); !set) {
    return base::Fail("database unavailable: " + set.error().Message());
  }
  for (const Statement& s : statements_) {
    pg_result* r = PQprepare(conn_, s.name.c_str(), s.sql.c_str(), 0, nullptr);
    if (auto checked = Check(r); !checked) {
      return base::Fail("database unavailable: preparing " + s.name + ": " +
                        checked.error().Message());
    }
  }
  return {};
}

bool Connection::Reconnect() {
  PQreset(conn_);
  if (!Ok()) return false;
  return setUp().has_value();
}

Connection::~Connection() { PQfinish(conn_); }

bool Connection::Ok() const { return PQstatus(conn_) == CONNECTION_OK; }

bool Connection::Alive() {
  if (!Ok()) return false;
  // The socket does not block: this reads what is there (a server that
  // shuts down first sends why), or learns that the peer closed it.
  if (PQconsumeInput(conn_) == 0) return false;
  // An idle connection is sent nothing more: the end of the stream, or an
  // error, means the server is gone.
  char byte;
  const ssize_t n = ::recv(PQsocket(conn_), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
  if (n == 0) return false;
  if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) return false;
  return Ok();
}

Result<Rows> Connection::Check(pg_result* result) {
  Rows rows(result);
  const ExecStatusType status = result != nullptr ? PQresultStatus(result) : PGRES_FATAL_ERROR;
  if (status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK) {
    last_state_.clear();
    return rows;
  }
  const char* state = result != nullptr ? PQresultErrorField(result, PG_DIAG_SQLSTATE) : nullptr;
  last_state_ = state != nullptr ? state : "";
  const char* primary =
      result != nullptr ? PQresultErrorField(result, PG_DIAG_MESSAGE_PRIMARY) : nullptr;
  return base::Fail("database error: " +
                    OneLine(primary != nullptr ? primary : PQerrorMessage(conn_)));
}

Result<Rows> Connection::collect(int sent) {
  if (sent == 0) {
    // Nothing reached the server; if it is the job's first statement, the
    // job may run again elsewhere.
    if (!Ok() && sent_ == 0) lost_unsent_ = true;
    last_state_.clear();
    return base::Fail("database error: " + OneLine(PQerrorMessage(conn_)));
  }
  ++sent_;
  pg_result* last = nullptr;
  pg_result* failed = nullptr;
  while (pg_result* r = PQgetResult(conn_)) {
    const ExecStatusType status = PQresultStatus(r);
    if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK && failed == nullptr) {
      failed = r;
      continue;
    }
    PQclear(last);
    last = r;
  }
  if (failed != nullptr) {
    PQclear(last);
    return Check(failed);
  }
  return Check(last);
}

Result<Rows> Connection::Run(const Statement& statement, const Params& params) {
  return collect(PQsendQueryPrepared(conn_, statement.name.c_str(), params.size(), params.values(),
                                     params.lengths(), params.formats(),
                                     /*resultFormat=*/1));
}

Result<Rows> Connection::Exec(std::string_view sql) {
  std::string text(sql);
  return collect(PQsendQuery(conn_, text.c_str()));
}

Result<Rows> Connection::Query(std::string_view sql) {
  std::string text(sql);
  return collect(PQsendQueryParams(conn_, text.c_str(), 0, nullptr, nullptr, nullptr, nullptr, 1));
}

bool Connection::Idle() const { return PQtransactionStatus(conn_) == PQTRANS_IDLE; }

void Connection::Rollback() {
  std::string state = last_state_;
  PQclear(PQexec(conn_, "ROLLBACK"));
  last_state_ = std::move(state);
}

Result<Rows> Connection::Query(std::string_view sql, const Params& params) {
  std::string text(sql);
  return collect(PQsendQueryParams(conn_, text.c_str(), params.size(), nullptr, params.values(),
                                   params.lengths(), params.formats(), /*resultFormat=*/1));
}

}  // namespace pg
}  // namespace storage
