// Live-ingestion benchmark on generated CSV log lines (time stamp, level,
// service, request id, user, latency, status, path):
//   - kz9_live over the whole stream at the default batch: rows/s;
//   - one seal (table append of a default-size batch) against the bare
//     `kz9 compress qcolumnar --keep-queryable` of the same batch file;
//   - the table's segment bytes against `xz -9 -T1` of the input;
//   - kz9_attest against `sha256sum` of the segments, and kz9_attest --deep
//     against `kz9 decompress` of every segment.
//
//   live_bench [--lines N] [--batch N] [--repeat R]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <random>
#include <string>
#include <vector>

#include "bench/common/bench_util.h"
#include "core/files.h"
#include "core/process.h"
#include "core/program.h"
#include "core/text.h"
#include "table/table.h"

namespace {

using Clock = std::chrono::steady_clock;
// Measures up to the moment of the call, so a result must be stored before any work that should
// not count. The steady clock never jumps back, which keeps every difference non-negative.
double secs(Clock::time_point a) { return std::chrono::duration<double>(Clock::now() - a).count(); }

// Seeds the generator with a constant, so the same line count gives the same input. Each line
// takes two draws: r is cut into bit ranges for the time step and most columns, and a second draw
// fills the request id, which therefore hardly compresses.
void generate(const std::string& path, uint64_t lines) {
  std::mt19937_64 rng(42);
  static const char* levels[] = {"INFO", "INFO", "INFO", "INFO", "WARN", "DEBUG", "INFO", "ERROR"};
  static const char* services[] = {"api", "auth", "billing", "search", "web", "worker"};
  static const char* paths[] = {"/v1/orders", "/v1/users", "/login", "/v1/search", "/health", "/v1/cart"};
  static const int statuses[] = {200, 200, 200, 200, 201, 204, 304, 400, 404, 500};
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) throw base::OSError("cannot write " + path);
  std::string buf;
  char line[256];
  uint64_t ms = 1765700000000ULL;
  for (uint64_t i = 0; i < lines; ++i) {
    uint64_t r = rng();
    // The step is 0 to 6 ms, so time stamps never go back but can repeat. At 3 ms on average, the
    // default 2,000,000 lines span about 6,000 seconds.
    ms += r % 7;
    time_t s = static_cast<time_t>(ms / 1000);
    std::tm tm{};
    gmtime_r(&s, &tm);
    char ts[32];
    std::strftime(ts, sizeof ts, "%Y-%m-%dT%H:%M:%S", &tm);
    // The level mask 7 and the moduli 6 and 10 equal the table sizes and must change with them.
    // Repeated table entries act as weights: INFO fills 5 of 8 level slots. Latency runs from 5 to
    // 904. The longest line is 84 characters, so it fits in line and n is its true length.
    int n = std::snprintf(line, sizeof line, "%s.%03lluZ,%s,%s,%016llx,user%04llu,%llu,%d,%s\n", ts,
                          static_cast<unsigned long long>(ms % 1000), levels[(r >> 8) & 7], services[(r >> 11) % 6],
                          static_cast<unsigned long long>(rng()), static_cast<unsigned long long>((r >> 16) % 5000),
                          static_cast<unsigned long long>(5 + (r >> 32) % 900), statuses[(r >> 44) % 10],
                          paths[(r >> 50) % 6]);
    buf.append(line, static_cast<size_t>(n));
    // Writes go out in blocks of a little over 1 MiB, and the buffer is then reused for the next
    // lines.
    if (buf.size() > (1 << 20)) {
      std::fwrite(buf.data(), 1, buf.size(), f);
      buf.clear();
    }
  }
  // Writes the rest that never reached the block limit; for a small input this is the whole file.
  std::fwrite(buf.data(), 1, buf.size(), f);
  std::fclose(f);
}

// Seconds the program takes, standard output dropped; raises on failure.
double timed(const std::string& program, const std::vector<std::string>& args, base::ProcessOptions o = {}) {
  // o is a copy, so forcing the output to null leaves the caller's options alone, while its input
  // and search settings still apply.
  o.stdout_to = base::OutputTo::kNull;
  auto t0 = Clock::now();
  base::ProcessResult r = base::run_process(program, args, o);
  // Taken before the result is examined. It covers the child from start to exit, so short runs
  // include the cost of starting a process.
  double t = secs(t0);
  if (r.returncode() != 0)
    throw base::RuntimeError(program + " failed: " + std::string(r.err.begin(), r.err.end()));
  return t;
}

// Sorts its own copy, so the caller's samples keep their order. An even count yields the upper
// middle value: {1, 2, 3, 4} gives 3. The vector must hold at least one sample.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  const char* usage = "usage: live_bench [--lines N] [--batch N] [--repeat R]\n";
  if (auto status = base::answer_usage(argc, argv, 0, usage)) return *status;
  uint64_t lines = 2000000, batch = 50000;
  int repeat = 5;
  // Options are read as name and value pairs, hence the step of two; an unknown name ends the run
  // with status 2.
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string a = argv[i];
    if (a == "--lines") lines = std::stoull(argv[i + 1]);
    else if (a == "--batch") batch = std::stoull(argv[i + 1]);
    else if (a == "--repeat") repeat = std::stoi(argv[i + 1]);
    else {
      std::cerr << usage;
      return 2;
    }
  }
  try {
    base::TempDir tmp("kz9-live-bench");
    const std::string root = tmp.path(), input = root + "/input.csv", tdir = root + "/t";
    const std::string kz9 = kz9_bench::user_program("kz9");
    generate(input, lines);
    const uint64_t in_bytes = base::file_size(input);
    std::cout << "input: " << base::group_u(lines) << " lines, " << base::group_u(in_bytes) << " bytes\n";

    // The stream.
    base::ProcessOptions live;
    live.stdin_from = base::StdinFrom::kFile;
    live.stdin_path = input;
    double t_live = timed(kz9_bench::user_program("kz9_live"), {tdir, "--batch-lines", std::to_string(batch)}, live);
    // Opens the table that kz9_live has just written, to list its segments. The same list later
    // feeds the size total, sha256sum and the decompress loop, so all of them cover the same
    // files.
    kz9_table::AppendableTable table(tdir);
    const auto paths = table.segment_paths();
    uint64_t seg_bytes = 0;
    for (const auto& p : paths) seg_bytes += base::file_size(p);
    std::cout << "kz9_live: " << paths.size() << " segments in " << base::fixed(t_live, 2) << " s, "
              << base::group_u(static_cast<uint64_t>(lines / t_live)) << " rows/s\n";

    // One seal against the bare compress of the same batch.
    const std::string batch_file = root + "/one.batch";
    {
      // head is looked up on the search path, and its captured output becomes the batch file. Both
      // sides of the comparison below read this one file.
      base::ProcessOptions h;
      h.search_path = true;
      base::ProcessResult r = base::run_process("head", {"-n", std::to_string(batch), input}, h);
      base::write_file(batch_file, r.out);
    }
    std::vector<double> t_seal, t_bare;
    for (int i = 0; i < repeat; ++i) {
      // Each round gets its own directory (seal0, seal1, ...), so no append meets segments of an
      // earlier round. Opening the table stays outside the timed part.
      kz9_table::AppendableTable t(root + "/seal" + std::to_string(i));
      auto t0 = Clock::now();
      t.append_csv(batch_file);
      t_seal.push_back(secs(t0));
      // Seal and bare runs alternate, so a slow spell of the machine tends to touch both series.
      // This time includes starting the kz9 process, while append_csv is called from within the
      // benchmark.
      t_bare.push_back(timed(kz9, {"compress", "qcolumnar", batch_file, root + "/bare.kz9", "--keep-queryable"}));
    }
    const double seal = median(t_seal), bare = median(t_bare);
    // Overhead is relative to the bare run: 0.120 s against 0.100 s prints 20.0 %.
    std::cout << "seal of " << base::group_u(batch) << " lines: " << base::fixed(seal, 3) << " s, bare kz9 compress "
              << base::fixed(bare, 3) << " s, overhead " << base::fixed(100.0 * (seal / bare - 1.0), 1)
              << " % (median of " << repeat << ")\n";

    // Size against xz.
    base::ProcessOptions xo;
    xo.search_path = true;
    xo.stdout_to = base::OutputTo::kNull;
    auto t0 = Clock::now();
    // The size is read afterwards from input.csv.xz, the name xz gives its output; -k keeps the
    // input next to it.
    base::ProcessResult xr = base::run_process("xz", {"-9", "-T1", "-k", "-f", input}, xo);
    double t_xz = secs(t0);
    if (xr.returncode() != 0) throw base::RuntimeError("xz failed");
    const uint64_t xz_bytes = base::file_size(input + ".xz");
    // The two ratios point in opposite directions. With 100 MB of input, 10 MB of segments and 8
    // MB from xz, it prints 10.00x of the input (higher is better) and 1.250x xz (lower is
    // better).
    std::printf("segments %s bytes (%.2fx of the input) vs xz -9 -T1 %s bytes (%.1f s): %.3fx xz\n",
                base::group_u(seg_bytes).c_str(), static_cast<double>(in_bytes) / seg_bytes,
                base::group_u(xz_bytes).c_str(), t_xz, static_cast<double>(seg_bytes) / xz_bytes);
    std::fflush(stdout);

    // Attestation against its peers.
    const std::string attest = kz9_bench::user_program("kz9_attest");
    // All segments go to a single sha256sum call, so each side pays for one process start per
    // round.
    std::vector<std::string> sha_args = paths;
    std::vector<double> t_att, t_sha;
    for (int i = 0; i < repeat; ++i) {
      t_att.push_back(timed(attest, {tdir}));
      base::ProcessOptions so;
      so.search_path = true;
      t_sha.push_back(timed("sha256sum", sha_args, so));
    }
    const double att = median(t_att), sha = median(t_sha);
    std::cout << "kz9_attest " << base::fixed(att, 3) << " s vs sha256sum " << base::fixed(sha, 3) << " s: "
              << base::fixed(att / sha, 2) << "x\n";
    const double deep = timed(attest, {tdir, "--deep"});
    double dec = 0;
    // Runs one process per segment and adds up the times, so process starts weigh more as the
    // number of segments grows. Both this sum and the deep run are taken once, not as medians.
    for (const auto& p : paths) dec += timed(kz9, {"decompress", p, root + "/dec.out"});
    std::cout << "kz9_attest --deep " << base::fixed(deep, 2) << " s vs kz9 decompress of every segment "
              << base::fixed(dec, 2) << " s: " << base::fixed(deep / dec, 2) << "x\n";
  } catch (const std::exception& e) {
    std::cerr << e.what() << "\n";
    return 1;
  }
  return 0;
}
