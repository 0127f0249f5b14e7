// The columnar OSM codec's benchmark: its stream set framed in its own
// order (core/stream_frame.h through the row-major codec's frame) and the
// grouped size report.
#pragma once

#include <optional>
#include <ostream>
#include <string>
#include <utility>

#include "codecs/osmxml/osm_frame.h"
#include "codecs/osmxml_columns/columnar_osm.h"

namespace osmxml_columns_codec {

// The stream set framed in its own order at xz `preset`.
std::pair<base::Bytes, osmxml_codec::SizeMap> serialize(const base::StreamSet& streams, int preset = 9);
// Reads a framed stream set (same reader as the row-major codec's).
base::StreamSet deserialize(base::BytesView blob);

// The benchmark: encode, frame, read back, decode with a second object,
// compare, and print the grouped size report to `out` (standard output
// when null). Returns (lossless, framed size).
std::pair<bool, size_t> run(const std::string& input_path, int preset = 9,
                            std::optional<int64_t> max_lines = std::nullopt,
                            std::optional<int64_t> pbf_size = std::nullopt, std::ostream* out = nullptr);

}  // namespace osmxml_columns_codec
