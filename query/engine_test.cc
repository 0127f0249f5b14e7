#include "query/engine.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

#include "core/errors.h"
#include "query/block_codec.h"
#include "query/number_grammar.h"
#include "query/predicate_cases.h"
#include "query/type_codes.h"

namespace kz9_query {
namespace {

using testing::Rows;

// A stored table in the engine's terms: meta, index entries and blocks.
struct Stored {
  kz9::MetaRecord meta;
  std::vector<kz9::IndexEntry> entries;
  kz9::StreamSet streams;
};

// Cuts `rows` (row 0 a header when `header`) into groups of `rg` rows and
// builds the blocks and zone maps the way the writers do.
Stored store(const Rows& rows, const std::vector<uint8_t>& types, uint64_t rg, bool header = false) {
  Stored s;
  s.meta.ncols = types.size();
  s.meta.coltypes = types;
  s.meta.rg = rg;
  s.meta.header = header;
  s.meta.nrg = (rows.size() + rg - 1) / rg;
  Bytes blocks;
  for (uint64_t g = 0; g < s.meta.nrg; ++g) {
    for (size_t c = 0; c < types.size(); ++c) {
      Bytes payload;
      std::vector<BytesView> data;
      for (size_t r = g * rg; r < std::min<size_t>(rows.size(), (g + 1) * rg); ++r) {
        if (r > g * rg) payload += '\n';
        payload += rows[r][c];
        if (!(header && r == 0)) data.push_back(rows[r][c]);
      }
      Bytes blk = _block_compress(payload, 6, "auto");
      kz9::IndexEntry e;
      e.off = blocks.size();
      e.clen = blk.size();
      if (types[c] == T_INT && !data.empty()) {
        std::vector<int64_t> v;
        for (auto d : data) v.push_back(_int_value(d));
        e.zmin = *std::min_element(v.begin(), v.end());
        e.zmax = *std::max_element(v.begin(), v.end());
      } else if (types[c] == T_DEC && !data.empty()) {
        std::vector<double> v;
        for (auto d : data) v.push_back(_as_float(d));
        e.zmin = *std::min_element(v.begin(), v.end());
        e.zmax = *std::max_element(v.begin(), v.end());
      }
      s.entries.push_back(e);
      blocks += blk;
    }
  }
  s.streams.set("blocks", blocks);
  return s;
}

TEST(QueryEngine, PredicateTableMatchesBruteForceWithAndWithoutFetcher) {
  Rows rows = testing::case_rows();
  auto types = testing::case_coltypes();
  for (uint64_t rg : {1, 7, 64}) {
    Stored s = store(rows, types, rg);
    const Bytes& blocks = s.streams.at("blocks");
    for (const auto& pc : testing::predicate_cases()) {
      SCOPED_TRACE(std::string(pc.name) + " rg=" + std::to_string(rg));
      Rows want = testing::brute_force(rows, types, pc.where, pc.select);
      auto res = run_query(s.streams, s.meta, s.entries, pc.where, pc.select, nullptr, {});
      EXPECT_EQ(res.rows, want);
      EXPECT_EQ(res.stats.at("matched").as_int(), static_cast<int64_t>(want.size()));

      // With a fetcher the "blocks" stream is never read.
      uint64_t fetched = 0;
      kz9::StreamSet small;
      auto fetch = [&](uint64_t off, uint64_t clen) {
        fetched += clen;
        return blocks.substr(off, clen);
      };
      auto res2 = run_query(small, s.meta, s.entries, pc.where, pc.select, fetch, {});
      EXPECT_EQ(res2.rows, want);
      EXPECT_EQ(res2.stats.at("total_block_bytes").as_int(), 0);
      EXPECT_EQ(static_cast<int64_t>(fetched), res2.stats.at("bytes_read").as_int());
      EXPECT_EQ(res2.stats.at("groups_scanned").as_int(), res.stats.at("groups_scanned").as_int());
    }
  }
}

TEST(QueryEngine, RowCapKeepsTheFirstRowsAndEveryFigure) {
  Rows rows = testing::case_rows();
  Stored s = store(rows, testing::case_coltypes(), 7);
  const kz9::Predicates where = {{0, kz9::Predicate::range(nullptr, nullptr)}};
  auto whole = run_query(s.streams, s.meta, s.entries, where, std::nullopt, nullptr, {});
  ASSERT_GT(whole.rows.size(), 3u);
  for (uint64_t cap : {uint64_t{0}, uint64_t{3}, uint64_t{whole.rows.size()}, uint64_t{whole.rows.size() + 5}}) {
    SCOPED_TRACE(cap);
    EngineOptions o;
    o.max_rows = cap;
    auto capped = run_query(s.streams, s.meta, s.entries, where, std::nullopt, nullptr, o);
    const size_t keep = std::min<size_t>(cap, whole.rows.size());
    EXPECT_EQ(capped.rows, Rows(whole.rows.begin(), whole.rows.begin() + static_cast<long>(keep)));
    EXPECT_EQ(capped.stats, whole.stats);  // matched, blocks and bytes as without the cap
  }
}

TEST(QueryEngine, RangesOnATextColumnCompareNumbersOrTexts) {
  // A text column: empty cells, words and numbers in several spellings.
  Rows rows = {{"0", "5"}, {"1", ""},     {"2", "abc"}, {"3", "12"},  {"4", "\"7\""}, {"5", " 3 "},
               {"6", "1e1"}, {"7", "-4"}, {"8", "2.5"}, {"9", "nan"}, {"10", "3.0"}, {"11", "\"b,c\""}};
  Stored s = store(rows, {T_INT, T_TEXT}, 4);
  auto ids = [&](kz9::Predicate p) {
    auto r = run_query(s.streams, s.meta, s.entries, {{1, std::move(p)}}, std::vector<int64_t>{0}, nullptr, {});
    std::vector<std::string> out;
    for (const auto& row : r.rows) out.push_back(row[0]);
    return out;
  };
  using V = std::vector<std::string>;
  using kz9::Predicate;
  const std::vector<std::pair<Predicate, V>> cases = {
      // Numeric ends: the cells that spell numbers, by value.
      {Predicate::range(3, 10), V{"0", "4", "5", "6", "10"}},
      {Predicate::range(3, 10, true, true), V{"0", "4"}},
      {Predicate::range("2.5", nullptr), V{"0", "3", "4", "5", "6", "8", "10"}},
      {Predicate::range(nullptr, 0), V{"7"}},
      {Predicate::range(nullptr, nullptr), V{"0", "3", "4", "5", "6", "7", "8", "10"}},
      {Predicate::eq(3), V{"5", "10"}},
      // Text ends: the (unquoted) cell text, byte by byte.
      {Predicate::range("a", "c"), V{"2", "11"}},
      {Predicate::range("abc", "nan", true, false), V{"11", "9"}},
      {Predicate::range(nullptr, "0z"), V{"1", "5", "7"}},
      {Predicate::eq("3"), V{}},  // a text equality stays a text comparison
      {Predicate::eq("b,c"), V{"11"}},
  };
  for (const auto& [p, want] : cases) {
    SCOPED_TRACE(p.is_eq ? p.value.dump() : p.lo.dump() + ".." + p.hi.dump());
    V got = ids(p);
    std::sort(got.begin(), got.end());
    V sorted = want;
    std::sort(sorted.begin(), sorted.end());
    EXPECT_EQ(got, sorted);
  }
}

TEST(QueryEngine, PredicatesThatCannotBeAnsweredAreRefused) {
  Stored s = store(testing::case_rows(), testing::case_coltypes(), 10);
  using kz9::Predicate;
  const double nan = std::nan("");
  const std::vector<std::pair<Predicate, std::string>> cases = {
      {Predicate::range(true, 5), "range end true is neither a number nor a text"},
      {Predicate::range(base::Json::array({1}), nullptr), "range end [1] is neither a number nor a text"},
      {Predicate::range(nan, 1), "range end nan is not a number"},
      {Predicate::range(5, "abc"), "range ends 5 and 'abc' mix a number and a text"},
      {Predicate::eq(nullptr), "equality value null is neither a text, a number nor true/false"},
      {Predicate::eq(base::Json::object()), "equality value {} is neither a text, a number nor true/false"},
      {Predicate::eq(nan), "equality value nan is not a number"},
  };
  for (const auto& [p, text] : cases) {
    for (int64_t col : {0, 1, 2}) {
      SCOPED_TRACE(text + " on column " + std::to_string(col));
      try {
        run_query(s.streams, s.meta, s.entries, {{col, p}}, std::nullopt, nullptr, {});
        ADD_FAILURE() << "answered";
      } catch (const base::ValueError& e) {
        EXPECT_EQ(std::string(e.what()), text);
      }
    }
  }
}

TEST(QueryEngine, ZoneMapsSkipGroupsAndStatisticsKeepTheirOrder) {
  Rows rows = testing::case_rows();
  Stored s = store(rows, testing::case_coltypes(), 10);  // ids 0-9, 10-19, 20-29, 30-39
  kz9::Predicates where = {{0, kz9::Predicate::range(12, 15)}};
  auto res = run_query(s.streams, s.meta, s.entries, where, std::vector<int64_t>{2}, nullptr, {});
  std::vector<std::string> keys;
  for (const auto& kv : res.stats) keys.push_back(kv.first);
  EXPECT_EQ(keys, (std::vector<std::string>{"groups_scanned", "total_groups", "groups_skipped", "blocks_read",
                                            "bytes_read", "total_block_bytes", "matched"}));
  EXPECT_EQ(res.stats.at("groups_scanned").as_int(), 1);
  EXPECT_EQ(res.stats.at("groups_skipped").as_int(), 3);
  EXPECT_EQ(res.stats.at("blocks_read").as_int(), 2);  // id and name of one group
  EXPECT_EQ(res.stats.at("bytes_read").as_int(),
            static_cast<int64_t>(s.entries[1 * 4 + 0].clen + s.entries[1 * 4 + 2].clen));
  EXPECT_EQ(res.stats.at("matched").as_int(), 4);

  // Bounds equal to a zone edge still scan the group.
  auto edge = run_query(s.streams, s.meta, s.entries, {{0, kz9::Predicate::range(9, 9)}}, std::nullopt, nullptr, {});
  EXPECT_EQ(edge.stats.at("groups_scanned").as_int(), 1);
  EXPECT_EQ(edge.rows.size(), 1u);

  // Empty projection, no predicates: every row counts, with no cell; one
  // column's block per group tells how many rows it holds.
  auto none = run_query(s.streams, s.meta, s.entries, {}, std::vector<int64_t>{}, nullptr, {});
  EXPECT_EQ(none.rows, Rows(rows.size(), std::vector<std::string>{}));
  EXPECT_EQ(none.stats.at("matched").as_int(), static_cast<int64_t>(rows.size()));
  EXPECT_EQ(none.stats.at("blocks_read").as_int(), 4);
  EXPECT_EQ(none.stats.at("groups_scanned").as_int(), 4);
}

TEST(QueryEngine, BloomProbeSkipsGroupsForTextEquality) {
  Rows rows = testing::case_rows();
  Stored s = store(rows, testing::case_coltypes(), 10);
  EngineOptions opt;
  std::vector<std::pair<uint64_t, uint64_t>> probed;
  opt.bloom = [&](uint64_t g, uint64_t c, BytesView) {
    probed.emplace_back(g, c);
    return g == 2;
  };
  auto res = run_query(s.streams, s.meta, s.entries, {{2, kz9::Predicate::eq("alpha")}}, std::nullopt, nullptr, opt);
  EXPECT_EQ(res.stats.at("groups_scanned").as_int(), 1);
  for (const auto& r : res.rows) EXPECT_GE(std::stoi(r[0]), 20);
  EXPECT_EQ(probed.size(), 4u);
}

TEST(QueryEngine, HeaderRowIsNeverTestedOrReturned) {
  Rows rows = {{"id", "name"}, {"1", "id"}, {"2", "x"}};
  Stored s = store(rows, {T_INT, T_TEXT}, 2, /*header=*/true);
  auto all = run_query(s.streams, s.meta, s.entries, {}, std::nullopt, nullptr, {});
  EXPECT_EQ(all.rows, (Rows{{"1", "id"}, {"2", "x"}}));
  auto eq = run_query(s.streams, s.meta, s.entries, {{1, kz9::Predicate::eq("name")}}, std::nullopt, nullptr, {});
  EXPECT_TRUE(eq.rows.empty());
}

TEST(QueryEngine, RefusesBadColumnsAndInconsistentGroups) {
  Rows rows = testing::case_rows();
  Stored s = store(rows, testing::case_coltypes(), 10);
  for (int64_t c : {-1, 4, 1000}) {
    EXPECT_THROW(run_query(s.streams, s.meta, s.entries, {{c, kz9::Predicate::eq("x")}}, std::nullopt, nullptr, {}),
                 base::IndexError);
    EXPECT_THROW(run_query(s.streams, s.meta, s.entries, {}, std::vector<int64_t>{0, c}, nullptr, {}),
                 base::IndexError);
  }
  // A block of column 1 in group 0 that holds one cell too many.
  Stored bad = s;
  Bytes blk = _block_compress("1\n2\n3\n4\n5\n6\n7\n8\n9\n10\n11", 6, "auto");
  bad.entries[1].off = bad.streams.at("blocks").size();
  bad.entries[1].clen = blk.size();
  bad.streams.at("blocks") += blk;
  try {
    run_query(bad.streams, bad.meta, bad.entries, {}, std::nullopt, nullptr, EngineOptions{"qjson", nullptr});
    FAIL();
  } catch (const base::ValueError& e) {
    EXPECT_STREQ(e.what(), "qjson: inconsistent cell counts within a row group");
  }
  // An index shorter than the row groups need is refused, not over-read.
  Stored shortidx = s;
  shortidx.entries.resize(5);
  EXPECT_THROW(run_query(shortidx.streams, shortidx.meta, shortidx.entries, {}, std::nullopt, nullptr, {}),
               base::IndexError);
  // A fetcher's error passes through unchanged.
  auto failing = [](uint64_t, uint64_t) -> Bytes { throw base::OSError("range refused"); };
  EXPECT_THROW(run_query({}, s.meta, s.entries, {}, std::nullopt, failing, {}), base::OSError);
}

}  // namespace
}  // namespace kz9_query
