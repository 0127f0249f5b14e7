/*
 * Wraps the xz routines: it checks the preset before encoding, and walks concatenated streams by
 * the byte count each decode reports.
 */
#include "core/fields/component.h"

#include <cstdint>

#include "core/entropy.h"
#include "core/errors.h"

namespace base {

Bytes compress_stream(BytesView data, int preset) {
  if (preset < 0 || preset > 9) throw base::LZMAError("Invalid compression preset: " + std::to_string(preset));
  return xz_compress_stream(data, preset);
}

Bytes decompress_streams(BytesView data, uint64_t max_output) {
  if (data.empty()) throw base::LZMAError("Compressed data ended before the end-of-stream marker was reached");
  Bytes out;
  size_t pos = 0;
  bool first = true;
  while (first || pos < data.size()) {
    // Marks where this stream's output starts, so that a later stream that gets rejected can be
    // cut off again.
    const size_t before = out.size();
    const XzStreamEnd end = xz_decode_stream(data.substr(pos), out, max_output);
    switch (end.kind) {
      case XzStreamEnd::kComplete:
        pos += end.consumed;
        break;
      case XzStreamEnd::kTruncated:
        throw base::LZMAError("Compressed data ended before the end-of-stream marker was reached");
      case XzStreamEnd::kRejected:
        if (first) throw base::LZMAError(end.error);
        out.resize(before);  // trailing bytes that are no stream are ignored
        return out;
    }
    first = false;
  }
  return out;
}

const Bytes& Component::compress(int preset) {
  compressed = compress_stream(raw, preset);
  // The reference points into this component, so it does not survive the component being moved or
  // destroyed.
  return *compressed;
}

}  // namespace base
