// Benchmark of the multi-template queryable NDJSON codec ("qjson2") on a
// generated stream of mixed event shapes:
//   qndjson_multi_bench [MB] [workdir]
// 1. encode and decode throughput of "qjson2" and exactness of the decode
//    (the program exits 1 when the round trip is not exact);
// 2. size: the packed "qjson2" stream set (template blocks stored, the
//    rest xz -9) against `xz -9 -T1` of the file and against the packed
//    single-template "qjson" stream set;
// 3. the template listing and one range query inside one template, with
//    the blocks and block bytes it read against the template's totals.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <string>

#include "bench/common/bench_util.h"
#include "codecs/qndjson_multi/multi_template_json.h"
#include "container/pack.h"
#include "container/registry.h"
#include "core/files.h"
#include "core/program.h"

namespace {

using kz9_bench::now;
using kz9_bench::xz_size;
using qndjson_multi_codec::MultiTemplateJSON;

// An event stream of a service: request records (the commonest shape),
// with auth, billing, job and metrics events of their own shapes, a few
// error records with a nested object and an array, now and then a field
// too many (a shape too rare to be kept) and a free-text line.
uint64_t generate(const std::string& path, uint64_t target_bytes) {
  std::ofstream out(path, std::ios::binary);
  std::mt19937_64 rng(11);
  const char* routes[] = {"/api/v1/login", "/api/v1/items", "/api/v2/search", "/api/v1/cart", "/healthz"};
  const char* levels[] = {"info", "info", "info", "debug", "warn", "error"};
  const char* methods[] = {"card", "paypal", "invoice"};
  const char* jobs[] = {"reindex", "backup", "thumbnail", "digest"};
  const int statuses[] = {200, 200, 200, 201, 204, 304, 400, 404, 500};
  uint64_t ts = 1717000000000ull, rows = 0, written = 0;
  std::string buf;
  char num[64];
  while (written < target_bytes) {
    ts += rng() % 200;
    std::string t = std::to_string(ts);
    uint64_t kind = rng() % 100;
    if (kind < 45) {
      std::snprintf(num, sizeof num, "%.2f", static_cast<double>(rng() % 500000) / 100.0);
      buf += "{\"ts\": " + t + ", \"level\": \"" + levels[rng() % 6] + "\", \"route\": \"" + routes[rng() % 5] +
             "\", \"status\": " + std::to_string(statuses[rng() % 9]) + ", \"ms\": " + num +
             ", \"user\": " + std::to_string(1000 + rng() % 90000) + "}";
    } else if (kind < 60) {
      buf += "{\"ts\": " + t + ", \"event\": \"auth\", \"user\": " + std::to_string(1000 + rng() % 90000) +
             ", \"ok\": " + (rng() % 10 ? "true" : "false") + ", \"ip\": \"10." + std::to_string(rng() % 256) + "." +
             std::to_string(rng() % 256) + "." + std::to_string(rng() % 256) + "\"}";
    } else if (kind < 72) {
      std::snprintf(num, sizeof num, "%.2f", static_cast<double>(rng() % 100000) / 100.0);
      buf += "{\"ts\": " + t + ", \"event\": \"charge\", \"order\": \"o-" + std::to_string(rng() % 10000000) +
             "\", \"amount\": " + num + ", \"currency\": \"EUR\", \"method\": \"" + methods[rng() % 3] + "\"}";
    } else if (kind < 82) {
      buf += "{\"job\": \"" + std::string(jobs[rng() % 4]) + "\", \"started\": " + t + ", \"took_ms\": " +
             std::to_string(rng() % 60000) + ", \"items\": " + std::to_string(rng() % 5000) + "}";
    } else if (kind < 94) {
      buf += "{\"metric\": \"cpu\", \"host\": \"node-" + std::to_string(rng() % 64) + "\", \"ts\": " + t +
             ", \"value\": " + std::to_string(rng() % 100) + "." + std::to_string(rng() % 10) + "}";
    } else if (kind < 98) {
      buf += "{\"ts\": " + t + ", \"level\": \"error\", \"err\": {\"code\": " + std::to_string(rng() % 50) +
             ", \"msg\": \"upstream timeout after " + std::to_string(rng() % 30) + "s\"}, \"retry\": [" +
             std::to_string(rng() % 3) + ", " + std::to_string(rng() % 3) + "]}";
    } else if (kind < 99) {
      buf += "{\"ts\": " + t + ", \"x" + std::to_string(rng() % 5000) + "\": " + std::to_string(rng() % 1000) + "}";
    } else {
      buf += "-- rotated segment " + std::to_string(rng() % 1000) + " at " + t;
    }
    buf += "\n";
    ++rows;
    if (buf.size() > (1 << 20)) {
      out << buf;
      written += buf.size();
      buf.clear();
    }
  }
  out << buf;
  return rows;
}

}  // namespace

int main(int argc, char** argv) {
  if (auto status = base::answer_usage(argc, argv, 0, "usage: qndjson_multi_bench [MB] [WORKDIR]\n")) return *status;
  uint64_t mb = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 40;
  std::string dir = argc > 2 ? argv[2] : base::temp_dir();
  std::string path = dir + "/qndjson_multi_bench.ndjson";
  uint64_t rows = generate(path, mb << 20);
  uint64_t size = base::file_size(path);
  std::printf("input: %llu lines, %llu bytes\n", (unsigned long long)rows, (unsigned long long)size);

  kz9::CodecPtr codec = kz9::make_codec("qjson2");
  double t0 = now();
  kz9::EncodeResult enc = codec->encode(path);
  double t_enc = now() - t0;
  std::printf("qjson2 encode: %.2fs (%.1f MB/s)  stats %s\n", t_enc, size / 1e6 / t_enc, base::repr(enc.stats).c_str());
  t0 = now();
  base::Bytes dec = kz9::make_codec("qjson2")->decode(enc.streams);
  double t_dec = now() - t0;
  bool exact = dec == *enc.raw && dec == base::read_file(path);
  std::printf("qjson2 decode: %.2fs (%.1f MB/s)  exact: %s\n", t_dec, size / 1e6 / t_dec, exact ? "yes" : "NO");
  base::Bytes().swap(dec);

  kz9::Packed packed = kz9::pack(enc.streams, 9, kz9::B_XZ, codec->stored_streams);
  uint64_t xz = xz_size(path);
  kz9::CodecPtr single = kz9::make_codec("qjson");
  t0 = now();
  kz9::EncodeResult senc = single->encode(path);
  std::printf("qjson encode: %.2fs (%.1f MB/s)\n", now() - t0, size / 1e6 / (now() - t0));
  kz9::Packed spacked = kz9::pack(senc.streams, 9, kz9::B_XZ, single->stored_streams);
  auto pct = [&](uint64_t n) { return 100.0 * static_cast<double>(n) / static_cast<double>(size); };
  std::printf("size: qjson2 %llu (%.2f%%)  qjson %llu (%.2f%%, %lld of %llu lines verbatim)  xz -9 -T1 %llu (%.2f%%)\n",
              (unsigned long long)packed.blob.size(), pct(packed.blob.size()), (unsigned long long)spacked.blob.size(),
              pct(spacked.blob.size()), (long long)senc.stats.at("verbatim").as_int(), (unsigned long long)rows,
              (unsigned long long)xz, pct(xz));
  std::printf("ratio: qjson2/xz %.3f  qjson2/qjson %.3f\n", static_cast<double>(packed.blob.size()) / xz,
              static_cast<double>(packed.blob.size()) / spacked.blob.size());

  MultiTemplateJSON q;
  auto listed = q.templates(enc.streams);
  for (const auto& t : listed) {
    std::string fields;
    for (const auto& f : t.fields) fields += (fields.empty() ? "" : ",") + f;
    std::printf("  template %llu: %llu rows [%s]\n", (unsigned long long)t.index, (unsigned long long)t.rows,
                fields.c_str());
  }
  // The first 1% of the time range within the request template (0).
  t0 = now();
  kz9::QueryResult r =
      q.query(enc.streams, 0, {{0, kz9::Predicate::range(1717000000000ll, 1717000000000ll + 5000000ll)}},
              std::vector<int64_t>{0, 3});
  std::printf("query t0 ts range: %.3fs %s\n", now() - t0, base::repr(r.stats).c_str());
  return exact ? 0 : 1;
}
