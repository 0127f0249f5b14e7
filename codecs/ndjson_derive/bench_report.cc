/*
 * Formats a finished benchmark result as text. The caller supplies the measured sizes and the
 * counts line; this code adds the percentages, the ratio between the two compressed sizes and the
 * comparison of the two byte strings. That comparison is made first but printed last, and it
 * decides whether the difference details follow.
 */
#include "codecs/ndjson_derive/bench_report.h"

#include <algorithm>
#include <utility>
#include <vector>

#include "core/files.h"
#include "core/text.h"

namespace ndjson_derive_codec {

namespace {

// num / den as a percentage; an empty input shows 0.00.
std::string pct(int64_t num, int64_t den, int digits) {
  // The zero test comes before the division, so an empty scope never yields NaN. With num 25, den
  // 200 and 2 digits the result is 12.50.
  return base::fixed(den == 0 ? 0.0 : static_cast<double>(num) / static_cast<double>(den) * 100.0, digits);
}

}  // namespace

void write_bench_report(std::ostream& os, const ReportStyle& style, const ReportFigures& f,
                        base::BytesView original, base::BytesView decoded) {
  const bool lossless = original == decoded;
  std::string scope =
      (f.max_lines && *f.max_lines != 0) ? "first " + base::group(*f.max_lines) + " lines" : "full file";
  const auto O = static_cast<int64_t>(original.size());
  const auto F = static_cast<int64_t>(f.framed_size);
  const auto X = static_cast<int64_t>(f.lzma_size);

  os << "\n=== " << style.codec << ": " << base::base_name(f.input_path) << " (" << scope << ") ===\n";
  os << "Original (scope):    " << base::grouped_field(O, 14) << " bytes\n";
  os << f.counts << "\n";
  os << "\nStreams (raw -> lzma):\n";
  // The figures are const and keyed in stream order, so the rows are copied into a vector that can
  // be sorted.
  std::vector<std::pair<std::string, std::pair<uint64_t, uint64_t>>> rows(f.sizes.begin(), f.sizes.end());
  // Largest compressed size first. The sort is stable, so streams of equal compressed size stay in
  // stream order and the table is repeatable.
  std::stable_sort(rows.begin(), rows.end(), [](const auto& a, const auto& b) { return a.second.second > b.second.second; });
  for (const auto& [name, sz] : rows) {
    os << "  " << base::pad_left_align(name, 14) << " " << base::grouped_field(static_cast<int64_t>(sz.first), 14)
       << " -> " << base::grouped_field(static_cast<int64_t>(sz.second), 12) << "\n";
  }
  os << "\nKZ-9 " << style.version << " lossless:    " << base::grouped_field(F, 14) << " bytes  (" << pct(F, O, 2)
     << "% of original)\n";
  os << "plain LZMA (preset" << f.preset << "): " << base::grouped_field(X, 14) << " bytes  (" << pct(X, O, 2)
     << "% of original)\n";
  // Equal sizes take the other branch and print LZMA with 0.0%. For F = 1000 and X = 1500 this
  // branch prints 50.0% and 1.50x.
  if (F < X) {
    os << "Winner: KZ-9 " << style.version << " WINS by "
       << base::fixed((static_cast<double>(X) / static_cast<double>(F) - 1) * 100.0, 1) << "%  ("
       << base::fixed(F == 0 ? 0.0 : static_cast<double>(X) / static_cast<double>(F), 2) << "x)\n";
  } else {
    // The margin is relative to the smaller size, here X: F = 1200 against X = 1000 gives 20.0%.
    double q = X == 0 ? 0.0 : (static_cast<double>(F) / static_cast<double>(X) - 1) * 100.0;
    os << "Winner: LZMA WINS by " << base::fixed(q, 1) << "%\n";
  }
  os << "\nLOSSLESS (byte-for-byte): " << (lossless ? "True" : "False") << "\n";
  if (!lossless) {
    if (auto line = base::first_diff_line(original, decoded)) os << *line << "\n";
    os << "  len original=" << original.size() << " decoded=" << decoded.size() << "\n";
  }
  os.flush();
}

}  // namespace ndjson_derive_codec
