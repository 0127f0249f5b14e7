// The predicate builders: each syntax gives the predicate its front doors
// mean, and what the engine then answers equals a brute-force filter.
#include "query/predicate.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "core/errors.h"
#include "query/predicate_cases.h"
#include "query/type_codes.h"

namespace kz9_query {
namespace {

using kz9::Predicate;

// A predicate as one line: "= v" or "[lo..hi]" with "(" / ")" for strict ends.
std::string show(const Predicate& p) {
  // Compact JSON keeps a text in quotes and a number bare, so the expected lines tell the end "10"
  // from the end 10, and an open end reads as null.
  auto text = [](const base::Json& j) { return base::compact_json(j); };
  if (p.is_eq) return "= " + text(p.value);
  return std::string(p.lo_strict ? "(" : "[") + text(p.lo) + ".." + text(p.hi) + (p.hi_strict ? ")" : "]");
}

// Entries are joined in list order as column:predicate, so an expected string fixes the order of a
// fold's result as well as its contents. An empty list gives an empty string.
std::string show(const kz9::Predicates& ps) {
  std::string s;
  for (const auto& [c, p] : ps) s += (s.empty() ? "" : " ") + std::to_string(c) + ":" + show(p);
  return s;
}

TEST(PredicateBuilders, TextFiltersTakeEmptyEndsAsOpen) {
  EXPECT_EQ(show(range_from_texts("10", "20")), "[\"10\"..\"20\"]");
  // The blanks around 5 stay in the operand: the builder keeps the text as typed, and white space
  // is disregarded only when the text is read as a number.
  EXPECT_EQ(show(range_from_texts("", " 5 ")), "[null..\" 5 \"]");
  EXPECT_EQ(show(range_from_texts("2024-01-01", "")), "[\"2024-01-01\"..null]");
  // An empty text is an open end in a range but a real value in an equality, where it asks for
  // empty cells.
  EXPECT_EQ(show(eq_from_text("")), "= \"\"");
  // "5" spells a number and "abc" does not, so the two ends have no common order. The refusal
  // comes while the range is built, before any column type is known.
  EXPECT_THROW(range_from_texts("5", "abc"), base::ValueError);
  EXPECT_EQ(split_filter("a:1:2"), (std::vector<std::string>{"a", "1", "2"}));
  // Empty pieces are kept, the last one included, so "a::" still yields the three pieces a caller
  // counts. With trailing pieces dropped, a filter with both ends open would look malformed.
  EXPECT_EQ(split_filter("a::"), (std::vector<std::string>{"a", "", ""}));
  EXPECT_EQ(split_filter("a"), (std::vector<std::string>{"a"}));
}

TEST(PredicateBuilders, JsonWhereFormsAndRefusals) {
  auto j = [](const char* text) { return base::Json::parse(text); };
  EXPECT_EQ(show(predicate_from_json(j("[1, null]"))), "[1..null]");
  EXPECT_EQ(show(predicate_from_json(j("[\"a\", \"h\"]"))), "[\"a\"..\"h\"]");
  EXPECT_EQ(show(predicate_from_json(j("[\"=\", \"x\", \"ignored\"]"))), "= \"x\"");
  EXPECT_EQ(show(predicate_from_json(j("[\"=\", 2.5]"))), "= 2.5");
  // No finite double reaches 1e400, so the end has to stay a text; reading it as a double on the
  // way in would lose the bound.
  EXPECT_EQ(show(predicate_from_json(j("[\"1e400\", null]"))), "[\"1e400\"..null]");  // past binary64: exact
  // Messages are compared whole, so rewording one in the builder means changing it here too. A
  // third item is refused in [1, 2, 3] though it is ignored after "=", and true is not taken for
  // the number 1.
  const std::vector<std::pair<const char*, std::string>> refused = {
      {"[1]", "a predicate is [low, high] or [\"=\", value], not [1]"},
      {"{\"lo\": 1}", "a predicate is [low, high] or [\"=\", value], not {\"lo\":1}"},
      {"[1, 2, 3]", "a predicate is [low, high] or [\"=\", value], not [1,2,3]"},
      {"[true, 5]", "range end true is neither a number nor a text"},
      {"[{}, null]", "range end {} is neither a number nor a text"},
      {"[1, \"zz\"]", "range ends 1 and 'zz' mix a number and a text"},
      {"[\"=\", null]", "equality value null is neither a text, a number nor true/false"},
      {"[\"=\", [1]]", "equality value [1] is neither a text, a number nor true/false"},
      {"[\"1e1000000000000000000000000000000000000\", null]",
       "range end '1e1000000000000000000000000000000000000' is a number whose exponent is out of range"},
  };
  for (const auto& [text, message] : refused) {
    SCOPED_TRACE(text);
    // A plain EXPECT_THROW would not look at the message, hence the explicit try. ADD_FAILURE is
    // reached only when the builder returns without raising.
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
  // The fold takes the greatest low end and the least high end: = 1 and = 2 are [1..1] and [2..2],
  // which meet as [2..1], a range no number lies in. Within a column the numeric range comes
  // first, then the text range, then the equalities, whatever order they were given in; columns
  // keep the order in which they first appear, so column 2 precedes column 0 below.
  const std::vector<Case> cases = {
      {{{0, ">", J(5)}}, "0:(5..null]"},
      {{{0, ">=", J(5)}, {0, "<", J(10)}}, "0:[5..10)"},
      {{{0, ">", J(3)}, {0, ">", J(8)}}, "0:(8..null]"},
      {{{0, ">", J(8)}, {0, ">=", J(3)}}, "0:(8..null]"},
      {{{0, ">=", J(5)}, {0, ">", J(5.0)}}, "0:(5..null]"},   // at a tie the strict end wins
      {{{0, "<", J(5.5)}, {0, "<=", J(5)}}, "0:[null..5]"},
      {{{0, "=", J(7)}}, "0:[7..7]"},                          // a number: both ends
      {{{0, ">", *number_value("18446744073709551617")}, {0, ">", *number_value("18446744073709551616")}},
       "0:(18446744073709551617..null]"},                       // exact past 64 bits
      {{{0, "<=", *number_value("0.10000000000000000001")}, {0, "<=", J(0.1)}}, "0:[null..0.1]"},
      {{{0, "=", J(1)}, {0, "=", J(2)}}, "0:[2..1]"},          // admits nothing
      {{{1, "=", J("bob")}}, "1:= \"bob\""},                    // a text alone: equality
      // Every comparison holds: a text equality beside the column's range,
      // numbers and texts each intersected on their own.
      {{{1, "=", J("bob")}, {1, "<", J("c")}}, "1:[null..\"c\") 1:= \"bob\""},
      {{{1, "=", J("bob")}, {1, "=", J("al")}, {1, "=", J("bob")}}, "1:= \"bob\" 1:= \"al\""},
      {{{0, "=", J(5)}, {0, ">=", J("a")}, {0, "<", J(9)}}, "0:[5..5] 0:[\"a\"..null]"},
      {{{1, ">=", J("m")}, {1, ">=", J("c")}}, "1:[\"m\"..null]"},
      {{{1, ">", J("5")}, {1, "<", J(9)}}, "1:(\"5\"..9)"},   // a text that spells a number is a number
      {{{2, "<", J(3)}, {0, ">", J(1)}, {2, ">", J(0)}}, "2:(0..3) 0:(1..null]"},
      {{}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(show(predicates_from_sql(c.in)), c.want);
  }
  // The operator set is closed: "<>" cannot be said as one range or equality, so it is refused.
  EXPECT_THROW(predicates_from_sql({{0, "<>", J(5)}}), base::ValueError);
  EXPECT_THROW(predicates_from_sql({{0, ">", J(std::nan(""))}}), base::ValueError);
  // In a range null means an open end, so a null operand let through here would turn the
  // comparison into one that admits every number. It must raise instead.
  EXPECT_THROW(predicates_from_sql({{0, ">", J(nullptr)}}), base::ValueError);
}

// Conditions on one column, given by any door, fold into its intersection
// (which the zone maps then test) beside its text equalities.
TEST(PredicateRules, ConditionsOnOneColumnFold) {
  using J = base::Json;
  struct Case {
    kz9::Predicates in;
    const char* want;
  };
  // A lone number equality keeps its form here, while the SQL builder turns it into [7..7]. It
  // becomes a range only when there is something to intersect: = 7 with [8..null] takes low end 8
  // and high end 7. true and "true" stay two entries because their operands differ, though both
  // compare as the same text. Minus infinity lies below every number, so the low end 1 replaces
  // it.
  const std::vector<Case> cases = {
      {{{0, Predicate::range(2, nullptr)}}, "0:[2..null]"},  // alone: as given
      {{{0, Predicate::eq(7)}}, "0:= 7"},
      {{{0, Predicate::range(2, nullptr)}, {0, Predicate::range(nullptr, 2)}}, "0:[2..2]"},
      {{{0, Predicate::range("2", nullptr)}, {1, Predicate::eq("x")}, {0, Predicate::range(nullptr, "9", false, true)}},
       "0:[\"2\"..\"9\") 1:= \"x\""},
      {{{0, Predicate::range(nullptr, nullptr)}, {0, Predicate::range(3, 4, true)}}, "0:(3..4]"},
      {{{0, Predicate::eq(7)}, {0, Predicate::range(8, nullptr)}}, "0:[8..7]"},  // holds on nothing
      {{{0, Predicate::eq(J("x"))}, {0, Predicate::eq(J("y"))}, {0, Predicate::eq(J("x"))}}, "0:= \"x\" 0:= \"y\""},
      {{{0, Predicate::eq(true)}, {0, Predicate::eq("true")}}, "0:= true 0:= \"true\""},
      {{{0, Predicate::range("a", "m")}, {0, Predicate::range("c", nullptr, true)}, {0, Predicate::range(1, 5)}},
       "0:[1..5] 0:(\"c\"..\"m\"]"},
      {{{0, Predicate::range(-std::numeric_limits<double>::infinity(), 5)}, {0, Predicate::range(1, nullptr)}},
       "0:[1..5]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(show(combine_predicates(c.in)), c.want);
  }
  // The first range is well formed; one bad predicate is enough to refuse the whole list.
  EXPECT_THROW(combine_predicates({{0, Predicate::range(1, 2)}, {0, Predicate::range(1, "a")}}), base::ValueError);

  // A block is skipped when the intersection misses it, also where each
  // range alone would keep it; an empty one skips every block.
  struct ZoneCase {
    kz9::Predicates where;
    uint8_t type;
    kz9::ZoneValue zmin, zmax;
    bool skip;
  };
  // In the first case [5..null] and [null..3] each overlap a block of 0 to 9, yet their fold
  // [5..3] is empty and the block goes. With both ends at 3 the fold still admits 3, so the block
  // stays unless one end is strict. The last case folds to [7..8], which lies above the block's
  // maximum of 6.5.
  const std::vector<ZoneCase> zones = {
      {{{0, Predicate::range(5, nullptr)}, {0, Predicate::range(nullptr, 3)}}, T_INT, int64_t{0}, int64_t{9}, true},
      {{{0, Predicate::range(3, nullptr)}, {0, Predicate::range(nullptr, 3)}}, T_INT, int64_t{0}, int64_t{9}, false},
      {{{0, Predicate::range(5, nullptr)}, {0, Predicate::range(nullptr, 3)}}, T_DEC, 0.5, 9.5, true},
      {{{0, Predicate::range(3, nullptr, true)}, {0, Predicate::range(nullptr, 3)}}, T_DEC, 0.5, 9.5, true},
      {{{0, Predicate::range(3, nullptr)}, {0, Predicate::range(nullptr, 3)}}, T_DEC, 0.5, 9.5, false},
      {{{0, Predicate::range(2, 8)}, {0, Predicate::range(7, 20)}}, T_DEC, 0.5, 6.5, true},
  };
  for (const auto& z : zones) {
    SCOPED_TRACE(show(z.where) + " type " + std::to_string(z.type));
    bool skip = false;
    // All entries must hold on a row, so a single entry that excludes the block is enough to skip
    // it. The type list has one element, so the cases may name column 0 only.
    for (const auto& [c, p] : norm_predicates(z.where, {z.type})) skip = skip || zone_excludes(z.zmin, z.zmax, p);
    EXPECT_EQ(skip, z.skip);
  }
}

TEST(PredicateBuilders, NumberValuesHoldTheNumberWritten) {
  // Labels the form number_value chose, which a comparison by value alone would not reveal: kept
  // text, double or integer.
  auto text = [](std::string_view t) {
    std::optional<base::Json> v = number_value(t);
    if (!v) return std::string("none");
    if (auto kept = base::json_number_text(*v)) return "text " + *kept;
    return std::string(v->is_number_float() ? "double " : "int ") + v->dump();
  };
  // 9223372036854775808 is one past the int64 maximum, and its nearest double has the shortest
  // form 9.223372036854776e18, a different number, so the text is kept. 2.50 and 2.5 are the same
  // number, so a double will do. 12e-400 is below the smallest double and is kept too, with its
  // point moved: 1.2e-399. " 5" gives none because this reader, unlike an operand's, takes no
  // white space.
  const std::vector<std::pair<const char*, const char*>> cases = {
      {"42", "int 42"},
      {"-9223372036854775808", "int -9223372036854775808"},
      {"+007", "int 7"},
      {"1e3", "int 1000"},
      {"2.50", "double 2.5"},
      {"1e300", "double 1e+300"},
      {"9223372036854775808", "text 9223372036854775808"},
      {"18446744073709551617", "text 18446744073709551617"},
      {"0.10000000000000000001", "text 0.10000000000000000001"},
      {"-1.5e400", "text -1.5e400"},
      {"-.000000125", "double -1.25e-07"},
      {"12e-400", "text 1.2e-399"},
      {"abc", "none"},
      {" 5", "none"},
      {"1e", "none"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(text(in), want) << in;
}

// Numbers compared at the cell and at the zone map, exactly: the rows a
// predicate keeps, and whether a block whose nearest-double bounds are
// given may be skipped.
TEST(PredicateRules, NumbersCompareExactlyAtCellsAndZoneMaps) {
  using J = base::Json;
  struct CellCase {
    Predicate pred;
    uint8_t type;
    std::vector<const char*> match, miss;
  };
  // This is 2^64 + 1, whose nearest double is 2^64; a comparison through doubles would confuse the
  // two.
  const J big = base::number_text_json("18446744073709551617");
  // On an integer column 2.5 to 7.5 becomes 3 to 7, and strict ends change nothing because neither
  // end is an integer; strict 2 to 7 becomes 3 to 6. An equality with 2.5 leaves no integer. The
  // low end 9223372036854775807.5 would need the integer 2^63, which int64 cannot hold, so it must
  // match nothing rather than wrap round. The cell 1.8446744073709552e19 is 18446744073709552000,
  // not 2^64.
  const std::vector<CellCase> cells = {
      {Predicate::range("18446744073709551616", "18446744073709551616"), T_TEXT,
       {"18446744073709551616", "\"18446744073709551616.0\"", "+018446744073709551616", "1.8446744073709551616e19"},
       {"18446744073709551617", "18446744073709551615", "1.8446744073709552e19"}},
      {Predicate::range(big, nullptr, true), T_TEXT, {"18446744073709551618", "1e20"}, {"18446744073709551617", "abc"}},
      {Predicate::eq(base::number_text_json("0.10000000000000000001")), T_DEC, {"0.100000000000000000010"},
       {"0.1", "0.10000000000000000002"}},
      {Predicate::range(2.5, 7.5), T_INT, {"3", "7"}, {"2", "8"}},
      {Predicate::range(2.5, 7.5, true, true), T_INT, {"3", "7"}, {"2", "8"}},
      {Predicate::range(2, 7, true, true), T_INT, {"3", "6"}, {"2", "7"}},
      {Predicate::range(-0.5, 0.5), T_INT, {"0"}, {"-1", "1"}},
      {Predicate::eq(2.5), T_INT, {}, {"2", "3"}},
      {Predicate::range("9223372036854775807.5", nullptr), T_INT, {}, {"9223372036854775807"}},
      {Predicate::range("1e400", nullptr), T_TEXT, {"1e401", "2E+400"}, {"9e399", "-1e401"}},
      {Predicate::range(-std::numeric_limits<double>::infinity(), 0), T_DEC, {"-1e300", "0"}, {"1e-300"}},
      {Predicate::range(std::numeric_limits<double>::infinity(), nullptr), T_DEC, {}, {"1e300"}},
  };
  for (const auto& c : cells) {
    SCOPED_TRACE(show(c.pred) + " type " + std::to_string(c.type));
    // Normalised directly, without the fold, so a number equality reaches normalise as an equality
    // and has to be turned into a numeric test there.
    const NormPredicate p = normalise(c.pred, c.type);
    for (const char* cell : c.match) EXPECT_TRUE(cell_matches(p, cell, "test")) << cell;
    for (const char* cell : c.miss) EXPECT_FALSE(cell_matches(p, cell, "test")) << cell;
  }

  // Decimal zone maps: 9007199254741008 is the nearest double to every
  // value from ...1007 to ...1009, so a block with that bound may hold
  // ...1009; only a bound a whole step away lets the block go.
  struct ZoneCase {
    Predicate pred;
    double zmin, zmax;
    bool skip;
  };
  // Doubles of this size are 2 apart, so a value rounded to ...1008 lies at most 1 away and cannot
  // be ...1010. The strict low end 0.3 keeps a block whose maximum is 0.3, since a cell slightly
  // above 0.3 may have been rounded to that bound. NaN bounds prove nothing, so that block is
  // kept.
  const std::vector<ZoneCase> zones = {
      {Predicate::range("9007199254741008", nullptr, true), 0.5, 9007199254741008.0, false},
      {Predicate::range("9007199254741009", nullptr), 0.5, 9007199254741008.0, false},
      {Predicate::range("9007199254741010", nullptr), 0.5, 9007199254741008.0, true},
      {Predicate::range(nullptr, "-9007199254741009"), -9007199254741008.0, 5.0, false},
      {Predicate::range(nullptr, "-9007199254741010"), -9007199254741008.0, 5.0, true},
      {Predicate::range(0.1, 0.2), 0.3, 0.4, true},
      {Predicate::range(0.1, 0.3), 0.3, 0.4, false},
      {Predicate::range(0.3, 0.5, true, false), 0.1, 0.3, false},
      {Predicate::range(0.3, 0.3, true, false), 0.1, 0.3, true},  // admits no number
      {Predicate::range(std::numeric_limits<double>::infinity(), nullptr), 0.1, 0.3, true},
      {Predicate::range(1, 2), std::nan(""), std::nan(""), false},
  };
  for (const auto& z : zones) {
    SCOPED_TRACE(show(z.pred) + " zone " + base::float_repr(z.zmin) + ".." + base::float_repr(z.zmax));
    EXPECT_EQ(zone_excludes(z.zmin, z.zmax, normalise(z.pred, T_DEC)), z.skip);
  }
  // Integer zone maps are exact.
  EXPECT_TRUE(zone_excludes(int64_t{3}, int64_t{7}, normalise(Predicate::range(7.5, nullptr), T_INT)));
  // 6.5 rounds up to 7, the block's own maximum, so the block stays; 7.5 above rounds up to 8 and
  // misses it.
  EXPECT_FALSE(zone_excludes(int64_t{3}, int64_t{7}, normalise(Predicate::range(6.5, nullptr), T_INT)));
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
      // Conditions on one column from one syntax and from several.
      {{0, range_from_texts("7", "")}, {0, predicate_from_json(J::parse("[null, \"12\"]"))}},
      {{2, eq_from_text("alpha")}, {2, range_from_texts("a", "b")}},
      {{1, predicate_from_json(J::parse("[\"=\", 2.6]"))}, {1, range_from_texts("2", "")}},
      predicates_from_sql({{2, "=", J("alpha")}, {2, "<", J("b")}, {0, ">", J(5)}, {0, "<=", J(30)}}),
  };
  for (const auto& where : built) {
    SCOPED_TRACE(show(where));
    // The brute-force filter gets the predicates as built, while the engine's side gets them
    // folded and normalised, so a fold that changed the meaning would show up as a difference.
    testing::Rows want = testing::brute_force(rows, types, where, std::nullopt);
    testing::Rows got;
    const NormPredicates norm = norm_predicates(where, types);
    for (const auto& row : rows) {
      bool ok = true;
      // Columns may have several entries and all must hold. Once one fails, the remaining cells
      // are not read for that row.
      for (const auto& [c, p] : norm) ok = ok && cell_matches(p, row[c], "test");
      if (ok) got.push_back(row);
    }
    EXPECT_EQ(got, want);
    // Two empty answers would agree whatever the engine did, so each case must keep at least one
    // row: = 2.6 with a low end of 2 on column 1 keeps row 8, whose price is 8 / 4 and (8 * 7) %
    // 10, or 2.6. A new case meant to match nothing does not belong in this list.
    EXPECT_FALSE(want.empty());
  }
}

}  // namespace
}  // namespace kz9_query
