// The SQL subset: the grammar as a table of queries, the predicates built
// against a real archive, rows held to sqlite3 running the same question
// on the source CSV, and the kz9_sql program's output and statuses.
#include "bridges/sql.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <random>
#include <sstream>

#include "bridges/sql_cli.h"
#include "container/compress.h"
#include "core/files.h"
#include "core/testing/test_util.h"

namespace kz9_bridges {
namespace {

namespace fs = std::filesystem;
using kz9_readers::RangeReader;

// The number stays as the query spells it, so "5." and "1e3" are held as text here. Its value
// first shows in the predicates that _build_where makes, where 1e3 becomes 1000.
Literal num(const std::string& t) { return {"num", t}; }
// The text comes without its quotes, and the kind keeps '7' apart from a bare 7. That difference
// later decides between comparing text and comparing values.
Literal str(const std::string& t) { return {"str", t}; }

// Compares whole compiled queries without an archive, so no name here has to exist. A select of
// "*" is nullopt, while a missing list is an empty vector. A Condition holds equalities, lower
// ends and upper ends, where true marks a strict end: x > 5 AND x <= 9 AND x > 7 keeps both 5 and
// 7 as strict lower ends and 9 as a closed upper one. Nothing is merged at this stage.
TEST(SqlCompile, GrammarTable) {
  struct Case {
    std::string query;
    std::optional<std::vector<std::string>> select;
    std::vector<std::pair<std::string, Condition>> conds;
  };
  // Commas between names are optional, so "a FROM t" before WHERE reads as three selected names. A
  // trailing AND with nothing after it is accepted.
  std::vector<Case> cases = {
      {"select a, b where x between 1 and 5", std::vector<std::string>{"a", "b"},
       {{"x", Condition{{}, {{num("1"), false}}, {{num("5"), false}}}}}},
      {"SELECT a b WHERE x = 1", std::vector<std::string>{"a", "b"}, {{"x", Condition{{num("1")}, {}, {}}}}},
      {"SELECT", std::vector<std::string>{}, {}},
      {"SELECT *", std::nullopt, {}},
      {"SELECT a FROM t WHERE x = 1", std::vector<std::string>{"a", "FROM", "t"}, {{"x", Condition{{num("1")}, {}, {}}}}},
      {"SELECT * WHERE name = 'north' AND city = \"it's\"", std::nullopt,
       {{"name", Condition{{str("north")}, {}, {}}}, {"city", Condition{{str("it's")}, {}, {}}}}},
      {"SELECT * WHERE x = 1 AND", std::nullopt, {{"x", Condition{{num("1")}, {}, {}}}}},
      {"SELECT * WHERE x > 5 AND x <= 9 AND x > 7", std::nullopt,
       {{"x", Condition{{}, {{num("5"), true}, {num("7"), true}}, {{num("9"), false}}}}}},
      {"SELECT * WHERE a.b >= -2.5", std::nullopt, {{"a.b", Condition{{}, {{num("-2.5"), false}}, {}}}}},
      {"SELECT * WHERE x BETWEEN 1e3 AND -2.5E-3 AND y >= 1e300", std::nullopt,
       {{"x", Condition{{}, {{num("1e3"), false}}, {{num("-2.5E-3"), false}}}},
        {"y", Condition{{}, {{num("1e300"), false}}, {}}}}},
      // Numbers as the cells spell them: a fraction without its whole part
      // and digits ending in a point.
      {"SELECT * WHERE x BETWEEN .5 AND 5. AND y > -.25e1 AND z < 7.E2", std::nullopt,
       {{"x", Condition{{}, {{num(".5"), false}}, {{num("5."), false}}}},
        {"y", Condition{{}, {{num("-.25e1"), true}}, {}}},
        {"z", Condition{{}, {}, {{num("7.E2"), true}}}}}},
      // Every condition on a reference is kept, equalities with the rest.
      {"SELECT * WHERE x = 5 AND x > 1 AND x = 'a' AND y < 2", std::nullopt,
       {{"x", Condition{{num("5"), str("a")}, {{num("1"), true}}, {}}}, {"y", Condition{{}, {}, {{num("2"), true}}}}}},
      {"  SeLeCt\tx\nwHeRe x < '7' ", std::vector<std::string>{"x"},
       {{"x", Condition{{}, {}, {{str("7"), true}}}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    CompiledQuery q = compile_sql(c.query);
    EXPECT_EQ(q.select, c.select);
    // The order counts too: references stand in the order they first appear, each once, with its
    // conditions in query order.
    EXPECT_EQ(q.conds, c.conds);
  }
}

// Two kinds of refusal: a query that runs out in the middle of a condition raises IndexError,
// while one holding something wrong raises ValueError with the exact message.
TEST(SqlCompile, RefusesWhatItCannotMean) {
  struct Case {
    std::string query;
    std::string message;  // empty: an out-of-range error
  };
  // After "*" only WHERE or the end may follow, so FROM is refused here although the grammar table
  // takes it as a name after "a". A doubled quote is no escape: 'it''s' gives the two tokens 'it'
  // and 's', and the second is the unexpected one.
  std::vector<Case> cases = {
      {"SELECT * WHERE x != 1", "parse error near ' != 1'"},
      {"SELECT * WHERE x = 1;", "parse error near ';'"},
      {"UPDATE t SET x = 1;", "parse error near ';'"},  // the whole text is tokenized first
      {"SELECT * WHERE x = 123456789012345678901234567890 ~", "parse error near ' ~'"},
      {"", "query must start with SELECT"},
      {"   ", "query must start with SELECT"},
      {"UPDATE t", "query must start with SELECT"},
      {"SELECT * WHERE x LIKE 'a%'", "unsupported operator 'LIKE'"},
      {"SELECT * WHERE x BETWEEN 1 5", "BETWEEN expects AND"},
      {"SELECT * FROM t WHERE x = 1", "unexpected token 'FROM'"},
      {"SELECT * WHERE x = 1 OR y = 2", "unexpected token 'OR'"},
      {"SELECT * WHERE x = 1 LIMIT 5", "unexpected token 'LIMIT'"},
      {"SELECT * WHERE name = 'it''s'", "unexpected token \"'s'\""},
      {"SELECT * WHERE x", ""},
      {"SELECT * WHERE x >", ""},
      {"SELECT * WHERE x BETWEEN 1", ""},
      {"SELECT * WHERE x BETWEEN 1 AND", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    if (c.message.empty()) {
      EXPECT_THROW(compile_sql(c.query), base::IndexError);
      continue;
    }
    try {
      compile_sql(c.query);
      // Reached only when compile_sql returns. Without it, a query wrongly accepted would pass
      // unnoticed. An exception of another type escapes the catch below and fails the test as
      // well.
      ADD_FAILURE() << "accepted";
    } catch (const base::ValueError& e) {
      EXPECT_EQ(std::string(e.what()), c.message);
    }
  }
}

// Tokens need no space between them. A minus sign before digits belongs to the number, so a-5 is
// "a" and "-5". An exponent needs digits, so 3e splits into "3" and "e", and <> splits into "<"
// and ">".
TEST(SqlCompile, TokensFollowTheFirstMatchingAlternative) {
  EXPECT_EQ(_tokenize("a-5 5abc 1.5e3 2E-7 3e x<>y"),
            (std::vector<std::string>{"a", "-5", "5", "abc", "1.5e3", "2E-7", "3", "e", "x", "<", ">", "y"}));
  // A point after a name is part of it; a point alone is no number.
  EXPECT_EQ(_tokenize("x=.5 5. -.5 5.e1 a.5"),
            (std::vector<std::string>{"x", "=", ".5", "5.", "-.5", "5.e1", "a.5"}));
  EXPECT_THROW(_tokenize("x = . AND y = 1"), base::ValueError);
  EXPECT_THROW(_tokenize("x = -. AND y = 1"), base::ValueError);
  // Quoted tokens keep their quotes at this stage and may span lines. A non-ASCII letter is
  // accepted inside a name that starts with an ASCII one.
  EXPECT_EQ(_tokenize("'multi\nline' \"q\" caf\xC3\xA9 x>=1"),
            (std::vector<std::string>{"'multi\nline'", "\"q\"", "caf\xC3\xA9", "x", ">=", "1"}));
  // Digits of other scripts are digits; a non-ASCII letter cannot start a name.
  EXPECT_EQ(_tokenize("x = \xD9\xA3"), (std::vector<std::string>{"x", "=", "\xD9\xA3"}));
  try {
    _tokenize("SELECT * WHERE \xC3\xA9t\xC3\xA9 = 1 and more text here");
    ADD_FAILURE();
  } catch (const base::ValueError& e) {
    // The excerpt begins at the space before the offending text, not at the text itself, and is
    // cut short: 24 characters in 26 bytes, ending inside "here".
    EXPECT_EQ(std::string(e.what()), "parse error near ' \xC3\xA9t\xC3\xA9 = 1 and more text h'");
  }
}

// A table archive: id (integer), name (text), price (decimal), qty (integer).
class SqlArchive : public ::testing::Test {
 protected:
  // Runs once before the first test of the suite, so the tests share one CSV and one archive and
  // must not change either. The process id in the folder name keeps runs at the same time apart.
  static void SetUpTestSuite() {
    dir_ = new std::string(fs::temp_directory_path() / ("kz9_sql_test_" + std::to_string(getpid())));
    fs::create_directories(*dir_);
    // The fixed seed gives the same table on each run of one build, so a failing query can be
    // repeated.
    std::mt19937 rng(7);
    const char* names[] = {"north", "south", "east", "west", "it's"};
    csv_ = new std::string("id,name,price,qty\n");
    // Ids run from 1000 to 3999 in file order without gaps, so an id range tells both its row
    // count and the row groups it touches.
    for (int i = 0; i < 3000; ++i) {
      char price[32];
      // Prices run from 0.00 to 199.99 and always carry two decimals, which the sqlite3 side has
      // to reproduce when it prints them.
      std::snprintf(price, sizeof price, "%d.%02d", static_cast<int>(rng() % 200), static_cast<int>(rng() % 100));
      // Gives -10 to 39. The cast comes before the subtraction because rng() is unsigned: a
      // remainder of 3 must become -7 and not wrap to a huge value.
      int64_t qty = static_cast<int64_t>(rng() % 50) - 10;
      *csv_ += std::to_string(1000 + i) + "," + names[rng() % 5] + "," + price + "," + std::to_string(qty) + "\n";
    }
    base::write_file(path("t.csv"), *csv_);
    kz9::CompressOptions o;
    o.quiet = true;
    o.keep_queryable = true;
    // The header and 3,000 rows fill 3,001 slots, hence 31 groups. The first holds the header and
    // ids 1000 to 1098, the second ids 1099 to 1198. The group counts expected below depend on
    // this size.
    o.row_group = 100;
    kz9::compress("qcolumnar", path("t.csv"), path("t.kz9"), o);
  }
  static void TearDownTestSuite() {
    // The folder goes before the strings are freed, since its name is read from dir_.
    fs::remove_all(*dir_);
    delete dir_;
    delete csv_;
  }
  static std::string path(const std::string& name) { return *dir_ + "/" + name; }

  // Static because googletest builds a new fixture object for each test, while the table must
  // outlive them all. path() may be called only between the suite's set-up and tear-down.
  static std::string* dir_;
  static std::string* csv_;
};
std::string* SqlArchive::dir_ = nullptr;
std::string* SqlArchive::csv_ = nullptr;

// "= v", or "lo..hi" with "(" / ")" marking a strict end.
std::string show(const kz9::Predicate& p) {
  // JSON keeps the quotes of a text, so "42" and 42 show differently, and an end that is not set
  // shows as null.
  auto text = [](const base::Json& j) { return base::compact_json(j); };
  if (p.is_eq) return "= " + text(p.value);
  return std::string(p.lo_strict ? "(" : "") + text(p.lo) + ".." + text(p.hi) + (p.hi_strict ? ")" : "");
}

// A name, c0 and a bare 0 before an operator all mean the same column, so their conditions meet in
// one range whose tightest ends win. An unquoted number as an equality becomes a closed range,
// which can then be narrowed: id = 1 AND 0 >= 2 has lower end 2 and upper end 1, so no row fits. A
// quoted equality on the text column stays a predicate of its own, so that column may appear
// twice.
TEST_F(SqlArchive, ConditionsBecomeOnePredicatePerColumn) {
  RangeReader reader(path("t.kz9"));
  struct Case {
    std::string query;
    std::vector<std::pair<int64_t, std::string>> where;
  };
  std::vector<Case> cases = {
      {"SELECT * WHERE id > 5", {{0, "(5..null"}}},
      {"SELECT * WHERE id < 5", {{0, "null..5)"}}},
      {"SELECT * WHERE price > 5", {{2, "(5..null"}}},  // strict on decimals too
      {"SELECT * WHERE price < 5", {{2, "null..5)"}}},
      {"SELECT * WHERE id > 5 AND id > 7", {{0, "(7..null"}}},
      {"SELECT * WHERE id > 7 AND id > 5", {{0, "(7..null"}}},
      {"SELECT * WHERE id > 3 AND id BETWEEN 1 AND 5", {{0, "(3..5"}}},
      {"SELECT * WHERE price > 10 AND c2 < 20", {{2, "(10..20)"}}},
      {"SELECT * WHERE id > 10 AND c0 < 20 AND 0 <= 15", {{0, "(10..15"}}},
      {"SELECT * WHERE id > 5 AND id < 6", {{0, "(5..6)"}}},
      {"SELECT * WHERE id >= '5'", {{0, "5..null"}}},
      {"SELECT * WHERE id > 9223372036854775807", {{0, "(9223372036854775807..null"}}},
      {"SELECT * WHERE id >= -9223372036854775808", {{0, "-9223372036854775808..null"}}},
      {"SELECT * WHERE id > 18446744073709551617", {{0, "(18446744073709551617..null"}}},  // held exactly
      {"SELECT * WHERE id BETWEEN 2.5 AND 7.5", {{0, "2.5..7.5"}}},  // answered on an integer column
      {"SELECT * WHERE id >= 1e3 AND id < 1.5E3", {{0, "1000..1500)"}}},
      {"SELECT * WHERE price <= 0.10000000000000000001", {{2, "null..0.10000000000000000001"}}},
      {"SELECT * WHERE name = 'north' AND qty = 3", {{1, "= \"north\""}, {3, "3..3"}}},
      {"SELECT * WHERE name = 42", {{1, "42..42"}}},  // an unquoted number by value on a text column too
      {"SELECT * WHERE name = '42'", {{1, "= \"42\""}}},
      {"SELECT * WHERE price BETWEEN 10 AND 25.5", {{2, "10..25.5"}}},
      {"SELECT * WHERE name > 'm' AND name <= 's'", {{1, "(\"m\"..\"s\""}}},  // a quoted text compares text
      // Conditions on one column all hold, also by two references to it.
      {"SELECT * WHERE id = 5 AND c0 > 1", {{0, "5..5"}}},
      {"SELECT * WHERE id = 1 AND 0 >= 2", {{0, "2..1"}}},  // holds on nothing
      {"SELECT * WHERE id = 2 AND id = 2", {{0, "2..2"}}},
      {"SELECT * WHERE name = 'west' AND c1 = 'east'", {{1, "= \"west\""}, {1, "= \"east\""}}},
      {"SELECT * WHERE name = 'west' AND name >= 'a'", {{1, "\"a\"..null"}, {1, "= \"west\""}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    kz9_readers::RefPredicates where = _build_where(reader, compile_sql(c.query).conds);
    // An ASSERT, because the loop indexes c.where by the positions of `where` and would read past
    // its end if more predicates came back than expected.
    ASSERT_EQ(where.size(), c.where.size());
    for (size_t i = 0; i < where.size(); ++i) {
      // The reference must have been resolved to a column index by now; std::get throws if it
      // still holds a name.
      EXPECT_EQ(std::get<int64_t>(where[i].first), c.where[i].first);
      EXPECT_EQ(show(where[i].second), c.where[i].second);
    }
  }
}

// An unquoted word is no literal, even against the text column. Quoting does not help 'inf' on
// price, although a quoted '5' is accepted on id in the table above.
TEST_F(SqlArchive, BadReferencesAndLiteralsAreRefused) {
  RangeReader reader(path("t.kz9"));
  auto build = [&](const std::string& q) { return _build_where(reader, compile_sql(q).conds); };
  EXPECT_THROW(build("SELECT * WHERE nope = 1"), base::KeyError);
  EXPECT_THROW(build("SELECT * WHERE id > abc"), base::ConversionError);
  EXPECT_THROW(build("SELECT * WHERE price > abc"), base::ConversionError);
  EXPECT_THROW(build("SELECT * WHERE price > 'inf'"), base::ConversionError);
  EXPECT_THROW(build("SELECT * WHERE name > abc"), base::ConversionError);
  // Goes through run_sql because _build_where is given only the conditions and never sees the
  // select list.
  EXPECT_THROW(run_sql(path("t.kz9"), "SELECT nope"), base::KeyError);
  // The archive is opened before the query is read.
  base::write_file(path("plain.txt"), "not an archive\n");
  // This query would fail by itself at the ";", so getting NotKZ9File is what shows the order.
  EXPECT_THROW(run_sql(path("plain.txt"), "no query at all ;"), base::NotKZ9File);
  EXPECT_ANY_THROW(run_sql(path("missing.kz9"), "SELECT *"));
}

// Each query is asked of sqlite3 on the source CSV too; both give the same rows.
TEST_F(SqlArchive, RowsMatchSqliteOnTheSourceCsv) {
  struct Case {
    std::string query;   // ours
    // Written separately because sqlite3 knows neither c3 nor a bare 0 as a column, and needs the
    // quote in it's doubled.
    std::string oracle;  // sqlite3's WHERE over typed columns
  };
  // Fractional ends on whole numbers are compared by value, never rounded first: qty BETWEEN -0.5
  // AND 2.5 takes 0, 1 and 2, and qty > 2.5 AND qty < 4.0 takes only 3.
  std::vector<Case> cases = {
      {"SELECT id, name WHERE id BETWEEN 1200 AND 1350", "id BETWEEN 1200 AND 1350"},
      {"SELECT id, qty WHERE qty > 30 AND id < 2000", "qty > 30 AND id < 2000"},
      {"SELECT id, qty WHERE qty < -5", "qty < -5"},
      {"SELECT * WHERE name = 'west' AND price >= 100.5", "name = 'west' AND price >= 100.5"},
      {"SELECT id, price WHERE price BETWEEN 10 AND 12.5 AND qty >= 0", "price BETWEEN 10 AND 12.5 AND qty >= 0"},
      {"SELECT name, id WHERE name = \"it's\" AND id > 3900", "name = 'it''s' AND id > 3900"},
      {"SELECT c1 WHERE 0 >= 3990", "id >= 3990"},
      {"SELECT id WHERE id > 99999", "id > 99999"},
      // Strict decimal ends, a text range and a numeric equality.
      {"SELECT id, price WHERE price > 12.5 AND price < 14.1", "price > 12.5 AND price < 14.1"},
      {"SELECT id, name WHERE name > 'n' AND name <= 'w'", "name > 'n' AND name <= 'w'"},
      {"SELECT id WHERE qty = 3.0", "qty = 3.0"},
      // Fractional and exponent bounds on an integer column, by value.
      {"SELECT id, qty WHERE qty BETWEEN -0.5 AND 2.5", "qty BETWEEN -0.5 AND 2.5"},
      {"SELECT id, qty WHERE qty > 2.5 AND qty < 4.0", "qty > 2.5 AND qty < 4.0"},
      {"SELECT id, qty WHERE qty >= 3.5e1", "qty >= 3.5e1"},
      {"SELECT id WHERE id BETWEEN 1.15e3 AND 1.16E+3", "id BETWEEN 1.15e3 AND 1.16E+3"},
      {"SELECT id WHERE qty = 2.5", "qty = 2.5"},
      {"SELECT id, qty WHERE qty BETWEEN .5 AND 3.", "qty BETWEEN .5 AND 3."},
      {"SELECT id, price WHERE price > 12. AND price < 12.5", "price > 12. AND price < 12.5"},
      // Several conditions on one column, equalities among them: all hold.
      {"SELECT id, qty WHERE qty = 3 AND qty >= 0 AND id < 1100", "qty = 3 AND qty >= 0 AND id < 1100"},
      {"SELECT id WHERE qty = 3 AND c3 >= 4", "qty = 3 AND qty >= 4"},
      {"SELECT id WHERE id = 1001 AND id = 1001", "id = 1001 AND id = 1001"},
      {"SELECT id WHERE id = 1001 AND id = 1002", "id = 1001 AND id = 1002"},
      {"SELECT id, name WHERE name = 'west' AND name = 'east'", "name = 'west' AND name = 'east'"},
      {"SELECT id, name WHERE name = 'west' AND name <= 'x' AND id < 1100", "name = 'west' AND name <= 'x' AND id < 1100"},
      {"SELECT id WHERE price >= 20 AND price < 30 AND price > 25.5 AND id < 1500",
       "price >= 20 AND price < 30 AND price > 25.5 AND id < 1500"},
  };
  // The table is created before the import so that its columns have types; an import into a new
  // table would make them all text and compare numbers as text. The header line is skipped, and
  // list mode with a comma prints cells unquoted, as the loop below joins ours.
  base::write_file(path("oracle.sql"),
                   "CREATE TABLE t(id INTEGER, name TEXT, price REAL, qty INTEGER);\n.mode csv\n.import --skip 1 " +
                       path("t.csv") + " t\n.mode list\n.separator ,\n");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    SqlResult r = run_sql(path("t.kz9"), c.query);
    std::string ours;
    for (const auto& row : r.scan.rows) {
      for (size_t j = 0; j < row.size(); ++j) ours += (j ? "," : "") + row[j];
      ours += "\n";
    }
    // Cuts out the select list: 7 is the length of "SELECT ". In "SELECT id, name WHERE ..." the "
    // WHERE" stands at 15, so 8 characters are taken. Queries in this table therefore need both
    // words in capitals with single spaces.
    std::string cols = c.query.substr(7, c.query.find(" WHERE") - 7);
    if (cols == "c1") cols = "name";
    // A REAL column would print 12.50 as 12.5, so the two decimals are put back. Only this list
    // and "id, price" are rewritten; another list with price in it needs its own line.
    if (cols == "*") cols = "id, name, printf('%.2f', price), qty";
    if (cols == "id, price") cols = "id, printf('%.2f', price)";
    // Ordering by rowid gives the order of the CSV, which our rows must share, as the outputs are
    // compared as one text. The condition stands inside double quotes in the shell, so an oracle
    // text must hold no double quote, dollar sign or backtick.
    auto [status, out] = base::run_output("sqlite3 -batch -init " + path("oracle.sql") + " :memory: \"SELECT " + cols +
                                          " FROM t WHERE " + c.oracle + " ORDER BY rowid\" 2>/dev/null");
    // Also fails when sqlite3 is not installed, before empty output could be taken for a result.
    ASSERT_EQ(status, 0);
    EXPECT_EQ(ours, std::string(out.begin(), out.end()));
    EXPECT_EQ(r.scan.stats.at("matched").as_int(), static_cast<int64_t>(r.scan.rows.size()));
  }
}

TEST_F(SqlArchive, PushdownSkipsRowGroups) {
  // Exactly the ids of the second row group, so a range off by one at either end would touch a
  // neighbouring group.
  SqlResult r = run_sql(path("t.kz9"), "SELECT id WHERE id BETWEEN 1099 AND 1198");
  EXPECT_EQ(r.scan.rows.size(), 100u);
  EXPECT_EQ(r.scan.stats.at("groups_scanned").as_int(), 1);
  EXPECT_EQ(r.scan.stats.at("total_groups").as_int(), 31);  // the header row takes a slot
  // Less than a fifth of the file may be read, whatever its exact size.
  EXPECT_LT(r.scan.stats.at("file_bytes_read").as_int() * 5, r.scan.stats.at("file_size").as_int());
}

TEST_F(SqlArchive, ProgramPrintsRowsOverflowAndSummary) {
  std::ostringstream out, err;
  // The fourth argument is ignored: only the entries for ARCHIVE and QUERY are used.
  ASSERT_EQ(sql_main({"kz9_sql", path("t.kz9"), "SELECT id, name WHERE id BETWEEN 1000 AND 1050", "ignored"}, out, err), 0);
  std::string o = out.str();
  // Ids 1000 to 1050 are 51 rows: 50 are printed and the count line makes the 51st line.
  EXPECT_EQ(std::count(o.begin(), o.end(), '\n'), 51);
  EXPECT_NE(o.find("... (51 rows total; showing 50)\n"), std::string::npos);
  // Searching backwards from position 0 can match only at the start, so this asks whether the
  // output begins with the text.
  EXPECT_EQ(o.rfind("1000,", 0), 0u);
  EXPECT_EQ(err.str().rfind("# matched 51 | groups 1/31 | read ", 0), 0u) << err.str();
  EXPECT_NE(err.str().find("x less I/O)\n"), std::string::npos);

  std::ostringstream out50, err50;
  // Exactly 50 matches, the limit itself: all are printed and no count line follows.
  sql_main({"kz9_sql", path("t.kz9"), "SELECT WHERE id BETWEEN 1000 AND 1049"}, out50, err50);
  EXPECT_EQ(out50.str(), std::string(50, '\n'));  // rows without cells are empty lines

  // An empty select list with no condition counts every row, as the
  // source's data lines do (the header is no row).
  const int64_t lines = std::count(csv_->begin(), csv_->end(), '\n') - 1;
  // A lone comma, or a WHERE with nothing after it, means the same as a bare SELECT: no cells and
  // no condition.
  for (const char* q : {"SELECT", "select ,", "SELECT WHERE"}) {
    SCOPED_TRACE(q);
    SqlResult all = run_sql(path("t.kz9"), q);
    EXPECT_EQ(all.scan.stats.at("matched").as_int(), lines);
    EXPECT_EQ(all.scan.rows, std::vector<std::vector<std::string>>(static_cast<size_t>(lines)));
  }
  std::ostringstream count_out, count_err;
  ASSERT_EQ(sql_main({"kz9_sql", path("t.kz9"), "SELECT"}, count_out, count_err), 0);
  // Without a condition no group can be skipped, so all 31 are counted, and the match count is
  // grouped by commas.
  EXPECT_EQ(count_err.str().rfind("# matched 3,000 | groups 31/31 | read ", 0), 0u) << count_err.str();

  std::ostringstream none, e2;
  // With QUERY missing, the usage text goes to the output stream and not to the error stream.
  EXPECT_EQ(sql_main({"kz9_sql", path("t.kz9")}, none, e2), 2);
  EXPECT_NE(none.str().find("usage: kz9_sql ARCHIVE QUERY"), std::string::npos);
}

// 5/2 is 2.5 and goes down to the even 2, while 7/2 is 3.5 and goes up to the even 4. A read of 0
// bytes divides by 1, so 10 stays 10.
TEST(SqlSummary, RatioRoundsHalfToEven) {
  EXPECT_EQ(io_ratio(5, 2), 2);
  EXPECT_EQ(io_ratio(7, 2), 4);
  EXPECT_EQ(io_ratio(9876543, 123456), 80);
  EXPECT_EQ(io_ratio(10, 0), 10);
}

// Runs the built programs through the shell, so queries stand in single quotes, which keep * and
// != from being interpreted and must not occur inside the query.
TEST_F(SqlArchive, ProgramStatuses) {
  std::string bin = std::string(KZ9_BIN_DIR) + "/kz9_sql ";
  EXPECT_EQ(base::run_status(bin + ">/dev/null"), 2);
  auto [bad, out] = base::run_output(bin + path("t.kz9") + " 'SELECT * WHERE x != 1' 2>" + path("err.txt"));
  EXPECT_EQ(bad, 1);
  EXPECT_TRUE(out.empty());
  EXPECT_EQ(base::read_file(path("err.txt")), base::Bytes("error: parse error near ' != 1'\n"));
  // A file that is no archive is refused as every command refuses it
  // (status 2); a sound archive that is not queryable, with status 1.
  base::write_file(path("plain.txt"), "not an archive\n");
  EXPECT_EQ(base::run_status(bin + path("plain.txt") + " 'SELECT *' 2>/dev/null"), 2);
  // An ASSERT, since both programs are asked about p.kz9 below and their statuses would mean
  // nothing without it.
  ASSERT_EQ(base::run_status(std::string(KZ9_BIN_DIR) + "/kz9 compress log " + path("plain.txt") + " " +
                             path("p.kz9") + " >/dev/null"),
            0);
  // The same archive gives status 1 here and 3 from kz9 sql, whose handler catches NotQueryable
  // itself.
  EXPECT_EQ(base::run_status(bin + path("p.kz9") + " 'SELECT *' 2>/dev/null"), 1);

  // The kz9 program: the same output, a friendly refusal with status 3 for
  // an archive that is not queryable, and extraction into a new archive.
  std::string kz9 = std::string(KZ9_BIN_DIR) + "/kz9 sql ";
  auto [st, rows] = base::run_output(kz9 + path("t.kz9") + " 'SELECT id WHERE id BETWEEN 1000 AND 1002' 2>/dev/null");
  EXPECT_EQ(st, 0);
  EXPECT_EQ(rows, "1000\n1001\n1002\n");
  EXPECT_EQ(base::run_status(kz9 + path("p.kz9") + " 'SELECT *' 2>/dev/null >/dev/null"), 3);
  EXPECT_EQ(base::run_status(kz9 + path("plain.txt") + " 'SELECT *' 2>/dev/null >/dev/null"), 2);
  auto [xs, xout] = base::run_output(kz9 + path("t.kz9") + " 'SELECT qty, id WHERE id BETWEEN 1000 AND 1002' --extract " +
                                     path("x.kz9"));
  EXPECT_EQ(xs, 0);
  EXPECT_NE(xout.find("extracted 3 matching rows -> " + path("x.kz9") + "  (a new verified, queryable .kz9)\n"),
            std::string::npos);
  SqlResult x = run_sql(path("x.kz9"), "SELECT id, qty");
  // These are the names stored in the new archive, in the order of the extracting select, not in
  // the order this query asks for.
  EXPECT_EQ(x.reader->column_names(), (std::vector<std::string>{"qty", "id"}));
  EXPECT_EQ(x.scan.rows.size(), 3u);
  // No matching row: the extraction is the selected table of no rows.
  const auto all_names = run_sql(path("t.kz9"), "SELECT *").reader->column_names();
  // Without rows the header cannot take its width from a row: the first case must keep the whole
  // select list, the second all the column names of the source archive.
  const std::pair<const char*, std::optional<std::vector<std::string>>> empty_selects[] = {
      {"SELECT qty, id WHERE id = -5", std::vector<std::string>{"qty", "id"}}, {"SELECT * WHERE id = -5", all_names}};
  for (const auto& [statement, names] : empty_selects) {
    SCOPED_TRACE(statement);
    EXPECT_EQ(base::run_status(kz9 + path("t.kz9") + " '" + statement + "' --extract " + path("x0.kz9") +
                               " >/dev/null"),
              0);
    // Read at once, because the next pass extracts to the same path.
    SqlResult none = run_sql(path("x0.kz9"), "SELECT *");
    EXPECT_EQ(none.reader->column_names(), names);
    EXPECT_EQ(none.scan.rows.size(), 0u);
  }
}

}  // namespace
}  // namespace kz9_bridges
