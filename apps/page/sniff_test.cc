/*
 * Tests the numeric-text check directly on strings, and the header sniffing through real files,
 * since that function takes a path. Each sample is written to a temporary file by the fixture and
 * then sniffed. The header cases lean on the numeric check: one numeric field in the first line
 * turns the whole result into none. Labels are compared byte for byte.
 */
#include "apps/page/sniff.h"

#include <gtest/gtest.h>

#include "core/errors.h"
#include "core/files.h"

namespace kz9_page {
namespace {

TEST(IsNumber, AcceptsTheNumericGrammarAndRejectsNearMisses) {
  const char* numeric[] = {"12", "-3.5", "+.5", "5.", "1e10", "2E-7", "1_000", "1_000.000_1", "1e1_0",
                           " 12\t", "\u00a012\u3000", "NaN", "inf", "-Infinity", "+nan", "1e400", "1e-400",
                           "\u0661\u0662",     // Arabic-Indic digits
                           "\uff11\uff12.5"};  // full-width digits
  for (const char* s : numeric) EXPECT_TRUE(_is_number(s)) << s;
  // The literals are split after \x1c and \xbf because a hex escape takes in every hex digit that
  // follows it.
  const char* text[] = {"", "   ", ".", "-", "1e", "e5", "1__000", "_1", "1_", "1_.5", "1._5", "1_e5", "0x1A",
                        "1,000", "1 000", "12abc", "infinit", "nan(1)", "12\x1c", "\x1c" "12", "+-1", "1e+",
                        "\xef\xbb\xbf" "12", "\xff"};
  for (const char* s : text) EXPECT_FALSE(_is_number(s)) << s;
  // The explicit length 2 keeps the NUL in the string; without it the text would end at "1", which
  // is numeric.
  EXPECT_FALSE(_is_number(std::string("1\0", 2)));
}

class SniffHeader : public ::testing::Test {
 protected:
  std::optional<std::vector<std::string>> sniff(const std::string& content, const std::string& delim = ",") {
    base::TempFile f(base::temp_dir(), ".csv");
    f.write(content);
    // Closed before sniffing, which opens the path by itself and must find the whole content
    // there.
    f.close();
    return _sniff_header(f.path(), delim);
  }
  using Labels = std::vector<std::string>;
};

TEST_F(SniffHeader, LabelsComeBackTrimmedWhateverTheLineEnds) {
  EXPECT_EQ(sniff("region,amount\nnorth,1\n"), (Labels{"region", "amount"}));
  EXPECT_EQ(sniff("region,amount\r\nnorth,1\r\n"), (Labels{"region", "amount"}));
  EXPECT_EQ(sniff("region,amount\rnorth,1\r"), (Labels{"region", "amount"}));
  EXPECT_EQ(sniff("region, amount \t\n\n"), (Labels{"region", "amount"}));  // blank second line is enough
  EXPECT_EQ(sniff("a\tb\n1\t2\n", "\t"), (Labels{"a", "b"}));
  EXPECT_EQ(sniff("a::b\n1::2\n", "::"), (Labels{"a", "b"}));
  EXPECT_EQ(sniff("\"x\",\"1\"\n1,2\n"), (Labels{"\"x\"", "\"1\""}));       // quotes kept, a quoted number is a label
  // With the BOM attached, the first field is no longer numeric text, so it passes as a label.
  EXPECT_EQ(sniff("\xef\xbb\xbf" "1,b\n1,2\n"), (Labels{"\xef\xbb\xbf" "1", "b"}));  // the BOM stays
  EXPECT_EQ(sniff("a\xff,b\n1,2\n"), (Labels{"a\xef\xbf\xbd", "b"}));
  // "1e" lacks exponent digits and "1 000" has an inner space, so both are labels; the second line
  // needs no matching field count.
  EXPECT_EQ(sniff("1e,1 000\nx\n"), (Labels{"1e", "1 000"}));
}

TEST_F(SniffHeader, DataLinesAndShortFilesHaveNoHeader) {
  const char* none[] = {"",                      // empty file
                        "a,b",                   // one line, no end
                        "a,b\n",                 // one line with its end
                        "a,b,\n1,2\n",           // trailing delimiter: an empty field
                        "label\nx\n",            // one field
                        "\nx\n",                 // first line is only a line end
                        "name,2024\nx,1\n",      // a year among labels
                        "a,1_000\n", "a,NaN\nx\n", "a,inf\nx\n", "a, \nx\n"};
  for (const char* c : none) EXPECT_EQ(sniff(c), std::nullopt) << c;
}

TEST_F(SniffHeader, UnreadablePathsAndOverlongLinesGiveNone) {
  EXPECT_EQ(_sniff_header("/nonexistent/x.csv", ","), std::nullopt);
  EXPECT_EQ(_sniff_header(base::temp_dir(), ","), std::nullopt);
  std::string big(kSniffLineLimit + 10, 'a');
  // The comma makes two non-numeric fields, "aaaaa" and the rest, and a second line follows, so
  // only the length can give none.
  big[5] = ',';
  EXPECT_EQ(sniff(big + "\nx\n"), std::nullopt);
  EXPECT_THROW(sniff("a,b\n1\n", ""), base::ValueError);
}

}  // namespace
}  // namespace kz9_page
