/*
 * Reads a select request's JSON body and row limit and builds the JSON answer; the scan itself
 * happens between the two, in the caller. read_select_body can keep a number as its text, which is
 * why select_limit handles that form besides the ordinary JSON types. sql_select_refusal works on
 * the raw body, so it can run before any parsing.
 */
#include "services/s3/s3_select.h"

#include <algorithm>
#include <cctype>
#include <climits>
#include <cmath>
#include <string_view>

#include "core/decimal.h"
#include "core/errors.h"
#include "core/json.h"
#include "core/text.h"
#include "services/s3/s3_wire.h"

namespace kz9_s3 {

base::Json read_select_body(std::string_view body) {
  return base::parse_json(body.empty() ? std::string_view("{}") : body, base::JsonNumbers::exact);
}

std::optional<int64_t> select_limit(const base::Json& limit) {
  if (limit.is_boolean()) return limit.get<bool>() ? 1 : 0;
  if (std::optional<std::string> text = base::json_number_text(limit)) {
    // A number no double holds: past 64 bits, or a fraction of many digits.
    const std::optional<base::Decimal> d = base::read_decimal(*text);
    if (!d) return std::nullopt;
    // `point` counts the digits before the decimal point. INT64_MAX has 19, so a longer number is
    // clamped by its sign.
    if (d->point > 19) return d->sign < 0 ? INT64_MIN : INT64_MAX;
    int64_t v = 0;
    // Takes only the integer digits and fills in zeros past the stored ones: digits 125 with point
    // 2 give 12, and digit 1 with point 4 gives 1000.
    for (size_t k = 0; d->point > 0 && k < static_cast<size_t>(d->point); ++k) {
      const int digit = k < d->size() ? d->digit(k) - '0' : 0;
      // Tested before the multiplication, so v never overflows: at 922337203685477580 a next digit
      // of 7 still fits, and 8 is clamped.
      if (v > (INT64_MAX - digit) / 10) return d->sign < 0 ? INT64_MIN : INT64_MAX;
      v = v * 10 + digit;
    }
    return d->sign < 0 ? -v : v;
  }
  if (limit.is_number_integer()) {
    if (limit.is_number_unsigned()) return static_cast<int64_t>(std::min<uint64_t>(limit.get<uint64_t>(), INT64_MAX));
    return limit.get<int64_t>();
  }
  if (limit.is_number_float()) {
    double d = limit.get<double>();
    if (!std::isfinite(d)) return std::nullopt;
    d = std::trunc(d);
    // The bound lies a little under 2^63, because casting a double outside the int64_t range is
    // undefined.
    if (d >= 9.2e18) return INT64_MAX;
    if (d <= -9.2e18) return INT64_MIN;
    return static_cast<int64_t>(d);
  }
  if (limit.is_string()) {
    const std::string text = limit.get<std::string>();
    std::string_view t = text;
    while (!t.empty() && std::isspace(static_cast<unsigned char>(t.front()))) t.remove_prefix(1);
    while (!t.empty() && std::isspace(static_cast<unsigned char>(t.back()))) t.remove_suffix(1);
    std::string_view digits = t;
    if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) digits.remove_prefix(1);
    // Text must be whole digits, so "5.0" gives nothing although the number 5.0 gives 5.
    if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
    return base::parse_int_clamped(t, INT64_MIN, INT64_MAX);
  }
  return std::nullopt;
}

std::optional<Refusal> sql_select_refusal(base::BytesView body) {
  const std::string_view text = base::trim(body);
  // No JSON text begins with "<", so this one character is enough to tell XML apart.
  if (!text.starts_with("<")) return std::nullopt;
  return Refusal{501, "NotImplemented",
                 "S3 Select with an SQL expression is not implemented: POST a JSON select body "
                 "{\"where\": {column: [low, high] or [\"=\", value]}, \"select\": [columns], \"limit\": n}"};
}

bool is_empty_value(const base::Json& j) {
  if (j.is_null()) return true;
  if (j.is_boolean()) return !j.get<bool>();
  if (j.is_number()) return j.get<double>() == 0;
  if (j.is_string()) return j.get<std::string>().empty();
  if (j.is_array() || j.is_object()) return j.empty();
  return false;
}


base::Json select_answer(const std::vector<int64_t>& columns, const std::vector<std::string>& names,
                         const std::vector<std::vector<std::string>>& rows, uint64_t matched, base::Json stats,
                         int64_t cap, bool empty_is_null) {
  base::Json named = base::Json::array();
  for (int64_t i : columns) {
    // An index without a name, such as 7 among three names, becomes "c7".
    if (i >= 0 && static_cast<size_t>(i) < names.size())
      named.push_back(names[static_cast<size_t>(i)]);
    else
      named.push_back("c" + std::to_string(i));
  }
  // A negative cap is raised to 0 before the cast, which would otherwise turn -1 into a huge
  // count.
  const size_t kept = std::min<size_t>(rows.size(), static_cast<size_t>(std::max<int64_t>(cap, 0)));
  base::Json values = base::Json::array();
  for (size_t r = 0; r < kept; ++r) {
    base::Json row = base::Json::array();
    for (const std::string& cell : rows[r]) row.push_back(base::cell_json(cell, empty_is_null));
    values.push_back(std::move(row));
  }
  base::Json out = base::Json::object();
  out["columns"] = std::move(named);
  out["rows"] = std::move(values);
  out["row_count"] = kept;
  // The scan may have stopped at the cap, so `matched` counts too: 10 rows kept of 25 matched is
  // truncated.
  out["truncated"] = std::max<uint64_t>(matched, rows.size()) > kept;
  out["stats"] = std::move(stats);
  return out;
}

}  // namespace kz9_s3
