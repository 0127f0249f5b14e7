// Remote-query traffic benchmark: a generated table compressed into a
// qcolumnar archive, served by nginx on loopback, queried with the HTTP
// range reader. Reports, per query, the bytes fetched and the requests
// against the archive size, beside the positioned-read reader's figures.
//
//   readers_bench [--rows N] [--row-group R] [--keep DIR]
//
// Generated data lives in a temporary directory removed at the end (or
// in DIR with --keep).
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <random>
#include <string>

#include "container/compress_queryable.h"
#include "core/files.h"
#include "core/program.h"
#include "core/testing/test_http.h"
#include "core/text.h"
#include "readers/range_reader.h"
#include "readers/remote_reader.h"

namespace {

using Clock = std::chrono::steady_clock;
double secs(Clock::time_point a) { return std::chrono::duration<double>(Clock::now() - a).count(); }

// id (sorted), ts (sorted with jitter), user, amount, token, status.
// With `verbatim_pct` > 0, that share of the records (evenly spread) end
// in a status with an unquoted comma ("failed, retried"), one field too
// many: records the codec keeps verbatim. The other cells stay the same.
void generate(const std::string& path, uint64_t rows, unsigned verbatim_pct) {
  // Binary mode keeps each "\n" as one byte on every platform.
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) throw base::OSError("cannot write " + path);
  // The fixed seed makes the table repeatable: the same row count and percentage give the same
  // bytes on every run, so figures from two runs can be compared.
  std::mt19937_64 rng(42);
  static const char* statuses[] = {"ok", "ok", "ok", "retry", "failed", "ok", "timeout", "ok"};
  std::string buf = "id,ts,user,amount,token,status\n";
  // The longest record is well under 160 bytes: two numbers of at most 20 digits, 9 for the user,
  // 8 for the amount, 12 for the token, 15 for "failed, retried", five commas and a newline. It
  // has to fit, because snprintf's result is used below as the number of bytes to append.
  char line[160];
  for (uint64_t i = 0; i < rows; ++i) {
    // One draw feeds several columns from different bits: 0-1 the time jitter, 8 up the user, 24
    // up the amount, 40 up its cents, 50-52 the status. The token takes a second draw. Each row
    // makes exactly two draws whatever `verbatim_pct` is, which is what keeps the other cells
    // unchanged.
    uint64_t r = rng();
    // The extra comma goes to one record per stride of 100 / verbatim_pct. With 10 the stride is
    // 10 and rows 7, 17, 27 get it; with 50 the stride is 2 and 7 % 2 = 1 picks the odd rows. The
    // test for zero comes first and so guards the division.
    int n = std::snprintf(line, sizeof line, "%llu,%llu,user%05llu,%llu.%02llu,%012llx,%s\n",
                          static_cast<unsigned long long>(i),
                          static_cast<unsigned long long>(1700000000 + i / 3 + (r & 3)),
                          static_cast<unsigned long long>((r >> 8) % 50000),
                          static_cast<unsigned long long>((r >> 24) % 100000),
                          static_cast<unsigned long long>((r >> 40) % 100),
                          static_cast<unsigned long long>(rng() & 0xffffffffffffULL),
                          verbatim_pct > 0 && i % (100 / verbatim_pct) == 7 % (100 / verbatim_pct) ? "failed, retried" : statuses[(r >> 50) & 7]);
    buf.append(line, static_cast<size_t>(n));
    // Writing out at about 1 MiB bounds the memory used, however many rows are asked for.
    if (buf.size() > (1 << 20)) {
      std::fwrite(buf.data(), 1, buf.size(), f);
      buf.clear();
    }
  }
  // Writes the rows added since the last flush, or the whole table if it never reached 1 MiB.
  std::fwrite(buf.data(), 1, buf.size(), f);
  std::fclose(f);
}

// The 100.0 makes this a floating-point division, so shares below one percent keep their decimals.
std::string pct(uint64_t part, uint64_t whole) { return base::fixed(100.0 * part / whole, 3) + " %"; }

}  // namespace

int main(int argc, char** argv) {
  const char* usage = "usage: readers_bench [--rows N] [--row-group R] [--verbatim PERCENT] [--keep DIR]\n";
  if (auto status = base::answer_usage(argc, argv, 0, usage)) return *status;
  uint64_t rows = 4'000'000, row_group = 16384;
  unsigned verbatim_pct = 0;
  std::string keep;
  // Options come as a name and a value, hence the step of two; the bound i + 1 < argc keeps the
  // value's index inside argv.
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string a = argv[i];
    if (a == "--rows") rows = std::stoull(argv[i + 1]);
    else if (a == "--row-group") row_group = std::stoull(argv[i + 1]);
    else if (a == "--keep") keep = argv[i + 1];
    else if (a == "--verbatim") verbatim_pct = static_cast<unsigned>(std::stoul(argv[i + 1]));
  }
  // From 51 up, the integer stride 100 / verbatim_pct in generate() would be 1 and every record
  // would get the extra field.
  if (verbatim_pct > 50) {
    std::cerr << "--verbatim is at most 50\n";
    return 2;
  }
  try {
    base::TempDir tmp("kz9readers-bench");
    const std::string work = keep.empty() ? tmp.path() : keep;
    std::filesystem::create_directories(work + "/www");
    const std::string csv = work + "/table.csv", archive = work + "/www/table.kz9";

    auto t0 = Clock::now();
    generate(csv, rows, verbatim_pct);
    const uint64_t csv_size = base::file_size(csv);
    std::cout << "table: " << base::group_u(rows) << " rows, " << base::group_u(csv_size) << " B, " << verbatim_pct
              << " % of the records with one field too many (" << base::fixed(secs(t0), 1) << " s)\n";

    // Restarted so that the archive's time leaves out generating the table.
    t0 = Clock::now();
    kz9::QueryableStreamOptions o;
    o.row_group = row_group;
    o.backend = kz9::B_ZSTD;
    kz9::compress_queryable_streaming("qcolumnar", csv, archive, o);
    // The queries read only the archive, and the CSV's size was taken earlier. With --keep too,
    // the CSV goes and the archive stays.
    std::filesystem::remove(csv);
    const uint64_t size = base::file_size(archive);
    std::cout << "archive: " << base::group_u(size) << " B (" << base::fixed(secs(t0), 1) << " s)\n";

    test_http::Nginx nginx(work, work + "/www");
    if (!nginx.up()) throw base::OSError("nginx did not start");
    // Opening the archive already sends requests, so the server has to be up by now.
    kz9_readers::RemoteKZ9 remote(nginx.url("/table.kz9"));
    kz9_readers::RangeReader local(archive);
    const uint64_t nrg = remote.meta().nrg;
    // Taken before the first query, while the counter holds the opening cost alone; it is added to
    // each query's own bytes in the 'of archive' column.
    const uint64_t head_bytes = remote.http_bytes();  // what opening the archive fetched
    std::cout << "head: " << base::group_u(remote.http_bytes()) << " B in " << remote.http_requests()
              << " request(s); row groups: " << nrg << " of " << row_group << " rows\n\n";

    // Stored rows: the header row then the data rows, row_group per group;
    // a span of ids covering one row group in twenty.
    const uint64_t groups = std::max<uint64_t>(1, nrg / 20);
    // The header is stored row 0, so id k is stored row k + 1. With the defaults, 4,000,001 stored
    // rows make 245 groups: `groups` is 12, lo is 16384 * 122 = 1998848 and hi is 2195454. These
    // ids are stored rows 1998849 to 2195455, the second row of group 122 to the last of group
    // 133. Without the - 2, hi would reach into group 134.
    const int64_t lo = static_cast<int64_t>(row_group * (nrg / 2)), hi = lo + static_cast<int64_t>(row_group * groups) - 2;
    struct Query {
      std::string name;
      kz9::Predicates where;
      kz9::Projection select;
    };
    // Columns are numbered from 0 in the CSV's order (id 0, ts 1, user 2, amount 3, token 4,
    // status 5). The time bounds follow generate()'s 1700000000 + i / 3; its jitter of 0 to 3 lets
    // rows just below lo match too. The status is drawn at random for each row, so its matches are
    // spread over the whole table.
    const std::vector<Query> queries = {
        {"id range, 1 group in 20, all columns", {{0, kz9::Predicate::range(lo, hi)}}, std::nullopt},
        {"id range, 1 group in 20, 2 columns", {{0, kz9::Predicate::range(lo, hi)}}, std::vector<int64_t>{0, 3}},
        {"ts range, 1 group in 20, 2 columns",
         {{1, kz9::Predicate::range(1700000000 + lo / 3 + 1, 1700000000 + hi / 3 - 1)}}, std::vector<int64_t>{1, 2}},
        {"one id, all columns", {{0, kz9::Predicate::eq(std::to_string(lo + 7))}}, std::nullopt},
        {"status = failed (no zone-map skip)", {{5, kz9::Predicate::eq("failed")}}, std::vector<int64_t>{0}},
    };
    std::cout << base::pad_left_align("query", 40) << base::pad_right_align("rows", 12)
              << base::pad_right_align("groups", 12) << base::pad_right_align("HTTP bytes", 16)
              << base::pad_right_align("GETs", 8) << base::pad_right_align("of archive", 12)
              << base::pad_right_align("file read", 16) << base::pad_right_align("time", 9) << "\n";
    for (const auto& q : queries) {
      auto t = Clock::now();
      kz9::QueryResult r = remote.query(q.where, q.select);
      // Read before the local query runs, so the time covers the remote one alone.
      double dt = secs(t);
      kz9::QueryResult l = local.query(q.where, q.select);
      // The local reader answers the same query on the same file as a check: rows that differ in
      // content or order end the run before this query's figures are printed.
      if (l.rows != r.rows) throw base::AssertionError("readers disagree on " + q.name);
      const uint64_t fetched = static_cast<uint64_t>(r.stats.at("http_bytes_fetched").as_int());
      std::cout << base::pad_left_align(q.name, 40) << base::grouped_field(r.stats.at("matched").as_int(), 12)
                << base::pad_right_align(std::to_string(r.stats.at("groups_scanned").as_int()) + "/" +
                                             std::to_string(nrg), 12)
                << base::grouped_field(static_cast<int64_t>(fetched), 16)
                << base::pad_right_align(std::to_string(r.stats.at("http_requests").as_int()), 8)
                << base::pad_right_align(pct(fetched + head_bytes, size), 12)
                << base::grouped_field(l.stats.at("file_bytes_read").as_int(), 16)
                << base::pad_right_align(base::fixed(dt, 2) + " s", 9) << "\n";
    }
    // Opening may fetch more than the head itself, so both sizes are shown.
    std::cout << "\n'of archive' counts the query's blocks plus the head fetch (" << base::group_u(head_bytes)
              << " B, of which " << base::group_u(remote.blocks_abs()) << " B are head) against " << base::group_u(size)
              << " B.\n";
  } catch (const base::Error& e) {
    std::cerr << "error: " << e.kind() << ": " << e.what() << "\n";
    return 1;
  }
  return 0;
}
