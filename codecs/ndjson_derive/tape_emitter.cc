/*
 * Turns recognizer events for a line into tape tokens, while key texts and leaf texts collect in
 * tables shared by every line until reset. emit walks the events with a stack of open containers,
 * resolves each value to a trie node and hands leaves to emit_leaf, which files the text in that
 * node's column unless the hook takes it. Node, key and column ids are indexes into vectors that
 * only grow between resets, so an id on the tape stays valid. Once the lines are emitted, keyvocab
 * and take_columns produce the tables that give the tape's ids their meaning.
 */
#include "codecs/ndjson_derive/tape_emitter.h"

#include "codecs/ndjson_derive/compact_json.h"
#include "core/errors.h"
#include "core/varint.h"

namespace ndjson_derive_codec {

using base::Bytes;
using base::BytesView;
using base::append_varint;

TapeEmitter::TapeEmitter() { reset(); }

void TapeEmitter::reset() {
  key_vocab_.clear();
  key_list_.clear();
  columns_.clear();
  nodes_.clear();
  by_component_.clear();
  children_.clear();
  // Must follow nodes_.clear() so that the root gets id 0, which path_node and emit use as a
  // literal. The hook is not reset.
  new_node();  // the root, path ""
}

uint64_t TapeEmitter::key_id(BytesView key_text) {
  auto it = key_vocab_.find(key_text);
  if (it != key_vocab_.end()) return it->second;
  uint64_t id = key_list_.size();
  key_list_.emplace_back(key_text);
  key_vocab_.emplace(std::string(key_text), id);
  return id;
}

uint64_t TapeEmitter::col_id(BytesView path) { return column_of(path_node(path, true)); }

void TapeEmitter::tag_path(BytesView path, int tag) { nodes_[path_node(path, true)].tag = tag; }

uint64_t TapeEmitter::column_of(uint32_t node) {
  // A column is created on demand, so nodes that only hold containers, and leaves the hook takes,
  // use up no column id.
  if (nodes_[node].col < 0) {
    nodes_[node].col = static_cast<int64_t>(columns_.size());
    columns_.emplace_back();
  }
  return static_cast<uint64_t>(nodes_[node].col);
}

void TapeEmitter::append_latest_content(Bytes& out, uint64_t col) const {
  const Column& c = columns_[col];
  if (c.count == 0) {
    out += '\0';
    return;
  }
  append_leaf_content(out, BytesView(c.blob).substr(c.last_off, c.last_len));
}

uint32_t TapeEmitter::new_node() {
  nodes_.emplace_back();
  return static_cast<uint32_t>(nodes_.size() - 1);
}

uint32_t TapeEmitter::component_node(uint32_t parent, BytesView component) {
  if (component == "*") return element_node(parent);
  // The parent id has a fixed width, so the bytes after it are exactly the component and two
  // different pairs cannot share a key.
  comp_key_.assign(reinterpret_cast<const char*>(&parent), sizeof parent);
  comp_key_.append(component);
  auto it = by_component_.find(comp_key_);
  if (it != by_component_.end()) return it->second;
  uint32_t id = new_node();
  by_component_.emplace(comp_key_, id);
  return id;
}

uint32_t TapeEmitter::path_node(BytesView path, bool create) {
  uint32_t node = 0;
  if (path.empty()) return node;
  // "" is the root; any other path is "/" + components joined by "/".
  if (path[0] != '/') throw base::ValueError("path must start with /");
  size_t pos = 1;
  while (true) {
    size_t slash = path.find('/', pos);
    BytesView comp = path.substr(pos, slash == BytesView::npos ? BytesView::npos : slash - pos);
    // A pure lookup repeats component_node's steps without inserting, so asking for an unknown
    // path leaves the trie unchanged.
    if (!create) {
      if (comp == "*") {
        node = nodes_[node].star;
      } else {
        comp_key_.assign(reinterpret_cast<const char*>(&node), sizeof node);
        comp_key_.append(comp);
        auto it = by_component_.find(comp_key_);
        node = it == by_component_.end() ? UINT32_MAX : it->second;
      }
      if (node == UINT32_MAX) return node;
    } else {
      node = component_node(node, comp);
    }
    if (slash == BytesView::npos) return node;
    pos = slash + 1;
  }
}

uint32_t TapeEmitter::member_node(uint32_t parent, uint64_t key_id, BytesView key_text) {
  // Parent in the high half, key id in the low: parent 2 with key id 5 gives 0x200000005. A hit
  // skips unescaping and splitting the key.
  uint64_t k = (static_cast<uint64_t>(parent) << 32) | (key_id & 0xFFFFFFFFu);
  auto it = children_.find(k);
  if (it != children_.end()) return it->second;
  // The path holds the key as parsed: escapes resolved, no quotes. A key
  // with "/" in it adds several components.
  key_buf_.clear();
  append_leaf_content(key_buf_, key_text);
  uint32_t node = parent;
  size_t pos = 0;
  while (true) {
    size_t slash = key_buf_.find('/', pos);
    // Key a/b steps through a and then b, and only the last node is cached. An empty key still
    // adds one empty component, so its node differs from the parent.
    node = component_node(node, BytesView(key_buf_).substr(pos, slash == std::string::npos ? std::string::npos : slash - pos));
    if (slash == std::string::npos) break;
    pos = slash + 1;
  }
  children_.emplace(k, node);
  return node;
}

uint32_t TapeEmitter::element_node(uint32_t parent) {
  if (nodes_[parent].star != UINT32_MAX) return nodes_[parent].star;
  // Creating the node may reallocate nodes_, so the parent is indexed again afterwards instead of
  // being held by reference.
  uint32_t id = new_node();
  nodes_[parent].star = id;
  return id;
}

void TapeEmitter::emit_leaf(uint32_t node, BytesView text, Bytes& tape) {
  int tag = nodes_[node].tag;
  if (tag >= 0 && hook_ && hook_->take_leaf(tag, text, tape)) return;
  uint64_t col = column_of(node);
  tape += static_cast<char>(T_LEAF);
  append_varint(tape, col);
  // Taken after column_of, which may grow columns_ and invalidate references.
  Column& c = columns_[col];
  if (c.count > 0) c.blob += '\n';
  // Recorded after the separator: storing 7 and then 12 gives a blob of four bytes, with last_off
  // 2 and last_len 2.
  c.last_off = c.blob.size();
  c.last_len = text.size();
  c.blob.append(text);
  ++c.count;
}

void TapeEmitter::emit(BytesView line, const std::vector<LineEvent>& events, Bytes& tape) {
  // A line's depth is bounded by the recognizer's limit; the stack lives on
  // the heap and is reused from line to line.
  std::vector<EmitOpen>& stack = emit_stack_;
  stack.clear();
  uint32_t member = 0;  // node of the member whose key was just read
  for (const LineEvent& ev : events) {
    if (ev.kind == LineEvent::End) {
      stack.pop_back();
      continue;
    }
    if (ev.kind == LineEvent::Key) {
      BytesView key = line.substr(ev.a, ev.b);
      uint64_t kid = key_id(key);
      append_varint(tape, kid);
      member = member_node(stack.back().node, kid, key);
      continue;
    }
    uint32_t node = stack.empty() ? 0 : stack.back().elem != UINT32_MAX ? stack.back().elem : member;
    switch (ev.kind) {
      case LineEvent::Object:
        tape += static_cast<char>(T_OBJECT);
        append_varint(tape, ev.a);
        stack.push_back({node, UINT32_MAX});
        break;
      case LineEvent::Array:
        tape += static_cast<char>(T_ARRAY);
        append_varint(tape, ev.a);
        stack.push_back({node, element_node(node)});
        break;
      default:
        emit_leaf(node, line.substr(ev.a, ev.b), tape);
    }
  }
}

base::Stats TapeEmitter::shred_counts(size_t lines, uint64_t structured, size_t verbatim) const {
  base::Stats stats;
  stats.set("lines", static_cast<int64_t>(lines));
  stats.set("structured", static_cast<int64_t>(structured));
  stats.set("verbatim", static_cast<int64_t>(verbatim));
  stats.set("columns", static_cast<int64_t>(columns_.size()));
  stats.set("keys", static_cast<int64_t>(key_list_.size()));
  return stats;
}

Bytes TapeEmitter::keyvocab() const {
  Bytes out;
  size_t total = 0;
  for (const auto& k : key_list_) total += k.size() + 1;
  out.reserve(total);
  for (size_t i = 0; i < key_list_.size(); ++i) {
    if (i) out += '\n';
    out += key_list_[i];
  }
  return out;
}

void TapeEmitter::take_columns(Bytes& value_index, Bytes& values) {
  value_index.clear();
  values.clear();
  append_varint(value_index, columns_.size());
  size_t total = 0;
  for (const Column& c : columns_) {
    // Blobs of 4 and 1 bytes give the index 2, 4, 1 and six bytes of values. A reader steps over
    // each length plus one separator.
    append_varint(value_index, c.blob.size());
    total += c.blob.size() + 1;
  }
  values.reserve(total);
  for (size_t i = 0; i < columns_.size(); ++i) {
    if (i) values += '\0';
    values += columns_[i].blob;
    // Swapping with a temporary releases the blob's memory at once, which clear() need not do, so
    // the texts are not all held twice.
    Bytes().swap(columns_[i].blob);  // the texts now live in `values` only
  }
}

}  // namespace ndjson_derive_codec
