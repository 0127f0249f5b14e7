#include "bridges/duckdb_session.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cctype>
#include <cerrno>

#include "core/errors.h"

namespace kz9_bridges {
namespace {

[[noreturn]] void fail(const std::string& what) { throw base::RuntimeError(what); }

void check(duckdb_error_data e) {
  if (e == nullptr) return;
  bool bad = duckdb_error_data_has_error(e);
  std::string msg = bad ? duckdb_error_data_message(e) : "";
  duckdb_destroy_error_data(&e);
  if (bad) fail(msg);
}

}  // namespace

std::string quote_ident(const std::string& name) {
  std::string q = "\"";
  for (char c : name) q += c == '"' ? std::string("\"\"") : std::string(1, c);
  return q + "\"";
}

std::string quote_literal(const std::string& text) {
  std::string q = "'";
  for (char c : text) q += c == '\'' ? std::string("''") : std::string(1, c);
  return q + "'";
}

DuckSession::DuckSession() {
  duckdb_config config = nullptr;
  if (duckdb_create_config(&config) != DuckDBSuccess) fail("cannot create a DuckDB configuration");
  duckdb_set_config(config, "autoinstall_known_extensions", "false");
  duckdb_set_config(config, "autoload_known_extensions", "false");
  char* err = nullptr;
  duckdb_state st = duckdb_open_ext(nullptr, &db_, config, &err);
  duckdb_destroy_config(&config);
  if (st != DuckDBSuccess) {
    std::string msg = err ? err : "cannot open DuckDB";
    duckdb_free(err);
    fail(msg);
  }
  if (duckdb_connect(db_, &con_) != DuckDBSuccess) {
    duckdb_close(&db_);
    fail("cannot connect to DuckDB");
  }
  try {
    exec("SET TimeZone = 'UTC'");
  } catch (...) {
    duckdb_disconnect(&con_);
    duckdb_close(&db_);
    throw;
  }
}

DuckSession::~DuckSession() {
  duckdb_disconnect(&con_);
  duckdb_close(&db_);
}

duckdb_result DuckSession::run(const std::string& sql, const std::vector<std::string>& params) {
  duckdb_result res;
  if (params.empty()) {
    if (duckdb_query(con_, sql.c_str(), &res) != DuckDBSuccess) {
      std::string msg = duckdb_result_error(&res) ? duckdb_result_error(&res) : "query failed";
      duckdb_destroy_result(&res);
      fail(shown(msg));
    }
    return res;
  }
  duckdb_prepared_statement stmt = nullptr;
  if (duckdb_prepare(con_, sql.c_str(), &stmt) != DuckDBSuccess) {
    std::string msg = duckdb_prepare_error(stmt) ? duckdb_prepare_error(stmt) : "prepare failed";
    duckdb_destroy_prepare(&stmt);
    fail(shown(msg));
  }
  for (size_t i = 0; i < params.size(); ++i) duckdb_bind_varchar(stmt, i + 1, params[i].c_str());
  duckdb_state st = duckdb_execute_prepared(stmt, &res);
  duckdb_destroy_prepare(&stmt);
  if (st != DuckDBSuccess) {
    std::string msg = duckdb_result_error(&res) ? duckdb_result_error(&res) : "query failed";
    duckdb_destroy_result(&res);
    fail(shown(msg));
  }
  return res;
}

std::string DuckSession::literal_file(const std::string& path) {
  // O_NONBLOCK: opening a FIFO must not wait for a writer before it is refused.
  base::UniqueFd fd = base::open_fd(path, O_RDONLY | O_NONBLOCK);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) base::raise_errno(errno, path);
  if (S_ISDIR(st.st_mode)) base::raise_errno(EISDIR, path);
  if (!S_ISREG(st.st_mode)) throw base::OSError("not a regular file: '" + path + "'");
  std::string via = "/proc/self/fd/" + std::to_string(fd.get());
  literal_.emplace_back(std::move(fd), path);
  return via;
}

std::string DuckSession::shown(std::string message) const {
  for (const auto& [fd, path] : literal_) {
    const std::string via = "/proc/self/fd/" + std::to_string(fd.get());
    for (size_t at = message.find(via); at != std::string::npos; at = message.find(via, at)) {
      const size_t end = at + via.size();
      if (end < message.size() && std::isdigit(static_cast<unsigned char>(message[end]))) {
        at = end;  // another descriptor whose number starts with this one's
        continue;
      }
      message.replace(at, via.size(), path);
      at += path.size();
    }
  }
  return message;
}

void DuckSession::exec(const std::string& sql, const std::vector<std::string>& params) {
  duckdb_result res = run(sql, params);
  duckdb_destroy_result(&res);
}

std::vector<std::vector<std::optional<std::string>>> DuckSession::rows(const std::string& sql,
                                                                       const std::vector<std::string>& params) {
  duckdb_result res = run(sql, params);
  idx_t cols = duckdb_column_count(&res), n = duckdb_row_count(&res);
  std::vector<std::vector<std::optional<std::string>>> out(n, std::vector<std::optional<std::string>>(cols));
  for (idx_t r = 0; r < n; ++r)
    for (idx_t c = 0; c < cols; ++c) {
      if (duckdb_value_is_null(&res, c, r)) continue;
      char* v = duckdb_value_varchar(&res, c, r);
      out[r][c] = v;
      duckdb_free(v);
    }
  duckdb_destroy_result(&res);
  return out;
}

Table DuckSession::table(const std::string& sql, const std::vector<std::string>& params) {
  duckdb_result res = run(sql, params);
  struct Guard {
    duckdb_result* r;
    duckdb_arrow_options opts = nullptr;
    std::vector<duckdb_logical_type> types = {};
    ~Guard() {
      for (auto& t : types) duckdb_destroy_logical_type(&t);
      if (opts) duckdb_destroy_arrow_options(&opts);
      duckdb_destroy_result(r);
    }
  } g{&res};
  g.opts = duckdb_result_get_arrow_options(&res);
  idx_t cols = duckdb_column_count(&res);
  std::vector<const char*> names;
  for (idx_t c = 0; c < cols; ++c) {
    g.types.push_back(duckdb_column_logical_type(&res, c));
    names.push_back(duckdb_column_name(&res, c));
  }
  ArrowSchema schema;
  check(duckdb_to_arrow_schema(g.opts, g.types.data(), names.data(), cols, &schema));
  auto fields = std::make_shared<const std::vector<Field>>(import_fields(schema));
  schema.release(&schema);
  std::vector<RecordBatch> batches;
  while (duckdb_data_chunk chunk = duckdb_fetch_chunk(res)) {
    ArrowArray arr;
    duckdb_error_data e = duckdb_data_chunk_to_arrow(g.opts, chunk, &arr);
    duckdb_destroy_data_chunk(&chunk);
    check(e);
    SharedArray shared = adopt_array(&arr);
    int64_t len = shared->length;
    batches.emplace_back(fields, std::move(shared), 0, len);
  }
  return Table(fields, std::move(batches));
}

}  // namespace kz9_bridges
