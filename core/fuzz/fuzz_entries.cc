/*
 * Checks properties that must hold for arbitrary bytes, with no table of expected results: written
 * JSON reads back to the same text, and the text forms keep their own laws. A refusal of the
 * expected error type ends a check quietly; a broken law aborts, which a fuzzer records as a
 * crash.
 */
#include "core/fuzz/fuzz_entries.h"

#include <cstdio>
#include <cstdlib>

#include "core/decimal.h"
#include "core/errors.h"
#include "core/json.h"
#include "core/text.h"

namespace core_fuzz {

namespace {
[[noreturn]] void broken(const char* what) {
  std::fprintf(stderr, "%s\n", what);
  std::abort();
}
}  // namespace

void json_one(base::BytesView data) {
  base::Json j;
  try {
    j = base::parse_json(data);
  } catch (const base::Error&) {
    return;
  }
  const base::JsonForm forms[] = {base::kCompactJson, base::kSpacedJson, base::indented_json(2),
                                  {-1, ",", ":", false, true, true}, {0, ", ", ": ", true, true, false}};
  for (const auto& f : forms) {
    std::string text = base::dump_json(j, f);
    // Texts are compared and not values, so a change in number spelling or key order shows up as
    // well.
    if (base::dump_json(base::parse_json(text), f) != text) broken("JSON text does not read back to itself");
  }
  // Numbers kept exactly are written as they were read.
  const base::Json exact = base::parse_json(data, base::JsonNumbers::exact);
  const std::string text = base::compact_json(exact);
  if (base::compact_json(base::parse_json(text, base::JsonNumbers::exact)) != text)
    broken("exactly read JSON does not read back to itself");
}

void text_one(base::BytesView data) {
  base::text_literal(data);
  base::display_name(data);
  std::string n = base::normpath(data);
  if (base::normpath(n) != n) broken("normpath is not idempotent");
  auto [root, ext] = base::splitext(data);
  if (root + ext != data) broken("splitext lost bytes");
  // Swapping the names must flip the sign and keep the magnitude; equal names give 0, which is its
  // own negative.
  if (base::compare_code_points(data, n) != -base::compare_code_points(n, data)) broken("name order is not antisymmetric");
  try {
    std::string canon = base::parse_int_text(data);
    if (base::parse_int_text(canon) != canon) broken("canonical integer text changed");
    base::parse_int_clamped(data, -1000, 1000);
  } catch (const base::ValueError&) {
  }
  if (std::optional<base::Decimal> d = base::read_decimal(data)) {
    if (base::compare_decimals(*d, base::DecimalValue(*d).view()) != 0) broken("a kept decimal changed its value");
    // Negated so that a NaN on either side, which makes the comparison false, also counts as
    // broken.
    if (!(base::floor_double(*d) <= base::ceil_double(*d))) broken("floor_double above ceil_double");
    base::survives_double(data);
  }
}

}  // namespace core_fuzz
