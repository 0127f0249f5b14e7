// Components: named streams that are compressed on their own with xz, the
// unit the adapter pipeline produces and the component file stores.
#pragma once

#include <optional>
#include <string>

#include "core/bytes.h"

namespace base {

using base::Bytes;
using base::BytesView;

// One complete xz stream (LZMA2 at `preset`, CRC64 check) holding `data`.
// Raises LZMAError for a preset outside 0..9.
Bytes compress_stream(BytesView data, int preset = 9);

// Decodes xz or lzma-alone data stream after stream, appending the output:
// the first stream must reach its end marker; after a complete stream the
// remaining bytes are tried as one more stream, whose output is dropped
// (and decoding stops) when the decoder rejects them, and which must also
// reach its end marker otherwise. Empty input is an error. At most
// `max_output` + 1 bytes are kept: output beyond that is decoded and
// checked but dropped, so a longer result shows as max_output + 1 bytes
// and a small payload cannot claim unbounded memory.
// Raises LZMAError.
Bytes decompress_streams(BytesView data, uint64_t max_output);

class Component {
 public:
  Component(std::string name, Bytes raw) : name(std::move(name)), raw(std::move(raw)) {}

  // Compresses `raw` anew at `preset` and keeps the result in
  // `compressed`; on failure `compressed` is left as it was.
  const Bytes& compress(int preset = 9);

  uint64_t raw_size() const { return raw.size(); }
  uint64_t comp_size() const { return compressed ? compressed->size() : 0; }
  // Compressed size as a percentage of the raw size; 0 for an empty raw.
  double ratio() const {
    return raw.empty() ? 0.0 : static_cast<double>(comp_size()) / static_cast<double>(raw_size()) * 100.0;
  }

  std::string name;                // UTF-8
  Bytes raw;                       // the uncompressed stream
  std::optional<Bytes> compressed; // xz form of raw, once compressed
};

}  // namespace base
