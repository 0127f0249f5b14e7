// The NDJSON path-shredding codec: every line that is a JSON object already
// in compact form is shredded into a token tape, a key vocabulary and one
// text column per path; every other line is kept verbatim. It stands
// outside the codec table; its benchmark program is its one user.
//
// Streams, always all seven, in this order (varints are unsigned LEB128):
//   meta         varint line count N, then 01 when the text ends with "\n"
//                (00 otherwise)
//   flags        N bytes: 01 structured line, 00 verbatim line
//   tape         one object record per structured line, back to back:
//                  object  01, varint count, per member varint key id + value
//                  array   02, varint count, the elements
//                  leaf    00, varint column id
//   keyvocab     key texts (compact, quotes and escapes kept) joined by 0A
//   value_index  varint column count C, then each column blob's byte length
//   values       the column blobs joined by 00; a blob is the column's leaf
//                texts joined by 0A
//   verbatim     the verbatim lines joined by 0A
// Key ids and column ids are numbered in order of first use, depth first
// and left to right over the structured lines.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "codecs/codec.h"
#include "codecs/ndjson_derive/compact_json.h"
#include "codecs/ndjson_derive/line_recognizer.h"
#include "codecs/ndjson_derive/tape_emitter.h"
#include "core/bytes.h"
#include "core/stream_set.h"

namespace ndjson_shred_codec {

using base::Bytes;
using base::BytesView;
using ndjson_derive_codec::cdump;
using ndjson_derive_codec::T_ARRAY;
using ndjson_derive_codec::T_LEAF;
using ndjson_derive_codec::T_OBJECT;

// Deepest nesting of objects and arrays (the root object is level 1) that
// the encoder shreds and the decoder walks. A structured line or a tape
// nested deeper is a ValueError.
constexpr uint64_t MAX_NESTING = 100000;

// The stream names in stream-set order.
extern const char* const STREAM_NAMES[7];

class ShredJSON {
 public:
  ShredJSON();
  ShredJSON(const ShredJSON&) = delete;
  ShredJSON& operator=(const ShredJSON&) = delete;

  // Reads the file, checks that it is UTF-8 as a whole (UnicodeDecodeError
  // otherwise) and encodes its lines, or its first `max_lines` lines. `raw`
  // is the bytes the streams stand for. Every call starts from empty state.
  kz9::EncodeResult encode(const std::string& input_path, std::optional<uint64_t> max_lines = std::nullopt);

  // Encodes lines (without their "\n") from empty state. REQUIRES: the
  // lines are UTF-8. Raises ValueError for a structured line nested deeper
  // than MAX_NESTING; no state of a failed call is kept.
  kz9::LinesResult encode_lines(const std::vector<BytesView>& lines, bool trailing_nl);

  // Rebuilds the exact bytes from a stream set. Uses nothing of the
  // object's state. Lenient where the format allows: a flag byte other
  // than 0 is structured, a meta byte other than 1 means no final "\n",
  // a tape token other than 0 and 1 is an array. Errors: KeyError naming
  // the first missing stream (meta, flags, tape, keyvocab, verbatim,
  // value_index, values), ValueError "truncated varint"/"varint too long",
  // IndexError for a read out of range, UnicodeDecodeError for a text
  // stream or column blob that is not UTF-8, ValueError for a tape nested
  // deeper than MAX_NESTING, KZ9Error when repeated key texts would take
  // the output past the decode ceiling (base::backend_decode_ceiling).
  Bytes decode(const base::StreamSet& streams) const;

 private:
  ndjson_derive_codec::TapeEmitter emitter_;      // keys, paths and columns of one encode
  ndjson_derive_codec::LineRecognizer recognizer_{MAX_NESTING};
};

}  // namespace ndjson_shred_codec
