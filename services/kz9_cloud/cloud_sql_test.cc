// SQL over stored objects: labels, projection, exact conditions, the row
// cap, refusals and the counters.
#include "services/kz9_cloud/cloud_sql.h"

#include <gtest/gtest.h>

#include "core/json.h"
#include "services/kz9_cloud/store_test_support.h"

namespace kz9_cloud {
namespace {

using Rows = decltype(SqlResult::rows);
using Labels = std::vector<std::string>;

class SqlOverStore : public testing::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    // The header row names the columns.
    store().put("t.csv", "id,name,score\n1,ann,10\n2,bob,20\n3,\"c,d\",30\n");
  }
  SqlResult q(const std::string& sql, int64_t max_rows = 100000) { return run_sql(store(), sql, max_rows); }
  std::string refusal(const std::string& sql) {
    try {
      q(sql);
    } catch (const SqlError& e) {
      return e.what();
    }
    return "<answered>";
  }
};

TEST_F(SqlOverStore, AnswersWithLabelsAndCellValues) {
  SqlResult all = q("SELECT * FROM t.csv");
  EXPECT_EQ(all.columns, (Labels{"id", "name", "score"}));
  EXPECT_EQ(all.rows, (Rows{{"1", "ann", "10"}, {"2", "bob", "20"}, {"3", "c,d", "30"}}));
  EXPECT_EQ(all.object, "t.csv");
  base::Json j = all.to_json();
  EXPECT_EQ(j["row_count"], 3);
  std::vector<std::string> members;
  for (const auto& [k, v] : j.items()) members.push_back(k);
  EXPECT_EQ(members, (std::vector<std::string>{"columns", "rows", "row_count", "object", "stats"}));
  EXPECT_TRUE(j["stats"].contains("bytes_read"));

  SqlResult proj = q("SELECT score, id, score FROM t.csv WHERE name = 'bob'");
  EXPECT_EQ(proj.columns, (Labels{"score", "id", "score"}));
  EXPECT_EQ(proj.rows, (Rows{{"20", "2", "20"}}));
  // Strict bounds are exact although the pushed-down range is inclusive.
  EXPECT_EQ(q("SELECT id FROM t.csv WHERE score > 20").rows, (Rows{{"3"}}));
  EXPECT_EQ(q("SELECT id FROM t.csv WHERE score > 30").rows, Rows{});
  // Both text bounds apply although the predicate map keeps only the later.
  EXPECT_EQ(q("SELECT id FROM t.csv WHERE name >= 'b' AND name >= 'bz'").rows, (Rows{{"3"}}));
  EXPECT_EQ(q("SELECT id FROM t.csv WHERE score BETWEEN 30 AND 10").rows, Rows{});
  EXPECT_EQ(q("SELECT \"2\" FROM t.csv WHERE id = 1").columns, Labels{"score"});
  EXPECT_EQ(q("SELECT name FROM t.csv WHERE name = 'c,d'").rows, (Rows{{"c,d"}}));
}

TEST_F(SqlOverStore, IntegersBeyondDoublesCompareExactly) {
  // Around 2^53, where a double no longer holds every integer: strict bounds
  // keep exactly the rows a comparison of the integers keeps.
  const int64_t base = int64_t{1} << 53;
  std::string csv = "id,kind\n";
  for (int64_t i = base - 50; i < base + 50; ++i) csv += std::to_string(i) + (i % 2 ? ",odd\n" : ",even\n");
  store().put("big.csv", csv);
  auto ids = [&](int64_t lo, int64_t hi) {  // lo < id < hi, by brute force
    Rows rows;
    for (int64_t i = base - 50; i < base + 50; ++i)
      if (i > lo && i < hi) rows.push_back({std::to_string(i)});
    return rows;
  };
  EXPECT_EQ(q("SELECT id FROM big.csv WHERE id > 9007199254740992").rows, ids(base, INT64_MAX));
  EXPECT_EQ(q("SELECT id FROM big.csv WHERE id < 9007199254740994 AND id > 9007199254740991").rows,
            ids(base - 1, base + 2));
  EXPECT_EQ(q("SELECT id FROM big.csv WHERE id = 9007199254740993").rows, ids(base, base + 2));
}

TEST_F(SqlOverStore, CapsRowsByLimitAndByTheServiceCap) {
  EXPECT_EQ(q("SELECT id FROM t.csv WHERE id > 0 LIMIT 2").rows, (Rows{{"1"}, {"2"}}));
  EXPECT_EQ(q("SELECT id FROM t.csv LIMIT 0").rows, Rows{});
  EXPECT_EQ(q("SELECT id FROM t.csv LIMIT -3").rows, Rows{});
  EXPECT_EQ(q("SELECT id FROM t.csv LIMIT 99999999999999999999", 2).rows.size(), 2u);
  EXPECT_EQ(q("SELECT id FROM t.csv", 1).rows, (Rows{{"1"}}));
}

TEST_F(SqlOverStore, RefusesAndCountsNothingForARefusal) {
  store().put("l.log", testing::log_lines(20));
  const std::pair<const char*, const char*> cases[] = {
      {"SELECT * FROM missing.csv", "object 'missing.csv' not found or not queryable"},
      {"SELECT * FROM l.log", "object 'l.log' not found or not queryable"},
      {"SELECT nope FROM t.csv", "unknown column 'nope'"},
      {"SELECT id FROM t.csv WHERE nope = 1", "unknown column 'nope'"},
      {"SELECT id FROM t.csv WHERE", "expected a column name in WHERE"},
  };
  for (const auto& [sql, msg] : cases) EXPECT_EQ(refusal(sql), msg);
  EXPECT_THROW(q("SELECT * FROM \"a/../b\""), base::ValueError);
  // A negative index reaches the scan, whose error becomes a query error.
  EXPECT_EQ(refusal("SELECT \"-1\" FROM t.csv").rfind("query error: ", 0), 0u);
  EXPECT_EQ(store().stats().sql, 0u);
}

TEST_F(SqlOverStore, CountsQueriesRowsAndScanBytes) {
  SqlResult r = q("SELECT id FROM t.csv WHERE score >= 20");
  ASSERT_EQ(r.rows.size(), 2u);
  CloudStats s = store().stats();
  EXPECT_EQ(s.sql, 1u);
  EXPECT_EQ(s.sql_rows, 2u);
  EXPECT_EQ(s.sql_bytes_read, static_cast<uint64_t>(r.stats.at("bytes_read").as_int()));
  EXPECT_EQ(s.sql_block_bytes, static_cast<uint64_t>(r.stats.at("total_block_bytes").as_int()));
  q("SELECT id FROM t.csv WHERE score BETWEEN 30 AND 10");
  EXPECT_EQ(store().stats().sql, 2u);
}

TEST_F(SqlOverStore, ResolvesNamesAndPositionsAndRefusesWhatTwoColumnsAnswerTo) {
  store().put("n.csv", "a,\"0\",b,a\n1,2,3,4\n5,6,7,8\n");
  // "0" is the name of c1 and the position of c0: refused rather than read
  // either way; "3" names no column, so it is the position.
  EXPECT_EQ(q("SELECT c1 FROM n.csv WHERE b = 3").rows, (Rows{{"2"}}));
  try {
    q("SELECT \"0\" FROM n.csv WHERE b = 3");
    ADD_FAILURE() << "a name that is also a position was answered";
  } catch (const SqlError& e) {
    EXPECT_STREQ(e.what(), "column '0' is ambiguous: c1 is named '0' and c0 is column 0; name the one you mean as c1 or c0");
  }
  EXPECT_EQ(q("SELECT \"3\" FROM n.csv WHERE b = 7").columns, Labels{"a_1"});
  EXPECT_EQ(q("SELECT c3 FROM n.csv WHERE b = 7").rows, (Rows{{"8"}}));
  // A repeated name is named as every door names it: "a", then "a_1".
  SqlResult both = q("SELECT a, A_1 FROM n.csv WHERE b = 7");
  EXPECT_EQ(both.columns, (Labels{"a", "a_1"}));
  EXPECT_EQ(both.rows, (Rows{{"5", "8"}}));
}

TEST_F(SqlOverStore, QueriesNdjsonObjectsByFieldName) {
  store().put("e.ndjson", testing::ndjson_lines(200));
  SqlResult r = q("SELECT id, user FROM e.ndjson WHERE id BETWEEN 10 AND 12");
  EXPECT_EQ(r.columns, (Labels{"id", "user"}));
  EXPECT_EQ(r.rows.size(), 3u);
}

}  // namespace
}  // namespace kz9_cloud
