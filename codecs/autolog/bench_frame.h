// The log codec's own benchmark: a stand-alone frame of a stream set (the
// stream-set frame of core/stream_frame.h with UTF-8 names and bodies from
// the buffer xz encoder) and the size report. An empty set is the byte
// 0x00.
#pragma once

#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <utility>

#include "core/bytes.h"
#include "core/ordered_map.h"
#include "core/stream_frame.h"
#include "core/stream_set.h"

namespace autolog_codec {

// Per stream: (uncompressed length, compressed body length).
using SizeTable = base::FrameSizes;

// One complete xz container of `data` at `preset` (0..9); LZMAError otherwise.
base::Bytes xz_compress(base::BytesView data, uint32_t preset);
// Decompresses xz data (one complete stream, then any more; trailing
// bytes that hold no stream are ignored); LZMAError on damaged or cut input.
base::Bytes xz_decompress(base::BytesView data);

std::pair<base::Bytes, SizeTable> serialize(const base::StreamSet& streams, uint32_t preset = 9);
// Reads a frame; "truncated varint"/"varint too long" (ValueError) for bad
// length fields, UnicodeDecodeError for a non-UTF-8 name, LZMAError for a
// damaged body.
base::StreamSet deserialize(base::BytesView blob);

struct RunResult {
  bool lossless = false;
  uint64_t frame_size = 0;
  uint64_t xz_size = 0;
};

// Encodes the file, frames, reads back, decodes with a fresh codec, and
// prints the size report to `out`. An empty input prints its percentages
// as "n/a" instead of dividing by zero.
RunResult run(const std::string& input_path, uint32_t preset = 9, std::optional<uint64_t> max_lines = std::nullopt,
              std::ostream* out = nullptr);

}  // namespace autolog_codec
