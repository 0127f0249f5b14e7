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
constexpr double kInf = std::numeric_limits<double>::infinity();

// A number operand: a decimal, or an infinity (a JSON double's).
struct Number {
  int infinite = 0;  // -1, 1: minus or plus infinity; 0: `value`
  base::DecimalValue value;
};

// An operand as read: open, a number, or a text that spells no number.
using Operand = std::variant<std::monostate, Number, std::string>;

bool is_quoted(BytesView v) { return v.size() >= 2 && v.front() == '"' && v.back() == '"'; }

// The number a text spells, white space around it allowed; absent when it
// spells none.
std::optional<base::Decimal> spelled_number(BytesView s) { return base::read_decimal(base::trim(s)); }

std::string shown(const base::Json& j) {
  if (j.is_string()) return base::text_literal(j.get_ref<const std::string&>());
  if (j.is_number_float() && std::isnan(j.get<double>())) return "nan";
  if (std::optional<std::string> text = base::json_number_text(j)) return *text;
  return j.dump();
}

// A number read from `text` (ValueError when its exponent is too long to
// hold, or, for a number kept as its text, when the text is none).
Number number_of(const base::Json& j, BytesView text, const char* what) {
  std::optional<base::Decimal> d = spelled_number(text);
  if (!d) throw base::ValueError(std::string(what) + " " + shown(j) + " is not a number");
  if (d->saturated)
    throw base::ValueError(std::string(what) + " " + shown(j) + " is a number whose exponent is out of range");
  return Number{0, base::DecimalValue(*d)};
}

// A range end or an equality's number as read; ValueError for what no
// brute-force filter could compare a cell with.
Operand operand(const base::Json& j, const char* what) {
  if (j.is_null()) return std::monostate{};
  if (j.is_number_unsigned()) return number_of(j, std::to_string(j.get<uint64_t>()), what);
  if (j.is_number_integer()) return number_of(j, std::to_string(j.get<int64_t>()), what);
  if (j.is_number_float()) {
    double d = j.get<double>();
    if (std::isnan(d)) throw base::ValueError(std::string(what) + " nan is not a number");
    if (std::isinf(d)) return Number{d < 0 ? -1 : 1, {}};
    return number_of(j, base::float_repr(d), what);
  }
  if (std::optional<std::string> text = base::json_number_text(j)) return number_of(j, *text, what);
  if (j.is_string()) {
    // A text operand is read as a cell is: without its enclosing quotes.
    const std::string& raw = j.get_ref<const std::string&>();
    std::string s = is_quoted(raw) ? base::csv_unquote(raw) : raw;
    if (spelled_number(s)) return number_of(j, s, what);
    return s;
  }
  throw base::ValueError(std::string(what) + " " + shown(j) + " is neither a number nor a text");
}

bool is_text(const Operand& o) { return std::holds_alternative<std::string>(o); }
bool is_number(const Operand& o) { return std::holds_alternative<Number>(o); }

// -1, 0 or 1 as number a is below, equal to or above number b.
int compare_numbers(const Number& a, const Number& b) {
  if (a.infinite || b.infinite) return a.infinite == b.infinite ? 0 : a.infinite < b.infinite ? -1 : 1;
  return base::compare_decimals(a.value.view(), b.value.view());
}

// Both ends of a range, refused when one is a number and the other a text.
std::pair<Operand, Operand> range_ends(const kz9::Predicate& pred) {
  Operand lo = operand(pred.lo, "range end"), hi = operand(pred.hi, "range end");
  if ((is_text(lo) && is_number(hi)) || (is_number(lo) && is_text(hi)))
    throw base::ValueError("range ends " + shown(pred.lo) + " and " + shown(pred.hi) +
                           " mix a number and a text");
  return {std::move(lo), std::move(hi)};
}

bool is_number_json(const base::Json& v) { return v.is_number() || base::json_number_text(v).has_value(); }

void check_eq_value(const base::Json& v) {
  if (v.is_string() || v.is_boolean()) return;
  if (is_number_json(v)) {
    operand(v, "equality value");
    return;
  }
  throw base::ValueError("equality value " + shown(v) + " is neither a text, a number nor true/false");
}

// The integer part of a non-zero decimal's magnitude, and whether a
// fraction follows it; magnitudes from 10^30 on give 10^30 (beyond every
// 64-bit integer, which is all the callers need).
std::pair<__int128, bool> integer_part(const base::Decimal& d) {
  constexpr __int128 kBeyond = static_cast<__int128>(1000000000000000ull) * 1000000000000000ull;  // 10^30
  if (d.point > 30) return {kBeyond, false};
  if (d.point <= 0) return {0, true};
  __int128 ip = 0;
  const size_t n = static_cast<size_t>(d.point);
  for (size_t k = 0; k < n; ++k) ip = ip * 10 + (k < d.size() ? d.digit(k) - '0' : 0);
  return {ip, d.size() > n};
}

__int128 floor_of(const base::Decimal& d) {
  if (d.sign == 0) return 0;
  auto [ip, frac] = integer_part(d);
  return d.sign > 0 ? ip : -ip - (frac ? 1 : 0);
}

__int128 ceil_of(const base::Decimal& d) {
  if (d.sign == 0) return 0;
  auto [ip, frac] = integer_part(d);
  return d.sign > 0 ? ip + (frac ? 1 : 0) : -ip;
}

// The smallest int64 a low end admits, or nothing when it admits none.
std::optional<int64_t> int_low(const Operand& b, bool strict) {
  if (std::holds_alternative<std::monostate>(b)) return kMin;
  const Number& n = std::get<Number>(b);
  if (n.infinite) return n.infinite < 0 ? std::optional<int64_t>(kMin) : std::nullopt;
  // The smallest integer above b is floor(b) + 1, whether b is whole or not.
  const __int128 v = strict ? floor_of(n.value.view()) + 1 : ceil_of(n.value.view());
  if (v > kMax) return std::nullopt;
  return v < kMin ? kMin : static_cast<int64_t>(v);
}

// The largest int64 a high end admits, or nothing when it admits none.
std::optional<int64_t> int_high(const Operand& b, bool strict) {
  if (std::holds_alternative<std::monostate>(b)) return kMax;
  const Number& n = std::get<Number>(b);
  if (n.infinite) return n.infinite > 0 ? std::optional<int64_t>(kMax) : std::nullopt;
  const __int128 v = strict ? ceil_of(n.value.view()) - 1 : floor_of(n.value.view());
  if (v < kMin) return std::nullopt;
  return v > kMax ? kMax : static_cast<int64_t>(v);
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
  p.zlo = -kInf;
  p.zhi = kInf;
  // An infinite end is open on its own side and admits nothing on the other.
  if (const Number* n = std::get_if<Number>(&lo)) {
    if (n->infinite > 0) p.none = true;
    if (!n->infinite) {
      p.nlo = n->value;
      p.zlo = base::floor_double(n->value.view());
      p.lo_strict = lo_strict;
    }
  }
  if (const Number* n = std::get_if<Number>(&hi)) {
    if (n->infinite < 0) p.none = true;
    if (!n->infinite) {
      p.nhi = n->value;
      p.zhi = base::ceil_double(n->value.view());
      p.hi_strict = hi_strict;
    }
  }
  // Ends that cross (an intersection of disjoint ranges) admit nothing.
  if (p.nlo && p.nhi) {
    const int c = base::compare_decimals(p.nlo->view(), p.nhi->view());
    if (c > 0 || (c == 0 && (p.lo_strict || p.hi_strict))) p.none = true;
  }
  return p;
}

bool within(const base::Decimal& x, const NormPredicate& p) {
  if (p.none) return false;
  if (p.nlo) {
    const int c = base::compare_decimals(x, p.nlo->view());
    if (c < 0 || (c == 0 && p.lo_strict)) return false;
  }
  if (p.nhi) {
    const int c = base::compare_decimals(x, p.nhi->view());
    if (c > 0 || (c == 0 && p.hi_strict)) return false;
  }
  return true;
}

// Whether every value of a block whose largest zone bound is `zmax` lies
// below the predicate's low end; `zmin` likewise above its high end. An
// integer bound is exact; a binary64 bound is the nearest double to the
// block's extreme value, which lies strictly between its neighbours.
bool all_below(const kz9::ZoneValue& zmax, const NormPredicate& p) {
  if (!p.nlo) return false;
  if (const int64_t* i = std::get_if<int64_t>(&zmax)) {
    const std::string t = std::to_string(*i);
    const int c = base::compare_decimals(*base::read_decimal(t), p.nlo->view());
    return c < 0 || (c == 0 && p.lo_strict);
  }
  return std::nextafter(std::get<double>(zmax), kInf) <= p.zlo;
}

bool all_above(const kz9::ZoneValue& zmin, const NormPredicate& p) {
  if (!p.nhi) return false;
  if (const int64_t* i = std::get_if<int64_t>(&zmin)) {
    const std::string t = std::to_string(*i);
    const int c = base::compare_decimals(*base::read_decimal(t), p.nhi->view());
    return c > 0 || (c == 0 && p.hi_strict);
  }
  return std::nextafter(std::get<double>(zmin), -kInf) >= p.zhi;
}

// The number a cell spells (its unquoted text when quoted), views into
// `v` or `unquoted`; absent when it spells none.
std::optional<base::Decimal> cell_number(BytesView v, std::string& unquoted) {
  if (is_quoted(v)) {
    unquoted = base::csv_unquote(v);
    return spelled_number(unquoted);
  }
  return spelled_number(v);
}

// A canonical decimal text of `d` for a number kept as its text: plain
// digits near the point, scientific notation far from it.
std::string decimal_text(const base::Decimal& d) {
  if (d.sign == 0) return "0";
  std::string digits(d.head);
  digits.append(d.tail);
  std::string out = d.sign < 0 ? "-" : "";
  const __int128 p = d.point;
  const auto n = static_cast<__int128>(digits.size());
  if (p > 0 && p <= 40) {
    if (p >= n) return out + digits + std::string(static_cast<size_t>(p - n), '0');
    return out + digits.substr(0, static_cast<size_t>(p)) + "." + digits.substr(static_cast<size_t>(p));
  }
  if (p <= 0 && p > -6) return out + "0." + std::string(static_cast<size_t>(-p), '0') + digits;
  out += digits.substr(0, 1);
  if (digits.size() > 1) out += "." + digits.substr(1);
  std::string e;
  __int128 x = p - 1;
  const bool neg = x < 0;
  unsigned __int128 u = neg ? -static_cast<unsigned __int128>(x) : static_cast<unsigned __int128>(x);
  do {
    e.insert(e.begin(), static_cast<char>('0' + static_cast<int>(u % 10)));
    u /= 10;
  } while (u > 0);
  return out + "e" + (neg ? "-" : "") + e;
}

}  // namespace

void check_predicate(const kz9::Predicate& pred) {
  if (pred.is_eq)
    check_eq_value(pred.value);
  else
    range_ends(pred);
}

std::optional<base::Json> number_value(std::string_view text) {
  const std::optional<base::Decimal> d = base::read_decimal(text);
  if (!d) return std::nullopt;
  if (d->sign == 0) return base::Json(0);
  if (!d->saturated && d->point <= 19 && static_cast<__int128>(d->size()) <= d->point) {
    const __int128 v = floor_of(*d);
    if (v >= kMin && v <= kMax) return base::Json(static_cast<int64_t>(v));
  }
  if (base::survives_double(text)) return base::Json(*base::try_parse_real(text));
  return base::number_text_json(decimal_text(*d));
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

namespace {

// One end of a folded range: as given, and as read.
struct RangeEnd {
  base::Json value;
  Operand read;
  bool strict = false;
};

// The ranges of one kind (numeric or text) on one column, folded.
struct Folded {
  std::optional<RangeEnd> lo, hi;
  std::optional<kz9::Predicate> first;  // the first condition folded in
  size_t count = 0;

  // -1, 0, 1 as a is below, equal to or above b (both numbers or both texts).
  static int order(const Operand& a, const Operand& b) {
    if (is_text(a)) {
      const int c = std::get<std::string>(a).compare(std::get<std::string>(b));
      return c < 0 ? -1 : c > 0 ? 1 : 0;
    }
    return compare_numbers(std::get<Number>(a), std::get<Number>(b));
  }
  // Tightens `end` by a given end: the higher low end or the lower high end.
  static void tighten(std::optional<RangeEnd>& end, const base::Json& value, Operand read, bool strict, bool low) {
    if (std::holds_alternative<std::monostate>(read)) return;  // open
    if (!end) {
      end = RangeEnd{value, std::move(read), strict};
      return;
    }
    const int c = order(read, end->read);
    if (c == 0)
      end->strict = end->strict || strict;
    else if ((c > 0) == low)
      *end = RangeEnd{value, std::move(read), strict};
  }
  void add(const kz9::Predicate& given, const base::Json& lo_value, Operand lo, bool lo_strict,
           const base::Json& hi_value, Operand hi, bool hi_strict) {
    if (!first) first = given;
    ++count;
    tighten(this->lo, lo_value, std::move(lo), lo_strict, true);
    tighten(this->hi, hi_value, std::move(hi), hi_strict, false);
  }
  void put(int64_t col, kz9::Predicates& out) const {
    if (count == 1) out.emplace_back(col, *first);
    if (count < 2) return;
    out.emplace_back(col, kz9::Predicate::range(lo ? lo->value : base::Json(), hi ? hi->value : base::Json(),
                                                lo && lo->strict, hi && hi->strict));
  }
};

}  // namespace

kz9::Predicates combine_predicates(const kz9::Predicates& preds) {
  struct Column {
    int64_t col = 0;
    Folded numbers, texts;
    std::vector<base::Json> equalities;  // text and true/false values, distinct
  };
  std::vector<Column> columns;
  for (const auto& entry : preds) {
    const int64_t col = entry.first;
    const kz9::Predicate& pred = entry.second;
    check_predicate(pred);
    auto it = std::find_if(columns.begin(), columns.end(), [col](const Column& c) { return c.col == col; });
    if (it == columns.end()) {
      columns.push_back(Column{});
      it = columns.end() - 1;
      it->col = col;
    }
    if (pred.is_eq && is_number_json(pred.value)) {
      // A number equality is the range [v, v].
      Operand v = operand(pred.value, "equality value");
      it->numbers.add(pred, pred.value, v, false, pred.value, v, false);
    } else if (pred.is_eq) {
      if (std::find(it->equalities.begin(), it->equalities.end(), pred.value) == it->equalities.end())
        it->equalities.push_back(pred.value);
    } else {
      auto [lo, hi] = range_ends(pred);
      Folded& kind = is_text(lo) || is_text(hi) ? it->texts : it->numbers;
      kind.add(pred, pred.lo, std::move(lo), pred.lo_strict, pred.hi, std::move(hi), pred.hi_strict);
    }
  }
  kz9::Predicates out;
  for (const Column& c : columns) {
    c.numbers.put(c.col, out);
    c.texts.put(c.col, out);
    for (const base::Json& v : c.equalities) out.emplace_back(c.col, kz9::Predicate::eq(v));
  }
  return out;
}

kz9::Predicates predicates_from_sql(const std::vector<Comparison>& comparisons) {
  kz9::Predicates given;
  for (const Comparison& c : comparisons) {
    if (c.value.is_null() || c.value.is_boolean() || c.value.is_structured())
      throw base::ValueError("a comparison's value " + shown(c.value) + " is neither a number nor a text");
    if (c.op == "=" && is_number_json(c.value))
      given.emplace_back(c.col, kz9::Predicate::range(c.value, c.value));
    else if (c.op == "=")
      given.emplace_back(c.col, kz9::Predicate::eq(c.value));
    else if (c.op == ">" || c.op == ">=")
      given.emplace_back(c.col, kz9::Predicate::range(c.value, base::Json(), c.op == ">"));
    else if (c.op == "<" || c.op == "<=")
      given.emplace_back(c.col, kz9::Predicate::range(base::Json(), c.value, false, c.op == "<"));
    else
      throw base::ValueError("unsupported comparison " + base::text_literal(c.op));
  }
  return combine_predicates(given);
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
  for (const auto& [key, pred] : combine_predicates(predicates)) {
    uint64_t c = static_cast<uint64_t>(key);
    out.emplace_back(c, normalise(pred, c < coltypes.size() ? coltypes[c] : T_TEXT));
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
    if (p.lo > p.hi) return true;  // admits no integer (a fraction between two)
    if (std::holds_alternative<int64_t>(zmin) && std::holds_alternative<int64_t>(zmax))
      return std::get<int64_t>(zmax) < p.lo || std::get<int64_t>(zmin) > p.hi;
    return as_ld(zmax) < static_cast<long double>(p.lo) || as_ld(zmin) > static_cast<long double>(p.hi);
  }
  if (p.kind == PredKind::FRange) {
    // A NaN bound compares false everywhere: it excludes nothing.
    return p.none || all_below(zmax, p) || all_above(zmin, p);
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
    case PredKind::FRange: {
      const std::optional<base::Decimal> x = base::read_decimal(v);
      if (!x) throw base::ValueError("not a decimal: '" + std::string(v) + "'");
      return within(*x, p);
    }
    case PredKind::NRange: {
      std::string unquoted;
      const std::optional<base::Decimal> x = cell_number(v, unquoted);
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
