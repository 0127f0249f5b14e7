/*
 * Prints dynamic values and statistics maps as one line of text. The map form hands each entry's
 * value to the value form, which calls itself for list elements, so nested lists print to their
 * full depth.
 */
#include "core/value.h"

#include "core/text.h"

namespace base {

std::string repr(const Value& v) {
  struct Visitor {
    std::string operator()(std::monostate) const { return "None"; }
    std::string operator()(bool b) const { return b ? "True" : "False"; }
    std::string operator()(int64_t i) const { return std::to_string(i); }
    std::string operator()(double d) const { return float_repr(d); }
    std::string operator()(const std::string& s) const { return text_literal(s); }
    std::string operator()(const List& l) const {
      std::string out = "[";
      for (size_t i = 0; i < l.size(); ++i) {
        // The separator goes before every element but the first, so an empty list prints as "[]".
        if (i) out += ", ";
        out += repr(l[i]);
      }
      return out + "]";
    }
  };
  return std::visit(Visitor{}, v.v);
}

std::string repr(const Stats& s) {
  std::string out = "{";
  bool first = true;
  for (const auto& [k, v] : s) {
    if (!first) out += ", ";
    first = false;
    out += text_literal(k) + ": " + repr(v);
  }
  return out + "}";
}

}  // namespace base
