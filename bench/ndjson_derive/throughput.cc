// ndjson_derive_throughput FILE: times the json codec's encode and decode
// on a file (lines per second, MB per second) and checks the round trip.
// Exits 1 when the decoded bytes differ from the input.
#include <chrono>
#include <cstdio>

#include "codecs/ndjson_derive/shred_derive_json.h"
#include "core/errors.h"
#include "core/files.h"
#include "core/lines.h"
#include "core/program.h"

int main(int argc, char** argv) {
  if (auto status = base::answer_usage(argc, argv, 1, "usage: ndjson_derive_throughput FILE\n")) return *status;
  try {
    using clock = std::chrono::steady_clock;
    base::Bytes data = base::read_file(argv[1]);
    // Reading and splitting happen before the first clock reading, so the encode figure covers
    // only the codec's work on lines in memory.
    auto split = base::split_lines(data);
    ndjson_derive_codec::ShredDeriveJSON codec;
    auto t0 = clock::now();
    auto res = codec.encode_lines(split.lines, split.trailing_nl);
    auto t1 = clock::now();
    // Decoding uses a new instance, so the result rests on the streams alone and not on state left
    // in the encoder. Its construction counts as decode time.
    ndjson_derive_codec::ShredDeriveJSON fresh;
    base::Bytes decoded = fresh.decode(res.streams);
    auto t2 = clock::now();
    double enc = std::chrono::duration<double>(t1 - t0).count();
    double dec = std::chrono::duration<double>(t2 - t1).count();
    double lines = static_cast<double>(split.lines.size());
    // Both rates are based on the input size, which keeps them comparable: 100 MB in 2 s prints
    // 50.0 MB/s either way.
    double mb = static_cast<double>(data.size()) / 1e6;
    // Adds up the stream bodies only; the names are not counted.
    uint64_t raw_streams = 0;
    for (const auto& [name, body] : res.streams) raw_streams += body.size();
    std::printf("input            %12.1f MB, %zu lines\n", mb, split.lines.size());
    std::printf("stats            %s\n", base::repr(res.stats).c_str());
    std::printf("encode           %8.2f s  %12.0f lines/s  %8.1f MB/s\n", enc, lines / enc, mb / enc);
    std::printf("decode           %8.2f s  %12.0f lines/s  %8.1f MB/s\n", dec, lines / dec, mb / dec);
    std::printf("streams (raw)    %12.1f MB\n", static_cast<double>(raw_streams) / 1e6);
    // Compared after the last clock reading, so the check does not slow the decode figure.
    bool ok = decoded == data;
    std::printf("lossless         %s\n", ok ? "True" : "False");
    return ok ? 0 : 1;
  } catch (const base::Error& e) {
    std::fprintf(stderr, "error: %s\n", e.display().c_str());
    return 1;
  }
}
