// Benchmark of the table bridges on a generated trade log stored as
// DuckDB Parquet (zstd):
//   bridges_bench [ROWS] [workdir]        (default 5,000,000 rows)
// 1. size: `parquet_bridge to` (the archive) and `xz -9 -T1` of the same
//    table's CSV, each against the Parquet file;
// 2. pushdown: an SQL-subset query whose time range admits one row group
//    in twenty: bytes read against the archive's size;
// 3. analytics: the same aggregate through attach_kz9 (archive into DuckDB)
//    and by DuckDB on the Parquet file, wall time of each;
// 4. export: write_ipc against to_arrow alone (the file writing's share).
// Figures are ratios; the machine may be shared, so times are indicative.
#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <string>

#include "bench/common/bench_util.h"
#include "bridges/arrow_bridge.h"
#include "bridges/attach_kz9.h"
#include "bridges/duckdb_session.h"
#include "bridges/parquet_bridge.h"
#include "bridges/sql.h"
#include "core/program.h"
#include "core/text.h"

namespace fs = std::filesystem;
using kz9_bench::now;
using namespace kz9_bridges;

int main(int argc, char** argv) {
  if (auto status = base::answer_usage(argc, argv, 0, "usage: bridges_bench [ROWS] [WORKDIR]\n")) return *status;
  long long rows = argc > 1 ? std::stoll(argv[1]) : 5000000;
  std::string dir = argc > 2 ? argv[2] : (fs::temp_directory_path() / "kz9_bridges_bench").string();
  fs::create_directories(dir);
  std::string parquet = dir + "/trades.parquet", archive = dir + "/trades.kz9", csv = dir + "/trades.csv";
  // A hundred row groups, so that one in twenty is five of them.
  const uint64_t row_group = std::max<long long>(1000, rows / 100);
  {
    DuckSession s;
    s.exec("SET threads = 1");
    // Trades: increasing millisecond times, a few symbols with drifting
    // prices, lot sizes, sides, venues and order ids.
    s.exec("COPY (SELECT 1700000000000 + i * 37 + (hash(i) % 30)::BIGINT AS ts, "
           "['AAPL','MSFT','GOOG','AMZN','NVDA','META','TSLA','AMD'][(hash(i * 7) % 8)::INTEGER + 1] AS symbol, "
           "(100 + (i / 10000) % 300 + (hash(i * 3) % 10000) / 100.0)::DECIMAL(10, 2) AS price, "
           "((hash(i * 5) % 20 + 1) * 10)::INTEGER AS qty, "
           "CASE WHEN hash(i * 11) % 2 = 0 THEN 'B' ELSE 'S' END AS side, "
           "['XNAS','XNYS','BATS','IEXG'][(hash(i * 13) % 4)::INTEGER + 1] AS venue, "
           "(900000000 + i * 3 + hash(i) % 3)::BIGINT AS order_id "
           "FROM range(" + std::to_string(rows) + ") t(i)) TO $1 (FORMAT parquet, COMPRESSION zstd)",
           {parquet});
    s.exec("COPY (SELECT * FROM read_parquet($1)) TO $2 (FORMAT csv, HEADER false)", {parquet, csv});
  }
  uint64_t pq = fs::file_size(parquet);

  double t0 = now();
  std::cout.setstate(std::ios::failbit);  // compress's own report
  ToKz9Result r = to_kz9(parquet, archive, row_group);
  std::cout.clear();
  double t_to = now() - t0;
  uint64_t xz = kz9_bench::xz_size(csv);
  std::printf("rows %s, Parquet (DuckDB, zstd) %s B\n", base::group(rows).c_str(), base::group_u(pq).c_str());
  std::printf("  parquet_bridge to : %s B = %.3fx the Parquet  (%.1fs)\n", base::group_u(r.kz9).c_str(),
              double(r.kz9) / pq, t_to);
  std::printf("  xz -9 -T1 of CSV  : %s B = %.3fx the Parquet\n", base::group_u(xz).c_str(), double(xz) / pq);

  // One row group in twenty: the time span of 1/20 of the rows, aligned to a group.
  long long span = rows / 20 / row_group * row_group;
  if (span == 0) span = row_group;
  long long lo = 1700000000000LL + 37LL * (rows / 2 / row_group * row_group + 30);
  long long hi = lo + 37LL * (span - 2);
  t0 = now();
  SqlResult q = run_sql(archive, "SELECT c0, c2 WHERE c0 BETWEEN " + std::to_string(lo) + " AND " +
                                     std::to_string(hi));
  double t_sql = now() - t0;
  const auto& st = q.scan.stats;
  std::printf("  kz9_sql 1/20 range: %s rows, groups %lld/%lld, read %s of %s B = %.2f%%  (%.2fs)\n",
              base::group(st.at("matched").as_int()).c_str(), (long long)st.at("groups_scanned").as_int(),
              (long long)st.at("total_groups").as_int(), base::group(st.at("file_bytes_read").as_int()).c_str(),
              base::group(st.at("file_size").as_int()).c_str(),
              100.0 * st.at("file_bytes_read").as_int() / st.at("file_size").as_int(), t_sql);

  const std::string agg = "SELECT symbol, count(*), round(avg(price), 4), sum(qty) FROM ";
  std::vector<std::vector<std::optional<std::string>>> a, b;
  double t_attach, t_duck;
  {
    DuckSession s;
    t0 = now();
    ReadOptions o;
    o.names = {"ts", "symbol", "price", "qty", "side", "venue", "order_id"};
    o.columns = std::vector<ColumnRef>{std::string("symbol"), std::string("price"), std::string("qty")};
    attach_kz9(s.con(), "t", archive, o);
    a = s.rows(agg + "t GROUP BY symbol ORDER BY symbol");
    t_attach = now() - t0;
    t0 = now();
    b = s.rows(agg + "read_parquet($1) GROUP BY symbol ORDER BY symbol", {parquet});
    t_duck = now() - t0;
  }
  std::printf("  kz9_duckdb aggregate (attach + query): %.2fs; DuckDB on Parquet: %.2fs  (%.1fx)  same result: %s\n",
              t_attach, t_duck, t_attach / t_duck, a == b ? "yes" : "NO");

  t0 = now();
  Table t = to_arrow(archive);
  double t_arrow = now() - t0;
  t0 = now();
  uint64_t ipc = write_ipc(archive, dir + "/trades.arrow");
  double t_ipc = now() - t0;
  std::printf("  write_ipc %.2fs vs to_arrow %.2fs  (%.2fx; %s B written, %s rows)\n", t_ipc, t_arrow,
              t_ipc / t_arrow, base::group_u(ipc).c_str(), base::group(t.num_rows()).c_str());
  fs::remove_all(dir);
  return 0;
}
