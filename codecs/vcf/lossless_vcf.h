// The VCF genotype codec (domain "vcf"): the nine fixed columns of every
// variant line as text streams, the sample columns as a sparse matrix
// against the most common cell, everything else verbatim.
//
// A line is structured when it does not start with "#", holds at least ten
// tab-separated fields, and has the sample count that the first such line
// fixed; every other line is verbatim. Cells are compared as whole strings,
// so every FORMAT layout round-trips.
//
// Stream set, always all thirteen, in this order (texts are raw bytes):
//   meta      uvarint lines, newline flag byte, uvarint nsamp, POS-delta
//             flag byte, uvarint len + reference token, uvarint V, then V
//             times uvarint len + token (the vocabulary, id order)
//   flags     one byte per line: 1 structured, 0 verbatim
//   chrom pos id ref alt qual filter info format
//             the fixed columns of the structured lines, "\n"-separated;
//             "pos" is instead a run of zigzag deltas when every POS is a
//             canonical decimal below 10^18
//   gt        per structured line: uvarint N, then N pairs (uvarint gap
//             from the previous sample index, uvarint vocabulary id) for the
//             cells that differ from the reference token
//   verbatim  the verbatim lines, "\n"-separated
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "codecs/codec.h"

namespace vcf_codec {

using base::Bytes;
using base::BytesView;

inline constexpr int FIXED = 9;    // fixed columns CHROM .. FORMAT
inline constexpr int POS_COL = 1;  // index of POS among them

// Names of the fixed-column streams, in column order.
extern const char* const kColumnNames[FIXED];

class LosslessVCF : public kz9::Codec {
 public:
  LosslessVCF() = default;

  // Encodes the text's lines (see encode_lines).
  kz9::EncodeResult encode_bytes(BytesView input) override;

  bool has_encode_lines() const override { return true; }
  // Encodes one self-contained chunk of lines (none holding "\n"); the
  // sample count, reference token and vocabulary are chosen per call.
  kz9::LinesResult encode_lines(const std::vector<BytesView>& lines, bool trailing_nl) override;

  // The bytes the streams stand for. KeyError for a missing stream,
  // ValueError for a malformed varint or output beyond the resource
  // policy's ceiling for this codec (DecodeBound::kVcfOutput, 16 GiB by
  // default), IndexError for streams that run short or ids/indexes out of
  // range.
  Bytes decode(const base::StreamSet& streams) override;
  // decode(), handed to `sink` about a megabyte at a time at line ends.
  void decode_into(const base::StreamSet& streams, const DecodeSink& sink) override;
  bool decodes_in_pieces() const override { return true; }

 private:
  // The decode, kept whole (no sink: returned) or handed to `sink`.
  Bytes decode_to(const base::StreamSet& streams, const DecodeSink* sink);
};

}  // namespace vcf_codec
