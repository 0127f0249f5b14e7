// The MySQL/MariaDB adapter (MariaDB Connector/C): "?" placeholders,
// backtick-quoted names, prepared statements whose rows are fetched
// unbuffered (one row in memory at a time). Integer columns arrive as
// numbers, FLOAT and DOUBLE as reals, everything else as the server's text.
#include <mysql.h>

#include <charconv>
#include <cstring>

#include "agents/sqlarchiver/connection.h"
#include "agents/sqlarchiver/dsn.h"
#include "core/errors.h"

namespace sqlarchiver {
namespace {

// Both execute and fetch ask this, so the buffer that is bound and the buffer that is read stay
// the same one.
bool is_integer_type(enum_field_types t) {
  return t == MYSQL_TYPE_TINY || t == MYSQL_TYPE_SHORT || t == MYSQL_TYPE_LONG || t == MYSQL_TYPE_LONGLONG ||
         t == MYSQL_TYPE_INT24 || t == MYSQL_TYPE_YEAR;
}

// Types whose values are no text, though they travel as the server's text.
bool renders_another_type(enum_field_types t) {
  return t == MYSQL_TYPE_DECIMAL || t == MYSQL_TYPE_NEWDECIMAL || t == MYSQL_TYPE_DATE || t == MYSQL_TYPE_NEWDATE ||
         t == MYSQL_TYPE_TIME || t == MYSQL_TYPE_DATETIME || t == MYSQL_TYPE_TIMESTAMP || t == MYSQL_TYPE_TIME2 ||
         t == MYSQL_TYPE_DATETIME2 || t == MYSQL_TYPE_TIMESTAMP2;
}

// One result column's fetch buffer.
struct OutColumn {
  // The binds hold raw pointers to these members, so a bound OutColumn must not move in memory.
  enum_field_types type;
  bool is_unsigned = false;
  int64_t i = 0;
  double d = 0;
  float f = 0;
  std::string buf;  // text columns
  unsigned long length = 0;
  my_bool is_null = 0;
  my_bool error = 0;
};

// Owns the connection and at most one prepared statement. execute binds the parameters and points
// binds_ at out_, fetch lets the client library fill out_ and converts it to values, and finish
// ends the statement. finish runs before each new command because the server connection cannot
// take another one while rows of an unbuffered result are unread.
class MysqlConnection final : public Connection {
 public:
  explicit MysqlConnection(MYSQL* db) : db_(db) {}
  ~MysqlConnection() override { close(); }

  std::string family() const override { return "mysql"; }
  const Dialect& dialect() const override { return dialect_; }
  bool lock_rows_for_delete() const override { return true; }

  void begin() override {
    // This form of SET applies to the next transaction only, so it has to come directly before the
    // START. The consistent snapshot takes effect only at REPEATABLE READ.
    query("SET TRANSACTION ISOLATION LEVEL REPEATABLE READ");
    query("START TRANSACTION WITH CONSISTENT SNAPSHOT");
  }
  void commit() override {
    finish();
    if (mysql_commit(db_)) fail(mysql_error(db_));
  }
  void rollback() override {
    // A rollback after close does nothing, and a failed one is not reported.
    if (!db_) return;
    finish();
    mysql_rollback(db_);
  }
  void close() override {
    // The statement belongs to the connection and is closed first. Clearing db_ afterwards makes a
    // second call harmless, such as the destructor's after an explicit close.
    finish();
    if (db_) mysql_close(db_);
    db_ = nullptr;
  }

  void execute(const Statement& st, const std::vector<SqlValue>& params) override {
    live();
    finish();
    std::string sql = st.render(dialect_);
    stmt_ = mysql_stmt_init(db_);
    if (!stmt_) fail(mysql_error(db_));
    if (mysql_stmt_prepare(stmt_, sql.data(), sql.size())) stmt_fail();
    std::vector<MYSQL_BIND> in(params.size());
    // The copies are needed because a bind takes a non-const pointer, and they must live until
    // mysql_stmt_execute has read them.
    std::vector<SqlValue> held = params;  // the binds point into these
    for (size_t k = 0; k < held.size(); ++k) {
      MYSQL_BIND& b = in[k];
      // Zeroing leaves the length pointer null, so the client library takes a text's size from
      // buffer_length, and integers are sent as signed.
      std::memset(&b, 0, sizeof b);
      SqlValue& v = held[k];
      switch (v.kind) {
        case SqlValue::Kind::kNull:
          b.buffer_type = MYSQL_TYPE_NULL;
          break;
        case SqlValue::Kind::kInt:
          b.buffer_type = MYSQL_TYPE_LONGLONG;
          b.buffer = &v.i;
          break;
        case SqlValue::Kind::kReal:
          b.buffer_type = MYSQL_TYPE_DOUBLE;
          b.buffer = &v.d;
          break;
        case SqlValue::Kind::kText:
        case SqlValue::Kind::kOther:
        case SqlValue::Kind::kBlob:
          b.buffer_type = v.kind == SqlValue::Kind::kBlob ? MYSQL_TYPE_BLOB : MYSQL_TYPE_STRING;
          b.buffer = v.text.data();
          b.buffer_length = v.text.size();
          break;
      }
    }
    // The library reads one bind per placeholder, so params must hold a value for each slot of the
    // statement.
    if (!in.empty() && mysql_stmt_bind_param(stmt_, in.data())) stmt_fail();
    if (mysql_stmt_execute(stmt_)) stmt_fail();
    cols_.clear();
    out_.clear();
    binds_.clear();
    MYSQL_RES* meta = mysql_stmt_result_metadata(stmt_);
    // No metadata means the statement returns no rows, as with DELETE; the count is kept for
    // row_count and fetch will return false.
    if (!meta) {
      count_ = static_cast<int64_t>(mysql_stmt_affected_rows(stmt_));
      in_result_ = false;
      return;
    }
    unsigned n = mysql_num_fields(meta);
    MYSQL_FIELD* fields = mysql_fetch_fields(meta);
    // Both vectors get their full size before any address is taken, since growing them later would
    // leave the binds pointing at freed memory.
    out_.resize(n);
    binds_.resize(n);
    for (unsigned c = 0; c < n; ++c) {
      cols_.emplace_back(fields[c].name, fields[c].name_length);
      OutColumn& o = out_[c];
      MYSQL_BIND& b = binds_[c];
      std::memset(&b, 0, sizeof b);
      o.type = fields[c].type;
      o.is_unsigned = fields[c].flags & UNSIGNED_FLAG;
      if (is_integer_type(o.type)) {
        b.buffer_type = MYSQL_TYPE_LONGLONG;
        b.buffer = &o.i;
        // An unsigned BIGINT is stored bit for bit in the signed field, and fetch casts it back.
        b.is_unsigned = o.is_unsigned;
      } else if (o.type == MYSQL_TYPE_FLOAT) {
        b.buffer_type = MYSQL_TYPE_FLOAT;
        b.buffer = &o.f;
      } else if (o.type == MYSQL_TYPE_DOUBLE) {
        b.buffer_type = MYSQL_TYPE_DOUBLE;
        b.buffer = &o.d;
      } else {
        // 256 bytes is only a starting size; fetch enlarges the buffer when a longer cell arrives.
        o.buf.resize(256);
        b.buffer_type = MYSQL_TYPE_STRING;
        b.buffer = o.buf.data();
        b.buffer_length = o.buf.size();
      }
      // Receives the full length of the cell even when the buffer was too small, which is how
      // fetch notices a cut-off text.
      b.length = &o.length;
      b.is_null = &o.is_null;
      b.error = &o.error;
    }
    mysql_free_result(meta);
    if (mysql_stmt_bind_result(stmt_, binds_.data())) stmt_fail();
    in_result_ = true;
  }

  std::vector<std::string> column_names() override { return cols_; }

  bool fetch(std::vector<SqlValue>& row) override {
    if (!in_result_) return false;
    int rc = mysql_stmt_fetch(stmt_);
    if (rc == MYSQL_NO_DATA) {
      in_result_ = false;
      return false;
    }
    // 1 is the error code. MYSQL_DATA_TRUNCATED also means a row arrived, so it goes on to the
    // conversion below, where long texts are fetched again.
    if (rc == 1) {
      in_result_ = false;
      stmt_fail();
    }
    // The caller's row is reused: only the kind and its matching member are set, so other members
    // may keep values from an earlier row and must be read by kind.
    row.resize(out_.size());
    for (size_t c = 0; c < out_.size(); ++c) {
      OutColumn& o = out_[c];
      SqlValue& v = row[c];
      if (o.is_null) {
        v = SqlValue::null();
      } else if (is_integer_type(o.type)) {
        // 18446744073709551615 sits in i as -1; the cast restores it, and it leaves as decimal
        // text because kInt cannot hold it.
        if (o.is_unsigned && static_cast<uint64_t>(o.i) > INT64_MAX) {
          v.kind = SqlValue::Kind::kOther;
          v.text = std::to_string(static_cast<uint64_t>(o.i));
        } else {
          v.kind = SqlValue::Kind::kInt;
          v.i = o.i;
        }
      } else if (o.type == MYSQL_TYPE_FLOAT) {
        // The float's own shortest text, read as a double: 0.1f is 0.1.
        char t[32];
        // Widening the float directly would give 0.10000000149011612 for 0.1f. to_chars writes no
        // terminating NUL, so the text goes through a string before strtod.
        auto res = std::to_chars(t, t + sizeof t, o.f);
        v.kind = SqlValue::Kind::kReal;
        v.d = std::strtod(std::string(t, res.ptr).c_str(), nullptr);
      } else if (o.type == MYSQL_TYPE_DOUBLE) {
        v.kind = SqlValue::Kind::kReal;
        v.d = o.d;
      } else {
        v.kind = renders_another_type(o.type) ? SqlValue::Kind::kOther : SqlValue::Kind::kText;
        // A cell of 1000 bytes in a 256-byte buffer has length 1000: the buffer grows to 1000 and
        // the column is read again from offset 0. Growing may move the buffer, so the stored bind
        // is updated too.
        if (o.length > o.buf.size()) {
          // Longer than the buffer: fetch the whole cell into a bigger one.
          o.buf.resize(o.length);
          MYSQL_BIND b = binds_[c];
          b.buffer = o.buf.data();
          b.buffer_length = o.buf.size();
          if (mysql_stmt_fetch_column(stmt_, &b, static_cast<unsigned>(c), 0)) stmt_fail();
          binds_[c].buffer = o.buf.data();
          binds_[c].buffer_length = o.buf.size();
          rebind_ = true;
        }
        v.text.assign(o.buf.data(), o.length);
      }
    }
    // The statement works from its own copy of the binds, so without this the next row would be
    // written to the old buffer address. Once per row is enough, however many columns grew.
    if (rebind_) {
      rebind_ = false;
      if (mysql_stmt_bind_result(stmt_, binds_.data())) stmt_fail();
    }
    return true;
  }

  int64_t row_count() override { return count_; }

 private:
  void live() const {
    if (!db_) throw base::RuntimeError("connection is closed");
  }
  [[noreturn]] static void fail(const char* msg) { throw base::RuntimeError(msg ? msg : "MySQL error"); }
  [[noreturn]] void stmt_fail() {
    // Copied before finish, because closing the statement frees its error text.
    std::string msg = mysql_stmt_error(stmt_);
    finish();
    fail(msg.c_str());
  }
  void query(const char* sql) {
    live();
    finish();
    if (mysql_query(db_, sql)) fail(mysql_error(db_));
  }
  // Closes the current statement; unread rows are discarded.
  void finish() {
    in_result_ = false;
    if (stmt_) mysql_stmt_close(stmt_);
    stmt_ = nullptr;
  }

  MYSQL* db_;
  Dialect dialect_{"qmark", "`"};
  MYSQL_STMT* stmt_ = nullptr;
  std::vector<std::string> cols_;  // current result's column names
  std::vector<OutColumn> out_;     // and their fetch buffers
  std::vector<MYSQL_BIND> binds_;  // bound to out_
  bool in_result_ = false;
  bool rebind_ = false;            // a text buffer grew during this row
  int64_t count_ = 0;              // rows the last statement changed
};

}  // namespace

std::unique_ptr<Connection> connect_mysql(const MysqlSettings& s) {
  MYSQL* db = mysql_init(nullptr);
  if (!db) throw base::ConnectionError("could not allocate a MySQL connection");
  // Settings the connection text leaves out (a password above all) come
  // from the [client] group of the option files, as the mysql client does.
  mysql_options(db, MYSQL_READ_DEFAULT_GROUP, "client");
  // Makes a fetch report a cell that did not fit its buffer.
  my_bool report = 1;
  mysql_options(db, MYSQL_REPORT_DATA_TRUNCATION, &report);
  // A null host, user or password leaves that setting to the client library, whereas an empty
  // password in the URL is passed on as an empty string.
  if (!mysql_real_connect(db, s.host ? s.host->c_str() : nullptr, s.user ? s.user->c_str() : nullptr,
                          s.password ? s.password->c_str() : nullptr, s.database.c_str(), s.port, nullptr, 0)) {
    // The message lives in the handle and is copied before the handle is closed.
    std::string msg = mysql_error(db);
    mysql_close(db);
    throw base::ConnectionError(msg);
  }
  // From here the adapter owns the handle, so a failure in the session setup below closes it as
  // the exception leaves.
  auto c = std::make_unique<MysqlConnection>(db);
  // A UTC session with automatic commit off: rows change only at commit.
  if (mysql_autocommit(db, 0) || mysql_query(db, "SET NAMES utf8mb4") ||
      mysql_query(db, "SET time_zone = '+00:00'"))
    throw base::ConnectionError(mysql_error(db));
  return c;
}

}  // namespace sqlarchiver
