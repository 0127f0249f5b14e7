// Writer-side helpers of the framed container.
#include "container/framed.h"

#include "core/varint.h"

namespace kz9 {

// Builds a framed container's header and its two kinds of frame as byte strings, each frame led by
// a varint of its length.
Bytes framed_header(int codec_id, uint64_t chunk_lines) {
  Bytes out(MAGIC_STREAM);
  out.push_back(static_cast<char>(static_cast<uint8_t>(codec_id)));
  base::append_varint(out, chunk_lines);
  return out;
}

Bytes structured_frame(BytesView packed) {
  Bytes out;
  // Room for a 64-bit length varint, at most 10 bytes, and the kind byte.
  out.reserve(packed.size() + 11);
  base::append_varint(out, packed.size() + 1);
  out.push_back(static_cast<char>(FRAME_STRUCTURED));
  out.append(packed);
  return out;
}

Bytes raw_frame(int backend, BytesView payload) {
  Bytes out;
  out.reserve(payload.size() + 12);
  // The length counts the kind and backend bytes but not itself: a 300-byte payload gives 302.
  base::append_varint(out, payload.size() + 2);
  out.push_back(static_cast<char>(FRAME_RAW));
  out.push_back(static_cast<char>(static_cast<uint8_t>(backend)));
  out.append(payload);
  return out;
}

}  // namespace kz9
