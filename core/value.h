// Dynamic values for statistics maps and reports: none, truth value,
// integer, real, text, list. Printed the way the system's report lines
// show them: {'lines': 12, 'ok': True, 'x': None, 'name': 'a', 'l': [1, 2]}.
#pragma once

#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include "core/ordered_map.h"

namespace base {

struct Value;
using List = std::vector<Value>;

struct Value {
  std::variant<std::monostate, bool, int64_t, double, std::string, List> v;

  Value() = default;
  Value(std::monostate) {}
  Value(bool b) : v(b) {}
  Value(int i) : v(static_cast<int64_t>(i)) {}
  Value(long i) : v(static_cast<int64_t>(i)) {}
  Value(long long i) : v(static_cast<int64_t>(i)) {}
  Value(unsigned i) : v(static_cast<int64_t>(i)) {}
  Value(unsigned long i) : v(static_cast<int64_t>(i)) {}
  Value(unsigned long long i) : v(static_cast<int64_t>(i)) {}
  Value(double d) : v(d) {}
  Value(const char* s) : v(std::string(s)) {}
  Value(std::string s) : v(std::move(s)) {}
  Value(List l) : v(std::move(l)) {}

  bool is_none() const { return std::holds_alternative<std::monostate>(v); }
  bool is_int() const { return std::holds_alternative<int64_t>(v); }
  bool is_bool() const { return std::holds_alternative<bool>(v); }
  bool is_double() const { return std::holds_alternative<double>(v); }
  bool is_str() const { return std::holds_alternative<std::string>(v); }
  bool is_list() const { return std::holds_alternative<List>(v); }
  int64_t as_int() const { return std::get<int64_t>(v); }
  bool as_bool() const { return std::get<bool>(v); }
  double as_double() const { return is_int() ? static_cast<double>(as_int()) : std::get<double>(v); }
  const std::string& as_str() const { return std::get<std::string>(v); }
  const List& as_list() const { return std::get<List>(v); }

  bool operator==(const Value& o) const { return v == o.v; }
};

// Statistics map: counters and facts in insertion order.
using Stats = OrderedMap<Value>;

// The printed form of a value ("True", "None", "'text'", "[1, 2]", "0.5").
std::string repr(const Value& v);
// "{" + "'key': value" entries joined by ", " + "}".
std::string repr(const Stats& s);

}  // namespace base
