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

#include "query/number_grammar.h"
#include "query/queryable_codec.h"
#include "query/type_codes.h"
#include "core/text.h"

namespace kz9_query::testing {

using Rows = std::vector<std::vector<std::string>>;

// Columns: 0 id (int), 1 price (dec), 2 name (text, some quoted), 3 delta
// (int, negatives and int64 extremes).
inline std::vector<uint8_t> case_coltypes() { return {T_INT, T_DEC, T_TEXT, T_INT}; }

inline Rows case_rows() {
  Rows rows;
  const char* names[] = {"alpha", "\"a,b\"", "beta", "\"say \"\"hi\"\"\"", "gamma", "", "alpha", "\"alpha\""};
  for (int i = 0; i < 40; ++i) {
    std::string price = std::to_string(i / 4) + "." + std::to_string((i * 7) % 10);
    std::string delta = std::to_string((i % 5) * 1000 - 2500);
    if (i == 13) delta = "-9223372036854775808";
    if (i == 29) delta = "9223372036854775807";
    rows.push_back({std::to_string(i), price, names[i % 8], delta});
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
      {"dec_range", {{1, Predicate::range(1.5, 2.5)}}, std::nullopt},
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
      {"later_predicate_replaces_earlier", {{0, Predicate::range(0, 1)}, {0, Predicate::range(38, 39)}}, std::nullopt},
      {"projection_repeats_and_reorders", {{0, Predicate::range(1, 3)}}, std::vector<int64_t>{2, 0, 2}},
      {"empty_projection_with_predicate", {{0, Predicate::range(1, 3)}}, std::vector<int64_t>{}},
      {"empty_projection_no_predicate", {}, std::vector<int64_t>{}},
  };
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
  // Last predicate per column wins.
  std::vector<std::pair<int64_t, kz9::Predicate>> preds;
  for (const auto& [c, p] : where) {
    bool replaced = false;
    for (auto& e : preds)
      if (e.first == c) e.second = p, replaced = true;
    if (!replaced) preds.emplace_back(c, p);
  }
  auto unquoted = [](const std::string& s) {
    return s.size() >= 2 && s.front() == '"' && s.back() == '"' ? base::csv_unquote(s) : s;
  };
  // The number a text spells: integer texts exactly, other decimals as the
  // nearest binary64.
  auto spelled = [&](const std::string& text) -> std::optional<long double> {
    std::string s(base::trim(text, " \t"));
    if (s.empty() || !_parse_decimal(s)) return std::nullopt;
    bool integer = s.find_first_of(".eE") == std::string::npos;
    return integer ? std::strtold(s.c_str(), nullptr) : (long double)std::strtod(s.c_str(), nullptr);
  };
  auto number = [&](const base::Json& j) -> std::optional<long double> {
    if (j.is_number_float()) return (long double)j.get<double>();
    if (j.is_number_unsigned()) return (long double)j.get<uint64_t>();
    if (j.is_number_integer()) return (long double)j.get<int64_t>();
    if (j.is_string()) return spelled(unquoted(j.get<std::string>()));
    return std::nullopt;
  };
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
          if (ok && !p.lo.is_null()) ok = p.lo_strict ? *x > *number(p.lo) : *x >= *number(p.lo);
          if (ok && !p.hi.is_null()) ok = p.hi_strict ? *x < *number(p.hi) : *x <= *number(p.hi);
        }
      } else if (p.value.is_string() || p.value.is_boolean()) {
        std::string v = p.value.is_string() ? p.value.get<std::string>() : (p.value.get<bool>() ? "true" : "false");
        ok = cell == v || unquoted(cell) == v;
      } else {
        auto x = spelled(unquoted(cell));
        ok = x && *x == *number(p.value);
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
