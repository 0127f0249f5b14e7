// MultiTemplateJSON: the multi-template queryable NDJSON codec ("qjson2",
// codec id 11).
//
// A stream of heterogeneous events has many line shapes; the single-shape
// queryable codec ("qjson") keeps only the commonest one as a table. This
// codec keeps up to MAX_TEMPLATES shapes (line templates: the literal text
// around a line's value spans) that occur at least MIN_ROWS times. The
// lines of each kept template are encoded by their own QueryableJSON inside
// the same stream set; a line map restores the file order; every other line
// is kept verbatim. Text is one character per byte, lines end at "\n" only.
//
// Streams, in container order:
//   t<i>:<name>  the streams of template i's queryable sub-encoding (meta,
//                template, paths, row_modes, verbatim, index, blocks), for
//                i = 0 .. T-1 in template order; t<i>:blocks is stored by
//                the container as it is (see stored_streams)
//   meta         varint nlines, byte trailing (0x01 when the text ended
//                with "\n"), varint T
//   line_map     one varint per line: 0 the next verbatim line, i+1 the
//                next line of template i (always one byte, T <= 32)
//   verbatim     the lines of no kept template, joined by "\n"
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/varint.h"
#include "query/queryable_codec.h"

namespace qndjson_multi_codec {

inline constexpr size_t MAX_TEMPLATES = 32;  // templates kept at most
inline constexpr uint64_t MIN_ROWS = 8;      // fewest lines of a kept template

// The three leading fields of the codec's "meta" stream.
struct MetaFields {
  base::Varint nlines = 0;  // lines of the encoded text
  uint8_t trailing = 0;         // final-newline byte as stored (nonzero: set)
  base::Varint nt = 0;      // kept templates
};

// One listed template: its index, its column names, its table rows.
struct TemplateEntry {
  uint64_t index = 0;
  std::vector<std::string> fields;
  uint64_t rows = 0;  // n_struct of its sub-encoding

  bool operator==(const TemplateEntry&) const = default;
};

class MultiTemplateJSON : public kz9::Codec {
 public:
  // `row_group` (lines per row group of every sub-encoding) is kept as
  // given; absent leaves the sub-codec's default in force.
  explicit MultiTemplateJSON(std::optional<uint64_t> row_group = std::nullopt);

  // Encodes the text's lines; `row_group` given and nonzero wins over the
  // object's for this call. Replaces stored_streams with the t<i>:blocks
  // names only on success. Sub-encode errors propagate.
  kz9::EncodeResult encode_bytes(kz9::BytesView input) override;
  kz9::EncodeResult encode_bytes(kz9::BytesView input, std::optional<uint64_t> row_group);
  // The same from a file (its first `max_lines` lines when given); `raw`
  // holds the encoded bytes. File errors propagate.
  using kz9::Codec::encode;
  kz9::EncodeResult encode(const std::string& input_path, std::optional<uint64_t> max_lines,
                           std::optional<uint64_t> row_group);

  // The exact encoded bytes. KeyError for a missing stream, "truncated
  // varint" / "varint too long" for cut or malformed varints, IndexError
  // when the line map points past the templates or asks for more lines
  // than a template or the verbatim stream holds; sub-decode errors pass
  // through unchanged.
  kz9::Bytes decode(const kz9::StreamSet& streams) override;

  // The leading fields of "meta" (KeyError "meta" when absent; bytes after
  // the template count are ignored).
  static MetaFields _split_meta(const kz9::StreamSet& streams);
  // Template i's sub-encoding: the entries named "t<i>:..." with the
  // prefix removed, in stream order; empty when there are none.
  static kz9::StreamSet _sub_streams(const kz9::StreamSet& streams, int64_t i);

  // One entry per template 0 .. T-1: index, column names, table rows.
  // Reads only each template's "meta" and "paths"; no block is touched.
  std::vector<TemplateEntry> templates(const kz9::StreamSet& streams) const;

  // A predicate/projection query within template `template_index`, by the
  // queryable NDJSON engine; column indices count that template's columns.
  // Verbatim lines of the file are never part of the result. A template
  // without streams fails with KeyError "meta".
  kz9::QueryResult query(const kz9::StreamSet& streams, int64_t template_index,
                         const kz9::Predicates& predicates = {},
                         const kz9::Projection& projection = std::nullopt) const;

  std::optional<uint64_t> row_group() const { return row_group_; }

 private:
  std::optional<uint64_t> row_group_;  // as given at construction
};

}  // namespace qndjson_multi_codec
