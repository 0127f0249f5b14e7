#include "query/predicate.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <variant>

#include "core/errors.h"
#include "core/lines.h"
#include "core/text.h"
#include "query/number_grammar.h"
#include "query/type_codes.h"

namespace kz9_query {

using base::BytesView;

namespace {

constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
constexpr long double kInf = std::numeric_limits<long double>::infinity();

// A number a text spells: an exact integer or a binary64 number.
using Number = std::variant<__int128, double>;

// An operand as read: open, a number, or a text that spells no number.
using Operand = std::variant<std::monostate, __int128, double, std::string>;

bool is_quoted(BytesView v) { return v.size() >= 2 && v.front() == '"' && v.back() == '"'; }

// The number a text spells: an optionally signed run of digits (exact, up
// to 36 digits) or a decimal of the strict grammar, white space around it
// allowed; absent when it spells none.
std::optional<Number> spelled_number(BytesView s) {
  s = base::trim(s);
  size_t i = (!s.empty() && (s[0] == '+' || s[0] == '-')) ? 1 : 0;
  size_t nd = s.size() - i;
  bool all_digits =
      nd > 0 && std::all_of(s.begin() + static_cast<long>(i), s.end(), [](char c) { return c >= '0' && c <= '9'; });
  if (all_digits && nd <= 36) {
    __int128 v = 0;
    for (size_t k = i; k < s.size(); ++k) v = v * 10 + (s[k] - '0');
    return s[0] == '-' ? -v : v;
  }
  if (auto d = _parse_decimal(s)) return *d;
  return std::nullopt;
}

std::string shown(const base::Json& j) {
  if (j.is_string()) return base::text_literal(j.get_ref<const std::string&>());
  if (j.is_number_float() && std::isnan(j.get<double>())) return "nan";
  return j.dump();
}

// A range end or an equality's number as read; ValueError for what no
// brute-force filter could compare a cell with.
Operand operand(const base::Json& j, const char* what) {
  if (j.is_null()) return std::monostate{};
  if (j.is_number_unsigned()) return static_cast<__int128>(j.get<uint64_t>());
  if (j.is_number_integer()) return static_cast<__int128>(j.get<int64_t>());
  if (j.is_number_float()) {
    double d = j.get<double>();
    if (std::isnan(d)) throw base::ValueError(std::string(what) + " nan is not a number");
    return d;
  }
  if (j.is_string()) {
    // A text operand is read as a cell is: without its enclosing quotes.
    const std::string& raw = j.get_ref<const std::string&>();
    std::string s = is_quoted(raw) ? base::csv_unquote(raw) : raw;
    if (auto n = spelled_number(s)) return std::visit([](auto v) { return Operand(v); }, *n);
    // A decimal too large or too small for binary64 is no text to compare
    // by bytes, and no number the cells could be compared with exactly.
    if (_decimal_syntax(base::trim(s)))
      throw base::ValueError(std::string(what) + " " + shown(j) + " is a number beyond the range of binary64");
    return s;
  }
  throw base::ValueError(std::string(what) + " " + shown(j) + " is neither a number nor a text");
}

bool is_text(const Operand& o) { return std::holds_alternative<std::string>(o); }
bool is_number(const Operand& o) { return std::holds_alternative<__int128>(o) || std::holds_alternative<double>(o); }

// Both ends of a range, refused when one is a number and the other a text.
std::pair<Operand, Operand> range_ends(const kz9::Predicate& pred) {
  Operand lo = operand(pred.lo, "range end"), hi = operand(pred.hi, "range end");
  if ((is_text(lo) && is_number(hi)) || (is_number(lo) && is_text(hi)))
    throw base::ValueError("range ends " + shown(pred.lo) + " and " + shown(pred.hi) +
                           " mix a number and a text");
  return {std::move(lo), std::move(hi)};
}

void check_eq_value(const base::Json& v) {
  if (v.is_string() || v.is_boolean()) return;
  if (v.is_number()) {
    operand(v, "equality value");
    return;
  }
  throw base::ValueError("equality value " + shown(v) + " is neither a text, a number nor true/false");
}

// The smallest int64 a low end admits, or nothing when it admits none.
std::optional<int64_t> int_low(const Operand& b, bool strict) {
  if (std::holds_alternative<std::monostate>(b)) return kMin;
  __int128 v;
  if (auto* i = std::get_if<__int128>(&b)) {
    v = *i + (strict ? 1 : 0);
  } else {
    double d = std::get<double>(b), c = std::ceil(d);
    if (c >= 9223372036854775808.0) return std::nullopt;
    if (c < -9223372036854775808.0) return kMin;
    v = static_cast<__int128>(static_cast<int64_t>(c)) + (strict && c == d ? 1 : 0);
  }
  if (v > kMax) return std::nullopt;
  return v < kMin ? kMin : static_cast<int64_t>(v);
}

// The largest int64 a high end admits, or nothing when it admits none.
std::optional<int64_t> int_high(const Operand& b, bool strict) {
  if (std::holds_alternative<std::monostate>(b)) return kMax;
  __int128 v;
  if (auto* i = std::get_if<__int128>(&b)) {
    v = *i - (strict ? 1 : 0);
  } else {
    double d = std::get<double>(b), f = std::floor(d);
    if (f < -9223372036854775808.0) return std::nullopt;
    if (f >= 9223372036854775808.0) return kMax;
    v = static_cast<__int128>(static_cast<int64_t>(f)) - (strict && f == d ? 1 : 0);
  }
  if (v < kMin) return std::nullopt;
  return v > kMax ? kMax : static_cast<int64_t>(v);
}

// long double holds every int64 and every double exactly; integers beyond
// 64 bits are far from every finite cell that could tie with them.
long double as_long_double(const Operand& b, long double open) {
  if (auto* i = std::get_if<__int128>(&b)) return static_cast<long double>(*i);
  if (auto* d = std::get_if<double>(&b)) return static_cast<long double>(*d);
  return open;
}

NormPredicate int_range(const Operand& lo, const Operand& hi, bool lo_strict, bool hi_strict) {
  NormPredicate p;
  p.kind = PredKind::Range;
  auto l = int_low(lo, lo_strict), h = int_high(hi, hi_strict);
  if (!l || !h) {
    p.lo = kMax;  // admits nothing
    p.hi = kMin;
  } else {
    p.lo = *l;
    p.hi = *h;
  }
  return p;
}

NormPredicate number_range(PredKind kind, const Operand& lo, const Operand& hi, bool lo_strict, bool hi_strict) {
  NormPredicate p;
  p.kind = kind;
  p.flo = as_long_double(lo, -kInf);
  p.fhi = as_long_double(hi, kInf);
  p.lo_strict = lo_strict && !std::holds_alternative<std::monostate>(lo);
  p.hi_strict = hi_strict && !std::holds_alternative<std::monostate>(hi);
  return p;
}

// The number a cell spells (its unquoted text when quoted); absent when it
// spells none.
std::optional<long double> cell_number(BytesView v) {
  std::optional<Number> n;
  if (v.size() >= 2 && v.front() == '"' && v.back() == '"') {
    std::string u = base::csv_unquote(v);
    n = spelled_number(u);
  } else {
    n = spelled_number(v);
  }
  if (!n) return std::nullopt;
  if (auto* i = std::get_if<__int128>(&*n)) return static_cast<long double>(*i);
  return static_cast<long double>(std::get<double>(*n));
}

bool within(long double x, const NormPredicate& p) {
  if (x < p.flo || (p.lo_strict && x == p.flo)) return false;
  return !(x > p.fhi || (p.hi_strict && x == p.fhi));
}

}  // namespace

void check_predicate(const kz9::Predicate& pred) {
  if (pred.is_eq)
    check_eq_value(pred.value);
  else
    range_ends(pred);
}

kz9::Predicate range_from_texts(std::string_view lo, std::string_view hi) {
  auto end = [](std::string_view t) { return t.empty() ? base::Json() : base::Json(std::string(t)); };
  kz9::Predicate p = kz9::Predicate::range(end(lo), end(hi));
  check_predicate(p);
  return p;
}

kz9::Predicate eq_from_text(std::string_view value) { return kz9::Predicate::eq(std::string(value)); }

std::vector<std::string> split_filter(std::string_view filter) {
  std::vector<std::string> parts;
  for (BytesView piece : base::split_on(filter, ':')) parts.emplace_back(piece);
  return parts;
}

kz9::Predicate predicate_from_json(const base::Json& j) {
  kz9::Predicate p;
  if (j.is_array() && j.size() >= 2 && j[0].is_string() && j[0].get_ref<const std::string&>() == "=")
    p = kz9::Predicate::eq(j[1]);
  else if (j.is_array() && j.size() == 2)
    p = kz9::Predicate::range(j[0], j[1]);
  else
    throw base::ValueError("a predicate is [low, high] or [\"=\", value], not " + j.dump());
  check_predicate(p);
  return p;
}

kz9::Predicates predicates_from_sql(const std::vector<Comparison>& comparisons) {
  struct End {
    base::Json value;
    Operand read;
    bool strict = false;
  };
  struct Merged {
    int64_t col = 0;
    std::optional<End> lo, hi;
    std::optional<std::string> eq;  // a text "=" seen
    size_t count = 0;               // comparisons on the column
    bool texts = false, numbers = false;
  };
  // -1, 0, 1 as a is below, equal to or above b (both numbers or both texts).
  auto order = [](const Operand& a, const Operand& b) {
    if (is_text(a)) {
      int c = std::get<std::string>(a).compare(std::get<std::string>(b));
      return c < 0 ? -1 : c > 0 ? 1 : 0;
    }
    long double x = as_long_double(a, 0), y = as_long_double(b, 0);
    return x < y ? -1 : x > y ? 1 : 0;
  };
  // Tightens `end` by (value, strict): the higher low end or the lower high end.
  auto tighten = [&](std::optional<End>& end, const base::Json& value, const Operand& read, bool strict, bool low) {
    if (!end) {
      end = End{value, read, strict};
      return;
    }
    int c = order(read, end->read);
    if (c == 0)
      end->strict = end->strict || strict;
    else if ((c > 0) == low)
      *end = End{value, read, strict};
  };
  std::vector<Merged> merged;
  for (const Comparison& c : comparisons) {
    auto it = std::find_if(merged.begin(), merged.end(), [&](const Merged& m) { return m.col == c.col; });
    if (it == merged.end()) {
      merged.push_back(Merged{});
      it = merged.end() - 1;
      it->col = c.col;
    }
    Merged& m = *it;
    if (c.value.is_null() || c.value.is_boolean() || c.value.is_structured())
      throw base::ValueError("a comparison's value " + shown(c.value) + " is neither a number nor a text");
    Operand read = operand(c.value, "a comparison's value");
    (is_text(read) ? m.texts : m.numbers) = true;
    if (m.texts && m.numbers)
      throw base::ValueError("conditions on one column compare it with both numbers and texts");
    ++m.count;
    if (c.op == "=") {
      if (c.value.is_string()) m.eq = c.value.get<std::string>();
      tighten(m.lo, c.value, read, false, true);
      tighten(m.hi, c.value, read, false, false);
    } else if (c.op == ">" || c.op == ">=") {
      tighten(m.lo, c.value, read, c.op == ">", true);
    } else if (c.op == "<" || c.op == "<=") {
      tighten(m.hi, c.value, read, c.op == "<", false);
    } else {
      throw base::ValueError("unsupported comparison " + base::text_literal(c.op));
    }
  }
  kz9::Predicates out;
  for (Merged& m : merged) {
    if (m.eq && m.count == 1) {
      out.emplace_back(m.col, kz9::Predicate::eq(*m.eq));
      continue;
    }
    out.emplace_back(m.col, kz9::Predicate::range(m.lo ? m.lo->value : base::Json(), m.hi ? m.hi->value : base::Json(),
                                                  m.lo && m.lo->strict, m.hi && m.hi->strict));
  }
  return out;
}

NormPredicate normalise(const kz9::Predicate& pred, uint8_t type) {
  NormPredicate p;
  if (!pred.is_eq) {
    auto [lo, hi] = range_ends(pred);
    if (is_text(lo) || is_text(hi)) {
      p.kind = PredKind::TRange;
      if (is_text(lo)) p.tlo = std::get<std::string>(lo), p.lo_strict = pred.lo_strict;
      if (is_text(hi)) p.thi = std::get<std::string>(hi), p.hi_strict = pred.hi_strict;
      return p;
    }
    if (type == T_INT) return int_range(lo, hi, pred.lo_strict, pred.hi_strict);
    return number_range(type == T_DEC ? PredKind::FRange : PredKind::NRange, lo, hi, pred.lo_strict, pred.hi_strict);
  }
  const base::Json& v = pred.value;
  check_eq_value(v);
  if (v.is_string()) {
    const std::string& s = v.get_ref<const std::string&>();
    if (type == T_INT && _is_canonical_int(s)) {
      p.kind = PredKind::Range;
      p.lo = p.hi = _int_value(s);
      return p;
    }
    p.kind = PredKind::Eq;
    p.value = s;
    return p;
  }
  if (v.is_boolean()) {
    p.kind = PredKind::Eq;
    p.value = v.get<bool>() ? "true" : "false";
    return p;
  }
  Operand b = operand(v, "equality value");
  if (type == T_INT) return int_range(b, b, false, false);
  return number_range(type == T_DEC ? PredKind::FRange : PredKind::NRange, b, b, false, false);
}

NormPredicates norm_predicates(const kz9::Predicates& predicates, const std::vector<uint8_t>& coltypes) {
  NormPredicates out;
  for (const auto& [key, pred] : predicates) {
    uint64_t c = static_cast<uint64_t>(key);
    set_predicate(out, c, normalise(pred, c < coltypes.size() ? coltypes[c] : T_TEXT));
  }
  return out;
}

bool zone_excludes(const kz9::ZoneValue& zmin, const kz9::ZoneValue& zmax, const NormPredicate& p) {
  if (std::holds_alternative<std::monostate>(zmin) || std::holds_alternative<std::monostate>(zmax)) return false;
  auto as_ld = [](const kz9::ZoneValue& z) {
    if (auto* i = std::get_if<int64_t>(&z)) return static_cast<long double>(*i);
    return static_cast<long double>(std::get<double>(z));
  };
  // A block without values carries the empty range (zmin > zmax): no range
  // admits it.
  if (as_ld(zmin) > as_ld(zmax)) return true;
  if (p.kind == PredKind::Range) {
    if (std::holds_alternative<int64_t>(zmin) && std::holds_alternative<int64_t>(zmax))
      return std::get<int64_t>(zmax) < p.lo || std::get<int64_t>(zmin) > p.hi;
    return as_ld(zmax) < static_cast<long double>(p.lo) || as_ld(zmin) > static_cast<long double>(p.hi);
  }
  if (p.kind == PredKind::FRange) {
    const long double lo = as_ld(zmin), hi = as_ld(zmax);
    // NaN compares false everywhere: it excludes nothing.
    return hi < p.flo || (p.lo_strict && hi == p.flo) || lo > p.fhi || (p.hi_strict && lo == p.fhi);
  }
  return false;
}

bool cell_matches(const NormPredicate& p, BytesView v, const std::string& label) {
  switch (p.kind) {
    case PredKind::Range: {
      if (!_is_canonical_int(v)) throw base::ValueError(label + ": integer column holds a non-integer cell");
      int64_t x = _int_value(v);
      return !(x < p.lo || x > p.hi);
    }
    case PredKind::FRange:
      return within(_as_float(v), p);
    case PredKind::NRange: {
      auto x = cell_number(v);
      return x && within(*x, p);
    }
    case PredKind::TRange: {
      std::string unquoted;
      BytesView t = v;
      if (is_quoted(v)) {
        unquoted = base::csv_unquote(v);
        t = unquoted;
      }
      if (p.tlo) {
        int c = t.compare(*p.tlo);
        if (c < 0 || (c == 0 && p.lo_strict)) return false;
      }
      if (p.thi) {
        int c = t.compare(*p.thi);
        if (c > 0 || (c == 0 && p.hi_strict)) return false;
      }
      return true;
    }
    case PredKind::Eq:
      // Only a quoted cell has an unquoted form other than itself.
      return v == p.value || (is_quoted(v) && base::csv_unquote(v) == p.value);
  }
  return false;
}

}  // namespace kz9_query
