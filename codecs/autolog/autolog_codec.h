// The generic log codec (domain "log"): any line-oriented log, stored as
// learned templates plus their variable tokens.
//
// Stream set, in this order (texts are latin-1, one byte a character):
//   meta       varint line count, then 1 when the text ended with "\n", else 0
//   templates  distinct templates in id order, "\n"-separated (marks are 0x00)
//   flags      one byte per line: 1 templated, 0 verbatim
//   tids       varint template id of each templated line
//   vars       variable tokens of all templated lines, "\n"-separated
//   verbatim   lines that are not templated, "\n"-separated
//
// A line is templated when it holds no MARK (its rebuild from template and
// tokens is then exact); every other line is stored verbatim.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "codecs/autolog/templating.h"
#include "codecs/codec.h"

namespace autolog_codec {

class AutologCodec : public kz9::Codec {
 public:
  AutologCodec() = default;

  // Encodes the text's lines (see encode_lines).
  kz9::EncodeResult encode_bytes(BytesView input) override;

  bool has_encode_lines() const override { return true; }
  // Encodes lines (no "\n" inside); `trailing_nl` tells whether their text
  // ended with a newline. Never refuses a line.
  kz9::LinesResult encode_lines(const std::vector<BytesView>& lines, bool trailing_nl) override;

  // The exact bytes the six streams stand for. A missing stream raises
  // KeyError, malformed varints and output beyond the resource policy's
  // ceiling for this codec (DecodeBound::kLogOutput, 16 GiB by default: a
  // few template bytes repeated by many flag bytes can stand for far more
  // output than the streams hold) ValueError, streams that run short
  // IndexError.
  Bytes decode(const base::StreamSet& streams) override;
  // decode(), handed on a line end at a time in pieces of about a MiB.
  void decode_into(const base::StreamSet& streams, const DecodeSink& sink) override;
  bool decodes_in_pieces() const override { return true; }

  // "vars" and "verbatim" are read front to back.
  std::vector<std::string> arriving_streams() const override { return {"vars", "verbatim"}; }
  void decode_arriving(const base::StreamSet& streams, const std::string& name, base::ArrivingStream& arriving,
                       const DecodeSink& sink) override;
};

}  // namespace autolog_codec
