// The SQLite adapter: "?" placeholders, double-quoted names, rows stepped
// one at a time, each value typed by its own storage class.
#include <sqlite3.h>

#include "agents/sqlarchiver/connection.h"
#include "core/errors.h"

namespace sqlarchiver {
namespace {

// Runs SQL on one SQLite handle through a single prepared statement, so a new execute(), begin or
// commit discards whatever rows were still unread. execute() binds the values and steps once at
// once; fetch() then hands out the row the statement stands on and steps to the next, until
// has_row_ turns false. Errors from preparing, binding or stepping go through fail(), which drops
// the statement and throws. The object owns the handle and closes it on destruction.
class SqliteConnection final : public Connection {
 public:
  explicit SqliteConnection(sqlite3* db) : db_(db) {}
  ~SqliteConnection() override { close(); }

  std::string family() const override { return "sqlite"; }
  bool per_value_types() const override { return true; }
  const Dialect& dialect() const override { return dialect_; }

  // Takes the write lock at once: no other writer until commit.
  void begin() override { exec("BEGIN IMMEDIATE"); }
  void commit() override { exec("COMMIT"); }
  // Does nothing on a closed connection and ignores the result of ROLLBACK. SQLite ends the
  // transaction itself on some errors, and a ROLLBACK outside a transaction is an error, hence the
  // autocommit check.
  void rollback() override {
    if (!db_) return;
    finish();
    if (!sqlite3_get_autocommit(db_)) sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
  }
  // May be called twice: the null handle makes the destructor's call harmless after an explicit
  // close.
  void close() override {
    finish();
    if (db_) sqlite3_close_v2(db_);
    db_ = nullptr;
  }

  void execute(const Statement& st, const std::vector<SqlValue>& params) override {
    live();
    finish();
    std::string sql = st.render(dialect_);
    if (sqlite3_prepare_v2(db_, sql.c_str(), static_cast<int>(sql.size()), &stmt_, nullptr) != SQLITE_OK) fail();
    for (size_t k = 0; k < params.size(); ++k) {
      const SqlValue& v = params[k];
      // SQLite numbers parameters from 1, so params[0] binds to the first placeholder.
      int i = static_cast<int>(k) + 1, rc = SQLITE_OK;
      switch (v.kind) {
        case SqlValue::Kind::kNull:
          rc = sqlite3_bind_null(stmt_, i);
          break;
        case SqlValue::Kind::kInt:
          rc = sqlite3_bind_int64(stmt_, i, v.i);
          break;
        case SqlValue::Kind::kReal:
          rc = sqlite3_bind_double(stmt_, i, v.d);
          break;
        case SqlValue::Kind::kText:
        case SqlValue::Kind::kOther:
          // SQLITE_TRANSIENT makes SQLite copy the bytes, since later fetch() calls step the
          // statement after params may be gone.
          rc = sqlite3_bind_text64(stmt_, i, v.text.data(), v.text.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
          break;
        case SqlValue::Kind::kBlob:
          rc = sqlite3_bind_blob64(stmt_, i, v.text.data(), v.text.size(), SQLITE_TRANSIENT);
          break;
      }
      if (rc != SQLITE_OK) fail();
    }
    cols_.clear();
    for (int c = 0; c < sqlite3_column_count(stmt_); ++c) cols_.emplace_back(sqlite3_column_name(stmt_, c));
    // This first step does the work of a statement that returns no rows: a DELETE of 3 rows is
    // done here, count_ becomes 3 and the first fetch() returns false.
    step();
    count_ = has_row_ ? 0 : sqlite3_changes64(db_);
  }

  std::vector<std::string> column_names() override { return cols_; }

  bool fetch(std::vector<SqlValue>& row) override {
    if (!has_row_) return false;
    row.resize(cols_.size());
    for (size_t c = 0; c < cols_.size(); ++c) {
      int i = static_cast<int>(c);
      SqlValue& v = row[c];
      switch (sqlite3_column_type(stmt_, i)) {
        case SQLITE_NULL:
          v = SqlValue::null();
          break;
        case SQLITE_INTEGER:
          // Only the kind and its number are written, so a reused row can still hold old text;
          // read the field that kind names.
          v.kind = SqlValue::Kind::kInt;
          v.i = sqlite3_column_int64(stmt_, i);
          break;
        case SQLITE_FLOAT:
          v.kind = SqlValue::Kind::kReal;
          v.d = sqlite3_column_double(stmt_, i);
          break;
        default: {  // text and blobs: their bytes
          const bool blob = sqlite3_column_type(stmt_, i) == SQLITE_BLOB;
          const void* p = sqlite3_column_blob(stmt_, i);
          int n = sqlite3_column_bytes(stmt_, i);
          v.kind = blob ? SqlValue::Kind::kBlob : SqlValue::Kind::kText;
          // SQLite gives a null pointer for a zero-length blob, which becomes an empty string
          // here. The explicit length keeps embedded zero bytes.
          v.text.assign(p ? static_cast<const char*>(p) : "", static_cast<size_t>(n));
        }
      }
    }
    // Steps only after the values are copied, because stepping invalidates the column pointers. An
    // error on the next row therefore throws from this call.
    step();
    return true;
  }

  int64_t row_count() override { return count_; }

 private:
  void live() const {
    if (!db_) throw base::RuntimeError("connection is closed");
  }
  [[noreturn]] void fail() {
    // Copied before finish(), as finalizing can replace the handle's message.
    std::string msg = sqlite3_errmsg(db_);
    finish();
    throw base::RuntimeError(msg);
  }
  void step() {
    int rc = sqlite3_step(stmt_);
    if (rc == SQLITE_ROW) {
      has_row_ = true;
    } else if (rc == SQLITE_DONE) {
      has_row_ = false;
    } else {
      has_row_ = false;
      fail();
    }
  }
  void exec(const char* sql) {
    live();
    finish();
    char* err = nullptr;
    if (sqlite3_exec(db_, sql, nullptr, nullptr, &err) != SQLITE_OK) {
      std::string msg = err ? err : sqlite3_errmsg(db_);
      sqlite3_free(err);
      throw base::RuntimeError(msg);
    }
  }
  // Safe to repeat. Leaves cols_ and count_ alone, so both stay readable after a commit.
  void finish() {
    has_row_ = false;
    if (stmt_) sqlite3_finalize(stmt_);
    stmt_ = nullptr;
  }

  sqlite3* db_;
  Dialect dialect_{"qmark", "\""};
  sqlite3_stmt* stmt_ = nullptr;
  std::vector<std::string> cols_;  // current result's column names
  bool has_row_ = false;           // the statement stands on a row
  int64_t count_ = 0;              // rows the last statement changed
};

}  // namespace

std::unique_ptr<Connection> connect_sqlite(const std::string& path) {
  sqlite3* db = nullptr;
  // An existing database only: a mistyped path must not leave a new empty
  // database behind.
  int rc = sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr);
  if (rc != SQLITE_OK) {
    std::string msg = db ? sqlite3_errmsg(db) : "out of memory";
    // A failed open can still return a handle that must be closed; closing null is a no-op.
    sqlite3_close_v2(db);
    throw base::ConnectionError(msg);
  }
  // A double-quoted name that is no column must be an error, not a string.
  sqlite3_db_config(db, SQLITE_DBCONFIG_DQS_DML, 0, nullptr);
  sqlite3_db_config(db, SQLITE_DBCONFIG_DQS_DDL, 0, nullptr);
  // Waits up to 5 seconds for another connection's lock before a statement fails as busy.
  sqlite3_busy_timeout(db, 5000);
  return std::make_unique<SqliteConnection>(db);
}

}  // namespace sqlarchiver
