// QueryableColumnar: the queryable table codec ("qcolumnar", codec id 7).
//
// A delimited table becomes row groups of separately compressed column
// blocks with per-block zone maps (and, on request, bloom filters), so that
// a query fetches and decompresses only the blocks it needs; the stream set
// still decodes to the exact input bytes. Lines whose field count differs
// from the table's, and the lines of records whose quoted fields span line
// breaks (read as a CSV reader reads them), are kept verbatim.
// docs/qcolumnar.md is the format's full description.
//
// Streams, in container order ("blocks" last, stored by the container):
//   meta      nlines, trailing, ncols, rg, n_struct, nrg, coltypes, flags, delimiter
//             (flag bit 5: every block is checked; written by every writer
//             since, absent from older archives, whose blocks read as before)
//   verbatim  varint count, then per line: varint gap, varint length, bytes
//   cr        stored rows whose final CR differs from the table default
//   index     per (group, column): varint block length + zone map
//   bloom     per (group, text column): varint length + filter bits (when enabled)
//   blocks    the column blocks back to back
#pragma once

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "query/queryable_codec.h"

namespace kz9_query {
class DecodeOut;
}  // namespace kz9_query

namespace qcsv_codec {

// Payload bytes of a table's stored rows as the automatic row-group choice
// sees them: a row counts its cells' bytes plus one byte per cell (the
// "\n" that joins cells in a block). Kept per run of `chunk` rows (their
// sum and their longest row), so a table of any length costs little memory.
class RowBytes {
 public:
  static constexpr uint64_t chunk = 64;

  void add(uint64_t bytes) {
    if (rows_ % chunk == 0) sums_.push_back(0), longest_.push_back(0);
    sums_.back() += bytes;
    longest_.back() = std::max(longest_.back(), bytes);
    total_ += bytes;
    ++rows_;
  }
  uint64_t rows() const { return rows_; }
  uint64_t total() const { return total_; }
  // An upper bound of the payload bytes of the fullest row group when the
  // rows are cut into groups of `rg` (rg >= 1): per group, the lesser of
  // the sums of the runs it touches and rg times their longest row. Exact
  // when rg is a multiple of `chunk` or the rows are of one length.
  uint64_t max_group(uint64_t rg) const;

 private:
  uint64_t rows_ = 0, total_ = 0;
  std::vector<uint64_t> sums_, longest_;  // per run of `chunk` rows
};

// The start of the refusal of a first line said to be the header that is
// no row of the table.
inline constexpr const char* FIRST_LINE_NOT_A_ROW = "the first line cannot be the header: ";

class QueryableColumnar : public kz9::QueryableCodec {
 public:
  static constexpr int block_preset = 6;  // preset of every column block
  // The automatic row-group size (auto_row_group): groups of
  // default_row_group rows, grown toward group_target_bytes of payload for
  // tables of short rows (at most max_auto_row_group rows, and never so
  // far that a table keeps fewer than min_auto_groups groups), shrunk so
  // that no group holds more than max_group_bytes.
  static constexpr uint64_t default_row_group = 16384;
  static constexpr uint64_t group_target_bytes = uint64_t{1} << 20;
  static constexpr uint64_t max_auto_row_group = 65536;
  static constexpr uint64_t min_auto_groups = 32;
  static constexpr uint64_t default_max_group_bytes = uint64_t{16} << 20;

  // `delimiter`: the field separator (one or more bytes, no "\n");
  // `row_group`: rows per row group, taken exactly as given; absent or 0
  // lets the writer choose from the table's row sizes (auto_row_group);
  // `bloom` adds bloom filters for text equality. Quoted fields that span
  // lines are found without any option; `quote_aware` marks the table
  // quote-aware (meta flag) even when none does.
  // Raises ValueError for an empty delimiter or one holding "\n".
  explicit QueryableColumnar(std::string delimiter = ",", std::optional<uint64_t> row_group = std::nullopt,
                             bool bloom = false, bool quote_aware = false);

  // Encodes the text's lines, holding them all in memory.
  kz9::EncodeResult encode_bytes(kz9::BytesView input) override;
  bool has_encode_streaming() const override { return true; }
  // Same stream set as encode() (the automatic row-group choice included),
  // holding one row group of cells at a time; `raw` is absent. `row_group`
  // given and not 0 is this call's size, else the object's.
  kz9::EncodeResult encode_streaming(const std::string& input_path, std::optional<uint64_t> row_group) override;
  // Needs no constructor option: delimiter and modes live in the streams.
  kz9::Bytes decode(const kz9::StreamSet& streams) override;
  // The same output handed on a piece at a time (cut at line ends).
  void decode_into(const kz9::StreamSet& streams, const DecodeSink& sink) override;
  bool decodes_in_pieces() const override { return true; }
  bool reads_lent_streams() const override { return true; }

  kz9::MetaRecord _parse_meta(kz9::BytesView meta) const override;
  // _parse_meta, and for a table whose every record spans lines (kept
  // verbatim: no column stored) the columns those records have: the most
  // common field count of the records (ties to the earliest, as the
  // writer picks the count of single-line records), all of text type.
  kz9::MetaRecord read_meta(const kz9::StreamSet& streams) const override;
  std::vector<kz9::IndexEntry> _parse_index(kz9::BytesView index, const kz9::MetaRecord& m) const override;
  // An empty cell, or a quoted one (""), as DuckDB's CSV reader reads
  // both: NULL in a number column.
  bool _empty_cell(kz9::BytesView stored) const override { return stored.empty() || stored == "\"\""; }
  // A quoted cell without its quotes (inner quotes undoubled), as DuckDB's
  // and Arrow's CSV readers read it: quoting does not make "5" text.
  kz9::BytesView _typed_text(kz9::BytesView stored, std::string& scratch) const override;
  kz9::QueryResult query(const kz9::StreamSet& streams, const kz9::Predicates& predicates = {},
                         const kz9::Projection& projection = std::nullopt,
                         const kz9::ReadBlock& read_block = nullptr,
                         std::optional<uint64_t> max_rows = std::nullopt,
                         const kz9::RowsSink& sink = nullptr) const override;

  // Whether the writer decides if the first row is a header (the default).
  // Turned off, the first row is always data (meta flag bit 0 clear), for
  // writers whose tables never start with labels; readers need no setting.
  bool guess_header = true;
  // Set by writers that know the first row holds labels (sniffed by their
  // own rule, or the user's word): it is stored as the header whatever it
  // holds, also with no row below it (a table of no rows). A first line
  // that is no row of the table (blank, of another field count, or
  // holding a quoted line break) makes the encode fail with ValueError
  // FIRST_LINE_NOT_A_ROW + why, instead of keeping it as data.
  bool first_row_header = false;

  // The most payload bytes a row group may hold when the writer chooses
  // the row-group size (0: default_max_group_bytes). It bounds the cells
  // a writer holds at once on very wide tables; a row group size given by
  // the caller is never changed by it.
  uint64_t max_group_bytes = default_max_group_bytes;

  const std::string& delimiter() const { return delimiter_; }
  // The row-group size given to the constructor; 0 when the writer chooses.
  uint64_t row_group() const { return row_group_; }
  bool bloom() const { return bloom_; }
  bool quote_aware() const { return quote_aware_; }

 private:
  // decode and decode_into: the output goes to `out`.
  void decode_to(const kz9::StreamSet& streams, kz9_query::DecodeOut& out);

  std::string delimiter_;  // field separator bytes
  uint64_t row_group_;     // rows per row group; 0: chosen per table
  bool bloom_;             // write bloom filters
  bool quote_aware_;       // flag the table quote-aware whatever it holds
};

// The rows per row group the writer uses when the caller gives none: start
// from default_row_group; for short rows grow toward group_target_bytes
// of payload per group, up to max_auto_row_group rows and to no more than
// ceil(rows / min_auto_groups); then shrink until no group holds more than
// `max_group_bytes` (0: the default), down to 1. A table without rows gets
// default_row_group.
uint64_t auto_row_group(const RowBytes& rows, uint64_t max_group_bytes);

// What the writer told that the first row is the header (first_row_header)
// decides of the table `delimiter` cuts the input into, without encoding
// it: raises its refusal, ValueError FIRST_LINE_NOT_A_ROW + why, when the
// first line is no row of the table (and the table holds a record). For
// callers that archive the input with another codec and still owe the
// refusal. The input in memory, or the file at `path` (read twice, a line
// at a time); ValueError for a delimiter the codec refuses.
void check_header_row(base::BytesView input, const std::string& delimiter);
void check_header_row_file(const std::string& path, const std::string& delimiter);

// The header-label test: a field that is non-empty after trimming Unicode
// white space and is not numeric text (optional sign; digits with single
// inner underscores, optional fraction, optional exponent; or inf,
// infinity, nan in any case), read as UTF-8.
bool is_header_label(base::BytesView field);
// An empty field (a byte-order mark before it is no part of it): the name
// a data frame's export gives its index column.
bool is_blank_name(base::BytesView field);

}  // namespace qcsv_codec
