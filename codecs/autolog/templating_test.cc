/*
 * Checks the pair templatize and fill. templatize swaps each whitespace-separated token that holds
 * a digit for one MARK byte and returns those tokens in order; fill puts them back at the marks.
 * One table pins the split and, where possible, the way back, a second feeds fill with mismatched
 * marks and tokens, and a generated sweep checks the round trip over arbitrary bytes.
 */
#include "codecs/autolog/templating.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace autolog_codec {
namespace {

using std::string;
using Vars = std::vector<string>;

const string M(1, MARK);

struct TemplCase {
  const char* name;
  string line;
  string tmpl;
  Vars vars;
};

TEST(LogTemplating, SplitsDigitTokensIntoVariables) {
  const std::vector<TemplCase> cases = {
      {"empty line", "", "", {}},
      {"only spaces", "   ", "   ", {}},
      {"no digits", "abc - def", "abc - def", {}},
      {"leading tab trailing cr", "\tid 7\r", "\tid " + M + "\r", {"7"}},
      {"digits inside letters", "user id42x left", "user " + M + " left", {"id42x"}},
      {"pid and time are whole tokens", "10:00:01 sshd[2041]: ok", M + " " + M + " ok", {"10:00:01", "sshd[2041]:"}},
      {"superscript two is a digit", "x\xb2 y", M + " y", {"x\xb2"}},
      {"superscript one and three", "\xb9 \xb3", M + " " + M, {"\xb9", "\xb3"}},
      {"fraction one half is not", "\xbd pid7", "\xbd " + M, {"pid7"}},
      {"separators 1c-1f 85 a0 split tokens", "a1\x1c" "b2\x1d" "c\x1e" "3\x1f" "4\x85" "5\xa0" "6",
       M + "\x1c" + M + "\x1d" "c\x1e" + M + "\x1f" + M + "\x85" + M + "\xa0" + M, {"a1", "b2", "3", "4", "5", "6"}},
      {"runs of mixed whitespace kept", "a \t\v\f 1  b", "a \t\v\f " + M + "  b", {"1"}},
      {"nul inside text piece stays", string("a\0b 1", 5), string("a\0b ", 4) + M, {"1"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [tmpl, vars] = templatize(c.line);
    EXPECT_EQ(tmpl, c.tmpl);
    EXPECT_EQ(vars, c.vars);
    // A MARK byte already in the line would look like a slot to fill, so the way back is only
    // checked for lines without one.
    if (c.line.find(MARK) == string::npos) {
      EXPECT_EQ(fill(tmpl, vars), c.line);
    }
  }
}

TEST(LogTemplating, FillPairsMarksWithTokens) {
  struct Case {
    const char* name;
    string tmpl;
    Vars vars;
    string want;
  };
  // In the last case the NUL from the text takes the token "1", and the real mark after "b " then
  // finds none left, so the output ends there.
  const std::vector<Case> cases = {
      {"no marks ignores tokens", "plain", {"1", "2"}, "plain"},
      {"empty template", "", {}, ""},
      {"fewer tokens stop at first unfilled mark", "a" + M + "b" + M + "c", {"1"}, "a1b"},
      {"surplus tokens ignored", "a" + M + "b", {"1", "2"}, "a1b"},
      {"no tokens at all", "a" + M + "b", {}, "a"},
      {"line with nul rebuilt differently", string("a\0b ", 4) + M, {"1"}, "a1b "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(fill(c.tmpl, c.vars), c.want);
  }
}

TEST(LogTemplating, EveryNulFreeLineRebuildsExactly) {
  // Every byte but NUL and LF, in runs that mix all token classes.
  uint32_t seed = 12345;
  for (int n = 0; n < 2000; ++n) {
    string line;
    size_t len = n % 60;
    for (size_t i = 0; i < len; ++i) {
      // The fixed seed and wrapping 32-bit arithmetic give the same lines on each run, so a
      // reported n can be replayed.
      seed = seed * 1103515245u + 12345u;
      unsigned char c = static_cast<unsigned char>(seed >> 16);
      // NUL would be read as a mark by fill.
      if (c == 0 || c == '\n') c = ' ';
      line.push_back(static_cast<char>(c));
    }
    auto [tmpl, vars] = templatize(line);
    ASSERT_EQ(fill(tmpl, vars), line) << n;
    for (const auto& v : vars) {
      ASSERT_FALSE(v.empty());
      for (unsigned char c : v) ASSERT_FALSE(is_log_space(c));
    }
  }
}

}  // namespace
}  // namespace autolog_codec
