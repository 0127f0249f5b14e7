/*
 * Reads unsigned varints, seven bits per byte with the lowest group first. The bounded reader
 * builds on the plain one and moves the caller's position only once the value has passed its
 * limit.
 */
#include "codecs/sshlog/varint.h"

#include "core/errors.h"

namespace sshlog_codec {

std::pair<Varint, size_t> decode_varint(base::BytesView buf, size_t pos) {
  Varint value = 0;
  unsigned shift = 0;
  while (true) {
    if (pos >= buf.size()) throw base::ValueError("truncated varint");
    unsigned char b = static_cast<unsigned char>(buf[pos++]);
    value |= static_cast<Varint>(b & 0x7F) << shift;
    if (!(b & 0x80)) return {value, pos};
    shift += 7;
    // A tenth byte, at shift 63, is still accepted.
    if (shift > 63) throw base::ValueError("varint too long");
  }
}

uint64_t decode_varint_bounded(base::BytesView buf, size_t& pos, uint64_t limit, const char* what) {
  auto [v, next] = decode_varint(buf, pos);
  if (v > limit) throw base::ValueError(what);
  pos = next;
  return static_cast<uint64_t>(v);
}

}  // namespace sshlog_codec
