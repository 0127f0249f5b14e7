/*
 * Tests the compact JSON writer and leaf decoder, the rule table and the line recognizer. The
 * writer tests pin exact output text, and the recognizer tests reuse much of the same number and
 * escape forms, since a line is accepted only when it is already in the writer's form. The nesting
 * tests use depths at which recursion per level would risk exhausting the native stack.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "codecs/ndjson_derive/compact_json.h"
#include "codecs/ndjson_derive/line_recognizer.h"
#include "codecs/ndjson_derive/rules.h"
#include "core/errors.h"

namespace ndjson_derive_codec {
namespace {

using V = JsonValue;

// append_float_text appends, so each call starts from an empty buffer.
std::string float_text(double d) {
  Bytes out;
  append_float_text(out, d);
  return out;
}

TEST(CompactJson, FloatTextFollowsPositionalAndExponentRanges) {
  const double inf = std::numeric_limits<double>::infinity();
  // The pairs 1e15 and 1e16, and 1e-4 and 1e-5, sit on either side of the switch between
  // positional and exponent form. Doubles near 1234567890123456.7 are 0.25 apart, so that literal
  // is stored as ...456.75 and its expected text ends in .8. 5e-324 and 1.7976931348623157e+308
  // are the smallest and largest positive doubles.
  const std::pair<double, const char*> cases[] = {
      {1.0, "1.0"},           {100.0, "100.0"},     {1e15, "1000000000000000.0"},
      {1e16, "1e+16"},        {1e-5, "1e-05"},      {1e-4, "0.0001"},
      {0.00123, "0.00123"},   {123.45, "123.45"},   {0.1, "0.1"},
      {-0.0, "-0.0"},         {0.0, "0.0"},         {1.5e-7, "1.5e-07"},
      {2.5e100, "2.5e+100"},  {-1.5, "-1.5"},       {5e-324, "5e-324"},
      {1.7976931348623157e308, "1.7976931348623157e+308"},
      {123456789012345.6, "123456789012345.6"},    {1234567890123456.7, "1234567890123456.8"},
      {inf, "Infinity"},      {-inf, "-Infinity"},  {std::nan(""), "NaN"},
  };
  for (const auto& [d, text] : cases) EXPECT_EQ(float_text(d), text) << text;
}

TEST(CompactJson, StringEscapesOnlyWhatTheTableLists) {
  // The control-character case passes an explicit length of 3, because a plain C string would end
  // at its leading NUL.
  const std::pair<Bytes, const char*> cases[] = {
      {"", "\"\""},
      {"a\"b", "\"a\\\"b\""},
      {"\\", "\"\\\\\""},
      {"\n\r\t\b\f", "\"\\n\\r\\t\\b\\f\""},
      {Bytes("\x00\x1f\x01", 3), "\"\\u0000\\u001f\\u0001\""},
      {"/\x7f\xe9", "\"/\x7f\xe9\""},
  };
  for (const auto& [s, text] : cases) EXPECT_EQ(cdump(V::string(s)), text);
}

TEST(CompactJson, CdumpWritesContainersCompactly) {
  // Covers what scalars alone do not: commas between siblings, empty containers inside others, and
  // a key that itself needs escaping. The integer "-0" must come out as 0, and the 30-digit one
  // must keep every digit.
  V v = V::object({{"a", V::array({V::integer("1"), V::integer("-0"), V::integer("123456789012345678901234567890")})},
                   {"e", V::object({})},
                   {"f", V::array({})},
                   {"g", V::array({V::null(), V::boolean(true), V::boolean(false), V::floating(2.0)})},
                   {"k\"", V::string("v")}});
  EXPECT_EQ(cdump(v), "{\"a\":[1,0,123456789012345678901234567890],\"e\":{},\"f\":[],"
                      "\"g\":[null,true,false,2.0],\"k\\\"\":\"v\"}");
  EXPECT_EQ(cdump(V::object({})), "{}");
  EXPECT_EQ(cdump(V::array({})), "[]");
}

// Builds the value from the inside out, moving the old value into a new outer array each time, so
// construction needs no recursion either.
TEST(CompactJson, CdumpHandlesDeepNestingWithoutRecursion) {
  V v = V::array({});
  for (int i = 0; i < 100000; ++i) {
    V outer = V::array({});
    outer.items.push_back(std::move(v));
    v = std::move(outer);
  }
  Bytes t = cdump(v);
  // 100000 wrappers around one empty array make 100001 arrays of two brackets each, with no
  // commas.
  EXPECT_EQ(t.size(), 2u * 100001);
  // Tear down iteratively as well (the value's destructor would recurse).
  while (!v.items.empty()) {
    // The child is moved out first because v owns it; assigning over v then releases only an
    // emptied shell.
    V inner = std::move(v.items[0]);
    v = std::move(inner);
  }
}

// Text that does not start with a quote comes back unchanged, even when empty, while a quoted
// literal loses its quotes and has its escapes resolved.
TEST(CompactJson, LeafContent) {
  EXPECT_EQ(leaf_content("null"), "null");
  EXPECT_EQ(leaf_content("true"), "true");
  EXPECT_EQ(leaf_content("-0.5"), "-0.5");
  EXPECT_EQ(leaf_content(""), "");
  EXPECT_EQ(leaf_content("\"\""), "");
  EXPECT_EQ(leaf_content("\"a\\nb\""), "a\nb");
  EXPECT_EQ(leaf_content("\"a\\\"b\""), "a\"b");
  EXPECT_EQ(leaf_content("\"\\u00E9\\/\\t\""), "\xe9/\t");
  // In order: no closing quote, data after the closing quote, an unknown escape, too few hex
  // digits, and a raw control byte.
  for (const char* bad : {"\"abc", "\"a\"b\"", "\"\\x\"", "\"\\u12\"", "\"a\x01\""})
    EXPECT_THROW(leaf_content(bad), base::ValueError) << bad;
  // A well-formed escape above U+00FF raises the encoding error, not ValueError.
  EXPECT_THROW(leaf_content("\"\\u1234\""), base::UnicodeEncodeError);
}

TEST(RuleTable, IndexesTargetsOnly) {
  EXPECT_EQ(RULE_BY_PATH.size(), 15u);
  EXPECT_EQ(RULE_BY_PATH.at("/repo/url"), 0);
  EXPECT_EQ(RULE_BY_PATH.at("/payload/commits/*/url"), 6);
  EXPECT_EQ(RULE_BY_PATH.at("/payload/pull_request/_links/statuses/href"), 14);
  EXPECT_EQ(RULE_BY_PATH.count("/repo/name"), 0u);
  for (const Rule& r : RULES) EXPECT_EQ(r.literals.size(), r.sources.size() + 1) << r.target;
}

// Lines that must re-dump to themselves exactly, and lines that must not.
TEST(LineRecognizer, AcceptsExactlyTheCompactForm) {
  // Key order is free, and a key may recur in different objects; only a repeat within one object
  // is refused. Raw UTF-8 bytes pass as themselves.
  const char* structured[] = {
      "{}",
      "{\"a\":1,\"b\":\"x\"}",
      "{\"a\":1.5}",
      "{\"a\":NaN,\"b\":-Infinity,\"c\":Infinity}",
      "{\"a\":1e+16,\"b\":1.5e-07,\"c\":100000.0,\"d\":-0.0}",
      "{\"a\":5e-324,\"b\":1.7976931348623157e+308,\"c\":0.1}",
      "{\"a\":[[],{},[1,[2]]],\"b\":{\"c\":null,\"d\":true,\"e\":false}}",
      "{\"a\":\"caf\xc3\xa9\",\"\xc3\xa9\":\"/\"}",
      "{\"a\":\"\\u0000\\u001f\\\"\\\\\\n\"}",
      "{\"a\":123456789012345678901234567890,\"b\":-7,\"c\":0}",
      "{\"b\":1,\"a\":2}",
      "{\"a\":{\"x\":1},\"b\":{\"x\":1}}",
  };
  // One recognizer serves both lists, so state left behind by one line would show up as a wrong
  // answer on a later one.
  LineRecognizer r;
  for (const char* line : structured) EXPECT_TRUE(r.recognize(line)) << line;
  // Many of these are valid JSON that the writer would spell differently, such as 1.50, 1e5 or an
  // escaped slash, so dumping them again would not restore the line. The others are malformed,
  // repeat a key, overflow a double (1e400) or have a root that is not an object.
  const char* verbatim[] = {
      "",
      " {}",
      "{} ",
      "{}\r",
      "{\"a\": 1}",
      "{\"a\":1 }",
      "{\"a\":1,\"a\":2}",
      "{\"k\":1,\"a\":{\"b\":1,\"b\":1}}",
      "{\"a\":1.50}",
      "{\"a\":1.0e+16}",
      "{\"a\":1E5}",
      "{\"a\":1e5}",
      "{\"a\":1e16}",
      "{\"a\":1e-7}",
      "{\"a\":-0}",
      "{\"a\":01}",
      "{\"a\":1.}",
      "{\"a\":1e400}",
      "{\"a\":\"\\/\"}",
      "{\"a\":\"\\u00e9\"}",
      "{\"a\":\"\\u001F\"}",
      "{\"a\":\"\\u000a\"}",
      "{\"a\":\"\x01\"}",
      "{\"a\":\"x}",
      "{\"a\":1}{}",
      "{\"a\":[1,]}",
      "{,}",
      "{\"a\"}",
      "{\"a\":tru}",
      "{\"a\":-NaN}",
      "[1]",
      "\"s\"",
  };
  for (const char* line : verbatim) EXPECT_FALSE(r.recognize(line)) << line;
}

TEST(LineRecognizer, RepeatedKeyFoundInLargeObject) {
  std::string line = "{";
  // The two lines share k0 to k49 and differ only in the last key, so the rejection can come only
  // from the repeated k17, far from its first use.
  for (int i = 0; i < 50; ++i) line += "\"k" + std::to_string(i) + "\":1,";
  std::string unique = line + "\"z\":1}";
  std::string repeated = line + "\"k17\":1}";
  LineRecognizer r;
  EXPECT_TRUE(r.recognize(unique));
  EXPECT_FALSE(r.recognize(repeated));
}

TEST(LineRecognizer, DeepNestingUsesNoNativeStack) {
  const size_t depth = 2000000;
  std::string line = "{\"a\":" + std::string(depth, '[') + std::string(depth, ']') + "}";
  LineRecognizer r;
  EXPECT_FALSE(r.recognize(line));  // beyond the depth allowance
  // The root object is level 1, so MAX_DEPTH - 1 arrays inside it reach the limit exactly. The
  // line is tried after a rejected one on the same recognizer.
  std::string ok = "{\"a\":" + std::string(MAX_DEPTH - 1, '[') + std::string(MAX_DEPTH - 1, ']') + "}";
  EXPECT_TRUE(r.recognize(ok));
}

}  // namespace
}  // namespace ndjson_derive_codec
