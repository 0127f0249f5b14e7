// lakehouse_bench_gen DIR ROWS: writes one generated event table as
// DIR/snappy.parquet and DIR/zstd19.parquet (DuckDB's writer), shaped like
// a real fact table: sequential ids, increasing timestamps, prices and
// measurements as doubles, a few categorical texts, free text, and nulls.
#include <cstdio>
#include <string>

#include "bridges/duckdb_session.h"
#include "core/program.h"

int main(int argc, char** argv) {
  const char* usage = "usage: lakehouse_bench_gen DIR ROWS\n";
  if (auto status = base::answer_usage(argc, argv, 2, usage)) return *status;
  if (argc != 3) {
    std::fputs(usage, stderr);
    return 2;
  }
  const std::string dir = argv[1];
  const std::string rows = std::to_string(std::stoll(argv[2]));
  kz9_bridges::DuckSession s;
  s.exec("SET threads = 2");
  s.exec(
      "CREATE TABLE events AS SELECT "
      "i AS id, "
      "TIMESTAMP '2025-01-01' + to_microseconds((i * 250 + hash(i) % 200)::BIGINT) AS ts, "
      "(hash(i * 3) % 100000) / 100.0 AS price, "
      "CASE WHEN hash(i * 5) % 20 = 0 THEN NULL ELSE round(20 + (hash(i * 7) % 1000) / 37.0, 3) END AS temp, "
      "['web', 'ios', 'android', 'api', 'batch'][1 + (hash(i * 11) % 5)::INTEGER] AS channel, "
      "['ok', 'ok', 'ok', 'retry', 'failed', 'timeout'][1 + (hash(i * 13) % 6)::INTEGER] AS status, "
      "'user-' || (hash(i * 17) % 50000)::VARCHAR AS user_id, "
      "CASE WHEN hash(i * 19) % 10 = 0 THEN NULL ELSE '/api/v2/items/' || (hash(i * 23) % 9000)::VARCHAR || "
      "'?page=' || (hash(i * 29) % 40)::VARCHAR END AS path "
      "FROM range(" + rows + ") t(i)");
  s.exec("COPY events TO $1 (FORMAT parquet, COMPRESSION snappy)", {dir + "/snappy.parquet"});
  s.exec("COPY events TO $1 (FORMAT parquet, COMPRESSION zstd, COMPRESSION_LEVEL 19)", {dir + "/zstd19.parquet"});
  return 0;
}
