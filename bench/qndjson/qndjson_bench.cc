// Benchmark of the queryable NDJSON codec on generated event records:
//   qndjson_bench [MB] [workdir]
// 1. encode throughput of the in-memory writer with the worker pool and
//    with KZ9_ENCODE_WORKERS=1 (the outputs must be identical), decode
//    throughput and exactness;
// 2. size: the packed "qjson" stream set (blocks stored, the rest xz -9)
//    against `xz -9 -T1` of the file and against the packed "json" stream
//    set when that codec is linked;
// 3. queries: a selective time range and a point equality, with blocks and
//    block bytes read against the totals;
// 4. streaming writer: peak RSS beyond the streams it returns, for the
//    input and for one ten times larger.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <string>

#include "bench/common/bench_util.h"
#include "codecs/qndjson/queryable_json.h"
#include "container/pack.h"
#include "container/registry.h"
#include "core/files.h"
#include "core/program.h"

namespace {

using kz9_bench::cpu_seconds;
using kz9_bench::now;
using kz9_bench::xz_size;
using qndjson_codec::QueryableJSON;

// Web-service event records: increasing epoch-millisecond time stamp,
// level, service, route, status, latency, user id, bytes, region, a flag,
// a tag array and a nested client object. About 1 in 60 lines carries an
// extra field or a different shape and stays verbatim.
uint64_t generate(const std::string& path, uint64_t target_bytes, uint64_t* first_ts, uint64_t* last_ts) {
  std::ofstream out(path, std::ios::binary);
  std::mt19937_64 rng(7);
  const char* levels[] = {"info", "info", "info", "info", "debug", "warn", "error"};
  const char* services[] = {"auth", "billing", "search", "cart", "profile", "gateway"};
  const char* routes[] = {"/api/v1/login", "/api/v1/items", "/api/v1/items/{id}", "/api/v2/search",
                          "/api/v1/cart", "/api/v1/checkout", "/healthz"};
  const char* regions[] = {"eu-west-1", "eu-central-1", "us-east-1", "us-west-2", "ap-south-1"};
  const char* agents[] = {"Mozilla/5.0 (X11; Linux x86_64)", "Mozilla/5.0 (Macintosh; Intel Mac OS X 14_2)",
                          "okhttp/4.12.0", "curl/8.5.0", "python-requests/2.31"};
  const int statuses[] = {200, 200, 200, 200, 200, 201, 204, 304, 400, 401, 404, 500, 503};
  uint64_t ts = 1717000000000ull, rows = 0, written = 0;
  *first_ts = ts;
  std::string buf;
  char num[64];
  while (written < target_bytes) {
    ts += rng() % 250;
    int status = statuses[rng() % 13];
    std::snprintf(num, sizeof num, "%.3f", static_cast<double>(rng() % 2000000) / 1000.0);
    buf += "{\"ts\": " + std::to_string(ts) + ", \"level\": \"" + levels[rng() % 7] + "\", \"service\": \"" +
           services[rng() % 6] + "\", \"route\": \"" + routes[rng() % 7] + "\", \"status\": " + std::to_string(status) +
           ", \"latency_ms\": " + num + ", \"user_id\": " + std::to_string(100000 + rng() % 900000) +
           ", \"bytes\": " + std::to_string(rng() % 65536) + ", \"region\": \"" + regions[rng() % 5] +
           "\", \"cached\": " + (rng() % 3 ? "false" : "true") + ", \"tags\": [";
    for (uint64_t t = 0, n = rng() % 4; t < n; ++t) buf += (t ? ", \"t" : "\"t") + std::to_string(rng() % 20) + "\"";
    buf += std::string("], \"client\": {\"agent\": \"") + agents[rng() % 5] + "\", \"ip\": \"10." +
           std::to_string(rng() % 256) + "." + std::to_string(rng() % 256) + "." + std::to_string(rng() % 256) + "\"}";
    if (rng() % 60 == 0) buf += ", \"error\": \"upstream timeout after " + std::to_string(rng() % 30) + "s\"";
    buf += "}\n";
    ++rows;
    if (buf.size() > (1 << 20)) {
      out << buf;
      written += buf.size();
      buf.clear();
    }
  }
  out << buf;
  *last_ts = ts;
  return rows;
}

// Peak RSS growth (KiB) of encode_streaming in a fresh process beyond the
// streams it returns, and the streams' total size.
std::pair<long long, long long> streaming_memory(const std::string& path) {
  return kz9_bench::encode_memory([&] { return QueryableJSON().encode_streaming(path, std::nullopt).streams; });
}

void print_query(const char* label, const kz9::QueryResult& r, double secs) {
  auto i = [&](const char* k) { return static_cast<long long>(r.stats.at(k).as_int()); };
  std::printf("  %-30s matched %8lld  groups %4lld/%-4lld  blocks %5lld  bytes %11lld / %-11lld (%.2f%%)  %.3fs\n",
              label, i("matched"), i("groups_scanned"), i("total_groups"), i("blocks_read"), i("bytes_read"),
              i("total_block_bytes"),
              100.0 * static_cast<double>(i("bytes_read")) / static_cast<double>(std::max(1LL, i("total_block_bytes"))),
              secs);
}

long long column_of(const std::vector<std::string>& names, const std::string& name) {
  auto it = std::find(names.begin(), names.end(), name);
  return it == names.end() ? -1 : it - names.begin();
}

}  // namespace

int main(int argc, char** argv) {
  if (auto status = base::answer_usage(argc, argv, 0, "usage: qndjson_bench [MB] [WORKDIR]\n")) return *status;
  uint64_t mb = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 100;
  base::TempDir tmp("qndjson_bench");
  std::string dir = argc > 2 ? argv[2] : tmp.path();
  std::string path = dir + "/events.ndjson";
  uint64_t ts0 = 0, ts1 = 0;
  uint64_t rows = generate(path, mb << 20, &ts0, &ts1);
  uint64_t size = base::file_size(path);
  std::printf("input: %llu lines, %llu bytes\n", (unsigned long long)rows, (unsigned long long)size);

  // 4 first, in fresh child processes: the input and one ten times larger.
  {
    std::string big = dir + "/events10.ndjson";
    uint64_t a, b;
    generate(big, (mb * 10) << 20, &a, &b);
    auto [m1, s1] = streaming_memory(path);
    auto [m10, s10] = streaming_memory(big);
    std::printf("streaming writer: peak RSS beyond the returned streams %lld KiB (x1, streams %lld B), "
                "%lld KiB (x10, streams %lld B)\n", m1, s1, m10, s10);
    std::remove(big.c_str());
  }

  // 1. throughput
  QueryableJSON codec;
  double t0 = now(), c0 = cpu_seconds();
  auto enc = codec.encode(path);
  double t_pool = now() - t0, c_pool = cpu_seconds() - c0;
  setenv("KZ9_ENCODE_WORKERS", "1", 1);
  t0 = now();
  c0 = cpu_seconds();
  auto enc1 = codec.encode(path);
  double t_one = now() - t0, c_one = cpu_seconds() - c0;
  unsetenv("KZ9_ENCODE_WORKERS");
  std::printf("encode: pool %.2fs wall %.2fs cpu (%.1f MB/s); one worker %.2fs wall %.2fs cpu (%.1f MB/s); identical: %s\n",
              t_pool, c_pool, size / 1e6 / t_pool, t_one, c_one, size / 1e6 / t_one,
              enc.streams == enc1.streams ? "yes" : "NO");
  std::printf("stats: %s\n", base::repr(enc.stats).c_str());
  t0 = now();
  auto dec = QueryableJSON().decode(enc.streams);
  double t_dec = now() - t0;
  std::printf("decode: %.2fs (%.1f MB/s), exact: %s\n", t_dec, size / 1e6 / t_dec,
              dec == base::read_file(path) ? "yes" : "NO");
  dec.clear();
  dec.shrink_to_fit();

  // 2. size
  kz9::Packed packed = kz9::pack(enc.streams, 9, kz9::B_XZ, codec.stored_streams);
  uint64_t xz = xz_size(path);
  std::printf("size: qjson %llu (%.2f%%)  xz -9 -T1 %llu (%.2f%%)  qjson/xz %.3f\n",
              (unsigned long long)packed.blob.size(), 100.0 * packed.blob.size() / size, (unsigned long long)xz,
              100.0 * xz / size, static_cast<double>(packed.blob.size()) / static_cast<double>(xz));
  for (const auto& [name, sz] : packed.sizes)
    std::printf("  stream %-9s raw %11llu packed %11llu\n", name.c_str(), (unsigned long long)sz.first,
                (unsigned long long)sz.second);
  if (!std::getenv("QJSON_BENCH_SKIP_JSON")) {
    try {
      kz9::CodecPtr json = kz9::make_codec("json");
      t0 = now();
      auto je = json->encode(path);
      kz9::Packed jp = kz9::pack(je.streams, 9, kz9::B_XZ, json->stored_streams);
      std::printf("size: json %llu (%.2f%%)  qjson/json %.3f  (json encode+pack %.1fs)\n",
                  (unsigned long long)jp.blob.size(), 100.0 * jp.blob.size() / size,
                  static_cast<double>(packed.blob.size()) / static_cast<double>(jp.blob.size()), now() - t0);
    } catch (const std::exception& e) {
      std::printf("size: json codec unavailable (%s)\n", e.what());
    }
  }

  // 3. queries
  std::vector<std::string> names = codec.field_names(enc.streams);
  long long c_ts = column_of(names, "ts"), c_user = column_of(names, "user_id"), c_route = column_of(names, "route"),
            c_lat = column_of(names, "latency_ms");
  std::printf("queries (columns ts=%lld user_id=%lld route=%lld latency_ms=%lld of %zu):\n", c_ts, c_user, c_route,
              c_lat, names.size());
  uint64_t span = ts1 - ts0, lo = ts0 + span / 2, hi = lo + span / 1000;
  t0 = now();
  auto r1 = codec.query(enc.streams, {{c_ts, kz9::Predicate::range(lo, hi)}}, std::vector<int64_t>{c_ts, c_route, c_lat});
  print_query("range ts (0.1% of the time)", r1, now() - t0);
  t0 = now();
  auto r2 = codec.query(enc.streams, {{c_user, kz9::Predicate::eq("123456")}}, std::vector<int64_t>{c_ts, c_user});
  print_query("equality user_id=123456", r2, now() - t0);
  if (!r1.rows.empty()) {
    std::string ts = r1.rows[r1.rows.size() / 2][0];
    t0 = now();
    auto rp = codec.query(enc.streams, {{c_ts, kz9::Predicate::eq(ts)}}, std::vector<int64_t>{c_ts, c_user, c_route});
    print_query(("equality ts=" + ts).c_str(), rp, now() - t0);
  }
  t0 = now();
  auto r3 = codec.query(enc.streams, {{c_ts, kz9::Predicate::range(lo, hi)}, {c_route, kz9::Predicate::eq("/healthz")}},
                        std::vector<int64_t>{c_ts});
  print_query("range ts + route=/healthz", r3, now() - t0);

  if (argc <= 2) std::remove(path.c_str());
  return 0;
}
