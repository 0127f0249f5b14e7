// The table bridges: archives as typed tables and in DuckDB, record
// batches, and Parquet tables through archives and back, held to DuckDB's
// own reading of the source.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <future>
#include <map>
#include <tuple>

#include "bridges/arrow_bridge.h"
#include "bridges/attach_kz9.h"
#include "bridges/duckdb_session.h"
#include "bridges/parquet_bridge.h"
#include "bridges/schema_sidecar.h"
#include "bridges/sql.h"
#include "container/compress.h"
#include "core/files.h"
#include "core/json.h"
#include "core/process.h"
#include "core/testing/kill_walk.h"
#include "core/testing/test_util.h"
#include "core/text.h"
#include "readers/kz9_reader.h"

namespace kz9_bridges {
namespace {

namespace fs = std::filesystem;

class Bridges : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("kz9_bridges_" + std::to_string(getpid()) + "_" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  std::string path(const std::string& n) const { return (dir_ / n).string(); }

  // id (int), name (text), price (dec): 1,000 rows, 100 a group.
  std::string archive() {
    std::string csv;
    for (int i = 0; i < 1000; ++i)
      csv += std::to_string(i) + ",n" + std::to_string(i % 7) + (i % 5 == 0 ? "\xE9" : "") + "," +
             std::to_string(i % 50) + ".25\n";
    base::write_file(path("t.csv"), csv);
    kz9::CompressOptions o;
    o.quiet = true;
    o.keep_queryable = true;
    o.row_group = 100;
    kz9::compress("qcolumnar", path("t.csv"), path("t.kz9"), o);
    return path("t.kz9");
  }

  // `text` written as `file` and compressed by `codec` (at `preset`) into
  // a queryable archive beside it (the file's name with ".kz9").
  std::string queryable(const std::string& codec, const std::string& file, const std::string& text,
                        int preset = kz9::CompressOptions{}.preset) {
    base::write_file(path(file), text);
    kz9::CompressOptions o;
    o.quiet = true;
    o.keep_queryable = true;
    o.preset = preset;
    kz9::compress(codec, path(file), path(file + ".kz9"), o);
    return path(file + ".kz9");
  }

  fs::path dir_;
};

TEST_F(Bridges, ArchiveBecomesTypedTableWithPushdown) {
  std::string a = archive();
  ReadResult r = read_kz9(a);
  EXPECT_EQ(r.table.fields(), (std::vector<Field>{{"c0", "l"}, {"c1", "u"}, {"c2", "g"}}));
  EXPECT_EQ(r.table.num_rows(), 1000);
  const RecordBatch& b = r.table.batches().at(0);
  EXPECT_EQ(cell_text(b, 1, 5), "n5\xC3\xA9");  // a stored byte above 0x7F is its Latin-1 character
  EXPECT_EQ(cell_text(b, 2, 3), "3.25");

  ReadOptions o;
  o.names = {"id", "name", "price"};
  o.columns = std::vector<ColumnRef>{std::string("price"), int64_t{0}, std::string("price")};
  o.where = {{std::string("id"), kz9::Predicate::range(250, 260)}};
  o.types = {{"price", "string"}};
  ReadResult f = read_kz9(a, o);
  EXPECT_EQ(f.table.fields(), (std::vector<Field>{{"price", "u"}, {"id", "l"}}));
  EXPECT_EQ(f.table.num_rows(), 11);
  EXPECT_EQ(f.stats.at("groups_scanned").as_int(), 1);
  EXPECT_EQ(cell_text(f.table.batches()[0], 0, 0), "0.25");

  o.where = {{std::string("id"), kz9::Predicate::range(5000, 6000)}};
  ReadResult none = read_kz9(a, o);
  EXPECT_EQ(none.table.num_rows(), 0);
  EXPECT_EQ(none.table.num_columns(), 2u);

  ReadOptions bad;
  bad.columns = std::vector<ColumnRef>{std::string("2")};  // a text is a name, never an index
  EXPECT_THROW(read_kz9(a, bad), base::ValueError);
  bad.columns = std::vector<ColumnRef>{int64_t{3}};
  EXPECT_THROW(read_kz9(a, bad), base::IndexError);
  ReadOptions as_int;
  as_int.types = {{"c1", "int"}};
  EXPECT_THROW(read_kz9(a, as_int), base::ConversionError);
  base::write_file(path("plain"), "hello\n");
  EXPECT_THROW(read_kz9(path("plain")), base::NotKZ9File);

  auto schema = schema_of(a, {"id", "name", "price"});
  ASSERT_EQ(schema.size(), 3u);
  EXPECT_EQ(schema[2].duckdb_type, "DOUBLE");
  EXPECT_EQ(schema_json({{"a", "int", "BIGINT"}}), "[\n{\n\"name\": \"a\",\n\"kz9_type\": \"int\",\n\"duckdb_type\": \"BIGINT\"\n}\n]");
}

TEST_F(Bridges, BatchesAreSlicesOfOneTable) {
  std::string a = archive();
  Batches lazy = batches(path("missing.kz9"));
  EXPECT_THROW(lazy.next(), std::exception);  // errors come with the first batch
  Batches bs = batches(a, 300);
  std::vector<int64_t> sizes;
  std::string firsts;
  while (auto b = bs.next()) {
    sizes.push_back(b->num_rows());
    firsts += cell_text(*b, 0, 0) + " ";
  }
  EXPECT_EQ(sizes, (std::vector<int64_t>{300, 300, 300, 100}));
  EXPECT_EQ(firsts, "0 300 600 900 ");
}

TEST_F(Bridges, AttachedArchiveAnswersLikeTheCsv) {
  std::string a = archive();
  EXPECT_STREQ(duckdb_library_version(), "v1.4.4");
  DuckSession s;
  ReadOptions o;
  o.names = {"id", "name", "price"};
  kz9::Stats st = attach_kz9(s.con(), "my \"t\"", a, o);
  EXPECT_EQ(st.at("matched").as_int(), 1000);
  const std::string q = " SELECT id % 7 AS k, count(*), sum(id), sum(price) FROM ";
  auto ours = s.rows(q + "\"my \"\"t\"\"\" GROUP BY k ORDER BY k");
  auto theirs = s.rows(q + "read_csv($1, header = false, auto_detect = false, columns = {'id': 'BIGINT', "
                           "'name': 'BLOB', 'price': 'DOUBLE'}) GROUP BY k ORDER BY k",
                       {path("t.csv")});
  EXPECT_EQ(ours, theirs);
  EXPECT_EQ(ours.size(), 7u);
  // A failed read registers nothing.
  EXPECT_THROW(attach_kz9(s.con(), "other", path("missing.kz9")), std::exception);
  EXPECT_THROW(s.rows("SELECT * FROM other"), base::RuntimeError);
}

// A Parquet table with the types and values that are easy to lose.
std::string make_parquet(const std::string& path, int rows, const std::string& row_group = "1000") {
  DuckSession s;
  s.exec("SET threads = 1");
  s.exec("COPY (SELECT i::BIGINT AS id, (i % 100)::INTEGER AS small, "
         "CASE WHEN i % 13 = 0 THEN NULL ELSE (i * 1.25)::DECIMAL(10, 2) END AS price, "
         "TIMESTAMPTZ '2024-01-01 00:00:00+00' + to_seconds(i * 37) AS ts, "
         "CASE WHEN i % 11 = 0 THEN NULL WHEN i % 7 = 0 THEN '' WHEN i % 5 = 0 THEN 'a;b|c \"q\", d' "
         "WHEN i % 3 = 0 THEN 'line one' || chr(10) || 'line two' ELSE repeat('x', i % 40) END AS note, "
         "(i % 2 = 0) AS flag, DATE '2020-02-29' + (i % 400)::INTEGER AS day, i * 0.5::DOUBLE AS half "
         "FROM range(" + std::to_string(rows) + ") t(i)) TO $1 (FORMAT parquet, ROW_GROUP_SIZE " + row_group + ")",
         {path});
  return path;
}

TEST_F(Bridges, ParquetRoundTripKeepsValuesAndTypes) {
  std::string src = make_parquet(path("it's.parquet"), 5000);
  ToKz9Result r = to_kz9(src);
  EXPECT_EQ(r.out, path("it's.kz9"));
  EXPECT_EQ(r.rows, 5000);
  EXPECT_EQ(r.cols, 8);
  EXPECT_EQ(base::read_file(r.schema_path),
            "{\"columns\": [{\"name\": \"id\", \"type\": \"int64\"}, {\"name\": \"small\", \"type\": \"int32\"}, "
            "{\"name\": \"price\", \"type\": \"decimal128(10, 2)\"}, {\"name\": \"ts\", \"type\": "
            "\"timestamp[us, tz=UTC]\"}, {\"name\": \"note\", \"type\": \"string\"}, {\"name\": \"flag\", "
            "\"type\": \"bool\"}, {\"name\": \"day\", \"type\": \"date32[day]\"}, {\"name\": \"half\", \"type\": "
            "\"double\"}], \"rows\": 5000, \"header\": false, \"cluster_by\": null, \"contents_sha256\": \"" +
                *contents_sha256(r.out) + "\"}");

  Table back = from_kz9_table(r.out);
  // DuckDB's own read of the source, with the types the sidecar restores.
  DuckSession s;
  Table want = s.table("SELECT id, small, price::VARCHAR AS price, ts::TIMESTAMP AS ts, note, flag, day, half "
                       "FROM read_parquet($1)", {src});
  EXPECT_EQ(back.column_names(), want.column_names());
  EXPECT_TRUE(tables_equal(back, want));
  EXPECT_EQ(back.num_rows(), 5000);

  // The exact CSV comes back as a file.
  EXPECT_EQ(from_kz9(r.out), r.out + ".csv");
  EXPECT_TRUE(fs::exists(r.out + ".csv"));
  EXPECT_EQ(parquet_bridge_main({"parquet_bridge", "from", r.out, path("x.csv"), "--cluster-by", "q"}), 0);
  EXPECT_EQ(base::read_file(path("x.csv")), base::read_file(r.out + ".csv"));
}

TEST_F(Bridges, EmptyTablesAndLongValuesRoundTrip) {
  DuckSession s;
  s.exec("COPY (SELECT 1::BIGINT AS a, 'x' AS b WHERE false) TO $1 (FORMAT parquet)", {path("empty.parquet")});
  s.exec("COPY (SELECT i AS a, repeat(chr((65 + i)::INTEGER), 200000) || chr(10) || '\"' AS b FROM range(3) t(i)) "
         "TO $1 (FORMAT parquet)", {path("long.parquet")});
  for (const char* name : {"empty", "long"}) {
    SCOPED_TRACE(name);
    std::string src = path(std::string(name) + ".parquet");
    ToKz9Result r = to_kz9(src);
    Table back = from_kz9_table(r.out);
    EXPECT_TRUE(tables_equal(back, read_parquet(src)));
    EXPECT_EQ(back.num_rows(), r.rows);
  }
}

TEST_F(Bridges, FirstRowIsDataEvenWhenItLooksLikeLabels) {
  DuckSession s;
  s.exec("COPY (SELECT * FROM (VALUES ('name', 'kind'), ('7', '8'), ('9', '10')) v(a, b)) TO $1 (FORMAT parquet)",
         {path("labels.parquet")});
  ToKz9Result r = to_kz9(path("labels.parquet"));
  ReadResult t = read_kz9(r.out);
  EXPECT_EQ(t.table.num_rows(), 3);
  EXPECT_EQ(cell_text(t.table.batches()[0], 0, 0), "name");
}

TEST_F(Bridges, ClusteringSortsAndIsRecorded) {
  std::string src = make_parquet(path("t.parquet"), 300, "64");
  EXPECT_EQ(parquet_bridge_main({"parquet_bridge", "to", src, "--cluster-by", "small,id", path("c.kz9")}), 0);
  auto side = load_schema(path("c.kz9"));
  ASSERT_TRUE(side);
  EXPECT_EQ(side->at("cluster_by"), base::Json::parse("[\"small\", \"id\"]"));
  Table back = from_kz9_table(path("c.kz9"));
  DuckSession s;
  EXPECT_TRUE(tables_equal(back, s.table("SELECT id, small, price::VARCHAR AS price, ts::TIMESTAMP AS ts, note, "
                                         "flag, day, half FROM read_parquet($1)", {src})));
  EXPECT_EQ(cell_text(back.batches()[0], 0, 1), "100");  // small = 0: ids 0, 100, 200

  try {
    to_kz9(src, path("m.kz9"), std::nullopt, std::vector<std::string>{"id", "x", "y"});
    ADD_FAILURE();
  } catch (const base::ValueError& e) {
    EXPECT_EQ(std::string(e.what()), "cluster_by columns not in table: ['x', 'y']");
  }
  EXPECT_FALSE(fs::exists(path("m.kz9")));
  EXPECT_FALSE(fs::exists(path("m.kz9.schema.json")));
  EXPECT_THROW(to_kz9(path("t.ORC")), base::ValueError);
}

// A source path names one file, read as it is: no glob, no directory of
// files, no `key=value` folder as a column. Each row converts a path with
// the program and checks the archive's exact CSV and its columns.
TEST_F(Bridges, ParquetPathsAreReadLiterally) {
  DuckSession s;
  fs::create_directories(path("g"));
  fs::create_directories(path("d.parquet"));
  fs::create_directories(path("id=7"));
  auto ids = [&](const std::string& file, int n) {
    s.exec("COPY (SELECT range::INTEGER AS id, 'v' || range AS s FROM range(" + std::to_string(n) +
               ")) TO $1 (FORMAT parquet)",
           {file});
  };
  ids(path("g/x1.parquet"), 5);
  ids(path("g/x2.parquet"), 7);
  ids(path("g/plain.parquet"), 3);
  fs::copy_file(path("g/plain.parquet"), path("g/x[1].parquet"));  // a name that is also a pattern
  ids(path("d.parquet/inner.parquet"), 4);
  ids(path("id=7/part-0.parquet"), 10);
  auto csv_of = [](int n) {
    std::string csv;
    for (int i = 0; i < n; ++i) csv += std::to_string(i) + ",v" + std::to_string(i) + "\n";
    return csv;
  };
  struct Case {
    std::string src;
    std::string csv;    // the archive's exact CSV; empty: refused
    std::string error;  // with a refusal: text its message holds
  };
  const std::vector<Case> cases = {
      {path("g/x*.parquet"), "", "cannot open '" + path("g/x*.parquet") + "': no such file"},
      {path("g/x?.parquet"), "", "cannot open '" + path("g/x?.parquet") + "': no such file"},
      {path("g/x[1].parquet"), csv_of(3), ""},
      {path("d.parquet"), "", "cannot open '" + path("d.parquet") + "': it is a folder"},
      {path("id=7/part-0.parquet"), csv_of(10), ""},
  };
  const std::string bin = std::string(KZ9_BIN_DIR) + "/parquet_bridge";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.src);
    const std::string out = path("out.kz9");
    auto r = base::run_output("'" + bin + "' to \"" + c.src + "\" " + out + " 2>" + path("err.txt"));
    const std::string err = base::read_file(path("err.txt"));
    if (c.csv.empty()) {
      EXPECT_EQ(r.first, 1);
      EXPECT_NE(err.find(c.error), std::string::npos) << err;
      EXPECT_FALSE(fs::exists(out));
      EXPECT_FALSE(fs::exists(out + ".schema.json"));
      continue;
    }
    ASSERT_EQ(r.first, 0) << err;
    EXPECT_EQ(from_kz9(out, path("out.csv")), path("out.csv"));
    EXPECT_EQ(base::read_file(path("out.csv")), c.csv);
    EXPECT_EQ(from_kz9_table(out).column_names(), (std::vector<std::string>{"id", "s"}));
    fs::remove(out);
    fs::remove(out + ".schema.json");
  }
}

// A pipe named as the output takes the archive alone: no sidecar appears
// beside it (a "<device>.schema.json" in the device's folder), and what
// arrived is the archive a file output gets. A folder named as the output
// is refused before the table is read.
TEST_F(Bridges, APipeOutputTakesTheArchiveAndAFolderIsRefusedFirst) {
  const std::string src = make_parquet(path("t.parquet"), 700);
  const ToKz9Result file = to_kz9(src, path("file.kz9"));
  const std::string fifo = path("out.fifo");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  auto arrived = std::async(std::launch::async, [&] {
    base::UniqueFd in = base::open_fd(fifo, O_RDONLY);
    std::string got;
    char buf[65536];
    for (ssize_t n; (n = ::read(in.get(), buf, sizeof buf)) > 0;) got.append(buf, static_cast<size_t>(n));
    return got;
  });
  const ToKz9Result piped = to_kz9(src, fifo);
  base::write_file(path("piped.kz9"), arrived.get());
  EXPECT_EQ(piped.schema_path, "");
  EXPECT_FALSE(fs::exists(fifo + ".schema.json"));
  EXPECT_EQ(base::read_file(path("piped.kz9")), base::read_file(file.out));

  fs::create_directories(path("folder"));
  try {
    to_kz9(src, path("folder"));
    ADD_FAILURE() << "a folder took the archive";
  } catch (const base::IsADirectoryError& e) {
    EXPECT_EQ(std::string(e.what()), "cannot open '" + path("folder") + "': it is a folder");
  }
  EXPECT_FALSE(fs::exists(path("folder.schema.json")));
  EXPECT_TRUE(fs::is_empty(path("folder")));
}

TEST_F(Bridges, WriteParquetIsDeterministic) {
  Table t = read_parquet(make_parquet(path("s.parquet"), 3000, "500"));
  write_parquet(t, path("a.parquet"));
  write_parquet(t, path("b.parquet"));
  EXPECT_EQ(base::read_file(path("a.parquet")), base::read_file(path("b.parquet")));
  EXPECT_TRUE(tables_equal(read_parquet(path("a.parquet")), t));
}

// A publication of an archive and its sidecar cut by a kill at each of
// its renames in turn, over an earlier pair of another table: a reader
// finds the old table, the new one, or a refusal in words; never the old
// rows under the new names and types.
TEST_F(Bridges, ASidecarIsNeverPairedWithAnotherTablesArchive) {
  if (!base::strace_can_trace()) GTEST_SKIP() << "strace cannot trace here";
  const std::string bin = std::string(KZ9_BIN_DIR) + "/";
  const std::string old_src = make_parquet(path("t.parquet"), 40);
  {
    DuckSession s;
    s.exec("COPY (SELECT 'w' || i AS a, (i * 7)::INTEGER AS b, DATE '2021-03-01' + i::INTEGER AS c FROM range(40) "
           "t(i)) TO $1 (FORMAT parquet)",
           {path("in2.parquet")});
  }
  fs::create_directories(path("out"));
  base::ProcessOptions o;
  o.env = {{"TMPDIR", path("tmp")}};
  fs::create_directories(path("tmp"));
  auto run = [&](const std::string& program, const std::vector<std::string>& args) {
    return base::run_process(bin + program, args, o);
  };
  const std::string out = path("out/t.kz9");
  ASSERT_EQ(run("parquet_bridge", {"to", path("in2.parquet"), out}).exit_code, 0);
  const std::string new_view = run("kz9_arrow", {out}).out;
  ASSERT_EQ(run("parquet_bridge", {"to", old_src, out}).exit_code, 0);
  const std::string old_view = run("kz9_arrow", {out}).out;
  const base::Bytes old_archive = base::read_file(out), old_sidecar = base::read_file(sidecar_path(out));
  ASSERT_NE(old_view, new_view);
  ASSERT_NE(old_view.find("id"), std::string::npos) << old_view;

  // Every reader of the pair: the typed previews, and the table CSV of
  // `parquet_bridge from`, which answers the archive's rows or refuses as
  // the previews refuse (words and status), leaving no CSV.
  const std::string csv = path("back.csv");
  struct Reader {
    const char* program;
    std::vector<std::string> args;
  };
  const std::vector<Reader> readers = {
      {"kz9_arrow", {out}}, {"kz9_duckdb", {out}}, {"parquet_bridge", {"from", out, csv}}};
  const std::string refusal = "schema sidecar " + sidecar_path(out) +
                              " was written for an archive of other contents than " + out + ": make the two again";
  int refused = 0, kills = 0;
  kills = base::kill_at_each_call("rename", bin + "parquet_bridge", {"to", path("in2.parquet"), out}, o, [&](int n) {
    SCOPED_TRACE("killed at rename " + std::to_string(n));
    const base::ProcessResult r = run("kz9_arrow", {out});
    if (r.exit_code == 0) {
      EXPECT_TRUE(r.out == old_view || r.out == new_view) << r.out;
    } else {
      ++refused;
    }
    for (const Reader& reader : readers) {
      SCOPED_TRACE(reader.program);
      const base::ProcessResult each = run(reader.program, reader.args);
      EXPECT_EQ(each.exit_code, r.exit_code) << each.err;
      if (r.exit_code != 0) {
        EXPECT_EQ(each.out, "");
        EXPECT_NE(each.err.find(refusal), std::string::npos) << each.err;
        EXPECT_FALSE(fs::exists(csv));
      }
    }
    fs::remove(csv);
    base::write_file(out, old_archive);
    base::write_file(sidecar_path(out), old_sidecar);
  });
  EXPECT_GT(kills, 0);
  EXPECT_GT(refused, 0) << "no kill fell between the two renames";
  base::write_file(out, old_archive);
  base::write_file(sidecar_path(out), old_sidecar);

  // A sidecar of an earlier version, which names no archive, is read as
  // before.
  base::Json side = base::parse_json(old_sidecar);
  ASSERT_TRUE(side.contains("contents_sha256"));
  EXPECT_EQ(side.at("contents_sha256").get<std::string>(), *contents_sha256(out));
  side.erase("contents_sha256");
  base::write_file(sidecar_path(out), base::dump_json(side, base::kSpacedJson));
  EXPECT_EQ(run("kz9_arrow", {out}).out, old_view);
}

TEST_F(Bridges, ProgramsPrintAndEndWithTheirStatuses) {
  std::string a = archive();
  std::string bin = std::string(KZ9_BIN_DIR) + "/";
  EXPECT_EQ(base::run_status(bin + "kz9_duckdb >/dev/null"), 2);
  auto [st, out] = base::run_output(bin + "kz9_duckdb " + a);
  EXPECT_EQ(st, 0);
  EXPECT_NE(out.find("schema: [\n{\n\"name\": \"c0\",\n\"kz9_type\": \"int\",\n"), std::string::npos);
  EXPECT_EQ(out.substr(out.rfind('[')), "[(1000)]\n");
  auto [st2, out2] = base::run_output(bin + "kz9_duckdb " + a + " 'SELECT max(c0), min(c1) FROM t WHERE c2 > 49'");
  EXPECT_EQ(st2, 0);
  EXPECT_EQ(out2.substr(out2.rfind('[')), "[(999, n0)]\n");
  // The schema line gives the types table t has: a decimal column holding
  // a value no double keeps, and an integer column with a verbatim word,
  // are text there.
  const std::string mix = queryable("qcolumnar", "mix.csv", "id,v,n\n1,0.5,7\n2,9007199254741009,\"x\ny\"\n3,1.25,9\n");
  auto [st4, out4] = base::run_output(bin + "kz9_duckdb " + mix +
                                      " \"SELECT list(column_type ORDER BY column_name) FROM (DESCRIBE t)\"");
  EXPECT_EQ(st4, 0);
  EXPECT_NE(out4.find("\"name\": \"v\",\n\"kz9_type\": \"dec\",\n\"duckdb_type\": \"VARCHAR\""), std::string::npos)
      << out4;
  EXPECT_NE(out4.find("\"name\": \"n\",\n\"kz9_type\": \"int\",\n\"duckdb_type\": \"VARCHAR\""), std::string::npos)
      << out4;
  EXPECT_NE(out4.find("\"name\": \"id\",\n\"kz9_type\": \"int\",\n\"duckdb_type\": \"BIGINT\""), std::string::npos)
      << out4;
  EXPECT_EQ(out4.substr(out4.rfind("[(")), "[([BIGINT, VARCHAR, VARCHAR])]\n") << out4;
  // Nested values and NULL print (they once aborted the program).
  auto [st3, out3] = base::run_output(bin + "kz9_duckdb " + a + " \"SELECT [1, 2], {'a': 'x'}, NULL, list(c0 ORDER BY c0) FROM t WHERE c0 < 3\"");
  EXPECT_EQ(st3, 0);
  EXPECT_EQ(out3.substr(out3.rfind("\n[") + 1), "[([1, 2], {'a': x}, NULL, [0, 1, 2])]\n");
  // A failure is one line naming what is wrong, and nothing on standard
  // output before it: a missing archive, and DuckDB's own words for a
  // statement it cannot parse (without the lines that point into it).
  auto [st5, out5] = base::run_output(bin + "kz9_duckdb " + path("missing.kz9") + " 2>&1");
  EXPECT_EQ(st5, 1);
  EXPECT_EQ(out5, "error: cannot open '" + path("missing.kz9") + "': no such file\n");
  auto [st6, out6] = base::run_output(bin + "kz9_duckdb " + a + " SELEKT 2>&1 >/dev/null");
  EXPECT_EQ(st6, 1);
  EXPECT_EQ(out6, "error: Parser Error: syntax error at or near \"SELEKT\"\n");

  EXPECT_EQ(base::run_status(bin + "parquet_bridge to >/dev/null"), 2);
  EXPECT_EQ(base::run_status(bin + "parquet_bridge To x.parquet >/dev/null"), 2);
  EXPECT_EQ(base::run_status(bin + "parquet_bridge to " + path("none.parquet") + " 2>/dev/null >/dev/null"), 1);
  EXPECT_FALSE(fs::exists(path("none.kz9")));
}

// The program refuses, before it reads anything, to write over the table,
// the archive or the schema sidecar that names the archive's columns;
// `to --help` and `from --help` answer with the usage; a file DuckDB cannot
// read as Parquet is named in words, without the statement that read it.
TEST_F(Bridges, ParquetBridgeGuardsItsFilesAndSpeaksOfThem) {
  const std::string bin = "'" + std::string(KZ9_BIN_DIR) + "/parquet_bridge'";
  const std::string src = make_parquet(path("t.parquet"), 200);
  const base::Bytes table = base::read_file(src);
  ASSERT_EQ(base::run_status(bin + " to " + src + " " + path("t.kz9") + " >/dev/null"), 0);
  const base::Bytes archive_bytes = base::read_file(path("t.kz9"));
  const base::Bytes sidecar = base::read_file(path("t.kz9.schema.json"));
  fs::copy_file(src, path("s.schema.json"));  // a table whose name is the sidecar of the archive "s"
  auto run = [&](const std::string& args) {
    auto r = base::run_output(bin + " " + args + " 2>" + path("err.txt"));
    return std::make_tuple(r.first, std::string(r.second), std::string(base::read_file(path("err.txt"))));
  };
  for (const std::string& args : {"to " + src + " " + src, "from " + path("t.kz9") + " " + path("t.kz9"),
                                  "from " + path("t.kz9") + " " + path("t.kz9.schema.json"),
                                  "from " + path("t.kz9") + " " + path("./t.kz9.schema.json"),
                                  "to " + path("s.schema.json") + " " + path("s")}) {
    SCOPED_TRACE(args);
    auto [status, out, err] = run(args);
    EXPECT_EQ(status, 1);
    EXPECT_NE(err.find("input and output are the same file: '"), std::string::npos) << err;
    EXPECT_EQ(out, "");
  }
  EXPECT_EQ(base::read_file(src), table);
  EXPECT_EQ(base::read_file(path("t.kz9")), archive_bytes);
  EXPECT_EQ(base::read_file(path("t.kz9.schema.json")), sidecar);
  EXPECT_EQ(base::read_file(path("s.schema.json")), table);
  EXPECT_FALSE(fs::exists(path("s")));
  for (const char* dir : {"to", "from"}) {
    auto [status, out, err] = run(std::string(dir) + " --help");
    EXPECT_EQ(status, 0) << dir;
    EXPECT_EQ(out.rfind("usage: parquet_bridge to SRC.parquet", 0), 0u) << out;
  }
  // Files that are no Parquet table, as DuckDB reads them.
  base::write_file(path("tiny.parquet"), "hello\n");
  base::write_file(path("cut.parquet"), table.substr(0, table.size() / 2));
  for (const char* name : {"tiny.parquet", "cut.parquet"}) {
    SCOPED_TRACE(name);
    auto [status, out, err] = run("to " + path(name) + " " + path("o.kz9"));
    EXPECT_EQ(status, 1);
    EXPECT_EQ(err.rfind("error: cannot read '" + path(name) + "' as a Parquet table: ", 0), 0u) << err;
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
    for (const char* internal : {"read_parquet", "LINE 1", "$1", "hive_partitioning", " Error: "})
      EXPECT_EQ(err.find(internal), std::string::npos) << err;
    EXPECT_FALSE(fs::exists(path("o.kz9")));
  }
  auto [status, out, err] = run("to " + src + " " + path("no/such/t.kz9"));
  EXPECT_EQ(status, 1);
  EXPECT_EQ(err, "error: cannot write '" + path("no/such/t.kz9") + "': there is no folder '" + path("no/such") + "'\n");

  // An archive that holds no table (a log, bytes kept as they are) has no
  // table CSV: refused in the words kz9_arrow gives it, nothing written.
  std::string noise;
  for (int i = 0; i < 4096; ++i) noise += static_cast<char>((i * 7919 + i / 13) & 0xff);
  base::write_file(path("app.log"), "2024-01-01 12:00:00 INFO start\n2024-01-01 12:00:01 WARN slow\n");
  base::write_file(path("noise.bin"), noise);
  const std::string kz9 = "'" + std::string(KZ9_BIN_DIR) + "/kz9'";
  ASSERT_EQ(base::run_status(kz9 + " compress log " + path("app.log") + " " + path("log.kz9") + " >/dev/null"), 0);
  ASSERT_EQ(base::run_status(kz9 + " compress auto " + path("noise.bin") + " " + path("raw.kz9") + " >/dev/null"), 0);
  for (const char* name : {"log.kz9", "raw.kz9"}) {
    SCOPED_TRACE(name);
    auto [status, out, err] = run("from " + path(name) + " " + path("x.csv"));
    EXPECT_EQ(status, 1);
    // Both are stored in their raw form (the two-line log gains nothing
    // from its codec): the advice names the option that keeps the
    // queryable encoding.
    ASSERT_EQ(base::read_file(path(name))[4], '\xff');
    EXPECT_EQ(err, "error: '" + path(name) +
                       "' is not a queryable KZ-9 file (it is stored in its raw form); re-compress with `kz9 compress "
                       "qcolumnar ... --keep-queryable` (CSV) or `kz9 compress qjson ... --keep-queryable` (NDJSON)\n");
    EXPECT_EQ(out, "");
    EXPECT_FALSE(fs::exists(path("x.csv")));
    auto arrow = base::run_output("'" + std::string(KZ9_BIN_DIR) + "/kz9_arrow' " + path(name) +
                                  " --to ipc --out " + path("x.arrow") + " 2>&1 >/dev/null");
    EXPECT_EQ(arrow.first, status);
    EXPECT_EQ(arrow.second, err);
  }
}

// "-" is standard output in both directions: it carries the archive or the
// CSV alone (the run's lines go to standard error), equal to what a file
// output gets, and no file named "-" or "-.schema.json" is made. A terminal
// never takes an archive: refused before the table is read.
TEST_F(Bridges, ParquetBridgeWritesStandardOutputCleanAndNeverATerminal) {
  const std::string bin = "'" + std::string(KZ9_BIN_DIR) + "/parquet_bridge'";
  const std::string src = make_parquet(path("t.parquet"), 300);
  const std::string in_dir = "cd '" + dir_.string() + "' && ";
  ASSERT_EQ(base::run_status(in_dir + bin + " to t.parquet file.kz9 >/dev/null 2>&1"), 0);
  ASSERT_EQ(base::run_status(in_dir + bin + " from file.kz9 file.csv >/dev/null 2>&1"), 0);
  ASSERT_EQ(base::run_status(in_dir + bin + " to t.parquet - > piped.kz9 2>err.txt"), 0);
  EXPECT_TRUE(base::read_file(path("piped.kz9")) == base::read_file(path("file.kz9"))) << "the archive alone";
  EXPECT_NE(std::string(base::read_file(path("err.txt"))).find("t.parquet -> -: 300 rows x "), std::string::npos);
  ASSERT_EQ(base::run_status(in_dir + bin + " from file.kz9 - > piped.csv 2>err.txt"), 0);
  EXPECT_TRUE(base::read_file(path("piped.csv")) == base::read_file(path("file.csv"))) << "the CSV alone";
  const std::string err = base::read_file(path("err.txt"));
  EXPECT_TRUE(err.ends_with("\nfile.kz9 -> - (value-exact table CSV)\n")) << err;
  EXPECT_FALSE(fs::exists(path("-")));
  EXPECT_FALSE(fs::exists(path("-.schema.json")));

  const auto [status, shown] = base::run_on_terminal(in_dir + bin + " to t.parquet -");
  EXPECT_EQ(status, 2) << shown;
  EXPECT_EQ(
      shown.rfind("error: refusing to write the archive to a terminal: name an output file, or redirect standard output",
                  0),
      0u)
      << shown;
  EXPECT_EQ(shown.find("KZ9"), std::string::npos) << "no archive bytes reached the terminal";
  EXPECT_EQ(shown.find("qcolumnar"), std::string::npos) << "refused before the table was read";
}

// A table too large for a pipe to hold, so that a writer is still writing
// when the reader of its output goes away: an id and two MD5 texts, which
// no compression takes away.
std::string make_wide_parquet(const std::string& path, int rows) {
  DuckSession s;
  s.exec("SET threads = 1");
  s.exec("COPY (SELECT i::BIGINT AS id, md5(i::VARCHAR) AS a, md5((i * 7)::VARCHAR) AS b FROM range(" +
             std::to_string(rows) + ") t(i)) TO $1 (FORMAT parquet)",
         {path});
  return path;
}

// The reader of the output goes away mid-write: `| head -c 100` on standard
// output, or `head -c 100` reading a FIFO named as the output. No run
// prints a line saying it wrote anything, and none leaves a temporary file
// in its TMPDIR or beside its output. When it was standard output's reader
// that went, the run ends by SIGPIPE without a word, as the usual tools
// end; a FIFO's reader gone is a failure that names the FIFO.
TEST_F(Bridges, AReaderThatGoesAwayLeavesNoTemporaryFile) {
  make_wide_parquet(path("t.parquet"), 40000);
  const std::string in_dir = "cd '" + dir_.string() + "' && ";
  const std::string bin = std::string(KZ9_BIN_DIR) + "/";
  ASSERT_EQ(base::run_status(in_dir + bin + "parquet_bridge to t.parquet t.kz9 >/dev/null"), 0);
  fs::create_directories(path("tmp"));
  auto listing = [&] {
    std::vector<std::string> names;
    for (const auto& e : fs::recursive_directory_iterator(dir_)) names.push_back(e.path().string());
    std::sort(names.begin(), names.end());
    return names;
  };
  const std::vector<std::string> before = listing();
  const char* runs[] = {
      "parquet_bridge to t.parquet OUT",      "parquet_bridge from t.kz9 OUT",
      "kz9_arrow t.kz9 --to ipc --out OUT",   "kz9_arrow t.kz9 --to feather --out OUT",
      "kz9 arrow t.kz9 OUT",                  "kz9 decompress t.kz9 OUT",
  };
  for (const std::string run : runs) {
    for (const bool fifo : {false, true}) {
      std::string command = run;
      command.replace(command.find("OUT"), 3, fifo ? "F" : "-");
      SCOPED_TRACE(command + (fifo ? " (F a FIFO)" : " | head -c 100"));
      command = "TMPDIR=tmp " + bin + command + " 2>err.txt";
      // A FIFO's reader waits for a writer: a run that never opened F
      // lets it go by opening F itself.
      const std::string script =
          fifo ? "mkfifo F && { head -c 100 F >/dev/null & } && " + command +
                     " >out.txt; echo $? >status.txt; exec 3<>F; exec 3>&-; wait; rm F"
               : "{ " + command + "; echo $? >status.txt; } | head -c 100 >/dev/null";
      ASSERT_EQ(base::run_status(in_dir + script), 0);
      const std::string status = base::read_file(path("status.txt"));
      const std::string err = base::read_file(path("err.txt"));
      const std::string out = fifo ? std::string(base::read_file(path("out.txt"))) : std::string();
      if (fifo) {
        EXPECT_EQ(status, "1\n") << err;
        EXPECT_NE(err.find("cannot write 'F': the reading end was closed\n"), std::string::npos) << err;
      } else {
        EXPECT_EQ(status, "141\n") << err;  // 128 + SIGPIPE
        EXPECT_EQ(err.find("rror"), std::string::npos) << err;
      }
      for (const char* line : {" -> ", "LOSSLESS", "wrote", "decompressed"}) {
        EXPECT_EQ(out.find(line), std::string::npos) << out;
        EXPECT_EQ(err.find(line), std::string::npos) << err;
      }
      for (const char* name : {"status.txt", "err.txt", "out.txt"}) fs::remove(path(name));
      EXPECT_EQ(listing(), before);
    }
  }
}

// A device that refuses the output (a full disk) gets no line saying it was
// written, in front of the failure that says it was not.
TEST_F(Bridges, ASuccessLineFollowsOnlyAWrittenOutput) {
  make_parquet(path("t.parquet"), 300);
  const std::string in_dir = "cd '" + dir_.string() + "' && ";
  const std::string bin = std::string(KZ9_BIN_DIR) + "/";
  ASSERT_EQ(base::run_status(in_dir + bin + "parquet_bridge to t.parquet t.kz9 >/dev/null"), 0);
  fs::create_directories(path("tmp"));
  const char* full = "no space left on the device\n";
  const char* stdout_failed = "cannot write standard output: no space left on the device";
  struct Case {
    const char* run;
    const char* says;
  } cases[] = {
      {"parquet_bridge to t.parquet /dev/full", full},
      {"parquet_bridge to t.parquet - >/dev/full", stdout_failed},
      {"parquet_bridge from t.kz9 /dev/full", full},
      {"parquet_bridge from t.kz9 - >/dev/full", stdout_failed},
      {"kz9_arrow t.kz9 --to ipc --out /dev/full", full},
      {"kz9_arrow t.kz9 --to ipc --out - >/dev/full", stdout_failed},
      {"kz9_arrow t.kz9 --to feather --out /dev/full", full},
      {"kz9_arrow t.kz9 >/dev/full", stdout_failed},  // the text preview
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.run);
    const auto [status, out] = base::run_output(in_dir + "TMPDIR=tmp " + bin + c.run + " 2>err.txt");
    const std::string err = base::read_file(path("err.txt"));
    EXPECT_EQ(status, 1) << err;
    EXPECT_NE(err.find(c.says), std::string::npos) << err;
    for (const char* line : {" -> ", "LOSSLESS", "wrote", "verified"}) {
      EXPECT_EQ(out.find(line), std::string::npos) << out;
      EXPECT_EQ(err.find(line), std::string::npos) << err;
    }
    EXPECT_TRUE(fs::is_empty(path("tmp")));
  }
}

// kz9_arrow writes a text preview unless asked for a file: its help says
// so, and `--to ipc --out -` (the README's example) is the Arrow stream a
// named file gets, not the preview.
TEST_F(Bridges, TheArrowProgramNamesItsDefaultAndTheExampleWritesAStream) {
  archive();
  const std::string in_dir = "cd '" + dir_.string() + "' && " + std::string(KZ9_BIN_DIR) + "/kz9_arrow ";
  const auto [help_status, help] = base::run_output(in_dir + "--help");
  EXPECT_EQ(help_status, 0);
  EXPECT_NE(help.find("(default: pandas, a text preview of the table"), std::string::npos) << help;
  ASSERT_EQ(base::run_status(in_dir + "t.kz9 --to ipc --out file.arrow 2>/dev/null"), 0);
  const auto [status, piped] = base::run_output(in_dir + "t.kz9 --to ipc --out - 2>/dev/null");
  EXPECT_EQ(status, 0);
  EXPECT_TRUE(piped == base::read_file(path("file.arrow"))) << piped.substr(0, 200);
  EXPECT_EQ(piped.substr(0, 4), std::string(4, '\xFF'));  // an IPC stream's first message
  const auto [preview_status, preview] = base::run_output(in_dir + "t.kz9");
  EXPECT_EQ(preview_status, 0);
  EXPECT_NE(preview.find("c0"), std::string::npos) << preview;
  EXPECT_EQ(preview.find('\xFF'), std::string::npos);
}

TEST_F(Bridges, ForeignSidecarTypesComeBackAsDuckDbHasThem) {
  base::write_file(path("f.csv"), "1.5,2024-03-01,abc,7\n-2.25,1999-12-31,,8\n");
  kz9::CompressOptions o;
  o.quiet = true;
  o.keep_queryable = true;
  kz9::compress("qcolumnar", path("f.csv"), path("f.kz9"), o);
  base::write_file(path("f.kz9.schema.json"),
                   "{\"columns\": [{\"name\": \"h\", \"type\": \"halffloat\"}, {\"name\": \"d\", \"type\": "
                   "\"date64[ms]\"}, {\"name\": \"s\", \"type\": \"large_string\"}, {\"name\": \"x\", \"type\": "
                   "\"time64[us]\"}], \"rows\": 2, \"header\": false, \"cluster_by\": null}");
  Table t = from_kz9_table(path("f.kz9"));
  EXPECT_EQ(t.fields(), (std::vector<Field>{{"h", "f"}, {"d", "tdD"}, {"s", "u"}, {"x", "u"}}));
  EXPECT_EQ(t.num_rows(), 2);
  EXPECT_EQ(cell_text(t.batches()[0], 0, 1), "-2.25");
  EXPECT_TRUE(t.batches()[0].is_null(2, 1));  // an unquoted empty cell is NULL
  EXPECT_FALSE(fs::exists(path("f.kz9.csv")));  // the typed read leaves no CSV behind

  // Without a sidecar, the table every query door reads: a table stored
  // without a header row keeps its first line as a row and gets c0, c1,
  // ..., its columns typed as the archive types them; one with a header
  // row takes its names.
  fs::remove(path("f.kz9.schema.json"));
  Table plain = from_kz9_table(path("f.kz9"));
  EXPECT_EQ(plain.num_rows(), 2);
  EXPECT_EQ(plain.fields(), (std::vector<Field>{{"c0", "g"}, {"c1", "u"}, {"c2", "u"}, {"c3", "l"}}));
  EXPECT_EQ(cell_text(plain.batches()[0], 0, 0), "1.5");
  base::write_file(path("h.csv"), "\"h\",d\n1.5,2024-03-01\n-2.25,1999-12-31\n");
  kz9::compress("qcolumnar", path("h.csv"), path("h.kz9"), o);
  Table named = from_kz9_table(path("h.kz9"));
  EXPECT_EQ(named.column_names(), (std::vector<std::string>{"h", "d"}));
  EXPECT_EQ(named.num_rows(), 2);
}

// Names as a user meets them: a header row (quoted, or repeating a name
// in another case), a schema sidecar, qjson fields, none at all. The
// table, the schema listing and DuckDB all use them.
TEST_F(Bridges, ColumnsTakeTheArchivesOwnNames) {
  struct Case {
    std::string label;
    std::string codec;
    std::string text;
    std::vector<std::string> sidecar;  // names of a sidecar written beside the archive
    std::vector<std::string> names;
  };
  const std::vector<Case> cases = {
      {"quoted header", "qcolumnar", "\"ts\",\"sym bol\",price\n1,\"a, \"\"q\"\"\",2.5\n2,b,3.5\n", {},
       {"ts", "sym bol", "price"}},
      {"repeated name", "qcolumnar", "id,ID,v\n1,2,x\n3,4,y\n", {}, {"id", "ID_1", "v"}},
      {"no header", "qcolumnar", "1,a,2.5\n2,b,3.5\n", {}, {"c0", "c1", "c2"}},
      {"sidecar", "qcolumnar", "1,a,2.5\n2,b,3.5\n", {"ts", "sym", "price"}, {"ts", "sym", "price"}},
      {"qjson fields", "qjson", "{\"id\":1,\"who\":\"a\"}\n{\"id\":2,\"who\":\"b\"}\n", {}, {"id", "who"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    base::write_file(path("n.in"), c.text);
    kz9::CompressOptions o;
    o.quiet = true;
    o.keep_queryable = true;
    kz9::compress(c.codec, path("n.in"), path("n.kz9"), o);
    fs::remove(sidecar_path(path("n.kz9")));
    if (!c.sidecar.empty()) {
      std::vector<std::pair<std::string, std::string>> cols;
      for (const auto& n : c.sidecar) cols.emplace_back(n, "string");
      base::write_file(sidecar_path(path("n.kz9")), sidecar_text(cols, 2, std::nullopt, path("n.kz9")));
    }
    ReadResult r = read_kz9(path("n.kz9"));
    EXPECT_EQ(r.table.column_names(), c.names);
    EXPECT_EQ(r.table.num_rows(), 2);
    if (c.label == "quoted header") {
      EXPECT_EQ(cell_text(r.table.batches()[0], 1, 0), "a, \"q\"");  // a quoted field, as the table reads it
    }
    std::vector<std::string> listed;
    for (const auto& e : schema_of(path("n.kz9"))) listed.push_back(e.name);
    EXPECT_EQ(listed, c.names);
    DuckSession s;
    attach_kz9(s.con(), "t", path("n.kz9"));
    auto rows = s.rows("SELECT count(" + quote_ident(c.names.back()) + ") FROM t");
    EXPECT_EQ(rows.at(0).at(0), "2");
  }
  // A sidecar that names another count of columns is refused, not guessed around.
  base::write_file(sidecar_path(path("n.kz9")), sidecar_text({{"only", "string"}}, 2, std::nullopt, path("n.kz9")));
  EXPECT_THROW(read_kz9(path("n.kz9")), base::ValueError);
}

// Tables as exporters write them, at every door: a data frame written with
// its row index (an empty first name over integers) keeps its header, its
// index column named c0 as every unnamed column is (DuckDB's "column0"); a
// data frame without its index,
// DuckDB's own COPY of such a file and a spreadsheet's export (mark, CR LF)
// keep theirs; a first row of numbers stays data. Every door gives the
// names, the row count and no header row among the rows, and the values
// are DuckDB's reading of the original file.
TEST_F(Bridges, ExportedTablesKeepTheirHeaderAtEveryDoor) {
  {
    base::write_file(path("pd.csv"), ",name,v\n0,a,2.5\n1,b,3.5\n2,c,4.5\n");
    DuckSession s;
    s.exec("COPY (FROM read_csv($1)) TO $2 (HEADER)", {path("pd.csv"), path("duck.csv")});
  }
  struct Case {
    std::string label;
    std::string file;  // written here unless it is there already
    std::string text;
    std::vector<std::string> names;
    int64_t rows;
    bool header;
  };
  const std::vector<Case> cases = {
      {"data frame with its index", "pd.csv", "", {"c0", "name", "v"}, 3, true},
      {"data frame without its index", "pdn.csv", "name,v\na,2.5\nb,3.5\n", {"name", "v"}, 2, true},
      {"data frame of numeric labels", "pdy.csv", ",2020,2021\n0,1.5,2.5\n1,3,4\n", {"c0", "c1", "c2"}, 3, false},
      {"DuckDB's COPY of the data frame", "duck.csv", "", {"column0", "name", "v"}, 3, true},
      {"spreadsheet export", "sheet.csv", "\xEF\xBB\xBF,Region,Sales\r\n1,North,10.5\r\n2,\"South, East\",20\r\n",
       {"c0", "Region", "Sales"}, 2, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    if (!c.text.empty()) base::write_file(path(c.file), c.text);
    kz9::CompressOptions o;
    o.quiet = true;
    o.keep_queryable = true;
    const std::string a = path(c.file + ".kz9");
    kz9::compress("qcolumnar", path(c.file), a, o);
    const std::string& first = c.names.front();
    // kz9 query: the header is no row, and a name reaches its column.
    kz9_readers::KZ9Reader reader(a);
    EXPECT_EQ(reader.meta().header, c.header);
    EXPECT_EQ(static_cast<int64_t>(reader.scan().rows.size()), c.rows);
    if (c.header) {
      EXPECT_EQ(reader.resolve(first), 0);
      const std::string label = base::csv_unquote(reader.column_names()->back());
      EXPECT_TRUE(reader.scan({{static_cast<int64_t>(c.names.size() - 1), kz9::Predicate::eq(label)}}).rows.empty());
    }
    // kz9_duckdb, kz9_arrow, the typed Parquet read and kz9 sql.
    EXPECT_EQ(read_kz9(a).table.column_names(), c.names);
    EXPECT_EQ(to_arrow(a).column_names(), c.names);
    Table typed = from_kz9_table(a);
    EXPECT_EQ(typed.column_names(), c.names);
    EXPECT_EQ(typed.num_rows(), c.rows);
    const std::string& last = c.names.back();
    SqlResult sql = run_sql(a, "SELECT " + first + ", " + last + " WHERE " + last + " >= 0");
    EXPECT_EQ(static_cast<int64_t>(sql.scan.rows.size()), c.rows);
    // DuckDB over the archive holds what DuckDB reads from the original.
    DuckSession s;
    attach_kz9(s.con(), "t", a);
    EXPECT_EQ(s.rows("SELECT count(*) FROM t").at(0).at(0), std::to_string(c.rows));
    if (c.header) {
      auto differ = s.rows(
          "SELECT (SELECT count(*) FROM (SELECT COLUMNS(*)::VARCHAR FROM t EXCEPT ALL "
          "SELECT COLUMNS(*)::VARCHAR FROM read_csv($1, header = true))) + "
          "(SELECT count(*) FROM (SELECT COLUMNS(*)::VARCHAR FROM read_csv($1, header = true) EXCEPT ALL "
          "SELECT COLUMNS(*)::VARCHAR FROM t))",
          {path(c.file)});
      EXPECT_EQ(differ.at(0).at(0), "0");
      std::vector<std::string> theirs;
      for (const auto& row : s.rows("SELECT column_name FROM (DESCRIBE SELECT * FROM read_csv($1))", {path(c.file)}))
        theirs.push_back(*row.at(0));
      // DuckDB names an unnamed column "column" and its index.
      std::vector<std::string> want = c.names;
      for (std::string& n : want)
        if (n.size() > 1 && n[0] == 'c' && n.find_first_not_of("0123456789", 1) == std::string::npos)
          n = "column" + n.substr(1);
      EXPECT_EQ(theirs, want);
    }
  }
}

// kz9 sql names a header's repeated names as DuckDB does: every name
// DuckDB gives the source CSV's columns (and each written in other case,
// which DuckDB takes for the one name equal to it without case) selects
// and filters the column DuckDB reads by it.
TEST_F(Bridges, SqlNamesRepeatedHeaderNamesAsDuckDbReadsTheCsv) {
  const std::string archive = queryable("qcolumnar", "r.csv", "a,A,a_1,a,x\n1,2,3,4,5\n6,7,8,9,10\n11,12,13,14,15\n");
  DuckSession s;
  std::vector<std::string> names;
  for (const auto& row : s.rows("SELECT column_name FROM (DESCRIBE SELECT * FROM read_csv($1))", {path("r.csv")}))
    names.push_back(*row.at(0));
  ASSERT_EQ(names, (std::vector<std::string>{"a", "A_1", "a_1_1", "a_2", "x"}));
  std::vector<std::string> refs = names;
  for (std::string n : names) {
    for (char& ch : n) ch = ch >= 'a' && ch <= 'z' ? static_cast<char>(ch - 'a' + 'A') : ch;
    refs.push_back(n);
  }
  for (const std::string& ref : refs) {
    SCOPED_TRACE(ref);
    SqlResult ours = run_sql(archive, "SELECT " + ref + ", x WHERE " + ref + " >= 5");
    std::vector<std::vector<std::optional<std::string>>> got;
    for (const auto& row : ours.scan.rows) got.push_back({row.at(0), row.at(1)});
    EXPECT_EQ(got, s.rows("SELECT " + ref + ", x FROM read_csv($1) WHERE " + ref + " >= 5", {path("r.csv")}));
  }
}

// The table bridges name the README's trades table as its sidecar does:
// the SQL subset, DuckDB and the Arrow table answer by name, each equal
// to DuckDB's own reading of the Parquet source.
TEST_F(Bridges, ReadmeTradesExampleAnswersByName) {
  DuckSession s;
  s.exec("COPY (SELECT 1700000000000 + i * 997 AS ts, ['AAPL', 'MSFT', 'XOM'][i % 3 + 1] AS symbol, "
         "((50 + (i * 37) % 200) + 0.25)::DOUBLE AS price FROM range(10000) t(i)) TO $1 (FORMAT parquet)",
         {path("trades.parquet")});
  const std::string bin = std::string(KZ9_BIN_DIR) + "/";
  ASSERT_EQ(base::run_status(bin + "parquet_bridge to " + path("trades.parquet") + " " + path("trades.kz9") +
                             " >/dev/null"),
            0);

  SqlResult sql = run_sql(path("trades.kz9"),
                          "SELECT ts, price WHERE ts BETWEEN 1700000000000 AND 1700003600000 AND price >= 100");
  std::vector<std::vector<std::optional<std::string>>> ours;
  for (const auto& row : sql.scan.rows) ours.push_back({row.at(0), row.at(1)});
  auto want = s.rows("SELECT ts, price FROM read_parquet($1) WHERE ts BETWEEN 1700000000000 AND 1700003600000 "
                     "AND price >= 100",
                     {path("trades.parquet")});
  EXPECT_GT(want.size(), 1000u);
  EXPECT_EQ(ours, want);

  auto [st, out] = base::run_output(bin + "kz9_duckdb " + path("trades.kz9") +
                                    " 'SELECT symbol, count(*), sum(price) FROM t GROUP BY symbol ORDER BY symbol'");
  ASSERT_EQ(st, 0);
  EXPECT_NE(out.find("\"name\": \"symbol\""), std::string::npos);
  auto groups = s.rows("SELECT symbol, count(*), sum(price) FROM read_parquet($1) GROUP BY symbol ORDER BY symbol",
                       {path("trades.parquet")});
  std::string line = "[";
  for (size_t r = 0; r < groups.size(); ++r)
    line += std::string(r ? ", " : "") + "(" + *groups[r][0] + ", " + *groups[r][1] + ", " + *groups[r][2] + ")";
  EXPECT_EQ(out.substr(out.rfind("\n[") + 1), line + "]\n");

  ReadOptions o;
  o.columns = std::vector<ColumnRef>{std::string("price"), std::string("ts")};
  EXPECT_EQ(to_arrow(path("trades.kz9"), o).column_names(), (std::vector<std::string>{"price", "ts"}));
}

// qjson cells are JSON values: DuckDB sees the strings they spell, NULL
// for null, and answers as DuckDB's own JSON reader does on the source.
TEST_F(Bridges, JsonTextValuesArriveDecoded) {
  const char* statuses[] = {"encrypted", "plain", "say \\\"hi\\\"\\n", "caf\\u00e9", "tab\\there"};
  std::string text;
  int64_t encrypted = 0;
  for (int i = 0; i < 3000; ++i) {
    const int k = (i * 7) % 5;
    encrypted += k == 0;
    text += "{\"id\":" + std::to_string(i) + ",\"status\":\"" + statuses[k] + "\",\"note\":" +
            (i % 4 ? "\"n" + std::to_string(i % 9) + "\"" : std::string("null")) + "}\n";
  }
  base::write_file(path("s.ndjson"), text);
  kz9::CompressOptions o;
  o.quiet = true;
  o.keep_queryable = true;
  kz9::compress("qjson", path("s.ndjson"), path("s.kz9"), o);
  DuckSession s;
  attach_kz9(s.con(), "t", path("s.kz9"));
  EXPECT_EQ(s.rows("SELECT count(*) FROM t WHERE status = 'encrypted'").at(0).at(0), std::to_string(encrypted));
  const std::string theirs = "(SELECT id, status, note FROM read_json($1, format = 'newline_delimited', "
                             "columns = {id: 'BIGINT', status: 'VARCHAR', note: 'VARCHAR'}))";
  auto differ = s.rows("SELECT (SELECT count(*) FROM (FROM t EXCEPT ALL FROM " + theirs + ")) + (SELECT count(*) FROM (FROM " +
                           theirs + " EXCEPT ALL FROM t)), (SELECT count(*) FROM t WHERE note IS NULL), "
                           "(SELECT count(*) FROM t WHERE status = 'say \"hi\"' || chr(10))",
                       {path("s.ndjson")});
  EXPECT_EQ(differ.at(0), (std::vector<std::optional<std::string>>{"0", "750", "600"}));
}

// Lines and records kept outside the row groups may lack a field, hold
// null there or a value of another type than the stored rows: a missing
// field or null is NULL, and a column whose values do not all fit its
// stored type becomes text. Held to DuckDB's own read of the source.
TEST_F(Bridges, RecordsOffTheTemplateKeepEveryValue) {
  struct Case {
    const char* name;
    const char* odd_port;        // one line's port value, as written
    const char* port_type;       // the DuckDB type the view and the peer read it as
    std::string format;          // the view's column format
  };
  const std::vector<Case> cases = {
      {"missing_and_null_stay_integers", "null", "BIGINT", "l"},
      {"a_fraction_makes_text", "1.5", "VARCHAR", "u"},
      {"a_string_makes_text", "\"eighty\"", "VARCHAR", "u"},
      {"a_string_of_digits_makes_text", "\"443\"", "VARCHAR", "u"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string text;
    for (int i = 0; i < 2000; ++i) {
      const std::string port = std::to_string(i % 4 == 0 ? 80 : 443);
      const std::string bytes = std::to_string(i * 3);
      if (i == 1234) {  // the odd value on a line of another key order: kept verbatim
        text += "{\"src\":{\"bytes\":" + bytes + "},\"port\":" + c.odd_port + ",\"id\":1234}\n";
        continue;
      }
      switch (i % 23) {
        case 5:  // no port
          text += "{\"id\":" + std::to_string(i) + ",\"src\":{\"bytes\":" + bytes + "}}\n";
          break;
        case 9:  // port null, keys in another order (a null on the template's lines makes the column text)
          text += "{\"port\":null,\"id\":" + std::to_string(i) + ",\"src\":{\"bytes\":" + bytes + "}}\n";
          break;
        case 14:  // no nested bytes, keys in another order
          text += "{\"port\":" + port + ",\"id\":" + std::to_string(i) + ",\"src\":{}}\n";
          break;
        default:
          text += "{\"id\":" + std::to_string(i) + ",\"port\":" + port + ",\"src\":{\"bytes\":" + bytes + "}}\n";
      }
    }
    const std::string a = queryable("qjson", "p.ndjson", text);
    ReadResult r = read_kz9(a);
    ASSERT_EQ(r.table.num_rows(), 2000);
    EXPECT_EQ(r.table.fields().at(1), (Field{"port", c.format}));
    EXPECT_EQ(r.table.fields().at(2), (Field{"bytes", "l"}));
    DuckSession s;
    attach_kz9(s.con(), "t", a);
    const std::string theirs = "(SELECT id, port, src.bytes AS bytes FROM read_json($1, format = 'newline_delimited', "
                               "columns = {id: 'BIGINT', port: '" + std::string(c.port_type) +
                               "', src: 'STRUCT(bytes BIGINT)'}))";
    auto differ = s.rows("SELECT (SELECT count(*) FROM (FROM t EXCEPT ALL FROM " + theirs +
                             ")) + (SELECT count(*) FROM (FROM " + theirs + " EXCEPT ALL FROM t)), "
                             "(SELECT count(*) FROM t WHERE port IS NULL), (SELECT count(*) FROM t WHERE bytes IS NULL)",
                         {path("p.ndjson")});
    const int64_t odd_null = std::string(c.odd_port) == "null" ? 1 : 0;
    EXPECT_EQ(differ.at(0), (std::vector<std::optional<std::string>>{"0", std::to_string(87 + 87 + odd_null), "87"}));
  }
  // A delimited table: an empty number cell of a record off the table's
  // shape is NULL, a text there turns the column to text.
  const std::string a = queryable("qcolumnar", "r.csv", "id,qty,price\n1,2,3.5\n2,3,4.5\n3,,5.5,extra\n4,n/a,6.5,extra\n5,6\n");
  ReadResult r = read_kz9(a);
  EXPECT_EQ(r.table.fields(), (std::vector<Field>{{"id", "l"}, {"qty", "u"}, {"price", "g"}}));
  const RecordBatch& b = r.table.batches().at(0);
  std::vector<std::string> got;
  for (int64_t i = 0; i < b.num_rows(); ++i)
    got.push_back(cell_text(b, 0, i) + "|" + cell_text(b, 1, i) + "|" + cell_text(b, 2, i));
  EXPECT_EQ(got, (std::vector<std::string>{"1|2|3.5", "2|3|4.5", "3||5.5", "4|n/a|6.5", "5|6|null"}));
  // Asked for as integers, the text is an error (NULLs stay NULLs).
  ReadOptions as_int;
  as_int.types = {{"qty", "int"}};
  EXPECT_THROW(read_kz9(a, as_int), base::ConversionError);
}

// A decimal column whose values doubles hold stays DOUBLE; one holding a
// value a double would change (an integer past 2^53 among decimals, more
// digits than a double keeps) arrives as its exact text, and DuckDB then
// compares those values exactly.
TEST_F(Bridges, DecimalsADoubleWouldChangeArriveExactly) {
  const std::string a = queryable("qcolumnar", "x.csv",
                                  "id,plain,wide\n1,0.5,0.5\n2,2.25,9007199254740993\n3,1e300,9007199254741009\n"
                                  "4,-7,0.10000000000000000001\n");
  ReadResult r = read_kz9(a);
  EXPECT_EQ(r.table.fields(), (std::vector<Field>{{"id", "l"}, {"plain", "g"}, {"wide", "u"}}));
  DuckSession s;
  attach_kz9(s.con(), "t", a);
  auto ids = [&](const std::string& where) {
    std::string out;
    for (const auto& row : s.rows("SELECT id FROM t WHERE " + where + " ORDER BY id", {}))
      out += (out.empty() ? "" : ",") + row.at(0).value_or("NULL");
    return out;
  };
  EXPECT_EQ(ids("CAST(wide AS DECIMAL(38,20)) > 9007199254741008"), "3");
  EXPECT_EQ(ids("CAST(wide AS DECIMAL(38,20)) = 9007199254740993"), "2");
  EXPECT_EQ(ids("CAST(wide AS DECIMAL(38,20)) = 0.10000000000000000001"), "4");
  EXPECT_EQ(ids("plain >= 2.25"), "2,3");
}

// The schema report (kz9reader) gives each column the type of the typed
// table every typed reader makes of the archive: a number column holding a
// value that would not arrive as written is text in both, a column of
// quoted numbers is a number column in both.
TEST_F(Bridges, TheSchemaReportGivesTheTypedTablesTypes) {
  const char* texts[] = {
      "zip,s,n\n00501,+5,1\n10001,7,2\n02134,8,3\n",
      "id,big,d\n1,18446744073709551617,0.5\n2,3,9007199254740993\n",
      "k,v\n\"a\",\"5\"\n\"b\",\"7\"\n\"c\",\"\"\n",
      "id,v\n1,2\n2,3\n3,n/a,x\n4\n",
      "v\n1\n\n\"\"\n3\n\n",
  };
  const std::map<std::string, std::string> format_of = {{"int", "l"}, {"dec", "g"}, {"text", "u"}};
  for (const char* text : texts) {
    SCOPED_TRACE(text);
    const std::string a = queryable("qcolumnar", "s.csv", text);
    const Table t = read_kz9(a).table;
    std::vector<std::string> reported, typed;
    const base::Stats schema = kz9_readers::KZ9Reader(a).schema(/*typed=*/true);
    for (const auto& w : schema.at("coltypes").as_list()) reported.push_back(format_of.at(w.as_str()));
    for (const Field& f : t.fields()) typed.push_back(f.format);
    EXPECT_EQ(reported, typed);
  }
  // Quoting does not make a number text: v is BIGINT, sum 12, count 2, as
  // DuckDB's own read_csv reads the file.
  const std::string a = queryable("qcolumnar", "q.csv", "k,v\n\"a\",\"5\"\n\"b\",\"7\"\n\"c\",\"\"\n");
  DuckSession s;
  attach_kz9(s.con(), "t", a);
  const std::string q = "SELECT typeof(v), sum(v), count(v), count(*) FROM ";
  EXPECT_EQ(s.rows(q + "t GROUP BY ALL"), s.rows(q + "read_csv($1) GROUP BY ALL", {path("q.csv")}));
  EXPECT_EQ(s.rows(q + "t GROUP BY ALL").at(0),
            (std::vector<std::optional<std::string>>{"BIGINT", "12", "2", "3"}));
}

// A table of one column holding NULLs renders as empty lines: each is a
// row, so every reader answers the rows the sidecar counts. A uint64 past
// the signed integers arrives as its text, and the schema report says so.
TEST_F(Bridges, OneColumnParquetWithNullsKeepsEveryRow) {
  DuckSession s;
  s.exec("COPY (SELECT * FROM (VALUES (NULL::BIGINT), (NULL), (5)) v(v)) TO $1 (FORMAT parquet)",
         {path("n.parquet")});
  s.exec("COPY (SELECT * FROM (VALUES (1::UBIGINT), (18446744073709551615::UBIGINT)) v(u)) TO $1 (FORMAT parquet)",
         {path("u.parquet")});
  ToKz9Result r = to_kz9(path("n.parquet"));
  EXPECT_EQ(r.rows, 3);
  EXPECT_NE(base::read_file(r.schema_path).find("\"rows\": 3,"), std::string::npos);
  const Table t = read_kz9(r.out).table;
  ASSERT_EQ(t.num_rows(), 3);
  EXPECT_EQ(t.fields(), (std::vector<Field>{{"v", "l"}}));
  std::vector<std::string> cells;
  for (int64_t i = 0; i < 3; ++i) cells.push_back(cell_text(t.batches().at(0), 0, i));
  EXPECT_EQ(cells, (std::vector<std::string>{"null", "null", "5"}));
  EXPECT_TRUE(tables_equal(from_kz9_table(r.out), read_parquet(path("n.parquet"))));
  EXPECT_EQ(kz9_readers::KZ9Reader(r.out).query().rows.size(), 3u);

  ToKz9Result u = to_kz9(path("u.parquet"));
  EXPECT_EQ(read_kz9(u.out).table.fields(), (std::vector<Field>{{"u", "u"}}));
  EXPECT_EQ(base::repr(kz9_readers::KZ9Reader(u.out).schema(/*typed=*/true).at("coltypes")), "['text']");
}

// An archive of an empty file has no columns; DuckDB has no table of none,
// so the view is a table of no rows whose one column no query names.
TEST_F(Bridges, AnEmptyFileIsATableOfNoRows) {
  const std::string a = queryable("qcolumnar", "e.csv", "");
  EXPECT_EQ(read_kz9(a).table.num_columns(), 0u);
  DuckSession s;
  attach_kz9(s.con(), "t", a);
  EXPECT_EQ(s.rows("SELECT count(*) FROM t").at(0).at(0), "0");
  // There is no column to name: c0 is not found, as a header's name would not be.
  EXPECT_THROW(s.rows("SELECT c0 FROM t"), base::RuntimeError);
}

// A table written as Parquet row group by row group, as the gateways write
// it, is the very file its whole table gives: archives with a typed
// sidecar, of either queryable codec with records off the table's shape,
// with a number column that turns to text past its first rows, of the
// columnar codec, and of no rows.
TEST_F(Bridges, ParquetWrittenAGroupAtATimeIsTheWholeTablesFile) {
  auto same = [&](const std::string& a) {
    kz9_to_parquet(a, path("piecewise.parquet"));
    write_parquet(from_kz9_table(a), path("whole.parquet"));
    EXPECT_EQ(base::read_file(path("piecewise.parquet")), base::read_file(path("whole.parquet")));
  };
  {
    SCOPED_TRACE("typed sidecar, two row groups");
    DuckSession s;
    s.exec("COPY (SELECT range AS id, 'n' || (range % 97) AS name, DATE '2020-01-01' + (range % 1000)::INTEGER AS d "
           "FROM range(125000)) TO $1 (FORMAT csv, HEADER false)",
           {path("typed.csv")});
    kz9::CompressOptions o;
    o.quiet = true;
    o.keep_queryable = true;
    o.preset = 1;
    kz9::compress("qcolumnar", path("typed.csv"), path("typed.kz9"), o);
    base::write_file(sidecar_path(path("typed.kz9")),
                     sidecar_text({{"id", "int64"}, {"name", "string"}, {"d", "date32[day]"}}, 125000, std::nullopt,
                                  path("typed.kz9")));
    same(path("typed.kz9"));
  }
  {
    SCOPED_TRACE("queryable table turned to text late, records off its shape");
    std::string csv = "id,zip,qty,note\n";
    for (int i = 0; i < 130000; ++i) {
      csv += std::to_string(i) + "," + (i == 129000 ? std::string("00501") : std::to_string(10000 + i % 900)) + "," +
             (i % 13 == 0 ? "" : std::to_string(i % 9)) + ",n" + std::to_string(i % 5);
      csv += i == 70001 ? ",extra\n" : "\n";
    }
    const std::string a = queryable("qcolumnar", "late.csv", csv, 1);
    ASSERT_EQ(read_kz9(a).table.fields().at(1), (Field{"zip", "u"}));
    same(a);
  }
  {
    SCOPED_TRACE("JSON records, one off the template");
    std::string text;
    for (int i = 0; i < 9000; ++i)
      text += i == 4321 ? "{\"b\":\"x\",\"a\":" + std::to_string(i) + "}\n"
                        : "{\"a\":" + std::to_string(i) + ",\"b\":\"v" + std::to_string(i % 3) + "\"}\n";
    same(queryable("qjson", "j.ndjson", text));
  }
  {
    SCOPED_TRACE("columnar codec, its own delimiter");
    std::string csv = "k;v\n";
    for (int i = 0; i < 5000; ++i) csv += std::to_string(i) + ";w" + std::to_string(i % 11) + "\n";
    base::write_file(path("c.csv"), csv);
    kz9::CompressOptions o;
    o.quiet = true;
    o.delimiter = ";";
    kz9::compress("columnar", path("c.csv"), path("c.kz9"), o);
    same(path("c.kz9"));
  }
  {
    SCOPED_TRACE("a header and no rows");
    same(queryable("qcolumnar", "h.csv", "id,name\n"));
  }
}

// Every value DuckDB can return prints as DuckDB's own cast to VARCHAR
// prints it (NULL as absent), nested types included.
TEST(DuckSessionText, EveryValueTypePrints) {
  DuckSession s;
  s.exec("CREATE TYPE mood AS ENUM ('sad', 'ok')");
  const std::vector<std::string> values = {
      "[1, 2, NULL]", "{'a': 1, 'b': 'x y'}", "NULL", "NULL::INTEGER[]", "MAP {'k': [1]}", "[[1], [2, 3]]",
      "[{'a': [1]}]", "[1, 2]::INTEGER[2]", "union_value(k := 2)", "'ok'::mood",
      "'0b6f6a57-2b33-4b5b-9e43-1d1a1a1a1a1a'::UUID", "'\\x00ab'::BLOB", "TIMESTAMPTZ '2024-01-02 03:04:05+00'",
      "1::HUGEINT", "INTERVAL 3 DAY", "12.50::DECIMAL(5, 2)", "DATE '2024-02-29'", "'text'", "true"};
  for (const std::string& v : values) {
    SCOPED_TRACE(v);
    auto rows = s.rows("SELECT v, CAST(v AS VARCHAR) FROM (SELECT " + v + " AS v)");
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0][0], rows[0][1]);
  }
  auto mixed = s.rows("SELECT [i], i FROM range(3) t(i) ORDER BY i");  // a repeated name, several rows
  EXPECT_EQ(mixed, (std::vector<std::vector<std::optional<std::string>>>{{"[0]", "0"}, {"[1]", "1"}, {"[2]", "2"}}));
}

TEST(SchemaSidecar, TypeTableAndEscapes) {
  EXPECT_EQ(duckdb_type_for("halffloat"), "FLOAT");
  EXPECT_EQ(duckdb_type_for("date64[ms]"), "DATE");
  EXPECT_EQ(duckdb_type_for("large_string"), "VARCHAR");
  EXPECT_EQ(duckdb_type_for("timestamp[ns, tz=Europe/Paris]"), "TIMESTAMP_NS");
  EXPECT_EQ(duckdb_type_for("timestamp[ps]"), std::nullopt);
  EXPECT_EQ(duckdb_type_for("date32"), std::nullopt);
  EXPECT_EQ(duckdb_type_for("decimal128(10, 2)"), std::nullopt);
  // The sidecar names its archive by the SHA-256 of what the archive
  // holds (the original file's), which the archive ends in.
  base::TempDir dir;
  base::write_file(dir.path() + "/e.csv", "1,\xC3\xA9\n");
  kz9::CompressOptions o;
  o.quiet = true;
  kz9::compress("log", dir.path() + "/e.csv", dir.path() + "/e.kz9", o);
  EXPECT_EQ(sidecar_text({{"\xC3\xA9", "string"}}, 0, std::vector<std::string>{}, dir.path() + "/e.kz9"),
            "{\"columns\": [{\"name\": \"\\u00e9\", \"type\": \"string\"}], \"rows\": 0, \"header\": false, "
            "\"cluster_by\": null, \"contents_sha256\": \"" + base::sha256_hex("1,\xC3\xA9\n") + "\"}");
  EXPECT_THROW(sidecar_text({}, 0, std::nullopt, dir.path() + "/e.csv"), base::ValueError);  // no archive
  EXPECT_EQ(type_text("tsu:UTC"), "timestamp[us, tz=UTC]");
  EXPECT_EQ(type_text("d:10,2"), "decimal128(10, 2)");
}

}  // namespace
}  // namespace kz9_bridges
