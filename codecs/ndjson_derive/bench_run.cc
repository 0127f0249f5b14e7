#include "codecs/ndjson_derive/bench_run.h"

#include <algorithm>
#include <iostream>
#include <vector>

#include "codecs/ndjson_derive/framing.h"
#include "codecs/ndjson_derive/shred_derive_json.h"
#include "core/errors.h"
#include "core/files.h"
#include "core/text.h"

namespace ndjson_derive_codec {

namespace {

// num / den as a percentage; an empty input shows 0.00.
std::string pct(int64_t num, int64_t den, int digits) {
  return base::fixed(den == 0 ? 0.0 : static_cast<double>(num) / static_cast<double>(den) * 100.0, digits);
}

}  // namespace

BenchResult run(const std::string& input_path, int64_t preset, std::optional<int64_t> max_lines, std::ostream* out) {
  std::ostream& os = out ? *out : std::cout;
  if (preset < 0 || preset > UINT32_MAX) throw base::LZMAError("Invalid or unsupported options");
  ShredDeriveJSON codec;
  kz9::EncodeResult enc = codec.encode_limited(input_path, max_lines);
  const base::Bytes& original = *enc.raw;
  auto [blob, sizes] = serialize(enc.streams, static_cast<uint32_t>(preset));
  ShredDeriveJSON fresh;
  base::Bytes decoded = fresh.decode(deserialize(blob));
  BenchResult r;
  r.lossless = decoded == original;
  r.framed_size = blob.size();
  r.lzma_size = xz_compress(original, static_cast<uint32_t>(preset)).size();

  std::string scope = (max_lines && *max_lines != 0) ? "first " + base::group(*max_lines) + " lines" : "full file";
  const auto O = static_cast<int64_t>(original.size());
  const auto F = static_cast<int64_t>(r.framed_size);
  const auto X = static_cast<int64_t>(r.lzma_size);
  auto stat = [&](const char* k) { return enc.stats.at(k).as_int(); };

  os << "\n=== ndjson_derive_codec (shred+derive): " << base::base_name(input_path) << " (" << scope << ") ===\n";
  os << "Original (scope):    " << base::grouped_field(O, 14) << " bytes\n";
  os << "Lines: " << base::group(stat("lines")) << " | structured: " << base::group(stat("structured"))
     << " | verbatim: " << base::group(stat("verbatim")) << " | columns: " << stat("columns")
     << " | derived leaves: " << base::group(stat("derived")) << "\n";
  os << "\nStreams (raw -> lzma):\n";
  std::vector<std::pair<std::string, std::pair<uint64_t, uint64_t>>> rows(sizes.begin(), sizes.end());
  std::stable_sort(rows.begin(), rows.end(), [](const auto& a, const auto& b) { return a.second.second > b.second.second; });
  for (const auto& [name, sz] : rows) {
    os << "  " << base::pad_left_align(name, 14) << " " << base::grouped_field(static_cast<int64_t>(sz.first), 14)
       << " -> " << base::grouped_field(static_cast<int64_t>(sz.second), 12) << "\n";
  }
  os << "\nKZ-9 v3 lossless:    " << base::grouped_field(F, 14) << " bytes  (" << pct(F, O, 2) << "% of original)\n";
  os << "plain LZMA (preset" << preset << "): " << base::grouped_field(X, 14) << " bytes  (" << pct(X, O, 2)
     << "% of original)\n";
  if (F < X) {
    os << "Winner: KZ-9 v3 WINS by " << base::fixed((static_cast<double>(X) / static_cast<double>(F) - 1) * 100.0, 1) << "%  ("
       << base::fixed(F == 0 ? 0.0 : static_cast<double>(X) / static_cast<double>(F), 2) << "x)\n";
  } else {
    double q = X == 0 ? 0.0 : (static_cast<double>(F) / static_cast<double>(X) - 1) * 100.0;
    os << "Winner: LZMA WINS by " << base::fixed(q, 1) << "%\n";
  }
  os << "\nLOSSLESS (byte-for-byte): " << (r.lossless ? "True" : "False") << "\n";
  if (!r.lossless) {
    size_t m = std::min(original.size(), decoded.size());
    for (size_t i = 0; i < m; ++i) {
      if (original[i] == decoded[i]) continue;
      size_t lo = i >= 30 ? i - 30 : 0;
      auto cut = [&](const base::Bytes& b) { return lo >= b.size() ? base::BytesView() : base::BytesView(b).substr(lo, i + 30 - lo); };
      os << "  first diff @ " << i << ": " << base::bytes_literal(cut(original)) << " vs "
         << base::bytes_literal(cut(decoded)) << "\n";
      break;
    }
    os << "  len original=" << original.size() << " decoded=" << decoded.size() << "\n";
  }
  os.flush();
  return r;
}

}  // namespace ndjson_derive_codec
