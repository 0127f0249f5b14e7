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
#include <variant>
#include <vector>

#include "core/arriving_stream.h"
#include "core/bytes.h"
#include "core/entropy.h"
#include "core/errors.h"
#include "core/files.h"
#include "core/json.h"
#include "core/lines.h"
#include "core/stream_set.h"
#include "core/value.h"

namespace kz9 {

using base::Bytes;
using base::BytesView;
using base::Stats;
using base::StreamSet;

// Result of an encode: the stream set in container order, statistics for
// reports, and the exact bytes that were encoded (set by encode() only:
// encode_bytes' caller holds them, and encode_streaming keeps no copy).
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

  // Encodes `input`, exactly the bytes to archive: the whole input, or the
  // part keep_lines left of it. The streams own their bytes; `input` is
  // read during the call only, and `raw` of the result is absent.
  virtual EncodeResult encode_bytes(BytesView input) = 0;

  // The part of the whole input `input` that a limit of `max_lines` lines
  // keeps, as a view into it, for the next encode_bytes. A line codec
  // keeps the first lines, ending with "\n" exactly when the whole input
  // does (a limit of 0 keeps no line: see input_lines); a codec that cuts
  // otherwise (or checks the whole input first) says so in its override.
  virtual BytesView keep_lines(BytesView input, uint64_t max_lines) {
    const BytesView kept = base::line_prefix(input, max_lines);
    kept_no_line_ = max_lines == 0 ? std::optional<BytesView>(kept) : std::nullopt;
    return kept;
  }

  // Reads the file, keeps its first `max_lines` lines when given and
  // encodes them; `raw` holds the bytes encoded. For programs that start
  // from a path: the pipelines read their input once and call encode_bytes.
  EncodeResult encode(const std::string& input_path, std::optional<uint64_t> max_lines = std::nullopt) {
    return encode_file(input_path, max_lines, [this](BytesView kept) { return encode_bytes(kept); });
  }

  // Exactly the bytes that were encoded. Works on an object built from the
  // domain name alone; one object may decode many stream sets in turn.
  virtual Bytes decode(const StreamSet& streams) = 0;

  // Takes the decoded output piece by piece, in order; a piece is valid
  // only during the call.
  using DecodeSink = std::function<void(BytesView piece)>;
  // decode(), handing the bytes to `sink` instead of returning them whole.
  // The default hands over decode()'s result in one piece; codecs whose
  // output can be far larger than their streams (the queryable ones) hand
  // over a row group or so at a time, so a caller that consumes the pieces
  // as they come holds one piece, not the whole output. Errors are raised
  // as by decode(), possibly after some pieces were handed over.
  virtual void decode_into(const StreamSet& streams, const DecodeSink& sink) { sink(decode(streams)); }
  // True when decode_into() hands the output on in pieces as it decodes
  // (a megabyte or so at a time), so a caller that consumes them never
  // holds the whole output.
  virtual bool decodes_in_pieces() const { return false; }

  // Streams the decoder reads once, front to back, and can therefore take
  // while they are still being decoded (decode_arriving). Empty: the codec
  // decodes from whole streams only.
  virtual std::vector<std::string> arriving_streams() const { return {}; }
  // decode_into(), where the stream `name` (one of arriving_streams()) is
  // not in `streams` but read from `arriving` as its pieces come, so the
  // rendering overlaps that stream's decode. The bytes and errors are
  // decode_into()'s; an error of `arriving` passes unchanged.
  virtual void decode_arriving(const StreamSet& streams, const std::string& name, kz9_core::ArrivingStream& arriving,
                               const DecodeSink& sink) {
    (void)streams;
    (void)name;
    (void)arriving;
    (void)sink;
    throw base::NotImplementedError("decode_arriving");
  }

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
  // Payloads of streams the codec compressed while encoding (to size
  // candidates), with the settings they were made at: the pack takes one
  // instead of compressing its stream again when the settings give the
  // same payload. Taken after encode() has returned; the next encode
  // starts it afresh.
  kz9_core::ReadyPayloads ready_payloads;
  // True when decode() and decode_into() read every stored stream through
  // StreamSet::view and never walk the entries: a reader that holds the
  // container in memory then lends those streams instead of copying them.
  virtual bool reads_lent_streams() const { return false; }
  // Block compressor of the queryable codecs ("auto" or "zstd"); absent on
  // the others. Set by make_codec, passed on unvalidated.
  std::optional<std::string> block_backend;

 protected:
  // encode()'s steps with `encode_kept` (BytesView -> EncodeResult) in
  // place of encode_bytes, for codecs whose encode takes more options.
  template <typename EncodeKept>
  EncodeResult encode_file(const std::string& input_path, std::optional<uint64_t> max_lines,
                           EncodeKept&& encode_kept) {
    Bytes data = base::read_file(input_path);
    const BytesView kept = max_lines ? keep_lines(data, *max_lines) : BytesView(data);
    EncodeResult r = encode_kept(kept);
    if (kept.size() != data.size()) {
      data.erase(0, static_cast<size_t>(kept.data() - data.data()));
      data.resize(kept.size());
    }
    r.raw = std::move(data);
    return r;
  }

  // The lines a line codec's encode_bytes encodes: those of `input`, or
  // none when `input` is what keep_lines kept of a limit of 0 lines ("", or
  // "\n" for an input that ends with one: no line, the final-newline flag
  // set), which a plain split would read as one empty line.
  base::SplitLines input_lines(BytesView input) {
    const bool no_line = kept_no_line_ && kept_no_line_->data() == input.data() && kept_no_line_->size() == input.size();
    kept_no_line_.reset();
    if (!no_line) return base::split_lines(input);
    base::SplitLines none;
    none.trailing_nl = input == "\n";
    return none;
  }

 private:
  std::optional<BytesView> kept_no_line_;  // keep_lines' last cut, when it kept no line
};

using CodecPtr = std::unique_ptr<Codec>;

// ---- Queryable codecs ("qcolumnar", "qjson") ------------------------------

// The parsed "meta" stream of a queryable stream set. The first seven
// fields are common to both queryable codecs; the rest are the table
// codec's (defaults elsewhere).
struct MetaRecord {
  uint64_t nlines = 0;             // lines of the encoded text
  uint8_t trailing = 0;            // final-newline byte as stored (nonzero: set)
  uint64_t ncols = 0;              // value columns
  uint64_t rg = 0;                 // rows per row group the writer used
  uint64_t n_struct = 0;           // data rows held in the row groups
  uint64_t nrg = 0;                // row groups
  std::vector<uint8_t> coltypes;   // type code per column (0 text, 1 int, 2 dec)
  std::optional<std::string> delim;  // table codec: field delimiter
  bool header = false;             // table codec: stored row 0 is a header row
  bool quote_aware = false;        // table codec: multi-line quoted records
  bool bloom = false;              // table codec: "bloom" stream present
};

// A zone-map bound: absent (text column), an integer (integer column) or a
// binary64 number (decimal column).
using ZoneValue = std::variant<std::monostate, int64_t, double>;

// One index entry per row group and column, row-group-major: entry of
// group g, column c at g * ncols + c. Offsets are relative to the start of
// the "blocks" stream.
struct IndexEntry {
  uint64_t off = 0;   // block offset in "blocks"
  uint64_t clen = 0;  // stored block length
  ZoneValue zmin;     // smallest value of the block (absent for text)
  ZoneValue zmax;     // largest value of the block
};

// A predicate on one column: an inclusive range whose ends are null (open),
// integers, numbers or texts that spell numbers; or an equality ("=", v)
// whose value is normally a text.
struct Predicate {
  bool is_eq = false;
  base::Json lo;     // range low end (null: open)
  base::Json hi;     // range high end (null: open)
  base::Json value;  // equality value
  // Exact: a range (or a number-valued equality) on a text column compares
  // the cells that read as numbers numerically and never matches the
  // others, instead of filtering nothing. Commands that print, count or
  // extract rows set it; a scan whose caller filters again may leave it.
  bool exact = false;

  static Predicate range(base::Json lo, base::Json hi) {
    Predicate p;
    p.lo = std::move(lo);
    p.hi = std::move(hi);
    return p;
  }
  static Predicate eq(base::Json value) {
    Predicate p;
    p.is_eq = true;
    p.value = std::move(value);
    return p;
  }
};
// Column index to predicate, tested in this order; a later entry for the
// same column replaces the earlier one in its place. Callers resolve
// column names first; indices outside the table are refused by query().
using Predicates = std::vector<std::pair<int64_t, Predicate>>;
// Projection: column indices (order and repetitions kept), or absent for
// every column in index order.
using Projection = std::optional<std::vector<int64_t>>;
// Returns the `clen` stored bytes of the block at offset `off` of "blocks".
using ReadBlock = std::function<Bytes(uint64_t off, uint64_t clen)>;

struct QueryResult {
  std::vector<std::vector<std::string>> rows;  // cell texts, projection order
  // "groups_scanned", "total_groups", "groups_skipped", "blocks_read",
  // "bytes_read", "total_block_bytes", "matched", in this order.
  Stats stats;
};

class QueryableCodec : public Codec {
 public:
  // The "meta" stream to its record.
  virtual MetaRecord _parse_meta(BytesView meta) const = 0;
  // The "index" stream to nrg * ncols entries (only nrg, ncols and
  // coltypes of `m` are read).
  virtual std::vector<IndexEntry> _parse_index(BytesView index, const MetaRecord& m) const = 0;
  // Predicate/projection scan. Reads "meta" and "index" from `streams`;
  // with `read_block` every block comes from it and "blocks" is not read.
  // With `max_rows` only the first that many matching rows are kept; the
  // rest are still counted in "matched" (the statistics do not change).
  // Keeps no state: safe from several threads.
  virtual QueryResult query(const StreamSet& streams, const Predicates& predicates = {},
                            const Projection& projection = std::nullopt, const ReadBlock& read_block = nullptr,
                            std::optional<uint64_t> max_rows = std::nullopt) const = 0;
  // Column names ("qjson"; empty for codecs without named fields).
  virtual std::vector<std::string> field_names(const StreamSet& streams) const {
    (void)streams;
    return {};
  }
};

}  // namespace kz9
