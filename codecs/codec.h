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
  // keeps the first lines as they are written, each with its "\n" (what
  // `head -n N` keeps; a limit of 0 keeps no line: see input_lines); a
  // codec that cuts otherwise (or checks the whole input first) says so in
  // its override.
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
  virtual void decode_arriving(const StreamSet& streams, const std::string& name, base::ArrivingStream& arriving,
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
  base::ReadyPayloads ready_payloads;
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
  // none when `input` is what keep_lines kept of a limit of 0 lines (""),
  // which a plain split would read as one empty line.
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

}  // namespace kz9
