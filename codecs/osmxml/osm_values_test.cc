/*
 * Checks the value codecs against literal expected results, working up from the byte readers to
 * timestamps, coordinates and integer text. Most tests walk a table of inputs that should convert,
 * then a list that should raise, and print the input when a check fails. Where both directions
 * exist, the text is also sent through the parser and back through the formatter. That pairing
 * matters because a value can replace its source text only if the formatter gives back the same
 * characters.
 */
#include <gtest/gtest.h>

#include "codecs/osmxml/osm_values.h"
#include "codecs/osmxml/varint_readers.h"
#include "core/errors.h"
#include "core/text.h"

namespace osmxml_codec {
namespace {

using base::Bytes;

TEST(OsmSignedVarint, ReadsZigzagValuesAndRejectsDamagedBytes) {
  struct Case {
    Bytes in;
    int64_t value;
    size_t next;
  };
  // The lowest bit carries the sign: 0x7f is 127, odd, so it reads as -(128 >> 1) = -64, while
  // 0x80 0x01 is 128, even, and reads as 64. The zero case passes an explicit length because a
  // plain literal would end at its NUL and give an empty buffer.
  for (const Case& c : std::vector<Case>{{Bytes("\x00", 1), 0, 1},
                                         {"\x01", -1, 1},
                                         {"\x02", 1, 1},
                                         {"\x7f", -64, 1},
                                         {"\x80\x01", 64, 2},
                                         {"\x81\x01", -65, 2}}) {
    auto [v, next] = decode_signed_varint(c.in, 0);
    EXPECT_EQ(static_cast<int64_t>(v), c.value) << base::hex(c.in);
    EXPECT_EQ(next, c.next);
  }
  // Ten groups reach past 64 bits without being narrowed.
  auto [big, next] = decode_signed_varint(Bytes(9, '\xff') + "\x7f", 0);
  // Ten groups of seven one bits make 2^70 - 1, which is odd, so the value is -(2^70 >> 1) =
  // -2^69. A 64-bit result could not hold it.
  EXPECT_EQ(big, -((static_cast<SignedVarint>(1) << 69)));
  EXPECT_EQ(next, 10u);
  // The second case starts exactly at the end of the buffer, which counts as truncated even though
  // an earlier byte exists. Ten continuation bytes reach the length limit first, so they get the
  // other message.
  for (auto [buf, pos, msg] : std::vector<std::tuple<Bytes, size_t, std::string>>{
           {"", 0, "truncated varint"}, {"\x05", 1, "truncated varint"}, {"\x80", 0, "truncated varint"},
           {Bytes(10, '\x80'), 0, "varint too long"}}) {
    try {
      decode_signed_varint(buf, pos);
      // Without this line a call that returned normally would pass unnoticed, since the message is
      // compared only in the handler.
      ADD_FAILURE() << "no error for " << base::hex(buf);
    } catch (const base::ValueError& e) {
      EXPECT_EQ(std::string(e.what()), msg);
    }
  }
}

TEST(OsmVocab, ReadsEntriesAndRefusesUnterminatedOrInvalidOnes) {
  EXPECT_TRUE(decode_vocab(Bytes("\x00", 1)).empty());
  // The second entry is empty: its terminator follows the first one directly. The count decides
  // how many entries there are, so in the next case the bytes after the last counted terminator
  // are ignored.
  EXPECT_EQ(decode_vocab(Bytes("\x02hi\x00\x00", 5)), (std::vector<std::string>{"hi", ""}));
  EXPECT_EQ(decode_vocab(Bytes("\x01\xc3\xa9\x00trailing", 12)), (std::vector<std::string>{"\xc3\xa9"}));
  EXPECT_THROW(decode_vocab(Bytes("\x01\x61", 2)), base::ValueError);
  EXPECT_THROW(decode_vocab(Bytes("\x05\x61\x00", 3)), base::ValueError);  // count beyond the entries
  EXPECT_THROW(decode_vocab(Bytes("\x01\xff\x00", 3)), base::UnicodeDecodeError);
  // An empty buffer fails while reading the count, unlike a count of zero, which is a valid empty
  // vocabulary.
  EXPECT_THROW(decode_vocab(""), base::ValueError);
}

TEST(OsmTimestamp, ParsesThePatternAndValidatesTheCalendar) {
  struct Case {
    const char* text;
    int64_t epoch;
  };
  // Four spellings share 1577934245, which is 1577836800 + 86400 + 11045 (one day plus 03:04:05).
  // Parsing alone therefore does not show that a text is canonical. The last two rows are the
  // first and last second that the year range allows.
  for (const Case& c : std::vector<Case>{{"1970-01-01T00:00:00Z", 0},
                                         {"1969-12-31T23:59:59Z", -1},
                                         {"1970-01-01T00:01:40Z", 100},
                                         {"2020-01-01T00:00:00Z", 1577836800},
                                         {"2020-01-02T03:04:05Z", 1577934245},
                                         {"2020-1-2T3:4:5Z", 1577934245},
                                         {"2020-01-02t03:04:05z", 1577934245},
                                         {"2020-01- 2T03:04:05Z", 1577934245},
                                         {"2016-02-29T00:00:00Z", 1456704000},
                                         {"0001-01-01T00:00:00Z", -62135596800},
                                         {"9999-12-31T23:59:59Z", 253402300799}}) {
    EXPECT_EQ(parse_ts(c.text), c.epoch) << c.text;
  }
  for (const char* bad : {"2020-01-01T00:00:00", "2020-01-01T00:00:00Z ", " 2020-01-01T00:00:00Z",
                          "2020-02-30T00:00:00Z", "2019-02-29T00:00:00Z", "2020-01-01T24:00:00Z",
                          "2020-01-01T00:00:60Z", "2020-01-01T00:60:00Z", "2020-13-01T00:00:00Z",
                          "2020-00-01T00:00:00Z", "0000-01-01T00:00:00Z", "20-01-01T00:00:00Z",
                          "2020-01-01 00:00:00Z", "2020-001-01T00:00:00Z", ""}) {
    // Both entry points see each text, so the raising and the optional form cannot drift apart in
    // what they accept.
    EXPECT_THROW(parse_ts(bad), base::ValueError) << bad;
    EXPECT_FALSE(try_parse_ts(bad)) << bad;
  }
}

TEST(OsmTimestamp, FormatsCanonicallyAndRefusesYearsOutOfRange) {
  EXPECT_EQ(fmt_ts(0), "1970-01-01T00:00:00Z");
  EXPECT_EQ(fmt_ts(-1), "1969-12-31T23:59:59Z");
  EXPECT_EQ(fmt_ts(1577934245), "2020-01-02T03:04:05Z");
  EXPECT_EQ(fmt_ts(-62135596800), "0001-01-01T00:00:00Z");
  // The dates sit on calendar edges: 1900 has no leap day, 2000 has one, 2038-01-19T03:14:08Z is
  // second 2^31, and year 999 needs its leading zero.
  for (const char* t : {"1000-03-01T12:30:45Z", "1900-02-28T23:59:59Z", "2000-02-29T00:00:00Z",
                        "2038-01-19T03:14:08Z", "9999-12-31T23:59:59Z", "0999-12-31T00:00:00Z"})
    EXPECT_EQ(fmt_ts(parse_ts(t)), t);
  // One second beyond either end must already raise. The low 64 bits of 2^100 are all zero, so
  // narrowing before the range check would print the epoch instead of raising.
  EXPECT_THROW(fmt_ts(-62135596801), base::ValueError);
  EXPECT_THROW(fmt_ts(253402300800), base::ValueError);
  EXPECT_THROW(fmt_ts(static_cast<BigInt>(1) << 100), base::ValueError);
}

TEST(OsmCoordinate, QuantisesTheDoubleProductHalfToEven) {
  struct Case {
    const char* text;
    int64_t q;
  };
  // Ties go to the even neighbour: 1.5 and 2.5 both give 2, and 0.5 gives 0. The tie is judged on
  // the double product, not on the decimal text, so 0.00000125 gives 13 although an exact 12.5
  // would round to 12.
  for (const Case& c : std::vector<Case>{{"1", 10000000},
                                         {"0.0000123", 123},
                                         {"-0.0000001", -1},
                                         {"1e-7", 1},
                                         {" 0.0000015 ", 15},
                                         {"0.00000015", 2},
                                         {"0.00000025", 2},
                                         {"0.00000005", 0},
                                         {"-0.00000005", 0},
                                         {"-0", 0},
                                         {"0.00000105", 10},   // product 10.499999999999998
                                         {"0.00000125", 13},   // product 12.500000000000002
                                         {"49.6116210", 496116210},
                                         {"-0.0000005", -5},
                                         {"+1.5", 15000000},
                                         {"01.5", 15000000},
                                         {"1.", 10000000},
                                         {".5", 5000000},
                                         {"1_0.2_5", 102500000},
                                         {"1e1", 100000000},
                                         {"\t-179.9999999\n", -1799999999},
                                         {"49.61162345", 496116235}}) {
    EXPECT_EQ(static_cast<int64_t>(quant(c.text)), c.q) << c.text;
  }
  for (const char* bad : {"", ".", "1__0", "_1", "1_", "1_.5", "0x10", "1 .5", "abc", "1e", "--1", "nan1"})
    EXPECT_THROW(quant(bad), base::ValueError) << bad;
  // 1e400 is a well-formed literal, but it overflows a double to infinity and is refused for that
  // reason.
  for (const char* special : {"inf", "-Infinity", "nan", "NaN", "1e400"}) {
    EXPECT_THROW(quant(special), base::ValueError) << special;
    EXPECT_FALSE(try_quant(special)) << special;
  }
}

TEST(OsmCoordinate, FormatsShortestFixedPointAndRoundTrips) {
  struct Case {
    int64_t q;
    const char* text;
  };
  // Zeros are dropped only behind the point: 100000000 becomes 10.0000000 and then 10, not 1.
  for (const Case& c : std::vector<Case>{{0, "0"},
                                         {10000000, "1"},
                                         {-10000000, "-1"},
                                         {123, "0.0000123"},
                                         {-1, "-0.0000001"},
                                         {495000000, "49.5"},
                                         {496116210, "49.611621"},
                                         {1234567, "0.1234567"},
                                         {100000000, "10"},
                                         {-5, "-0.0000005"}}) {
    EXPECT_EQ(fmt_coord(c.q), c.text) << static_cast<long long>(c.q);
  }
  // Far beyond the 2^52 fast path the double quotient is printed as is.
  EXPECT_EQ(fmt_coord(static_cast<BigInt>(1) << 60), "115292150460.6846924");
  // The largest value here is 2^52 - 1. Up to that size these integers survive the trip through
  // text and a double unchanged.
  for (int64_t q : {int64_t{0}, int64_t{1}, int64_t{-1}, int64_t{999999999999999}, int64_t{-123456789012345},
                    int64_t{4503599627370495}, int64_t{-1799999999}})
    EXPECT_EQ(static_cast<int64_t>(quant(fmt_coord(q))), q) << q;
  for (const char* canonical : {"49.611621", "-0.5", "0", "179.9999999"}) EXPECT_EQ(fmt_coord(quant(canonical)), canonical);
  // Each text parses, yet prints differently: 1e1 comes back as 10 and -0 as 0. Comparing the
  // reprinted text with the source is what tells a canonical spelling from these.
  for (const char* other : {"49.6116210", "+1.5", "01.5", "1.", "-0", "1e1"})
    EXPECT_NE(fmt_coord(quant(other)), other) << other;
}

TEST(OsmIntegerText, AcceptsOnlyThePlainDecimalForm) {
  EXPECT_EQ(canonical_int("0", 100), 0);
  EXPECT_EQ(canonical_int("-12", 100), -12);
  // The last text, 101, is well formed and fails only because it exceeds the limit of 100.
  for (const char* bad : {"", "-", "007", "+1", "-0", " 1", "1 ", "1_0", "abc", "101"})
    EXPECT_FALSE(canonical_int(bad, 100)) << bad;
  EXPECT_EQ(int_text(-(static_cast<BigInt>(1) << 100)), "-1267650600228229401496703205376");
}

}  // namespace
}  // namespace osmxml_codec
