// An insertion-ordered map with constant-time lookup by key.
// Assigning to a key already present keeps its first position and replaces
// its value, like the ordered maps the formats are written from.
#pragma once

#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/errors.h"

namespace base {

template <typename V>
class OrderedMap {
 public:
  using Entry = std::pair<std::string, V>;

  OrderedMap() = default;
  OrderedMap(std::initializer_list<Entry> init) {
    for (auto& e : init) set(e.first, e.second);
  }

  // Inserts or replaces; returns the stored value.
  V& set(const std::string& key, V value) {
    auto it = index_.find(key);
    if (it != index_.end()) {
      entries_[it->second].second = std::move(value);
      return entries_[it->second].second;
    }
    index_.emplace(key, entries_.size());
    entries_.emplace_back(key, std::move(value));
    return entries_.back().second;
  }
  // Value for key, default-inserted at the end when absent.
  V& operator[](const std::string& key) {
    auto it = index_.find(key);
    if (it != index_.end()) return entries_[it->second].second;
    return set(key, V{});
  }
  bool contains(const std::string& key) const { return index_.count(key) != 0; }
  // REQUIRES nothing: a missing key raises KeyError(key).
  const V& at(const std::string& key) const {
    auto it = index_.find(key);
    if (it == index_.end()) throw KeyError(key);
    return entries_[it->second].second;
  }
  V& at(const std::string& key) {
    auto it = index_.find(key);
    if (it == index_.end()) throw KeyError(key);
    return entries_[it->second].second;
  }
  const V* find(const std::string& key) const {
    auto it = index_.find(key);
    return it == index_.end() ? nullptr : &entries_[it->second].second;
  }
  bool erase(const std::string& key) {
    auto it = index_.find(key);
    if (it == index_.end()) return false;
    size_t pos = it->second;
    entries_.erase(entries_.begin() + static_cast<long>(pos));
    index_.erase(it);
    for (auto& kv : index_)
      if (kv.second > pos) --kv.second;
    return true;
  }
  size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }
  void clear() { entries_.clear(); index_.clear(); }

  auto begin() const { return entries_.begin(); }
  auto end() const { return entries_.end(); }
  auto begin() { return entries_.begin(); }
  auto end() { return entries_.end(); }
  const std::vector<Entry>& entries() const { return entries_; }

  bool operator==(const OrderedMap& o) const { return entries_ == o.entries_; }

 private:
  std::vector<Entry> entries_;                    // in insertion order
  std::unordered_map<std::string, size_t> index_; // key -> position
};

}  // namespace base
