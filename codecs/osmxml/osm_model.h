// The OSM XML element model shared by both OSM codecs: item op codes,
// member-type codes, the element record and the tag/role counters.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "codecs/osmxml/osm_values.h"
#include "core/varint.h"

namespace osmxml_codec {

// Op codes: one per item of the encoded sequence.
inline constexpr int OP_VERBATIM = 0;  // text stored verbatim
inline constexpr int OP_NODE = 1;      // a node record
inline constexpr int OP_WAY = 2;       // a way record
inline constexpr int OP_REL = 3;       // a relation record

// Member types of a relation: a code space of their own (a node is member
// type 0 but op code 1).
inline const std::unordered_map<std::string_view, int> MEMBER_TYPE = {{"node", 0}, {"way", 1}, {"relation", 2}};
inline constexpr std::array<std::string_view, 3> MEMBER_TYPE_INV = {"node", "way", "relation"};

// MEMBER_TYPE lookup; raises KeyError with the text for any other type.
int member_type_code(std::string_view type);
// MEMBER_TYPE_INV lookup; raises KeyError with the code for codes above 2.
std::string_view member_type_text(base::Varint code);

struct Member {
  std::string_view type;  // "node", "way" or "relation"
  BigInt ref;             // the referenced element's id
  std::string_view role;  // possibly empty
};

using Tag = std::pair<std::string_view, std::string_view>;  // (key, value)

// One parsed element. Texts are views into the caller's lines (or, on the
// decoding side, into the decoder's scratch texts). Fields a kind does not
// have stay empty; an absent attribute is an empty optional and is written
// as "None" by the templates.
struct ElementRecord {
  std::optional<std::string_view> id, version, ts, lat, lon;
  std::vector<BigInt> nds;       // way: node references in line order
  std::vector<Member> members;   // relation: members in line order
  std::vector<Tag> tags;         // every kind: tags in line order

  void clear() {
    id = version = ts = lat = lon = std::nullopt;
    nds.clear();
    members.clear();
    tags.clear();
  }
};

using Lines = std::vector<std::string>;

// Counting map from text to count that remembers first-seen order; a text
// it has not seen counts 0. Never cleared: it outlives encodes.
class KeyCounter {
 public:
  // Adds one under `key`; returns the key's first-seen index.
  size_t add(std::string_view key);
  uint64_t operator[](std::string_view key) const;
  size_t size() const { return keys_.size(); }
  const std::string& key_at(size_t i) const { return keys_[i]; }
  uint64_t count_at(size_t i) const { return counts_[i]; }
  // First-seen indices in vocabulary order: descending count, equal counts
  // in first-seen order.
  std::vector<size_t> ranked() const;

 private:
  struct Hash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  std::vector<std::string> keys_;                                            // first-seen order
  std::vector<uint64_t> counts_;                                             // parallel to keys_
  std::unordered_map<std::string, size_t, Hash, std::equal_to<>> index_;  // key -> first-seen index
};

}  // namespace osmxml_codec
