#include "codecs/ndjson_derive/shred_derive_json.h"

#include <cstring>

#include "core/errors.h"
#include "core/files.h"
#include "core/lines.h"
#include "core/varint.h"

namespace ndjson_derive_codec {

using kz9_core::append_varint;
using kz9_core::Varint;
using kz9_core::decode_varint;

ShredDeriveJSON::ShredDeriveJSON() { reset(); }

void ShredDeriveJSON::reset() {
  key_vocab_.clear();
  key_list_.clear();
  columns_.clear();
  derived_count_ = 0;
  nodes_.clear();
  by_component_.clear();
  children_.clear();
  for (auto& r : rule_cols_) r.clear();
  rule_resolved_.fill(false);
  new_node();  // the root, path ""
  for (size_t i = 0; i < RULES.size(); ++i) nodes_[path_node(RULES[i].target, true)].rule = static_cast<int>(i);
}

// ---- Emitter ---------------------------------------------------------------

uint64_t ShredDeriveJSON::_key_id(BytesView key_text) {
  auto it = key_vocab_.find(key_text);
  if (it != key_vocab_.end()) return it->second;
  uint64_t id = key_list_.size();
  key_list_.emplace_back(key_text);
  key_vocab_.emplace(std::string(key_text), id);
  return id;
}

uint64_t ShredDeriveJSON::_col_id(const std::string& path) { return node_col(path_node(path, true)); }

uint64_t ShredDeriveJSON::node_col(uint32_t node) {
  if (nodes_[node].col < 0) {
    nodes_[node].col = static_cast<int64_t>(columns_.size());
    columns_.emplace_back();
  }
  return static_cast<uint64_t>(nodes_[node].col);
}

void ShredDeriveJSON::append_content(Bytes& out, uint64_t col) const {
  const Column& c = columns_[col];
  if (c.count == 0) {
    out += '\0';
    return;
  }
  append_leaf_content(out, BytesView(c.blob).substr(c.last_off, c.last_len));
}

Bytes ShredDeriveJSON::_derive(size_t ruleid, const std::vector<uint64_t>& source_colids) {
  const Rule& r = RULES.at(ruleid);
  Bytes out = "\"";
  for (size_t i = 0; i < source_colids.size(); ++i) {
    out += r.literals[i];
    append_content(out, source_colids[i]);
  }
  out += r.literals.back();
  out += '"';
  return out;
}

// True when rule `ruleid`, resolved against the current contents, gives
// exactly `text`. Registers the rule's source paths first.
bool ShredDeriveJSON::derives(size_t ruleid, BytesView text) {
  const Rule& r = RULES[ruleid];
  if (!rule_resolved_[ruleid]) {
    for (const auto& src : r.sources) rule_cols_[ruleid].push_back(_col_id(src));
    rule_resolved_[ruleid] = true;
  }
  // Cheap rejections before the text is assembled: a derived text is a
  // quoted string that starts with the first literal.
  const std::string& l0 = r.literals[0];
  if (text.size() < l0.size() + 2 || text[0] != '"' || text.compare(1, l0.size(), l0) != 0) return false;
  derive_buf_.assign(1, '"');
  const auto& cols = rule_cols_[ruleid];
  for (size_t i = 0; i < cols.size(); ++i) {
    derive_buf_ += r.literals[i];
    append_content(derive_buf_, cols[i]);
  }
  derive_buf_ += r.literals.back();
  derive_buf_ += '"';
  return derive_buf_ == text;
}

uint32_t ShredDeriveJSON::new_node() {
  nodes_.emplace_back();
  return static_cast<uint32_t>(nodes_.size() - 1);
}

uint32_t ShredDeriveJSON::component_node(uint32_t parent, BytesView component) {
  if (component == "*") return element_node(parent);
  comp_key_.assign(reinterpret_cast<const char*>(&parent), sizeof parent);
  comp_key_.append(component);
  auto it = by_component_.find(comp_key_);
  if (it != by_component_.end()) return it->second;
  uint32_t id = new_node();
  by_component_.emplace(comp_key_, id);
  return id;
}

uint32_t ShredDeriveJSON::path_node(BytesView path, bool create) {
  uint32_t node = 0;
  if (path.empty()) return node;
  // "" is the root; any other path is "/" + components joined by "/".
  if (path[0] != '/') throw base::ValueError("path must start with /");
  size_t pos = 1;
  while (true) {
    size_t slash = path.find('/', pos);
    BytesView comp = path.substr(pos, slash == BytesView::npos ? BytesView::npos : slash - pos);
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

uint32_t ShredDeriveJSON::member_node(uint32_t parent, uint64_t key_id, BytesView key_text) {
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
    node = component_node(node, BytesView(key_buf_).substr(pos, slash == std::string::npos ? std::string::npos : slash - pos));
    if (slash == std::string::npos) break;
    pos = slash + 1;
  }
  children_.emplace(k, node);
  return node;
}

uint32_t ShredDeriveJSON::element_node(uint32_t parent) {
  if (nodes_[parent].star != UINT32_MAX) return nodes_[parent].star;
  uint32_t id = new_node();
  nodes_[parent].star = id;
  return id;
}

void ShredDeriveJSON::emit_leaf(uint32_t node, BytesView text, Bytes& tape) {
  int rule = nodes_[node].rule;
  if (rule >= 0 && derives(static_cast<size_t>(rule), text)) {
    tape += static_cast<char>(T_DERIVED);
    append_varint(tape, static_cast<uint64_t>(rule));
    ++derived_count_;
    return;
  }
  uint64_t col = node_col(node);
  tape += static_cast<char>(T_LEAF);
  append_varint(tape, col);
  Column& c = columns_[col];
  if (c.count > 0) c.blob += '\n';
  c.last_off = c.blob.size();
  c.last_len = text.size();
  c.blob.append(text);
  ++c.count;
}

void ShredDeriveJSON::_emit(BytesView line, const std::vector<LineEvent>& events, Bytes& tape) {
  // A line's depth is bounded by MAX_DEPTH (the recognizer checks it); the
  // stack lives on the heap and is reused from line to line.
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
      uint64_t kid = _key_id(key);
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

// ---- Encoder ---------------------------------------------------------------

kz9::EncodeResult ShredDeriveJSON::encode(const std::string& input_path, std::optional<uint64_t> max_lines) {
  std::optional<int64_t> limit;
  if (max_lines) limit = *max_lines > static_cast<uint64_t>(INT64_MAX) ? INT64_MAX : static_cast<int64_t>(*max_lines);
  return encode_limited(input_path, limit);
}

kz9::EncodeResult ShredDeriveJSON::encode_limited(const std::string& input_path, std::optional<int64_t> max_lines) {
  base::LinePrefix in(input_path);
  if (max_lines) in.keep_signed(*max_lines);
  kz9::LinesResult lr = encode_lines(in.lines(), in.trailing_nl());
  return kz9::EncodeResult{std::move(lr.streams), std::move(lr.stats), in.take_raw()};
}

kz9::LinesResult ShredDeriveJSON::encode_lines(const std::vector<BytesView>& lines, bool trailing_nl) {
  reset();
  Bytes flags;
  flags.reserve(lines.size());
  Bytes tape;
  std::vector<BytesView> verbatim;
  uint64_t n_struct = 0;
  for (BytesView line : lines) {
    // The first-character test keeps the recognizer off lines that cannot
    // be objects.
    if (!line.empty() && line[0] == '{' && recognizer_.recognize(line)) {
      _emit(line, recognizer_.events(), tape);
      flags += '\x01';
      ++n_struct;
    } else {
      flags += '\x00';
      verbatim.push_back(line);
    }
  }
  kz9::LinesResult result;
  result.stats.set("lines", static_cast<int64_t>(lines.size()));
  result.stats.set("structured", static_cast<int64_t>(n_struct));
  result.stats.set("verbatim", static_cast<int64_t>(verbatim.size()));
  result.stats.set("columns", static_cast<int64_t>(columns_.size()));
  result.stats.set("keys", static_cast<int64_t>(key_list_.size()));
  result.stats.set("derived", static_cast<int64_t>(derived_count_));
  result.streams = build_streams(lines.size(), trailing_nl, verbatim, flags, tape);
  return result;
}

base::StreamSet ShredDeriveJSON::build_streams(size_t n_lines, bool trailing_nl, const std::vector<BytesView>& verbatim,
                                               const Bytes& flags, Bytes& tape) {
  base::StreamSet s;
  Bytes meta;
  append_varint(meta, n_lines);
  meta += trailing_nl ? '\x01' : '\x00';
  s.set("meta", std::move(meta));
  s.set("flags", flags);
  s.set("tape", std::move(tape));

  Bytes keyvocab;
  for (size_t i = 0; i < key_list_.size(); ++i) {
    if (i) keyvocab += '\n';
    keyvocab += key_list_[i];
  }
  s.set("keyvocab", std::move(keyvocab));

  Bytes rules;
  append_varint(rules, RULES.size());
  for (const Rule& r : RULES) {
    append_varint(rules, r.literals.size());
    for (const auto& lit : r.literals) {
      append_varint(rules, lit.size());
      rules += lit;
    }
    append_varint(rules, r.sources.size());
    for (const auto& src : r.sources) {
      uint32_t node = path_node(src, false);
      append_varint(rules, node == UINT32_MAX || nodes_[node].col < 0 ? 0 : static_cast<uint64_t>(nodes_[node].col));
    }
  }
  s.set("rules", std::move(rules));

  Bytes index;
  append_varint(index, columns_.size());
  size_t total = 0;
  for (const Column& c : columns_) {
    append_varint(index, c.blob.size());
    total += c.blob.size() + 1;
  }
  s.set("value_index", std::move(index));
  Bytes values;
  values.reserve(total);
  for (size_t i = 0; i < columns_.size(); ++i) {
    if (i) values += '\0';
    values += columns_[i].blob;
    Bytes().swap(columns_[i].blob);  // the texts now live in `values` only
  }
  s.set("values", std::move(values));

  Bytes verb;
  size_t vtotal = 0;
  for (BytesView v : verbatim) vtotal += v.size() + 1;
  verb.reserve(vtotal);
  for (size_t i = 0; i < verbatim.size(); ++i) {
    if (i) verb += '\n';
    verb += verbatim[i];
  }
  s.set("verbatim", std::move(verb));
  return s;
}

// ---- Decoder ---------------------------------------------------------------

namespace {

// A varint read from `buf`, advancing `pos`.
Varint read_varint(BytesView buf, size_t& pos) {
  auto [v, next] = decode_varint(buf, pos);
  pos = next;
  return v;
}

struct DecodeRule {
  std::vector<BytesView> literals;
  std::vector<Varint> srcs;
};

// One column's leaf texts, handed out in order.
struct DecodeColumn {
  BytesView chunk;
  size_t pos = 0;
  bool done = false;        // the last text has been taken
  BytesView last;           // latest text taken
  bool has_last = false;

  BytesView next() {
    if (done) throw base::IndexError("column has no more values");
    size_t nl = chunk.find('\n', pos);
    BytesView t;
    if (nl == BytesView::npos) {
      t = chunk.substr(pos);
      done = true;
    } else {
      t = chunk.substr(pos, nl - pos);
      pos = nl + 1;
    }
    return t;
  }
};

}  // namespace

Bytes ShredDeriveJSON::decode(const base::StreamSet& streams) {
  BytesView meta = streams.at("meta");
  size_t mpos = 0;
  Varint n_lines = read_varint(meta, mpos);
  if (mpos >= meta.size()) throw base::IndexError("meta has no newline flag");
  bool trailing_nl = static_cast<uint8_t>(meta[mpos]) == 1;

  BytesView flags = streams.at("flags");
  BytesView tape = streams.at("tape");
  std::vector<BytesView> keys = base::split_on(streams.at("keyvocab"), '\n');
  BytesView verbatim_s = streams.at("verbatim");
  std::vector<BytesView> verbatim = base::split_on(verbatim_s, '\n');

  BytesView rules_s = streams.at("rules");
  size_t rpos = 0;
  std::vector<DecodeRule> rules;
  for (Varint nr = read_varint(rules_s, rpos); nr > 0; --nr) {
    DecodeRule r;
    for (Varint nl = read_varint(rules_s, rpos); nl > 0; --nl) {
      Varint len = read_varint(rules_s, rpos);
      size_t take = len > rules_s.size() - rpos ? rules_s.size() - rpos : static_cast<size_t>(len);
      r.literals.push_back(rules_s.substr(rpos, take));
      rpos += take;  // a part cut short leaves the position at the end
    }
    for (Varint ns = read_varint(rules_s, rpos); ns > 0; --ns) r.srcs.push_back(read_varint(rules_s, rpos));
    rules.push_back(std::move(r));
  }

  BytesView index = streams.at("value_index");
  size_t ipos = 0;
  std::vector<Varint> col_lens;
  for (Varint nc = read_varint(index, ipos); nc > 0; --nc) col_lens.push_back(read_varint(index, ipos));

  BytesView values = streams.at("values");
  std::vector<DecodeColumn> cols(col_lens.size());
  Varint off = 0;
  for (size_t i = 0; i < col_lens.size(); ++i) {
    Varint n = col_lens[i];
    if (off < values.size()) {
      size_t o = static_cast<size_t>(off);
      size_t take = n > values.size() - o ? values.size() - o : static_cast<size_t>(n);
      cols[i].chunk = values.substr(o, take);
    }
    off += n + (i + 1 < col_lens.size() ? 1 : 0);
  }

  // Appends the content of column `cid`'s latest leaf, or U+0000.
  auto append_source = [&](Bytes& out, Varint cid) {
    if (cid >= cols.size() || !cols[static_cast<size_t>(cid)].has_last) {
      out += '\0';
      return;
    }
    append_leaf_content(out, cols[static_cast<size_t>(cid)].last);
  };

  struct Open {
    Varint remaining;
    bool is_object;
    bool first;
  };
  std::vector<Open> stack;
  Bytes out;
  out.reserve(values.size() + verbatim_s.size() + tape.size() * 6);  // a guess from real bytes, never a declared length
  size_t tpos = 0;
  size_t vbi = 0;
  // Replays one value from the tape; iterative, so depth costs heap only.
  auto emit_value = [&]() {
    while (true) {
      if (tpos >= tape.size()) throw base::IndexError("tape exhausted");
      uint8_t tok = static_cast<uint8_t>(tape[tpos++]);
      if (tok == T_LEAF) {
        Varint cid = read_varint(tape, tpos);
        if (cid >= cols.size()) throw base::IndexError("column id out of range");
        DecodeColumn& c = cols[static_cast<size_t>(cid)];
        BytesView t = c.next();
        out += t;
        if (!t.empty() && t[0] == '"') check_string_literal(t);
        c.last = t;
        c.has_last = true;
      } else if (tok == T_DERIVED) {
        Varint rid = read_varint(tape, tpos);
        if (rid >= rules.size()) throw base::IndexError("rule id out of range");
        const DecodeRule& r = rules[static_cast<size_t>(rid)];
        if (r.literals.empty() || r.literals.size() < r.srcs.size())
          throw base::IndexError("rule has too few literal parts");
        out += '"';
        for (size_t i = 0; i < r.srcs.size(); ++i) {
          out += r.literals[i];
          append_source(out, r.srcs[i]);
        }
        out += r.literals.back();
        out += '"';
      } else {
        bool is_object = tok == T_OBJECT;
        Varint n = read_varint(tape, tpos);
        if (stack.size() >= MAX_DEPTH)
          throw base::ValueError("tape nested deeper than " + std::to_string(MAX_DEPTH) + " levels");
        out += is_object ? '{' : '[';
        stack.push_back({n, is_object, true});
      }
      // Close finished containers; open the next member or element.
      while (!stack.empty()) {
        Open& top = stack.back();
        if (top.remaining == 0) {
          out += top.is_object ? '}' : ']';
          stack.pop_back();
          continue;
        }
        if (!top.first) out += ',';
        top.first = false;
        --top.remaining;
        if (top.is_object) {
          Varint kid = read_varint(tape, tpos);
          if (kid >= keys.size()) throw base::IndexError("key id out of range");
          out += keys[static_cast<size_t>(kid)];
          out += ':';
        }
        break;
      }
      if (stack.empty()) return;
    }
  };

  for (Varint li = 0; li < n_lines; ++li) {
    if (li >= flags.size()) throw base::IndexError("flags shorter than the line count");
    if (li > 0) out += '\n';
    if (flags[static_cast<size_t>(li)] == 0) {
      if (vbi >= verbatim.size()) throw base::IndexError("verbatim line missing");
      out += verbatim[vbi++];
    } else {
      emit_value();
    }
  }
  if (trailing_nl) out += '\n';
  return out;
}

}  // namespace ndjson_derive_codec
