/*
 * Measures a full round trip of the columnar codec: encode a slice of the input, compress the
 * streams into one blob, decode from that blob and compare bytes. It then prints sizes per stream
 * group and, on a mismatch, where the two texts part. The caller gets the verdict and the blob
 * size.
 */
#include "codecs/osmxml_columns/columnar_osm_bench.h"

#include <algorithm>
#include <iostream>
#include <vector>

#include "codecs/osmxml/osm_bench.h"
#include "core/text.h"

namespace osmxml_columns_codec {

using namespace osmxml_codec;

std::pair<base::Bytes, SizeMap> serialize(const base::StreamSet& streams, int preset) {
  std::vector<std::string> names;
  names.reserve(streams.size());
  // Takes the names in the set's own order, so the frame keeps that order.
  for (const auto& entry : streams) names.push_back(entry.first);
  return frame_streams(streams, names, preset);
}

base::StreamSet deserialize(base::BytesView blob) { return osmxml_codec::deserialize(blob); }

std::pair<bool, size_t> run(const std::string& input_path, int preset, std::optional<int64_t> max_lines,
                            std::optional<int64_t> pbf_size, std::ostream* out_stream) {
  std::ostream& out = out_stream ? *out_stream : std::cout;
  ColumnarOSM codec;
  double t0 = wall_clock();
  kz9::EncodeResult enc = codec.encode_slice(input_path, max_lines);
  auto [blob, sizes] = serialize(enc.streams, preset);
  // A second codec object and the deserialized blob ensure that decoding uses nothing left over in
  // the encoder.
  ColumnarOSM decoder;
  base::Bytes decoded = decoder.decode(deserialize(blob));
  const base::Bytes& original = *enc.raw;
  bool lossless = decoded == original;
  // Covers encoding, compression, decoding and the comparison, but not the report.
  double dt = wall_clock() - t0;

  // Compressed totals per stream group (the name before its first "_"),
  // largest first, equal totals in first-seen order.
  std::vector<std::pair<std::string, uint64_t>> groups;
  for (const auto& [name, sz] : sizes) {
    // n_id and n_lat both count towards n. A name without an underscore stays whole, because
    // substr then runs to the end, while tag_keys is listed as tag.
    std::string g = name.substr(0, name.find('_'));
    auto it = std::find_if(groups.begin(), groups.end(), [&](const auto& e) { return e.first == g; });
    if (it == groups.end()) groups.emplace_back(g, sz.second);
    else it->second += sz.second;
  }
  std::stable_sort(groups.begin(), groups.end(), [](const auto& a, const auto& b) { return a.second > b.second; });

  out << "\n=== Columnar OSM v2: " << final_component(input_path) << " (" << scope_label(max_lines) << ") ===\n";
  out << "Original (scope):    " << base::grouped_field(static_cast<int64_t>(original.size()), 14) << " bytes\n";
  out << "Counts: " << base::repr(enc.stats) << "\n";
  out << "\nStreams (lzma), grouped:\n";
  for (const auto& [g, total] : groups)
    out << "  " << base::pad_left_align(g, 12) << " " << base::grouped_field(static_cast<int64_t>(total), 12) << "\n";
  out << "\nKZ-9 v2 lossless:    " << base::grouped_field(static_cast<int64_t>(blob.size()), 14) << " bytes  ("
      << base::fixed(static_cast<double>(blob.size()) / 1048576.0, 2) << " MB)\n";
  // A size of 0 is treated like no size at all.
  if (pbf_size && *pbf_size != 0) write_pbf_baseline(out, blob.size(), *pbf_size, "KZ-9 v2");
  out << "\nLOSSLESS (byte-for-byte): " << (lossless ? "True" : "False") << "\n";
  out << "time: " << base::fixed(dt, 1) << "s\n";
  if (!lossless) {
    if (std::optional<size_t> i = first_difference(original, decoded)) {
      out << "  first diff @ " << *i << ": orig " << diff_window(original, *i) << "\n";
      out << "               dec  " << diff_window(decoded, *i) << "\n";
    }
    // Printed on every mismatch, whether or not a differing position was found.
    out << "  len original=" << original.size() << " decoded=" << decoded.size() << "\n";
  }
  return {lossless, blob.size()};
}

}  // namespace osmxml_columns_codec
