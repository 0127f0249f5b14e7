// sshlog_throughput <log> [templates.csv] [rounds]
// Times LosslessSSH on a log held in memory: encode_lines over all lines
// and decode of the resulting streams (best of `rounds`), checks that the
// round trip is exact, and prints lines per second. Exits 1 on a mismatch.
#include <chrono>
#include <cstdio>
#include <iostream>
#include <string>

#include "bench/common/bench_util.h"
#include "codecs/sshlog/lossless_ssh.h"
#include "core/errors.h"
#include "core/files.h"
#include "core/lines.h"
#include "core/program.h"

namespace {

using kz9_bench::seconds_since;

}  // namespace

int main(int argc, char** argv) {
  const char* usage = "usage: sshlog_throughput <log> [templates.csv] [rounds]\n";
  if (auto status = base::answer_usage(argc, argv, 1, usage)) return *status;
  const std::string templates = argc > 2 ? argv[2] : "";
  // At least one round always runs, since the results and best times come from the loop; atoi
  // turns a word that is not a number into 0, which becomes 1.
  const int rounds = argc > 3 ? std::max(1, std::atoi(argv[3])) : 3;
  try {
    const base::Bytes data = base::read_file(argv[1]);
    base::SplitLines split = base::split_lines(data);
    // Built once outside the timed part, so the encoding time leaves out setting up the codec with
    // its templates.
    sshlog_codec::LosslessSSH codec(templates);

    // Larger than any real duration, so the first round replaces both.
    double best_enc = 1e30, best_dec = 1e30;
    kz9::LinesResult enc;
    base::Bytes decoded;
    for (int r = 0; r < rounds; ++r) {
      auto t0 = std::chrono::steady_clock::now();
      enc = codec.encode_lines(split.lines, split.trailing_nl);
      best_enc = std::min(best_enc, seconds_since(t0));
      // Decoding uses a new codec that is given no templates file, so the round trip shows that
      // the streams alone are enough to restore the log. It is built before the clock restarts and
      // is not timed.
      sshlog_codec::LosslessSSH fresh;
      t0 = std::chrono::steady_clock::now();
      decoded = fresh.decode(enc.streams);
      best_dec = std::min(best_dec, seconds_since(t0));
    }
    const double n = static_cast<double>(split.lines.size());
    // Both speeds are per million bytes of the original log, for decoding too, so the two lines
    // compare directly.
    const double mb = static_cast<double>(data.size()) / 1e6;
    std::printf("input:   %.1f MB, %zu lines (templated %lld, structured-raw %lld, verbatim %lld)\n", mb,
                split.lines.size(), static_cast<long long>(enc.stats.at("templated").as_int()),
                static_cast<long long>(enc.stats.at("structured_raw").as_int()),
                static_cast<long long>(enc.stats.at("verbatim").as_int()));
    std::printf("encode:  %.3f s  %.0f lines/s  %.1f MB/s\n", best_enc, n / best_enc, mb / best_enc);
    std::printf("decode:  %.3f s  %.0f lines/s  %.1f MB/s\n", best_dec, n / best_dec, mb / best_dec);
    // Compares the last round's output with the whole input byte for byte, after all the timing is
    // done.
    const bool exact = decoded == data;
    std::printf("round trip exact: %s\n", exact ? "yes" : "NO");
    return exact ? 0 : 1;
  } catch (const base::Error& e) {
    std::cerr << "error: " << e.display() << "\n";
    return 1;
  }
}
