// The tape emitter shared by the NDJSON codecs: turns recognized compact
// lines into tape tokens, a key vocabulary and one column of leaf texts per
// path.
//
// Keys are numbered by their compact text in order of first use; a path is
// numbered when its first leaf is stored. Paths live in a trie of
// components that never builds a path text, so a deep line costs constant
// memory per level. A node may carry a tag; a leaf at a tagged node is
// first offered to the LeafHook, which may write its own token instead.
#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "codecs/ndjson_derive/line_recognizer.h"
#include "core/bytes.h"
#include "core/value.h"

namespace ndjson_derive_codec {

// Takes a leaf at a tagged path instead of the column, or declines.
class LeafHook {
 public:
  virtual ~LeafHook() = default;
  // True when the hook wrote the leaf's tokens to `tape` itself.
  virtual bool take_leaf(int tag, base::BytesView text, base::Bytes& tape) = 0;
};

class TapeEmitter {
 public:
  TapeEmitter();
  TapeEmitter(const TapeEmitter&) = delete;
  TapeEmitter& operator=(const TapeEmitter&) = delete;

  // Forgets every key, path, column and tag.
  void reset();

  // Key id of a key's compact text, registering it on first use.
  uint64_t key_id(base::BytesView key_text);
  // Column id of a leaf path ("" or "/"-joined components), registering
  // the path and an empty column on first use. ValueError unless the path
  // is "" or starts with "/".
  uint64_t col_id(base::BytesView path);
  // Trie node of a path; with `create` false, UINT32_MAX when absent.
  uint32_t path_node(base::BytesView path, bool create);
  // Column id of a node, -1 when no column was registered there.
  int64_t node_col(uint32_t node) const { return nodes_[node].col; }
  // Marks the path's node so its leaves are offered to the hook with `tag`.
  void tag_path(base::BytesView path, int tag);
  // REQUIRES: `hook` outlives the emitter's use, or is null.
  void set_hook(LeafHook* hook) { hook_ = hook; }

  // Appends the tokens of `line`, whose events the recognizer produced, to
  // `tape` and files its leaves.
  void emit(base::BytesView line, const std::vector<LineEvent>& events, base::Bytes& tape);

  // Appends the content of column `col`'s latest leaf (escapes resolved),
  // or U+0000 when none was stored yet.
  void append_latest_content(base::Bytes& out, uint64_t col) const;

  const std::vector<std::string>& key_list() const { return key_list_; }
  size_t column_count() const { return columns_.size(); }

  // The key texts joined by "\n".
  base::Bytes keyvocab() const;
  // The counts a shredding encode reports, in this order: "lines",
  // "structured" and "verbatim" as given, then this emitter's "columns"
  // and "keys".
  base::Stats shred_counts(size_t lines, uint64_t structured, size_t verbatim) const;
  // Moves the columns out as `value_index` (varint count, varint blob
  // lengths) and `values` (blobs joined by 0x00). Leaves the columns empty.
  void take_columns(base::Bytes& value_index, base::Bytes& values);

 private:
  struct Column {
    base::Bytes blob;     // stored leaf texts joined by "\n"
    uint64_t count = 0;   // number of stored leaves
    size_t last_off = 0;  // latest stored leaf, as a span of `blob`
    size_t last_len = 0;
  };
  // One distinct path text. A path is "/"-joined components, so the text
  // is identified by its component list: a key holding "/" spans several
  // components and the key "*" is the same component as an array element,
  // exactly as the texts would collide.
  struct PathNode {
    int64_t col = -1;            // column id once the path was used
    int tag = -1;                // hook tag, or -1
    uint32_t star = UINT32_MAX;  // child for array elements ("*")
  };
  struct StrHash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  using StrMap = std::unordered_map<std::string, uint64_t, StrHash, std::equal_to<>>;
  struct EmitOpen {
    uint32_t node;
    uint32_t elem;  // element node of an array, UINT32_MAX for an object
  };

  uint32_t new_node();
  uint32_t component_node(uint32_t parent, base::BytesView component);
  uint32_t member_node(uint32_t parent, uint64_t key_id, base::BytesView key_text);
  uint32_t element_node(uint32_t parent);
  uint64_t column_of(uint32_t node);
  void emit_leaf(uint32_t node, base::BytesView text, base::Bytes& tape);

  StrMap key_vocab_;                    // key text -> key id
  std::vector<std::string> key_list_;   // key texts in id order
  std::vector<Column> columns_;         // per column id
  std::vector<PathNode> nodes_;         // node 0 is the root ""
  std::unordered_map<std::string, uint32_t> by_component_;  // node id bytes + component -> node
  std::unordered_map<uint64_t, uint32_t> children_;  // (node, key id) -> node of the member
  std::string comp_key_;                             // scratch key for by_component_
  std::string key_buf_;                              // scratch for a parsed key
  std::vector<EmitOpen> emit_stack_;                 // open containers of the line being emitted
  LeafHook* hook_ = nullptr;
};

}  // namespace ndjson_derive_codec
