// Benchmark of the queryable table codec on generated tables shaped like
// real exports (bench/qcsv/real_shapes.h):
//   qcsv_shapes_bench [workdir]
// Inputs: wide incident and survey tables, the same with CR-only and CRLF
// line ends, a narrow sensor table of 1.2 million rows and an incident
// table three times as wide (114 columns, 20,000 rows). Per input: the packed "qcolumnar" archive (blocks stored, the small
// streams xz -9) against xz -9 -T1, zstd -19 and DuckDB's Parquet (zstd);
// block bytes read by a selective query (an id range and two projected
// columns) against all block bytes; the rows per row group the writer
// chose (rg) and the row groups; encode and decode MB/s.
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "bench/common/bench_util.h"
#include "bench/qcsv/peers.h"
#include "bench/qcsv/real_shapes.h"
#include "codecs/qcsv/queryable_columnar.h"
#include "container/pack.h"
#include "core/files.h"
#include "core/program.h"

namespace {

using kz9_bench::now;
using qcsv_codec::QueryableColumnar;

struct Input {
  std::string name;
  std::string text;
  int64_t id_lo, id_hi;  // a selective range on column 0
};

}  // namespace

int main(int argc, char** argv) {
  if (auto status = base::answer_usage(argc, argv, 0, "usage: qcsv_shapes_bench [WORKDIR]\n")) return *status;
  base::TempDir tmp("qcsv_shapes_bench");
  std::string dir = argc > 1 ? argv[1] : tmp.path();
  std::vector<Input> inputs = {
      {"incidents 1000 rows", kz9_bench::incident_table(1000, 1), 881000, 881004},
      {"incidents 5000 rows", kz9_bench::incident_table(5000, 2), 886000, 886010},
      {"survey 1500 rows", kz9_bench::survey_table(1500, 3), -1, -1},
      {"survey 4000 rows", kz9_bench::survey_table(4000, 4), -1, -1},
      {"incidents, CR line ends", kz9_bench::incident_table(3000, 5, "\r"), 881000, 881004},
      {"incidents, CRLF line ends", kz9_bench::incident_table(3000, 6, "\r\n"), 881000, 881004},
      {"sensor 1.2M rows", kz9_bench::sensor_table(1200000, 7), 1700600000, 1700600010},
      {"incidents wide x3", kz9_bench::side_by_side({kz9_bench::incident_table(20000, 8),
                                                      kz9_bench::incident_table(20000, 9),
                                                      kz9_bench::incident_table(20000, 10)}),
       900000, 900010},
  };
  std::printf("%-26s %9s %8s %8s %8s %8s %7s %7s %7s %9s %6s %5s %8s %8s\n", "input", "bytes", "kz9", "xz-9",
              "zstd-19", "parquet", "/xz", "/zstd", "/parq", "query%", "rg", "nrg", "enc MB/s", "dec MB/s");
  double sum_ratio = 0;
  for (const Input& in : inputs) {
    std::string path = dir + "/input.csv";
    base::write_file(path, in.text);
    QueryableColumnar codec;
    double t0 = now();
    auto enc = codec.encode(path);
    double t_enc = now() - t0;
    t0 = now();
    std::string dec = QueryableColumnar().decode(enc.streams);
    double t_dec = now() - t0;
    if (dec != in.text) std::printf("DECODE MISMATCH on %s\n", in.name.c_str());
    kz9::Packed packed = kz9::pack(enc.streams, 9, kz9::B_XZ, codec.stored_streams);
    uint64_t kz = packed.blob.size(), xz = kz9_bench::xz_size(path), zs = kz9_bench::zstd19_size(path),
             pq = kz9_bench::parquet_zstd_size(path, false);
    double query_pct = -1;
    if (in.id_lo >= 0 && enc.stats.at("columns").as_int() > 0) {
      auto r = codec.query(enc.streams, {{0, kz9::Predicate::range(in.id_lo, in.id_hi)}}, std::vector<int64_t>{0, 6});
      query_pct = 100.0 * static_cast<double>(r.stats.at("bytes_read").as_int()) /
                  static_cast<double>(std::max<int64_t>(1, r.stats.at("total_block_bytes").as_int()));
    }
    double mb = static_cast<double>(in.text.size()) / 1e6;
    sum_ratio += static_cast<double>(kz) / static_cast<double>(xz);
    kz9::MetaRecord m = codec._parse_meta(enc.streams.at("meta"));
    std::printf("%-26s %9zu %8llu %8llu %8llu %8llu %7.3f %7.3f %7.3f %8.2f%% %6llu %5llu %8.1f %8.1f\n",
                in.name.c_str(), in.text.size(), (unsigned long long)kz, (unsigned long long)xz,
                (unsigned long long)zs, (unsigned long long)pq, static_cast<double>(kz) / static_cast<double>(xz),
                static_cast<double>(kz) / static_cast<double>(zs),
                pq ? static_cast<double>(kz) / static_cast<double>(pq) : 0.0, query_pct, (unsigned long long)m.rg,
                (unsigned long long)m.nrg, mb / t_enc, mb / t_dec);
    std::remove(path.c_str());
  }
  std::printf("mean kz9/xz over the set: %.3f\n", sum_ratio / static_cast<double>(inputs.size()));
  return 0;
}
