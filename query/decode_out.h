// The output of the queryable decoders: the codecs' shared DecodeOut.
#pragma once

#include <cstdint>

#include "codecs/decode_out.h"

namespace kz9_query {

class DecodeOut : public kz9::DecodeOut {
 public:
  using kz9::DecodeOut::DecodeOut;

  // Output bytes a stored byte of a row group is assumed to give at most,
  // for the reservation: well above what typed and compressed columns
  // usually reach.
  static constexpr uint64_t kOutputPerBlockByte = 32;
};

}  // namespace kz9_query
