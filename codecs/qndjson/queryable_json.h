// QueryableJSON: the queryable NDJSON codec ("qjson", codec id 8).
//
// Every line is cut into literal segments and value spans (value_spans.h).
// The lines whose segment sequence is the most common one (the modal
// template) become rows of a column table, one column per value position,
// cut into row groups of separately compressed column blocks with zone
// maps; every other line is kept verbatim. A query fetches and decompresses
// only the blocks it needs (the engine shared with the table codec), and
// the stream set still decodes to the exact input bytes.
//
// Streams, in container order ("blocks" last, stored by the container):
//   meta       varint nlines, byte trailing, varint ncols, rg, n_struct,
//              nrg, then ncols type bytes (0 text, 1 int, 2 dec), then a
//              flags byte (bit 1: every block is checked; bit 0: the
//              verbatim blocks' layout follows, verbatim_blocks.h), absent
//              from archives written before blocks were flagged
//   template   varint nseg (= ncols + 1), then per segment: varint length, bytes
//   paths      varint ncols, then per column name: varint length, bytes
//   row_modes  one byte per line: 1 the next row, anything else the next
//              verbatim line
//   verbatim   the verbatim lines joined by "\n"
//   index      per (group, column), group-major: varint block length, then
//              the zone map (two zigzag varints for int, two little-endian
//              binary64 for dec, nothing for text)
//   blocks     the column blocks back to back; a block's payload is the
//              group's cells of one column joined by "\n"
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "codecs/qndjson/value_spans.h"
#include "query/queryable_codec.h"

namespace kz9_query {
class DecodeOut;
}  // namespace kz9_query

namespace qndjson_codec {

class QueryableJSON : public kz9::QueryableCodec {
 public:
  static constexpr int block_preset = 6;                // preset of every column block
  static constexpr uint64_t default_row_group = 16384;  // rows per row group

  // `row_group` absent or 0 selects default_row_group.
  explicit QueryableJSON(std::optional<uint64_t> row_group = std::nullopt);

  // Encodes the text's lines, holding them all in memory; the column
  // blocks are compressed by a worker pool. `row_group` absent or 0 uses
  // the object's.
  kz9::EncodeResult encode_bytes(kz9::BytesView input) override;
  kz9::EncodeResult encode_bytes(kz9::BytesView input, std::optional<uint64_t> row_group);
  // The same for a text already split into lines (none holding "\n"), as
  // split_lines splits it; `size` is the text's length.
  kz9::EncodeResult encode_split(const std::vector<kz9::BytesView>& lines, bool trailing_nl, uint64_t size,
                                 std::optional<uint64_t> row_group);
  // The same from a file (its first `max_lines` lines when given); `raw`
  // holds the encoded bytes.
  using kz9::Codec::encode;
  kz9::EncodeResult encode(const std::string& input_path, std::optional<uint64_t> max_lines,
                           std::optional<uint64_t> row_group);

  // The same stream set as encode(), reading the file three times and
  // holding one row group of uncompressed cells at a time; blocks are
  // compressed on the calling thread. `raw` is absent.
  bool has_encode_streaming() const override { return true; }
  kz9::EncodeResult encode_streaming(const std::string& input_path, std::optional<uint64_t> row_group) override;

  // The exact encoded bytes. Raises KZ9Error "corrupt block (row group G,
  // column C): inconsistent cell counts within a row group (...)" when one
  // group's blocks disagree, KeyError
  // for a missing stream, IndexError when the modes ask for more rows or
  // verbatim lines than the streams hold.
  kz9::Bytes decode(const kz9::StreamSet& streams) override;
  // The same output handed on about a megabyte at a time.
  void decode_into(const kz9::StreamSet& streams, const DecodeSink& sink) override;
  bool reads_lent_streams() const override { return true; }

  kz9::MetaRecord _parse_meta(kz9::BytesView meta) const override;
  // The nseg segments of the "template" stream (views into it).
  static std::vector<kz9::BytesView> _parse_template(kz9::BytesView tmpl);
  // The names of the "paths" stream; none for an empty stream.
  static std::vector<std::string> _parse_paths(kz9::BytesView paths);
  std::vector<kz9::IndexEntry> _parse_index(kz9::BytesView index, const kz9::MetaRecord& m) const override;
  std::vector<std::string> field_names(const kz9::StreamSet& streams) const override;
  // A JSON null: the value a typed reader holds as NULL.
  bool _empty_cell(kz9::BytesView stored) const override { return stored == "null"; }

  // Range/equality predicates with projection over the structured rows,
  // skipping row groups by zone map. Column indices outside the table are
  // refused with IndexError before anything is read.
  kz9::QueryResult query(const kz9::StreamSet& streams, const kz9::Predicates& predicates = {},
                         const kz9::Projection& projection = std::nullopt,
                         const kz9::ReadBlock& read_block = nullptr,
                         std::optional<uint64_t> max_rows = std::nullopt,
                         const kz9::RowsSink& sink = nullptr) const override;

  uint64_t row_group() const { return row_group_; }

 private:
  // decode and decode_into: the output goes to `out`.
  void decode_to(const kz9::StreamSet& streams, kz9_query::DecodeOut& out);

  uint64_t row_group_;  // rows per row group of this object
};

}  // namespace qndjson_codec
