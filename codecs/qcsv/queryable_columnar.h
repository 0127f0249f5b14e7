// QueryableColumnar: the queryable table codec ("qcolumnar", codec id 7).
//
// A delimited table becomes row groups of separately compressed column
// blocks with per-block zone maps (and, on request, bloom filters), so that
// a query fetches and decompresses only the blocks it needs; the stream set
// still decodes to the exact input bytes. Lines whose field count differs
// from the table's (and, when quote-aware, records spanning several lines)
// are kept verbatim. docs/qcolumnar.md is the format's full description.
//
// Streams, in container order ("blocks" last, stored by the container):
//   meta      nlines, trailing, ncols, rg, n_struct, nrg, coltypes, flags, delimiter
//   verbatim  varint count, then per line: varint gap, varint length, bytes
//   cr        stored rows whose final CR differs from the table default
//   index     per (group, column): varint block length + zone map
//   bloom     per (group, text column): varint length + filter bits (when enabled)
//   blocks    the column blocks back to back
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "codecs/qcsv/query_engine.h"
#include "codecs/codec.h"

namespace qcsv_codec {

class DecodeOut;

class QueryableColumnar : public kz9::QueryableCodec {
 public:
  static constexpr int block_preset = 6;                  // preset of every column block
  static constexpr uint64_t default_row_group = 16384;    // rows per row group

  // `delimiter`: the field separator (one or more bytes, no "\n"); row_group
  // absent or 0 selects the default; `bloom` adds bloom filters for text
  // equality; `quote_aware` keeps quoted fields that span lines (verbatim).
  // Raises ValueError for an empty delimiter or one holding "\n".
  explicit QueryableColumnar(std::string delimiter = ",", std::optional<uint64_t> row_group = std::nullopt,
                             bool bloom = false, bool quote_aware = false);

  kz9::EncodeResult encode(const std::string& input_path, std::optional<uint64_t> max_lines = std::nullopt) override;
  bool has_encode_streaming() const override { return true; }
  // Same stream set as encode(), holding one row group of cells at a time;
  // `raw` is absent.
  kz9::EncodeResult encode_streaming(const std::string& input_path, std::optional<uint64_t> row_group) override;
  // Needs no constructor option: delimiter and modes live in the streams.
  kz9::Bytes decode(const kz9::StreamSet& streams) override;
  // The same output handed on about a megabyte at a time.
  void decode_into(const kz9::StreamSet& streams, const DecodeSink& sink) override;

  kz9::MetaRecord _parse_meta(kz9::BytesView meta) const override;
  std::vector<kz9::IndexEntry> _parse_index(kz9::BytesView index, const kz9::MetaRecord& m) const override;
  kz9::QueryResult query(const kz9::StreamSet& streams, const kz9::Predicates& predicates = {},
                         const kz9::Projection& projection = std::nullopt,
                         const kz9::ReadBlock& read_block = nullptr) const override;

  // The predicate map normalised for the column types (query_engine.h).
  static NormPredicates _norm_predicates(const kz9::Predicates& predicates, const std::vector<uint8_t>& coltypes) {
    return norm_predicates(predicates, coltypes);
  }

  // Whether the writer decides if the first row is a header (the default).
  // Turned off, the first row is always data (meta flag bit 0 clear), for
  // writers whose tables never start with labels; readers need no setting.
  bool guess_header = true;

  const std::string& delimiter() const { return delimiter_; }
  uint64_t row_group() const { return row_group_; }
  bool bloom() const { return bloom_; }
  bool quote_aware() const { return quote_aware_; }

 private:
  // decode and decode_into: the output goes to `out`.
  void decode_to(const kz9::StreamSet& streams, DecodeOut& out);

  std::string delimiter_;  // field separator bytes
  uint64_t row_group_;     // rows per row group
  bool bloom_;             // write bloom filters
  bool quote_aware_;       // multi-line quoted records
};

// Splits one line (no "\n", final CR already removed) into its cells,
// views into `line`. A field that starts with '"' and whose closing quote
// (the first '"' not doubled) is followed by the delimiter or the line end
// is one cell, delimiters inside included; any other field runs to the
// next delimiter. `quotes` false turns quoted fields off.
void split_fields(base::BytesView line, base::BytesView delim, bool quotes, std::vector<base::BytesView>& out);

// The header-label test: a field that is non-empty after trimming Unicode
// white space and is not numeric text (optional sign; digits with single
// inner underscores, optional fraction, optional exponent; or inf,
// infinity, nan in any case), read as UTF-8.
bool is_header_label(base::BytesView field);

// Bloom filter of a block: probes for `value`.
bool bloom_may_contain(base::BytesView filter, base::BytesView value);

}  // namespace qcsv_codec
