/*
 * Checks the typed cell formats by the rule the encoder depends on: a cell counts as typed only if
 * parsing it and writing the value gives the same text. The helpers apply that rule and, for each
 * write, compare the string output with the DecodedOutput one. Tables of cells then cover accepted
 * and refused spellings for numbers and times, and separate checks cover values that writing must
 * reject.
 */
#include "codecs/csv/column_formats.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/errors.h"

namespace csv_codec {
namespace {

// The text written to a string, checked against the decoder's cursor,
// which must receive the same bytes.
template <typename Format, typename... Args>
Bytes written(const Format& f, Args... args) {
  Bytes out;
  f.write(args..., out);
  base::DecodedOutput cursor;
  // Starts with one byte in place, so a write that overwrote earlier output instead of appending
  // would show up.
  cursor += "x";
  f.write(args..., cursor);
  EXPECT_EQ(cursor.finish(), "x" + out);
  return out;
}

// A cell is typed only when writing its value gives the cell back.
bool reproduces(const NumFormat& f, const std::string& cell) {
  int64_t v;
  uint8_t s;
  // A cell can fail in two ways: parse() refuses it, or, as with "-0", it parses but is written
  // differently.
  if (!f.parse(cell, v, s)) return false;
  return written(f, v, s) == cell;
}

bool reproduces(const TimeFormat& f, const std::string& cell) {
  int64_t v;
  if (!f.parse(cell, v)) return false;
  return written(f, v) == cell;
}

TEST(NumFormat, ReproducesExactlyOrRefuses) {
  NumFormat f2;
  f2.scale = 2;
  NumFormat zip;
  zip.width = 5;
  NumFormat comma;
  comma.scale = 2;
  comma.point = ',';
  struct Case {
    const NumFormat& f;
    const char* cell;
    bool typed;
  };
  // "01.5" and, at width 5, "012345" parse but lose their leading zero when written. "123456"
  // passes because width is a minimum. Sixteen integer digits plus scale 2 make exactly the 18
  // allowed; one more is too many.
  const std::vector<Case> cases = {
      {f2, "0", true},      {f2, "12.5", true},    {f2, "-0.25", true},   {f2, "1.50", true},
      {f2, "-0", false},    {f2, "-0.00", false},  {f2, "01.5", false},   {f2, "1.", false},
      {f2, ".5", false},    {f2, "+1", false},     {f2, "1.005", false},  {f2, "1e5", false},
      {f2, "", false},      {f2, "-", false},      {f2, " 1", false},     {f2, "9999999999999999.99", true},
      {f2, "99999999999999999.99", false},         {zip, "02134", true},  {zip, "90210", true},
      {zip, "2134", false}, {zip, "123456", true}, {zip, "012345", false},
      {comma, "12,5", true}, {comma, "-0,25", true}, {comma, "12.5", false}, {comma, "7", true},
  };
  for (const Case& c : cases) EXPECT_EQ(reproduces(c.f, c.cell), c.typed) << c.cell;
}

TEST(NumFormat, ValuesShareTheColumnScale) {
  NumFormat f;
  f.scale = 3;
  int64_t v;
  uint8_t s;
  ASSERT_TRUE(f.parse("-2.5", v, s));
  // The value is in thousandths, while s keeps the one fraction digit the cell showed.
  EXPECT_EQ(v, -2500);
  EXPECT_EQ(s, 1);
  // Text written for a value and cell scale: fraction zero-padded to the
  // cell scale, integer part to the width, the sign before the padding.
  NumFormat wide;
  wide.scale = 2;
  wide.width = 4;
  wide.point = ',';
  struct Written {
    const NumFormat& f;
    int64_t value;
    uint8_t cell_scale;
    const char* text;
  };
  const Written cases[] = {
      {f, -2500, 1, "-2.5"},   {f, 0, 0, "0"},           {f, 5, 3, "0.005"},          {f, 120000, 0, "120"},
      {f, 7, 3, "0.007"},      {wide, -105, 2, "-0001,05"}, {wide, 100, 0, "0001"},   {wide, 123450, 1, "1234,5"},
      {wide, 999999999999999999, 2, "9999999999999999,99"},
  };
  for (const Written& w : cases) {
    // The leading "x" shows that write() appends to a string that already has content.
    Bytes text = "x";
    w.f.write(w.value, w.cell_scale, text);
    EXPECT_EQ(text, "x" + Bytes(w.text)) << w.value;
    EXPECT_EQ(written(w.f, w.value, w.cell_scale), w.text) << w.value;
  }

  Bytes out;
  // With scale 3 and one fraction digit the value must be a multiple of 100; 2501 leaves 1.
  EXPECT_THROW(f.write(2501, 1, out), base::ValueError);  // finer than its scale
  // 2^62 is about 4.6 * 10^18, above the limit of 10^18.
  EXPECT_THROW(f.write(int64_t{1} << 62, 0, out), base::ValueError);
  EXPECT_THROW(f.write(INT64_MIN, 0, out), base::ValueError);
}

TEST(TimeFormat, DetectsAndReproduces) {
  struct Case {
    const char* sample;
    const char* other;
    bool typed;
  };
  // The format comes from the first cell and is then applied to the second. The pairs vary leap
  // days, separators, the first and last years, an instant before 1970, hour 24, minute 60 and a
  // differing count of fraction digits.
  const std::vector<Case> cases = {
      {"2024-01-15", "2024-02-29", true},
      {"2024-01-15", "2023-02-29", false},
      {"2024-01-15", "2024-1-15", false},
      {"2024/01/15", "1970-01-01", false},
      {"2024.01.15", "0000-01-01", false},
      {"2024.01.15", "0000.01.01", true},
      {"2024-01-15T10:20:30Z", "1969-12-31T23:59:59Z", true},
      {"2024-01-15T10:20:30Z", "2024-01-15T24:00:00Z", false},
      {"2024-01-15 10:20", "9999-12-31 23:59", true},
      {"2024-01-15 10:20:30.123", "2024-01-15 10:20:30.12", false},
      {"10:20:30.123456", "00:00:00.000001", true},
      {"10:20", "23:60", false},
  };
  for (const Case& c : cases) {
    auto f = TimeFormat::detect(c.sample);
    // Stops the test here, since f is dereferenced below.
    ASSERT_TRUE(f) << c.sample;
    EXPECT_TRUE(reproduces(*f, c.sample)) << c.sample;
    EXPECT_EQ(reproduces(*f, c.other), c.typed) << c.sample << " / " << c.other;
    Bytes saved;
    f->save(saved);
    size_t pos = 0;
    // The format read back from its saved bytes must still reproduce the sample.
    TimeFormat back = TimeFormat::load(saved, pos);
    EXPECT_TRUE(reproduces(back, c.sample));
  }
  // A separator needs a complete time after it, and seven fraction digits are one more than
  // allowed.
  for (const char* no : {"2024-01-15T", "2024-01-15x", "hello", "2024-01-15T10", "1234567890", "10:20:30.1234567"})
    EXPECT_FALSE(TimeFormat::detect(no)) << no;
}

TEST(TimeFormat, OutOfRangeValuesAreRefused) {
  auto f = *TimeFormat::detect("2024-01-15");
  Bytes out;
  // 2^40 days lies far outside years 0 to 9999, in both directions.
  EXPECT_THROW(f.write(int64_t{1} << 40, out), base::ValueError);
  EXPECT_THROW(f.write(-(int64_t{1} << 40), out), base::ValueError);
  auto t = *TimeFormat::detect("10:20:30");
  // The last second of a day is 86399.
  EXPECT_THROW(t.write(86400, out), base::ValueError);
  EXPECT_EQ(days_from_civil(1970, 1, 1), 0);
  int64_t y;
  unsigned m, d;
  civil_from_days(days_from_civil(2000, 2, 29), y, m, d);
  // Packs the date into one number for a single comparison. 2000 is a leap year because it divides
  // by 400, so February 29 must survive the way there and back.
  EXPECT_EQ(y * 10000 + m * 100 + d, 20000229);
}

}  // namespace
}  // namespace csv_codec
