// The PostgreSQL adapter (libpq): numbered placeholders, double-quoted
// names, rows streamed in single-row mode, text results typed by column
// type (integers and reals as numbers, texts as texts, all else as the
// server's text of another type).
#include <libpq-fe.h>

#include <charconv>
#include <cstdlib>

#include "agents/sqlarchiver/connection.h"
#include "core/errors.h"
#include "core/text.h"

namespace sqlarchiver {
namespace {

// Type oids of the built-in catalog.
constexpr Oid kInt8 = 20, kInt2 = 21, kInt4 = 23, kOid = 26, kFloat4 = 700, kFloat8 = 701;

// Built-in types whose values are no text, though they travel as the
// server's text: booleans, decimals, times, intervals, money, uuids and
// network addresses. Every other type (text, varchar, json, enums,
// domains, ...) is taken as text.
bool renders_another_type(Oid t) {
  switch (t) {
    case 16:    // bool
    case 1700:  // numeric
    case 1082:  // date
    case 1083:  // time
    case 1266:  // timetz
    case 1114:  // timestamp
    case 1184:  // timestamptz
    case 1186:  // interval
    case 790:   // money
    case 2950:  // uuid
    case 869:   // inet
    case 650:   // cidr
    case 829:   // macaddr
      return true;
    default:
      return false;
  }
}

std::string trimmed(const char* msg) { return std::string(base::trim_end(msg ? msg : "", "\n ")); }

// libpq's text as one line: its lines (a connection failure adds "Is the
// server running ...?" on a line of its own) joined by spaces.
std::string one_line(const char* msg) {
  std::string out;
  for (std::string_view rest = msg ? msg : ""; !rest.empty();) {
    const size_t end = rest.find('\n');
    std::string_view line = base::trim(rest.substr(0, end), " \t\r");
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    if (line.empty()) continue;
    if (!out.empty()) out += ' ';
    out += line;
  }
  return out;
}

// What the server said of a failed statement, in one line: its message
// and hint, without the statement's text and the caret under it that the
// full error text adds.
std::string result_error(const PGresult* r) {
  const char* primary = r ? PQresultErrorField(r, PG_DIAG_MESSAGE_PRIMARY) : nullptr;
  if (!primary) return one_line(r ? PQresultErrorMessage(r) : nullptr);
  std::string msg = one_line(primary);
  if (const char* hint = PQresultErrorField(r, PG_DIAG_MESSAGE_HINT)) msg += " (" + one_line(hint) + ")";
  return msg;
}

// The password the connection text holds, to keep it out of messages.
std::string password_of(const std::string& conninfo) {
  char* err = nullptr;
  PQconninfoOption* opts = PQconninfoParse(conninfo.c_str(), &err);
  if (err) PQfreemem(err);
  std::string pw;
  if (opts) {
    for (PQconninfoOption* o = opts; o->keyword; ++o)
      if (std::string_view(o->keyword) == "password" && o->val) pw = o->val;
    PQconninfoFree(opts);
  }
  return pw;
}

std::string scrub(std::string msg, const std::string& secret) {
  if (secret.empty()) return msg;
  for (size_t at; (at = msg.find(secret)) != std::string::npos;) msg.replace(at, secret.size(), "***");
  return msg;
}

class PgConnection final : public Connection {
 public:
  explicit PgConnection(PGconn* conn) : conn_(conn) {}
  ~PgConnection() override { close(); }

  std::string family() const override { return "postgresql"; }
  const Dialect& dialect() const override { return dialect_; }

  void begin() override { command("BEGIN ISOLATION LEVEL REPEATABLE READ"); }
  void commit() override { command("COMMIT"); }
  void rollback() override {
    if (!conn_) return;
    drain();
    PQclear(PQexec(conn_, "ROLLBACK"));
  }
  void close() override {
    if (!conn_) return;
    if (pending_) PQclear(pending_);
    pending_ = nullptr;
    PQfinish(conn_);
    conn_ = nullptr;
  }

  void execute(const Statement& st, const std::vector<SqlValue>& params) override {
    live();
    drain();
    std::string sql = st.render(dialect_);
    std::vector<std::string> texts(params.size());
    std::vector<const char*> values(params.size());
    for (size_t i = 0; i < params.size(); ++i) {
      if (params[i].is_null()) continue;
      texts[i] = text_form(params[i]);
      values[i] = texts[i].c_str();
    }
    if (!PQsendQueryParams(conn_, sql.c_str(), static_cast<int>(params.size()), nullptr, values.data(), nullptr,
                           nullptr, 0))
      fail(one_line(PQerrorMessage(conn_)).c_str());
    PQsetSingleRowMode(conn_);
    cols_.clear();
    types_.clear();
    count_ = 0;
    PGresult* r = PQgetResult(conn_);
    ExecStatusType s = r ? PQresultStatus(r) : PGRES_FATAL_ERROR;
    if (s == PGRES_SINGLE_TUPLE || s == PGRES_TUPLES_OK) {
      for (int c = 0; c < PQnfields(r); ++c) {
        cols_.emplace_back(PQfname(r, c));
        types_.push_back(PQftype(r, c));
      }
      in_result_ = s == PGRES_SINGLE_TUPLE;
      if (in_result_) {
        pending_ = r;
      } else {
        PQclear(r);
        drain();
      }
      return;
    }
    if (s == PGRES_COMMAND_OK) {
      const char* n = PQcmdTuples(r);
      count_ = n && *n ? std::strtoll(n, nullptr, 10) : 0;
      PQclear(r);
      drain();
      return;
    }
    std::string msg = r ? result_error(r) : one_line(PQerrorMessage(conn_));
    PQclear(r);
    drain();
    fail(msg.c_str());
  }

  std::vector<std::string> column_names() override { return cols_; }

  bool fetch(std::vector<SqlValue>& row) override {
    if (!in_result_) return false;
    PGresult* r = pending_ ? pending_ : PQgetResult(conn_);
    pending_ = nullptr;
    ExecStatusType s = r ? PQresultStatus(r) : PGRES_TUPLES_OK;
    if (s == PGRES_SINGLE_TUPLE) {
      row.resize(cols_.size());
      for (size_t c = 0; c < cols_.size(); ++c) cell(r, static_cast<int>(c), row[c]);
      PQclear(r);
      return true;
    }
    in_result_ = false;
    if (s == PGRES_TUPLES_OK) {
      PQclear(r);
      drain();
      return false;
    }
    std::string msg = r ? result_error(r) : one_line(PQerrorMessage(conn_));
    PQclear(r);
    drain();
    fail(msg.c_str());
  }

  int64_t row_count() override { return count_; }

  void set_secret(std::string s) { secret_ = std::move(s); }

 private:
  void live() const {
    if (!conn_) throw base::RuntimeError("connection is closed");
  }
  [[noreturn]] void fail(const char* msg) const { throw base::RuntimeError(scrub(trimmed(msg), secret_)); }

  void command(const char* sql) {
    live();
    drain();
    PGresult* r = PQexec(conn_, sql);
    if (PQresultStatus(r) != PGRES_COMMAND_OK) {
      std::string msg = r ? result_error(r) : one_line(PQerrorMessage(conn_));
      PQclear(r);
      fail(msg.c_str());
    }
    PQclear(r);
  }

  // Finishes the current result (unread rows are dropped).
  void drain() {
    if (pending_) PQclear(pending_);
    pending_ = nullptr;
    in_result_ = false;
    if (!conn_) return;
    while (PGresult* r = PQgetResult(conn_)) PQclear(r);
  }

  void cell(PGresult* r, int c, SqlValue& v) const {
    if (PQgetisnull(r, 0, c)) {
      v = SqlValue::null();
      return;
    }
    const char* t = PQgetvalue(r, 0, c);
    size_t len = static_cast<size_t>(PQgetlength(r, 0, c));
    Oid type = types_[static_cast<size_t>(c)];
    if (type == kInt8 || type == kInt2 || type == kInt4 || type == kOid) {
      int64_t i = 0;
      auto [p, ec] = std::from_chars(t, t + len, i);
      if (ec == std::errc() && p == t + len) {
        v.kind = SqlValue::Kind::kInt;
        v.i = i;
        return;
      }
    } else if (type == kFloat4 || type == kFloat8) {
      v.kind = SqlValue::Kind::kReal;
      v.d = std::strtod(t, nullptr);  // also "NaN", "Infinity", "-Infinity"
      return;
    }
    v.kind = renders_another_type(type) ? SqlValue::Kind::kOther : SqlValue::Kind::kText;
    v.text.assign(t, len);
  }

  PGconn* conn_;
  Dialect dialect_{"numeric", "\""};
  PGresult* pending_ = nullptr;     // a row result not yet handed out
  bool in_result_ = false;          // rows may follow
  std::vector<std::string> cols_;   // current result's column names
  std::vector<Oid> types_;          // and their type oids
  int64_t count_ = 0;               // rows the last command changed
  std::string secret_;              // password to keep out of messages
};

}  // namespace

std::unique_ptr<Connection> connect_postgresql(const std::string& conninfo) {
  std::string secret = password_of(conninfo);
  PGconn* conn = PQconnectdb(conninfo.c_str());
  if (!conn) throw base::ConnectionError("could not allocate a PostgreSQL connection");
  if (PQstatus(conn) != CONNECTION_OK) {
    std::string msg = scrub(one_line(PQerrorMessage(conn)), secret);
    PQfinish(conn);
    throw base::ConnectionError(msg);
  }
  auto c = std::make_unique<PgConnection>(conn);
  c->set_secret(secret);
  // A UTC, ISO session: every time stamp and date has one text form.
  PGresult* r = PQexec(conn,
                       "SET client_encoding TO 'UTF8'; SET TimeZone TO 'UTC'; SET DateStyle TO 'ISO, YMD'; "
                       "SET IntervalStyle TO 'iso_8601'; SET extra_float_digits TO 1");
  bool ok = PQresultStatus(r) == PGRES_COMMAND_OK;
  std::string msg = ok ? "" : result_error(r);
  PQclear(r);
  if (!ok) throw base::ConnectionError(scrub(msg, secret));
  return c;
}

}  // namespace sqlarchiver
