// verify's first-difference line: the window around the first differing
// byte, rendered as byte-string literals.
#include "container/inspect/verify.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(FirstDiff, WindowAroundTheFirstDifference) {
  std::string a(200, 'a'), b = a;
  for (size_t i = 0; i < a.size(); ++i) a[i] = b[i] = static_cast<char>('0' + i % 10);
  b[100] = 'X';
  b[150] = 'Y';  // only the first difference is shown
  struct Case {
    std::string expected, actual;
    std::optional<std::string> line;
  };
  const Case cases[] = {
      {"abc", "abX", "  first diff @ 2: b'abc' vs b'abX'"},
      {a, b, "  first diff @ 100: b'" + a.substr(70, 60) + "' vs b'" + b.substr(70, 60) + "'"},
      {a.substr(0, 110), b.substr(0, 105), "  first diff @ 100: b'" + a.substr(70, 40) + "' vs b'" + b.substr(70, 35) + "'"},
      {"it's\n", "it'x\n", "  first diff @ 3: b\"it's\\n\" vs b\"it'x\\n\""},
      {"\xff\t", "\xfe\t", "  first diff @ 0: b'\\xff\\t' vs b'\\xfe\\t'"},
      {"abc", "ab", std::nullopt},  // a prefix: no differing position
      {"", "x", std::nullopt},
      {"same", "same", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(kz9::first_diff_line(c.expected, c.actual), c.line) << c.expected;
}

}  // namespace
