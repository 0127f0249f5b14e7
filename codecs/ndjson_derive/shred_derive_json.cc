/*
 * Turns lines of JSON into a token tape and value columns, and turns such a stream set back into
 * the same bytes. On encoding, each line goes through the recognizer; its events go to the
 * emitter, which offers leaves at rule targets to take_leaf(), and lines that are refused are kept
 * as they are. On decoding, the tape is replayed and leaf texts are drawn from the columns in
 * order. Both sides must agree on the latest content of each column at each token, since a derived
 * leaf is stored only as a rule id.
 */
#include "codecs/ndjson_derive/shred_derive_json.h"

#include "codecs/ndjson_derive/tape_replay.h"

#include <cstring>

#include "core/decode_buffer.h"
#include "core/errors.h"
#include "core/files.h"
#include "core/lines.h"
#include "core/varint.h"

namespace ndjson_derive_codec {

using base::append_varint;
using base::Varint;
using base::decode_varint;

ShredDeriveJSON::ShredDeriveJSON() { reset(); }

void ShredDeriveJSON::reset() {
  emitter_.reset();
  emitter_.set_hook(&hook_);
  derived_count_ = 0;
  // The cached column ids hold for one encode only. Lists and flags are cleared together: with
  // just the flags cleared, derives() would append the ids a second time.
  for (auto& r : rule_cols_) r.clear();
  rule_resolved_.fill(false);
  // The tag is the rule's position in RULES; take_leaf() gets it back and writes it to the tape as
  // the rule id.
  for (size_t i = 0; i < RULES.size(); ++i) emitter_.tag_path(RULES[i].target, static_cast<int>(i));
}

// ---- Emitter ---------------------------------------------------------------

uint64_t ShredDeriveJSON::_key_id(BytesView key_text) { return emitter_.key_id(key_text); }

uint64_t ShredDeriveJSON::_col_id(const std::string& path) { return emitter_.col_id(path); }

// Expects one column id for each source, in the rule's order. A rule id outside the table makes
// at() throw.
Bytes ShredDeriveJSON::_derive(size_t ruleid, const std::vector<uint64_t>& source_colids) {
  const Rule& r = RULES.at(ruleid);
  Bytes out = "\"";
  for (size_t i = 0; i < source_colids.size(); ++i) {
    out += r.literals[i];
    emitter_.append_latest_content(out, source_colids[i]);
  }
  out += r.literals.back();
  out += '"';
  return out;
}

// True when rule `ruleid`, resolved against the current contents, gives
// exactly `text`. Registers the rule's source paths first.
bool ShredDeriveJSON::derives(size_t ruleid, BytesView text) {
  const Rule& r = RULES[ruleid];
  // The sources are registered on the first leaf offered to the rule, even if that leaf does not
  // match. A source not seen before thus gets its column ahead of the target's own, which affects
  // the column ids in the streams.
  if (!rule_resolved_[ruleid]) {
    for (const auto& src : r.sources) rule_cols_[ruleid].push_back(emitter_.col_id(src));
    rule_resolved_[ruleid] = true;
  }
  // Cheap rejections before the text is assembled: a derived text is a
  // quoted string that starts with the first literal.
  const std::string& l0 = r.literals[0];
  // The 2 counts the quotes. Where the first literal is empty, as for /actor/display_login, only
  // the length and the opening quote are tested here.
  if (text.size() < l0.size() + 2 || text[0] != '"' || text.compare(1, l0.size(), l0) != 0) return false;
  derive_buf_.assign(1, '"');
  const auto& cols = rule_cols_[ruleid];
  // A source without a stored leaf adds U+0000. The recognizer refuses raw control characters, so
  // no offered text can match then, and a rule's token is written only when its sources have
  // content.
  for (size_t i = 0; i < cols.size(); ++i) {
    derive_buf_ += r.literals[i];
    emitter_.append_latest_content(derive_buf_, cols[i]);
  }
  derive_buf_ += r.literals.back();
  derive_buf_ += '"';
  return derive_buf_ == text;
}

bool ShredDeriveJSON::DeriveHook::take_leaf(int tag, BytesView text, Bytes& tape) {
  // On false the tape has not been touched, and the leaf is left to be stored in its column.
  if (!codec->derives(static_cast<size_t>(tag), text)) return false;
  tape += static_cast<char>(T_DERIVED);
  append_varint(tape, static_cast<uint64_t>(tag));
  // The leaf goes into no column, so it does not become the latest content of its path. The
  // decoder likewise leaves its columns alone for a derived token.
  ++codec->derived_count_;
  return true;
}

void ShredDeriveJSON::_emit(BytesView line, const std::vector<LineEvent>& events, Bytes& tape) {
  emitter_.emit(line, events, tape);
}

// ---- Encoder ---------------------------------------------------------------

kz9::EncodeResult ShredDeriveJSON::encode_bytes(BytesView input) {
  const base::SplitLines in = input_lines(input);
  kz9::LinesResult lr = encode_lines(in.lines, in.trailing_nl);
  return kz9::EncodeResult{std::move(lr.streams), std::move(lr.stats), std::nullopt};
}

kz9::EncodeResult ShredDeriveJSON::encode_limited(const std::string& input_path, std::optional<int64_t> max_lines) {
  if (!max_lines || *max_lines >= 0)
    return encode(input_path, max_lines ? std::optional<uint64_t>(static_cast<uint64_t>(*max_lines)) : std::nullopt);
  // A negative limit needs the total line count, so the whole file is read first: of 3 lines, -1
  // keeps 2.
  const Bytes data = base::read_file(input_path);
  const BytesView kept = keep_lines(data, base::lines_kept(base::count_split_lines(data), *max_lines));
  kz9::EncodeResult r = encode_bytes(kept);
  // kept points into data, which ends with this call, so raw takes a copy.
  r.raw = Bytes(kept);
  return r;
}

kz9::LinesResult ShredDeriveJSON::encode_lines(const std::vector<BytesView>& lines, bool trailing_nl) {
  // Must come first: ids left from an earlier call would name keys and columns that are not in
  // this call's streams.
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
      // The events have to be used before the next recognize() call, which clears them.
      _emit(line, recognizer_.events(), tape);
      flags += '\x01';
      ++n_struct;
    } else {
      flags += '\x00';
      verbatim.push_back(line);
    }
  }
  kz9::LinesResult result;
  result.stats = emitter_.shred_counts(lines.size(), n_struct, verbatim.size());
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
  // The caller's tape is moved from here and must not be read afterwards.
  s.set("tape", std::move(tape));

  Bytes keyvocab = emitter_.keyvocab();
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
      uint32_t node = emitter_.path_node(src, false);
      int64_t col = node == UINT32_MAX ? -1 : emitter_.node_col(node);
      // 0 is also a real column id, so the stream does not show which sources had no column. Rules
      // that occur in the tape are not affected, since derives() registers their sources before it
      // can accept a leaf.
      append_varint(rules, col < 0 ? 0 : static_cast<uint64_t>(col));
    }
  }
  s.set("rules", std::move(rules));

  Bytes index;
  Bytes values;
  emitter_.take_columns(index, values);
  s.set("value_index", std::move(index));
  s.set("values", std::move(values));

  s.set("verbatim", base::join_lines(verbatim, false));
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

  // A chunk without a newline holds one text, so an empty chunk hands out one empty text before it
  // runs dry. done marks that the last text is gone, which pos does not show.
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
  // Splitting at the newline is sound for keys from the encoder, as the recognizer admits no raw
  // control character in them. The same holds for the leaf texts in a column.
  std::vector<BytesView> keys = base::split_on(streams.at("keyvocab"), '\n');
  BytesView verbatim_s = streams.at("verbatim");
  std::vector<BytesView> verbatim = base::split_on(verbatim_s, '\n');

  BytesView rules_s = streams.at("rules");
  size_t rpos = 0;
  std::vector<DecodeRule> rules;
  // Each round reads at least one varint, so a count larger than the stream can satisfy ends in a
  // truncated varint error and not in a long loop.
  for (Varint nr = read_varint(rules_s, rpos); nr > 0; --nr) {
    DecodeRule r;
    for (Varint nl = read_varint(rules_s, rpos); nl > 0; --nl) {
      Varint len = read_varint(rules_s, rpos);
      // For the bytes 1, 1, 5, 'a' the literal claims 5 bytes where 1 is left. It takes that one,
      // and reading the source count at the end of the stream then fails.
      size_t take = len > rules_s.size() - rpos ? rules_s.size() - rpos : static_cast<size_t>(len);
      r.literals.push_back(rules_s.substr(rpos, take));
      rpos += take;  // a part cut short leaves the position at the end
    }
    for (Varint ns = read_varint(rules_s, rpos); ns > 0; --ns) r.srcs.push_back(read_varint(rules_s, rpos));
    rules.push_back(std::move(r));
  }

  BytesView values = streams.at("values");
  const std::vector<BytesView> slices = column_slices(streams.at("value_index"), values);
  std::vector<DecodeColumn> cols(slices.size());
  // The chunks point into streams, as do the texts drawn from them, so nothing is copied until it
  // reaches the output.
  for (size_t i = 0; i < slices.size(); ++i) cols[i].chunk = slices[i];

  // Appends the content of column `cid`'s latest leaf, or U+0000.
  Bytes content;  // reused
  auto append_source = [&](base::DecodedOutput& out, Varint cid) {
    if (cid >= cols.size() || !cols[static_cast<size_t>(cid)].has_last) {
      out += '\0';
      return;
    }
    content.clear();
    append_leaf_content(content, cols[static_cast<size_t>(cid)].last);
    out += content;
  };
  // Each key as written, with the colon after it.
  std::vector<Bytes> key_colon;
  key_colon.reserve(keys.size());
  for (BytesView k : keys) key_colon.push_back(Bytes(k) + ':');

  // A guess from real bytes, never a declared length.
  base::DecodedOutput out(uint64_t{values.size()} + verbatim_s.size() + uint64_t{tape.size()} * 6);
  size_t vbi = 0;
  TapeReplay replay(tape, key_colon, MAX_DEPTH,
                    {"tape exhausted", "tape nested deeper than " + std::to_string(MAX_DEPTH) + " levels"});
  // Gives false for a token that is neither a leaf nor derived, which leaves it to the replay to
  // read as a container.
  auto leaf = [&](uint8_t tok, base::DecodedOutput& o) {
    if (tok == T_LEAF) {
      Varint cid = replay.operand();
      if (cid >= cols.size()) throw base::IndexError("column id out of range");
      DecodeColumn& c = cols[static_cast<size_t>(cid)];
      BytesView t = c.next();
      o += t;
      if (!t.empty() && t[0] == '"') check_string_literal(t);
      // Kept for derived tokens further on, on this line or a later one. A column that has not
      // been read yet counts as having no content, even if it holds texts.
      c.last = t;
      c.has_last = true;
      return true;
    }
    if (tok != T_DERIVED) return false;
    Varint rid = replay.operand();
    if (rid >= rules.size()) throw base::IndexError("rule id out of range");
    const DecodeRule& r = rules[static_cast<size_t>(rid)];
    // Both uses below depend on this check: literals[i] needs an entry for each source, and back()
    // needs a list that is not empty.
    if (r.literals.empty() || r.literals.size() < r.srcs.size())
      throw base::IndexError("rule has too few literal parts");
    o += '"';
    for (size_t i = 0; i < r.srcs.size(); ++i) {
      o += r.literals[i];
      append_source(o, r.srcs[i]);
    }
    o += r.literals.back();
    o += '"';
    return true;
  };

  // Newlines go between lines and the final one comes from the meta flag, so zero lines with the
  // flag set still give one newline.
  for (Varint li = 0; li < n_lines; ++li) {
    if (li >= flags.size()) throw base::IndexError("flags shorter than the line count");
    if (li > 0) out += '\n';
    if (flags[static_cast<size_t>(li)] == 0) {
      if (vbi >= verbatim.size()) throw base::IndexError("verbatim line missing");
      out += verbatim[vbi++];
    } else {
      // Reads exactly one value; the tape position carries on from line to line, as does the
      // latest text of each column.
      replay.value(out, leaf);
    }
  }
  if (trailing_nl) out += '\n';
  return out.finish();
}

}  // namespace ndjson_derive_codec
