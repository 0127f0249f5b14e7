#include "codecs/qcsv/zone_map.h"

#include <cstring>
#include <limits>

#include "codecs/qcsv/number_grammar.h"
#include "core/varint.h"

namespace qcsv_codec {

void _encode_zonemap(uint8_t type, const std::vector<BytesView>& cells, Bytes& buf) {
  if (type == T_INT) {
    int64_t lo = std::numeric_limits<int64_t>::max(), hi = std::numeric_limits<int64_t>::min();
    for (BytesView c : cells) {
      int64_t v = _int_value(c);
      lo = std::min(lo, v);
      hi = std::max(hi, v);
    }
    kz9_core::append_signed_varint(buf, lo);
    kz9_core::append_signed_varint(buf, hi);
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
      for (int k = 0; k < 8; ++k) buf += static_cast<char>((bits >> (8 * k)) & 0xFF);
    }
  }
}

}  // namespace qcsv_codec
