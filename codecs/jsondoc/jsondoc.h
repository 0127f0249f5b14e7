// JSON documents ("jsondoc", codec id 6): a JSON text split into streams
// that compress better than the text. docs/jsondoc.md has the full layout
// with byte examples. In short:
//
//   meta     version, layout of the white space (pretty or compact,
//            newline, indent unit, separators), then the tail: the bytes
//            after the last complete token, kept verbatim
//   struct   one code per token; object members carry their key id
//   keys     key vocabulary in first-seen order, each key + 0x00
//   columns  directory: byte lengths of each column's part of strings,
//            nfmt and nval (a column per value context: key and array
//            position)
//   strings  string values (as written, escapes kept) + 0x00
//   nfmt     per number: fraction digits and flags
//   nval     per number: signed delta of its digits against the last
//            number of the same context
//   nlit     exponent parts and numbers kept as text + 0x00
//   ws       white space that the layout does not predict
//
// Empty streams are left out. Anything that is not well-formed JSON is
// structured up to the first fault and kept verbatim from there, so any
// bytes at all encode and decode exactly (plain text ends up whole in the
// tail). Several top-level values (NDJSON) are accepted.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "codecs/codec.h"

namespace jsondoc_codec {

using base::Bytes;
using base::BytesView;
using base::Stats;
using base::StreamSet;

// Encodes any bytes. Never fails.
kz9::LinesResult encode_document(BytesView doc);

// Exactly the bytes that encode_document was given. Malformed streams
// raise ValueError (the varint reader's "truncated varint" / "varint too
// long" among them); a missing "meta" is a KeyError.
Bytes decode_document(const StreamSet& streams);
// The same handed to `sink` about a megabyte at a time (the returned
// bytes are then empty), or returned whole without a sink.
Bytes decode_document(const StreamSet& streams, const kz9::Codec::DecodeSink* sink);

class JSONDoc : public kz9::Codec {
 public:
  JSONDoc() = default;
  kz9::EncodeResult encode_bytes(BytesView input) override;
  // A line limit keeps the first max_lines lines, each with its newline.
  BytesView keep_lines(BytesView input, uint64_t max_lines) override;
  Bytes decode(const StreamSet& streams) override;
  void decode_into(const StreamSet& streams, const DecodeSink& sink) override;
  bool decodes_in_pieces() const override { return true; }
};

}  // namespace jsondoc_codec
