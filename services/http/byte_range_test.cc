// The Range header parser's case table, numbers past 64 bits included.
#include "services/http/byte_range.h"

#include <gtest/gtest.h>

#include <string>
#include <variant>

namespace kz9_http {
namespace {

struct Malformed {
  std::string text;  // the value error's text; empty: any text
};
// Holds nothing, since for this outcome the variant's index alone is compared.
struct Unsatisfiable {};
using Outcome = std::variant<std::nullopt_t, ByteRange, Malformed, Unsatisfiable>;

// Folds the parser's return value and its two exceptions into one comparable value. An exception
// of another type passes through and fails the test.
Outcome outcome(std::optional<std::string_view> rng, uint64_t total) {
  try {
    auto r = parse_byte_range(rng, total);
    if (!r) return std::nullopt;
    return *r;
  } catch (const base::ValueError& e) {
    return Malformed{e.what()};
  } catch (const RangeNotSatisfiable&) {
    return Unsatisfiable{};
  }
}

TEST(ByteRange, CaseTable) {
  // 10 to the 20th, past the largest unsigned 64-bit value (about 1.8 times 10 to the 19th), so
  // the rows using it depend on the clamping.
  const std::string big = "1" + std::string(20, '0');
  struct Case {
    std::optional<std::string> rng;
    uint64_t total;
    Outcome want;
  };
  // For refusals whose message comes from the number parser and is not pinned here.
  const Malformed any{""};
  const Malformed suffix{"suffix length must be positive"};
  // "bytes=-5-" splits into an empty first part and "5-", which is no number, so it is malformed.
  // "bytes=5--3" splits into 5 and -3, both numbers, so it counts as out of range instead.
  // "bytes=-0" on an empty entity fails on the suffix length before the entity's size matters.
  const std::vector<Case> cases = {
      {std::nullopt, 1000, std::nullopt},
      {"", 1000, std::nullopt},
      {"items=0-5", 1000, std::nullopt},
      {"Bytes=0-5", 1000, std::nullopt},
      {" bytes=0-5", 1000, std::nullopt},
      {"bytes=0-99", 1000, ByteRange{0, 99}},
      {"bytes=0-0", 1000, ByteRange{0, 0}},
      {"bytes=500-", 1000, ByteRange{500, 999}},
      {"bytes=500", 1000, ByteRange{500, 999}},
      {"bytes=900-5000", 1000, ByteRange{900, 999}},
      {"bytes=-100", 1000, ByteRange{900, 999}},
      {"bytes=-5000", 1000, ByteRange{0, 999}},
      {"bytes=-+100", 1000, ByteRange{900, 999}},
      {"bytes= 10 - 20 ", 1000, ByteRange{10, 20}},
      {"bytes=\t10\t-20", 1000, ByteRange{10, 20}},
      {"bytes=+10-+20", 1000, ByteRange{10, 20}},
      {"bytes=007-010", 1000, ByteRange{7, 10}},
      {"bytes=1_000-", 5000, ByteRange{1000, 4999}},
      {"bytes=" + big + "-", 1000, Unsatisfiable{}},
      {"bytes=0-" + big, 1000, ByteRange{0, 999}},
      {"bytes=-" + big, 1000, ByteRange{0, 999}},
      {"bytes=0--" + big, 1000, Unsatisfiable{}},
      {"bytes=-0", 1000, suffix},
      {"bytes=-0", 0, suffix},
      {"bytes=--5", 1000, suffix},
      {"bytes=--" + big, 1000, suffix},
      {"bytes=-", 1000, any},
      {"bytes=", 1000, any},
      {"bytes=abc-", 1000, any},
      {"bytes=5- ", 1000, any},
      {"bytes=-5-", 1000, any},
      {"bytes=0-1,5-9", 1000, any},
      {"bytes=1__000-", 5000, any},
      {"bytes=_1-", 5000, any},
      {"bytes=1_-", 5000, any},
      {"bytes=+-1", 1000, any},
      {"bytes=1 0-", 1000, any},
      {"bytes=1000-", 1000, Unsatisfiable{}},
      {"bytes=20-10", 1000, Unsatisfiable{}},
      {"bytes=5--3", 1000, Unsatisfiable{}},
      {"bytes=0-", 0, Unsatisfiable{}},
      {"bytes=-5", 0, Unsatisfiable{}},
      {"bytes=0-0", 0, Unsatisfiable{}},
      {"bytes=999-999", 1000, ByteRange{999, 999}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rng ? "'" + *c.rng + "' of " + std::to_string(c.total) : "absent");
    // The view borrows the row's string, which outlives the call.
    Outcome got = outcome(c.rng ? std::optional<std::string_view>(*c.rng) : std::nullopt, c.total);
    // Stops the test on a mismatch, because std::get on another alternative would throw.
    ASSERT_EQ(got.index(), c.want.index());
    if (auto* r = std::get_if<ByteRange>(&c.want)) {
      EXPECT_EQ(std::get<ByteRange>(got), *r);
    }
    if (auto* m = std::get_if<Malformed>(&c.want); m && !m->text.empty()) {
      EXPECT_EQ(std::get<Malformed>(got).text, m->text);
    }
  }
}

// The inner handler would set the flag if the range error derived from ValueError; start 10 of 5
// bytes must reach the outer one instead.
TEST(ByteRange, UnsatisfiableIsNoValueError) {
  bool caught_as_value_error = false;
  try {
    try {
      parse_byte_range("bytes=10-", 5);
    } catch (const base::ValueError&) {
      caught_as_value_error = true;
    }
  } catch (const RangeNotSatisfiable& e) {
    EXPECT_STREQ(e.what(), "");
  }
  EXPECT_FALSE(caught_as_value_error);
  EXPECT_STREQ(RangeNotSatisfiable::kDoc, "The range is syntactically valid but lies outside the entity (HTTP 416).");
}

}  // namespace
}  // namespace kz9_http
