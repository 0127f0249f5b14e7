/*
 * Translates relation member types to codes and back, and counts keys so that frequent ones can be
 * ranked first.
 */
#include "codecs/osmxml/osm_model.h"

#include <algorithm>
#include <numeric>

#include "core/errors.h"

namespace osmxml_codec {

int member_type_code(std::string_view type) {
  auto it = MEMBER_TYPE.find(type);
  if (it == MEMBER_TYPE.end()) throw base::KeyError(std::string(type));
  return it->second;
}

std::string_view member_type_text(base::Varint code) {
  if (code >= MEMBER_TYPE_INV.size()) throw base::KeyError(int_text(static_cast<BigInt>(code)));
  return MEMBER_TYPE_INV[static_cast<size_t>(code)];
}

// The three containers grow together, so an index, once returned, stays valid for keys_ and
// counts_ alike.
size_t KeyCounter::add(std::string_view key) {
  auto it = index_.find(key);
  if (it != index_.end()) {
    ++counts_[it->second];
    return it->second;
  }
  size_t i = keys_.size();
  keys_.emplace_back(key);
  counts_.push_back(1);
  index_.emplace(std::string(key), i);
  return i;
}

uint64_t KeyCounter::operator[](std::string_view key) const {
  auto it = index_.find(key);
  return it == index_.end() ? 0 : counts_[it->second];
}

std::vector<size_t> KeyCounter::ranked() const {
  std::vector<size_t> order(keys_.size());
  std::iota(order.begin(), order.end(), 0);
  // The sort must be stable to keep ties in first-seen order: counts 3, 5, 3 give the order 1, 0,
  // 2.
  std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) { return counts_[a] > counts_[b]; });
  return order;
}

}  // namespace osmxml_codec
