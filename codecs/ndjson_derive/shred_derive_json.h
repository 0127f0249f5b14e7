// The "json" codec (codec id 1): NDJSON shredded into a token tape and
// per-path value columns, with string leaves that a rule can rebuild from
// other fields stored as one token.
//
// A line is stored structured only when it is a JSON object already in
// compact form (its compact re-dump is the line itself); every other line
// is kept verbatim. The decoder rebuilds lines from tokens, key texts and
// leaf texts without parsing JSON.
//
// Streams, in this order (varints are unsigned LEB128):
//   meta         varint line count, then 01 when the input ended with "\n"
//   flags        one byte per line: 01 structured, 00 verbatim
//   tape         the tokens of every structured line back to back:
//                  object  01, varint count, per member varint key id + value
//                  array   02, varint count, the elements
//                  leaf    00, varint column id
//                  derived 03, varint rule id
//   keyvocab     key texts (compact, quotes and escapes kept) joined by 0A
//   rules        varint rule count; per rule: varint literal count, each
//                literal as varint length + bytes; varint source count,
//                each source as the varint column id of its path (0 if none)
//   value_index  varint column count, then each column blob's byte length
//   values       the column blobs joined by 00; a blob is the column's leaf
//                texts (compact JSON) joined by 0A
//   verbatim     the verbatim lines joined by 0A
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "codecs/ndjson_derive/compact_json.h"
#include "codecs/ndjson_derive/line_recognizer.h"
#include "codecs/ndjson_derive/rules.h"
#include "codecs/ndjson_derive/tape_emitter.h"
#include "codecs/codec.h"

namespace ndjson_derive_codec {

constexpr uint8_t T_DERIVED = 3;  // tape token: varint rule id follows

class ShredDeriveJSON : public kz9::Codec {
 public:
  ShredDeriveJSON();
  ShredDeriveJSON(const ShredDeriveJSON&) = delete;
  ShredDeriveJSON& operator=(const ShredDeriveJSON&) = delete;

  // Encodes the text's lines (see encode_lines).
  kz9::EncodeResult encode_bytes(BytesView input) override;
  // Reads the file and encodes its lines, the first `max_lines` when given
  // or, for a negative limit, all but the last |max_lines|; `raw` holds the
  // bytes encoded.
  kz9::EncodeResult encode_limited(const std::string& input_path, std::optional<int64_t> max_lines);

  bool has_encode_lines() const override { return true; }
  // Encodes lines (without their "\n") from fresh state: every call's
  // stream set decodes on its own.
  kz9::LinesResult encode_lines(const std::vector<BytesView>& lines, bool trailing_nl) override;

  // Rebuilds the exact bytes from a stream set of this codec. Uses nothing
  // of the object's state. Errors: KeyError for a missing stream,
  // ValueError "truncated varint"/"varint too long", IndexError for a
  // stream that runs short or an id out of range, ValueError for a tape
  // nested deeper than MAX_DEPTH or a malformed string leaf,
  // UnicodeEncodeError for a derived text beyond latin-1.
  Bytes decode(const base::StreamSet& streams) override;

  // ---- Per-encode emitter, exposed for tests --------------------------

  // Key id of a key's compact text, registering it on first use.
  uint64_t _key_id(BytesView key_text);
  // Column id of a leaf path, registering the path and an empty column.
  uint64_t _col_id(const std::string& path);
  // The derived text of rule `ruleid` from the latest stored contents of
  // the source columns (U+0000 for a column without a stored leaf).
  Bytes _derive(size_t ruleid, const std::vector<uint64_t>& source_colids);
  // Appends the tokens of the line `line`, whose events the recognizer
  // produced, to `tape` and updates the state.
  void _emit(BytesView line, const std::vector<LineEvent>& events, Bytes& tape);
  // Clears the per-encode state.
  void reset();

  const std::vector<std::string>& key_list() const { return emitter_.key_list(); }
  uint64_t derived_count() const { return derived_count_; }
  size_t column_count() const { return emitter_.column_count(); }

 private:
  // Offers the leaves at rule targets to their rule.
  struct DeriveHook : LeafHook {
    ShredDeriveJSON* codec;
    explicit DeriveHook(ShredDeriveJSON* c) : codec(c) {}
    bool take_leaf(int tag, BytesView text, Bytes& tape) override;
  };

  bool derives(size_t ruleid, BytesView text);
  base::StreamSet build_streams(size_t n_lines, bool trailing_nl, const std::vector<BytesView>& verbatim,
                                const Bytes& flags, Bytes& tape);

  // Per-encode state.
  TapeEmitter emitter_;  // keys, paths and columns
  DeriveHook hook_{this};
  uint64_t derived_count_ = 0;
  std::array<std::vector<uint64_t>, RULE_COUNT> rule_cols_;  // resolved source columns
  std::array<bool, RULE_COUNT> rule_resolved_{};
  Bytes derive_buf_;  // scratch for derived texts

  LineRecognizer recognizer_;
};

}  // namespace ndjson_derive_codec
