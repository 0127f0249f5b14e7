// Columnar table codec benchmark: encode throughput, the packed size at xz
// preset 9 (the container's default), decode throughput, and a byte-for-byte
// check. Stream sizes are listed largest first.
//
// usage: csv_bench TABLE [DELIMITER] [--quoted]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "bench/common/bench_util.h"
#include "codecs/csv/columnar_delimited.h"
#include "container/pack.h"
#include "core/files.h"
#include "core/program.h"
#include "core/text.h"

namespace {

using kz9_bench::seconds_since;

}  // namespace

// Times three phases in turn: encoding the table into streams, packing those streams, and
// unpacking plus decoding. Decoding starts from the packed blob, not from the encoder's streams,
// so the final comparison with the raw input covers the container as well as the codec.
int main(int argc, char** argv) {
  const char* usage = "usage: csv_bench TABLE [DELIMITER] [--quoted]\n";
  if (auto status = base::answer_usage(argc, argv, 1, usage)) return *status;
  std::string path = argv[1];
  std::string delim = ",";
  if (argc > 2) delim = argv[2];
  // A shell usually passes \t as a backslash and a letter, so that pair is turned into a real tab
  // here.
  if (delim == "\\t") delim = "\t";
  // The flag is read only as the third argument, so a delimiter must come before it, even the
  // default comma.
  bool quoted = argc > 3 && std::string(argv[3]) == "--quoted";
  try {
    auto t0 = std::chrono::steady_clock::now();
    csv_codec::ColumnarDelimited enc(delim, quoted);
    kz9::EncodeResult r = enc.encode(path);
    double t_enc = seconds_since(t0);
    const double mb = static_cast<double>(r.raw->size()) / 1e6;

    t0 = std::chrono::steady_clock::now();
    kz9::Packed packed = kz9::pack(r.streams, 9, kz9::B_XZ);
    double t_pack = seconds_since(t0);

    t0 = std::chrono::steady_clock::now();
    // Built without the delimiter or quoting flag, so decoding must succeed from the streams
    // alone.
    csv_codec::ColumnarDelimited dec;
    base::Bytes back = dec.decode(kz9::unpack(packed.blob));
    double t_dec = seconds_since(t0);

    std::printf("input        %14s bytes\n", base::group(r.raw->size()).c_str());
    std::printf("columnar xz9 %14s bytes  (%.2f%%)\n", base::group(packed.blob.size() + 5).c_str(),
                100.0 * static_cast<double>(packed.blob.size() + 5) / static_cast<double>(r.raw->size()));
    // The encode rate leaves out packing, while the decode rate includes unpacking, so the two do
    // not cover matching work.
    std::printf("encode       %8.1f MB/s  (%.2f s; + xz pack %.2f s)\n", mb / t_enc, t_enc, t_pack);
    std::printf("decode       %8.1f MB/s  (%.2f s, unpack included)\n", mb / t_dec, t_dec);
    std::printf("lossless     %s\n", back == *r.raw ? "True" : "False");
    std::printf("stats        %s\n", base::repr(r.stats).c_str());
    std::vector<std::pair<std::string, std::pair<uint64_t, uint64_t>>> sizes(packed.sizes.begin(), packed.sizes.end());
    // Sorts by the figure printed after the arrow; the listing stops after twelve streams.
    std::sort(sizes.begin(), sizes.end(), [](const auto& a, const auto& b) { return a.second.second > b.second.second; });
    for (size_t k = 0; k < sizes.size() && k < 12; ++k)
      std::printf("  %-14s %12s -> %10s\n", sizes[k].first.c_str(), base::group(sizes[k].second.first).c_str(),
                  base::group(sizes[k].second.second).c_str());
    // A mismatch still prints the full report and shows up in the exit status.
    return back == *r.raw ? 0 : 1;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "error: %s\n", e.what());
    return 1;
  }
}
