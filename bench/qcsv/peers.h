// Sizes of the peers the queryable codecs are measured against: `xz -9
// -T1`, `zstd -19` and Parquet with zstd written by DuckDB from the same
// file (types detected by DuckDB's readers).
#pragma once

#include <duckdb.h>

#include <cstdint>
#include <cstdio>
#include <string>

#include "bench/common/bench_util.h"
#include "core/files.h"

namespace kz9_bench {

inline uint64_t zstd19_size(const std::string& path) {
  return piped_size("zstd -19 -q -c '" + path + "' | wc -c");
}

// Parquet (zstd) of the file read by DuckDB's CSV or JSON reader; 0 when
// DuckDB cannot read it.
inline uint64_t parquet_zstd_size(const std::string& path, bool json) {
  duckdb_database db;
  duckdb_connection con;
  if (duckdb_open(nullptr, &db) != DuckDBSuccess) return 0;
  duckdb_connect(db, &con);
  std::string out = path + ".parquet";
  std::string reader = json ? "read_json_auto('" + path + "')" : "read_csv('" + path + "')";
  std::string sql = "COPY (SELECT * FROM " + reader + ") TO '" + out + "' (FORMAT parquet, COMPRESSION zstd)";
  duckdb_result res;
  uint64_t size = 0;
  if (duckdb_query(con, sql.c_str(), &res) == DuckDBSuccess) size = base::file_size(out);
  duckdb_destroy_result(&res);
  duckdb_disconnect(&con);
  duckdb_close(&db);
  std::remove(out.c_str());
  return size;
}

}  // namespace kz9_bench
