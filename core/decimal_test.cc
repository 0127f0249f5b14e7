// Exact decimal reading and comparison. The ordered pairs with exponents
// Python's Decimal context holds were checked with
// `Decimal(a).compare(Decimal(b))`; the two past it (saturated exponents)
// are ordered by magnitude alone.
#include "core/decimal.h"

#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "core/json.h"

namespace base {
namespace {

TEST(Decimal, ReadsTheGrammarOnly) {
  // Zeros count as digits here, so "00.000" is a number although its Decimal ends up with none.
  for (const char* ok : {"0", "-0", "+5", "007", "5.", ".5", "1e3", "1E+03", "-2.5e-7", "00.000", "1e999999"})
    EXPECT_TRUE(read_decimal(ok).has_value()) << ok;
  // These fail at different steps: "e3" and "." have no digits, "1e+" has an empty exponent, and
  // "1.2.3" has text left over where only an exponent may follow.
  for (const char* bad : {"", "+", ".", "e3", "1e", "1e+", " 1", "1 ", "1_000", "0x10", "inf", "nan", "1.2.3", "--1",
                          "1,5", "\xd9\xa1"})
    EXPECT_FALSE(read_decimal(bad).has_value()) << bad;
}

TEST(Decimal, ComparesByExactValue) {
  struct Case {
    const char *a, *b;
    int order;
  };
  // Several pairs spell one value with different splits or zeros: "12" and "120e-1" both reduce to
  // the digits 12 with point 2. Others differ only past the precision of a double.
  const std::vector<Case> cases = {
      {"18446744073709551617", "18446744073709551616", 1},
      {"9007199254740993", "9007199254740992", 1},
      {"9007199254740993", "9007199254740993.0", 0},
      {"+0009007199254740993.000", "9.007199254740993e15", 0},
      {"0.10000000000000000001", "0.1", 1},
      {"-0.10000000000000000001", "-0.1", -1},
      {"0", "-0.000e12", 0},
      {"-1", "0", -1},
      {"1e400", "9.99e399", 1},
      {"1e-400", "0", 1},
      {"-1e-400", "0", -1},
      {"123.456", "123.4560000", 0},
      {"123.456", "123.4561", -1},
      {"100", "1e2", 0},
      {"100", "99.999999999999999999999", 1},
      {"0.5", ".5", 0},
      {"5.", "5", 0},
      {"12", "120e-1", 0},
      {"1000000000000000000000000000000000000000", "1e39", 0},
      {"1e1000000000000000000000000000000000000", "1e999999999999999999999999", 1},  // a saturated exponent
      {"1e-1000000000000000000000000000000000000", "1e-999999999999999999999999", -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " vs " + c.b);
    EXPECT_EQ(compare_decimals(*read_decimal(c.a), *read_decimal(c.b)), c.order);
    // Swapping the operands must flip the sign of the result, which also runs the piecewise digit
    // walk with the roles reversed.
    EXPECT_EQ(compare_decimals(*read_decimal(c.b), *read_decimal(c.a)), -c.order);
    // A kept copy compares as the view it came from.
    EXPECT_EQ(compare_decimals(DecimalValue(*read_decimal(c.a)).view(), *read_decimal(c.b)), c.order);
  }
}

TEST(Decimal, FloorAndCeilDoublesEncloseTheNumber) {
  constexpr double inf = std::numeric_limits<double>::infinity();
  struct Case {
    const char* text;
    double floor, ceil;
  };
  // 9007199254740993 is 2^53 + 1, halfway between two doubles, so floor and ceil must differ
  // whichever way the tie rounds. The negative cases mirror the positive ones with the two bounds
  // exchanged.
  const std::vector<Case> cases = {
      {"0.5", 0.5, 0.5},
      {"0.1", std::nextafter(0.1, 0.0), 0.1},  // the double nearest 0.1 lies above it
      {"9007199254740993", 9007199254740992.0, 9007199254740994.0},
      {"-9007199254740993", -9007199254740994.0, -9007199254740992.0},
      {"1e400", DBL_MAX, inf},
      {"-1e400", -inf, -DBL_MAX},
      {"1e-400", 0.0, std::numeric_limits<double>::denorm_min()},
      {"0", 0.0, 0.0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // Exact equality is wanted: a tolerant comparison would accept a neighbouring double, the very
    // error this looks for.
    EXPECT_EQ(floor_double(*read_decimal(c.text)), c.floor);
    EXPECT_EQ(ceil_double(*read_decimal(c.text)), c.ceil);
  }
}

TEST(Decimal, SurvivesADoubleOnlyWhenItsShortestFormIsTheNumber) {
  // "5e-324" is not the exact value of the smallest subnormal double, yet it survives because the
  // test is against the shortest form.
  for (const char* yes : {"0.1", "2.50", "1e300", "-0", "9007199254740992", "123456789.125", "5e-324"})
    EXPECT_TRUE(survives_double(yes)) << yes;
  // "1e400" rounds to infinity and "1e-400" to zero, while "0.10000000000000000001" rounds to the
  // double whose shortest form is 0.1, a different number.
  for (const char* no : {"9007199254740993", "0.10000000000000000001", "1e400", "1e-400", "18446744073709551617",
                         "abc"})
    EXPECT_FALSE(survives_double(no)) << no;
}

TEST(JsonNumbers, ExactReadingKeepsWhatADoubleWouldChange) {
  // The second element is 2^64 + 1 and the last is one below the smallest 64-bit signed integer,
  // so neither fits a 64-bit integer nor is held exactly by a double.
  const Json j = parse_json(R"([1, 18446744073709551617, 0.1, 2.50, 1e400, 0.10000000000000000001, -9223372036854775809])",
                            JsonNumbers::exact);
  EXPECT_EQ(j[0], Json(1));
  EXPECT_EQ(json_number_text(j[1]), "18446744073709551617");
  EXPECT_EQ(j[2], Json(0.1));
  // A double holds 2.50 exactly, so it becomes an ordinary number and its trailing zero is absent
  // from the text written back.
  EXPECT_EQ(j[3], Json(2.5));
  EXPECT_EQ(json_number_text(j[4]), "1e400");
  EXPECT_EQ(json_number_text(j[5]), "0.10000000000000000001");
  EXPECT_EQ(json_number_text(j[6]), "-9223372036854775809");
  EXPECT_FALSE(json_number_text(Json("18446744073709551617")).has_value());  // a string stays a string
  // Written back as they were read; the default reading rounds as before.
  EXPECT_EQ(compact_json(j), "[1,18446744073709551617,0.1,2.5,1e400,0.10000000000000000001,-9223372036854775809]");
  // Without JsonNumbers::exact the same digits become a floating-point value.
  EXPECT_TRUE(parse_json("18446744073709551617").is_number_float());
  // A binary value has no JSON text form, and dumping one has to raise TypeError.
  EXPECT_THROW(dump_json(Json::binary({1, 2}), kCompactJson), TypeError);
}

}  // namespace
}  // namespace base
