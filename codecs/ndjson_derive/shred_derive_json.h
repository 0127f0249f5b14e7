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
#include <unordered_map>
#include <vector>

#include "codecs/ndjson_derive/compact_json.h"
#include "codecs/ndjson_derive/line_recognizer.h"
#include "codecs/ndjson_derive/rules.h"
#include "codecs/codec.h"

namespace ndjson_derive_codec {

class ShredDeriveJSON : public kz9::Codec {
 public:
  ShredDeriveJSON();
  ShredDeriveJSON(const ShredDeriveJSON&) = delete;
  ShredDeriveJSON& operator=(const ShredDeriveJSON&) = delete;

  // Reads the file and encodes its lines (the first `max_lines` when given).
  kz9::EncodeResult encode(const std::string& input_path, std::optional<uint64_t> max_lines = std::nullopt) override;
  // Same, where a negative limit keeps all but the last |max_lines| lines.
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

  const std::vector<std::string>& key_list() const { return key_list_; }
  uint64_t derived_count() const { return derived_count_; }
  size_t column_count() const { return columns_.size(); }

 private:
  struct Column {
    Bytes blob;           // stored leaf texts joined by "\n"
    uint64_t count = 0;   // number of stored leaves
    size_t last_off = 0;  // latest stored leaf, as a span of `blob`
    size_t last_len = 0;
  };
  // One distinct path text. A path is "/"-joined components, so the text
  // is identified by its component list: a key holding "/" spans several
  // components and the key "*" is the same component as an array element,
  // exactly as the texts would collide. Nodes never store their text, so
  // deep nesting costs constant memory per level.
  struct PathNode {
    int64_t col = -1;            // column id once the path was used
    int rule = -1;               // rule targeting this path, or -1
    uint32_t star = UINT32_MAX;  // child for array elements ("*")
  };
  struct StrHash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  using StrMap = std::unordered_map<std::string, uint64_t, StrHash, std::equal_to<>>;

  uint32_t new_node();
  // Child of `parent` for one path component, created on first use.
  uint32_t component_node(uint32_t parent, BytesView component);
  // Node of a whole path text; with `create` false, UINT32_MAX when absent.
  uint32_t path_node(BytesView path, bool create);
  uint32_t member_node(uint32_t parent, uint64_t key_id, BytesView key_text);
  uint32_t element_node(uint32_t parent);
  uint64_t node_col(uint32_t node);
  void emit_leaf(uint32_t node, BytesView text, Bytes& tape);
  bool derives(size_t ruleid, BytesView text);
  void append_content(Bytes& out, uint64_t col) const;
  base::StreamSet build_streams(size_t n_lines, bool trailing_nl, const std::vector<BytesView>& verbatim,
                                const Bytes& flags, Bytes& tape);

  // Per-encode state.
  StrMap key_vocab_;                    // key text -> key id
  std::vector<std::string> key_list_;   // key texts in id order
  std::vector<Column> columns_;         // per column id
  uint64_t derived_count_ = 0;
  std::vector<PathNode> nodes_;                      // node 0 is the root ""
  std::unordered_map<std::string, uint32_t> by_component_;  // node id bytes + component -> node
  std::unordered_map<uint64_t, uint32_t> children_;  // (node, key id) -> node of the member
  std::string comp_key_;                             // scratch key for by_component_
  std::string key_buf_;                              // scratch for a parsed key
  std::array<std::vector<uint64_t>, RULE_COUNT> rule_cols_;  // resolved source columns
  std::array<bool, RULE_COUNT> rule_resolved_{};
  Bytes derive_buf_;  // scratch for derived texts
  struct EmitOpen {
    uint32_t node;
    uint32_t elem;  // element node of an array, UINT32_MAX for an object
  };
  std::vector<EmitOpen> emit_stack_;  // open containers of the line being emitted

  LineRecognizer recognizer_;
};

}  // namespace ndjson_derive_codec
