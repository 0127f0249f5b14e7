// The output of the queryable decoders: the codecs' shared DecodeOut.
#pragma once

#include "codecs/decode_out.h"

namespace qcsv_codec {

class DecodeOut : public kz9::DecodeOut {
 public:
  using kz9::DecodeOut::DecodeOut;
};

}  // namespace qcsv_codec
