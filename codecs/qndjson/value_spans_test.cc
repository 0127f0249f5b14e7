/*
 * Runs the scanner over short hand-written inputs and compares its exact cuts. The split cases
 * share one table and one loop, which checks the segment count and the reassembly of every line as
 * well as the values. Raw spans get a test of their own because split_line clamps them, so an end
 * past the line can't be seen in its views. The key cases are segments of the kind that precede a
 * value, where its name is looked up.
 */
#include "codecs/qndjson/value_spans.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qndjson_codec {
namespace {

// Needs one more segment than values: back() is the piece after the last value, and it exists even
// for an empty line.
std::string joined(const LineSplit& s) {
  std::string out;
  for (size_t i = 0; i < s.values.size(); ++i) out.append(s.segments[i]).append(s.values[i]);
  out.append(s.segments.back());
  return out;
}

std::vector<std::string> strs(const std::vector<BytesView>& v) { return {v.begin(), v.end()}; }

struct SplitCase {
  const char* name;
  std::string line;
  std::vector<std::string> values;
  // A split has at least one segment, so an empty list can't be a real expectation.
  std::vector<std::string> segments;  // empty: not checked
};

TEST(SplitLine, CutsLinesIntoSegmentsAndValuesThatReassemble) {
  // Only a space or tab may stand between a key and its colon here, though KEY_RE accepts more
  // white space: a carriage return turns "a" into a value.
  const std::vector<SplitCase> cases = {
      {"empty_line", "", {}, {""}},
      {"object", R"({"a": 1, "b": "x"})", {"1", "\"x\""}, {"{\"a\": ", ", \"b\": ", "}"}},
      {"space_and_tab_before_colon_keep_a_key", "{\"a\" :\t1}", {"1"}, {"{\"a\" :\t", "}"}},
      {"carriage_return_before_colon_makes_a_value", "{\"a\"\r: 1}", {"\"a\"", "1"}, {}},
      {"array_is_one_value", R"({"tags": ["a", {"b": 1}], "n": -2.5e+3})", {R"(["a", {"b": 1}])", "-2.5e+3"}, {}},
      {"nested_literals", R"({"a": {"b": true, "c": null, "d": false}})", {"true", "null", "false"},
       {R"({"a": {"b": )", R"(, "c": )", R"(, "d": )", "}}"}},
      {"escaped_quote_stays_inside", R"({"a": "x\"y"})", {R"("x\"y")"}, {}},
      {"unterminated_string", R"({"a": "abc)", {R"("abc)"}, {R"({"a": )", ""}},
      {"unterminated_string_ending_in_escape", "{\"a\": \"abc\\", {"\"abc\\"}, {"{\"a\": ", ""}},
      {"unbalanced_array", R"({"a": [1, {"b": 2})", {R"([1, {"b": 2})"}, {R"({"a": )", ""}},
      {"brace_closes_square_bracket", R"({"a": [}})", {"[}"}, {R"({"a": )", "}"}},
      {"bracket_inside_string_not_counted", R"(["]", 1])", {R"(["]", 1])"}, {"", ""}},
      {"lone_minus", "-", {"-"}, {"", ""}},
      {"plus_and_dot_stay_literal", "+5 .5", {"5", "5"}, {"+", " .", ""}},
      {"hex_is_not_a_number", "0x1F", {"0", "1"}, {"", "x", "F"}},
      {"words_inside_words", "nullable True", {"null"}, {"", "able True"}},
      {"touching_strings", R"(["a""b"])", {R"(["a""b"])"}, {"", ""}},
      {"touching_strings_outside_arrays", R"("a""b")", {R"("a")", R"("b")"}, {"", "", ""}},
      {"superscript_two_is_a_number", "x\xB2y", {"\xB2"}, {"x", "y"}},
      {"log_line", "2024-01-01 ERROR x=5", {"2024-01-01", "5"}, {"", " ERROR x=", ""}},
      {"bare_number", "42", {"42"}, {"", ""}},
      {"plain_text", "hello world", {}, {"hello world"}},
      {"high_bytes_in_strings", "{\"k\": \"\xE9\xFF\"}", {"\"\xE9\xFF\""}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The pieces are views into c.line, which outlives them.
    LineSplit s = split_line(c.line);
    EXPECT_EQ(s.segments.size(), s.values.size() + 1);
    EXPECT_EQ(joined(s), c.line);
    EXPECT_EQ(strs(s.values), c.values);
    if (!c.segments.empty()) {
      EXPECT_EQ(strs(s.segments), c.segments);
    }
  }
}

TEST(SplitLine, UnterminatedStringSpanRunsPastTheLine) {
  // The line has 5 bytes; the missing quote is counted at index 5, so the span ends at 6. In the
  // next line the backslash at 4 pairs with index 5, which moves the end to 7.
  EXPECT_EQ(scan_value_spans(R"(x "ab)"), (std::vector<Span>{{2, 6}}));
  EXPECT_EQ(scan_value_spans("x \"a\\"), (std::vector<Span>{{2, 7}}));  // escape pair past the end
}

TEST(BalancedEnd, MatchesBracketsOutsideStrings) {
  // The bracket at 6 closes only the inner array; the one at 10 closes the outer, giving 11.
  EXPECT_EQ(_balanced_end("[1, [2], 3] x", 0), 11u);
  EXPECT_EQ(_balanced_end(R"(["]", "[" ] x)", 0), 11u);
  EXPECT_EQ(_balanced_end("[1, {", 0), 5u);
}

TEST(KeyPattern, FindsTheKeyRightBeforeTheValue) {
  struct Case {
    std::string segment;
    // An empty key is a match and differs from nullopt.
    std::optional<std::string> key;
  };
  const std::vector<Case> cases = {
      {R"({"a": )", "a"},
      {R"({"a": {"b": )", "b"},
      {R"(, "k\"q" : )", R"(k\"q)"},
      {"{\"t\"\t:\t", "t"},
      {"{\"nb\"\xA0:\x85", "nb"},  // latin-1 white space counts
      {R"(, "": )", ""},
      {R"(, "k": 1, )", std::nullopt},
      {"", std::nullopt},
      {R"( ERROR x=)", std::nullopt},
      {R"(, "a\": )", std::nullopt},  // the quote before the colon is escaped
      {R"("x" "k":)", "k"},
      {R"(x"a"b"c":)", "c"},  // each start runs to its first unescaped quote
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.segment);
    auto got = KEY_RE.search(c.segment);
    // Must stop the test on a mismatch, since *c.key below needs a value.
    ASSERT_EQ(got.has_value(), c.key.has_value());
    if (got) {
      EXPECT_EQ(std::string(*got), *c.key);
    }
  }
}

}  // namespace
}  // namespace qndjson_codec
