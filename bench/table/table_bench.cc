// Appendable-table benchmark on generated typed batches (id ascending
// across batches, time stamp, user, amount, status), appended with the
// table and, as the peer, compressed by `kz9 compress qcolumnar` alone:
//   - append: table append time against the bare compress of the batch;
//   - scan: a predicate that admits one batch; segments skipped and the
//     share of the table's bytes read;
//   - compaction: the merged segment against `xz -9 -T1` of the merged CSV
//     and against the victims it replaces;
//   - time travel to the last event (chain check, digests, scan).
//
//   table_bench [--batches N] [--rows R] [--keep DIR]
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <random>
#include <string>

#include "bench/common/bench_util.h"
#include "core/files.h"
#include "core/process.h"
#include "core/program.h"
#include "core/text.h"
#include "table/table.h"

namespace {

using Clock = std::chrono::steady_clock;
// Reads the steady clock, so a change of the system time during a run cannot distort the interval.
double secs(Clock::time_point a) { return std::chrono::duration<double>(Clock::now() - a).count(); }

// Writes rows with ids first_id to first_id + rows - 1 and no header line. The fields of a row are
// cut from different bits of one random draw, so a row costs one call of the generator. Time
// stamps rise by one every three ids plus a jitter of 0 to 3, so neighbours can be slightly out of
// order: id 9 may get base + 6 and id 10 base + 3.
void generate(const std::string& path, uint64_t first_id, uint64_t rows, std::mt19937_64& rng) {
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) throw base::OSError("cannot write " + path);
  // Indexed by three random bits, so repetition sets the weights: five entries of eight are "ok".
  static const char* statuses[] = {"ok", "ok", "ok", "retry", "failed", "ok", "timeout", "ok"};
  std::string buf;
  char line[160];
  for (uint64_t i = first_id; i < first_id + rows; ++i) {
    uint64_t r = rng();
    // The longest possible row stays under 80 characters, so the result is never truncated and n
    // is the true length in line.
    int n = std::snprintf(line, sizeof line, "%llu,%llu,user%05llu,%llu.%02llu,%s\n",
                          static_cast<unsigned long long>(i),
                          static_cast<unsigned long long>(1700000000 + i / 3 + (r & 3)),
                          static_cast<unsigned long long>((r >> 8) % 50000),
                          static_cast<unsigned long long>((r >> 24) % 100000),
                          static_cast<unsigned long long>((r >> 40) % 100), statuses[(r >> 50) & 7]);
    buf.append(line, static_cast<size_t>(n));
    // Rows gather in memory and leave in pieces of just over 1 MiB; the write after the loop takes
    // what remains.
    if (buf.size() > (1 << 20)) {
      std::fwrite(buf.data(), 1, buf.size(), f);
      buf.clear();
    }
  }
  std::fwrite(buf.data(), 1, buf.size(), f);
  std::fclose(f);
}

}  // namespace

int main(int argc, char** argv) {
  const char* usage = "usage: table_bench [--batches N] [--rows R] [--keep DIR]\n";
  if (auto status = base::answer_usage(argc, argv, 0, usage)) return *status;
  uint64_t batches = 40, rows = 250000;
  std::string keep;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string a = argv[i];
    if (a == "--batches") batches = std::stoull(argv[i + 1]);
    else if (a == "--rows") rows = std::stoull(argv[i + 1]);
    else if (a == "--keep") keep = argv[i + 1];
    else {
      std::cerr << usage;
      return 2;
    }
  }
  try {
    // With --keep the files go to the named directory and the temporary one stays unused.
    base::TempDir tmp("kz9-table-bench");
    std::string root = keep.empty() ? tmp.path() : keep;
    std::filesystem::create_directories(root);
    const std::string kz9 = kz9_bench::user_program("kz9");
    kz9_table::AppendableTable table(root + "/table");
    table.set_program(kz9);
    // The fixed seed makes each run with the same options generate the same data; one generator
    // serves all the batches, so they differ from each other.
    std::mt19937_64 rng(7);
    double t_table = 0, t_peer = 0;
    uint64_t peer_bytes = 0, csv_bytes = 0;
    std::vector<std::string> csvs;
    for (uint64_t b = 0; b < batches; ++b) {
      std::string csv = root + "/batch" + std::to_string(b) + ".csv";
      // Batch b starts at b * rows, so id ranges never overlap: with 250000 rows, batch 2 holds
      // 500000 to 749999. The scan below relies on this to match a single batch.
      generate(csv, b * rows, rows, rng);
      csvs.push_back(csv);
      csv_bytes += base::file_size(csv);
      auto t0 = Clock::now();
      // The peer time includes starting the process and reading the CSV. Generating the batch and
      // measuring files stay outside both timed sections.
      base::ProcessResult r = base::run_process(
          kz9, {"compress", "qcolumnar", csv, root + "/peer.kz9", "--keep-queryable"});
      t_peer += secs(t0);
      if (r.exit_code != 0) throw base::RuntimeError("peer compress failed");
      // Every batch compresses to the same peer.kz9, so its size has to be added before the next
      // round replaces it.
      peer_bytes += base::file_size(root + "/peer.kz9");
      t0 = Clock::now();
      table.append_csv(csv);
      t_table += secs(t0);
    }
    base::Stats st = table.stats();
    std::cout << "batches " << batches << " x " << rows << " rows, CSV " << base::group_u(csv_bytes) << " bytes\n";
    // Overhead is the extra time relative to the peer: 12 s for the table against 10 s gives 20.0
    // %.
    std::cout << "append: table " << base::fixed(t_table, 2) << " s, bare kz9 compress " << base::fixed(t_peer, 2)
              << " s, overhead " << base::fixed(100.0 * (t_table / t_peer - 1.0), 1) << " %; segments "
              << base::group_u(static_cast<uint64_t>(st.at("bytes").as_int())) << " bytes (peer "
              << base::group_u(peer_bytes) << ")\n";

    // Takes the middle batch: with the defaults pick is 20 and the range is 5000000 to 5249999,
    // exactly that batch's ids. The column is named by position, 0, because the CSV files have no
    // header.
    const uint64_t pick = batches / 2;
    kz9_table::RefPredicates where = {
        {kz9_table::ColumnRef(int64_t{0}),
         kz9::Predicate::range(base::Json(pick * rows), base::Json(pick * rows + rows - 1))}};
    auto t0 = Clock::now();
    kz9_table::TableScan s = table.scan(where);
    double t_scan = secs(t0);
    uint64_t read = static_cast<uint64_t>(s.stats.at("file_bytes_read").as_int());
    uint64_t total = static_cast<uint64_t>(s.stats.at("total_size").as_int());
    // 100.0 * read turns the division into floating point; dividing the two integers first would
    // give 0 for a partial read.
    std::cout << "scan one batch: " << s.rows.size() << " rows, segments skipped "
              << s.stats.at("segments_skipped").as_int() << " of " << s.stats.at("segments_total").as_int()
              << ", bytes read " << base::fixed(100.0 * read / total, 2) << " % of the table, "
              << base::fixed(t_scan, 3) << " s\n";

    // Events are numbered from 0, so the last one is the count less one. The same predicate as
    // above makes the row counts and times of the two scans comparable.
    const int64_t last_event = static_cast<int64_t>(table.manifest()["events"].size()) - 1;
    t0 = Clock::now();
    kz9_table::TableScan tt = table.scan_as_of(last_event, where);
    std::cout << "time travel to the last event (chain, digests, scan): " << tt.rows.size() << " rows, "
              << base::fixed(secs(t0), 3) << " s\n";

    std::string merged = root + "/merged.csv";
    {
      // Empties the file first, since the loop only appends: a merged.csv left by an earlier
      // --keep run would otherwise stay in front of the new data.
      base::write_file(merged, "");
      for (const auto& c : csvs) {
        base::Bytes b = base::read_file(c);
        // Plain concatenation gives a valid CSV because batches carry no header and each ends with
        // a newline.
        std::FILE* f = std::fopen(merged.c_str(), "ab");
        std::fwrite(b.data(), 1, b.size(), f);
        std::fclose(f);
      }
    }
    t0 = Clock::now();
    base::ProcessOptions xo;
    xo.search_path = true;
    xo.stdout_to = base::OutputTo::kNull;
    // -k keeps merged.csv, -f replaces an .xz file left by an earlier run, and -T1 holds xz to one
    // thread.
    base::ProcessResult xr = base::run_process("xz", {"-9", "-T1", "-k", "-f", merged}, xo);
    double t_xz = secs(t0);
    if (xr.exit_code != 0) throw base::RuntimeError("xz failed");
    uint64_t xz_bytes = base::file_size(merged + ".xz");
    // Has to be read before compact(), which replaces the segments being counted.
    uint64_t victims = static_cast<uint64_t>(table.stats().at("bytes").as_int());
    // Text still buffered in std::cout would be written to /dev/null once descriptor 1 is
    // redirected.
    std::cout.flush();
    t0 = Clock::now();
    std::optional<base::Json> rec;
    {
      // Compaction prints a line per decoded segment: kept out of the report.
      int saved = ::dup(1), null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
      ::dup2(null, 1);
      try {
        rec = table.compact();
      } catch (...) {
        // Flushes while descriptor 1 still points to /dev/null; after the restore, leftover
        // buffered lines would appear in the report.
        std::fflush(stdout);
        ::dup2(saved, 1);
        // Standard output is back in place by now, and the outer handler reports the error and
        // returns 1.
        throw;
      }
      std::fflush(stdout);
      ::dup2(saved, 1);
      ::close(saved);
      ::close(null);
    }
    double t_compact = secs(t0);
    uint64_t seg = (*rec)["bytes"].get<uint64_t>();
    // Both ratios put the merged segment on top, so below 1 means it is smaller: 50 MB against 40
    // MB from xz prints 1.250x.
    std::printf(
                 "compaction: merged segment %s bytes, %.3fx xz -9 -T1 (%s bytes, %.1f s), %.3fx its victims (%s "
                 "bytes), %.1f s\n",
                 base::group_u(seg).c_str(), static_cast<double>(seg) / xz_bytes, base::group_u(xz_bytes).c_str(),
                 t_xz, static_cast<double>(seg) / victims, base::group_u(victims).c_str(), t_compact);
  } catch (const std::exception& e) {
    std::cerr << e.what() << "\n";
    return 1;
  }
  return 0;
}
