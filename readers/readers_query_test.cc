// One table of queries answered by every reader (in memory, positioned
// reads, HTTP ranges from nginx, the catalog) and compared with a full
// decode filtered row by row; the statistics of the readers are checked
// against each other and against the file exactly.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <thread>

#include "container/constants.h"
#include "container/pack.h"
#include "core/files.h"
#include "core/testing/test_http.h"
#include "readers/catalog.h"
#include "readers/range_reader.h"
#include "readers/reader_fixtures.h"
#include "readers/remote_reader.h"

namespace kz9_readers {
namespace {

using namespace testing_support;
using base::Json;

// NDJSON events of which only every third line has the modal shape, so
// the verbatim lines outnumber the rows and are kept in blocks of their own.
std::string make_mixed_ndjson(int first_ts, int n = 900) {
  std::string s;
  for (int i = 0; i < n; ++i) {
    std::string ts = std::to_string(first_ts + i);
    if (i % 3 == 0) {
      s += "{\"ts\": " + ts + ", \"user\": \"u" + std::to_string(i % 5) + "\", \"val\": " + std::to_string(i % 7) +
           ".5, \"tags\": [" + std::to_string(i % 3) + "]}\n";
    } else if (i % 3 == 1) {
      s += "{\"ts\": " + ts + ", \"user\": \"u" + std::to_string(i % 5) + "\"" + (i % 2 ? ", \"retry\": true" : "") +
           ", \"note\": \"free text " + std::to_string(i * 31 % 97) + "\"}\n";
    } else {
      s += "{\"ts\": " + ts + (i % 4 ? ", \"extra\": " : ", \"more\": ") + std::to_string(i) + "}\n";
    }
  }
  return s;
}

struct DataSet {
  std::string domain;
  std::vector<std::string> files;      // containers, catalog order
  std::vector<std::string> originals;  // their inputs
};

class ReadersQuery : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir = new base::TempDir("kz9readers");
    std::string www = dir->path() + "/www";
    std::filesystem::create_directories(www);
    // The first file of each set keeps lines outside its row groups, one
    // of them a record whose key lies far outside the zone maps' bounds:
    // such a file is never skipped for its bounds. The others have none.
    csv = new DataSet{"qcolumnar", {}, {}};
    for (int k = 0; k < 3; ++k) {
      csv->files.push_back(www + "/part" + std::to_string(k) + ".kz9");
      csv->originals.push_back(make_csv(k * 1000, 1000, k == 0));
      if (k == 0) csv->originals.back() += "5000,extra,1.00,3,field\n";
      write_container("qcolumnar", csv->originals.back(), csv->files.back());
    }
    json = new DataSet{"qjson", {}, {}};
    for (int k = 0; k < 2; ++k) {
      json->files.push_back(www + "/events" + std::to_string(k) + ".kz9");
      json->originals.push_back(make_ndjson(k * 1000, 600, k == 0));
      if (k == 0) json->originals.back() += "{\"ts\": 800, \"user\": \"late\"}\n";
      write_container("qjson", json->originals.back(), json->files.back());
    }
    mixed = new DataSet{"qjson", {}, {}};
    for (int k = 0; k < 2; ++k) {
      mixed->files.push_back(www + "/mixed" + std::to_string(k) + ".kz9");
      mixed->originals.push_back(make_mixed_ndjson(k * 1000));
      write_container("qjson", mixed->originals.back(), mixed->files.back());
    }
    nginx = new test_http::Nginx(dir->path(), www);
  }
  static void TearDownTestSuite() {
    delete nginx;
    delete csv;
    delete json;
    delete mixed;
    delete dir;
  }
  void SetUp() override {
    if (!nginx->up()) GTEST_SKIP() << "nginx did not start";
  }
  static std::string url_of(const std::string& path) {
    return nginx->url("/" + std::filesystem::path(path).filename().string());
  }

  static base::TempDir* dir;
  static DataSet* csv;
  static DataSet* json;
  static DataSet* mixed;
  static test_http::Nginx* nginx;
};
base::TempDir* ReadersQuery::dir = nullptr;
DataSet* ReadersQuery::csv = nullptr;
DataSet* ReadersQuery::json = nullptr;
DataSet* ReadersQuery::mixed = nullptr;
test_http::Nginx* ReadersQuery::nginx = nullptr;

struct Case {
  std::string name;
  kz9::Predicates where;
  kz9::Projection select;
  int files_skipped;  // by the catalog's recorded bounds
};

kz9::Predicate range(Json lo, Json hi) { return kz9::Predicate::range(std::move(lo), std::move(hi)); }
kz9::Predicate eq(const std::string& v) { return kz9::Predicate::eq(v); }

int64_t stat(const base::Stats& s, const std::string& k) { return s.at(k).as_int(); }

// A head window small enough that the head's reads never reach the end of
// these files: their blocks are then fetched one by one.
constexpr uint64_t BY_RANGE_CHUNK = 512;

// Every reader against the oracle, file by file, then the catalog over all.
void check_case(const DataSet& data, const Case& c, const std::function<std::string(const std::string&)>& url_of) {
  SCOPED_TRACE(data.domain + ": " + c.name);
  RefPredicates ref_where;
  for (const auto& [col, p] : c.where) ref_where.emplace_back(ColumnRef(col), p);
  RefProjection ref_select;
  if (c.select) ref_select.emplace(c.select->begin(), c.select->end());

  Rows all_expected;
  int64_t expected_bytes = 0;
  int scanned = 0;
  for (size_t f = 0; f < data.files.size(); ++f) {
    const std::string& path = data.files[f];
    SCOPED_TRACE(path);
    KZ9Reader mem(path);
    Rows expected = filter(oracle_rows(path, data.originals[f]), mem.meta().coltypes, c.where, c.select);

    kz9::QueryResult m = mem.scan(c.where, c.select);
    EXPECT_EQ(m.rows, expected);
    EXPECT_EQ(stat(m.stats, "matched"), static_cast<int64_t>(expected.size()));
    EXPECT_EQ(stat(m.stats, "total_block_bytes"), static_cast<int64_t>(mem.streams().at("blocks").size()));
    EXPECT_EQ(stat(m.stats, "total_groups"), static_cast<int64_t>(mem.meta().nrg));

    RangeReader seek(path);
    kz9::QueryResult s = seek.scan(ref_where, ref_select);
    EXPECT_EQ(s.rows, expected);
    for (const char* k : {"groups_scanned", "groups_skipped", "blocks_read", "bytes_read", "matched"})
      EXPECT_EQ(stat(s.stats, k), stat(m.stats, k)) << k;
    EXPECT_EQ(stat(s.stats, "total_block_bytes"), stat(m.stats, "total_block_bytes"));
    EXPECT_EQ(stat(s.stats, "file_size"), static_cast<int64_t>(std::filesystem::file_size(path)));
    EXPECT_EQ(stat(s.stats, "block_bytes_read"), stat(m.stats, "bytes_read"));
    EXPECT_EQ(stat(s.stats, "file_bytes_read"),
              stat(s.stats, "file_size") - stat(s.stats, "total_block_bytes") + stat(m.stats, "bytes_read"));

    // A head window far smaller than the file: the reads of the head end
    // short of the object's end, so every block comes by range.
    RemoteKZ9 remote(url_of(path), {}, BY_RANGE_CHUNK);
    ASSERT_LT(remote.blocks_abs() + 2 * BY_RANGE_CHUNK, std::filesystem::file_size(path));
    kz9::QueryResult r = remote.query(c.where, c.select);
    EXPECT_EQ(r.rows, expected);
    for (const char* k : {"groups_scanned", "groups_skipped", "blocks_read", "bytes_read", "matched"})
      EXPECT_EQ(stat(r.stats, k), stat(m.stats, k)) << k;
    EXPECT_EQ(stat(r.stats, "total_block_bytes"), 0);
    // At most one ranged GET per column block (the lines kept in verbatim
    // blocks come in one GET for all of them), for their bytes but those
    // the head's reads already brought: the query and the head together
    // never fetch a byte twice.
    const int64_t fetched = stat(r.stats, "http_bytes_fetched");
    const int64_t head_past_blocks = static_cast<int64_t>(remote.http_bytes() - fetched - remote.blocks_abs());
    EXPECT_LE(stat(r.stats, "http_requests"), stat(m.stats, "blocks_read"));
    EXPECT_EQ(stat(r.stats, "http_requests") == 0, fetched == 0);
    EXPECT_LE(fetched, stat(m.stats, "bytes_read"));
    EXPECT_GE(fetched, stat(m.stats, "bytes_read") - head_past_blocks);
    EXPECT_LE(remote.http_bytes(), std::filesystem::file_size(path));
    EXPECT_EQ(stat(r.stats, "file_bytes"), stat(s.stats, "file_size"));
    // With the default window the first answer holds the whole file: the
    // blocks are cut from it, and the query costs nothing more.
    RemoteKZ9 whole(url_of(path));
    ASSERT_LE(std::filesystem::file_size(path), HEADER_CHUNK);
    kz9::QueryResult w = whole.query(c.where, c.select);
    EXPECT_EQ(w.rows, expected);
    for (const char* k : {"groups_scanned", "groups_skipped", "blocks_read", "bytes_read", "matched"})
      EXPECT_EQ(stat(w.stats, k), stat(m.stats, k)) << k;
    EXPECT_EQ(stat(w.stats, "http_requests"), 0);
    EXPECT_EQ(stat(w.stats, "http_bytes_fetched"), 0);
    EXPECT_EQ(whole.http_requests(), 1u);
    EXPECT_EQ(whole.http_bytes(), std::filesystem::file_size(path));

    all_expected.insert(all_expected.end(), expected.begin(), expected.end());
    if (KZ9Catalog::_file_can_match(KZ9Catalog(std::vector<std::string>{path}).entries().at(0), ref_where)) {
      ++scanned;
      expected_bytes += stat(s.stats, "file_bytes_read");
    }
  }

  KZ9Catalog cat(data.files);
  CatalogScan cs = cat.scan(ref_where, ref_select);
  EXPECT_EQ(cs.rows, all_expected);
  EXPECT_EQ(stat(cs.stats, "files_total"), static_cast<int64_t>(data.files.size()));
  EXPECT_EQ(stat(cs.stats, "files_skipped"), c.files_skipped);
  EXPECT_EQ(stat(cs.stats, "files_scanned"), scanned);
  EXPECT_EQ(stat(cs.stats, "files_scanned") + c.files_skipped, static_cast<int64_t>(data.files.size()));
  EXPECT_EQ(stat(cs.stats, "file_bytes_read"), expected_bytes);
  EXPECT_EQ(stat(cs.stats, "matched"), static_cast<int64_t>(all_expected.size()));
}

TEST_F(ReadersQuery, TableQueriesMatchTheDecodedTable) {
  // Columns: 0 id (int, 0..2999 over three files), 1 name (text, some
  // quoted with the delimiter inside), 2 price (dec), 3 qty (int 0..12).
  const std::vector<Case> cases = {
      {"everything", {}, std::nullopt, 0},
      {"id range inside one file, projected", {{0, range(1100, 1180)}}, std::vector<int64_t>{0, 2}, 1},
      {"open low end (never skips a file)", {{0, range(nullptr, 30)}}, std::nullopt, 0},
      {"open high end (never skips a file)", {{0, range(2990, nullptr)}}, std::vector<int64_t>{3}, 0},
      {"bounds as texts, decimal column", {{2, range("1.5", "\"3.25\"")}}, std::vector<int64_t>{2, 0}, 0},
      {"equality on a quoted cell", {{1, eq("b,c")}}, std::vector<int64_t>{1}, 0},
      {"equality on an integer text", {{3, eq("7")}}, std::vector<int64_t>{0, 3}, 0},
      {"two predicates", {{3, range(5, 9)}, {0, range(200, 1700)}}, std::nullopt, 1},
      // Only the record outside the row groups of the first file answers;
      // that file has no bounds, so even a range that admits nothing reads it.
      {"no row group admitted", {{0, range(5000, 6000)}}, std::nullopt, 2},
      {"empty range", {{0, range(20, 10)}}, std::nullopt, 2},
      {"empty projection", {{0, range(10, 12)}}, std::vector<int64_t>{}, 2},
      {"repeated columns", {{0, range(2500, 2502)}}, std::vector<int64_t>{2, 2, 0}, 1},
      {"range on a text column filters nothing", {{1, range(1, 2)}}, std::vector<int64_t>{1}, 0},
  };
  for (const auto& c : cases) check_case(*csv, c, url_of);
}

TEST_F(ReadersQuery, NdjsonQueriesMatchTheDecodedLines) {
  // Columns: 0 ts (int, 0..599 and 1000..1599), 1 user (text), 2 val (dec), 3 tags.
  const std::vector<Case> cases = {
      {"everything", {}, std::nullopt, 0},
      {"ts range", {{0, range(1100, 1150)}}, std::vector<int64_t>{0, 1}, 0},
      {"user equality without quotes", {{1, eq("u3")}}, std::vector<int64_t>{0}, 0},
      {"decimal range", {{2, range(2, "4")}, {0, range(nullptr, 50)}}, std::nullopt, 0},
      // Only the line off the template in the first file answers.
      {"no row group admitted", {{0, range(700, 900)}}, std::nullopt, 1},
  };
  for (const auto& c : cases) check_case(*json, c, url_of);
}

TEST_F(ReadersQuery, MostlyVerbatimNdjsonQueriesMatchTheDecodedLines) {
  for (const std::string& f : mixed->files) {
    kz9::StreamSet s = KZ9Reader(f).streams();
    ASSERT_EQ(s.at("verbatim"), "") << "the verbatim lines are in blocks";
  }
  // Columns of the rows (every third line): 0 ts, 1 user, 2 val, 3 tags.
  const std::vector<Case> cases = {
      // Lines outside the row groups keep every file from being skipped.
      {"everything", {}, std::nullopt, 0},
      {"ts range", {{0, range(1300, 1420)}}, std::vector<int64_t>{0, 1}, 0},
      {"user equality without quotes", {{1, eq("u3")}}, std::vector<int64_t>{0, 2}, 0},
      {"nothing admitted", {{0, range(2000, 2100)}}, std::nullopt, 0},
  };
  for (const auto& c : cases) check_case(*mixed, c, url_of);
}

// The one archive reader over its three media, and the catalog of one
// file, tell the same kind, rows and names and answer alike.
TEST_F(ReadersQuery, EveryMediumAnswersAlikeThroughTheOneArchive) {
  for (const DataSet* data : {csv, json}) {
    const std::string& path = data->files[1];
    SCOPED_TRACE(path);
    std::vector<std::unique_ptr<QueryableArchive>> archives;
    archives.push_back(std::make_unique<KZ9Reader>(path));
    archives.push_back(std::make_unique<RangeReader>(path));
    archives.push_back(std::make_unique<RemoteKZ9>(url_of(path)));
    const KZ9Catalog catalog(std::vector<std::string>{path});
    const QueryableArchive& first = *archives.front();
    const std::vector<std::pair<kz9::Predicates, kz9::Projection>> queries = {
        {{}, std::nullopt},
        {{{0, range(1100, 1150)}}, std::vector<int64_t>{1, 0}},
        {{{3, eq("4")}}, std::vector<int64_t>{0}},
    };
    for (const auto& a : archives) {
      EXPECT_EQ(a->archive_kind(), data->domain);
      EXPECT_EQ(a->row_count(), first.row_count());
      EXPECT_EQ(a->column_names(), first.column_names());
      EXPECT_EQ(a->meta().nrg, first.meta().nrg);
      EXPECT_EQ(a->entries().size(), first.entries().size());
      EXPECT_EQ(a->blocks_len(), first.blocks_len());
      for (const auto& [where, select] : queries) {
        kz9::QueryResult r = a->query(where, select);
        EXPECT_EQ(r.rows, first.query(where, select).rows);
        EXPECT_EQ(stat(r.stats, "matched"), static_cast<int64_t>(r.rows.size()));
        EXPECT_EQ(stat(r.stats, "bytes_read"), stat(first.query(where, select).stats, "bytes_read"));
      }
    }
    EXPECT_EQ(catalog.archive_kind(), data->domain);
    EXPECT_EQ(catalog.row_count(), first.row_count());
    EXPECT_EQ(catalog.column_names(), first.column_names());
    for (const auto& [where, select] : queries) EXPECT_EQ(catalog.query(where, select).rows, first.query(where, select).rows);
    ASSERT_TRUE(first.column_names());
    EXPECT_EQ(first.column_names()->size(), 4u);
  }
}

// Past the reader's own refusal texts for a head that is not a queryable
// container, every medium fails a damaged archive with the same error.
TEST_F(ReadersQuery, EveryMediumFailsADamagedArchiveAlike) {
  const std::string www = std::filesystem::path(csv->files[0]).parent_path().string();
  base::StreamSet no_index;
  no_index.set("meta", "x");
  no_index.set("blocks", "");
  const std::string path = www + "/no_index.kz9";
  base::write_file(path, std::string(kz9::MAGIC) + '\x07' + kz9::pack(no_index, 0, kz9::B_STORED, {"blocks"}).blob);
  auto error_of = [](const std::function<void()>& open) {
    try {
      open();
    } catch (const base::Error& e) {
      return std::string(e.kind()) + ": " + e.what();
    }
    return std::string("no error");
  };
  const std::string missing = "KZ9Error: not a queryable container (missing meta/index/blocks)";
  EXPECT_EQ(error_of([&] { KZ9Reader r(path); }), missing);
  EXPECT_EQ(error_of([&] { RangeReader r(path); }), missing);
  EXPECT_EQ(error_of([&] { RemoteKZ9 r(url_of(path)); }), missing);

  // A block range past the blocks body, on every medium.
  const std::string& good = csv->files[0];
  const KZ9Reader mem(good);
  const RangeReader seek(good);
  const RemoteKZ9 remote(url_of(good));
  const uint64_t len = mem.blocks_len();
  const std::string outside = "ValueError: block range [" + std::to_string(len - 1) + "," + std::to_string(len + 1) +
                              ") outside blocks region (len " + std::to_string(len) + ")";
  for (const QueryableArchive* a : std::initializer_list<const QueryableArchive*>{&mem, &seek, &remote}) {
    EXPECT_EQ(error_of([&] { a->read_block(len - 1, 2); }), outside);
    EXPECT_EQ(a->read_block(0, mem.entries()[0].clen), mem.read_block(0, mem.entries()[0].clen));
  }
}

// A query admitting one row group reads exactly that group's blocks.
TEST_F(ReadersQuery, SelectiveQueryReadsOneBlockPerNeededColumn) {
  const std::string& path = csv->files[0];
  KZ9Reader mem(path);
  const uint64_t ncols = mem.meta().ncols;
  // Rows 100..149 are row group 2 (group 0 holds the header row and 49 rows).
  kz9::QueryResult q = mem.scan({{0, range(110, 120)}}, std::vector<int64_t>{0, 3});
  EXPECT_EQ(q.rows.size(), 11u);
  EXPECT_EQ(stat(q.stats, "groups_scanned"), 1);
  EXPECT_EQ(stat(q.stats, "blocks_read"), 2);
  const auto& e = mem.entries();
  uint64_t g = 2;
  EXPECT_EQ(stat(q.stats, "bytes_read"), static_cast<int64_t>(e[g * ncols + 0].clen + e[g * ncols + 3].clen));

  const uint64_t size = std::filesystem::file_size(path);
  // A window that holds the head but not the whole file: one request for
  // the head and one for the last bytes, where the framing check looks for
  // the integrity marker, then one per block.
  const uint64_t window = RemoteKZ9(url_of(path)).blocks_abs() + 64;
  ASSERT_LT(window, size);
  RemoteKZ9 remote(url_of(path), {}, window);
  const uint64_t marker = kz9::INTEG_MAGIC.size();
  EXPECT_EQ(remote.http_requests(), 2u);
  EXPECT_EQ(remote.http_bytes(), window + marker);
  kz9::QueryResult r1 = remote.query({{0, range(110, 120)}}, std::vector<int64_t>{0, 3});
  kz9::QueryResult r2 = remote.query({{0, range(5000, 6000)}});
  EXPECT_EQ(r1.rows, q.rows);
  EXPECT_EQ(stat(r1.stats, "http_requests"), 2);
  EXPECT_EQ(stat(r1.stats, "http_bytes_fetched"), stat(q.stats, "bytes_read"));
  EXPECT_EQ(stat(r2.stats, "http_requests"), 0);
  EXPECT_EQ(stat(r2.stats, "http_bytes_fetched"), 0);
  EXPECT_EQ(stat(r2.stats, "file_bytes"), static_cast<int64_t>(size));
  EXPECT_EQ(remote.http_requests(), 4u);
  EXPECT_EQ(remote.http_bytes(), window + marker + stat(q.stats, "bytes_read"));

  // The default window brings the whole file: the blocks are cut from it.
  ASSERT_LE(size, HEADER_CHUNK);
  RemoteKZ9 whole(url_of(path));
  kz9::QueryResult w = whole.query({{0, range(110, 120)}}, std::vector<int64_t>{0, 3});
  EXPECT_EQ(w.rows, q.rows);
  EXPECT_EQ(stat(w.stats, "blocks_read"), 2);
  EXPECT_EQ(stat(w.stats, "http_requests"), 0);
  EXPECT_EQ(whole.http_requests(), 1u);
  EXPECT_EQ(whole.http_bytes(), size);
}

// Queries from several threads on one remote reader each count only their
// own traffic, and the running totals add up exactly.
TEST_F(ReadersQuery, ConcurrentRemoteQueriesCountTheirOwnTraffic) {
  RemoteKZ9 remote(url_of(csv->files[1]), {}, BY_RANGE_CHUNK);
  const uint64_t head_bytes = remote.http_bytes(), head_requests = remote.http_requests();
  const std::vector<kz9::Predicates> queries = {
      {{0, range(1100, 1300)}}, {{3, eq("5")}}, {{2, range(1, 1.5)}, {0, range(1500, nullptr)}}};
  std::vector<kz9::QueryResult> serial;
  for (const auto& q : queries) serial.push_back(remote.query(q));
  const uint64_t after_serial = remote.http_bytes();
  std::atomic<int64_t> bytes{0}, requests{0};
  std::atomic<int> mismatches{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&, t] {
      for (int round = 0; round < 3; ++round) {
        size_t k = static_cast<size_t>(t + round) % queries.size();
        kz9::QueryResult r = remote.query(queries[k]);
        if (r.rows != serial[k].rows || base::repr(r.stats) != base::repr(serial[k].stats)) ++mismatches;
        bytes += stat(r.stats, "http_bytes_fetched");
        requests += stat(r.stats, "http_requests");
      }
    });
  for (auto& th : threads) th.join();
  EXPECT_EQ(mismatches.load(), 0);
  EXPECT_GT(bytes.load(), 0);
  EXPECT_EQ(remote.http_bytes(), after_serial + static_cast<uint64_t>(bytes.load()));
  uint64_t serial_requests = 0;
  for (const auto& r : serial) serial_requests += static_cast<uint64_t>(stat(r.stats, "http_requests"));
  EXPECT_EQ(remote.http_requests(), head_requests + serial_requests + static_cast<uint64_t>(requests.load()));
  EXPECT_GT(head_bytes, 0u);
}

}  // namespace
}  // namespace kz9_readers
