// ColumnarDelimited: the columnar table codec ("columnar", codec id 4).
//
// A delimited table (CSV, TSV, any delimiter) becomes one stream per column
// with a typed encoding chosen per column: fixed-point numbers and
// dates/times as varints (plain or delta-coded), text through a frequency
// ranked vocabulary when it repeats, plain text otherwise. Cells a typed
// column cannot reproduce exactly are kept as per-column exceptions; lines
// that do not fit the table's shape (the first line, ragged rows, records
// spanning lines) are kept verbatim. Lines are cut into cells by the shared
// tokenizer of the query library (kz9_query::split_fields).
// docs/columnar.md describes the format with byte examples.
//
// Streams, in container order (group streams only when non-empty):
//   meta            version, nlines, trailing, flags, delimiter, ncols,
//                   nrows, per column: kind and format
//   verbatim        varint count, then per line: varint gap, varint length, bytes
//   cr              stored rows whose final CR differs from the table default
//   layout          per column: lengths of its four parts (values,
//                   vocabulary, scales, exceptions)
//   g<k>            values of the columns of group k (at most 16 groups of
//                   neighbouring columns): varints, or cells joined by "\n"
//   g<k>.vocab      vocabulary entries joined by "\n", per column
//   g<k>.scale      one byte per typed cell: its fraction digits
//   g<k>.exc        per column: varint count, then per cell: varint row gap,
//                   varint length, bytes
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "codecs/codec.h"

namespace kz9 {
class DecodeOut;
}  // namespace kz9

namespace csv_codec {

class ColumnarDelimited : public kz9::Codec {
 public:
  // `delimiter`: the field separator (one or more bytes, no "\n");
  // `quote_aware`: quoted fields may span lines (such records are kept
  // verbatim). Raises ValueError for an empty delimiter or one holding "\n".
  explicit ColumnarDelimited(std::string delimiter = ",", bool quote_aware = false);

  // Encodes the text's lines (see encode_lines).
  kz9::EncodeResult encode_bytes(kz9::BytesView input) override;
  bool has_encode_lines() const override { return true; }
  kz9::LinesResult encode_lines(const std::vector<kz9::BytesView>& lines, bool trailing_nl) override;
  // Needs no constructor option: delimiter and quote mode live in "meta".
  kz9::Bytes decode(const kz9::StreamSet& streams) override;
  // The same output handed on a piece at a time (cut at line ends).
  void decode_into(const kz9::StreamSet& streams, const DecodeSink& sink) override;
  bool decodes_in_pieces() const override { return true; }

  const std::string& delimiter() const { return delimiter_; }
  // The delimiter an encoded table was cut by, as its "meta" records it.
  // ValueError "columnar: ..." for a damaged meta; KeyError without one.
  static std::string stored_delimiter(const kz9::StreamSet& streams);
  bool quote_aware() const { return quote_aware_; }

  // Largest output a decode produces before refusing the stream set.
  static constexpr uint64_t max_output = uint64_t{16} << 30;

 private:
  // decode and decode_into: the output goes to `out`.
  void decode_to(const kz9::StreamSet& streams, kz9::DecodeOut& out);

  std::string delimiter_;  // field separator bytes
  bool quote_aware_;       // records may span lines
};

}  // namespace csv_codec
