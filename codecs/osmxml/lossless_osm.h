// LosslessOSM: the row-major OSM XML codec.
//
// The input (strict UTF-8) is cut into items: every node, way or relation
// element whose canonical rebuild equals its lines exactly, and whose
// numbers render back to their own text, is stored as a record; every
// other line (and every other element block) is stored verbatim.
//
// Streams, in this order:
//   meta       one byte: 01 when the input ends with "\n", else 00
//   opcodes    one byte per item: 0 verbatim, 1 node, 2 way, 3 relation
//   tag_keys   tag-key vocabulary (count, then each key + 0x00), ranked by
//              descending count, ties in first-seen order
//   roles      member-role vocabulary, same form and ranking
//   nodes      per node: sv id delta, uv version, sv seconds delta,
//              sv lat, sv lon (absolute, 1e-7 degree), tag list
//   ways       per way: sv id delta, uv version, sv seconds delta,
//              uv ref count, sv ref deltas (one chain over all ways), tags
//   relations  per relation: sv id delta, uv version, sv seconds delta,
//              uv member count, per member uv type code, sv ref delta (one
//              chain over all relations), uv role id; tag list
//   verbatim   per verbatim item: uv byte length, the lines joined by "\n"
// (uv unsigned varint, sv zigzag signed varint; deltas are against the
// previous structured element of the same kind.) A tag list is uv count,
// then per tag uv key id, uv value length, value bytes.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "codecs/osmxml/osm_model.h"
#include "codecs/codec.h"

namespace osmxml_codec {

// Bound on ids, references and coordinate counts stored as fields, so that
// every delta between two of them fits the 64-bit varint writers.
inline constexpr int64_t kFieldLimit = (int64_t{1} << 62) - 1;

// One element that passed the structured test, with its numbers converted.
struct ScanElement {
  int64_t id = 0, version = 0, ts = 0, lat = 0, lon = 0;
  size_t tags_begin = 0, tags_end = 0;  // range in Scan::tags
  size_t refs_begin = 0, refs_end = 0;  // range in Scan::nds or Scan::members
};
struct ScanTag {
  uint32_t key;            // first-seen index in tag_key_counter
  std::string_view value;  // view into Scan::raw
};
struct ScanMember {
  uint8_t type;   // member-type code
  int64_t ref;    // referenced id
  uint32_t role;  // first-seen index in role_counter
};
struct ScanItem {
  uint8_t op;    // OP_VERBATIM .. OP_REL
  size_t index;  // into Scan::verbatim or Scan::elements
};

// The checked input of one encode, handed from the element scan to the
// stream writer. Views point into the encoded bytes.
struct Scan {
  bool trailing_nl = false;
  // Deques: they grow in blocks without moving what they hold.
  std::deque<ScanItem> items;
  std::deque<std::string_view> verbatim;  // each item's lines joined by "\n"
  std::deque<ScanElement> elements;
  std::deque<ScanTag> tags;
  std::deque<int64_t> nds;
  std::deque<ScanMember> members;
  std::vector<uint32_t> key_ids;   // tag-key first-seen index -> vocabulary id
  std::vector<uint32_t> role_ids;  // role first-seen index -> vocabulary id
};

class LosslessOSM : public kz9::Codec {
 public:
  LosslessOSM() = default;
  ~LosslessOSM() override = default;

  // Canonical lines of a node, way or relation record, into `out`.
  static void build_node(const ElementRecord& rec, Lines& out);
  static void build_way(const ElementRecord& rec, Lines& out);
  static void build_rel(const ElementRecord& rec, Lines& out);
  // The same text appended to `out` as one piece, lines joined by line
  // feeds and no line feed after the last (what the decoders write). `op`
  // is OP_NODE, OP_WAY or OP_REL; any other is taken as OP_REL.
  static void render(int op, const ElementRecord& rec, std::string& out);

  // Parses one element's lines (at least one; the last is taken to be the
  // close tag and never read) into `rec`: returns OP_NODE, OP_WAY or
  // OP_REL, or absent when the lines are no element it can represent.
  // `rec` holds views into `lines`.
  virtual std::optional<int> parse_block(std::span<const std::string_view> lines, ElementRecord& rec) const;

  // The canonical lines of `rec` by the template of `op` into `out`; false
  // (and `out` untouched) for any op other than the three element codes.
  virtual bool _reconstruct(int op, const ElementRecord& rec, Lines& out) const;

  kz9::EncodeResult encode_bytes(std::string_view input) override;
  // Checks that the whole input is UTF-8 (raising the decoding error), then
  // keeps the first lines as the line codecs do.
  std::string_view keep_lines(std::string_view input, uint64_t max_lines) override;
  // As encode, with a line limit that may be negative (all but the last
  // |max_lines| lines, as a slice).
  kz9::EncodeResult encode_slice(const std::string& input_path, std::optional<int64_t> max_lines);

  base::Bytes decode(const base::StreamSet& streams) override;

  KeyCounter tag_key_counter;  // tag-key counts over every encode of this object
  KeyCounter role_counter;     // member-role counts, likewise
  std::vector<std::string> _tag_keys;                        // tag-key vocabulary in id order
  std::unordered_map<std::string, uint64_t> _tag_key_dict;  // key -> id
  std::vector<std::string> _roles;                           // role vocabulary in id order
  std::unordered_map<std::string, uint64_t> _role_dict;     // role -> id

 protected:
  // Splits the input, runs the structured test on every element block,
  // counts keys and roles, and ranks the vocabularies. Raises
  // UnicodeDecodeError for bytes that are not UTF-8.
  Scan scan_input(std::string_view raw);

  // The structured test of one element block: parse, rebuild, and every
  // number rendering back to its own text within the field bounds; no NUL
  // in a key or role. On success appends the element to `scan`, counts its
  // keys and roles and returns its op; returns OP_VERBATIM otherwise.
  int check_element(std::span<const std::string_view> blk, Scan& scan);

  // The "counts" statistics of an item list.
  static base::Stats item_counts(const Scan& scan);

  // An encode result holding the streams every layout starts with (meta,
  // opcodes, tag_keys, roles) and the item counts; the caller sets the
  // rest of its streams after them, in its own order.
  kz9::EncodeResult start_result(const Scan& scan, base::Bytes opcodes) const;

 private:
  ElementRecord scratch_rec_;  // reused by check_element
  Lines scratch_lines_;        // reused by check_element
};

}  // namespace osmxml_codec
