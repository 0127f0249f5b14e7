/*
 * Measures one encode and decode round trip and turns it into a report and an exit status. run
 * encodes the input, serializes the streams, decodes again from that blob alone and compares the
 * result with the raw bytes. bench_main parses the arguments, calls run, and maps its lossless
 * flag or a caught error to 0 or 1.
 */
#include "codecs/ndjson_shred/bench.h"

#include <iostream>

#include "codecs/ndjson_derive/bench_report.h"
#include "codecs/ndjson_shred/framing.h"
#include "codecs/ndjson_shred/shred_json.h"
#include "core/errors.h"
#include "core/text.h"

namespace ndjson_shred_codec {

BenchResult run(const std::string& input_path, int64_t preset, std::optional<uint64_t> max_lines, std::ostream* out) {
  kz9::EncodeResult enc = ShredJSON().encode(input_path, max_lines);
  const Bytes& original = *enc.raw;
  auto [blob, sizes] = serialize(enc.streams, preset);
  const Bytes decoded = ShredJSON().decode(deserialize(blob));
  BenchResult r;
  r.lossless = decoded == original;
  r.packed_size = blob.size();
  // original is already cut to max_lines, so both sizes cover the same bytes.
  r.plain_size = xz_compress(original, preset).size();

  auto stat = [&](const char* k) { return enc.stats.at(k).as_int(); };
  ndjson_derive_codec::ReportFigures f;
  f.input_path = input_path;
  // The report's field is signed; a limit above INT64_MAX is capped so that the cast cannot turn
  // it negative.
  if (max_lines) f.max_lines = static_cast<int64_t>(std::min<uint64_t>(*max_lines, INT64_MAX));
  f.counts = "Lines: " + base::group(stat("lines")) + " | structured: " + base::group(stat("structured")) +
             " | verbatim: " + base::group(stat("verbatim")) + " | columns: " + std::to_string(stat("columns")) +
             " | keys: " + std::to_string(stat("keys"));
  f.sizes = std::move(sizes);
  f.framed_size = r.packed_size;
  f.lzma_size = r.plain_size;
  f.preset = preset;
  ndjson_derive_codec::write_bench_report(out ? *out : std::cout, {"ndjson_shred_codec (shredded)", "v2"}, f,
                                          original, decoded);
  return r;
}

int bench_main(int argc, const char* const* argv, std::ostream& out, std::ostream& err) {
  try {
    const std::string input = argc > 1 ? argv[1] : "2024-01-01-12.json/2024-01-01-12.json";
    const int64_t preset = argc > 2 ? base::parse_int(argv[2]) : 9;
    std::optional<uint64_t> max_lines;
    if (argc > 3) {
      const int64_t n = base::parse_int(argv[3]);
      if (n < 0) throw base::ValueError("line limit must be 0 or more, not " + std::to_string(n));
      // 0 leaves max_lines empty, which makes run take the whole file.
      if (n != 0) max_lines = static_cast<uint64_t>(n);
    }
    return run(input, preset, max_lines, &out).lossless ? 0 : 1;
  } catch (const base::Error& e) {
    out.flush();
    err << "error: " << e.display() << "\n";
    return 1;
  }
}

}  // namespace ndjson_shred_codec
