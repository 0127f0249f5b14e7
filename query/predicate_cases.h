// Test support shared by the queryable codecs' tests: one typed table, one
// table of predicate cases, and a brute-force filter that says which rows
// each case must return. A codec test stores the table (its own way),
// queries it with every case and compares with the brute-force answer.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "core/json.h"
#include "query/queryable_codec.h"
#include "query/type_codes.h"
#include "core/text.h"

namespace kz9_query::testing {

using Rows = std::vector<std::vector<std::string>>;

// Columns: 0 id (int), 1 price (dec, two values past a double's
// precision), 2 name (text, some quoted, three integers past 2^64), 3
// delta (int, negatives and int64 extremes).
inline std::vector<uint8_t> case_coltypes() { return {T_INT, T_DEC, T_TEXT, T_INT}; }

inline Rows case_rows() {
  Rows rows;
  const char* names[] = {"alpha", "\"a,b\"", "beta", "\"say \"\"hi\"\"\"", "gamma", "", "alpha", "\"alpha\""};
  for (int i = 0; i < 40; ++i) {
    std::string price = std::to_string(i / 4) + "." + std::to_string((i * 7) % 10);
    std::string delta = std::to_string((i % 5) * 1000 - 2500);
    std::string name = names[i % 8];
    if (i == 13) delta = "-9223372036854775808";
    if (i == 29) delta = "9223372036854775807";
    // Numbers no double or 64-bit integer holds: decimals whose nearest
    // doubles are other numbers, texts that spell integers past 2^64.
    if (i == 21) price = "9007199254741009";
    if (i == 22) price = "-9007199254740993.5";
    if (i == 9) name = "18446744073709551617";
    if (i == 17) name = "\"18446744073709551616\"";
    if (i == 33) name = "+0018446744073709551616.000";
    rows.push_back({std::to_string(i), price, name, delta});
  }
  return rows;
}

// case_rows() for the NDJSON codecs: text cells become JSON strings (the
// doubled-quote cell its escaped form) so every row shares one template.
inline Rows json_case_rows() {
  Rows rows = case_rows();
  for (auto& r : rows) {
    std::string& name = r[2];
    if (name == "\"say \"\"hi\"\"\"") name = "\"say \\\"hi\\\"\"";
    else if (name.empty() || name.front() != '"') name = "\"" + name + "\"";
  }
  return rows;
}

// The rows of json_case_rows() as a query returns them: a string as a
// quoted field of its decoded text (quotes inside doubled), which is
// case_rows() with every name quoted.
inline Rows json_case_cells() {
  Rows rows = case_rows();
  for (auto& r : rows)
    if (r[2].empty() || r[2].front() != '"') r[2] = "\"" + r[2] + "\"";
  return rows;
}

struct PredicateCase {
  const char* name;
  kz9::Predicates where;
  kz9::Projection select;
};

inline std::vector<PredicateCase> predicate_cases() {
  using kz9::Predicate;
  using J = base::Json;
  return {
      {"no_predicate", {}, std::nullopt},
      {"int_closed_range", {{0, Predicate::range(10, 20)}}, std::nullopt},
      {"int_open_low", {{0, Predicate::range(nullptr, 5)}}, std::vector<int64_t>{0}},
      {"int_open_high", {{0, Predicate::range(35, nullptr)}}, std::vector<int64_t>{0, 2}},
      {"int_strict_ends", {{0, Predicate::range(10, 20, true, true)}}, std::nullopt},
      {"int_text_bounds", {{0, Predicate::range("10", " 15 ")}}, std::nullopt},
      {"int_fractional_bounds", {{0, Predicate::range(9.5, 12.5)}}, std::nullopt},
      {"int_fractional_strict_ends", {{0, Predicate::range(9.5, 12.0, true, true)}}, std::nullopt},
      {"int_text_range_compares_text", {{0, Predicate::range("2a", "3a")}}, std::nullopt},
      {"int_empty_range", {{0, Predicate::range(20, 10)}}, std::nullopt},
      {"int_bounds_beyond_int64", {{3, Predicate::range(-1e30, J(18446744073709551615ull))}}, std::nullopt},
      {"int_extreme_cells", {{3, Predicate::range("9223372036854775807", nullptr)}}, std::nullopt},
      {"int_strict_end_at_int64_max", {{3, Predicate::range("9223372036854775807", nullptr, true)}}, std::nullopt},
      {"int_bound_above_int64_matches_nothing", {{3, Predicate::range("9223372036854775808", nullptr)}}, std::nullopt},
      {"int_fractional_bounds_near_int64_limits",
       {{3, Predicate::range("-9223372036854775807.5", "9223372036854775806.5")}}, std::nullopt},
      {"int_fractional_strict_ends_near_int64_limits",
       {{3, Predicate::range("-9223372036854775808.5", "9223372036854775807.5", true, true)}}, std::nullopt},
      {"int_exponent_bounds", {{0, Predicate::range("1.5e1", "2E+1")}}, std::nullopt},
      {"number_equality_fraction_on_int", {{0, Predicate::eq(2.5)}}, std::nullopt},
      {"dec_range", {{1, Predicate::range(1.5, 2.5)}}, std::nullopt},
      {"dec_strict_end_past_double_precision", {{1, Predicate::range("9007199254741008", nullptr, true)}},
       std::nullopt},
      {"dec_point_between_doubles", {{1, Predicate::eq(base::number_text_json("-9007199254740993.5"))}},
       std::nullopt},
      {"dec_high_end_past_double_precision", {{1, Predicate::range(nullptr, "-9007199254740993", false, true)}},
       std::nullopt},
      {"text_numbers_past_64_bits", {{2, Predicate::range("18446744073709551617", "18446744073709551617")}},
       std::nullopt},
      {"text_number_equality_past_64_bits", {{2, Predicate::eq(base::number_text_json("18446744073709551616"))}},
       std::nullopt},
      {"text_numbers_fractional_low_end", {{2, Predicate::range("18446744073709551616.5", nullptr)}},
       std::nullopt},
      {"dec_strict_ends", {{1, Predicate::range(1.5, 2.5, true, true)}}, std::nullopt},
      {"dec_range_int_and_text_bounds", {{1, Predicate::range(2, "3.45")}}, std::nullopt},
      {"text_range_compares_text", {{2, Predicate::range("a", "b")}}, std::vector<int64_t>{2}},
      {"text_range_strict_and_open", {{2, Predicate::range("alpha", nullptr, true)}}, std::vector<int64_t>{2}},
      {"numeric_range_on_text_matches_numbers_only", {{2, Predicate::range(nullptr, nullptr)}}, std::nullopt},
      {"text_equality", {{2, Predicate::eq("alpha")}}, std::nullopt},
      {"text_equality_matches_unquoted", {{2, Predicate::eq("a,b")}}, std::nullopt},
      {"text_equality_doubled_quotes", {{2, Predicate::eq("say \"hi\"")}}, std::nullopt},
      {"text_equality_empty_cell", {{2, Predicate::eq("")}}, std::nullopt},
      {"number_equality_on_int", {{0, Predicate::eq(7)}}, std::nullopt},
      {"number_equality_on_dec", {{1, Predicate::eq(2.6)}}, std::nullopt},
      {"number_equality_on_text", {{2, Predicate::eq(5)}}, std::vector<int64_t>{0}},
      {"canonical_text_equality_on_int", {{0, Predicate::eq("7")}}, std::nullopt},
      {"noncanonical_text_equality_on_int", {{0, Predicate::eq("07")}}, std::nullopt},
      {"true_equality_compares_text", {{2, Predicate::eq(true)}}, std::nullopt},
      {"two_predicates", {{0, Predicate::range(5, 30)}, {2, Predicate::eq("alpha")}}, std::vector<int64_t>{3, 0}},
      // Conditions on one column all hold.
      {"disjoint_ranges_on_one_column", {{0, Predicate::range(0, 1)}, {0, Predicate::range(38, 39)}}, std::nullopt},
      {"ranges_on_one_column_intersect", {{0, Predicate::range(5, 30)}, {0, Predicate::range(nullptr, 12, false, true)},
                                          {0, Predicate::range("9.5", nullptr)}}, std::nullopt},
      {"dec_ranges_intersect_at_a_strict_end", {{1, Predicate::range(1.5, nullptr)}, {1, Predicate::range(nullptr, 2.6)},
                                                {1, Predicate::range(2.6, nullptr, true)}}, std::nullopt},
      {"dec_disjoint_ranges", {{1, Predicate::range(3, nullptr)}, {1, Predicate::range(nullptr, 2)}}, std::nullopt},
      {"equality_with_a_range_on_its_column", {{2, Predicate::eq("alpha")}, {2, Predicate::range("a", "b")}},
       std::nullopt},
      {"text_equality_with_a_numeric_range", {{2, Predicate::eq("alpha")}, {2, Predicate::range(nullptr, nullptr)}},
       std::nullopt},
      {"number_equality_within_a_range", {{0, Predicate::eq(7)}, {0, Predicate::range(5, 30)}}, std::nullopt},
      {"number_equality_outside_a_range", {{0, Predicate::eq(7)}, {0, Predicate::range(8, nullptr)}}, std::nullopt},
      {"two_different_equalities", {{2, Predicate::eq("alpha")}, {2, Predicate::eq("beta")}}, std::nullopt},
      {"one_equality_twice", {{2, Predicate::eq("alpha")}, {2, Predicate::eq("alpha")}}, std::nullopt},
      {"text_and_number_equalities_on_int", {{0, Predicate::eq("7")}, {0, Predicate::eq(8)}}, std::nullopt},
      {"projection_repeats_and_reorders", {{0, Predicate::range(1, 3)}}, std::vector<int64_t>{2, 0, 2}},
      {"empty_projection_with_predicate", {{0, Predicate::range(1, 3)}}, std::vector<int64_t>{}},
      {"empty_projection_no_predicate", {}, std::vector<int64_t>{}},
  };
}

// A decimal text read the plain way, apart from the engine's reader: the
// exponent applied by moving the point, then sign, integer digits and
// fraction digits without leading or trailing zeros (tests keep exponents
// small). Absent for a text outside [+-]? (D+ (. D*)? | . D+) ([eE] [+-]? D+)?.
struct FixedNumber {
  int sign = 0;
  std::string whole, frac;
};

inline std::optional<FixedNumber> fixed_number(const std::string& s) {
  size_t i = 0;
  FixedNumber n;
  n.sign = 1;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) n.sign = s[i++] == '-' ? -1 : 1;
  auto digits = [&] {
    size_t b = i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
    return s.substr(b, i - b);
  };
  std::string whole = digits(), frac;
  if (i < s.size() && s[i] == '.') ++i, frac = digits();
  if (whole.empty() && frac.empty()) return std::nullopt;
  long exp = 0;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    const bool neg = i < s.size() && s[i] == '-';
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    const std::string e = digits();
    if (e.empty()) return std::nullopt;
    exp = std::stol(e) * (neg ? -1 : 1);
  }
  if (i != s.size()) return std::nullopt;
  std::string all = whole + frac;
  long point = static_cast<long>(whole.size()) + exp;
  if (point < 0) all.insert(0, static_cast<size_t>(-point), '0'), point = 0;
  if (point > static_cast<long>(all.size())) all.append(static_cast<size_t>(point) - all.size(), '0');
  n.whole = all.substr(0, static_cast<size_t>(point));
  n.frac = all.substr(static_cast<size_t>(point));
  n.whole.erase(0, std::min(n.whole.find_first_not_of('0'), n.whole.size()));
  n.frac.erase(n.frac.find_last_not_of('0') + 1);
  if (n.whole.empty() && n.frac.empty()) n.sign = 0;
  return n;
}

inline int compare_fixed(const FixedNumber& a, const FixedNumber& b) {
  if (a.sign != b.sign) return a.sign < b.sign ? -1 : 1;
  int c = 0;
  if (a.whole.size() != b.whole.size()) c = a.whole.size() < b.whole.size() ? -1 : 1;
  else if (a.whole != b.whole) c = a.whole < b.whole ? -1 : 1;
  else if (a.frac != b.frac) c = a.frac < b.frac ? -1 : 1;  // no trailing zeros: a prefix is smaller
  return a.sign < 0 ? -c : c;
}

// Brute-force answer: the rows of `rows` (in order) that satisfy every
// predicate, projected. Written from the rules of query/predicate.h, not
// from the engine: texts (cells and operands) are read without their
// enclosing quotes; a range whose ends are texts that spell no number
// compares the cell text; any other range, and an equality with a number,
// compares the number the cell spells; a text or true/false equality
// compares the cell or its unquoted form. A row may hold fewer cells than
// the table has columns (a record off the table's shape): a predicate on a
// field it lacks does not hold, and the field projects as an empty text.
inline Rows brute_force(const Rows& rows, const std::vector<uint8_t>& types, const kz9::Predicates& where,
                        const kz9::Projection& select) {
  // (the rules need no column type: the types give the column count)
  // Every predicate holds, several on one column included.
  const kz9::Predicates& preds = where;
  auto unquoted = [](const std::string& s) {
    return s.size() >= 2 && s.front() == '"' && s.back() == '"' ? base::csv_unquote(s) : s;
  };
  // The number a text spells, exactly; a JSON double stands for its
  // shortest form.
  auto spelled = [&](const std::string& text) { return fixed_number(std::string(base::trim(text, " \t"))); };
  auto number = [&](const base::Json& j) -> std::optional<FixedNumber> {
    if (j.is_number_float()) return fixed_number(base::float_repr(j.get<double>()));
    if (j.is_number_unsigned()) return fixed_number(std::to_string(j.get<uint64_t>()));
    if (j.is_number_integer()) return fixed_number(std::to_string(j.get<int64_t>()));
    if (auto text = base::json_number_text(j)) return fixed_number(*text);
    if (j.is_string()) return spelled(unquoted(j.get<std::string>()));
    return std::nullopt;
  };
  auto cmp = [](const FixedNumber& a, const FixedNumber& b) { return compare_fixed(a, b); };
  Rows out;
  for (const auto& row : rows) {
    bool ok = true;
    for (const auto& [c, p] : preds) {
      ok = static_cast<size_t>(c) < row.size();
      if (!ok) break;
      const std::string& cell = row[c];
      if (!p.is_eq) {
        const bool text = (p.lo.is_string() && !number(p.lo)) || (p.hi.is_string() && !number(p.hi));
        if (text) {
          const std::string t = unquoted(cell);
          if (!p.lo.is_null()) {
            const std::string lo = unquoted(p.lo.get<std::string>());
            ok = p.lo_strict ? t > lo : t >= lo;
          }
          if (ok && !p.hi.is_null()) {
            const std::string hi = unquoted(p.hi.get<std::string>());
            ok = p.hi_strict ? t < hi : t <= hi;
          }
        } else {
          auto x = spelled(unquoted(cell));
          ok = x.has_value();
          if (ok && !p.lo.is_null()) ok = p.lo_strict ? cmp(*x, *number(p.lo)) > 0 : cmp(*x, *number(p.lo)) >= 0;
          if (ok && !p.hi.is_null()) ok = p.hi_strict ? cmp(*x, *number(p.hi)) < 0 : cmp(*x, *number(p.hi)) <= 0;
        }
      } else if (p.value.is_string() || p.value.is_boolean()) {
        std::string v = p.value.is_string() ? p.value.get<std::string>() : (p.value.get<bool>() ? "true" : "false");
        ok = cell == v || unquoted(cell) == v;
      } else {
        auto x = spelled(unquoted(cell));
        ok = x && cmp(*x, *number(p.value)) == 0;
      }
      if (!ok) break;
    }
    if (!ok) continue;
    std::vector<std::string> r;
    if (select) {
      for (int64_t c : *select) r.push_back(static_cast<size_t>(c) < row.size() ? row[c] : std::string());
    } else {
      r = row;
      r.resize(types.size());
    }
    out.push_back(r);
  }
  return out;
}

}  // namespace kz9_query::testing
