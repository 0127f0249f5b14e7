/*
 * Measures the SSH codec on one file and prints a report that sets its size against plain LZMA.
 * run() carries the input through encode, serialize, deserialize and decode before it writes its
 * first line, so an exception from any of these steps leaves the output untouched. The decoded
 * bytes decide the lossless flag, and the two compressed sizes decide the winner. When the bytes
 * differ, print_mismatch closes the report.
 */
#include "codecs/sshlog/bench.h"

#include <cmath>
#include <ostream>

#include "codecs/sshlog/framing.h"
#include "codecs/sshlog/lossless_ssh.h"
#include "core/fields/component.h"
#include "core/files.h"
#include "core/text.h"

namespace sshlog_codec {

namespace {

std::string last_component(const std::string& path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The caller must keep whole above zero, as run() does through has_pct. The casts come before the
// division because integer division would give 0 for any part smaller than whole.
std::string percent_of(uint64_t part, uint64_t whole) {
  return base::fixed(static_cast<double>(part) / static_cast<double>(whole) * 100.0, 2);
}

}  // namespace

void print_mismatch(const std::string& original, const std::string& decoded, std::ostream& out) {
  // Only the shared length is scanned. When one string is a prefix of the other, no differing byte
  // is found and the two lengths alone show the difference.
  const size_t n = std::min(original.size(), decoded.size());
  for (size_t i = 0; i < n; ++i) {
    if (original[i] != decoded[i]) {
      out << "  first diff at byte " << i << ": orig=" << base::bytes_literal(BytesView(original).substr(i, 40))
          << " dec=" << base::bytes_literal(BytesView(decoded).substr(i, 40)) << "\n";
      break;
    }
  }
  out << "  len original=" << original.size() << " decoded=" << decoded.size() << "\n";
}

BenchResult run(const std::string& input_path, const std::string& template_csv, int preset, std::ostream& out) {
  LosslessSSH codec(template_csv);
  const Bytes original = base::read_file(input_path);
  kz9::EncodeResult enc = codec.encode(input_path);
  auto [blob, sizes] = serialize(enc.streams, preset);
  // Decoding starts from the blob and not from enc.streams, so the lossless flag covers the
  // framing as well as the codec.
  const Bytes decoded = codec.decode(deserialize(blob));
  BenchResult r;
  r.lossless = decoded == original;
  r.blob_size = blob.size();
  r.lzma_size = base::compress_stream(original, preset).size();

  const auto& st = enc.stats;
  out << "\n=== Lossless SSH: " << last_component(input_path) << " ===\n";
  out << "Original:            " << base::grouped_field(static_cast<int64_t>(original.size()), 12) << " bytes\n";
  // The encoder counts each line under exactly one of the three kinds, so the last three numbers
  // add up to the first.
  out << "Lines: " << base::group(st.at("lines").as_int()) << " | templated: " << base::group(st.at("templated").as_int())
      << " | structured-raw: " << base::group(st.at("structured_raw").as_int())
      << " | verbatim: " << base::group(st.at("verbatim").as_int()) << "\n";
  out << "\nPer-stream (raw -> lzma):\n";
  for (const auto& [name, rc] : sizes) {
    out << "  " << base::pad_left_align(name, 14) << " " << base::grouped_field(static_cast<int64_t>(rc.first), 12)
        << " -> " << base::grouped_field(static_cast<int64_t>(rc.second), 10) << "\n";
  }
  // An empty input has no percentage to show.
  const bool has_pct = !original.empty();
  out << "\nKZ-9 lossless:       " << base::grouped_field(static_cast<int64_t>(r.blob_size), 12) << " bytes";
  if (has_pct) out << "  (" << percent_of(r.blob_size, original.size()) << "% of original)";
  out << "\n";
  out << "plain LZMA (preset" << preset << "): " << base::grouped_field(static_cast<int64_t>(r.lzma_size), 12)
      << " bytes";
  if (has_pct) out << "  (" << percent_of(r.lzma_size, original.size()) << "% of original)";
  out << "\n";
  // The comparison is strict, so equal sizes are reported as an LZMA win by 0.0%.
  const bool kz9_wins = r.blob_size < r.lzma_size;
  // The smaller size is the divisor, so the figure says how much larger the loser is. With 80
  // bytes against 100 it is 100 / 80 - 1, or 25.0%.
  const double delta = kz9_wins ? (static_cast<double>(r.lzma_size) / static_cast<double>(r.blob_size) - 1) * 100
                                : (static_cast<double>(r.blob_size) / static_cast<double>(r.lzma_size) - 1) * 100;
  out << "Winner: " << (kz9_wins ? "KZ-9 WINS" : "LZMA WINS") << " by " << base::fixed(std::fabs(delta), 1) << "%\n";
  out << "\nLOSSLESS (byte-for-byte): " << (r.lossless ? "True" : "False") << "\n";
  if (!r.lossless) print_mismatch(original, decoded, out);
  return r;
}

}  // namespace sshlog_codec
