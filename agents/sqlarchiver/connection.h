// The archiver's view of a source database: one connection interface over
// three client libraries (PostgreSQL's libpq, MariaDB Connector/C for MySQL
// servers, SQLite), the SQL details that differ between them (`Dialect`),
// and statements built from pieces so that values are only ever bound and
// names only ever pass through `ident`.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"

namespace sqlarchiver {

// One cell or bound value. Integers and reals travel as numbers, texts
// and SQLite's blobs as their bytes, and every other type (dates, time
// stamps, decimals, booleans) as the server's text in the UTC, ISO session
// the adapters set up (kOther), so that a text is never taken for one.
struct SqlValue {
  enum class Kind { kNull, kInt, kReal, kText, kBlob, kOther };
  Kind kind = Kind::kNull;
  int64_t i = 0;       // kInt
  double d = 0;        // kReal
  std::string text{};  // kText, kBlob, kOther

  static SqlValue null() { return {}; }
  static SqlValue integer(int64_t v) { return {Kind::kInt, v, 0, {}}; }
  static SqlValue real(double v) { return {Kind::kReal, 0, v, {}}; }
  static SqlValue of_text(std::string v) { return {Kind::kText, 0, 0, std::move(v)}; }
  static SqlValue blob(std::string v) { return {Kind::kBlob, 0, 0, std::move(v)}; }
  static SqlValue other(std::string v) { return {Kind::kOther, 0, 0, std::move(v)}; }
  bool is_null() const { return kind == Kind::kNull; }
};

// The text form of a value: text (and a blob's bytes, and another type's
// server text) unchanged, an integer in decimal, a real in its shortest
// round-trip form ("2.0", "1e-05"), null as "". Cells of the export are
// written by cells.h, which keeps the kinds apart.
std::string text_form(const SqlValue& v);
// Appends text_form(v) to `out` (the export's hot path).
void append_text_form(std::string& out, const SqlValue& v);
// The value as a JSON value (null, integer, real or text), and back; a
// JSON value of any other kind (true, a list) becomes its JSON text.
base::Json to_json(const SqlValue& v);
SqlValue from_json(const base::Json& j);

// The two SQL details that differ between client libraries.
class Dialect {
 public:
  // `paramstyle` is the placeholder style the client library declares:
  // "format" or "pyformat" give "%s", "numeric" gives "$1", "$2", ...
  // (libpq), anything else "?". `quote` is the identifier quote.
  explicit Dialect(std::string_view paramstyle = "qmark", std::string quote = "\"");

  const std::string& ph() const { return ph_; }  // placeholder ("$" when numbered)
  const std::string& q() const { return q_; }    // identifier quote
  bool numbered() const { return numbered_; }

  // q + name + q. Raises ValueError "invalid identifier: <quoted name>"
  // when `name` holds the quote character or a NUL: the quote is never
  // doubled or escaped, so such a name could never be a safe identifier.
  std::string ident(std::string_view name) const;

 private:
  std::string ph_;        // "%s", "?" or "$"
  std::string q_;         // identifier quote
  bool numbered_ = false; // placeholders carry their position ($n)
};

// An SQL statement as pieces: keywords and punctuation written by this
// program, identifiers quoted by the dialect, and value slots rendered as
// the dialect's placeholder. No piece ever holds outside text as SQL.
class Statement {
 public:
  Statement& sql(std::string_view keywords);  // text written by this program only
  Statement& name(std::string_view identifier);
  Statement& value();
  // The SQL text for `d`; raises ValueError for a name `ident` refuses.
  std::string render(const Dialect& d) const;
  size_t slots() const { return slots_; }

 private:
  struct Piece {
    enum class Kind { kSql, kName, kValue } kind;
    std::string text;
  };
  std::vector<Piece> pieces_;
  size_t slots_ = 0;
};

// An open connection to the source database, used with automatic commit
// off. Results stream: execute() starts one, fetch() takes its rows one at
// a time, and memory does not grow with the result.
class Connection {
 public:
  virtual ~Connection() = default;
  Connection() = default;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // "postgresql", "mysql" or "sqlite".
  virtual std::string family() const = 0;
  // Whether each value carries its own type (SQLite's storage classes: a
  // column may hold the integer 1 and the text '1'), rather than its
  // column's declared one.
  virtual bool per_value_types() const { return false; }
  virtual const Dialect& dialect() const = 0;
  // Whether a run that deletes must read its rows FOR UPDATE: a DELETE
  // there sees rows committed after the run's snapshot (MariaDB).
  virtual bool lock_rows_for_delete() const { return false; }

  // Starts the run's transaction: REPEATABLE READ (PostgreSQL), a
  // consistent-snapshot transaction (MariaDB), BEGIN IMMEDIATE (SQLite).
  virtual void begin() = 0;
  // Executes `st` with `params` bound to its value slots in order; any
  // earlier result is discarded first.
  virtual void execute(const Statement& st, const std::vector<SqlValue>& params) = 0;
  // The column names of the current result, in result order.
  virtual std::vector<std::string> column_names() = 0;
  // The next row of the current result into `row`; false at its end.
  virtual bool fetch(std::vector<SqlValue>& row) = 0;
  // Rows the last statement changed (DELETE).
  virtual int64_t row_count() = 0;
  virtual void commit() = 0;
  virtual void rollback() = 0;
  virtual void close() = 0;
};

// Opens a connection from a connection text:
//   postgresql://... or postgres://...  libpq, the whole text as conninfo
//   mysql://[user[:password]@]host[:port][/database]  MariaDB Connector/C
//   anything else: an SQLite file (a first "sqlite://" is removed)
// A DSN without a password leaves it to the client library (PGPASSWORD,
// ~/.pgpass, the [client] group of ~/.my.cnf). Errors never hold the
// connection text or a password.
std::unique_ptr<Connection> connect(const std::string& dsn);

// Adapters (one per client library).
std::unique_ptr<Connection> connect_postgresql(const std::string& conninfo);
struct MysqlSettings;
std::unique_ptr<Connection> connect_mysql(const MysqlSettings& settings);
std::unique_ptr<Connection> connect_sqlite(const std::string& path);

}  // namespace sqlarchiver
