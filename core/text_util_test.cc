// The small text helpers every layer shares: trimming, percent-decoding,
// hexadecimal digits, rounding to decimals, CSV fields and HTTP dates.
#include <gtest/gtest.h>

#include <cmath>
#include <ctime>
#include <limits>
#include <string>
#include <string_view>

#include "core/text.h"

namespace {

using namespace std::literals;

// Each row gives one input, the byte set to cut and the three results expected from trim,
// trim_start and trim_end, so a row shows which end each function leaves alone. Matching is byte
// by byte: the row with C2 A0, a UTF-8 no-break space, stays whole because neither byte is in the
// ASCII set.
TEST(Trim, CutsOnlyTheNamedBytesAtEitherEnd) {
  struct Case {
    std::string_view in, chars, both, start, end;
  };
  // The sv suffix on the rows with NUL bytes keeps their full length; a view made from a plain
  // literal would end at the first NUL and the row would test nothing.
  const Case cases[] = {
      {"  a b\t\n", base::kAsciiSpace, "a b", "a b\t\n", "  a b"},
      {"\v\fx\r", base::kAsciiSpace, "x", "x\r", "\v\fx"},
      {" \t\r\n", base::kAsciiSpace, "", "", ""},
      {"", base::kAsciiSpace, "", "", ""},
      {"\xc2\xa0x\xc2\xa0", base::kAsciiSpace, "\xc2\xa0x\xc2\xa0", "\xc2\xa0x\xc2\xa0", "\xc2\xa0x\xc2\xa0"},
      // a protocol's own set: a form feed or line feed stays
      {"\f 5 \n", " \t", "\f 5 \n", "\f 5 \n", "\f 5 \n"},
      {" \t5\f\t ", " \t", "5\f", "5\f\t ", " \t5\f"},
      {"\n\"x\"\n", "\n ", "\"x\"", "\"x\"\n", "\n\"x\""},
      {"a\0b\0"sv, "\0"sv, "a\0b"sv, "a\0b\0"sv, "a\0b"sv},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(base::trim(c.in, c.chars), c.both) << base::bytes_literal(c.in);
    EXPECT_EQ(base::trim_start(c.in, c.chars), c.start) << base::bytes_literal(c.in);
    EXPECT_EQ(base::trim_end(c.in, c.chars), c.end) << base::bytes_literal(c.in);
  }
}

// Each row pairs an input and the form-text flag with the exact bytes expected, mixing whole
// escapes with broken ones.
TEST(PercentDecode, DecodesWholeEscapesAndKeepsEverythingElse) {
  struct Case {
    std::string_view in;
    bool plus_is_blank;
    std::string_view out;
  };
  // In "%%41" the first "%" is followed by "%4", which is no pair of digits, so it is kept alone
  // and reading resumes at the very next byte, where "%41" gives "A". A decoder that skipped three
  // bytes after a bad escape would lose that letter.
  const Case cases[] = {
      {"a%2Fb%2fc", false, "a/b/c"},
      {"%E2%82%ac", false, "\xe2\x82\xac"},
      {"%00x", false, "\0x"sv},
      {"%C3", false, "\xc3"},  // bytes, not text: no UTF-8 repair here
      {"a+b", false, "a+b"},
      {"a+b%2B", true, "a b+"},  // only a literal '+' is a blank
      // bad escapes stay as they are, the rest still decodes
      {"%", false, "%"},
      {"%4", false, "%4"},
      {"ab%4", false, "ab%4"},
      {"%4g%41", false, "%4gA"},
      {"%g1", false, "%g1"},
      {"%%41", false, "%A"},
      {"%%", false, "%%"},
      {"100%", true, "100%"},
      {"%2", true, "%2"},
      {"%\xff\xff", false, "%\xff\xff"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(base::percent_decode(c.in, c.plus_is_blank), c.out) << base::bytes_literal(c.in);
}

// Runs all 256 byte values in both digit cases through append_hex_byte and back through
// percent_decode, so the writer and the reader are checked against each other.
TEST(PercentDecode, UndoesTheHexEscapeOfEveryByteInEitherCase) {
  for (int b = 0; b < 256; ++b) {
    for (bool upper : {false, true}) {
      std::string escaped = "%";
      base::append_hex_byte(escaped, static_cast<unsigned char>(b), upper);
      // One "%" and two digits: a small byte such as 0x05 must keep its leading zero, or the
      // decoder would not see a whole escape.
      EXPECT_EQ(escaped.size(), 3u);
      // The count-and-character constructor builds a one-byte string even for byte 0, which a C
      // string could not express.
      EXPECT_EQ(base::percent_decode(escaped), std::string(1, static_cast<char>(b))) << escaped;
    }
  }
  // Checks the digits against fixed text, since a round trip alone would not notice the wrong
  // letter case. The second call leaves `upper` out and so writes "0f" after "AB".
  std::string out;
  base::append_hex_byte(out, 0xAB, true);
  base::append_hex_byte(out, 0x0F);
  EXPECT_EQ(out, "AB0f");
}

// The wanted values are compared for exact equality, so the result has to be the very double
// nearest the decimal and not merely close to it.
TEST(RoundDecimals, RoundsTheExactBinaryValueHalvesToEven) {
  struct Case {
    double x;
    int digits;
    double want;
  };
  // 0.125, 0.375 and 2.5 are exact in binary and so are true ties: 0.375 lies midway between 0.37
  // and 0.38 and goes to the even 8. 2.675 has no exact double; the stored value is slightly below
  // it, so it goes down to 2.67.
  const Case cases[] = {
      {0.125, 2, 0.12},   // an exact half: to even
      {0.375, 2, 0.38},   // an exact half: to even, upwards
      {1.005, 2, 1.0},    // 1.005 is a little below 1.005
      {2.675, 2, 2.67},
      {0.0005, 3, 0.001},  // a little above its half
      {2.5, 0, 2.0},
      {3.5, 0, 4.0},
      {-0.125, 2, -0.12},
      {-2.5, 0, -2.0},
      {-1.0 / 3.0, 3, -0.333},
      {2.0 / 3.0, 3, 0.667},
      {12345.678, 1, 12345.7},
      {1e300, 2, 1e300},  // every integer digit survives
      {-1.7976931348623157e308, 3, -1.7976931348623157e308},
  };
  for (const Case& c : cases) EXPECT_EQ(base::round_decimals(c.x, c.digits), c.want) << c.x << " " << c.digits;
  // Negative zero compares equal to zero, so only the sign bit can show that the minus sign
  // survived rounding.
  EXPECT_TRUE(std::signbit(base::round_decimals(-0.0001, 3)));
  EXPECT_EQ(base::round_decimals(std::numeric_limits<double>::infinity(), 2), std::numeric_limits<double>::infinity());
  // NaN is unequal even to itself, so an equality check could not pass here.
  EXPECT_TRUE(std::isnan(base::round_decimals(std::nan(""), 2)));
}

// A cell, the separator of its row and the field written for it.
struct FieldCase {
  std::string_view cell, separator, field;
};

// Checks both when a cell gets quotes and what the quoted text looks like, then reads the quoted
// ones back with csv_unquote.
TEST(CsvField, QuotesWhatWouldSplitOrEndTheFieldOnly) {
  // The cell "a"" (quote, a, two quotes) has a lone quote between its outer ones, so it is
  // ordinary text: its three quotes are doubled and a new pair goes around. With one more quote at
  // the end the inner ones form a pair, and the cell is kept as it stands.
  const FieldCase cases[] = {
      {"plain", ",", "plain"},        {"", ",", ""},
      {"caf\xc3\xa9 \xe9\xff\x80", ",", "caf\xc3\xa9 \xe9\xff\x80"},  // bytes as they are
      {"a,b", ",", "\"a,b\""},        {"say \"hi\"", ",", "\"say \"\"hi\"\"\""},
      {"a\rb", ",", "\"a\rb\""},      {"a\nb", ",", "\"a\nb\""},
      // a stored quoted field is written as it was read
      {"\"already, quoted\"", ",", "\"already, quoted\""},
      {"\"\"", ",", "\"\""},          {"\"in \"\"quotes\"\"\"", ",", "\"in \"\"quotes\"\"\""},
      // ... but not a cell that only looks like one
      {"\"bad\"quote\"", ",", "\"\"\"bad\"\"quote\"\"\""},
      {"\"", ",", "\"\"\"\""},        {"\"open", ",", "\"\"\"open\""},
      {"\"a\"\"\"", ",", "\"a\"\"\""}, {"\"a\"\"", ",", "\"\"\"a\"\"\"\"\""},
      // the row's own separator decides, not the comma
      {"a,b", "\t", "a,b"},          {"a\tb", "\t", "\"a\tb\""},
      {"a|b||c", "||", "\"a|b||c\""}, {"a|b", "||", "a|b"},
      {"a,b", "", "a,b"},             {"a\nb", "", "\"a\nb\""},
  };
  for (const FieldCase& c : cases) {
    // The leading "<" shows that the function appends and leaves earlier text in the row alone.
    std::string out = "<";
    base::append_csv_field(out, c.cell, c.separator);
    EXPECT_EQ(out, "<" + std::string(c.field)) << base::bytes_literal(c.cell) << " sep " << c.separator;
    // What was quoted here reads back as the cell.
    if (out.substr(1) != c.cell) {
      // Cells written unchanged are left out because a stored quoted cell would lose its own
      // quotes here and not compare equal.
      EXPECT_EQ(base::csv_unquote(out.substr(1)), c.cell);
    }
  }
}

TEST(CsvUnquote, UndoesTheQuotingOfOneFieldOnly) {
  // Three quotes leave a single one between the outer pair, which has no partner and stays. Four
  // between "a" and "b" are taken as two pairs and give two. A lone quote is below the two-byte
  // minimum and comes back unchanged.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"\"S1\"", "S1"},         {"\"a\"\"b\"", "a\"b"},   {"\"\"", ""},
      {"\"\"\"\"", "\""},       {"\"\"\"", "\""},         {"\"a\"b\"", "a\"b"},
      {"\"", "\""},             {"\"abc", "\"abc"},       {"abc\"", "abc\""},
      {" \"a\"", " \"a\""},     {"plain", "plain"},       {"", ""},
      {"\"a\"\"\"\"b\"", "a\"\"b"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(base::csv_unquote(in), out) << in;
}

TEST(HttpDate, ImfFixdateInGmt) {
  // The rows include a leap day in a century year, a second before the epoch, which must not round
  // towards zero, and the last second that a four-digit year can show.
  const std::pair<int64_t, std::string_view> cases[] = {
      {784111777, "Sun, 06 Nov 1994 08:49:37 GMT"},
      {0, "Thu, 01 Jan 1970 00:00:00 GMT"},
      {951782400, "Tue, 29 Feb 2000 00:00:00 GMT"},
      {-1, "Wed, 31 Dec 1969 23:59:59 GMT"},
      {253402300799, "Fri, 31 Dec 9999 23:59:59 GMT"},
  };
  for (const auto& [t, want] : cases) EXPECT_EQ(base::http_date(t), want) << t;
  // The clock may tick between the calls, so it is read on both sides and the text may match
  // either second.
  const int64_t before = ::time(nullptr);
  const std::string now(base::http_date_now());
  const int64_t after = ::time(nullptr);
  EXPECT_TRUE(now == base::http_date(before) || now == base::http_date(after)) << now;
  // The same table run backwards: parsing has to give back the exact seconds, 0 and -1 included.
  for (const auto& [t, text] : cases) EXPECT_EQ(base::parse_http_date(text), t) << text;
}

TEST(HttpDate, ReadsTheThreeFormsAndRefusesTheRest) {
  // The same instant in three spellings. The second has a two-digit year, which must be read as
  // 1994, and the third pads the day with a blank and names no zone.
  for (std::string_view form : {"Sun, 06 Nov 1994 08:49:37 GMT", "Sunday, 06-Nov-94 08:49:37 GMT",
                                "Sun Nov  6 08:49:37 1994"})
    EXPECT_EQ(base::parse_http_date(form), 784111777) << form;
  // Near misses, such as a missing zone, a trailing blank, hour 24 or a day the month lacks. 2100
  // is divisible by 100 but not by 400, so it has no 29 February.
  for (std::string_view bad : {"", "yesterday", "Sun, 06 Nov 1994 08:49:37", "Sun, 06 Nov 1994 08:49:37 GMT ",
                               "Sun, 31 Feb 1994 08:49:37 GMT", "Sun, 06 Xyz 1994 08:49:37 GMT",
                               "Sun, 06 Nov 1994 24:00:00 GMT", "1994-11-06T08:49:37Z", "Mon, 29 Feb 2100 00:00:00 GMT"})
    EXPECT_FALSE(base::parse_http_date(bad)) << bad;
}

}  // namespace
