// Embedding arrays ("embed", codec id 10): NumPy .npy files whose values
// are split by byte significance into separate streams before the entropy
// backend. docs/embed.md has the layout with byte examples. In short:
//
//   meta     version, mode (0 plain, 1 planes), value width in bytes,
//            float flag
//   header   the file up to the first value, verbatim (magic, version,
//            header length, header text and its padding)
//   p0..pN   byte planes of the complete values, most significant first;
//            float bits are rotated left by one first, so p0 holds
//            exponent bits only and the sign joins the noisy low plane
//   tail     the bytes after the last complete value (a cut array, or
//            anything appended after the data)
//   raw      mode 0 only: the whole file
//
// Little-endian (or single-byte) floats, integers, booleans and complex
// values are planed; big-endian, object, string and structured dtypes and
// anything malformed take the plain mode.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "codecs/codec.h"

namespace embed_codec {

using base::Bytes;
using base::BytesView;
using base::StreamSet;

// Encodes any bytes. Never fails.
kz9::LinesResult encode_array(BytesView file);

// Exactly the bytes encode_array was given. Malformed streams raise
// ValueError; a missing "meta" is a KeyError.
Bytes decode_array(const StreamSet& streams);

// Names of the byte planes that no backend can shrink (the noisy low
// mantissa bytes): a fast long-window probe finds no redundancy in them.
// The container stores these as they are instead of spending the slow
// backend on them.
std::vector<std::string> incompressible_planes(const StreamSet& streams);

class LosslessEmbed : public kz9::Codec {
 public:
  LosslessEmbed() = default;
  // Names the incompressible planes in `stored_streams`.
  kz9::EncodeResult encode_bytes(BytesView input) override;
  // A line limit keeps the bytes up to the max_lines-th newline byte (a
  // cut array, planed up to the cut).
  BytesView keep_lines(BytesView input, uint64_t max_lines) override;
  Bytes decode(const StreamSet& streams) override;
};

}  // namespace embed_codec
