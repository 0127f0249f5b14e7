// Stream set: ordered map from stream name (UTF-8) to bytes; insertion
// order is the order in which a container writes the streams.
//
// A stream may also be lent: its bytes stay where they are (a container
// read into memory) instead of being copied into the set, and view()
// reads them in place. A lent stream keeps its place in the order; at()
// and find() hand out a copy of its bytes, made on first use, so code that
// reads streams as owned bytes works unchanged; set(), [] and erase() of
// its name end the loan. Iterating the entries shows a lent stream as
// empty: a reader of such a set goes by name. Whoever lends keeps the
// bytes alive while the set, or a copy of it, is read.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "core/bytes.h"
#include "core/ordered_map.h"

namespace base {

class StreamSet : public OrderedMap<Bytes> {
 public:
  using OrderedMap<Bytes>::OrderedMap;

  // Adds or replaces stream `name` with bytes that stay where they are.
  void lend(const std::string& name, BytesView bytes) {
    OrderedMap::set(name, Bytes());
    lent_[name] = std::make_shared<Loan>(bytes);
  }
  bool is_lent(const std::string& name) const { return lent_.count(name) != 0; }
  // The bytes of stream `name`, lent or owned; KeyError when absent.
  BytesView view(const std::string& name) const {
    auto it = lent_.find(name);
    if (it != lent_.end()) return it->second->bytes;
    return OrderedMap::at(name);
  }

  const Bytes& at(const std::string& name) const {
    auto it = lent_.find(name);
    return it == lent_.end() ? OrderedMap::at(name) : it->second->copy();
  }
  Bytes& at(const std::string& name) {
    own(name);
    return OrderedMap::at(name);
  }
  const Bytes* find(const std::string& name) const {
    auto it = lent_.find(name);
    return it == lent_.end() ? OrderedMap::find(name) : &it->second->copy();
  }
  Bytes& set(const std::string& name, Bytes value) {
    lent_.erase(name);
    return OrderedMap::set(name, std::move(value));
  }
  Bytes& operator[](const std::string& name) {
    own(name);
    return OrderedMap::operator[](name);
  }
  bool erase(const std::string& name) {
    lent_.erase(name);
    return OrderedMap::erase(name);
  }
  void clear() {
    lent_.clear();
    OrderedMap::clear();
  }

  // Same names in the same order with the same bytes, lent or owned.
  bool operator==(const StreamSet& o) const {
    if (size() != o.size()) return false;
    const auto& a = entries();
    const auto& b = o.entries();
    for (size_t i = 0; i < a.size(); ++i)
      if (a[i].first != b[i].first || view(a[i].first) != o.view(b[i].first)) return false;
    return true;
  }

 private:
  struct Loan {
    explicit Loan(BytesView b) : bytes(b) {}
    const Bytes& copy() const {
      std::call_once(once, [this] { owned.assign(bytes); });
      return owned;
    }
    BytesView bytes;
    mutable std::once_flag once;
    mutable Bytes owned;
  };

  // Ends the loan of `name`, copying its bytes into the set.
  void own(const std::string& name) {
    auto it = lent_.find(name);
    if (it == lent_.end()) return;
    const BytesView bytes = it->second->bytes;
    lent_.erase(it);
    OrderedMap::at(name).assign(bytes);
  }

  // Copies of a set share their loans (and a copy made of one).
  std::unordered_map<std::string, std::shared_ptr<const Loan>> lent_;
};

}  // namespace base
