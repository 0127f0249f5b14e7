// Fuzz target: the predicate builders and the rules they feed. The first
// byte picks the syntax, the rest is its text:
//   0: a JSON "where" value ([low, high] or ["=", value]), numbers read
//      exactly;
//   1: a `COL:LO:HI` filter (the ends after the first ':');
//   any other: compiled SQL, one comparison per line "OP VALUE", where a
//     VALUE that parses as JSON is taken as it is, a decimal it does not
//     hold as the number kept exactly, and any other as a text.
// A builder gives predicates or raises ValueError; whatever it gives is
// then folded and normalised for each column type and tested against a few
// cells, which may raise ValueError only for a cell its column type forbids.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "core/errors.h"
#include "core/json.h"
#include "query/predicate.h"
#include "query/type_codes.h"

namespace {

void exercise(const kz9::Predicates& preds) {
  static const char* const cells[] = {"", "0", "-7", "12", "2.5", "1e3", "abc", "\"a,b\"", "\"\"", " 5 ",
                                      "9223372036854775807", "-9223372036854775808", "nan", "18446744073709551617",
                                      "9007199254740993", "1e400", "-1e-400", "1e99999999999999999999999999999999999999"};
  for (uint8_t type : {kz9_query::T_TEXT, kz9_query::T_INT, kz9_query::T_DEC}) {
    for (const auto& [col, p] : kz9_query::norm_predicates(preds, {type, type, type})) {
      (void)col;
      kz9_query::zone_excludes(kz9::ZoneValue(int64_t{-5}), kz9::ZoneValue(int64_t{5}), p);
      kz9_query::zone_excludes(kz9::ZoneValue(-0.5), kz9::ZoneValue(0.5), p);
      kz9_query::zone_excludes(kz9::ZoneValue(-1.7976931348623157e308), kz9::ZoneValue(9007199254740992.0), p);
      for (const char* cell : cells) {
        try {
          kz9_query::cell_matches(p, cell, "fuzz");
        } catch (const base::ValueError&) {
          // an integer or decimal test of a cell its column could not hold
        }
      }
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const uint8_t mode = data[0];
  const std::string text(reinterpret_cast<const char*>(data) + 1, size - 1);
  kz9::Predicates preds;
  try {
    if (mode == 0) {
      base::Json j;
      try {
        j = base::parse_json(text, base::JsonNumbers::exact);
      } catch (const base::Error&) {
        return 0;
      }
      preds.emplace_back(0, kz9_query::predicate_from_json(j));
    } else if (mode == 1) {
      std::vector<std::string> parts = kz9_query::split_filter(text);
      if (parts.size() < 3) return 0;
      preds.emplace_back(0, kz9_query::range_from_texts(parts[1], parts[2]));
      // The equality on the same column: both hold.
      preds.emplace_back(0, kz9_query::eq_from_text(parts[0]));
    } else {
      std::vector<kz9_query::Comparison> comparisons;
      size_t start = 0;
      while (start <= text.size() && comparisons.size() < 16) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        const std::string line = text.substr(start, end - start);
        const size_t space = line.find(' ');
        if (space != std::string::npos) {
          const std::string value = line.substr(space + 1);
          base::Json v = base::Json::parse(value, nullptr, false);
          if (v.is_discarded()) v = kz9_query::number_value(value).value_or(base::Json(value));
          comparisons.push_back({static_cast<int64_t>(line.size() % 3), line.substr(0, space), v});
        }
        start = end + 1;
      }
      preds = kz9_query::predicates_from_sql(comparisons);
    }
  } catch (const base::ValueError&) {
    return 0;  // refused with a message: the expected answer to a bad predicate
  }
  exercise(preds);
  return 0;
}
