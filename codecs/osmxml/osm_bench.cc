/*
 * Runs the OSM codec round trip and turns it into a printed report and an exit status. bench_main
 * parses the command line and calls the run function it is given. run encodes the input, frames
 * the streams into one blob, decodes that blob and compares the result with the raw bytes. The
 * report is written only after all these steps, so an error thrown by one of them leaves no
 * partial report. The small helpers format the size comparison and the context of a mismatch.
 */
#include "codecs/osmxml/osm_bench.h"

#include <iostream>
#include <sstream>

#include "codecs/osmxml/lossless_osm.h"
#include "codecs/osmxml/osm_frame.h"
#include "codecs/osmxml/osm_text.h"
#include "core/errors.h"
#include "core/text.h"
#include "core/value.h"

namespace osmxml_codec {

// A path without a slash is returned whole; one that ends in a slash gives an empty name.
std::string final_component(std::string_view path) {
  size_t slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

// The percentage is how much larger the loser is, relative to the winner: blob 80 against PBF 100
// gives 25.0%, and so does 100 against 80. Equal sizes take the second line with 0.0%.
std::string pbf_comparison(size_t blob, int64_t pbf, std::string_view ours) {
  double b = static_cast<double>(blob), p = static_cast<double>(pbf);
  if (b < p) return "  " + std::string(ours) + " beats PBF by " + base::fixed((p / b - 1) * 100, 1) + "%";
  return "  PBF beats " + std::string(ours) + " by " + base::fixed((b / p - 1) * 100, 1) + "%";
}

void write_pbf_baseline(std::ostream& out, size_t blob, int64_t pbf, std::string_view ours) {
  out << "PBF baseline:        " << base::grouped_field(pbf, 14) << " bytes  ("
      << base::fixed(static_cast<double>(pbf) / 1048576.0, 2) << " MB)\n";
  out << pbf_comparison(blob, pbf, ours) << "\n";
}

std::optional<size_t> first_difference(std::string_view a, std::string_view b) {
  size_t n = std::min(a.size(), b.size());
  for (size_t i = 0; i < n; ++i)
    if (a[i] != b[i]) return i;
  return std::nullopt;
}

std::string diff_window(std::string_view b, size_t i) {
  // Clamping keeps the unsigned subtraction from wrapping near the start. Offset 100 shows bytes
  // 60 to 139, while offset 10 shows bytes 0 to 49.
  size_t lo = i >= 40 ? i - 40 : 0;
  return base::bytes_literal(b.substr(lo, i + 40 - lo));
}

std::pair<bool, size_t> run(const std::string& input_path, int preset, std::optional<int64_t> max_lines,
                            std::optional<int64_t> pbf_size, std::ostream* out_stream) {
  std::ostream& out = out_stream ? *out_stream : std::cout;
  LosslessOSM codec;
  double t0 = wall_clock();
  kz9::EncodeResult enc = codec.encode_slice(input_path, max_lines);
  double t_enc = wall_clock() - t0;
  auto [blob, sizes] = serialize(enc.streams, preset);
  double t_ser = wall_clock() - t0;
  // Decoding starts from the framed blob, not from enc.streams, so the verdict covers the framing
  // and compression as well as the codec.
  base::Bytes decoded = codec.decode(deserialize(blob));
  const base::Bytes& original = *enc.raw;
  bool lossless = decoded == original;
  // All three times count from t0, so the report subtracts neighbours to get each step. This one
  // also includes the comparison.
  double t_dec = wall_clock() - t0;

  out << "\n=== Lossless OSM: " << final_component(input_path) << " (" << scope_label(max_lines) << ") ===\n";
  out << "Original (scope):    " << base::grouped_field(static_cast<int64_t>(original.size()), 14) << " bytes\n";
  out << "Counts: " << base::repr(enc.stats) << "\n";
  out << "\nStreams (raw -> lzma):\n";
  for (const auto& [name, sz] : sizes)
    out << "  " << base::pad_left_align(name, 12) << " " << base::grouped_field(static_cast<int64_t>(sz.first), 14)
        << " -> " << base::grouped_field(static_cast<int64_t>(sz.second), 12) << "\n";
  out << "\nKZ-9 lossless:       " << base::grouped_field(static_cast<int64_t>(blob.size()), 14) << " bytes  ("
      << base::fixed(static_cast<double>(blob.size()) / 1048576.0, 2) << " MB)\n";
  if (pbf_size && *pbf_size != 0) write_pbf_baseline(out, blob.size(), *pbf_size, "KZ-9");
  out << "\nLOSSLESS (byte-for-byte): " << (lossless ? "True" : "False") << "\n";
  out << "timings: encode " << base::fixed(t_enc, 1) << "s, +serialize " << base::fixed(t_ser - t_enc, 1)
      << "s, +decode/verify " << base::fixed(t_dec - t_ser, 1) << "s\n";
  if (!lossless) {
    // No offset is found when one text is a prefix of the other; the length line below then shows
    // the difference.
    if (std::optional<size_t> i = first_difference(original, decoded)) {
      out << "  first diff at byte " << *i << ":\n";
      out << "    orig: " << diff_window(original, *i) << "\n";
      out << "    dec : " << diff_window(decoded, *i) << "\n";
    }
    out << "  len original=" << original.size() << " decoded=" << decoded.size() << "\n";
  }
  return {lossless, blob.size()};
}

int bench_main(int argc, char** argv, RunFn run_fn) {
  std::string input = argc > 1 ? argv[1] : "data_sets/luxembourg.osm";
  int64_t preset = 9;
  std::optional<int64_t> max_lines, pbf_size;
  for (int i = 2; i < argc && i <= 4; ++i) {
    auto v = base::try_parse_int(argv[i]);
    if (!v) {
      std::cerr << "error: invalid literal for int() with base 10: " << base::text_literal(argv[i]) << "\n";
      return 2;
    }
    // A line limit of 0 becomes an absent limit here, while a PBF size of 0 is passed on and makes
    // run skip the baseline.
    if (i == 2) preset = *v;
    else if (i == 3) max_lines = *v == 0 ? std::nullopt : std::optional<int64_t>(*v);
    else pbf_size = *v;
  }
  try {
    auto [lossless, size] = run_fn(input, static_cast<int>(preset), max_lines, pbf_size, nullptr);
    (void)size;
    std::cout.flush();
    return lossless ? 0 : 1;
  } catch (const base::Error& e) {
    // Flushing first keeps buffered report text ahead of the error message when both streams share
    // a terminal.
    std::cout.flush();
    std::cerr << "error: " << e.display() << "\n";
    return 2;
  }
}

}  // namespace osmxml_codec
