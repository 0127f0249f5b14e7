// The SQL subset: tokens, the grammar's results and every refusal with its
// exact text and the pushdown merge.
#include "services/kz9_cloud/sql.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace kz9_cloud {
namespace {

// Turns a refusal into its message so that the tables below can compare texts. A statement that
// parses gives "<accepted>", which equals no expected message, so a refusal that goes missing
// fails its row. An exception of another type is not caught here and fails the test.
std::string refusal(const std::string& sql) {
  try {
    parse_sql(sql);
  } catch (const SqlError& e) {
    return e.what();
  }
  return "<accepted>";
}

// Positions in the messages start at 0 and count from the first character that is not white space:
// in "  SELEC * FROM t #" the "#" is the 18th character, and 17 less the two leading spaces gives
// 15. They count code points, not bytes: the two-byte letter in the row with "'' #" moves the
// stray apostrophe to 29, where bytes would give 30.
TEST(SqlGrammar, RefusesWithTheExactReason) {
  // The whole text is split into tokens before the grammar looks at it, so a bad character wins
  // over a bad keyword: the SELEC row complains of "#". Longest operators go first, so "<=>" is
  // "<=" followed by ">", and the latter is reported where a literal was due. "5abc" splits into 5
  // and abc, which leaves abc as a trailing token. "a <>" is refused at the operator, before the
  // absent literal is noticed.
  const std::pair<const char*, const char*> cases[] = {
      {"", "query must start with SELECT"},
      {" \t\n ", "query must start with SELECT"},
      {";;;", "query must start with SELECT"},
      {"SELECT * FROM t ; ;", "unexpected character at 16: ';'"},
      {"  SELEC * FROM t #", "unexpected character at 15: '#'"},
      {"SELECT * FROM t WHERE a = 'x", "unexpected character at 26: \"'\""},
      {"SELECT * FROM \"\"", "unexpected character at 14: '\"'"},
      {"SELECT * FROM ``", "unexpected character at 14: '`'"},
      {"SELECT * FROM t WHERE a = 5.", "unexpected character at 27: '.'"},
      {"SELECT * FROM t WHERE a = '\xc3\xa9'' #", "unexpected character at 29: \"'\""},
      {"\"select\" * FROM t", "query must start with SELECT"},
      {"SELECT a, FROM t", "expected FROM"},
      {"SELECT *, a FROM t", "expected FROM"},
      {"SELECT COUNT(*) FROM t", "expected FROM"},
      {"SELECT 'a' FROM t", "expected a column name in the SELECT list"},
      {"SELECT", "expected a column name in the SELECT list"},
      {"SELECT a FROM 'file.csv'", "expected an object name after FROM"},
      {"SELECT a FROM", "expected an object name after FROM"},
      {"SELECT * FROM t WHERE a = b", "expected a literal, got 'b'"},
      {"SELECT * FROM t WHERE a =", "expected a literal, got None"},
      {"SELECT * FROM t WHERE a != 1", "the <> / != operator is not supported in v1"},
      {"SELECT * FROM t WHERE a <>", "the <> / != operator is not supported in v1"},
      {"SELECT * FROM t WHERE a = 1 OR b = 2", "unexpected trailing tokens near 'OR'"},
      {"SELECT * FROM t WHERE (a = 1)", "expected a column name in WHERE"},
      {"SELECT * FROM t WHERE a IN (1)", "expected an operator after 'a'"},
      {"SELECT * FROM t WHERE NOT a = 1", "expected an operator after 'NOT'"},
      {"SELECT * FROM t WHERE a BETWEEN x AND 2", "expected a literal, got 'x'"},
      {"SELECT * FROM t WHERE a BETWEEN 1 2", "BETWEEN requires AND"},
      {"SELECT * FROM t WHERE a BETWEEN 1 AND", "expected a literal, got None"},
      {"SELECT * FROM t WHERE a = 1 AND", "expected a column name in WHERE"},
      {"SELECT * FROM t WHERE", "expected a column name in WHERE"},
      {"SELECT * FROM t WHERE a", "expected an operator after 'a'"},
      {"SELECT * FROM t WHERE a <=> 5", "expected a literal, got '>'"},
      {"SELECT * FROM t WHERE a == 5", "expected a literal, got '='"},
      {"SELECT * FROM t WHERE a = 5abc", "unexpected trailing tokens near 'abc'"},
      {"SELECT * FROM t WHERE a = 'x' 'y'", "unexpected trailing tokens near \"'y'\""},
      {"SELECT * FROM t WHERE \"it's\" 5", "expected an operator after \"it's\""},
      {"SELECT * FROM t LIMIT 1.5", "LIMIT requires an integer"},
      {"SELECT * FROM t LIMIT '5'", "LIMIT requires an integer"},
      {"SELECT * FROM t LIMIT", "LIMIT requires an integer"},
      {"SELECT * FROM t LIMIT 5 6", "unexpected trailing tokens near '6'"},
      {"SELECT * FROM t WHERE a = '\t'\x01", "unexpected character at 29: '\\x01'"},
      {"SELECT * FROM t\xe2\x80\xa8#", "unexpected character at 16: '#'"},
  };
  // EXPECT keeps the loop going after a mismatch, and the statement is printed because many rows
  // share one message.
  for (const auto& [sql, msg] : cases) EXPECT_EQ(refusal(sql), msg) << sql;
}

// Keywords match in any case and stay usable as names where a name is due, as in "SELECT from FROM
// t WHERE limit = 1.50". BETWEEN leaves no trace in the result: it becomes a ">=" and a "<="
// condition in the order written, even when, as with 5 AND 1, no value can satisfy both.
TEST(SqlGrammar, ParsesKeysSelectListsConditionsAndLimits) {
  using V = SqlValue;
  struct Case {
    const char* sql;
    // The expected alternative of each value matters as much as its number: equality of variants
    // compares the alternative held first, so int64_t 5 and double 5.0 are different results here.
    ParsedQuery want;
  };
  // The parser passes a negative LIMIT on as it is, so callers get -3 and must deal with it. A
  // LIMIT past 64 bits becomes the largest int64_t, while a compared value of the same length
  // keeps its digits, since clamping it would change which rows match.
  const Case cases[] = {
      {"SELECT * FROM t;;", {"t", std::nullopt, {}, std::nullopt}},
      {"select * from T", {"T", std::nullopt, {}, std::nullopt}},
      {"SELECT * FROM where", {"where", std::nullopt, {}, std::nullopt}},
      {"SELECT from FROM t WHERE limit = 1.50 LIMIT 2",
       {"t", std::vector<std::string>{"from"}, {{"limit", "=", V(1.5)}}, 2}},
      {"SELECT a FROM \"my data.csv\"", {"my data.csv", std::vector<std::string>{"a"}, {}, std::nullopt}},
      {"SELECT a,b FROM logs/app-01.csv", {"logs/app-01.csv", std::vector<std::string>{"a", "b"}, {}, std::nullopt}},
      {"SELECT * FROM t WHERE a BETWEEN 5 AND 1 AND c >= 'it''s' LIMIT 10",
       {"t", std::nullopt, {{"a", ">=", V(int64_t{5})}, {"a", "<=", V(int64_t{1})}, {"c", ">=", V("it's")}}, 10}},
      {"SELECT * FROM t WHERE a-1 = 2", {"t", std::nullopt, {{"a-1", "=", V(int64_t{2})}}, std::nullopt}},
      {"SELECT * FROM t WHERE x>-1", {"t", std::nullopt, {{"x", ">", V(int64_t{-1})}}, std::nullopt}},
      {"SELECT * FROM t WHERE a = -0 AND b = ''",
       {"t", std::nullopt, {{"a", "=", V(int64_t{0})}, {"b", "=", V("")}}, std::nullopt}},
      {"SELECT * FROM t LIMIT 0", {"t", std::nullopt, {}, 0}},
      {"SELECT * FROM t LIMIT -3", {"t", std::nullopt, {}, -3}},
      {"SELECT * FROM t LIMIT 007", {"t", std::nullopt, {}, 7}},
      {"SELECT `a b` FROM t WHERE `x` <= 'q'", {"t", std::vector<std::string>{"a b"}, {{"x", "<=", V("q")}}, std::nullopt}},
      // Digits of any script count with their value; U+3000 is white space.
      {"SELECT * FROM t\xe3\x80\x80WHERE a = \xd9\xa3\xd9\xa2", {"t", std::nullopt, {{"a", "=", V(int64_t{32})}}, std::nullopt}},
      // Beyond 64 bits and past a double's digits a compared value keeps its
      // text; LIMIT clamps.
      {"SELECT * FROM t WHERE a > 99999999999999999999 LIMIT 99999999999999999999",
       {"t", std::nullopt, {{"a", ">", V(SqlNumber{"99999999999999999999"})}}, std::numeric_limits<int64_t>::max()}},
      {"SELECT * FROM t WHERE a BETWEEN 1000 AND 0.25 AND b < 0.10000000000000000001",
       {"t",
        std::nullopt,
        {{"a", ">=", V(int64_t{1000})}, {"a", "<=", V(0.25)}, {"b", "<", V(SqlNumber{"0.10000000000000000001"})}},
        std::nullopt}},
      {"SELECT * FROM t WHERE a = 1.5e", {"t", std::nullopt, {}, std::nullopt}},  // refused below
  };
  for (const auto& c : cases) {
    // This row is checked through refusal, because parse_sql throws on it and the exception would
    // end the test before any later row. The number has no exponent form: "1.5e" gives the number
    // 1.5 and then the name e, which trails.
    if (std::string(c.sql) == "SELECT * FROM t WHERE a = 1.5e") {
      EXPECT_EQ(refusal(c.sql), "unexpected trailing tokens near 'e'");
      continue;
    }
    EXPECT_EQ(parse_sql(c.sql), c.want) << c.sql;
  }
}

TEST(SqlTokens, SplitWithoutSeparatorsAndKeepExactTexts) {
  // Nothing separates these tokens in the input, so each must end where its own pattern ends. The
  // minus belongs to the number, and the quotes stay in val for _literal and _unquote_ident to
  // remove later.
  std::vector<Token> want = {{"ident", "x"}, {"op", ">="}, {"num", "-1"}, {"punc", ","},
                             {"str", "'a''b'"}, {"ident", "\"q r\""}};
  EXPECT_EQ(_tokenize("x>=-1,'a''b'\"q r\""), want);
  // One pair of double or back quotes is taken off; a bare name comes back unchanged.
  EXPECT_EQ(_unquote_ident("\"q r\""), "q r");
  EXPECT_EQ(_unquote_ident("`x`"), "x");
  EXPECT_EQ(_unquote_ident("plain"), "plain");
  // An unterminated literal that swallowed a doubled quote ends at it.
  std::vector<Token> cut = {{"str", "'a''b'"}};
  // The longest complete literal is 'a''b', characters 0 to 5. The apostrophe at 6 then opens a
  // literal with no end, so that is the position reported, not 0 where the text began.
  try {
    _tokenize("'a''b''c");
    FAIL();
  } catch (const SqlError& e) {
    EXPECT_STREQ(e.what(), "unexpected character at 6: \"'\"");
  }
}

// The merge keeps one numeric range per column, taking the highest lower end and the lowest upper
// end, so contradictions need no special case: x = 1 and x = 2 give [2,1], which holds nothing.
// Predicates follow the order in which columns first appear, hence y before x in the row that
// starts with y.
TEST(SqlPushdown, MergesConditionsIntoRangesAndEqualities) {
  // Any name but x and y resolves to 2, which is where the "s" rows get their column number.
  auto resolve = [](const std::string& c) -> int64_t { return c == "x" ? 0 : c == "y" ? 1 : 2; };
  using V = SqlValue;
  // Writes the predicates in the order returned, so the expected strings also fix that order. An
  // open end prints as null with a square bracket.
  auto dump = [](const kz9::Predicates& p) {
    std::string s;
    for (const auto& [i, pr] : p) {
      s += std::to_string(i) + ":";
      // "(" / ")" mark a strict end, "[" / "]" an inclusive one.
      s += pr.is_eq ? "(=," + pr.value.dump() + ")"
                    : std::string(pr.lo_strict ? "(" : "[") + pr.lo.dump() + "," + pr.hi.dump() + (pr.hi_strict ? ")" : "]");
      s += " ";
    }
    return s;
  };
  struct Case {
    std::vector<Condition> conds;
    const char* want;
  };
  // A numeric "=" becomes a closed range such as [7,7], while a text "=" stays an equality beside
  // the column's ranges. When two bounds are equal the first one stays: ">= 5" and then ">= 5.0"
  // prints 5. Text equalities are not merged, so bob and al both remain and together match no row.
  const Case cases[] = {
      {{{"x", ">", V(int64_t{5})}}, "0:(5,null] "},
      {{{"x", ">=", V(int64_t{5})}}, "0:[5,null] "},
      {{{"x", ">=", V(int64_t{5})}, {"x", "<", V(int64_t{10})}}, "0:[5,10) "},
      {{{"x", "=", V(int64_t{7})}}, "0:[7,7] "},
      {{{"x", ">=", V(int64_t{5})}, {"x", "<=", V(int64_t{5})}}, "0:[5,5] "},
      {{{"x", ">", V(int64_t{5})}, {"x", "<", V(int64_t{5})}}, "0:(5,5) "},
      {{{"x", ">", V(int64_t{3})}, {"x", ">", V(int64_t{8})}}, "0:(8,null] "},
      {{{"x", ">", V(int64_t{8})}, {"x", ">", V(int64_t{3})}}, "0:(8,null] "},
      {{{"x", ">=", V(int64_t{5})}, {"x", ">=", V(5.0)}}, "0:[5,null] "},
      {{{"x", "=", V(int64_t{1})}, {"x", "=", V(int64_t{2})}}, "0:[2,1] "},
      {{{"x", ">=", V(int64_t{5})}, {"x", "=", V(int64_t{3})}}, "0:[5,3] "},
      {{{"x", ">=", V(int64_t{5})}, {"x", "<=", V(int64_t{1})}}, "0:[5,1] "},
      {{{"s", ">=", V("m")}, {"s", ">=", V("c")}}, "2:[\"m\",null] "},
      {{{"s", "=", V("bob")}}, "2:(=,\"bob\") "},
      {{{"s", "=", V("bob")}, {"s", "=", V("al")}}, "2:(=,\"bob\") 2:(=,\"al\") "},  // both hold: none
      {{{"s", "=", V("bob")}, {"s", "<", V("c")}}, "2:[null,\"c\") 2:(=,\"bob\") "},
      // Numbers and texts on one column: each intersected, all hold.
      {{{"x", "=", V(int64_t{5})}, {"x", ">=", V("a")}}, "0:[5,5] 0:[\"a\",null] "},
      {{{"y", "<", V(int64_t{3})}, {"x", ">", V(int64_t{1})}, {"y", ">", V(int64_t{0})}}, "1:(0,3) 0:(1,null] "},
      {{{"x", "<", V(5.5)}, {"x", "<", V(int64_t{5})}}, "0:[null,5) "},
      {{{"x", "=", V(int64_t{5})}, {"x", "=", V(5.0)}}, "0:[5,5] "},
      {{}, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(dump(_compile_pushdown(c.conds, resolve)), c.want);
  // A failing resolve stops the merge at once.
  int calls = 0;
  auto failing = [&](const std::string& c) -> int64_t {
    ++calls;
    if (c == "bad") throw SqlError("unknown column 'bad'");
    return 0;
  };
  // The bad column is second of three. The count of 2 below shows that its error left at once and
  // that the third condition was not resolved.
  EXPECT_THROW(_compile_pushdown({{"x", ">", V(int64_t{1})}, {"bad", ">", V(int64_t{1})}, {"x", "<", V(int64_t{3})}},
                                 failing),
               SqlError);
  EXPECT_EQ(calls, 2);
}

}  // namespace
}  // namespace kz9_cloud
