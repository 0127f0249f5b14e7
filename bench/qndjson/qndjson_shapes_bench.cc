// Benchmark of the queryable NDJSON codec on generated inputs shaped like
// real files (bench/qcsv/real_shapes.h): event logs with optional keys,
// nested objects and long messages (many lines off the common shape), and
// regular records with long text values.
//   qndjson_shapes_bench [workdir]
// Per input: the packed "qjson" archive (blocks stored, the small streams
// xz -9) against xz -9 -T1, zstd -19 and DuckDB's Parquet (zstd); block
// bytes read by a selective range on the first column; encode and decode
// MB/s.
#include <cstdio>
#include <string>
#include <vector>

#include "bench/common/bench_util.h"
#include "bench/qcsv/peers.h"
#include "bench/qcsv/real_shapes.h"
#include "codecs/qndjson/queryable_json.h"
#include "container/pack.h"
#include "core/files.h"
#include "core/program.h"

namespace {

using kz9_bench::now;
using qndjson_codec::QueryableJSON;

struct Input {
  std::string name;
  std::string text;
  int64_t lo, hi;  // a selective range on column 0
};

}  // namespace

int main(int argc, char** argv) {
  if (auto status = base::answer_usage(argc, argv, 0, "usage: qndjson_shapes_bench [WORKDIR]\n")) return *status;
  base::TempDir tmp("qndjson_shapes_bench");
  std::string dir = argc > 1 ? argv[1] : tmp.path();
  std::vector<Input> inputs = {
      {"events, optional keys 5000", kz9_bench::mixed_ndjson(5000, 1), 1700000000000, 1700000020000},
      {"events, optional keys 20000", kz9_bench::mixed_ndjson(20000, 2), 1700000000000, 1700000020000},
      {"records, long text 3000", kz9_bench::record_ndjson(3000, 3), 5000, 5005},
  };
  std::printf("%-28s %9s %8s %8s %8s %8s %7s %7s %7s %9s %8s %8s\n", "input", "bytes", "kz9", "xz-9", "zstd-19",
              "parquet", "/xz", "/zstd", "/parq", "query%", "enc MB/s", "dec MB/s");
  double sum_ratio = 0;
  for (const Input& in : inputs) {
    std::string path = dir + "/input.ndjson";
    base::write_file(path, in.text);
    QueryableJSON codec;
    double t0 = now();
    auto enc = codec.encode(path);
    double t_enc = now() - t0;
    t0 = now();
    std::string dec = QueryableJSON().decode(enc.streams);
    double t_dec = now() - t0;
    if (dec != in.text) std::printf("DECODE MISMATCH on %s\n", in.name.c_str());
    kz9::Packed packed = kz9::pack(enc.streams, 9, kz9::B_XZ, codec.stored_streams);
    uint64_t kz = packed.blob.size(), xz = kz9_bench::xz_size(path), zs = kz9_bench::zstd19_size(path),
             pq = kz9_bench::parquet_zstd_size(path, true);
    auto r = codec.query(enc.streams, {{0, kz9::Predicate::range(in.lo, in.hi)}}, std::vector<int64_t>{0, 1});
    double query_pct = 100.0 * static_cast<double>(r.stats.at("bytes_read").as_int()) /
                       static_cast<double>(std::max<int64_t>(1, r.stats.at("total_block_bytes").as_int()));
    double mb = static_cast<double>(in.text.size()) / 1e6;
    sum_ratio += static_cast<double>(kz) / static_cast<double>(xz);
    std::printf("%-28s %9zu %8llu %8llu %8llu %8llu %7.3f %7.3f %7.3f %8.2f%% %8.1f %8.1f  (verbatim lines %lld)\n",
                in.name.c_str(), in.text.size(), (unsigned long long)kz, (unsigned long long)xz,
                (unsigned long long)zs, (unsigned long long)pq, static_cast<double>(kz) / static_cast<double>(xz),
                static_cast<double>(kz) / static_cast<double>(zs),
                pq ? static_cast<double>(kz) / static_cast<double>(pq) : 0.0, query_pct, mb / t_enc, mb / t_dec,
                static_cast<long long>(enc.stats.at("verbatim").as_int()));
    std::remove(path.c_str());
  }
  std::printf("mean kz9/xz over the set: %.3f\n", sum_ratio / static_cast<double>(inputs.size()));
  return 0;
}
