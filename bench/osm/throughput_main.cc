// osm_throughput FILE [repeats]
// Times ColumnarOSM and LosslessOSM encode and decode on one OSM XML file
// (no entropy coding) and prints elements per second; exits 1 when a
// decode differs from the input.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "codecs/osmxml/lossless_osm.h"
#include "codecs/osmxml_columns/columnar_osm.h"
#include "core/errors.h"
#include "core/program.h"

namespace {

// The starting point of the steady clock is arbitrary, so only differences between two calls have
// a meaning.
double now() {
  using namespace std::chrono;
  return duration<double>(steady_clock::now().time_since_epoch()).count();
}

// Reports the fastest encode and the fastest decode, which may come from different rounds. Codec
// needs a default constructor, encode(path) and decode(streams).
template <typename Codec>
bool measure(const char* label, const std::string& path, int repeats) {
  // Larger than any real time, so the first round replaces both values; repeats must be at least
  // 1.
  double best_enc = 1e30, best_dec = 1e30;
  int64_t elements = 0;
  size_t bytes = 0;
  bool same = true;
  for (int i = 0; i < repeats; ++i) {
    Codec codec;
    double t0 = now();
    kz9::EncodeResult r = codec.encode(path);
    double t1 = now();
    // Decodes with a separate instance, so nothing kept by the encoder can help. The comparison
    // comes after t2, and one mismatch in any round sticks.
    base::Bytes back = Codec().decode(r.streams);
    double t2 = now();
    best_enc = std::min(best_enc, t1 - t0);
    best_dec = std::min(best_dec, t2 - t1);
    same = same && back == *r.raw;
    bytes = r.raw->size();
    // Reset each round, so the count describes one pass over the file and not the sum of all
    // rounds. A missing statistic adds nothing.
    elements = 0;
    for (const char* k : {"nodes", "ways", "relations"})
      if (const base::Value* v = r.stats.find(k)) elements += v->as_int();
  }
  std::printf("%-12s %10lld elements %8.1f MB  encode %6.2fs %9.0f el/s %6.1f MB/s  decode %6.2fs %9.0f el/s  %s\n",
              label, static_cast<long long>(elements), bytes / 1048576.0, best_enc, elements / best_enc,
              bytes / 1048576.0 / best_enc, best_dec, elements / best_dec, same ? "lossless" : "MISMATCH");
  return same;
}

}  // namespace

int main(int argc, char** argv) {
  if (auto status = base::answer_usage(argc, argv, 1, "usage: osm_throughput FILE [repeats]\n")) return *status;
  // atoi gives 0 for text that is not a number, and the lower bound turns that and negative values
  // into one round.
  int repeats = argc > 2 ? std::max(1, std::atoi(argv[2])) : 1;
  try {
    bool ok = measure<osmxml_columns_codec::ColumnarOSM>("columnar", argv[1], repeats);
    // measure stands left of && so that the second codec runs even when the first one failed.
    ok = measure<osmxml_codec::LosslessOSM>("row-major", argv[1], repeats) && ok;
    return ok ? 0 : 1;
  } catch (const base::Error& e) {
    std::fprintf(stderr, "error: %s\n", e.display().c_str());
    // Errors return 2, which keeps them apart from a mismatch, reported as 1.
    return 2;
  }
}
