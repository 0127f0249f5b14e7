#include "query/engine.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <set>

#include "core/errors.h"
#include "query/between_groups.h"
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
  s.meta.n_struct = rows.size() - (header && !rows.empty() ? 1 : 0);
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

// The blocks a query fetched, in order, as (group, column).
struct Fetches {
  const Stored& s;
  std::vector<std::pair<uint64_t, uint64_t>> got;
  kz9::ReadBlock fetcher() {
    return [this](uint64_t off, uint64_t clen) {
      for (size_t k = 0; k < s.entries.size(); ++k)
        if (s.entries[k].off == off) got.emplace_back(k / s.meta.ncols, k % s.meta.ncols);
      return s.streams.at("blocks").substr(off, clen);
    };
  }
};

TEST(QueryEngine, RowCapKeepsTheFirstRowsAndCountsEveryMatch) {
  Rows rows = testing::case_rows();  // 40 rows, 4 columns; groups of 7
  Stored s = store(rows, testing::case_coltypes(), 7);
  const uint64_t nrg = s.meta.nrg;
  const kz9::Predicates where = {{0, kz9::Predicate::range(nullptr, nullptr)}};
  auto whole = run_query(s.streams, s.meta, s.entries, where, std::nullopt, nullptr, {});
  ASSERT_GT(whole.rows.size(), 10u);
  for (uint64_t cap : {uint64_t{0}, uint64_t{3}, uint64_t{10}, uint64_t{whole.rows.size()},
                       uint64_t{whole.rows.size() + 5}}) {
    SCOPED_TRACE(cap);
    const size_t keep = std::min<size_t>(cap, whole.rows.size());
    EngineOptions o;
    o.max_rows = cap;
    // Reading every needed block of a kept group: every figure is as
    // without the cap.
    auto plain = run_query(s.streams, s.meta, s.entries, where, std::nullopt, nullptr, o);
    EXPECT_EQ(plain.rows, Rows(whole.rows.begin(), whole.rows.begin() + static_cast<long>(keep)));
    EXPECT_EQ(plain.stats, whole.stats);
    // Predicate columns first: the same rows and counts, fewer blocks.
    o.predicates_first = true;
    Fetches f{s, {}};
    auto capped = run_query({}, s.meta, s.entries, where, std::nullopt, f.fetcher(), o);
    EXPECT_EQ(capped.rows, plain.rows);
    for (const char* key : {"matched", "groups_scanned", "total_groups", "groups_skipped"})
      EXPECT_EQ(capped.stats.at(key), whole.stats.at(key)) << key;
    // The predicate column of every group; the other columns only of the
    // groups that hold a kept row, each after the group's predicate block.
    const uint64_t kept_groups = (keep + 6) / 7;
    std::vector<std::pair<uint64_t, uint64_t>> want;
    for (uint64_t g = 0; g < nrg; ++g) {
      want.emplace_back(g, 0);
      if (g < kept_groups)
        for (uint64_t c = 1; c < 4; ++c) want.emplace_back(g, c);
    }
    EXPECT_EQ(f.got, want);
    EXPECT_EQ(capped.stats.at("blocks_read").as_int(), static_cast<int64_t>(want.size()));
  }
  // Without a predicate, a group past the cap costs its smallest block,
  // which counts its rows (one of them the header with `header`).
  for (const bool header : {false, true}) {
    SCOPED_TRACE(header);
    Stored h = store(rows, testing::case_coltypes(), 7, header);
    const size_t skip = header ? 1 : 0;
    EngineOptions o;
    o.max_rows = 2;
    o.predicates_first = true;
    Fetches f{h, {}};
    auto counted = run_query({}, h.meta, h.entries, {}, std::vector<int64_t>{2, 1}, f.fetcher(), o);
    EXPECT_EQ(counted.rows, (Rows{{rows[skip][2], rows[skip][1]}, {rows[skip + 1][2], rows[skip + 1][1]}}));
    EXPECT_EQ(counted.stats.at("matched").as_int(), static_cast<int64_t>(rows.size() - skip));
    ASSERT_EQ(f.got.size(), 2 + (nrg - 1));
    EXPECT_EQ(f.got[0], std::make_pair(uint64_t{0}, uint64_t{2}));
    EXPECT_EQ(f.got[1], std::make_pair(uint64_t{0}, uint64_t{1}));
    for (uint64_t g = 1; g < nrg; ++g) {
      uint64_t smallest = 0;
      for (uint64_t c = 1; c < 4; ++c)
        if (h.entries[g * 4 + c].clen < h.entries[g * 4 + smallest].clen) smallest = c;
      EXPECT_EQ(f.got[1 + g], std::make_pair(g, smallest));
    }
    // A count without a cap reads one block of every group.
    Fetches all{h, {}};
    auto every = run_query({}, h.meta, h.entries, {}, std::vector<int64_t>{}, all.fetcher(), EngineOptions{"qcolumnar", nullptr});
    EXPECT_EQ(every.stats.at("matched"), counted.stats.at("matched"));
    EXPECT_EQ(all.got.size(), nrg);
  }
}

// A meta record whose rows are not those its blocks hold, its group count
// still that of its rows in groups of its size (so that only the blocks
// can tell): every query that reads a block of a group the record misdescribes
// is refused, naming the block, whatever it asks and however many rows it
// keeps; a query is never answered from the record's figures.
TEST(QueryEngine, ABlockThatDoesNotHoldItsGroupsRowsIsDamageAtEveryQuery) {
  Rows rows = testing::case_rows();  // 40 rows; groups of 7, the last of 5
  const Stored s = store(rows, testing::case_coltypes(), 7);
  ASSERT_EQ(s.meta.nrg, 6u);
  struct Crafted {
    const char* name;
    uint64_t rg, n_struct;
    uint64_t group;      // the first group misstated
    std::string counts;  // what the message says of it
  };
  const std::vector<Crafted> crafted = {
      {"rows raised", 7, 42, 5, "5 cells; the meta says 7"},
      {"rows lowered", 7, 36, 5, "5 cells; the meta says 1"},
      {"groups larger", 8, 41, 0, "7 cells; the meta says 8"},
      {"groups larger, rows raised", 8, 48, 0, "7 cells; the meta says 8"},
      {"groups smaller, rows lowered", 6, 36, 0, "7 cells; the meta says 6"},
  };
  struct Ask {
    const char* name;
    kz9::Predicates where;
    kz9::Projection select;
    std::optional<uint64_t> cap;
    bool predicates_first;
  };
  const std::vector<Ask> asks = {
      {"every row", {}, std::nullopt, std::nullopt, false},
      {"one row kept", {}, std::nullopt, 1, true},
      {"a count", {}, std::vector<int64_t>{}, std::nullopt, true},
      {"a predicate every row meets, one row kept", {{0, kz9::Predicate::range(nullptr, nullptr)}},
       std::vector<int64_t>{2}, 1, true},
      {"a predicate column alone", {{3, kz9::Predicate::range(nullptr, nullptr)}}, std::vector<int64_t>{},
       std::nullopt, false},
  };
  for (const Crafted& c : crafted) {
    Stored bad = s;
    bad.meta.rg = c.rg;
    bad.meta.n_struct = c.n_struct;
    // The group count passes the check made where the meta is parsed.
    ASSERT_EQ((c.n_struct + c.rg - 1) / c.rg, bad.meta.nrg) << c.name;
    for (const Ask& a : asks) {
      SCOPED_TRACE(std::string(c.name) + ": " + a.name);
      EngineOptions o;
      o.max_rows = a.cap;
      o.predicates_first = a.predicates_first;
      for (const bool fetch : {false, true}) {
        Fetches f{bad, {}};
        try {
          run_query(fetch ? kz9::StreamSet{} : bad.streams, bad.meta, bad.entries, a.where, a.select,
                    fetch ? f.fetcher() : nullptr, o);
          ADD_FAILURE() << "answered";
        } catch (const base::KZ9Error& e) {
          const std::string got = e.what();
          const size_t at = got.find(", column ");
          ASSERT_NE(at, std::string::npos) << got;
          // The column named is the first block the query read in the group.
          EXPECT_EQ(got.substr(0, at + 9) + "C" + got.substr(got.find(')')),
                    "corrupt block (row group " + std::to_string(c.group) +
                        ", column C): row group holds the wrong number of rows (" + c.counts + ")");
        }
      }
    }
  }
}

// In each kept group the predicate columns come first; a group where no
// row matches costs them alone. Rows are those of a scan of every column.
TEST(QueryEngine, PredicateColumnsAreReadFirstAndTheOthersOnlyWhereARowMatches) {
  Rows rows = testing::case_rows();
  auto types = testing::case_coltypes();
  Stored s = store(rows, types, 5);
  const uint64_t nrg = s.meta.nrg;
  // Text equalities on column 2 match in some groups only; an equality
  // nothing holds reads column 2 of every group and nothing else.
  EngineOptions o;
  o.predicates_first = true;
  for (const auto& pc : testing::predicate_cases()) {
    SCOPED_TRACE(pc.name);
    Fetches f{s, {}};
    auto res = run_query({}, s.meta, s.entries, pc.where, pc.select, f.fetcher(), o);
    EXPECT_EQ(res.rows, testing::brute_force(rows, types, pc.where, pc.select));
    std::set<uint64_t> pred_cols, rest;
    for (const auto& kv : pc.where) pred_cols.insert(static_cast<uint64_t>(kv.first));
    if (pc.select) {
      for (int64_t c : *pc.select) rest.insert(static_cast<uint64_t>(c));
    } else {
      for (uint64_t c = 0; c < 4; ++c) rest.insert(c);
    }
    if (pred_cols.empty()) continue;
    // Per group: the predicate columns in order, then the rest once a row
    // of the group is returned.
    std::map<uint64_t, std::vector<uint64_t>> by_group;
    for (const auto& [g, c] : f.got) by_group[g].push_back(c);
    for (const auto& [g, cols] : by_group) {
      ASSERT_GE(cols.size(), pred_cols.size()) << "group " << g;
      EXPECT_EQ(std::set<uint64_t>(cols.begin(), cols.begin() + static_cast<long>(pred_cols.size())), pred_cols)
          << "group " << g;
      bool returned = false;
      for (uint64_t r = g * 5; r < std::min<uint64_t>(rows.size(), (g + 1) * 5); ++r)
        returned |= !testing::brute_force(Rows{rows[r]}, types, pc.where, pc.select).empty();
      std::set<uint64_t> extra(cols.begin() + static_cast<long>(pred_cols.size()), cols.end());
      std::set<uint64_t> want;
      if (returned)
        for (uint64_t c : rest)
          if (!pred_cols.count(c)) want.insert(c);
      EXPECT_EQ(extra, want) << "group " << g;
      EXPECT_EQ(cols.size(), pred_cols.size() + want.size()) << "group " << g << ": a block read twice";
    }
    EXPECT_LE(by_group.size(), nrg);
  }
}

TEST(QueryEngine, ASinkTakesTheRowsAsTheyComeAndTheResultHoldsNone) {
  Rows rows = testing::case_rows();
  Stored s = store(rows, testing::case_coltypes(), 6);
  for (const auto& pc : testing::predicate_cases()) {
    SCOPED_TRACE(pc.name);
    auto plain = run_query(s.streams, s.meta, s.entries, pc.where, pc.select, nullptr, {});
    Rows got;
    EngineOptions o;
    o.predicates_first = pc.where.size() % 2 == 1;  // both ways of reading
    o.sink = [&](auto& batch, auto& lacking) {
      EXPECT_TRUE(lacking.empty());
      for (auto& row : batch) got.push_back(std::move(row));
    };
    auto sunk = run_query(s.streams, s.meta, s.entries, pc.where, pc.select, nullptr, o);
    EXPECT_EQ(got, plain.rows);
    EXPECT_TRUE(sunk.rows.empty());
    EXPECT_EQ(sunk.stats.at("matched"), plain.stats.at("matched"));
  }
}

TEST(QueryEngine, TheCallersCheckRunsBeforeEachGroupAndMayEndTheQuery) {
  Rows rows = testing::case_rows();
  Stored s = store(rows, testing::case_coltypes(), 6);
  ASSERT_GT(s.meta.nrg, 2u);
  struct Stop {};
  // A check that lets every group pass sees each once (groups past the row
  // cap too, which are only counted); one that raises before the third
  // group ends the query with its error, whatever the cap, and a query run
  // after the scope has closed is not checked.
  for (const std::optional<uint64_t> cap : {std::optional<uint64_t>{}, std::optional<uint64_t>{1}}) {
    SCOPED_TRACE(cap ? "capped" : "whole");
    EngineOptions o;
    o.max_rows = cap;
    uint64_t checks = 0;
    {
      BetweenGroups count([&] { ++checks; });
      run_query(s.streams, s.meta, s.entries, {}, std::nullopt, nullptr, o);
    }
    EXPECT_EQ(checks, s.meta.nrg);
    checks = 0;
    {
      BetweenGroups stop([&] {
        if (++checks == 3) throw Stop{};
      });
      EXPECT_THROW(run_query(s.streams, s.meta, s.entries, {}, std::nullopt, nullptr, o), Stop);
    }
    EXPECT_EQ(checks, 3u);
    run_query(s.streams, s.meta, s.entries, {}, std::nullopt, nullptr, o);
    EXPECT_EQ(checks, 3u);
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
  // A block of column 1 in group 1 that holds one cell too many: damage
  // naming the block.
  Stored bad = s;
  Bytes blk = _block_compress("1\n2\n3\n4\n5\n6\n7\n8\n9\n10\n11", 6, "auto");
  bad.entries[4 + 1].off = bad.streams.at("blocks").size();
  bad.entries[4 + 1].clen = blk.size();
  bad.streams.at("blocks") += blk;
  try {
    run_query(bad.streams, bad.meta, bad.entries, {}, std::nullopt, nullptr, EngineOptions{"qjson", nullptr});
    FAIL();
  } catch (const base::KZ9Error& e) {
    EXPECT_STREQ(e.what(),
                 "corrupt block (row group 1, column 1): inconsistent cell counts within a row group "
                 "(11 cells; column 0 has 10)");
  }
  // The same block in column 0, which is read first: it is checked
  // against the rows the meta record gives its group.
  Stored bad0 = s;
  bad0.entries[4 + 0].off = bad0.streams.at("blocks").size();
  bad0.entries[4 + 0].clen = blk.size();
  bad0.streams.at("blocks") += blk;
  try {
    run_query(bad0.streams, bad0.meta, bad0.entries, {}, std::nullopt, nullptr, EngineOptions{"qjson", nullptr});
    FAIL();
  } catch (const base::KZ9Error& e) {
    EXPECT_STREQ(e.what(),
                 "corrupt block (row group 1, column 0): row group holds the wrong number of rows "
                 "(11 cells; the meta says 10)");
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

// A block whose method byte was set to one of the unchecked ones: in an
// archive whose blocks are all checked it is damage naming the block; in
// an archive without the flag it reads as the unchecked block it now is.
TEST(QueryEngine, AnUncheckedBlockInAnArchiveOfCheckedBlocksIsDamage) {
  Rows rows = {{"1", "ann"}, {"2", "bob"}, {"3", "cy"}};
  Stored s = store(rows, {T_INT, T_TEXT}, 1);
  const kz9::IndexEntry& bob = s.entries[1 * 2 + 1];
  ASSERT_EQ(s.streams.at("blocks")[bob.off], static_cast<char>(BLOCK_STORED));
  const kz9::Predicates where = {{0, kz9::Predicate::eq(2)}};
  for (uint8_t method : {base::BLOCK_STORED_UNCHECKED, base::BLOCK_LZMA2_UNCHECKED, base::BLOCK_ZSTD_UNCHECKED}) {
    SCOPED_TRACE(int{method});
    Stored bad = s;
    bad.streams.at("blocks")[bob.off] = static_cast<char>(method);
    bad.meta.checked_blocks = true;
    try {
      run_query(bad.streams, bad.meta, bad.entries, where, std::nullopt, nullptr, {});
      FAIL() << "answered";
    } catch (const base::KZ9Error& e) {
      EXPECT_EQ(std::string(e.what()), "corrupt block (row group 1, column 1): an unchecked block (method " +
                                           std::to_string(method) + ") in an archive of checked blocks");
    }
  }
  Stored old = s;
  old.streams.at("blocks")[bob.off] = static_cast<char>(base::BLOCK_STORED_UNCHECKED);
  auto r = run_query(old.streams, old.meta, old.entries, where, std::nullopt, nullptr, {});
  ASSERT_EQ(r.rows.size(), 1u);
  EXPECT_EQ(r.rows[0][1].substr(4), "bob");  // the checksum read as cells: what the flag prevents
}

}  // namespace
}  // namespace kz9_query
