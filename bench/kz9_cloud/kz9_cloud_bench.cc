// Benchmark of the object store on generated inputs shaped like real
// files: a typed CSV table, NDJSON events and application logs.
//
//   kz9_cloud_bench [MB]      (CSV size in MB, default 100; NDJSON and
//                              logs are a third of it each)
//
// Per input: put time and stored size against `xz -9 -T1` (size and time),
// the first get (a full decode) against a cached ranged get; for the CSV
// an SQL query that admits one row group in twenty: bytes_read against
// total_block_bytes, and its time against the full decode.
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>

#include "bench/common/bench_util.h"
#include "core/files.h"
#include "core/program.h"
#include "services/kz9_cloud/cloud_sql.h"
#include "services/kz9_cloud/cloud_store.h"

namespace {

std::string make_csv(size_t bytes, uint64_t* rows) {
  std::mt19937_64 rng(1);
  const char* cats[] = {"books", "games", "garden", "kitchen", "music", "sports", "tools", "toys"};
  std::string s = "id,ts,category,price,qty,status\n";
  uint64_t id = 0, ts = 1700000000;
  while (s.size() < bytes) {
    ++id;
    ts += rng() % 5;
    s += std::to_string(id) + "," + std::to_string(ts) + "," + cats[rng() % 8] + "," + std::to_string(rng() % 50000 / 100) +
         "." + std::to_string(10 + rng() % 90) + "," + std::to_string(1 + rng() % 9) + "," +
         (rng() % 10 ? "200" : "404") + "\n";
  }
  *rows = id;
  return s;
}

std::string make_ndjson(size_t bytes) {
  std::mt19937_64 rng(2);
  std::string s;
  uint64_t i = 0;
  while (s.size() < bytes) {
    ++i;
    s += "{\"id\": " + std::to_string(i) + ", \"user\": \"user" + std::to_string(rng() % 5000) +
         "\", \"event\": \"" + (rng() % 3 ? "click" : "view") + "\", \"ms\": " + std::to_string(rng() % 2000) +
         ", \"ok\": " + (rng() % 20 ? "true" : "false") + "}\n";
  }
  return s;
}

std::string make_logs(size_t bytes) {
  std::mt19937_64 rng(3);
  std::string s;
  uint64_t t = 0;
  while (s.size() < bytes) {
    t += rng() % 3;
    char line[256];
    std::snprintf(line, sizeof line, "2024-03-%02d %02d:%02d:%02d INFO [worker-%d] GET /api/v1/items/%u -> %d in %u ms\n",
                  static_cast<int>(1 + t / 86400 % 28), static_cast<int>(t / 3600 % 24), static_cast<int>(t / 60 % 60),
                  static_cast<int>(t % 60), static_cast<int>(rng() % 8), static_cast<unsigned>(rng() % 100000),
                  rng() % 10 ? 200 : 500, static_cast<unsigned>(rng() % 900));
    s += line;
  }
  return s;
}

struct Figures {
  double put_s, xz_s, first_get_s, cached_get_s;
  uint64_t stored, xz;
};

Figures measure(kz9_cloud::CloudStore& store, const std::string& key, const std::string& data, const std::string& dir) {
  Figures f{};
  std::string path = dir + "/" + key;
  base::write_file(path, data);
  double t = kz9_bench::now();
  f.xz = kz9_bench::xz_size(path);
  f.xz_s = kz9_bench::now() - t;
  t = kz9_bench::now();
  base::Json rec = store.put(key, data);
  f.put_s = kz9_bench::now() - t;
  f.stored = rec["compressed_bytes"].get<uint64_t>();
  t = kz9_bench::now();
  auto obj = store.get_object(key);
  f.first_get_s = kz9_bench::now() - t;
  if (!obj || obj->bytes() != data) {
    std::fprintf(stderr, "MISMATCH on %s\n", key.c_str());
    std::exit(1);
  }
  t = kz9_bench::now();
  auto again = store.get_object(key);
  std::string range = again->read(again->size / 2, 8u << 20);
  f.cached_get_s = kz9_bench::now() - t;
  std::fprintf(stderr,
               "%-10s %8.1f MB  put %7.2f s  stored %11llu B  xz -9 %11llu B (%6.2f s)  size/xz %.3f  "
               "first get %6.3f s  cached 8 MiB range %8.5f s (%.0fx)\n",
               key.c_str(), static_cast<double>(data.size()) / 1e6, f.put_s,
               static_cast<unsigned long long>(f.stored), static_cast<unsigned long long>(f.xz), f.xz_s,
               f.xz ? static_cast<double>(f.stored) / static_cast<double>(f.xz) : 0.0, f.first_get_s, f.cached_get_s,
               f.first_get_s / std::max(f.cached_get_s, 1e-9));
  return f;
}

}  // namespace

int main(int argc, char** argv) {
  if (auto status = base::answer_usage(argc, argv, 0, "usage: kz9_cloud_bench [MB]\n")) return *status;
  double mb = argc > 1 ? std::atof(argv[1]) : 100.0;
  auto bytes = static_cast<size_t>(mb * 1e6);
  base::TempDir dir("kz9cloud_bench");
  kz9_cloud::CloudStore store(dir.path() + "/root");
  std::fprintf(stderr, "encode memory %llu MiB, decode cache %llu MiB, reader cache %llu MiB\n",
               static_cast<unsigned long long>(store.encode_memory() >> 20),
               static_cast<unsigned long long>(store.decode_cache_bytes() >> 20),
               static_cast<unsigned long long>(store.reader_cache_bytes() >> 20));
  uint64_t rows = 0;
  std::string csv = make_csv(bytes, &rows);
  Figures fc = measure(store, "table.csv", csv, dir.path());
  csv.clear();
  measure(store, "events.ndjson", make_ndjson(bytes / 3), dir.path());
  measure(store, "app.log", make_logs(bytes / 3), dir.path());

  // One row group in twenty: ids are increasing, so a twentieth of the id
  // range is a twentieth of the groups.
  uint64_t lo = rows / 2, hi = lo + rows / 20;
  std::string sql = "SELECT id, price FROM table.csv WHERE id BETWEEN " + std::to_string(lo) + " AND " + std::to_string(hi);
  run_sql(store, sql, 1);  // opens and caches the reader
  double t = kz9_bench::now();
  kz9_cloud::SqlResult r = run_sql(store, sql, 1);
  double q = kz9_bench::now() - t;
  auto stat = [&](const char* n) { return static_cast<double>(r.stats.at(n).as_int()); };
  std::fprintf(stderr, "sql 1/20 of ids: bytes_read/total_block_bytes %.2f %%  groups %g of %g  time %.3f s vs full decode %.3f s (%.1fx)\n",
               100.0 * stat("bytes_read") / stat("total_block_bytes"), stat("groups_scanned"), stat("total_groups"), q,
               fc.first_get_s, fc.first_get_s / q);
  return 0;
}
