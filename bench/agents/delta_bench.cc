// delta_kz9_bench DIR [MEGABYTES] [FILES]: generates a Delta table of
// zstd Parquet files written by DuckDB (event rows shaped like an
// application's click and order stream: ids, time stamps, user and
// session keys, countries, URLs, amounts, statuses, some nulls), tiers it
// with the agent and prints the archive bytes against the Parquet bytes,
// the wall time and the peak resident memory against the in-memory size
// of the largest file's table.
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <string>

#include "agents/delta_kz9/delta_kz9.h"
#include "bridges/duckdb_session.h"
#include "bridges/parquet_bridge.h"
#include "core/files.h"
#include "core/program.h"
#include "core/text.h"

namespace fs = std::filesystem;

int main(int argc, char** argv) {
  const char* usage = "usage: delta_kz9_bench DIR [MEGABYTES=64] [FILES=4]\n";
  if (auto status = base::answer_usage(argc, argv, 1, usage)) return *status;
  const std::string root = std::string(argv[1]) + "/table";
  const double megabytes = argc > 2 ? std::stod(argv[2]) : 64;
  const int files = argc > 3 ? std::stoi(argv[3]) : 4;
  fs::remove_all(root);
  fs::create_directories(root + "/_delta_log");
  // About 10 bytes of zstd Parquet per row for these columns.
  const int64_t rows = static_cast<int64_t>(megabytes * 1e6 / files / 10);
  std::string commit = "{\"protocol\":{\"minReaderVersion\":1,\"minWriterVersion\":2}}\n";
  kz9_bridges::DuckSession s;
  uint64_t parquet_bytes = 0, largest = 0;
  for (int f = 0; f < files; ++f) {
    std::string rel = "day=2024-05-" + std::to_string(10 + f) + "/part-0000" + std::to_string(f) + ".zstd.parquet";
    fs::create_directories(fs::path(root + "/" + rel).parent_path());
    std::string seed = std::to_string(f * 1000003);
    s.exec("COPY (SELECT i + " + seed + " AS event_id, "
           "TIMESTAMP '2024-05-10 00:00:00' + INTERVAL (i * 37 % 86400000) MILLISECOND AS event_time, "
           "(hash(i // 7 + " + seed + ") % 200000)::BIGINT AS user_id, "
           "md5((i // 23)::VARCHAR)[1:16] AS session_id, "
           "['US','DE','FR','GB','IN','BR','JP','CA','ES','IT'][(1 + hash(i // 3) % 10)::BIGINT] AS country, "
           "['view','click','add_to_cart','checkout','purchase'][(1 + (hash(i) % 100 // 25 + i % 2) % 5)::BIGINT] AS event_type, "
           "'https://shop.example.com/p/' || (hash(i // 5) % 5000)::VARCHAR || '?ref=' || "
           "['home','search','mail','ad'][(1 + i % 4)::BIGINT] AS url, "
           "CASE WHEN i % 9 = 0 THEN round((hash(i) % 100000) / 100.0, 2) ELSE NULL END AS amount, "
           "CASE WHEN i % 97 = 0 THEN 'error' ELSE 'ok' END AS status, "
           "(hash(i) % 1500)::INTEGER AS latency_ms "
           "FROM range(" + std::to_string(rows) + ") r(i)) TO $1 (FORMAT parquet, COMPRESSION zstd)",
           {root + "/" + rel});
    uint64_t n = base::file_size(root + "/" + rel);
    parquet_bytes += n;
    largest = std::max(largest, n);
    commit += "{\"add\":{\"path\":\"" + rel + "\",\"size\":" + std::to_string(n) + ",\"dataChange\":true}}\n";
  }
  base::write_file(root + "/_delta_log/00000000000000000000.json", commit);

  auto t0 = std::chrono::steady_clock::now();
  delta_kz9::TierOptions o;
  o.log = [](const std::string&) {};
  auto recs = delta_kz9::tier_table(root, o);
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  uint64_t kz9_bytes = 0, sidecars = 0;
  for (const auto& r : recs) {
    kz9_bytes += r["kz9_bytes"].get<uint64_t>();
    sidecars += base::file_size(r["kz9_path"].get<std::string>() + ".schema.json");
  }
  struct rusage ru {};
  ::getrusage(RUSAGE_SELF, &ru);
  std::printf("files %d  rows/file %lld  parquet(zstd) %s bytes (largest %s)\n", files, static_cast<long long>(rows),
              base::group_u(parquet_bytes).c_str(), base::group_u(largest).c_str());
  std::printf("archives %s bytes + sidecars %s bytes  ratio archive/parquet %.3f\n", base::group_u(kz9_bytes).c_str(),
              base::group_u(sidecars).c_str(), static_cast<double>(kz9_bytes + sidecars) / parquet_bytes);
  std::printf("tier wall %.1f s (%.1f MB/s of Parquet)  peak RSS %ld MB\n", secs, parquet_bytes / 1e6 / secs,
              ru.ru_maxrss / 1024);
  return recs.size() == static_cast<size_t>(files) ? 0 : 1;
}
