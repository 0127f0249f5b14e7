#include "agents/delta_kz9/delta_kz9.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "agents/delta_kz9/delta_log.h"
#include "agents/delta_kz9/schema_check.h"
#include "agents/ledger/ledger.h"
#include "bridges/duckdb_session.h"
#include "bridges/parquet_bridge.h"
#include "core/errors.h"
#include "core/files.h"
#include "core/process.h"
#include "core/testing/kill_walk.h"
#include "core/text.h"
#include "core/testing/test_util.h"
#include "core/testing/time_limits.h"

namespace {

namespace fs = std::filesystem;
using base::Json;
using kz9_bridges::DuckSession;

const std::string kBin = std::string(KZ9_BIN_DIR) + "/delta_kz9";
const std::string kAgent = std::string(KZ9_TEST_BIN_DIR) + "/delta_kz9_test_agent";

std::string commit_name(int v) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%020d.json", v);
  return buf;
}

// A table directory with hand-written commits.
struct Table {
  base::TempDir dir{"delta_test"};
  std::string root = dir.path() + "/t";
  Table() { fs::create_directories(root + "/_delta_log"); }
  void commit(int v, const std::string& text) { base::write_file(root + "/_delta_log/" + commit_name(v), text); }
  std::string add(const std::string& p) { return "{\"add\":{\"path\":\"" + p + "\",\"dataChange\":true}}\n"; }
  std::string remove(const std::string& p) { return "{\"remove\":{\"path\":\"" + p + "\"}}\n"; }
};

std::vector<std::string> under(const std::string& root, std::vector<std::string> rel) {
  for (auto& r : rel) r = root + "/" + r;
  return rel;
}

// A Parquet data file with every kind of column the tables hold, written
// by DuckDB; `seed` varies the values.
void write_data_file(const std::string& path, int seed, int rows = 50) {
  fs::create_directories(fs::path(path).parent_path());
  DuckSession s;
  s.exec("COPY (SELECT i::INTEGER + " + std::to_string(seed) +
             " AS id, i * 1000000007::BIGINT AS big, i / 7.0 + " + std::to_string(seed) +
             " AS real, CASE WHEN i % 5 = 0 THEN NULL ELSE 'name ' || i || ', \"q\"' END AS txt, "
             "DATE '2024-01-01' + i::INTEGER AS day, TIMESTAMP '2024-03-01 10:00:00' + i * INTERVAL 1 SECOND AS ts, "
             "i % 2 = 0 AS flag FROM range(" +
             std::to_string(rows) + ") t(i)) TO $1 (FORMAT parquet, COMPRESSION zstd)",
         {path});
}

TEST(DeltaLog, ReplayKeepsAddedMinusRemovedInLastAddOrder) {
  Table t;
  t.commit(0, "{\"protocol\":{\"minReaderVersion\":1,\"minWriterVersion\":2}}\n{\"metaData\":{\"id\":\"x\"}}\n" +
                  t.add("a.parquet") + t.add("b.parquet") + "\n   \n");
  t.commit(1, t.remove("a.parquet") + t.remove("never-added.parquet"));
  t.commit(2, "{\"commitInfo\":{}}\r\n" + t.add("a.parquet") +
                  "{\"add\":{\"path\":\"c.parquet\"},\"remove\":{\"path\":\"b.parquet\"}}\r\n");
  auto want = under(t.root, {"b.parquet", "a.parquet", "c.parquet"});
  EXPECT_EQ(delta_kz9::active_data_files(t.root), want);
  EXPECT_EQ(delta_kz9::_active_from_log(t.root), want);
}

TEST(DeltaLog, PathsArePercentDecodedAndResolvedAgainstTheTable) {
  Table t;
  t.commit(0, t.add("year%3D2024/city=New%20York/part-0.parquet") + t.add("file:///elsewhere/x.parquet") +
                  t.add("/abs/./y.parquet") + t.add("file:" + t.root + "/sub/../z.parquet"));
  t.commit(1, t.remove("file://" + t.root + "/z.parquet"));
  EXPECT_EQ(delta_kz9::active_data_files(t.root),
            (std::vector<std::string>{t.root + "/year=2024/city=New York/part-0.parquet", "/elsewhere/x.parquet",
                                      "/abs/y.parquet"}));
  // A relative table path resolves against the working directory.
  std::string cwd = fs::current_path();
  fs::current_path(t.dir.path());
  EXPECT_EQ(delta_kz9::active_data_files("t").at(0), t.root + "/year=2024/city=New York/part-0.parquet");
  fs::current_path(cwd);
  t.commit(2, t.add("s3://bucket/k.parquet"));
  EXPECT_THROW(delta_kz9::active_data_files(t.root), base::ValueError);
}

TEST(DeltaLog, RefusesWhatItCannotListExactly) {
  struct Case {
    std::vector<std::string> commits;  // versions 0, 1, ... (empty text: no file)
    std::string message;               // "" when the log resolves
  };
  std::vector<Case> cases = {
      {{"{\"protocol\":{\"minReaderVersion\":3,\"minWriterVersion\":7,\"readerFeatures\":[\"deletionVectors\","
        "\"v2Checkpoint\"]}}\n"},
       "unsupported Delta reader feature: v2Checkpoint"},
      {{"{\"protocol\":{\"minReaderVersion\":3,\"minWriterVersion\":7,\"readerFeatures\":[\"deletionVectors\","
        "\"columnMapping\",\"timestampNtz\"]}}\n"},
       ""},
      {{"{\"protocol\":{\"minReaderVersion\":4}}\n"}, "unsupported Delta reader version 4"},
      {{"{\"add\":{\"path\":\"a\"}}\n", "", "{\"add\":{\"path\":\"b\"}}\n"}, "is missing commit 1"},
      {{"", "{\"add\":{\"path\":\"b\"}}\n"}, "is missing commit 0 and has no checkpoint"},
      {{"{\"add\":{\"size\":1}}\n"}, "path"},
      {{"{\"add\":{\"path\":\"a\"}\n"}, "JSON"},
  };
  for (const auto& c : cases) {
    Table t;
    for (size_t v = 0; v < c.commits.size(); ++v)
      if (!c.commits[v].empty()) t.commit(static_cast<int>(v), c.commits[v]);
    try {
      delta_kz9::active_data_files(t.root);
      EXPECT_EQ(c.message, "") << c.commits[0];
    } catch (const base::Error& e) {
      EXPECT_NE(c.message, "") << e.what();
      EXPECT_TRUE(std::string(e.what()).find(c.message) != std::string::npos ||
                  std::string(e.kind()).find(c.message) != std::string::npos)
          << e.kind() << ": " << e.what();
    }
  }
  base::TempDir dir;
  try {
    delta_kz9::active_data_files(dir.path() + "/./nothing/");
    ADD_FAILURE();
  } catch (const base::FileNotFoundError& e) {
    EXPECT_EQ(std::string(e.what()), "not a Delta table (no _delta_log): " + dir.path() + "/nothing");
  }
}

// Checkpoint rows as a Delta writer stores them: one action per row, the
// others null.
void write_checkpoint(const std::string& path, const std::vector<std::string>& adds,
                      const std::vector<std::string>& removes, const std::string& protocol_sql) {
  std::string rows;
  auto row = [&](const std::string& add, const std::string& remove, const std::string& proto) {
    rows += (rows.empty() ? "" : " UNION ALL ") + std::string("SELECT ") + add + " AS \"add\", " + remove +
            " AS \"remove\", " + proto + " AS protocol";
  };
  const std::string add_t = "STRUCT(path VARCHAR, size BIGINT, dataChange BOOLEAN)";
  const std::string rm_t = "STRUCT(path VARCHAR, deletionTimestamp BIGINT)";
  const std::string proto_t = "STRUCT(minReaderVersion INTEGER, minWriterVersion INTEGER, readerFeatures VARCHAR[])";
  row("NULL::" + add_t, "NULL::" + rm_t, protocol_sql + "::" + proto_t);
  for (const auto& a : adds) row("{'path': " + kz9_bridges::quote_literal(a) + ", 'size': 1, 'dataChange': false}::" + add_t,
                                 "NULL::" + rm_t, "NULL::" + proto_t);
  for (const auto& r : removes) row("NULL::" + add_t, "{'path': " + kz9_bridges::quote_literal(r) + ", 'deletionTimestamp': 5}::" + rm_t,
                                    "NULL::" + proto_t);
  DuckSession s;
  s.exec("COPY (" + rows + ") TO $1 (FORMAT parquet)", {path});
}

TEST(DeltaLog, StartsFromTheNewestCompleteCheckpoint) {
  Table t;
  // Commits 0 to 2 are gone (log retention); checkpoint 2 holds the state.
  const std::string proto = "{'minReaderVersion': 1, 'minWriterVersion': 2, 'readerFeatures': NULL}";
  write_checkpoint(t.root + "/_delta_log/00000000000000000002.checkpoint.parquet",
                   {"a.parquet", "p%3D1/b%20c.parquet"}, {"old.parquet"}, proto);
  base::write_file(t.root + "/_delta_log/_last_checkpoint", "{\"version\":2,\"size\":4}");
  t.commit(3, t.remove("a.parquet") + t.add("d.parquet"));
  auto want = under(t.root, {"p=1/b c.parquet", "d.parquet"});
  EXPECT_EQ(delta_kz9::active_data_files(t.root), want);
  // The plain replay warns and under-counts.
  std::ostringstream warn;
  EXPECT_EQ(delta_kz9::active_from_log(t.root, warn), under(t.root, {"d.parquet"}));
  EXPECT_EQ(warn.str(),
            "warning: table has a checkpoint; install 'kz9_delta_table' for an authoritative active-file set (the "
            "JSON-only fallback may under-count).\n");

  // A newer two-part checkpoint wins once both parts exist; the older
  // commit after checkpoint 2 is then not replayed again.
  t.commit(4, t.add("e.parquet"));
  write_checkpoint(t.root + "/_delta_log/00000000000000000004.checkpoint.0000000001.0000000002.parquet",
                   {"d.parquet"}, {}, proto);
  EXPECT_EQ(delta_kz9::active_data_files(t.root), under(t.root, {"p=1/b c.parquet", "d.parquet", "e.parquet"}));
  write_checkpoint(t.root + "/_delta_log/00000000000000000004.checkpoint.0000000002.0000000002.parquet",
                   {"e.parquet"}, {}, "NULL");
  fs::remove(t.root + "/_delta_log/" + commit_name(3));
  EXPECT_EQ(delta_kz9::active_data_files(t.root), under(t.root, {"d.parquet", "e.parquet"}));

  // A checkpoint's protocol with an unknown reader feature refuses the table.
  write_checkpoint(t.root + "/_delta_log/00000000000000000005.checkpoint.parquet", {"d.parquet"}, {},
                   "{'minReaderVersion': 3, 'minWriterVersion': 7, 'readerFeatures': ['vOther']}");
  t.commit(5, "{\"commitInfo\":{}}\n");
  EXPECT_THROW(delta_kz9::active_data_files(t.root), base::ValueError);
}

// A table of three data files in partition folders (escaped names, a
// space), one removed file still on disk and one active file outside the
// table.
struct DataTable : Table {
  std::vector<std::string> files;  // absolute paths of the active files in the table
  std::string outside;
  // `full` false: only part-0 and part-2, nothing outside.
  explicit DataTable(bool full = true) {
    outside = dir.path() + "/other/x.parquet";
    write_data_file(outside, 9);
    write_data_file(root + "/year=2024/city=New York/part-0.parquet", 0);
    write_data_file(root + "/year=2024/part-1.parquet", 1);
    write_data_file(root + "/part-2.parquet", 2, 300);
    write_data_file(root + "/gone.parquet", 3);
    commit(0, add("year%3D2024/city=New%20York/part-0.parquet") + add("gone.parquet") +
                  (full ? add("year=2024/part-1.parquet") : ""));
    commit(1, remove("gone.parquet") + add("part-2.parquet") + (full ? add(outside) : ""));
    files = {root + "/year=2024/city=New York/part-0.parquet", root + "/part-2.parquet"};
    if (full) files.insert(files.begin() + 1, root + "/year=2024/part-1.parquet");
  }
};

std::vector<std::string> run_tier(const std::string& table, delta_kz9::TierOptions o,
                                  std::vector<Json>* records = nullptr) {
  std::vector<std::string> lines;
  o.log = [&](const std::string& l) { lines.push_back(l); };
  auto recs = delta_kz9::tier_table(table, o);
  if (records) *records = recs;
  return lines;
}

TEST(DeltaTier, TiersVerifiedArchivesRemovesOriginalsAndLedgersThem) {
  DataTable t;
  std::vector<kz9_bridges::Table> originals;
  for (const auto& f : t.files) originals.push_back(kz9_bridges::read_parquet(f));
  std::vector<uint64_t> sizes;
  for (const auto& f : t.files) sizes.push_back(base::file_size(f));

  delta_kz9::TierOptions dry;
  dry.dry_run = true;
  auto lines = run_tier(t.root, dry);
  EXPECT_EQ(lines, (std::vector<std::string>{"  would tier: part-0.parquet", "  would tier: part-1.parquet",
                                             "  would tier: part-2.parquet", "  !! outside the table: " + t.outside,
                                             "== tiered 0 data file(s); reclaimed 0 bytes =="}));
  EXPECT_FALSE(base::path_exists(delta_kz9::_ledger_path(t.root)));

  delta_kz9::TierOptions o;
  o.delete_original = true;
  std::vector<Json> recs;
  lines = run_tier(t.root, o, &recs);
  ASSERT_EQ(recs.size(), 3u);
  int64_t reclaimed = 0;
  for (size_t i = 0; i < 3; ++i) {
    const Json& r = recs[i];
    std::vector<std::string> keys;
    for (auto it = r.begin(); it != r.end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"path", "kz9_path", "action", "parquet_bytes", "kz9_bytes", "ratio",
                                              "sha256_parquet", "ts", "original_deleted"}));
    EXPECT_EQ(r["path"], t.files[i]);
    EXPECT_EQ(r["parquet_bytes"].get<uint64_t>(), sizes[i]);
    uint64_t kz9 = base::file_size(t.files[i] + ".kz9");
    EXPECT_EQ(r["kz9_bytes"].get<uint64_t>(), kz9);
    reclaimed += static_cast<int64_t>(sizes[i]) - static_cast<int64_t>(kz9);
    EXPECT_FALSE(base::path_exists(t.files[i]));
    EXPECT_TRUE(base::path_exists(t.files[i] + ".kz9.schema.json"));
    EXPECT_EQ(lines[i], "  tiered " + base::base_name(t.files[i]) + ": " + base::group_u(sizes[i]) + " -> " +
                            base::group_u(kz9) + " (" + base::float_repr(r["ratio"].get<double>()) +
                            "x)  [original removed]");
  }
  EXPECT_EQ(lines.back(), "== tiered 3 data file(s); reclaimed " + base::group(reclaimed) + " bytes ==");
  EXPECT_TRUE(base::path_exists(t.root + "/gone.parquet"));  // removed by the log: never touched
  EXPECT_FALSE(base::path_exists(t.root + "/gone.parquet.kz9"));
  EXPECT_TRUE(base::path_exists(t.outside));
  EXPECT_FALSE(base::path_exists(t.outside + ".kz9"));
  // No staging names are left beside the data files.
  for (const auto& e : fs::recursive_directory_iterator(t.root))
    EXPECT_EQ(e.path().filename().string().find(".tiering"), std::string::npos) << e.path();

  // The ledger chains the three records in order.
  std::string prev;
  size_t n = 0;
  kz9_ledger::for_each_record(delta_kz9::_ledger_path(t.root), [&](const Json& line) {
    Json rec = line;
    rec.erase("chain");
    EXPECT_EQ(rec, recs[n]);
    EXPECT_EQ(line["chain"], kz9_ledger::chain_of(prev, recs[n]));
    prev = line["chain"].get<std::string>();
    ++n;
  });
  EXPECT_EQ(n, 3u);

  // Listing shows the archives; a second run skips every file.
  auto listed = base::run_process(kBin, {"list", t.root});
  EXPECT_EQ(listed.exit_code, 0);
  EXPECT_EQ(std::string(listed.out.begin(), listed.out.end()),
            "[kz9] " + t.files[0] + "\n[kz9] " + t.files[1] + "\n[kz9] " + t.files[2] + "\n[pq ] " + t.outside + "\n");
  lines = run_tier(t.root, o);
  EXPECT_EQ(lines[0], "  skip (already tiered): part-0.parquet");
  EXPECT_EQ(lines.back(), "== tiered 0 data file(s); reclaimed 0 bytes ==");

  // Rehydration writes the same tables back and leaves the archives.
  std::vector<std::string> rlines;
  EXPECT_EQ(delta_kz9::rehydrate(t.root, [&](const std::string& l) { rlines.push_back(l); }), 3);
  EXPECT_EQ(rlines, (std::vector<std::string>{"  rehydrated part-0.parquet", "  rehydrated part-1.parquet",
                                              "  rehydrated part-2.parquet", "  !! outside the table: " + t.outside,
                                              "== rehydrated 3 data file(s) =="}));
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_TRUE(kz9_bridges::tables_equal(kz9_bridges::read_parquet(t.files[i]), originals[i])) << t.files[i];
    EXPECT_TRUE(base::path_exists(t.files[i] + ".kz9"));
  }
  EXPECT_EQ(delta_kz9::rehydrate(t.root, [](const std::string&) {}), 0);
}

// The column names and types, and the rows not shared with the other file
// (both ways), of two Parquet files at neutral paths, as DuckDB reads them.
struct Comparison {
  std::vector<std::vector<std::optional<std::string>>> schema_a, schema_b;
  std::string unshared;
};
Comparison compare_parquet(const std::string& a, const std::string& b) {
  DuckSession s;
  Comparison c;
  c.schema_a = s.rows("SELECT column_name, column_type FROM (DESCRIBE SELECT * FROM read_parquet($1))", {a});
  c.schema_b = s.rows("SELECT column_name, column_type FROM (DESCRIBE SELECT * FROM read_parquet($1))", {b});
  c.unshared = *s.rows("SELECT (SELECT count(*) FROM (FROM read_parquet($1) EXCEPT ALL FROM read_parquet($2))) + "
                       "(SELECT count(*) FROM (FROM read_parquet($2) EXCEPT ALL FROM read_parquet($1)))",
                       {a, b})
                    .at(0)
                    .at(0);
  return c;
}

TEST(DeltaTier, KeyValueFoldersAreNoColumnsOfTheFilesBelowThem) {
  // `id=7` above a file whose own `id` column holds 0..9, and `year=2024`
  // above one without a `year` column: both must come back as they were.
  Table t;
  const std::vector<std::string> rel = {"id=7/part-0.parquet", "year=2024/part-1.parquet"};
  for (size_t i = 0; i < rel.size(); ++i) {
    write_data_file(t.root + "/" + rel[i], static_cast<int>(i), 10);
    fs::copy_file(t.root + "/" + rel[i], t.dir.path() + "/orig-" + std::to_string(i) + ".parquet");
  }
  t.commit(0, t.add("id%3D7/part-0.parquet") + t.add(rel[1]));
  auto tiered = base::run_process(kBin, {"tier", t.root, "--delete-original"});
  ASSERT_EQ(tiered.exit_code, 0) << tiered.out << tiered.err;
  // The progress lines name the data files, never a temporary one.
  EXPECT_NE(tiered.out.find("[qcolumnar] part-0.parquet\n"), std::string::npos) << tiered.out;
  EXPECT_EQ(base::hide_folder(tiered.out, t.dir.path()).find(".kz9tmp"), std::string::npos) << tiered.out;
  EXPECT_EQ(tiered.out.find(".tiering"), std::string::npos) << tiered.out;
  auto back = base::run_process(kBin, {"rehydrate", t.root});
  ASSERT_EQ(back.exit_code, 0) << back.out << back.err;
  for (size_t i = 0; i < rel.size(); ++i) {
    SCOPED_TRACE(rel[i]);
    EXPECT_TRUE(base::path_exists(t.root + "/" + rel[i] + ".kz9"));
    const std::string moved = t.dir.path() + "/back-" + std::to_string(i) + ".parquet";
    fs::copy_file(t.root + "/" + rel[i], moved);
    const Comparison c = compare_parquet(t.dir.path() + "/orig-" + std::to_string(i) + ".parquet", moved);
    EXPECT_EQ(c.schema_b, c.schema_a);
    EXPECT_EQ(c.unshared, "0");
  }
}

TEST(DeltaTier, FailedVerificationLeavesNoArchiveAndExitsThree) {
  // Decimal columns do not come back with their type, so the table read
  // back from the archive differs from the Parquet file.
  Table t;
  DuckSession s;
  s.exec("COPY (SELECT 1.25::DECIMAL(10,2) AS price) TO $1 (FORMAT parquet)", {t.root + "/d.parquet"});
  t.commit(0, t.add("d.parquet"));
  auto r = base::run_process(kBin, {"tier", t.root, "--delete-original"});
  std::string out(r.out.begin(), r.out.end());
  if (r.exit_code == 0) GTEST_SKIP() << "decimals verify in this build";
  EXPECT_EQ(r.exit_code, 3) << out;
  EXPECT_NE(out.find("  !! VERIFY FAILED, not tiering: d.parquet\n"), std::string::npos) << out;
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(t.root)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"_delta_log", "d.parquet"}));
}

TEST(DeltaCli, UsageErrorsAndMissingTable) {
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string err;
  };
  base::TempDir dir;
  std::vector<Case> cases = {
      {{}, 2, "delta_kz9: error:"},
      {{"list", dir.path(), "--dry-run"}, 2, "delta_kz9 list: error: unrecognized arguments: --dry-run"},
      {{"tier", dir.path(), "--row-group", "x"}, 2, "delta_kz9 tier: error: argument --row-group"},
      {{"scan", dir.path()}, 2, "delta_kz9: error:"},
      {{"rehydrate", dir.path()}, 1, "error: not a Delta table (no _delta_log): " + dir.path() + "\n"},
  };
  for (const auto& c : cases) {
    auto r = base::run_process(kBin, c.args);
    std::string err(r.err.begin(), r.err.end());
    EXPECT_EQ(r.exit_code, c.status) << err;
    EXPECT_NE(err.find(c.err), std::string::npos) << err;
    EXPECT_TRUE(r.out.empty());
  }
}

// Every active data file is its Parquet file or a verified archive.
void expect_each_file_held(const DataTable& t, const std::vector<kz9_bridges::Table>& originals) {
  for (size_t i = 0; i < t.files.size(); ++i) {
    const std::string& f = t.files[i];
    if (base::path_exists(f)) {
      EXPECT_TRUE(kz9_bridges::tables_equal(kz9_bridges::read_parquet(f), originals[i])) << f;
    } else {
      ASSERT_TRUE(base::path_exists(f + ".kz9")) << f;
    }
    if (base::path_exists(f + ".kz9")) {
      EXPECT_TRUE(kz9_bridges::tables_equal(kz9_bridges::from_kz9_table(f + ".kz9"), originals[i])) << f;
    }
  }
}

// The ledger's "tiered" records, by archive path.
std::map<std::string, std::vector<Json>> tiered_records(const std::string& root) {
  std::map<std::string, std::vector<Json>> out;
  kz9_ledger::for_each_record(delta_kz9::_ledger_path(root), [&](const Json& r) {
    if (r["action"] == "tiered") out[r["kz9_path"].get<std::string>()].push_back(r);
  });
  return out;
}

// Names below `dir` (relative), sorted.
std::vector<std::string> tree(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::recursive_directory_iterator(dir)) names.push_back(fs::relative(e.path(), dir).string());
  std::sort(names.begin(), names.end());
  return names;
}

// Every archive in place has exactly one ledger record, which says the
// Parquet file was removed exactly when it is gone.
void expect_ledger_accounts(const DataTable& t, bool rehydrated) {
  auto recs = tiered_records(t.root);
  for (const auto& f : t.files) {
    SCOPED_TRACE(f);
    if (!base::path_exists(f + ".kz9")) {
      EXPECT_EQ(recs.count(f + ".kz9"), 0u);
      continue;
    }
    ASSERT_EQ(recs[f + ".kz9"].size(), 1u);
    const Json& r = recs[f + ".kz9"][0];
    if (!rehydrated) {
      EXPECT_EQ(r.contains("original_deleted"), !base::path_exists(f)) << r.dump();
    }
  }
}

TEST(DeltaKill, AKilledRunLeavesEveryFileHeldRecordedOnceAndNothingBehind) {
  struct Case {
    std::string point;
    std::vector<std::string> args;
  };
  std::vector<Case> cases = {
      {"converted", {"tier", "--delete-original"}},
      {"archive_renamed", {"tier", "--delete-original"}},
      {"before_parquet_removal", {"tier", "--delete-original"}},
      {"parquet_taking", {"tier", "--delete-original"}},
      {"parquet_taken", {"tier", "--delete-original"}},
      {"parquet_removed", {"tier", "--delete-original"}},
      {"archive_renamed", {"tier"}},
      {"rehydrate_written", {"rehydrate"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.point + " " + c.args.back());
    DataTable t(false);
    base::TempDir tmp("delta_kill_tmp");
    std::vector<kz9_bridges::Table> originals;
    for (const auto& f : t.files) originals.push_back(kz9_bridges::read_parquet(f));
    if (c.args[0] == "rehydrate") {
      delta_kz9::TierOptions o;
      o.delete_original = true;
      run_tier(t.root, o);
    }
    std::vector<std::string> args = c.args;
    args.insert(args.begin() + 1, t.root);
    base::ProcessOptions po;
    po.env = {{"DELTA_KZ9_STOP_AT", c.point}, {"TMPDIR", tmp.path()}};
    auto killed = base::run_process(kAgent, args, po);
    EXPECT_EQ(killed.term_signal, SIGKILL);
    expect_each_file_held(t, originals);
    EXPECT_FALSE(tree(tmp.path()).empty());  // the killed run's folder is left
    po.env = {{"TMPDIR", tmp.path()}};
    auto again = base::run_process(kBin, args, po);
    EXPECT_EQ(again.exit_code, 0) << std::string(again.err.begin(), again.err.end());
    const std::string out(again.out.begin(), again.out.end());
    expect_each_file_held(t, originals);
    expect_ledger_accounts(t, c.args[0] == "rehydrate");
    // A file whose archive was in place before the kill is skipped as
    // tiered; every later one is tiered (and removed when asked).
    const bool removing = c.args[0] == "tier" && c.args.size() > 1;
    for (size_t i = 1; i < t.files.size(); ++i)
      EXPECT_NE(base::path_exists(t.files[i]), removing) << t.files[i];
    if (c.point == "parquet_removed" || (c.point == "archive_renamed" && !removing)) {
      EXPECT_NE(out.find("  recorded after an interrupted run: part-0.parquet\n"), std::string::npos) << out;
    }
    // The rerun removed what the killed run left, in the table and in the
    // temporary folder, and left nothing of its own.
    EXPECT_EQ(tree(tmp.path()), std::vector<std::string>{});
    for (const std::string& name : tree(t.root))
      EXPECT_TRUE(fs::is_directory(t.root + "/" + name) || name.rfind("_delta_log/", 0) == 0 || name == ".kz9_delta_ledger.jsonl" ||
                  name.find(".parquet") != std::string::npos)
          << name;
    for (const std::string& name : tree(t.root))
      EXPECT_EQ(name.find("kz9tmp"), std::string::npos) << name;
    // A third run changes nothing in the ledger.
    const auto before = tiered_records(t.root);
    auto third = base::run_process(kBin, {"tier", t.root}, po);
    EXPECT_EQ(third.exit_code, 0);
    EXPECT_EQ(tiered_records(t.root), before);
  }
}

// Killed after its archive was renamed into place and before the Parquet
// file went, a delete run leaves both; the next run with
// --delete-original removes the Parquet file once the archive gives back
// its rows and schema and the file is the one the archive was made from,
// and records it once, removed. A run that keeps originals, or a file
// changed since, keeps it.
TEST(DeltaKill, ARemovalAKillInterruptedIsFinishedOnlyWhenTheArchiveChecksOut) {
  struct Case {
    std::string point;
    bool next_deletes;
    bool changed;  // the Parquet file rewritten between the runs
    bool removed;
    std::string says;
  };
  const Case cases[] = {
      {"archive_renamed", true, false, true, "  removed after an interrupted run: part-0.parquet"},
      {"before_parquet_removal", true, false, true, "  removed after an interrupted run: part-0.parquet"},
      {"before_parquet_removal", false, false, false, "  recorded after an interrupted run: part-0.parquet"},
      {"before_parquet_removal", true, true, false,
       "  !! part-0.parquet: it changed since its archive was made; the Parquet file is kept"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.point + (c.next_deletes ? " then delete" : " then keep") + (c.changed ? ", changed" : ""));
    DataTable t(false);
    base::TempDir tmp("delta_finish_tmp");
    const std::string first = t.files[0];
    base::ProcessOptions po;
    po.env = {{"DELTA_KZ9_STOP_AT", c.point}, {"TMPDIR", tmp.path()}};
    auto killed = base::run_process(kAgent, {"tier", t.root, "--delete-original"}, po);
    ASSERT_EQ(killed.term_signal, SIGKILL);
    ASSERT_TRUE(base::path_exists(first));
    ASSERT_TRUE(base::path_exists(first + ".kz9"));
    if (c.changed) write_data_file(first, 5);
    const kz9_bridges::Table before = kz9_bridges::read_parquet(first);

    std::vector<std::string> args = {"tier", t.root};
    if (c.next_deletes) args.push_back("--delete-original");
    po.env = {{"TMPDIR", tmp.path()}};
    auto next = base::run_process(kBin, args, po);
    const std::string out(next.out.begin(), next.out.end());
    EXPECT_EQ(next.exit_code, 0) << out << std::string(next.err.begin(), next.err.end());
    EXPECT_NE(out.find(c.says + "\n"), std::string::npos) << out;
    EXPECT_EQ(base::path_exists(first), !c.removed);
    if (!c.removed) {
      EXPECT_TRUE(kz9_bridges::tables_equal(kz9_bridges::read_parquet(first), before));
    }
    auto recs = tiered_records(t.root);
    ASSERT_EQ(recs[first + ".kz9"].size(), 1u);
    EXPECT_EQ(recs[first + ".kz9"][0].contains("original_deleted"), c.removed);
    EXPECT_EQ(tree(tmp.path()), std::vector<std::string>{});
    // The archive still decodes to the file it was made from.
    EXPECT_EQ(kz9_bridges::from_kz9_table(first + ".kz9").num_rows(), 50);
  }
}

// Where a run removes a Parquet file on the strength of its archive (in
// its own tiering, or finishing the removal a killed run left), the
// archive and the folder that holds it are on the disk before the file
// goes.
TEST(DeltaKill, TheArchiveAndItsFolderReachTheDiskBeforeTheParquetFileGoes) {
  if (!base::strace_can_trace()) GTEST_SKIP() << "strace is not installed or cannot trace here";
  for (const std::string killed_at : {"", "archive_renamed", "before_parquet_removal"}) {
    SCOPED_TRACE(killed_at.empty() ? "a run of its own" : "after a kill at " + killed_at);
    DataTable t(false);
    base::TempDir tmp("delta_flush_tmp");
    base::ProcessOptions po;
    if (!killed_at.empty()) {
      po.env = {{"DELTA_KZ9_STOP_AT", killed_at}, {"TMPDIR", tmp.path()}};
      ASSERT_EQ(base::run_process(kAgent, {"tier", t.root, "--delete-original"}, po).term_signal, SIGKILL);
    }
    po.env = {{"TMPDIR", tmp.path()}};
    const auto [r, lines] = base::trace_calls("fsync,fdatasync,unlink,unlinkat,rename,renameat,renameat2", kBin,
                                              {"tier", t.root, "--delete-original"}, po);
    ASSERT_EQ(r.exit_code, 0) << std::string(r.out.begin(), r.out.end()) << std::string(r.err.begin(), r.err.end());
    for (const std::string& f : t.files) {
      const std::optional<size_t> removed = base::removal_of(lines, f);
      ASSERT_TRUE(removed) << f;
      EXPECT_TRUE(base::flushed_with_folder_before(lines, *removed, f + ".kz9")) << f;
    }
  }
}

TEST(DeltaKill, ArchivesTheLedgerDoesNotNameAreRecordedOnce) {
  // Archives published by a run that never reached its ledger append (an
  // agent version that recorded only at the end of a run): the next run
  // records each of them once, from what is still there.
  DataTable t(false);
  const std::string kept = t.files[0];
  const uint64_t kept_bytes = base::file_size(kept);
  const std::string kept_digest = base::sha256_file(kept);
  delta_kz9::TierOptions o;
  o.delete_original = true;
  run_tier(t.root, o);
  fs::remove(delta_kz9::_ledger_path(t.root));
  // The first file's Parquet file survived that run.
  write_data_file(kept, 0);
  ASSERT_EQ(base::sha256_file(kept), kept_digest);

  auto lines = run_tier(t.root, {});
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                          [](const std::string& l) { return l.rfind("  recorded after an interrupted run: ", 0) == 0; }),
            2);
  auto recs = tiered_records(t.root);
  ASSERT_EQ(recs[kept + ".kz9"].size(), 1u);
  const Json& r0 = recs[kept + ".kz9"][0];
  EXPECT_EQ(r0["parquet_bytes"], kept_bytes);
  EXPECT_EQ(r0["sha256_parquet"], kept_digest);
  EXPECT_FALSE(r0.contains("original_deleted"));
  ASSERT_EQ(recs[t.files[1] + ".kz9"].size(), 1u);
  const Json& r1 = recs[t.files[1] + ".kz9"][0];
  EXPECT_EQ(r1["original_deleted"], true);
  EXPECT_EQ(r1["kz9_bytes"], base::file_size(t.files[1] + ".kz9"));
  EXPECT_TRUE(r1["sha256_parquet"].is_null());
  run_tier(t.root, {});
  EXPECT_EQ(tiered_records(t.root), recs);
  // The chain holds.
  std::string prev;
  kz9_ledger::for_each_record(delta_kz9::_ledger_path(t.root), [&](const Json& line) {
    Json rec = line;
    rec.erase("chain");
    EXPECT_EQ(line["chain"], kz9_ledger::chain_of(prev, rec));
    prev = line["chain"].get<std::string>();
  });
}

// A table of the given data files (relative paths), each written by the SQL
// that fills it: COPY (<sql>) TO the file.
struct SqlTable : Table {
  std::vector<std::string> files;
  explicit SqlTable(const std::vector<std::pair<std::string, std::string>>& parts) {
    std::string adds;
    DuckSession s;
    for (const auto& [rel, sql] : parts) {
      files.push_back(root + "/" + rel);
      fs::create_directories(fs::path(files.back()).parent_path());
      if (!sql.empty()) s.exec("COPY (" + sql + ") TO $1 (FORMAT parquet)", {files.back()});
      adds += add(rel);
    }
    commit(0, adds);
  }
};

TEST(DeltaTier, LineBreaksInValuesRoundTripAndAFileThatCannotBeConvertedIsSkipped) {
  // CR LF first, so a reader that guesses the line end from the first one
  // it meets would take the CSV rendering's LF for data.
  const std::string breaks =
      "SELECT i, CASE i % 5 WHEN 0 THEN 'a' || chr(13) || chr(10) || 'b' WHEN 1 THEN 'c' || chr(10) || 'd' "
      "WHEN 2 THEN 'e' || chr(13) || 'f' WHEN 3 THEN '\"' || chr(13) || chr(10) || ',' ELSE NULL END AS s "
      "FROM range(40) t(i)";
  SqlTable t({{"a.parquet", breaks}, {"broken.parquet", ""}, {"c.parquet", "SELECT 'x' || chr(13) || chr(10) AS s"}});
  base::write_file(t.files[1], "PAR1 this is no Parquet file PAR1");
  std::vector<kz9_bridges::Table> originals = {kz9_bridges::read_parquet(t.files[0]),
                                               kz9_bridges::read_parquet(t.files[2])};
  auto r = base::run_process(kBin, {"tier", t.root, "--delete-original"});
  const std::string out(r.out.begin(), r.out.end());
  EXPECT_EQ(r.exit_code, 3) << out << std::string(r.err.begin(), r.err.end());
  EXPECT_TRUE(r.err.empty()) << std::string(r.err.begin(), r.err.end());
  EXPECT_NE(out.find("  tiered a.parquet: "), std::string::npos) << out;
  EXPECT_NE(out.find("  tiered c.parquet: "), std::string::npos) << out;
  const size_t skipped = out.find("  !! cannot convert broken.parquet, left as it is: ");
  ASSERT_NE(skipped, std::string::npos) << out;
  const std::string line = out.substr(skipped, out.find('\n', skipped) - skipped);
  EXPECT_EQ(base::hide_folder(line, t.dir.path()).find("kz9tmp"), std::string::npos) << line;
  EXPECT_EQ(line.find("kz9delta-"), std::string::npos) << line;
  EXPECT_EQ(line.find(".kz9_delta_work"), std::string::npos) << line;
  EXPECT_NE(out.find("== tiered 2 data file(s)"), std::string::npos) << out;
  // The broken file is untouched and has no archive; its record is in the
  // ledger after the others' order.
  EXPECT_EQ(base::read_file(t.files[1]), "PAR1 this is no Parquet file PAR1");
  EXPECT_FALSE(base::path_exists(t.files[1] + ".kz9"));
  std::vector<std::string> actions;
  kz9_ledger::for_each_record(delta_kz9::_ledger_path(t.root), [&](const Json& rec) {
    actions.push_back(rec["action"].get<std::string>() + " " + base::base_name(rec["path"].get<std::string>()));
  });
  EXPECT_EQ(actions, (std::vector<std::string>{"tiered a.parquet", "convert_failed broken.parquet",
                                               "tiered c.parquet"}));
  // Rehydrated, the values are the original ones, line breaks included.
  auto back = base::run_process(kBin, {"rehydrate", t.root});
  ASSERT_EQ(back.exit_code, 0) << std::string(back.err.begin(), back.err.end());
  EXPECT_TRUE(kz9_bridges::tables_equal(kz9_bridges::read_parquet(t.files[0]), originals[0]));
  EXPECT_TRUE(kz9_bridges::tables_equal(kz9_bridges::read_parquet(t.files[2]), originals[1]));
  const Comparison c = compare_parquet(t.files[0], t.files[0]);
  EXPECT_EQ(c.unshared, "0");
}

TEST(DeltaTier, AColumnTheRestoreWouldRetypeKeepsItsFile) {
  // Each file compares equal as an Arrow table after the round trip, but
  // the Parquet file rehydration writes would lose the column's
  // annotation; the last file has none to lose.
  SqlTable t({{"uuid.parquet", "SELECT uuid() AS id, i FROM range(20) t(i)"},
              {"json.parquet", "SELECT ('{\"k\": ' || i || '}')::JSON AS doc FROM range(20) t(i)"},
              {"plain.parquet", "SELECT i::TINYINT AS small, i::UINTEGER AS u, 'v' || i AS s FROM range(20) t(i)"}});
  std::vector<base::Bytes> before;
  for (const auto& f : t.files) before.push_back(base::read_file(f));
  auto r = base::run_process(kBin, {"tier", t.root, "--delete-original"});
  const std::string out(r.out.begin(), r.out.end());
  EXPECT_EQ(r.exit_code, 3) << out;
  EXPECT_NE(out.find("  !! VERIFY FAILED, not tiering: uuid.parquet\n  !! uuid.parquet: column 'id' would come "
                     "back as text, not UUID; the Parquet file is kept\n"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("  !! VERIFY FAILED, not tiering: json.parquet\n"), std::string::npos) << out;
  EXPECT_NE(out.find("  tiered plain.parquet: "), std::string::npos) << out;
  for (size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(base::read_file(t.files[i]), before[i]) << t.files[i];
    EXPECT_FALSE(base::path_exists(t.files[i] + ".kz9")) << t.files[i];
  }
  EXPECT_FALSE(base::path_exists(t.files[2]));
  // Rehydrated, the plain file has its annotations back.
  base::TempDir dir("delta_plain");
  base::write_file(dir.path() + "/orig.parquet", before[2]);
  ASSERT_EQ(base::run_process(kBin, {"rehydrate", t.root}).exit_code, 0);
  EXPECT_FALSE(delta_kz9::schema_loss(dir.path() + "/orig.parquet", t.files[2]).has_value());
}

// A file kept because its archive would not give it back names the column
// and what it would come back as, whatever failed first: the rows read
// back, or the schema the restore would write.
TEST(DeltaTier, AKeptFileNamesTheColumnAndWhatItWouldComeBackAs) {
  struct Case {
    const char* sql;  // one column c and an id
    const char* says;
  };
  const Case cases[] = {
      {"SELECT i AS id, (i / 7)::DECIMAL(38,10) AS c FROM range(20) t(i)",
       "would come back as text, not decimal(38, 10)"},
      {"SELECT i AS id, TIMESTAMPTZ '2024-01-02 03:04:05+00' + i * INTERVAL 1 SECOND AS c FROM range(20) t(i)",
       "would come back as timestamp in microseconds, not adjusted to UTC, not timestamp in microseconds, adjusted to "
       "UTC"},
      {"SELECT i AS id, {'a': i, 'b': 'x' || i} AS c FROM range(20) t(i)",
       "would come back as text, not group of 2 field(s)"},
      {"SELECT i AS id, [i, i + 1] AS c FROM range(20) t(i)", "would come back as text, not list"},
      {"SELECT i AS id, MAP {'k': i} AS c FROM range(20) t(i)", "would come back as text, not map"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sql);
    SqlTable t(std::vector<std::pair<std::string, std::string>>{{"f.parquet", c.sql}});
    const base::Bytes before = base::read_file(t.files[0]);
    auto r = base::run_process(kBin, {"tier", t.root, "--delete-original"});
    const std::string out(r.out.begin(), r.out.end());
    EXPECT_EQ(r.exit_code, 3) << out;
    EXPECT_NE(out.find("  !! VERIFY FAILED, not tiering: f.parquet\n  !! f.parquet: column 'c' " + std::string(c.says) +
                       "; the Parquet file is kept\n"),
              std::string::npos)
        << out;
    EXPECT_EQ(out.find("Type("), std::string::npos) << out;
    EXPECT_EQ(base::read_file(t.files[0]), before);
    EXPECT_FALSE(base::path_exists(t.files[0] + ".kz9"));
  }
}

// A column that would come back as another type is named with both types
// in words, as the schema reader of the real Parquet files spells them.
TEST(DeltaTier, ARetypedColumnIsToldInWords) {
  struct Case {
    const char* original;  // a SELECT giving one column c
    const char* restored;
    const char* what;
    const char* column = "c";
    const char* options = "";  // of the original's COPY
  } cases[] = {
      {"SELECT uuid() AS c", "SELECT 'x' AS c", "would come back as text, not UUID"},
      {"SELECT TIMESTAMP '2024-01-02 03:04:05'::TIMESTAMP_MS AS c", "SELECT 'x' AS c",
       "would come back as text, not timestamp in milliseconds, not adjusted to UTC"},
      {"SELECT TIMESTAMPTZ '2024-01-02 03:04:05+00' AS c", "SELECT 'x' AS c",
       "would come back as text, not timestamp in microseconds, adjusted to UTC"},
      {"SELECT 1.25::DECIMAL(10,2) AS c", "SELECT 1.25::DOUBLE AS c", "would come back as 64-bit float, not decimal(10, 2)"},
      {"SELECT 7::UTINYINT AS c", "SELECT 7::BIGINT AS c", "would come back as signed 64-bit integer, not unsigned 8-bit integer"},
      {"SELECT TIME '03:04:05' AS c", "SELECT 'x' AS c", "would come back as text, not time of day in microseconds, not adjusted to UTC"},
      {"SELECT DATE '2024-01-02' AS c", "SELECT 'x' AS c", "would come back as text, not date"},
      {"SELECT true AS c", "SELECT 'x' AS c", "would come back as text, not boolean"},
      {"SELECT 1 AS c", "SELECT 1 AS d", "would come back named 'd'"},
      {"SELECT 1 AS c, 2 AS e", "SELECT 1 AS c", "would not come back", "e"},
      // Field ids, which the restore does not write, and nesting.
      {"SELECT 1 AS c", "SELECT 1 AS c", "would come back without its field id 7", "c", ", FIELD_IDS {c: 7}"},
      {"SELECT {'a': 1} AS c", "SELECT 1 AS c", "would come back as signed 32-bit integer, not group of 1 field(s)"},
      {"SELECT {'a': 1::INTEGER} AS c", "SELECT {'a': 1::BIGINT} AS c",
       "would come back as signed 64-bit integer, not signed 32-bit integer", "c.a"},
      {"SELECT {'a': 1, 'b': 2} AS c", "SELECT {'a': 1} AS c", "would come back as group of 1 field(s), not group of 2 field(s)"},
      {"SELECT [1, 2] AS c", "SELECT 1 AS c", "would come back as signed 32-bit integer, not list"},
  };
  base::TempDir dir("delta_words");
  DuckSession s;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.original);
    const std::string a = dir.path() + "/a.parquet", b = dir.path() + "/b.parquet";
    s.exec(std::string("COPY (") + c.original + ") TO $1 (FORMAT parquet" + c.options + ")", {a});
    s.exec(std::string("COPY (") + c.restored + ") TO $1 (FORMAT parquet)", {b});
    std::optional<delta_kz9::SchemaLoss> loss = delta_kz9::schema_loss(a, b);
    ASSERT_TRUE(loss.has_value());
    EXPECT_EQ(loss->column, c.column);
    EXPECT_EQ(loss->what, c.what);
    EXPECT_EQ(loss->what.find("Type("), std::string::npos);
  }
}

TEST(DeltaRehydrate, AnArchiveWithoutASidecarThatListsItsColumnsIsRefusedByName) {
  // Each way a sidecar can fail to give the names and types; the typed read
  // takes an empty one for none, so it would write text columns c0, c1.
  struct Case {
    const char* name;
    std::optional<std::string> sidecar;  // its text; none: removed
    const char* says;
  };
  const Case cases[] = {
      {"removed", std::nullopt, "' is missing"},
      {"empty object", "{}", "' does not list the columns"},
      {"no columns", "{\"rows\": 1, \"header\": false}", "' does not list the columns"},
      {"nameless columns", "{\"columns\": [{\"type\": \"int32\"}]}", "' does not list the columns"},
      {"not JSON", "{\"columns\": [", "' cannot be read (it is not a JSON record)"},
      // Moved out of the table, a link left in its place: not read.
      {"a link out of the table", "", "' leads out of the table (a link to '<out>')"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SqlTable t({{"a.parquet", "SELECT 1 AS n"}, {"b.parquet", "SELECT 2 AS n"}, {"c.parquet", "SELECT 3 AS n"}});
    delta_kz9::TierOptions o;
    o.delete_original = true;
    run_tier(t.root, o);
    const std::string sidecar = t.files[1] + ".kz9.schema.json";
    std::string says = c.says;
    if (c.sidecar && c.sidecar->empty()) {
      const std::string out = t.dir.path() + "/b.parquet.kz9.schema.json";
      fs::rename(sidecar, out);
      fs::create_symlink("../b.parquet.kz9.schema.json", sidecar);
      says.replace(says.find("<out>"), 5, fs::canonical(out).string());
    } else if (c.sidecar) {
      base::write_file(sidecar, *c.sidecar);
    } else {
      fs::remove(sidecar);
    }
    auto r = base::run_process(kBin, {"rehydrate", t.root});
    const std::string err(r.err.begin(), r.err.end());
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_NE(err.find("cannot rehydrate '" + t.files[1] + "': its schema sidecar '" + sidecar + says +
                       ", and without it the column names and types are unknown"),
              std::string::npos)
        << err;
    EXPECT_EQ(std::string(r.out.begin(), r.out.end()).find("rehydrated b.parquet"), std::string::npos);
    EXPECT_TRUE(base::path_exists(t.files[0]));
    EXPECT_FALSE(base::path_exists(t.files[1]));
    EXPECT_FALSE(base::path_exists(t.files[2]));
    EXPECT_TRUE(base::path_exists(t.files[1] + ".kz9"));
  }

  // A damaged archive beside its intact sidecar is named as damaged, in the
  // archive reader's words; the sidecar is not blamed.
  SqlTable t({{"a.parquet", "SELECT 1 AS n"}, {"b.parquet", "SELECT 2 AS n"}});
  delta_kz9::TierOptions o;
  o.delete_original = true;
  run_tier(t.root, o);
  const std::string sidecar = base::read_file(t.files[1] + ".kz9.schema.json");
  base::write_file(t.files[1] + ".kz9", "KZ9abcd");
  auto r = base::run_process(kBin, {"rehydrate", t.root});
  const std::string err(r.err.begin(), r.err.end());
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_NE(err.find("'" + t.files[1] + ".kz9' is damaged"), std::string::npos) << err;
  EXPECT_EQ(err.find("sidecar"), std::string::npos) << err;
  EXPECT_EQ(base::read_file(t.files[1] + ".kz9.schema.json"), sidecar);
  EXPECT_FALSE(base::path_exists(t.files[1]));
}

// Every file of a folder and its bytes, by path below it (links as the
// text they hold).
std::map<std::string, std::string> snapshot(const std::string& dir) {
  std::map<std::string, std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    const std::string rel = fs::relative(e.path(), dir).string();
    if (e.is_symlink())
      out[rel] = "-> " + fs::read_symlink(e.path()).string();
    else if (e.is_regular_file())
      out[rel] = base::read_file(e.path().string());
  }
  return out;
}

// A table folder holding links that lead out of it, a folder `lnk ->
// ../outside` and a file `linked.parquet -> ../outside/f.parquet`, both
// named by the log: tier (removing originals) and rehydrate judge them by
// where they lead and pass over them, and nothing outside changes. An
// archive made there through the link by an earlier version is named by
// rehydrate with the way to write its file back by hand. An add path
// holding a NUL byte is refused by its quoted name, never cut short.
TEST(DeltaTier, LinksLeadingOutOfTheTableAreOutsideItAndNothingThereChanges) {
  Table t;
  const std::string outside = t.dir.path() + "/outside";
  write_data_file(outside + "/victim.parquet", 1);
  write_data_file(outside + "/f.parquet", 2);
  write_data_file(t.root + "/in/ok.parquet", 3);
  fs::create_directory_symlink("../outside", t.root + "/lnk");
  fs::create_symlink("../outside/f.parquet", t.root + "/linked.parquet");
  t.commit(0, t.add("lnk/victim.parquet") + t.add("linked.parquet") + t.add("in/ok.parquet") +
                  t.add("in/ok.parquet%00x"));
  const std::string real = fs::canonical(outside).string();
  const std::vector<std::string> passed_over = {
      "  !! outside the table: " + t.root + "/lnk/victim.parquet (a link leads it to " + real + "/victim.parquet)",
      "  !! outside the table: " + t.root + "/linked.parquet (a link leads it to " + real + "/f.parquet)"};
  const std::string nul = "  !! not a file name (the add path holds a NUL byte): '" + t.root + "/in/ok.parquet\\x00x'";
  const auto before = snapshot(outside);

  delta_kz9::TierOptions o;
  o.delete_original = true;
  std::vector<Json> recs;
  std::vector<std::string> lines = run_tier(t.root, o, &recs);
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_EQ(std::vector<std::string>(lines.begin(), lines.begin() + 2), passed_over);
  EXPECT_EQ(lines[2].rfind("  tiered ok.parquet: ", 0), 0u) << lines[2];
  EXPECT_EQ(lines[3], nul);
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0]["path"], t.root + "/in/ok.parquet");
  EXPECT_EQ(snapshot(outside), before);
  EXPECT_FALSE(base::path_exists(t.root + "/in/ok.parquet"));
  // The program says the same, and records nothing more.
  auto again = base::run_process(kBin, {"tier", t.root, "--delete-original"});
  EXPECT_EQ(again.exit_code, 0) << std::string(again.err.begin(), again.err.end());
  EXPECT_EQ(std::string(again.out.begin(), again.out.end()),
            passed_over[0] + "\n" + passed_over[1] + "\n  skip (already tiered): ok.parquet\n" + nul +
                "\n== tiered 0 data file(s); reclaimed 0 bytes ==\n");

  lines.clear();
  EXPECT_EQ(delta_kz9::rehydrate(t.root, [&](const std::string& l) { lines.push_back(l); }), 1);
  EXPECT_EQ(lines, (std::vector<std::string>{passed_over[0], passed_over[1], "  rehydrated ok.parquet", nul,
                                             "== rehydrated 1 data file(s) =="}));
  EXPECT_EQ(snapshot(outside), before);

  // What an earlier version left: the archive made through the link, its
  // Parquet file removed. Rehydrate names it with the way back, and still
  // writes nothing there.
  kz9_bridges::to_kz9(outside + "/victim.parquet", outside + "/victim.parquet.kz9");
  fs::remove(outside + "/victim.parquet");
  const auto tiered_through = snapshot(outside);
  lines.clear();
  EXPECT_EQ(delta_kz9::rehydrate(t.root, [&](const std::string& l) { lines.push_back(l); }), 0);
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines[0], passed_over[0]);
  EXPECT_EQ(lines[1], "  !! " + real + "/victim.parquet.kz9 was tiered through a link before links were followed; write " +
                          real + "/victim.parquet back by hand: lakehouse_gate serve '" + real +
                          "' --port 8088, then curl -fo '" + real + "/victim.parquet' http://127.0.0.1:8088/victim.parquet");
  EXPECT_EQ(snapshot(outside), tiered_through);
}

// A table `t` whose data file `sub/v.parquet` lies in `subin` through the
// link `t/sub -> subin` (a link that stays inside), and a folder `out`
// beside the table holding a file of the same name with other rows: what a
// step would reach if it followed `sub` once pointed at `../out`.
struct LinkedTable : Table {
  std::string data = root + "/sub/v.parquet";  // as the log names it
  std::string real = root + "/subin/v.parquet";
  std::string out = dir.path() + "/out";
  LinkedTable() {
    fs::create_directories(root + "/subin");
    fs::create_directories(out);
    DuckSession s;
    s.exec("COPY (SELECT i::INTEGER AS id, 'row ' || i AS txt FROM range(2000) t(i)) TO $1 (FORMAT parquet)", {real});
    s.exec("COPY (SELECT i::INTEGER AS id, 'out ' || i AS txt FROM range(3) t(i)) TO $1 (FORMAT parquet)",
           {out + "/v.parquet"});
    fs::create_directory_symlink("subin", root + "/sub");
    commit(0, add("sub/v.parquet"));
  }
};

struct Ran {
  int status;
  std::string out, err;
};

// The agent with stop points over `args`, the temporary folder `tmp` and
// the variables `env`.
Ran run_agent(const std::vector<std::string>& args, const std::string& tmp,
              std::vector<std::pair<std::string, std::string>> env = {}) {
  base::ProcessOptions po;
  po.env = std::move(env);
  po.env.emplace_back("TMPDIR", tmp);
  const auto r = base::run_process(kAgent, args, po);
  return {r.returncode(), std::string(r.out.begin(), r.out.end()), std::string(r.err.begin(), r.err.end())};
}

// Nothing of a run's own is left in the table or the temporary folder.
void expect_nothing_stray(const std::string& root, const std::string& tmp) {
  for (const std::string& name : tree(root)) {
    EXPECT_EQ(name.find(".kz9_delta_work"), std::string::npos) << name;
    EXPECT_EQ(name.find(".kz9_delta_rehydrate"), std::string::npos) << name;
    EXPECT_EQ(name.find("kz9tmp"), std::string::npos) << name;
    EXPECT_EQ(name.find(".relinking"), std::string::npos) << name;
  }
  EXPECT_EQ(tree(tmp), std::vector<std::string>{});
}

// A link changed while `tier` works, at each of its steps in turn (the
// folder link `sub` pointed out of the table, or the data file's own name
// made a link to the file outside): no step reaches outside, the folder
// outside stays byte for byte as it was, and every line is true. Changed
// before the data file's folder is opened, the file is passed over as
// outside; after, every step stays in the folder it opened; a removal
// happens only while the name holds the very file that was verified and
// its path still leads to the folder opened: the link changed at any step
// before the removal, just before the rename that takes its name, or
// during the removal (the name taken, before the checks after it), the
// file stays where it is, or is put back there.
TEST(DeltaLinks, ALinkChangedAtAnyStepOfTierMovesNothingOutOfTheTable) {
  struct Case {
    std::string point;
    std::string link;  // relative to the table
    std::string to;
    bool deletes;
  };
  std::vector<Case> cases;
  for (const char* p : {"listed", "data_opened", "converted", "verified", "sidecar_renamed", "archive_renamed",
                        "before_parquet_removal", "parquet_taking", "parquet_taken", "parquet_removed"})
    cases.push_back({p, "sub", "../out", true});
  cases.push_back({"archive_renamed", "sub", "../out", false});
  cases.push_back({"before_parquet_removal", "subin/v.parquet", "../../out/v.parquet", true});
  cases.push_back({"converted", "subin/v.parquet", "../../out/v.parquet", true});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.link + " changed at " + c.point + (c.deletes ? ", removing" : ""));
    LinkedTable t;
    base::TempDir tmp("delta_relink_tmp");
    const auto outside = snapshot(t.out);
    const kz9_bridges::Table original = kz9_bridges::read_parquet(t.real);
    std::vector<std::string> args = {"tier", t.root};
    if (c.deletes) args.push_back("--delete-original");
    const Ran r = run_agent(args, tmp.path(),
                            {{"DELTA_KZ9_RELINK_AT", c.point},
                             {"DELTA_KZ9_RELINK", t.root + "/" + c.link},
                             {"DELTA_KZ9_RELINK_TO", c.to}});
    EXPECT_EQ(snapshot(t.out), outside);
    expect_nothing_stray(t.root, tmp.path());
    const auto recs = tiered_records(t.root);
    const bool name_swapped = c.link != "sub";
    if (c.point == "listed") {
      EXPECT_EQ(r.status, 0) << r.err;
      EXPECT_EQ(r.out, "  !! outside the table: " + t.data + " (a link leads it to " +
                           fs::canonical(t.out).string() + "/v.parquet)\n== tiered 0 data file(s); reclaimed 0 bytes ==\n");
      EXPECT_TRUE(kz9_bridges::tables_equal(kz9_bridges::read_parquet(t.real), original));
      EXPECT_FALSE(fs::exists(t.real + ".kz9"));
      EXPECT_TRUE(recs.empty());
      continue;
    }
    if (name_swapped && c.point == "converted") {
      // Its name came to hold another file before the digest: the file is
      // not tiered, and the file outside is not read into an archive.
      EXPECT_EQ(r.status, 3) << r.out << r.err;
      EXPECT_NE(r.out.find("  !! cannot convert v.parquet, left as it is: '" + t.data + "' changed while it was read\n"),
                std::string::npos)
          << r.out;
      EXPECT_FALSE(fs::exists(t.real + ".kz9"));
      EXPECT_TRUE(recs.empty());
      continue;
    }
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    // The folder its path names changed before the removal was done.
    const bool folder_moved = !name_swapped && c.point != "parquet_removed";
    const bool removed = c.deletes && !name_swapped && !folder_moved;
    const size_t line = r.out.find("  tiered v.parquet: ");
    ASSERT_NE(line, std::string::npos) << r.out;
    EXPECT_EQ(r.out.substr(line, r.out.find('\n', line) - line).find("[original removed]") != std::string::npos,
              removed)
        << r.out;
    if (name_swapped)
      EXPECT_NE(r.out.find("  !! v.parquet: its name is a link, not the file its archive was made from; the Parquet "
                           "file is kept\n"),
                std::string::npos)
          << r.out;
    else
      EXPECT_EQ(fs::exists(t.real), !removed);
    EXPECT_EQ(r.out.find("  !! v.parquet: its folder is no longer where its path leads in the table (it was moved or "
                         "replaced); the Parquet file is kept\n") != std::string::npos,
              folder_moved && c.deletes)
        << r.out;
    // The archive is in the table's own folder and gives back the rows and
    // types of the file it was made from.
    EXPECT_TRUE(kz9_bridges::tables_equal(kz9_bridges::from_kz9_table(t.real + ".kz9"), original));
    ASSERT_EQ(recs.count(t.data + ".kz9"), 1u);
    ASSERT_EQ(recs.at(t.data + ".kz9").size(), 1u);
    EXPECT_EQ(recs.at(t.data + ".kz9")[0].contains("original_deleted"), removed);
  }
}

// A peer that gives a data file's name to another file after every check,
// just before the rename that takes the name (a rotation: the file renamed
// aside and a new one written; or a link out put at the name): the
// newcomer stays under the name (the link neither removed nor followed),
// the file that was verified stays at its new name, the line says the
// Parquet file is kept, and the record says nothing was removed.
TEST(DeltaLinks, WhatTakesADataFilesNameJustBeforeItsRemovalStays) {
  for (const bool link : {false, true}) {
    SCOPED_TRACE(link ? "a link out" : "a rotation");
    SqlTable t(std::vector<std::pair<std::string, std::string>>{
        {"v.parquet", "SELECT range AS id, 'old ' || range AS s FROM range(100)"}});
    const std::string out = t.dir.path() + "/out";
    fs::create_directories(out);
    DuckSession().exec("COPY (SELECT 9 AS id, 'out' AS s) TO $1 (FORMAT parquet)", {out + "/v.parquet"});
    const auto outside = base::folder_state(out);
    const std::string v = t.files[0];
    const kz9_bridges::Table original = kz9_bridges::read_parquet(v);
    delta_kz9::TierOptions o;
    o.delete_original = true;
    o.at_point = [&](std::string_view point) {
      if (point != "parquet_taking") return;
      fs::rename(v, v + ".1");
      if (link)
        fs::create_symlink("../out/v.parquet", v);
      else
        DuckSession().exec("COPY (SELECT 1 AS id, 'NEW' AS s) TO $1 (FORMAT parquet)", {v});
    };
    std::vector<Json> recs;
    const std::vector<std::string> lines = run_tier(t.root, o, &recs);
    EXPECT_NE(std::find(lines.begin(), lines.end(),
                        "  !! v.parquet: its name no longer holds the file its archive was made from; the Parquet "
                        "file is kept"),
              lines.end());
    ASSERT_EQ(recs.size(), 1u);
    EXPECT_EQ(recs[0]["action"], "tiered");
    EXPECT_FALSE(recs[0].contains("original_deleted"));
    const auto ledger = tiered_records(t.root);
    ASSERT_EQ(ledger.at(v + ".kz9").size(), 1u);
    EXPECT_FALSE(ledger.at(v + ".kz9")[0].contains("original_deleted"));
    if (link) {
      EXPECT_EQ(fs::read_symlink(v), "../out/v.parquet");
    } else {
      EXPECT_EQ(kz9_bridges::read_parquet(v).num_rows(), 1);
    }
    EXPECT_TRUE(kz9_bridges::tables_equal(kz9_bridges::read_parquet(v + ".1"), original));
    EXPECT_TRUE(kz9_bridges::tables_equal(kz9_bridges::from_kz9_table(v + ".kz9"), original));
    EXPECT_EQ(base::folder_state(out), outside);
    for (const std::string& name : tree(t.root)) EXPECT_EQ(name.find("kz9tmp"), std::string::npos) << name;
  }
}

// The table's folder swapped for a link to a folder outside (renameat2 with
// RENAME_EXCHANGE) at each step of a removing run after the table is held:
// the run goes on in the table it holds, nothing outside changes, and the
// run's working folder is removed from the table (now at the other name):
// nothing of the run is left.
TEST(DeltaLinks, ATableSwappedForALinkOutWhileTierWorksKeepsNothingOfTheRun) {
  for (const char* point : {"data_opened", "converted", "verified", "archive_renamed", "parquet_removed"}) {
    SCOPED_TRACE(point);
    SqlTable t({{"a.parquet", "SELECT range AS id FROM range(100)"}, {"b.parquet", "SELECT 7 AS id"}});
    const std::string out = t.dir.path() + "/out", alt = t.root + ".alt";
    fs::create_directories(out);
    base::write_file(out + "/a.parquet", "not ours\n");
    fs::create_directory_symlink("out", alt);
    const auto outside = base::folder_state(out);
    delta_kz9::TierOptions o;
    o.delete_original = true;
    bool swapped = false;
    o.at_point = [&](std::string_view p) {
      if (p != point || swapped) return;
      swapped = true;
      ASSERT_TRUE(base::exchange_entries(t.root, alt)) << std::strerror(errno);
    };
    std::vector<Json> recs;
    run_tier(t.root, o, &recs);
    ASSERT_TRUE(swapped);
    EXPECT_EQ(base::folder_state(out), outside);
    for (const std::string& name : tree(alt)) {
      EXPECT_EQ(name.find(".kz9_delta_work"), std::string::npos) << name;
      EXPECT_EQ(name.find("kz9tmp"), std::string::npos) << name;
    }
    // Every archive made is in the table, and recorded there.
    const auto ledger = tiered_records(alt);
    for (const std::string name : {"a.parquet", "b.parquet"})
      EXPECT_EQ(fs::exists(alt + "/" + name + ".kz9"), ledger.count(t.root + "/" + name + ".kz9") == 1) << name;
  }
}

// What stands at a name the agent meets that is no file (a FIFO, a
// socket, a device where the run may make one) is judged by its type and
// never opened: no run waits on it and nothing is written into it. At the
// ledger's name it stops the run, named; at an active data file's name
// the file is missing (tier) and is not written over (rehydrate); at an
// archive's name it is an archive the ledger does not name that does not
// read back (named, its data file left, status 3); at a sidecar's name it
// is replaced by the rename that publishes the sidecar.
TEST(DeltaLinks, WhatStandsAtANameThatIsNoFileIsJudgedByItsType) {
  base::ProcessOptions bounded;
  bounded.timeout = base::scaled(std::chrono::seconds(120));
  const auto run = [&](const std::vector<std::string>& args) {
    const base::ProcessResult r = base::run_process(kBin, args, bounded);
    EXPECT_FALSE(r.timed_out);
    return Ran{r.returncode(), std::string(r.out.begin(), r.out.end()), std::string(r.err.begin(), r.err.end())};
  };
  const std::string rows = "SELECT range AS id FROM range(100)";
  for (const std::string kind : {"FIFO", "socket", "device"}) {
    SCOPED_TRACE(kind);
    const std::string words = "a " + kind;
    {
      SqlTable t(std::vector<std::pair<std::string, std::string>>{{"v.parquet", rows}});
      if (!base::make_special(t.root + "/" + delta_kz9::LEDGER_NAME, kind)) {
        ASSERT_EQ(kind, "device") << std::strerror(errno);
        continue;  // no devices made here
      }
      const Ran r = run({"tier", t.root, "--delete-original"});
      EXPECT_EQ(r.status, 1);
      EXPECT_NE(r.err.find("the table's ledger '" + t.root + "/" + delta_kz9::LEDGER_NAME + "' is not a file"),
                std::string::npos)
          << r.err;
      EXPECT_TRUE(fs::exists(t.files[0]));
      EXPECT_FALSE(fs::exists(t.files[0] + ".kz9"));
    }
    {
      SqlTable t(std::vector<std::pair<std::string, std::string>>{{"v.parquet", ""}});
      ASSERT_TRUE(base::make_special(t.files[0], kind));
      const Ran r = run({"tier", t.root, "--delete-original"});
      EXPECT_EQ(r.status, 0) << r.err;
      EXPECT_NE(r.out.find("  !! active file missing entirely: " + t.files[0] + "\n"), std::string::npos) << r.out;
      EXPECT_FALSE(fs::is_regular_file(fs::symlink_status(t.files[0])));
    }
    {
      SqlTable t(std::vector<std::pair<std::string, std::string>>{{"v.parquet", rows}});
      const std::string data = base::read_file(t.files[0]);
      ASSERT_TRUE(base::make_special(t.files[0] + ".kz9", kind));
      const Ran r = run({"tier", t.root, "--delete-original"});
      EXPECT_EQ(r.status, 3) << r.err;
      EXPECT_NE(r.out.find("  !! " + t.files[0] + ".kz9 is not in the ledger and does not read back as v.parquet (it "
                           "is " + words + ", not a file); it is not recorded, and v.parquet is left as it is\n"),
                std::string::npos)
          << r.out;
      EXPECT_EQ(base::read_file(t.files[0]), data);
    }
    {
      SqlTable t(std::vector<std::pair<std::string, std::string>>{{"v.parquet", rows}});
      const kz9_bridges::Table original = kz9_bridges::read_parquet(t.files[0]);
      ASSERT_TRUE(base::make_special(t.files[0] + ".kz9.schema.json", kind));
      Ran r = run({"tier", t.root, "--delete-original"});
      EXPECT_EQ(r.status, 0) << r.err;
      EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(t.files[0] + ".kz9.schema.json")));
      EXPECT_FALSE(fs::exists(t.files[0]));
      // Written back where nothing stands; not over what stands there.
      ASSERT_TRUE(base::make_special(t.files[0], kind));
      r = run({"rehydrate", t.root});
      EXPECT_EQ(r.status, 0) << r.err;
      EXPECT_NE(r.out.find("  !! v.parquet: something stands at its name now; it is left as it is, and the Parquet "
                           "file is not written\n"),
                std::string::npos)
          << r.out;
      EXPECT_FALSE(fs::is_regular_file(fs::symlink_status(t.files[0])));
      fs::remove(t.files[0]);
      r = run({"rehydrate", t.root});
      EXPECT_EQ(r.status, 0) << r.err;
      EXPECT_TRUE(kz9_bridges::tables_equal(kz9_bridges::read_parquet(t.files[0]), original));
    }
  }
}

// The same for `rehydrate`: the link `sub` pointed out of the table before
// the file's folder is opened passes the file over; after, the Parquet file
// is written back in the table's own folder, never over the file outside.
TEST(DeltaLinks, ALinkChangedAtAnyStepOfRehydrateWritesNothingOutside) {
  for (const std::string point : {"listed", "rehydrate_opened", "rehydrate_written"}) {
    SCOPED_TRACE(point);
    LinkedTable t;
    base::TempDir tmp("delta_relink_tmp");
    const kz9_bridges::Table original = kz9_bridges::read_parquet(t.real);
    ASSERT_EQ(run_agent({"tier", t.root, "--delete-original"}, tmp.path()).status, 0);
    ASSERT_FALSE(fs::exists(t.real));
    const auto outside = snapshot(t.out);
    const Ran r = run_agent({"rehydrate", t.root}, tmp.path(),
                            {{"DELTA_KZ9_RELINK_AT", point},
                             {"DELTA_KZ9_RELINK", t.root + "/sub"},
                             {"DELTA_KZ9_RELINK_TO", "../out"}});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(snapshot(t.out), outside);
    expect_nothing_stray(t.root, tmp.path());
    if (point == "listed") {
      EXPECT_EQ(r.out, "  !! outside the table: " + t.data + " (a link leads it to " + fs::canonical(t.out).string() +
                           "/v.parquet)\n== rehydrated 0 data file(s) ==\n");
      EXPECT_FALSE(fs::exists(t.real));
    } else {
      EXPECT_NE(r.out.find("  rehydrated v.parquet\n== rehydrated 1 data file(s) ==\n"), std::string::npos) << r.out;
      EXPECT_TRUE(kz9_bridges::tables_equal(kz9_bridges::read_parquet(t.real), original));
    }
    EXPECT_TRUE(fs::exists(t.real + ".kz9"));
  }
}

// A data file whose name was made a link out of the table after it was
// tiered (its archive beside it): rehydrate names it as outside the table,
// writes nothing anywhere and names no archive that is not there; the way
// back by hand is told only for an archive that stands where the link
// leads (one an earlier version made through a link).
TEST(DeltaLinks, ADataFileMadeALinkOutBesideItsArchiveIsNamedAndNothingIsWritten) {
  for (const bool archive_there : {false, true}) {
    SCOPED_TRACE(archive_there ? "an archive where the link leads" : "no archive where the link leads");
    LinkedTable t;
    base::TempDir tmp("delta_relink_tmp");
    ASSERT_EQ(run_agent({"tier", t.root, "--delete-original"}, tmp.path()).status, 0);
    ASSERT_FALSE(fs::exists(t.real));
    fs::create_symlink("../../out/later.parquet", t.real);
    if (archive_there) kz9_bridges::to_kz9(t.out + "/v.parquet", t.out + "/later.parquet.kz9");
    const auto outside = base::folder_state(t.out);
    const auto table = base::folder_state(t.root);
    const Ran r = run_agent({"rehydrate", t.root}, tmp.path());
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    const std::string real = fs::canonical(t.out).string();
    std::string want = "  !! outside the table: " + t.data + " (a link leads it to " + real + "/later.parquet)\n";
    if (archive_there)
      want += "  !! " + real + "/later.parquet.kz9 was tiered through a link before links were followed; write " +
              real + "/later.parquet back by hand: lakehouse_gate serve '" + real +
              "' --port 8088, then curl -fo '" + real + "/later.parquet' http://127.0.0.1:8088/later.parquet\n";
    EXPECT_EQ(r.out, want + "== rehydrated 0 data file(s) ==\n");
    EXPECT_EQ(base::folder_state(t.out), outside);
    EXPECT_EQ(base::folder_state(t.root), table);
    expect_nothing_stray(t.root, tmp.path());
  }
}

// The ledger replaced by a link out of the table while a run works: the
// run stops before it writes a record there, the file outside is not
// touched, and the record waits; once the ledger is back, the next run
// appends it once.
TEST(DeltaLinks, ALedgerReplacedMidRunStopsTheRunAndItsRecordWaits) {
  LinkedTable t;
  base::TempDir tmp("delta_relink_tmp");
  const std::string ledger = delta_kz9::_ledger_path(t.root);
  base::write_file(ledger, "");
  base::write_file(t.out + "/new.jsonl", "kept as it is\n");
  const auto outside = snapshot(t.out);
  const Ran r = run_agent({"tier", t.root, "--delete-original"}, tmp.path(),
                          {{"DELTA_KZ9_RELINK_AT", "archive_renamed"},
                           {"DELTA_KZ9_RELINK", ledger},
                           {"DELTA_KZ9_RELINK_TO", "../out/new.jsonl"}});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "error: the table's ledger '" + ledger +
                       "' was replaced while the run worked (another file or a link was put in its place): put the "
                       "ledger back, then run again\n");
  EXPECT_EQ(r.out.find("  tiered "), std::string::npos) << r.out;
  EXPECT_EQ(snapshot(t.out), outside);
  EXPECT_TRUE(fs::exists(t.real));  // not removed: nothing recorded it

  fs::remove(ledger);
  base::write_file(ledger, "");
  const Ran next = run_agent({"tier", t.root, "--delete-original"}, tmp.path());
  EXPECT_EQ(next.status, 0) << next.out << next.err;
  EXPECT_NE(next.out.find("  removed after an interrupted run: v.parquet\n"), std::string::npos) << next.out;
  EXPECT_NE(next.out.find("  recorded after an interrupted run: v.parquet\n"), std::string::npos) << next.out;
  const auto recs = tiered_records(t.root);
  ASSERT_EQ(recs.count(t.data + ".kz9"), 1u);
  EXPECT_EQ(recs.at(t.data + ".kz9").size(), 1u);
  EXPECT_FALSE(fs::exists(t.real));
  expect_nothing_stray(t.root, tmp.path());
  EXPECT_EQ(snapshot(t.out), outside);
}

// The ledger is the table's own file: one that leads out of the table (a
// link to a file outside, or a dangling one whose file would be made
// there), leads to no file, or holds a line that is no record stops `tier`
// before any file is converted, naming the ledger (and the line). A link
// that stays in the table is the ledger it leads to.
TEST(DeltaLedger, ALedgerLeadingOutOrDamagedStopsTheRunBeforeAnyConversion) {
  struct Case {
    const char* name;
    std::optional<std::string> link;  // the ledger as a link holding this
    std::string text;                 // else (or at where the link leads) this
    int status;
    std::string err;  // after "error: the table's ledger '<ledger>' "
  };
  const std::string good = "{\"action\": \"x\", \"chain\": \"" + std::string(64, 'a') + "\"}\n";
  const Case cases[] = {
      {"dangling link out", "../out/new.jsonl", "", 1, "leads out of the table (a link to '<out>/new.jsonl')"},
      {"link to a file outside", "../out/old.jsonl", good, 1, "leads out of the table (a link to '<out>/old.jsonl')"},
      {"dangling link inside", "meta/none.jsonl", "", 1, "is a link that leads to no file"},
      {"no JSON", std::nullopt, "x\n", 1,
       "is damaged at line 1 (it is not JSON text: Expecting value: line 1 column 1 (char 0))"},
      {"a later line cut short", std::nullopt, good + "\r\n" + good + "{\"act", 1, "is damaged at line 4 (it is not JSON text: "},
      {"no record", std::nullopt, good + "[1]\n", 1, "is damaged at line 2 (it is not a JSON record)"},
      {"last line unchained", std::nullopt, good + "{}\n", 1, "is damaged at line 2 (it has no chain value)"},
      {"no line chained", std::nullopt, "{}\n{\"action\": \"x\"}\n{}\n", 1,
       "is damaged at line 1 (it has no chain value)"},
      {"a line between unchained", std::nullopt, good + "{}\n" + good, 1, "is damaged at line 2 (it has no chain value)"},
      {"link inside", "meta/ledger.jsonl", good, 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LinkedTable t;
    base::TempDir tmp("delta_ledger_tmp");
    const std::string ledger = delta_kz9::_ledger_path(t.root);
    if (c.link) {
      fs::create_directories(t.root + "/meta");
      fs::create_symlink(*c.link, ledger);
      if (!c.text.empty()) base::write_file(base::dir_name(ledger) + "/" + *c.link, c.text);
    } else {
      base::write_file(ledger, c.text);
    }
    const auto outside = snapshot(t.out);
    const auto table_before = snapshot(t.root);
    const Ran r = run_agent({"tier", t.root, "--delete-original"}, tmp.path());
    EXPECT_EQ(r.status, c.status) << r.out << r.err;
    EXPECT_EQ(snapshot(t.out), outside);
    expect_nothing_stray(t.root, tmp.path());
    if (c.status == 0) {
      // The record went where the link leads, after the line there.
      EXPECT_FALSE(fs::exists(t.real));
      const std::string text = base::read_file(t.root + "/meta/ledger.jsonl");
      EXPECT_EQ(text.rfind(good, 0), 0u);
      EXPECT_EQ(tiered_records(t.root).size(), 1u);
      continue;
    }
    std::string err = c.err;
    const size_t at = err.find("<out>");
    if (at != std::string::npos) err.replace(at, 5, fs::canonical(t.out).string());
    EXPECT_EQ(r.err.rfind("error: the table's ledger '" + ledger + "' " + err, 0), 0u) << r.err;
    EXPECT_TRUE(r.out.empty()) << r.out;
    EXPECT_EQ(snapshot(t.root), table_before);
  }
}

// An archive at an active data file's name that the ledger does not name
// is recorded only when it lies in the table and reads back as its data
// file; otherwise each run names it, records nothing and leaves the data
// file and the archive as they are (status 3: a file left untiered), and
// never reports the file as tiered.
TEST(DeltaLedger, AnArchiveTheLedgerDoesNotNameIsRecordedOnlyWhenItReadsBackAsItsFile) {
  struct Case {
    const char* name;
    std::string says;  // after "  !! <archive> is not in the ledger and "; "" when it is recorded
  };
  const Case cases[] = {
      {"a link to a file outside", "leads out of the table (a link to '<out>/canary.txt')"},
      {"a plain 7-byte file", "does not read back as v.parquet ("},
      {"a FIFO", "does not read back as v.parquet (it is a FIFO, not a file)"},
      {"the archive of other rows", "does not read back as v.parquet ("},
      {"its sidecar a link out", "its schema sidecar leads out of the table (a link to '<out>/v.parquet.kz9.schema.json')"},
      {"its own archive", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LinkedTable t;
    base::TempDir tmp("delta_foreign_tmp");
    const std::string archive = t.real + ".kz9";
    const std::string name(c.name);
    base::write_file(t.out + "/canary.txt", "canary\n");
    if (name == "a link to a file outside") {
      fs::create_symlink("../../out/canary.txt", archive);
    } else if (name == "a FIFO") {
      ASSERT_EQ(::mkfifo(archive.c_str(), 0644), 0);
    } else if (name == "a plain 7-byte file") {
      base::write_file(archive, "1234567");
    } else if (name == "the archive of other rows") {
      kz9_bridges::to_kz9(t.out + "/v.parquet", archive);
    } else {
      kz9_bridges::to_kz9(t.real, archive);
      if (name == "its sidecar a link out") {
        fs::rename(archive + ".schema.json", t.out + "/v.parquet.kz9.schema.json");
        fs::create_symlink("../../out/v.parquet.kz9.schema.json", archive + ".schema.json");
      }
    }
    const auto outside = snapshot(t.out);
    const std::string data_bytes = base::read_file(t.real);
    // (A FIFO is judged by its type: nobody opens it.)
    const bool fifo = fs::is_fifo(archive);
    const std::string archive_bytes = fifo ? "" : base::read_file(archive);
    for (int run = 0; run < 2; ++run) {
      SCOPED_TRACE(run == 0 ? "first run" : "second run");
      const Ran r = run_agent({"tier", t.root, "--delete-original"}, tmp.path());
      if (c.says.empty()) {
        EXPECT_EQ(r.status, 0) << r.out << r.err;
        EXPECT_NE(r.out.find(run == 0 ? "  recorded after an interrupted run: v.parquet\n"
                                      : "  skip (already tiered): v.parquet\n"),
                  std::string::npos)
            << r.out;
        EXPECT_EQ(tiered_records(t.root).at(t.data + ".kz9").size(), 1u);
        continue;
      }
      std::string says = c.says;
      const size_t at = says.find("<out>");
      if (at != std::string::npos) says.replace(at, 5, fs::canonical(t.out).string());
      EXPECT_EQ(r.status, 3) << r.out << r.err;
      const std::string lead = "  !! " + t.data + ".kz9 is not in the ledger and " + says;
      const size_t line = r.out.find(lead);
      ASSERT_NE(line, std::string::npos) << r.out;
      EXPECT_NE(r.out.find("; it is not recorded, and v.parquet is left as it is\n", line), std::string::npos) << r.out;
      EXPECT_EQ(r.out.find("skip (already tiered)"), std::string::npos) << r.out;
      EXPECT_EQ(r.out.find("  tiered "), std::string::npos) << r.out;
      EXPECT_TRUE(tiered_records(t.root).empty());
      EXPECT_EQ(base::read_file(t.real), data_bytes);
      EXPECT_EQ(fifo ? "" : base::read_file(archive), archive_bytes);
      EXPECT_EQ(fs::is_fifo(archive), fifo);
      EXPECT_EQ(snapshot(t.out), outside);
    }
    expect_nothing_stray(t.root, tmp.path());
  }
}

}  // namespace
