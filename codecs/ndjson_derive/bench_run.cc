/*
 * Drives one benchmark pass: encode the file, frame the streams, unframe and decode them, then
 * compress the same raw bytes with plain xz for comparison. The sizes and counts gathered on the
 * way are collected in ReportFigures and passed to write_bench_report, while the caller gets only
 * the verdict and the two sizes.
 */
#include "codecs/ndjson_derive/bench_run.h"

#include <iostream>
#include <vector>

#include "codecs/ndjson_derive/bench_report.h"
#include "codecs/ndjson_derive/framing.h"
#include "codecs/ndjson_derive/shred_derive_json.h"
#include "core/errors.h"
#include "core/files.h"
#include "core/text.h"

namespace ndjson_derive_codec {

BenchResult run(const std::string& input_path, int64_t preset, std::optional<int64_t> max_lines, std::ostream* out) {
  std::ostream& os = out ? *out : std::cout;
  // This range check must precede the casts to uint32_t below; without it 4294967296 would wrap to
  // preset 0 and be accepted.
  if (preset < 0 || preset > UINT32_MAX) throw base::LZMAError("Invalid or unsupported options");
  ShredDeriveJSON codec;
  kz9::EncodeResult enc = codec.encode_limited(input_path, max_lines);
  // A reference into the encode result, so enc must stay alive until the report is written.
  const base::Bytes& original = *enc.raw;
  auto [blob, sizes] = serialize(enc.streams, static_cast<uint32_t>(preset));
  // A second codec object proves that decoding needs nothing but the framed bytes, with no state
  // left over from encoding.
  ShredDeriveJSON fresh;
  base::Bytes decoded = fresh.decode(deserialize(blob));
  BenchResult r;
  r.lossless = decoded == original;
  r.framed_size = blob.size();
  r.lzma_size = xz_compress(original, static_cast<uint32_t>(preset)).size();

  auto stat = [&](const char* k) { return enc.stats.at(k).as_int(); };
  ReportFigures f;
  f.input_path = input_path;
  f.max_lines = max_lines;
  f.counts = "Lines: " + base::group(stat("lines")) + " | structured: " + base::group(stat("structured")) +
             " | verbatim: " + base::group(stat("verbatim")) + " | columns: " + std::to_string(stat("columns")) +
             " | derived leaves: " + base::group(stat("derived"));
  f.sizes = std::move(sizes);
  f.framed_size = r.framed_size;
  f.lzma_size = r.lzma_size;
  f.preset = preset;
  write_bench_report(os, {"ndjson_derive_codec (shred+derive)", "v3"}, f, original, decoded);
  return r;
}

}  // namespace ndjson_derive_codec
