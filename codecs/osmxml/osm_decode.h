// Reading helpers shared by the OSM decoders: a read cursor over one
// stream, checked running sums, vocabulary lookups, the element record
// rebuilt from numbers, and the joined output text.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "codecs/osmxml/osm_model.h"
#include "core/varint.h"
#include "core/bytes.h"
#include "core/decode_buffer.h"
#include "core/errors.h"
#include "core/stream_set.h"
#include "core/utf8.h"

namespace osmxml_codec {

// A read position over one stream. Reads never look outside the stream.
class StreamCursor {
 public:
  StreamCursor() = default;
  explicit StreamCursor(base::BytesView buf) : buf_(buf) {}

  // Next unsigned varint ("truncated varint", "varint too long").
  base::Varint uv() {
    auto [v, next] = base::decode_varint(buf_, pos_);
    pos_ = next;
    return v;
  }
  // Next zigzag signed varint.
  BigInt sv() {
    auto [v, next] = decode_signed_varint(buf_, pos_);
    pos_ = next;
    return v;
  }
  // The next `len` bytes as strict UTF-8 text, cut short at the end of the
  // stream; the position still moves by the whole length (so the next
  // varint read from a cut stream fails with "truncated varint").
  std::string_view text(base::Varint len) {
    size_t avail = pos_ < buf_.size() ? buf_.size() - pos_ : 0;
    size_t take = len < avail ? static_cast<size_t>(len) : avail;
    std::string_view t = buf_.substr(pos_ < buf_.size() ? pos_ : buf_.size(), take);
    if (!base::is_valid_utf8(t)) base::decode_utf8_strict(t);  // raises UnicodeDecodeError
    pos_ = len < avail ? pos_ + take : buf_.size();
    return t;
  }

 private:
  base::BytesView buf_;
  size_t pos_ = 0;
};

// acc += delta; ValueError when the sum leaves the 128-bit range.
inline void accumulate(BigInt& acc, BigInt delta) {
  if (__builtin_add_overflow(acc, delta, &acc)) throw base::ValueError("running value out of range");
}

// Entry `id` of a vocabulary; IndexError past its end.
inline const std::string& vocab_entry(const std::vector<std::string>& vocab, base::Varint id) {
  if (id >= vocab.size())
    throw base::IndexError("a vocabulary id past the end of its vocabulary (" + std::to_string(vocab.size()) +
                           (vocab.size() == 1 ? " entry)" : " entries)"));
  return vocab[static_cast<size_t>(id)];
}

// What every OSM stream layout starts with: the meta byte, the opcodes and
// the two vocabularies, read in this order.
struct StreamHead {
  bool trailing_nl;
  const base::Bytes& opcodes;
  std::vector<std::string> tag_keys;
  std::vector<std::string> roles;
};

inline StreamHead read_stream_head(const base::StreamSet& streams) {
  const base::Bytes& meta = streams.at("meta");
  if (meta.empty()) throw base::IndexError("the meta stream is empty");
  bool trailing_nl = meta[0] == '\x01';
  const base::Bytes& opcodes = streams.at("opcodes");
  std::vector<std::string> tag_keys = base::decode_vocab(streams.at("tag_keys"));
  std::vector<std::string> roles = base::decode_vocab(streams.at("roles"));
  return StreamHead{trailing_nl, opcodes, std::move(tag_keys), std::move(roles)};
}

// The record of one decoded element, with its numbers written as text in
// the canonical forms (plain decimal, fmt_ts, fmt_coord).
struct RecordBuilder {
  ElementRecord rec;
  std::string id, version, ts, lat, lon;  // texts the record's views point at

  void reset() { rec.clear(); }
  void add_tag(std::string_view key, std::string_view value) { rec.tags.emplace_back(key, value); }
  void set_common(BigInt id_value, base::Varint version_value, BigInt epoch) {
    id.clear();
    append_int(id, id_value);
    version.clear();
    append_int(version, static_cast<BigInt>(version_value));
    ts = fmt_ts(epoch);
    rec.id = id;
    rec.version = version;
    rec.ts = ts;
  }
  void set_coords(BigInt lat_value, BigInt lon_value) {
    lat = fmt_coord(lat_value);
    lon = fmt_coord(lon_value);
    rec.lat = lat;
    rec.lon = lon;
  }
};

// The decoded text: lines joined by single line feeds, in one buffer
// reserved from the streams' size (a guess, never a declared length).
class OutputText {
 public:
  explicit OutputText(const base::StreamSet& streams) {
    uint64_t stored = 0;
    for (const auto& kv : streams) stored += kv.second.size();
    base::reserve_decoded(text_, 8 * stored);
  }
  // The text to append the next item to (the separating line feed is
  // already written).
  std::string& next_item() {
    if (any_) text_.push_back('\n');
    any_ = true;
    return text_;
  }
  // Adds a text of one or more lines (its own line feeds separate them).
  void add_text(std::string_view t) {
    if (any_) text_.push_back('\n');
    text_ += t;
    any_ = true;
  }
  // The joined text, with one more line feed when `trailing_nl`.
  base::Bytes finish(bool trailing_nl) {
    if (trailing_nl) text_.push_back('\n');
    return std::move(text_);
  }

 private:
  base::Bytes text_;
  bool any_ = false;
};

// The walk of the opcodes both layouts decode by: a verbatim item's text
// goes to `out` as it is; an element is handed to `element(kind)` (OP_NODE,
// OP_WAY, or OP_REL for any other opcode), which reads and renders it.
// Returns the whole text.
template <class Element>
base::Bytes decode_items(const StreamHead& head, StreamCursor& verbatim, OutputText& out, Element&& element) {
  for (char opc : head.opcodes) {
    const uint8_t op = static_cast<uint8_t>(opc);
    if (op == OP_VERBATIM) {
      out.add_text(verbatim.text(verbatim.uv()));
      continue;
    }
    element(op == OP_NODE || op == OP_WAY ? static_cast<int>(op) : OP_REL);
  }
  return out.finish(head.trailing_nl);
}

}  // namespace osmxml_codec
