// Benchmark of the queryable table codec on generated typed tables:
//   qcsv_bench [MB] [workdir]
// 1. size: the packed "qcolumnar" stream set (blocks stored, the rest xz -9)
//    against `xz -9 -T1` of the same file, and encode time with the pool
//    and with one worker;
// 2. queries: a selective range, an integer point equality and a text
//    equality (with and without bloom filters): rows, groups scanned and
//    block bytes read against all block bytes;
// 3. streaming memory: peak RSS of encode_streaming beyond the streams it
//    returns, for the table and for one ten times larger.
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
#include "codecs/qcsv/queryable_columnar.h"
#include "container/pack.h"
#include "core/files.h"
#include "core/program.h"

namespace {

using kz9_bench::cpu_seconds;
using kz9_bench::now;
using kz9_bench::xz_size;
using qcsv_codec::QueryableColumnar;

// A sales-ledger-like table: id (increasing int), ISO date, customer id
// (int), amount (decimal), quantity (int), country (text, few values),
// status (text), product code (text), comment (free text, often empty).
// With `verbatim_pct` > 0, that share of the records (evenly spread) carry
// a comment with an unquoted comma, as a careless exporter writes it: one
// field too many, so the codec keeps those records verbatim. The other
// cells are the same as without.
uint64_t generate(const std::string& path, uint64_t target_bytes, unsigned verbatim_pct = 0) {
  std::ofstream out(path, std::ios::binary);
  std::mt19937_64 rng(42);
  const char* countries[] = {"DE", "FR", "US", "GB", "NL", "SE", "PL", "ES", "IT", "JP", "BR", "IN"};
  const char* statuses[] = {"shipped", "pending", "cancelled", "returned", "delivered"};
  const char* words[] = {"gift", "urgent", "fragile", "repeat customer", "call first", "\"left, at door\""};
  std::string buf = "id,date,customer,amount,qty,country,status,product,comment\n";
  uint64_t rows = 0, written = 0;
  int day = 0, sec = 0;
  while (written < target_bytes) {
    sec += static_cast<int>(rng() % 40);
    if (sec >= 86400) sec -= 86400, ++day;
    char date[32];
    std::snprintf(date, sizeof date, "2024-%02d-%02dT%02d:%02d:%02d", 1 + (day / 28) % 12, 1 + day % 28, sec / 3600,
                  (sec / 60) % 60, sec % 60);
    uint64_t cust = 100000 + (rng() % 50000);
    double amount = static_cast<double>(rng() % 100000) / 100.0;
    char amt[32];
    std::snprintf(amt, sizeof amt, "%.2f", amount);
    buf += std::to_string(rows + 1);
    buf += ',';
    buf += date;
    buf += ',' + std::to_string(cust) + ',' + amt + ',' + std::to_string(1 + rng() % 9) + ',';
    buf += countries[rng() % 12];
    buf += ',';
    buf += statuses[(rng() % 10) < 6 ? 0 : rng() % 5];
    buf += ",P-" + std::to_string(1000 + rng() % 2000) + ',';
    if (rng() % 4 == 0) buf += words[rng() % 6];
    if (verbatim_pct > 0 && rows % (100 / verbatim_pct) == 7 % (100 / verbatim_pct)) buf += "left at door, no answer";
    buf += '\n';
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

// Peak RSS growth (KiB) of encode_streaming in a fresh process beyond the
// streams it returns, and the streams' total size.
std::pair<long long, long long> streaming_memory(const std::string& path) {
  return kz9_bench::encode_memory([&] { return QueryableColumnar().encode_streaming(path, std::nullopt).streams; });
}

// Runs a query (best CPU time of three runs) and prints its figures.
template <typename Query>
void print_query(const char* label, Query query) {
  kz9::QueryResult r;
  double best = 1e300;
  for (int k = 0; k < 3; ++k) {
    double c0 = cpu_seconds();
    r = query();
    best = std::min(best, cpu_seconds() - c0);
  }
  auto i = [&](const char* k) { return static_cast<long long>(r.stats.at(k).as_int()); };
  std::printf("  %-34s matched %8lld  groups %4lld/%-4lld  bytes %10lld / %-10lld (%.2f%%)  cpu %.3fs\n", label,
              i("matched"), i("groups_scanned"), i("total_groups"), i("bytes_read"), i("total_block_bytes"),
              100.0 * static_cast<double>(i("bytes_read")) / static_cast<double>(std::max(1LL, i("total_block_bytes"))),
              best);
}

}  // namespace

int main(int argc, char** argv) {
  if (auto status = base::answer_usage(argc, argv, 0, "usage: qcsv_bench [MB] [WORKDIR] [VERBATIM_PERCENT]\n"))
    return *status;
  uint64_t mb = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 40;
  base::TempDir tmp("qcsv_bench");
  std::string dir = argc > 2 ? argv[2] : tmp.path();
  const unsigned verbatim_pct = argc > 3 ? static_cast<unsigned>(std::strtoul(argv[3], nullptr, 10)) : 0;
  if (verbatim_pct > 50) {
    std::fprintf(stderr, "VERBATIM_PERCENT is at most 50\n");
    return 2;
  }
  std::string path = dir + "/ledger.csv";
  uint64_t rows = generate(path, mb << 20, verbatim_pct);
  uint64_t size = base::file_size(path);
  std::printf("table: %llu rows, %llu bytes, %u%% of the records with one field too many\n",
              (unsigned long long)rows, (unsigned long long)size, verbatim_pct);

  // Streaming memory first, in fresh child processes: the table and one
  // ten times larger.
  std::string big = dir + "/ledger10.csv";
  generate(big, (mb * 10) << 20);
  auto [m1, s1] = streaming_memory(path);
  auto [m10, s10] = streaming_memory(big);
  std::printf("streaming: peak RSS beyond the streams: %lld KiB (x1, streams %lld B), %lld KiB (x10, streams %lld B)\n",
              m1, s1, m10, s10);

  // 1. size and encode time
  QueryableColumnar codec;
  double t0 = now(), c0 = cpu_seconds();
  auto enc = codec.encode(path);
  double t_pool = now() - t0, c_pool = cpu_seconds() - c0;
  setenv("KZ9_ENCODE_WORKERS", "1", 1);
  t0 = now();
  c0 = cpu_seconds();
  auto enc1 = codec.encode(path);
  double t_one = now() - t0, c_one = cpu_seconds() - c0;
  unsetenv("KZ9_ENCODE_WORKERS");
  kz9::Packed packed = kz9::pack(enc.streams, 9, kz9::B_XZ, codec.stored_streams);
  uint64_t xz = xz_size(path);
  std::printf("size: qcolumnar %llu (%.2f%%)  xz -9 -T1 %llu (%.2f%%)  qcolumnar/xz %.3f\n",
              (unsigned long long)packed.blob.size(), 100.0 * packed.blob.size() / size, (unsigned long long)xz,
              100.0 * xz / size, static_cast<double>(packed.blob.size()) / static_cast<double>(xz));
  for (const auto& [name, sz] : packed.sizes)
    std::printf("  stream %-8s raw %10llu packed %10llu\n", name.c_str(), (unsigned long long)sz.first,
                (unsigned long long)sz.second);
  std::printf("encode: pool %.2fs wall %.2fs cpu (%.1f MB/s); one worker %.2fs wall %.2fs cpu (%.1f MB/s); identical: %s\n",
              t_pool, c_pool, size / 1e6 / t_pool, t_one, c_one, size / 1e6 / t_one,
              enc.streams == enc1.streams ? "yes" : "NO");
  t0 = now();
  auto dec = QueryableColumnar().decode(enc.streams);
  std::printf("decode: %.2fs (%.1f MB/s), exact: %s\n", now() - t0, size / 1e6 / (now() - t0),
              dec == base::read_file(path) ? "yes" : "NO");

  // 2. queries
  std::printf("queries:\n");
  kz9::Predicates range = {{0, kz9::Predicate::range(static_cast<int64_t>(rows / 2), static_cast<int64_t>(rows / 2 + rows / 1000))}};
  print_query("range id (0.1% of rows)",
              [&] { return codec.query(enc.streams, range, std::vector<int64_t>{0, 3}); });
  print_query("equality customer=123456",
              [&] { return codec.query(enc.streams, {{2, kz9::Predicate::eq("123456")}}, std::vector<int64_t>{0, 2}); });
  print_query("equality product=P-2999 (no bloom)",
              [&] { return codec.query(enc.streams, {{7, kz9::Predicate::eq("P-2999")}}, std::vector<int64_t>{0}); });
  print_query("equality product=P-9999 (no bloom)",
              [&] { return codec.query(enc.streams, {{7, kz9::Predicate::eq("P-9999")}}, std::vector<int64_t>{0}); });
  print_query("equality status=returned (full scan)",
              [&] { return codec.query(enc.streams, {{6, kz9::Predicate::eq("returned")}}, std::vector<int64_t>{0}); });
  QueryableColumnar bloomed(",", std::nullopt, true);
  auto encb = bloomed.encode(path);
  print_query("equality product=P-9999 (bloom)",
              [&] { return bloomed.query(encb.streams, {{7, kz9::Predicate::eq("P-9999")}}, std::vector<int64_t>{0}); });
  std::printf("  bloom stream: %llu bytes\n", (unsigned long long)encb.streams.at("bloom").size());

  std::remove(big.c_str());
  if (argc <= 2) std::remove(path.c_str());
  return 0;
}
