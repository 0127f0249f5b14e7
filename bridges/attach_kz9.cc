#include "bridges/attach_kz9.h"

#include <atomic>

#include "bridges/duckdb_session.h"
#include "core/errors.h"

namespace kz9_bridges {
namespace {

void run(duckdb_connection con, const std::string& sql) {
  duckdb_result res;
  bool ok = duckdb_query(con, sql.c_str(), &res) == DuckDBSuccess;
  std::string msg = ok ? "" : (duckdb_result_error(&res) ? duckdb_result_error(&res) : "query failed");
  duckdb_destroy_result(&res);
  if (!ok) throw base::RuntimeError(msg);
}

}  // namespace

kz9::Stats attach_kz9(duckdb_connection con, const std::string& name, const std::string& path,
                      const ReadOptions& options) {
  ReadResult r = read_kz9(path, options);
  if (r.table.num_columns() == 0) {
    // A table of no columns (the archive of an empty file, or no column
    // asked for): DuckDB holds no such table, so it gets one text column of
    // NULLs, as many rows as were read (none for an empty file), named so
    // that no column name of an archive (header cells, field names, c0,
    // c1, ...) finds it.
    run(con, "CREATE OR REPLACE TEMP TABLE " + quote_ident(name) + " AS SELECT CAST(NULL AS VARCHAR) AS \"(no columns)\" "
             "FROM range(" + std::to_string(r.table.num_rows()) + ")");
    return r.stats;
  }
  // DuckDB's scan of an Arrow stream reads it once, so the rows are copied
  // into a table of the wanted name through a private view.
  static std::atomic<uint64_t> serial{0};
  std::string view = "__kz9_scan_" + std::to_string(serial++);
  ArrowArrayStream stream;
  r.table.export_stream(&stream);
  duckdb_state st = duckdb_arrow_scan(con, view.c_str(), reinterpret_cast<duckdb_arrow_stream>(&stream));
  struct Cleanup {
    duckdb_connection con;
    std::string view;
    ArrowArrayStream* stream;
    ~Cleanup() {
      duckdb_result res;
      duckdb_query(con, ("DROP VIEW IF EXISTS " + quote_ident(view)).c_str(), &res);
      duckdb_destroy_result(&res);
      if (stream->release) stream->release(stream);
    }
  } cleanup{con, view, &stream};
  if (st != DuckDBSuccess) throw base::RuntimeError("DuckDB refused the Arrow scan of " + path);
  run(con, "CREATE OR REPLACE TEMP TABLE " + quote_ident(name) + " AS SELECT * FROM " + quote_ident(view));
  return r.stats;
}

}  // namespace kz9_bridges
