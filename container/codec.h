// The codec object: the one interface between the container layer and the
// domain codecs. make_codec() builds a fresh object per operation; an
// object keeps per-encode state and is never shared between operations or
// threads (queryable codecs' query() is the exception: it keeps no state).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/bytes.h"
#include "core/errors.h"
#include "core/json.h"
#include "core/stream_set.h"
#include "core/value.h"

namespace kz9 {

using base::Bytes;
using base::BytesView;
using base::Stats;
using base::StreamSet;

// Result of encode(): the stream set in container order, statistics for
// reports, and the exact bytes that were encoded (absent for
// encode_streaming, which keeps no copy of the input).
struct EncodeResult {
  StreamSet streams;
  Stats stats;
  std::optional<Bytes> raw;
};

// Result of encode_lines().
struct LinesResult {
  StreamSet streams;
  Stats stats;
};

class Codec {
 public:
  virtual ~Codec() = default;

  // Reads the file (at most `max_lines` lines when given) and encodes it.
  virtual EncodeResult encode(const std::string& input_path, std::optional<uint64_t> max_lines = std::nullopt) = 0;

  // Exactly the bytes that were encoded. Works on an object built from the
  // domain name alone; one object may decode many stream sets in turn.
  virtual Bytes decode(const StreamSet& streams) = 0;

  // Streamable codecs ("ssh", "json", "log", "columnar", "vcf"): encodes
  // lines (input bytes split on "\n", without the newlines).
  virtual bool has_encode_lines() const { return false; }
  virtual LinesResult encode_lines(const std::vector<BytesView>& lines, bool trailing_nl) {
    (void)lines;
    (void)trailing_nl;
    throw base::NotImplementedError("encode_lines");
  }

  // Queryable codecs: bounded-memory encode; the stream set is
  // byte-identical to encode()'s, `raw` is absent.
  virtual bool has_encode_streaming() const { return false; }
  virtual EncodeResult encode_streaming(const std::string& input_path, std::optional<uint64_t> row_group) {
    (void)input_path;
    (void)row_group;
    throw base::NotImplementedError("encode_streaming");
  }

  // Names of streams the container stores with B_STORED (the codec
  // compressed them itself). Read after encode() has returned.
  std::vector<std::string> stored_streams;
  // Block compressor of the queryable codecs ("auto" or "zstd"); absent on
  // the others. Set by make_codec, passed on unvalidated.
  std::optional<std::string> block_backend;
};

using CodecPtr = std::unique_ptr<Codec>;

// ---- Queryable codecs ("qcolumnar", "qjson") ------------------------------

// One index entry per row group and column, row-group-major: entry of
// group g, column c at g * ncols + c. Offsets are relative to the start of
// the "blocks" stream.
struct IndexEntry {
  uint64_t off = 0;
  uint64_t clen = 0;
  base::Json zmin;  // zone-map minimum (null when the block has no value)
  base::Json zmax;  // zone-map maximum
};

// A predicate on one column: a range (either end may be open) or "=" value.
struct Predicate {
  bool is_eq = false;
  std::optional<std::string> low;   // range low end, as given
  std::optional<std::string> high;  // range high end, as given
  std::string value;                // equality value
};
// Column key (an index, a digit string or a name) to its predicate, in the
// order given.
using Predicates = std::vector<std::pair<std::string, Predicate>>;
// Projection: column keys, or absent for all columns.
using Projection = std::optional<std::vector<std::string>>;
// Fetches `clen` bytes of the blocks stream at offset `off`.
using ReadBlock = std::function<Bytes(uint64_t off, uint64_t clen)>;

struct QueryResult {
  std::vector<std::vector<std::string>> rows;  // cell texts
  Stats stats;                                 // flat counters
};

class QueryableCodec : public Codec {
 public:
  virtual base::Json _parse_meta(BytesView meta) const = 0;
  virtual std::vector<IndexEntry> _parse_index(BytesView index) const = 0;
  virtual QueryResult query(const StreamSet& streams, const Predicates& where, const Projection& select,
                            const ReadBlock& read_block = nullptr) const = 0;
  // Column names ("qjson"; empty for codecs without named fields).
  virtual std::vector<std::string> field_names(const StreamSet& streams) const {
    (void)streams;
    return {};
  }
};

}  // namespace kz9
