// The predicate builders: each syntax gives the predicate its front doors
// mean, and what the engine then answers equals a brute-force filter.
#include "query/predicate.h"

#include <gtest/gtest.h>

#include <cmath>

#include "core/errors.h"
#include "query/predicate_cases.h"
#include "query/type_codes.h"

namespace kz9_query {
namespace {

using kz9::Predicate;

// A predicate as one line: "= v" or "[lo..hi]" with "(" / ")" for strict ends.
std::string show(const Predicate& p) {
  if (p.is_eq) return "= " + p.value.dump();
  return std::string(p.lo_strict ? "(" : "[") + p.lo.dump() + ".." + p.hi.dump() + (p.hi_strict ? ")" : "]");
}

std::string show(const kz9::Predicates& ps) {
  std::string s;
  for (const auto& [c, p] : ps) s += (s.empty() ? "" : " ") + std::to_string(c) + ":" + show(p);
  return s;
}

TEST(PredicateBuilders, TextFiltersTakeEmptyEndsAsOpen) {
  EXPECT_EQ(show(range_from_texts("10", "20")), "[\"10\"..\"20\"]");
  EXPECT_EQ(show(range_from_texts("", " 5 ")), "[null..\" 5 \"]");
  EXPECT_EQ(show(range_from_texts("2024-01-01", "")), "[\"2024-01-01\"..null]");
  EXPECT_EQ(show(eq_from_text("")), "= \"\"");
  EXPECT_THROW(range_from_texts("5", "abc"), base::ValueError);
  EXPECT_EQ(split_filter("a:1:2"), (std::vector<std::string>{"a", "1", "2"}));
  EXPECT_EQ(split_filter("a::"), (std::vector<std::string>{"a", "", ""}));
  EXPECT_EQ(split_filter("a"), (std::vector<std::string>{"a"}));
}

TEST(PredicateBuilders, JsonWhereFormsAndRefusals) {
  auto j = [](const char* text) { return base::Json::parse(text); };
  EXPECT_EQ(show(predicate_from_json(j("[1, null]"))), "[1..null]");
  EXPECT_EQ(show(predicate_from_json(j("[\"a\", \"h\"]"))), "[\"a\"..\"h\"]");
  EXPECT_EQ(show(predicate_from_json(j("[\"=\", \"x\", \"ignored\"]"))), "= \"x\"");
  EXPECT_EQ(show(predicate_from_json(j("[\"=\", 2.5]"))), "= 2.5");
  const std::vector<std::pair<const char*, std::string>> refused = {
      {"[1]", "a predicate is [low, high] or [\"=\", value], not [1]"},
      {"{\"lo\": 1}", "a predicate is [low, high] or [\"=\", value], not {\"lo\":1}"},
      {"[1, 2, 3]", "a predicate is [low, high] or [\"=\", value], not [1,2,3]"},
      {"[true, 5]", "range end true is neither a number nor a text"},
      {"[{}, null]", "range end {} is neither a number nor a text"},
      {"[1, \"zz\"]", "range ends 1 and 'zz' mix a number and a text"},
      {"[\"=\", null]", "equality value null is neither a text, a number nor true/false"},
      {"[\"=\", [1]]", "equality value [1] is neither a text, a number nor true/false"},
      {"[\"1e400\", null]", "range end '1e400' is a number beyond the range of binary64"},
  };
  for (const auto& [text, message] : refused) {
    SCOPED_TRACE(text);
    try {
      predicate_from_json(j(text));
      ADD_FAILURE() << "built";
    } catch (const base::ValueError& e) {
      EXPECT_EQ(std::string(e.what()), message);
    }
  }
}

TEST(PredicateBuilders, SqlComparisonsIntersectPerColumn) {
  using J = base::Json;
  struct Case {
    std::vector<Comparison> in;
    const char* want;
  };
  const std::vector<Case> cases = {
      {{{0, ">", J(5)}}, "0:(5..null]"},
      {{{0, ">=", J(5)}, {0, "<", J(10)}}, "0:[5..10)"},
      {{{0, ">", J(3)}, {0, ">", J(8)}}, "0:(8..null]"},
      {{{0, ">", J(8)}, {0, ">=", J(3)}}, "0:(8..null]"},
      {{{0, ">=", J(5)}, {0, ">", J(5.0)}}, "0:(5..null]"},   // at a tie the strict end wins
      {{{0, "<", J(5.5)}, {0, "<=", J(5)}}, "0:[null..5]"},
      {{{0, "=", J(7)}}, "0:[7..7]"},                          // a number: both ends
      {{{0, "=", J(1)}, {0, "=", J(2)}}, "0:[2..1]"},          // admits nothing
      {{{1, "=", J("bob")}}, "1:= \"bob\""},                    // a text alone: equality
      {{{1, "=", J("bob")}, {1, "<", J("c")}}, "1:[\"bob\"..\"bob\"]"},
      {{{1, ">=", J("m")}, {1, ">=", J("c")}}, "1:[\"m\"..null]"},
      {{{1, ">", J("5")}, {1, "<", J(9)}}, "1:(\"5\"..9)"},   // a text that spells a number is a number
      {{{2, "<", J(3)}, {0, ">", J(1)}, {2, ">", J(0)}}, "2:(0..3) 0:(1..null]"},
      {{}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(show(predicates_from_sql(c.in)), c.want);
  }
  EXPECT_THROW(predicates_from_sql({{0, "=", J(5)}, {0, ">=", J("a")}}), base::ValueError);
  EXPECT_THROW(predicates_from_sql({{0, "<>", J(5)}}), base::ValueError);
  EXPECT_THROW(predicates_from_sql({{0, ">", J(std::nan(""))}}), base::ValueError);
  EXPECT_THROW(predicates_from_sql({{0, ">", J(nullptr)}}), base::ValueError);
}

// What each builder produces, run through the engine's rules, keeps the
// rows a brute-force filter keeps.
TEST(PredicateBuilders, BuiltPredicatesAnswerLikeBruteForce) {
  using J = base::Json;
  const testing::Rows rows = testing::case_rows();
  const std::vector<uint8_t> types = testing::case_coltypes();
  const std::vector<kz9::Predicates> built = {
      {{0, range_from_texts("7", "")}},
      {{1, range_from_texts("", "2.5")}},
      {{2, range_from_texts("b", "gamma")}},
      {{2, eq_from_text("a,b")}},
      {{0, predicate_from_json(J::parse("[\"3\", 12.5]"))}},
      {{2, predicate_from_json(J::parse("[\"alpha\", \"beta\"]"))}},
      predicates_from_sql({{1, ">", J(2.5)}, {1, "<=", J(7.25)}}),
      predicates_from_sql({{0, ">", J(9)}, {0, "<", J(20)}, {3, ">=", J(0)}}),
      predicates_from_sql({{2, ">", J("alpha")}, {2, "<", J("gamma")}}),
  };
  for (const auto& where : built) {
    SCOPED_TRACE(show(where));
    testing::Rows want = testing::brute_force(rows, types, where, std::nullopt);
    testing::Rows got;
    const NormPredicates norm = norm_predicates(where, types);
    for (const auto& row : rows) {
      bool ok = true;
      for (const auto& [c, p] : norm) ok = ok && cell_matches(p, row[c], "test");
      if (ok) got.push_back(row);
    }
    EXPECT_EQ(got, want);
    EXPECT_FALSE(want.empty());
  }
}

}  // namespace
}  // namespace kz9_query
