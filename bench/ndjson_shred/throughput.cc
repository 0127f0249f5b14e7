// ndjson_shred_throughput FILE: times the path-shredding codec's encode
// (from the file: read, UTF-8 check, shred), decode, frame (xz -9 per
// stream) and unframe, and the json codec's encode and decode of the same
// lines for comparison. Exits 1 when a round trip is not byte-exact.
#include <chrono>
#include <cstdio>

#include "codecs/ndjson_derive/shred_derive_json.h"
#include "codecs/ndjson_shred/framing.h"
#include "codecs/ndjson_shred/shred_json.h"
#include "core/errors.h"
#include "core/files.h"
#include "core/lines.h"
#include "core/program.h"
#include "core/value.h"

namespace {

using clock_type = std::chrono::steady_clock;

double since(clock_type::time_point t) { return std::chrono::duration<double>(clock_type::now() - t).count(); }

}  // namespace

int main(int argc, char** argv) {
  if (auto status = base::answer_usage(argc, argv, 1, "usage: ndjson_shred_throughput FILE\n")) return *status;
  try {
    base::Bytes data = base::read_file(argv[1]);
    const double mb = static_cast<double>(data.size()) / 1e6;
    // Each row divides by the size of the input file, including the frame and unframe rows, whose
    // own data has another size. The rates can therefore be compared directly: 200 MB in 4 s is
    // 50.0 MB/s.
    auto report = [&](const char* what, double s) { std::printf("%-22s %8.2f s  %8.1f MB/s\n", what, s, mb / s); };

    auto t = clock_type::now();
    // Takes the path, so reading is part of the time, though the read above usually leaves the
    // file in the page cache.
    kz9::EncodeResult enc = ndjson_shred_codec::ShredJSON().encode(argv[1]);
    report("shred encode", since(t));
    t = clock_type::now();
    base::Bytes decoded = ndjson_shred_codec::ShredJSON().decode(enc.streams);
    report("shred decode", since(t));
    bool ok = decoded == data;
    // Swapping with an empty temporary releases the decoded copy at once, before framing needs
    // memory.
    base::Bytes().swap(decoded);
    t = clock_type::now();
    auto framed = ndjson_shred_codec::serialize(enc.streams, 9);
    report("shred frame (xz -9)", since(t));
    t = clock_type::now();
    // The comparison with the original streams is inside the timed part. If the decode above
    // already failed, && skips the unframe and the row shows almost no time.
    ok = ok && ndjson_shred_codec::deserialize(framed.first) == enc.streams;
    report("shred unframe", since(t));
    std::printf("shred stats            %s\n", base::repr(enc.stats).c_str());
    std::printf("shred framed           %12zu bytes\n", framed.first.size());
    // Drops the shredded streams before the second codec runs; the stats and the framed size are
    // already printed.
    enc = {};

    auto split = base::split_lines(data);
    // Starts after the split, so unlike the shred row this one excludes reading the file and
    // finding the lines.
    t = clock_type::now();
    auto jenc = ndjson_derive_codec::ShredDeriveJSON().encode_lines(split.lines, split.trailing_nl);
    report("json encode", since(t));
    t = clock_type::now();
    // Skipped in the same way once ok is false.
    ok = ok && ndjson_derive_codec::ShredDeriveJSON().decode(jenc.streams) == data;
    report("json decode (+compare)", since(t));
    std::printf("lossless               %s\n", ok ? "True" : "False");
    return ok ? 0 : 1;
  } catch (const base::Error& e) {
    std::fprintf(stderr, "error: %s\n", e.display().c_str());
    return 1;
  }
}
