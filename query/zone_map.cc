/*
 * Reduces a block's cells to their smallest and largest value, appends the pair to the index
 * bytes, and reads it back. No type tag is written, so decoding must be given the column type used
 * for encoding, or the position drifts for whatever follows.
 */
#include "query/zone_map.h"

#include <cstring>
#include <limits>

#include "core/errors.h"
#include "core/varint.h"
#include "query/number_grammar.h"

namespace kz9_query {

void _encode_zonemap(uint8_t type, const std::vector<BytesView>& cells, Bytes& buf) {
  if (type == T_INT) {
    int64_t lo = std::numeric_limits<int64_t>::max(), hi = std::numeric_limits<int64_t>::min();
    for (BytesView c : cells) {
      int64_t v = _int_value(c);
      lo = std::min(lo, v);
      hi = std::max(hi, v);
    }
    base::append_signed_varint(buf, lo);
    base::append_signed_varint(buf, hi);
  } else if (type == T_DEC) {
    double lo = std::numeric_limits<double>::infinity(), hi = -lo;
    for (BytesView c : cells) {
      double v = _as_float(c);
      lo = std::min(lo, v);
      hi = std::max(hi, v);
    }
    for (double d : {lo, hi}) {
      uint64_t bits;
      std::memcpy(&bits, &d, 8);
      // Shifting fixes the byte order whatever the host's: 1.5 ends in F8 3F.
      for (int k = 0; k < 8; ++k) buf += static_cast<char>((bits >> (8 * k)) & 0xFF);
    }
  }
}

void _decode_zonemap(uint8_t type, BytesView index, size_t& p, kz9::ZoneValue& zmin, kz9::ZoneValue& zmax,
                     const std::string& label) {
  if (type == T_INT) {
    for (kz9::ZoneValue* z : {&zmin, &zmax}) {
      auto [v, next] = base::decode_signed_varint(index, p);
      // Checked before the cast, which could otherwise turn an oversized value into a wrong bound.
      if (v < std::numeric_limits<int64_t>::min() || v > std::numeric_limits<int64_t>::max())
        throw base::ValueError(label + " index: zone map out of range");
      *z = static_cast<int64_t>(v);
      p = next;
    }
  } else if (type == T_DEC) {
    // Covers both 8-byte reads below; the subtraction is unsigned, so p must not exceed
    // index.size().
    if (index.size() - p < 16) throw base::ValueError(label + " index: decimal zone map truncated");
    for (kz9::ZoneValue* z : {&zmin, &zmax}) {
      uint64_t bits = 0;
      for (int k = 0; k < 8; ++k) bits |= static_cast<uint64_t>(static_cast<uint8_t>(index[p + k])) << (8 * k);
      double d;
      std::memcpy(&d, &bits, 8);
      *z = d;
      p += 8;
    }
  }
}

}  // namespace kz9_query
