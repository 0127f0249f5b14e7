// The archiver against real servers on loopback (one PostgreSQL and one
// MariaDB server for the whole binary, started on first use) and SQLite
// files; results are checked with psql, mariadb, sqlite3 and kz9.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <thread>

#include "agents/ledger/ledger.h"
#include "agents/sqlarchiver/archiver.h"
#include "agents/sqlarchiver/cells.h"
#include "agents/sqlarchiver/dsn.h"
#include "agents/sqlarchiver/test_servers.h"
#include "core/errors.h"
#include "core/files.h"
#include "core/process.h"
#include "core/testing/kill_walk.h"
#include "core/testing/test_util.h"

namespace {

namespace fs = std::filesystem;
using sqlarchiver_test::kPassword;

const std::string kBin = KZ9_BIN_DIR;
const std::string kAgent = std::string(KZ9_TEST_BIN_DIR) + "/sqlarchiver_test_agent";  // with stop points

struct Outcome {
  int code;
  std::string out, err;
};

Outcome program(const std::string& path, const std::vector<std::string>& args,
            std::vector<std::pair<std::string, std::string>> env = {}) {
  base::ProcessOptions o;
  o.env = std::move(env);
  o.timeout = std::chrono::seconds(300);
  base::ProcessResult r = base::run_process(path, args, o);
  return {r.returncode(), r.out, r.err};
}
Outcome sqlarchiver(const std::vector<std::string>& args) { return program(kBin + "/sqlarchiver", args); }

// Lets an agent that waits at a stop point go on when the test leaves, by
// whatever way: declared after the thread that runs the agent, it lets the
// agent end before that thread is joined.
struct LetGoOn {
  std::string flag;
  ~LetGoOn() { std::ofstream(flag) << "1"; }
};

std::string slurp(const std::string& path) { return base::read_file(path); }

sqlarchiver_test::PgServer& pg() {
  static sqlarchiver_test::PgServer server;
  return server;
}
sqlarchiver_test::MariaServer& maria() {
  static sqlarchiver_test::MariaServer server;
  return server;
}

// ---- one source behind the three backends ----

struct Backend {
  std::string name;
  std::function<std::string()> dsn;
  std::function<std::string(const std::string&)> sql;  // runs SQL, returns rows (columns tab- or |-separated)
};

Backend pg_backend() {
  return {"postgresql", [] { return pg().dsn(); }, [](const std::string& s) { return pg().psql(s); }};
}
Backend maria_backend() {
  return {"mysql", [] { return maria().dsn(); }, [](const std::string& s) { return maria().sql(s); }};
}
Backend sqlite_backend(const std::string& file) {
  return {"sqlite", [file] { return "sqlite://" + file; },
          [file](const std::string& s) {
            return sqlarchiver_test::tool("sqlite3", {"-batch", "-bail", file, s}).out;
          }};
}

int count_rows(const Backend& b, const std::string& table) {
  std::string q = b.name == "mysql" ? "`" + table + "`" : "\"" + table + "\"";
  return std::stoi(b.sql("SELECT count(*) FROM " + q));
}

// Every archive in `dir` that decodes with a verified trailer: its bytes.
std::vector<std::string> verified_archives(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) {
    std::string p = e.path().string();
    if (e.path().extension() != ".kz9") continue;
    base::TempDir tmp;
    Outcome r = program(kBin + "/kz9", {"decompress", p, tmp.path() + "/out"});
    if (r.code == 0) out.push_back(slurp(tmp.path() + "/out"));
  }
  return out;
}

// The first CSV field of every line of every verified archive.
std::multiset<std::string> archived_ids(const std::string& dir) {
  std::multiset<std::string> ids;
  for (const std::string& text : verified_archives(dir)) {
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) ids.insert(line.substr(0, line.find(',')));
  }
  return ids;
}

// ---- connection texts, names and statements ----

TEST(Dsn, SchemesAndMysqlSettingsFollowTheUrl) {
  using sqlarchiver::DsnKind;
  EXPECT_EQ(sqlarchiver::dsn_kind("postgresql://h/db"), DsnKind::kPostgresql);
  EXPECT_EQ(sqlarchiver::dsn_kind("postgres://h/db"), DsnKind::kPostgresql);
  EXPECT_EQ(sqlarchiver::dsn_kind("mysql://h/db"), DsnKind::kMysql);
  EXPECT_EQ(sqlarchiver::dsn_kind("POSTGRESQL://h/db"), DsnKind::kSqlite);
  EXPECT_EQ(sqlarchiver::dsn_kind("MYSQL://h/db"), DsnKind::kSqlite);
  EXPECT_EQ(sqlarchiver::sqlite_path("sqlite:///abs/x.db"), "/abs/x.db");
  EXPECT_EQ(sqlarchiver::sqlite_path("sqlite://rel.db"), "rel.db");
  EXPECT_EQ(sqlarchiver::sqlite_path("plain/x.db"), "plain/x.db");
  EXPECT_EQ(sqlarchiver::sqlite_path("dir/sqlite://x"), "dir/x");

  struct Case {
    std::string dsn;
    std::optional<std::string> host, user, password;
    unsigned port;
    std::string db;
  };
  std::vector<Case> cases = {
      {"mysql://u:p@db.local:3307/shop", "db.local", "u", "p", 3307, "shop"},
      {"mysql://h/shop", "h", std::nullopt, std::nullopt, 3306, "shop"},
      {"mysql://u@h:0/shop", "h", "u", std::nullopt, 3306, "shop"},
      {"mysql://u:p@h", "h", "u", "p", 3306, ""},
      {"mysql://h//shop", "h", std::nullopt, std::nullopt, 3306, "shop"},
      {"mysql://us%40er:p%3Aw%2F@h/shop", "h", "us@er", "p:w/", 3306, "shop"},
  };
  for (const auto& c : cases) {
    sqlarchiver::MysqlSettings s = sqlarchiver::split_mysql_dsn(c.dsn);
    EXPECT_EQ(s.host, c.host) << c.dsn;
    EXPECT_EQ(s.user, c.user) << c.dsn;
    EXPECT_EQ(s.password, c.password) << c.dsn;
    EXPECT_EQ(s.port, c.port) << c.dsn;
    EXPECT_EQ(s.database, c.db) << c.dsn;
  }
  for (const std::string bad : {"mysql://u:hunter2@h:99999/db", "mysql://u:hunter2@h:port/db"}) {
    try {
      sqlarchiver::split_mysql_dsn(bad);
      ADD_FAILURE() << bad;
    } catch (const base::ValueError& e) {
      EXPECT_EQ(std::string(e.what()).find("hunter2"), std::string::npos);
    }
  }
}

TEST(Dialect, PlaceholdersAndIdentifierQuoting) {
  EXPECT_EQ(sqlarchiver::Dialect("format").ph(), "%s");
  EXPECT_EQ(sqlarchiver::Dialect("pyformat").ph(), "%s");
  for (const char* style : {"qmark", "named", ""}) EXPECT_EQ(sqlarchiver::Dialect(style).ph(), "?");
  EXPECT_EQ(sqlarchiver::Dialect().q(), "\"");
  sqlarchiver::Dialect dq, bq("qmark", "`");
  EXPECT_EQ(dq.ident(""), "\"\"");
  EXPECT_EQ(dq.ident("s.t"), "\"s.t\"");
  EXPECT_EQ(dq.ident("a`b"), "\"a`b\"");
  EXPECT_EQ(bq.ident("a\"b"), "`a\"b`");
  struct Bad {
    const sqlarchiver::Dialect* d;
    std::string name, message;
  };
  for (const Bad& b : {Bad{&dq, "a\"b", "invalid identifier: 'a\"b'"}, Bad{&bq, "a`b", "invalid identifier: 'a`b'"},
                       Bad{&dq, std::string("a\0b", 3), "invalid identifier: 'a\\x00b'"},
                       Bad{&dq, "it's", "invalid identifier: \"it's\""}}) {
    try {
      b.d->ident(b.name);
      if (b.name != "it's") ADD_FAILURE() << b.name;
    } catch (const base::ValueError& e) {
      EXPECT_EQ(e.what(), b.message);
    }
  }
}

TEST(Statement, HostileNamesNeverBecomePlaceholdersOrSql) {
  sqlarchiver::Statement st;
  st.sql("SELECT * FROM ").name("t%s;?").sql(" WHERE ").name("w$1?").sql(" > ").value().sql(" AND ").name("w$1?");
  st.sql(" < ").value();
  EXPECT_EQ(st.slots(), 2u);
  EXPECT_EQ(st.render(sqlarchiver::Dialect("numeric")), "SELECT * FROM \"t%s;?\" WHERE \"w$1?\" > $1 AND \"w$1?\" < $2");
  EXPECT_EQ(st.render(sqlarchiver::Dialect("qmark", "`")), "SELECT * FROM `t%s;?` WHERE `w$1?` > ? AND `w$1?` < ?");
}

// ---- ledger cursor ----

TEST(Cursor, LastCountedRecordInLedgerOrderGivesTheHighWatermark) {
  base::TempDir dir;
  auto rec = [](const std::string& table, const std::string& wm, const std::string& action, base::Json high) {
    base::Json r = base::Json::object();
    r["table"] = table;
    r["watermark"] = wm;
    r["action"] = action;
    r["wm_high"] = high;
    return r;
  };
  EXPECT_FALSE(sqlarchiver::last_watermark(dir.path(), "t", "id"));
  // Runs continue above each other, so the last record holds the highest
  // value in the database's order: 10 after 9, a time stamp after another.
  sqlarchiver::_append_ledger(dir.path(), rec("t", "id", "archived", 9));
  sqlarchiver::_append_ledger(dir.path(), rec("t", "id", "archived", 10));
  sqlarchiver::_append_ledger(dir.path(), rec("other", "id", "archived", 99));
  sqlarchiver::_append_ledger(dir.path(), rec("t", "ts", "archived", "2024-05-01 00:00:00"));
  sqlarchiver::_append_ledger(dir.path(), rec("t", "id", "noop", 50));
  EXPECT_EQ(*sqlarchiver::last_watermark(dir.path(), "t", "id"), 10);
  EXPECT_EQ(*sqlarchiver::last_watermark(dir.path(), "t", "ts"), "2024-05-01 00:00:00");
  EXPECT_EQ(*sqlarchiver::last_watermark(dir.path(), "other", "id"), 99);
  // A counted record without wm_high is an error; another table's is not.
  base::Json bad = rec("x", "id", "archived", 1);
  bad.erase("wm_high");
  sqlarchiver::_append_ledger(dir.path(), bad);
  EXPECT_EQ(*sqlarchiver::last_watermark(dir.path(), "t", "id"), 10);
  EXPECT_THROW(sqlarchiver::last_watermark(dir.path(), "x", "id"), base::KeyError);
  // Paths: no separator added to "" or to a trailing "/".
  EXPECT_EQ(sqlarchiver::_ledger_path(""), ".sqlarchiver_ledger.jsonl");
  EXPECT_EQ(sqlarchiver::_ledger_path("a/"), "a/.sqlarchiver_ledger.jsonl");
  EXPECT_EQ(sqlarchiver::_ledger_path("a"), "a/.sqlarchiver_ledger.jsonl");
}

// ---- command line ----

TEST(CommandLine, UsageErrorsEndWithStatusTwoBeforeAnyConnection) {
  base::TempDir dir;
  std::string db = dir.path() + "/never.db";
  for (const auto& args : std::vector<std::vector<std::string>>{
           {},
           {"archive", "--table", "t", "--watermark", "id", "--before", "1", "--out", dir.path()},
           {"archive", "--dsn", db, "--table", "t", "--watermark", "id", "--before", "1", "--out", dir.path(),
            "--batch", "1e5"},
           {"query", "--out", dir.path(), "--table", "t", "--limit", "ten"},
           {"bogus"}}) {
    Outcome r = sqlarchiver(args);
    EXPECT_EQ(r.code, 2) << r.err;
  }
  EXPECT_FALSE(fs::exists(db));
}

TEST(CommandLine, StatusListsArchivedRecordsAndStopsAtABadLine) {
  base::TempDir dir;
  Outcome none = sqlarchiver({"status", "--out", dir.path() + "/missing"});
  EXPECT_EQ(none.code, 0);
  EXPECT_EQ(none.out, "no archives yet\n");
  auto rec = [](const std::string& table, int64_t rows, base::Json ratio) {
    base::Json r = base::Json::object();
    r["table"] = table;
    r["watermark"] = "id";
    r["action"] = "archived";
    r["rows"] = rows;
    r["wm_low"] = 1;
    r["wm_high"] = "2024-01-31";
    r["ratio"] = ratio;
    r["kz9"] = table + "__0a1b2c3d4e5f.kz9";
    return r;
  };
  sqlarchiver::_append_ledger(dir.path(), rec("events", 100000, 9.87));
  sqlarchiver::_append_ledger(dir.path(), base::Json{{"action", "noop"}, {"table", "events"}});
  sqlarchiver::_append_ledger(dir.path(), rec("t", 42, 2.0));
  sqlarchiver::_append_ledger(dir.path(), rec("a_table_of_25_characters", 1000000, 10));
  Outcome r = sqlarchiver({"status", "--out", dir.path()});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out,
            "events               [1..2024-01-31]   100,000 rows  9.87x  events__0a1b2c3d4e5f.kz9\n"
            "t                    [1..2024-01-31]        42 rows  2.0x  t__0a1b2c3d4e5f.kz9\n"
            "a_table_of_25_characters [1..2024-01-31]  1,000,000 rows  10x  a_table_of_25_characters__0a1b2c3d4e5f.kz9\n");
  std::ofstream(sqlarchiver::_ledger_path(dir.path()), std::ios::app) << "\n";
  sqlarchiver::_append_ledger(dir.path(), rec("late", 1, 1.0));
  r = sqlarchiver({"status", "--out", dir.path()});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 3);
}

TEST(CommandLine, WhereClausesAndEmptyQueries) {
  base::TempDir dir;
  Outcome r = sqlarchiver({"query", "--out", dir.path(), "--table", "t"});
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.out, "\n");
  EXPECT_EQ(r.err, "-- 0 rows from 0 archive(s)\n");
  r = sqlarchiver({"query", "--out", dir.path(), "--table", "t", "--select", "a,,b"});
  EXPECT_EQ(r.out, "a,,b\n");
  // A range mixing a number and a text is refused before any archive is
  // read; dates, fractions and open ends are ranges like any other.
  r = sqlarchiver({"query", "--out", dir.path(), "--table", "t", "--where", "id=1..2..3"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "error: --where 'id=1..2..3': range ends '1' and '2..3' mix a number and a text; give "
                   "col=VALUE or col=LO..HI\n");
  r = sqlarchiver({"query", "--out", dir.path(), "--table", "t", "--where", "id= 7 ..+9", "--where", "flag", "--where",
                   "ts=2024-01-01..2024-02-01", "--where", "fare=51.5.."});
  EXPECT_EQ(r.code, 0) << r.err;
}

// ---- archive runs on all three backends ----

// The table every backend gets: its first row looks like a header row
// (ann,n/a), cells hold commas, quotes and NULLs, and one cell a line
// break (kept verbatim, so never returned by a query).
void make_events(const Backend& b, const std::string& table) {
  std::string q = b.name == "mysql" ? "`" + table + "`" : "\"" + table + "\"";
  std::string ts = b.name == "sqlite" ? "TEXT" : b.name == "mysql" ? "DATETIME" : "TIMESTAMP";
  b.sql("CREATE TABLE " + q + " (id INTEGER PRIMARY KEY, who VARCHAR(40), note VARCHAR(40), at " + ts +
        ", score DOUBLE PRECISION)");
  b.sql("INSERT INTO " + q +
        " VALUES (1, 'ann', 'n/a', '2024-01-01 00:00:00', 0.1), (2, 'bob', 'x, \"y\"', '2024-01-02 10:30:00', 2.5),"
        " (3, NULL, '', '2024-01-03 00:00:00', NULL), (4, 'dee', 'two\nlines', '2024-01-04 00:00:00', 1e20),"
        " (5, 'eve', 'ok', '2024-01-05 00:00:00', -3.0), (6, 'fay', 'later', '2024-01-06 00:00:00', 6.0),"
        " (7, 'gus', 'later', '2024-01-07 00:00:00', 7.0)");
}

void archive_round_trip(const Backend& b) {
  SCOPED_TRACE(b.name);
  base::TempDir dir;
  std::string out = dir.path() + "/arch";
  make_events(b, "events");
  Outcome r = sqlarchiver({"archive", "--dsn", b.dsn(), "--table", "events", "--watermark", "id", "--before", "6",
                       "--out", out, "--delete"});
  ASSERT_EQ(r.code, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("  archived 5 rows of events [1..5] -> events__"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("  [deleted 5 from source]\n"), std::string::npos) << r.out;
  EXPECT_EQ(count_rows(b, "events"), 2);

  // The archive decodes, independently, to exactly the exported CSV.
  std::vector<std::string> decoded = verified_archives(out);
  ASSERT_EQ(decoded.size(), 1u);
  EXPECT_EQ(decoded[0],
            "1,ann,n/a,2024-01-01 00:00:00,0.1\n"
            "2,bob,\"x, \"\"y\"\"\",2024-01-02 10:30:00,2.5\n"
            "3,,\"\",2024-01-03 00:00:00,\n"
            "4,dee,\"two\nlines\",2024-01-04 00:00:00,1e+20\n"
            "5,eve,ok,2024-01-05 00:00:00,-3.0\n");
  // Export and check files are gone; archive, sidecar and ledger stay.
  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(out)) names.insert(e.path().filename().string());
  ASSERT_EQ(names.size(), 3u);
  EXPECT_TRUE(names.count(".sqlarchiver_ledger.jsonl"));

  // The first row is data: a query by column name finds ann.
  r = sqlarchiver({"query", "--out", out, "--table", "events", "--where", "who=ann", "--select", "id,note"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "id,note\n1,n/a\n");
  r = sqlarchiver({"query", "--out", out, "--table", "events", "--where", "id=2..5"});
  // Cells come back as stored: a quoted cell keeps its quotes (NULL is the
  // empty cell, '' the quoted one); the record whose cell holds a line
  // break (kept verbatim) is a row like the rest.
  EXPECT_EQ(r.out, "id,who,note,at,score\n2,bob,\"x, \"\"y\"\"\",2024-01-02 10:30:00,2.5\n3,,\"\",2024-01-03 00:00:00,\n"
                   "4,dee,\"two\nlines\",2024-01-04 00:00:00,1e+20\n5,eve,ok,2024-01-05 00:00:00,-3.0\n");
  EXPECT_EQ(r.err, "-- 4 rows from 1 archive(s)\n");

  // The next run continues above 5; then nothing is left below the bound.
  r = sqlarchiver({"archive", "--dsn", b.dsn(), "--table", "events", "--watermark", "id", "--before", "100",
                   "--out", out});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_NE(r.out.find("  archived 2 rows of events [6..7] -> "), std::string::npos) << r.out;
  EXPECT_EQ(count_rows(b, "events"), 2);  // no --delete
  r = sqlarchiver({"archive", "--dsn", b.dsn(), "--table", "events", "--watermark", "id", "--before", "100",
                   "--out", out});
  EXPECT_EQ(r.out, "  nothing cold to archive for events (< 100)\n");
  r = sqlarchiver({"status", "--out", out});
  EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 2) << r.out;
  // No output and no file holds the connection text or the password.
  for (const auto& e : fs::directory_iterator(out))
    EXPECT_EQ(slurp(e.path().string()).find(kPassword), std::string::npos) << e.path();
}

TEST(ArchiveRun, SqliteRoundTrip) {
  base::TempDir dir;
  archive_round_trip(sqlite_backend(dir.path() + "/src.db"));
}
TEST(ArchiveRun, PostgresqlRoundTrip) { archive_round_trip(pg_backend()); }
TEST(ArchiveRun, MariadbRoundTrip) { archive_round_trip(maria_backend()); }

TEST(ArchiveRun, RefusedNamesAndCredentialsStayOutOfOutput) {
  base::TempDir dir;
  struct Case {
    std::vector<std::string> args;
    std::string error;
  };
  std::string out = dir.path() + "/arch";
  std::vector<Case> cases = {
      {{"--table", "a/b", "--watermark", "id"}, "table name cannot name an archive file"},
      {{"--table", "..", "--watermark", "id"}, "table name cannot name an archive file"},
      {{"--table", "t\"x", "--watermark", "id"}, "invalid identifier: 't\"x'"},
      {{"--table", "events", "--watermark", "w\"x"}, "invalid identifier"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = {"archive", "--dsn", pg().dsn(), "--before", "1", "--out", out};
    args.insert(args.end(), c.args.begin(), c.args.end());
    Outcome r = sqlarchiver(args);
    EXPECT_EQ(r.code, 1);
    EXPECT_NE(r.err.find(c.error), std::string::npos) << r.err;
  }
  // A wrong password: the server's refusal, without the password or DSN.
  std::string wrong = "postgresql://archiver:Wr0ngPassw0rd@127.0.0.1:" + std::to_string(pg().port()) + "/postgres";
  Outcome r = sqlarchiver({"archive", "--dsn", wrong, "--table", "t", "--watermark", "id", "--before", "1", "--out", out});
  EXPECT_EQ(r.code, 1);
  EXPECT_NE(r.err.find("password authentication failed"), std::string::npos) << r.err;
  EXPECT_EQ((r.out + r.err).find("Wr0ngPassw0rd"), std::string::npos);
  std::string wrong_my = "mysql://archiver:Wr0ngPassw0rd@127.0.0.1:" + std::to_string(maria().port()) + "/arch";
  r = sqlarchiver({"archive", "--dsn", wrong_my, "--table", "t", "--watermark", "id", "--before", "1", "--out", out});
  EXPECT_EQ(r.code, 1);
  EXPECT_NE(r.err.find("Access denied"), std::string::npos) << r.err;
  EXPECT_EQ((r.out + r.err).find("Wr0ngPassw0rd"), std::string::npos);
  // A DSN without a password takes it from the client library (PGPASSWORD).
  base::TempDir src;
  std::string bare = "postgresql://archiver@127.0.0.1:" + std::to_string(pg().port()) + "/postgres";
  pg().psql("CREATE TABLE envpw (id int)");
  Outcome ok = program(kBin + "/sqlarchiver",
                       {"archive", "--dsn", bare, "--table", "envpw", "--watermark", "id", "--before", "1",
                        "--out", out},
                       {{"PGPASSWORD", kPassword}});
  EXPECT_EQ(ok.code, 0) << ok.err;
  EXPECT_EQ(ok.out, "  nothing cold to archive for envpw (< 1)\n");
}

TEST(ArchiveRun, HostileNamesAreQuotedOnEveryBackend) {
  base::TempDir dir;
  std::vector<std::pair<Backend, std::string>> backends = {{sqlite_backend(dir.path() + "/h.db"), "\""},
                                                          {pg_backend(), "\""},
                                                          {maria_backend(), "`"}};
  for (const auto& [b, q] : backends) {
    SCOPED_TRACE(b.name);
    // Placeholder and statement characters in every name.
    std::string table = "t%s?;x", wm = "w?$1%s";
    b.sql("CREATE TABLE " + q + table + q + " (" + q + wm + q + " INTEGER, " + q + "v;?" + q + " VARCHAR(10))");
    b.sql("INSERT INTO " + q + table + q + " VALUES (1, 'a'), (2, 'b'), (3, 'c')");
    std::string out = dir.path() + "/" + b.name;
    Outcome r = sqlarchiver({"archive", "--dsn", b.dsn(), "--table", table, "--watermark", wm, "--before", "3", "--out",
                         out, "--delete"});
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(std::stoi(b.sql("SELECT count(*) FROM " + q + table + q)), 1);
    r = sqlarchiver({"query", "--out", out, "--table", table, "--where", "v;?=b"});
    EXPECT_EQ(r.out, "w?$1%s,v;?\n2,b\n");
  }
}

TEST(Query, ArchivesOfExactlyTheTableInNameOrderUpToTheLimit) {
  base::TempDir dir;
  Backend b = sqlite_backend(dir.path() + "/q.db");
  b.sql("CREATE TABLE events (id INTEGER, lvl TEXT); CREATE TABLE events__old (id INTEGER, lvl TEXT);"
        "INSERT INTO events VALUES (1, 'E'), (2, 'I'), (3, 'E'), (4, 'E'), (5, 'I'), (6, 'E');"
        "INSERT INTO events__old VALUES (1, 'E')");
  std::string out = dir.path() + "/arch";
  for (const char* before : {"3", "5", "9"}) {
    Outcome r = sqlarchiver({"archive", "--dsn", b.dsn(), "--table", "events", "--watermark", "id", "--before",
                             before, "--out", out});
    ASSERT_EQ(r.code, 0) << r.err;
  }
  Outcome r = sqlarchiver({"archive", "--dsn", b.dsn(), "--table", "events__old", "--watermark", "id", "--before",
                           "9", "--out", out});
  ASSERT_EQ(r.code, 0) << r.err;
  // events__old's archive is not one of events' archives.
  std::vector<std::string> files = sqlarchiver::list_archives(out, "events");
  EXPECT_EQ(files.size(), 3u);
  EXPECT_TRUE(std::is_sorted(files.begin(), files.end()));
  sqlarchiver::NamedPredicates where = {{"lvl", kz9_query::eq_from_text("E")}};
  sqlarchiver::QueryOutput all = sqlarchiver::query(out, "events", where, std::vector<std::string>{"id"});
  EXPECT_EQ(all.rows.size(), 4u);
  EXPECT_EQ(all.files.size(), 3u);
  EXPECT_EQ(all.columns, std::vector<std::string>{"id"});
  for (const auto& f : all.files) EXPECT_LE(f["bytes_read"].get<int64_t>(), f["total_block_bytes"].get<int64_t>());
  // The limit stops at the archive that reaches it; a limit of 0 still
  // gives the first matching row.
  sqlarchiver::QueryOutput two = sqlarchiver::query(out, "events", where, std::nullopt, 1);
  EXPECT_EQ(two.rows.size(), 1u);
  EXPECT_EQ(two.files.size(), 1u);
  EXPECT_EQ(two.columns, (std::vector<std::string>{"id", "lvl"}));
  EXPECT_EQ(sqlarchiver::query(out, "events", where, std::nullopt, 0).rows.size(), 1u);
  // A name no archive has is a key error, and the command ends with 1.
  EXPECT_THROW(sqlarchiver::query(out, "events", {{"nosuch", kz9_query::eq_from_text("1")}}), base::KeyError);
  r = sqlarchiver({"query", "--out", out, "--table", "events", "--where", "nosuch=1"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, "error: no column 'nosuch' in archive '" + fs::path(files[0]).filename().string() +
                       "' (its columns: id, lvl); name the columns as the table does\n");
}

// In SQLite a text is above every number in a column without a declared
// type: --before is bound as the number it spells, so that exactly the
// rows below it go, whatever the column's declared type.
TEST(ArchiveRun, SqliteBeforeSpellingANumberComparesAsThatNumber) {
  struct Case {
    const char* decl;    // the watermark column's declaration
    const char* values;  // its values, one row each
    const char* before;
    int archived;
  };
  const Case cases[] = {
      {"wm", "(1), (2), (3), (10), (20)", "5", 3},
      {"wm", "(0.5), (1.5), (2.5), (3.5)", "2.5", 2},
      {"wm", "(1), (2), (3)", "1e1", 3},
      {"wm INTEGER", "(1), (2), (3), (10), (20)", "5", 3},
      {"wm REAL", "(0.5), (1.5), (2.5), (3.5)", "2.5", 2},
      {"wm TEXT", "('2024-01-01'), ('2024-01-02'), ('2024-01-10')", "2024-01-03", 2},
      {"wm", "('2024-01-01'), ('2024-01-02'), ('2024-01-10')", "2024-01-03", 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.decl) + " < " + c.before);
    base::TempDir dir;
    Backend b = sqlite_backend(dir.path() + "/b.db");
    b.sql(std::string("CREATE TABLE ev (") + c.decl + ", n INTEGER); INSERT INTO ev (wm) VALUES " + c.values);
    const int total = count_rows(b, "ev");
    Outcome r = sqlarchiver({"archive", "--dsn", b.dsn(), "--table", "ev", "--watermark", "wm", "--before", c.before,
                             "--out", dir.path() + "/arch", "--delete"});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(count_rows(b, "ev"), total - c.archived) << r.out;
    r = sqlarchiver({"query", "--out", dir.path() + "/arch", "--table", "ev", "--limit", "1000"});
    EXPECT_EQ(r.err, "-- " + std::to_string(c.archived) + " rows from 1 archive(s)\n");
  }
}

// A batch whose every row holds a line break is kept verbatim whole: the
// archive stores no column. Its rows are answered like any other, on each
// backend, after the source rows are gone.
void spanning_rows_answer(const Backend& b) {
  SCOPED_TRACE(b.name);
  base::TempDir dir;
  const std::string out = dir.path() + "/arch";
  std::string q = b.name == "mysql" ? "`spanning`" : "\"spanning\"";
  b.sql("DROP TABLE IF EXISTS " + q);
  b.sql("CREATE TABLE " + q + " (id INTEGER, note VARCHAR(40), score DOUBLE PRECISION)");
  b.sql("INSERT INTO " + q + " VALUES (1, 'a\nb', 0.5), (2, 'c\r\nd, \"e\"', NULL), (3, 'f\ng', 52)");
  Outcome r = sqlarchiver({"archive", "--dsn", b.dsn(), "--table", "spanning", "--watermark", "id", "--before", "9",
                           "--out", out, "--delete"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(count_rows(b, "spanning"), 0);
  const std::string row1 = "1,\"a\nb\",0.5\n", row2 = "2,\"c\r\nd, \"\"e\"\"\",\n", row3 = "3,\"f\ng\",52.0\n";
  struct Case {
    std::vector<std::string> args;
    std::string out;
  };
  const Case cases[] = {
      {{}, "id,note,score\n" + row1 + row2 + row3},
      {{"--where", "id=2"}, "id,note,score\n" + row2},
      {{"--where", "id=1.5..3"}, "id,note,score\n" + row2 + row3},
      {{"--where", "score=52"}, "id,note,score\n" + row3},
      {{"--where", "score="}, "id,note,score\n" + row2},
      {{"--where", "note=f\ng"}, "id,note,score\n" + row3},
      {{"--where", "id=..2", "--select", "score,id"}, "score,id\n0.5,1\n,2\n"},
      {{"--limit", "2"}, "id,note,score\n" + row1 + row2},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = {"query", "--out", out, "--table", "spanning"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    r = sqlarchiver(args);
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out, c.out) << (c.args.empty() ? "" : c.args[1]);
  }
}

TEST(Query, ABatchOfRowsThatAllSpanLinesIsAnsweredSqlite) {
  base::TempDir dir;
  spanning_rows_answer(sqlite_backend(dir.path() + "/s.db"));
}
TEST(Query, ABatchOfRowsThatAllSpanLinesIsAnsweredPostgresql) { spanning_rows_answer(pg_backend()); }

// Watermarks continue in the database's own order for integers, decimals
// (carried as text) and ISO time stamps: no run exports a row twice.
TEST(ArchiveRun, CursorContinuesInDatabaseOrder) {
  struct Case {
    std::string type, first, second;  // two value lists to insert
    std::string before;
  };
  std::vector<Case> cases = {
      {"integer", "(8), (9), (10)", "(11), (100)", "1000"},
      {"numeric(10,2)", "(9.99), (10.50), (2.5)", "(10.51), (100.00)", "1000"},
      {"timestamp", "('2024-01-09 00:00:00'), ('2024-01-10 00:00:00')", "('2024-01-10 00:00:01')", "2025-01-01"},
  };
  int k = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type);
    base::TempDir dir;
    std::string table = "cur" + std::to_string(k++);
    pg().psql("CREATE TABLE " + table + " (w " + c.type + ")");
    pg().psql("INSERT INTO " + table + " VALUES " + c.first);
    std::vector<std::string> args = {"archive", "--dsn", pg().dsn(), "--table", table, "--watermark", "w",
                                     "--before", c.before, "--out", dir.path()};
    Outcome r = sqlarchiver(args);
    ASSERT_EQ(r.code, 0) << r.err;
    pg().psql("INSERT INTO " + table + " VALUES " + c.second);
    r = sqlarchiver(args);
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_NE(r.out.find("  archived "), std::string::npos) << r.out;
    r = sqlarchiver(args);
    EXPECT_EQ(r.out, "  nothing cold to archive for " + table + " (< " + c.before + ")\n");
    std::multiset<std::string> ids = archived_ids(dir.path());
    int total = std::stoi(pg().psql("SELECT count(*) FROM " + table));
    EXPECT_EQ(static_cast<int>(ids.size()), total);
    EXPECT_EQ(std::set<std::string>(ids.begin(), ids.end()).size(), ids.size());
  }
  // The ledger keeps numbers as numbers and everything else as text.
  base::TempDir dir;
  pg().psql("CREATE TABLE curint (w bigint); INSERT INTO curint VALUES (8), (9), (10)");
  sqlarchiver({"archive", "--dsn", pg().dsn(), "--table", "curint", "--watermark", "w", "--before", "11", "--out",
               dir.path()});
  std::string ledger = slurp(sqlarchiver::_ledger_path(dir.path()));
  EXPECT_NE(ledger.find("\"rows\": 3, \"wm_low\": 8, \"wm_high\": 10, \"before\": \"11\""), std::string::npos)
      << ledger;
}

TEST(ArchiveRun, DeleteThatMissesRowsRollsBack) {
  base::TempDir dir;
  pg().psql("CREATE TABLE guarded (id int); INSERT INTO guarded SELECT generate_series(1, 5);"
            "CREATE FUNCTION keep3() RETURNS trigger AS $$ BEGIN IF OLD.id = 3 THEN RETURN NULL; END IF; "
            "RETURN OLD; END $$ LANGUAGE plpgsql;"
            "CREATE TRIGGER keep3 BEFORE DELETE ON guarded FOR EACH ROW EXECUTE FUNCTION keep3()");
  Outcome r = sqlarchiver({"archive", "--dsn", pg().dsn(), "--table", "guarded", "--watermark", "id", "--before", "9",
                       "--out", dir.path(), "--delete"});
  EXPECT_EQ(r.code, 1);
  EXPECT_NE(r.err.find("DELETE matched 4 rows where 5 were archived; rolled back, source left intact"),
            std::string::npos)
      << r.err;
  EXPECT_EQ(pg().psql("SELECT count(*) FROM guarded"), "5\n");
  EXPECT_FALSE(fs::exists(sqlarchiver::_ledger_path(dir.path())));
}

// ---- abrupt ends: every source row stays in the table, a verified
// archive, or both ----

void expect_every_row_kept(const Backend& b, const std::string& table, int rows, const std::string& out) {
  std::multiset<std::string> ids = archived_ids(out);
  std::string q = b.name == "mysql" ? "`" + table + "`" : "\"" + table + "\"";
  std::istringstream in(b.sql("SELECT id FROM " + q));
  for (std::string id; std::getline(in, id);) ids.insert(id);
  for (int i = 1; i <= rows; ++i) EXPECT_TRUE(ids.count(std::to_string(i))) << "row " << i << " lost";
}

std::vector<std::string> names_in(const std::string& dir, const std::string& prefix) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) {
    std::string name = e.path().filename().string();
    if (name.rfind(prefix, 0) == 0) out.push_back(name);
  }
  return out;
}

// Ids answered by `query` over all archives of `table`, with the number of
// archives it reports.
std::pair<std::multiset<std::string>, std::string> answered_ids(const std::string& out, const std::string& table) {
  Outcome r = sqlarchiver({"query", "--out", out, "--table", table, "--select", "id", "--limit", "1000000"});
  EXPECT_EQ(r.code, 0) << r.err;
  std::multiset<std::string> ids;
  std::istringstream in(r.out);
  std::string line;
  std::getline(in, line);  // the header
  while (std::getline(in, line)) ids.insert(line);
  return {ids, r.err};
}

// A run killed at each point, then a run with another bound: no row is
// lost, every archived row is answered exactly once, `query` reads as
// many archives as `status` lists, and nothing the killed run made is
// left behind.
void kill_at_points(const Backend& b) {
  SCOPED_TRACE(b.name);
  int k = 0;
  for (const std::string point : {"compress", "verified", "deleted", "published", "ledger", "committed"}) {
    SCOPED_TRACE(point);
    base::TempDir dir;
    std::string table = "killed_" + std::to_string(k++);
    std::string q = b.name == "mysql" ? "`" : "\"";
    b.sql("CREATE TABLE " + q + table + q + " (id INTEGER PRIMARY KEY, v VARCHAR(20))");
    std::string values;
    for (int i = 1; i <= 300; ++i) values += (i > 1 ? "," : "") + std::string("(") + std::to_string(i) + ", 'v')";
    b.sql("INSERT INTO " + q + table + q + " VALUES " + values);
    auto args = [&](const std::string& before) {
      return std::vector<std::string>{"archive", "--dsn", b.dsn(), "--table", table, "--watermark", "id",
                                      "--before", before, "--out", dir.path(), "--delete"};
    };
    Outcome r = program(kAgent, args("201"), {{"SQLARCHIVER_STOP_AT", point}});
    EXPECT_EQ(r.code, -SIGKILL) << r.out << r.err;
    expect_every_row_kept(b, table, 300, dir.path());
    // The killed run's files are in its private folder, readable by its
    // owner only; before the archive is published nothing else is new.
    std::vector<std::string> folders = names_in(dir.path(), ".sqlarchiver-run-");
    ASSERT_EQ(folders.size(), 1u);
    struct stat st {};
    ASSERT_EQ(::stat((dir.path() + "/" + folders[0]).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    if (point != "published" && point != "ledger" && point != "committed") {
      EXPECT_TRUE(names_in(dir.path(), table + "__").empty());
    }
    // An export left by an earlier version of the program goes too.
    std::ofstream(dir.path() + "/.kz9tmp-0123456789ab.csv") << "1,v\n";

    r = sqlarchiver(args("251"));
    EXPECT_EQ(r.code, 0) << r.err;
    expect_every_row_kept(b, table, 300, dir.path());
    EXPECT_TRUE(names_in(dir.path(), ".sqlarchiver-run-").empty());
    EXPECT_TRUE(names_in(dir.path(), ".kz9tmp-").empty());
    // Rows 1..250 are archived and each is answered once; a run killed
    // after its record is finished first, so they are gone from the table.
    auto [ids, summary] = answered_ids(dir.path(), table);
    std::multiset<std::string> want;
    for (int i = 1; i <= 250; ++i) want.insert(std::to_string(i));
    EXPECT_EQ(ids, want);
    EXPECT_EQ(archived_ids(dir.path()), want);
    Outcome st_out = sqlarchiver({"status", "--out", dir.path()});
    size_t listed = static_cast<size_t>(std::count(st_out.out.begin(), st_out.out.end(), '\n'));
    EXPECT_EQ(summary, "-- 250 rows from " + std::to_string(listed) + " archive(s)\n") << st_out.out;
    EXPECT_EQ(count_rows(b, table), 50);
  }
}

TEST(Abrupt, KilledRunsLoseNoRowSqlite) {
  base::TempDir dir;
  kill_at_points(sqlite_backend(dir.path() + "/k.db"));
}
TEST(Abrupt, KilledRunsLoseNoRowPostgresql) { kill_at_points(pg_backend()); }

// A run killed between publishing its archive and recording it leaves the
// archive's rows in the table too, until the next run takes it back:
// where there is a ledger, a query reads only the archives it records, so
// no row is answered twice. Archives without a ledger (copied elsewhere)
// all answer.
TEST(Abrupt, AnArchiveTheLedgerDoesNotRecordIsNotAnswered) {
  base::TempDir dir;
  const Backend b = sqlite_backend(dir.path() + "/k.db");
  b.sql("CREATE TABLE \"ev\" (id INTEGER PRIMARY KEY, v VARCHAR(20))");
  std::string values;
  for (int i = 1; i <= 300; ++i) values += (i > 1 ? "," : "") + std::string("(") + std::to_string(i) + ", 'v')";
  b.sql("INSERT INTO \"ev\" VALUES " + values);
  const std::string out = dir.path() + "/arc";
  auto args = [&](const std::string& before) {
    return std::vector<std::string>{"archive", "--dsn", b.dsn(), "--table", "ev", "--watermark", "id",
                                    "--before", before, "--out", out, "--delete"};
  };
  auto ids = [](int from, int to) {
    std::multiset<std::string> s;
    for (int i = from; i <= to; ++i) s.insert(std::to_string(i));
    return s;
  };
  ASSERT_EQ(sqlarchiver(args("101")).code, 0);
  Outcome r = program(kAgent, args("201"), {{"SQLARCHIVER_STOP_AT", "published"}});
  ASSERT_EQ(r.code, -SIGKILL) << r.out << r.err;
  ASSERT_EQ(names_in(out, "ev__").size(), 4u);  // two archives with their sidecars
  EXPECT_EQ(count_rows(b, "ev"), 200);
  EXPECT_EQ(answered_ids(out, "ev").first, ids(1, 100));
  // Without the ledger every archive answers, as before.
  fs::rename(sqlarchiver::_ledger_path(out), dir.path() + "/ledger-aside");
  EXPECT_EQ(answered_ids(out, "ev").first, ids(1, 200));
  fs::rename(dir.path() + "/ledger-aside", sqlarchiver::_ledger_path(out));
  // The next run takes the unrecorded archive back and archives its rows.
  ASSERT_EQ(sqlarchiver(args("201")).code, 0);
  EXPECT_EQ(answered_ids(out, "ev").first, ids(1, 200));
  EXPECT_EQ(count_rows(b, "ev"), 100);
}
TEST(Abrupt, KilledRunsLoseNoRowMariadb) { kill_at_points(maria_backend()); }

// The server goes away while the archive is being written: the DELETE
// cannot run, the run fails, and after the restart every row is there.
template <typename Server>
void server_stopped_mid_run(const Backend& b, Server& server) {
  SCOPED_TRACE(b.name);
  base::TempDir dir, flags;
  std::string q = b.name == "mysql" ? "`" : "\"";
  b.sql("CREATE TABLE " + q + "stopped" + q + " (id INTEGER PRIMARY KEY, v VARCHAR(20))");
  b.sql("INSERT INTO " + q + "stopped" + q + " VALUES (1, 'a'), (2, 'b'), (3, 'c')");
  std::vector<std::string> args = {"archive", "--dsn", b.dsn(), "--table", "stopped", "--watermark", "id",
                                   "--before", "3", "--out", dir.path(), "--delete"};
  Outcome r;
  std::jthread run([&] {
    r = program(kAgent, args,
                {{"SQLARCHIVER_STOP_AT", "compress"}, {"SQLARCHIVER_STOP_MODE", "wait:" + flags.path()}});
  });
  LetGoOn let_go{flags.path() + "/go"};  // then `run` is joined, on every way out
  for (int i = 0; i < 3000 && !fs::exists(flags.path() + "/stopped"); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  server.crash();
  std::ofstream(flags.path() + "/go") << "1";
  run.join();
  EXPECT_EQ(r.code, 1) << r.out << r.err;
  EXPECT_FALSE(fs::exists(sqlarchiver::_ledger_path(dir.path())));
  server.restart();
  EXPECT_EQ(count_rows(b, "stopped"), 3);
}

TEST(Abrupt, ServerStoppedMidRunPostgresql) { server_stopped_mid_run(pg_backend(), pg()); }
TEST(Abrupt, ServerStoppedMidRunMariadb) { server_stopped_mid_run(maria_backend(), maria()); }

// ---- values come back with their NULL-ness and kind ----

struct Cell {
  bool quoted;
  std::string text;
};

// The records of an archive's decoded CSV, read apart from the archiver's
// own reader: a quoted cell (doubled quotes inside) or a bare one.
std::vector<std::vector<Cell>> read_csv(const std::string& text) {
  std::vector<std::vector<Cell>> rows;
  std::vector<Cell> row;
  Cell cell{false, ""};
  size_t i = 0;
  bool at_start = true;
  while (i < text.size()) {
    char c = text[i];
    if (at_start && c == '"') {
      cell.quoted = true;
      ++i;
      while (i < text.size()) {
        if (text[i] == '"' && i + 1 < text.size() && text[i + 1] == '"') {
          cell.text += '"';
          i += 2;
        } else if (text[i] == '"') {
          ++i;
          break;
        } else {
          cell.text += text[i++];
        }
      }
      at_start = false;
      continue;
    }
    at_start = false;
    if (c == ',' || c == '\n') {
      row.push_back(cell);
      cell = {false, ""};
      at_start = true;
      if (c == '\n') {
        rows.push_back(row);
        row.clear();
      }
    } else {
      cell.text += c;
    }
    ++i;
  }
  return rows;
}

std::string text_literal_sql(const std::string& s, bool backslashes) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') out += '\'';
    if (c == '\\' && backslashes) out += '\\';
    out += c;
  }
  return out + "'";
}

// The SQL literal that puts a cell back: NULL for the bare empty cell, a
// text for a quoted one; a bare cell in SQLite by the kind its spelling
// reads as (integer, real, blob literal, text), on the typed servers as a
// text that the column's type reads. The database then judges.
std::string literal(const Backend& b, const Cell& c) {
  if (!c.quoted && c.text.empty()) return "NULL";
  if (c.quoted || b.name != "sqlite") return text_literal_sql(c.text, b.name == "mysql");
  const std::string& t = c.text;
  switch (sqlarchiver::unquoted_kind(t)) {
    case 'I':
    case 'B':
      return t;
    case 'R':
      return t == "inf" ? "9e999" : t == "-inf" ? "-9e999" : t;
    default:
      return text_literal_sql(t, false);
  }
}

struct KindsCase {
  Backend backend;
  std::string columns;  // DDL of the columns after the id
  std::string rows;     // VALUES ...
  std::vector<std::string> names;
  std::function<std::string(const std::string&)> same;  // "a.c" and "b.c" hold the same value
};

// Archives a table whose values differ only in NULL-ness or kind, with
// --delete; puts the decoded archive back into a new table through plain
// SQL literals and lets the database compare every value with a copy of
// the source taken before the run.
void kinds_round_trip(const KindsCase& c) {
  const Backend& b = c.backend;
  SCOPED_TRACE(b.name);
  base::TempDir dir;
  b.sql("CREATE TABLE kinds (id INTEGER PRIMARY KEY, " + c.columns + ")");
  b.sql("CREATE TABLE kinds_copy (id INTEGER PRIMARY KEY, " + c.columns + ")");
  b.sql("CREATE TABLE kinds_back (id INTEGER PRIMARY KEY, " + c.columns + ")");
  b.sql("INSERT INTO kinds VALUES " + c.rows);
  b.sql("INSERT INTO kinds_copy SELECT * FROM kinds");
  const int total = count_rows(b, "kinds");
  Outcome r = sqlarchiver({"archive", "--dsn", b.dsn(), "--table", "kinds", "--watermark", "id", "--before", "1000",
                           "--out", dir.path(), "--delete"});
  ASSERT_EQ(r.code, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("[deleted " + std::to_string(total) + " from source]"), std::string::npos) << r.out;
  EXPECT_EQ(count_rows(b, "kinds"), 0);

  std::vector<std::string> decoded = verified_archives(dir.path());
  ASSERT_EQ(decoded.size(), 1u);
  std::vector<std::vector<Cell>> rows = read_csv(decoded[0]);
  ASSERT_EQ(static_cast<int>(rows.size()), total) << decoded[0];
  std::string values;
  for (const auto& row : rows) {
    ASSERT_EQ(row.size(), c.names.size() + 1) << decoded[0];
    values += values.empty() ? "(" : ", (";
    for (size_t i = 0; i < row.size(); ++i) values += (i ? ", " : "") + literal(b, row[i]);
    values += ")";
  }
  b.sql("INSERT INTO kinds_back VALUES " + values);
  std::string on = "a.id = b.id";
  for (const auto& n : c.names) on += " AND " + c.same(n);
  std::string same = b.sql("SELECT count(*) FROM kinds_copy a JOIN kinds_back b ON " + on);
  EXPECT_EQ(std::stoi(same), total) << decoded[0];
}

TEST(Values, NullEmptyTextAndKindsComeBackApartOnEveryBackend) {
  base::TempDir dir;
  std::vector<KindsCase> cases = {
      {sqlite_backend(dir.path() + "/kinds.db"), "v, w TEXT, r REAL",
       "(1, NULL, '', NULL), (2, '', NULL, 0.0), (3, 1, '1', 1.0), (4, '1', 'x,y', -0.0), (5, 1.0, '1.0', 1e300),"
       " (6, '1.0', 'inf', 9e999), (7, x'31ff00', 'X''31''', 2.5), (8, 'X''31FF00''', '-0', NULL),"
       " (9, 'inf', '007', NULL), (10, 'a\"b', 'two' || char(10) || 'lines', NULL), (11, -5, ' 5', NULL),"
       " (12, 'NULL', '\"\"', NULL), (13, x'', '1e+300', NULL), (14, 9007199254740993, 'nan', NULL)",
       {"v", "w", "r"},
       [](const std::string& n) { return "a." + n + " IS b." + n + " AND typeof(a." + n + ") = typeof(b." + n + ")"; }},
      {pg_backend(), "t text, n numeric(10,2), d date, f float8, ok boolean, j jsonb",
       "(1, NULL, NULL, NULL, NULL, NULL, NULL), (2, '', 1.50, '2024-01-01', 'Infinity', true, '\"\"'),"
       " (3, '1', 52, '2024-02-29', -0.0, false, '{\"a\": [1, \"x\"]}'), (4, 'x,\"y\"', -3.25, NULL, 'NaN', NULL, 'null'),"
       " (5, 'NULL', 0, '1999-12-31', 0.1, true, '1'), (6, '1.50', NULL, NULL, 1e300, NULL, NULL)",
       {"t", "n", "d", "f", "ok", "j"},
       [](const std::string& n) { return "a." + n + " IS NOT DISTINCT FROM b." + n; }},
      {maria_backend(), "t VARCHAR(20), n DECIMAL(10,2), d DATE, f DOUBLE, e ENUM('', 'a')",
       "(1, NULL, NULL, NULL, NULL, NULL), (2, '', 1.50, '2024-01-01', 0.5, ''), (3, '1', 52, '2024-02-29', -1e300, 'a'),"
       " (4, 'x,\"y\"', -3.25, NULL, 0.1, NULL), (5, 'NULL', 0, '1999-12-31', 1, ''), (6, '1.50', NULL, NULL, NULL, 'a')",
       {"t", "n", "d", "f", "e"},
       [](const std::string& n) { return "BINARY a." + n + " <=> BINARY b." + n; }},
  };
  for (const auto& c : cases) kinds_round_trip(c);
}

// The check that follows every encode reads each value back with its
// NULL-ness and kind: the form archives had before (NULL and '' alike
// empty, the text 1 bare) would not pass it.
TEST(Values, CellFormKeepsKindsApartAndTheCheckCatchesTheOldForm) {
  using sqlarchiver::SqlValue;
  struct Case {
    SqlValue v;
    std::string cell;
    char kind;  // as the bare cell reads back
  };
  std::vector<Case> cases = {
      {SqlValue::null(), "", 'N'},
      {SqlValue::of_text(""), "\"\"", 'T'},
      {SqlValue::integer(1), "1", 'I'},
      {SqlValue::of_text("1"), "\"1\"", 'T'},
      {SqlValue::real(1.0), "1.0", 'R'},
      {SqlValue::of_text("1.0"), "\"1.0\"", 'T'},
      {SqlValue::real(1e300), "1e+300", 'R'},
      {SqlValue::of_text("inf"), "\"inf\"", 'T'},
      {SqlValue::blob(std::string("1\xff", 2)), "X'31FF'", 'B'},
      {SqlValue::of_text("X'31FF'"), "\"X'31FF'\"", 'T'},
      {SqlValue::of_text("x'31ff'"), "x'31ff'", 'T'},
      {SqlValue::of_text("007"), "007", 'T'},
      {SqlValue::of_text("-0"), "-0", 'T'},
      {SqlValue::of_text("a,\"b\""), "\"a,\"\"b\"\"\"", 'T'},
      {SqlValue::other("10.50"), "10.50", 'T'},
      {SqlValue::other("10.5"), "10.5", 'R'},
      {SqlValue::other(""), "\"\"", 'T'},
  };
  for (const auto& c : cases) {
    std::string cell;
    sqlarchiver::append_cell(cell, c.v);
    EXPECT_EQ(cell, c.cell);
    if (cell.empty() || cell[0] != '"') {
      EXPECT_EQ(sqlarchiver::unquoted_kind(cell), c.kind) << cell;
    }
  }
  // One row of SQLite kinds, through the writer and through the old form,
  // against the digest of the source values.
  base::TempDir dir;
  std::vector<SqlValue> row = {SqlValue::null(), SqlValue::of_text(""), SqlValue::integer(1), SqlValue::of_text("1")};
  auto digest_of = [&](const std::string& text, bool per_value) {
    std::ofstream(dir.path() + "/f.csv") << text;
    sqlarchiver::TypedDigest d(per_value);
    sqlarchiver::digest_cells_of_file(dir.path() + "/f.csv", d);
    return std::pair{d.rows(), d.hex_digest()};
  };
  for (bool per_value : {true, false}) {
    sqlarchiver::TypedDigest source(per_value);
    std::string line;
    for (size_t i = 0; i < row.size(); ++i) {
      source.value(row[i]);
      if (i) line += ',';
      sqlarchiver::append_cell(line, row[i]);
    }
    source.end_row();
    std::string want = source.hex_digest();
    EXPECT_EQ(digest_of(line + "\n", per_value), std::pair(uint64_t{1}, want)) << line;
    EXPECT_NE(digest_of(",,1,1\n", per_value).second, want);
  }
  // A line break inside quotes belongs to its cell; an empty line is a
  // record of one NULL.
  sqlarchiver::TypedDigest two(true);
  two.cell('T', "x\ny");
  two.end_row();
  two.cell('N', "");
  two.end_row();
  EXPECT_EQ(digest_of("\"x\ny\"\n\n", true), std::pair(uint64_t{2}, two.hex_digest()));
}

// ---- queries compare numbers by value: the answer of the source's own
// WHERE over the same rows ----

// `where`: the --where clauses, separated by " & "; `sql`: the source's
// WHERE for the same rows.
struct ByValueCase {
  std::string where, sql;
};

void answers_match_source(const Backend& b, const std::string& table, const std::vector<ByValueCase>& cases) {
  SCOPED_TRACE(b.name);
  base::TempDir dir;
  // Two runs, so the answers come from two archives.
  for (const char* before : {"300", "100000"}) {
    Outcome r = sqlarchiver({"archive", "--dsn", b.dsn(), "--table", table, "--watermark", "id", "--before", before,
                             "--out", dir.path()});
    ASSERT_EQ(r.code, 0) << r.err;
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.where);
    std::vector<std::string> args = {"query", "--out", dir.path(), "--table", table, "--select", "id", "--limit", "1000000"};
    for (size_t at = 0;;) {
      const size_t amp = c.where.find(" & ", at);
      args.insert(args.end(), {"--where", c.where.substr(at, amp - at)});
      if (amp == std::string::npos) break;
      at = amp + 3;
    }
    Outcome r = sqlarchiver(args);
    ASSERT_EQ(r.code, 0) << r.err;
    std::vector<int> got, want;
    std::istringstream in(r.out), src(b.sql("SELECT id FROM " + table + " WHERE " + c.sql));
    std::string line;
    std::getline(in, line);
    while (std::getline(in, line)) got.push_back(std::stoi(line));
    while (std::getline(src, line)) want.push_back(std::stoi(line));
    std::sort(got.begin(), got.end());
    std::sort(want.begin(), want.end());
    if (c.where.find(" & ") == std::string::npos) {
      EXPECT_FALSE(want.empty());  // (clauses together may keep none)
    }
    EXPECT_EQ(got, want);
  }
}

TEST(Query, NumbersCompareByValueAndRangesTakeFractionsAndDates) {
  base::TempDir dir;
  Backend lite = sqlite_backend(dir.path() + "/trips.db");
  lite.sql(
      "CREATE TABLE trips (id INTEGER PRIMARY KEY, fare REAL, val, ts TEXT);"
      "WITH RECURSIVE c(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM c WHERE i < 900)"
      " INSERT INTO trips SELECT i, (i % 7) * 4.0 + 40.0 + (CASE WHEN i % 11 = 0 THEN 0.5 ELSE 0 END),"
      " CASE WHEN i % 50 = 0 THEN 9007199254740992 WHEN i % 60 = 0 THEN 1e300 WHEN i % 13 = 0 THEN i + 0.25 ELSE i END,"
      " date('2024-01-01', '+' || (i % 90) || ' days') FROM c");
  answers_match_source(lite, "trips",
                       {{"fare=52", "fare = 52"},
                        {"fare=52.5", "fare = 52.5"},
                        {"val=9007199254740992", "val = 9007199254740992"},
                        {"val=1e300", "val = 1e300"},
                        {"val=13.25", "val = 13.25"},
                        {"fare=51.5..52.5", "fare BETWEEN 51.5 AND 52.5"},
                        {"fare=..44", "fare <= 44"},
                        {"val=10.5..20", "val BETWEEN 10.5 AND 20"},
                        {"ts=2024-01-10..2024-02-01", "ts BETWEEN '2024-01-10' AND '2024-02-01'"},
                        {"ts=2024-03-01..", "ts >= '2024-03-01'"},
                        // Clauses on one column all hold.
                        {"fare=44..60 & fare=..52.5", "fare BETWEEN 44 AND 52.5"},
                        {"fare=52 & fare=50..", "fare = 52"},
                        {"ts=2024-01-10..2024-02-01 & ts=2024-01-20.. & id=..500",
                         "ts BETWEEN '2024-01-20' AND '2024-02-01' AND id <= 500"},
                        {"fare=52 & fare=56", "fare = 52 AND fare = 56"},
                        {"fare=52 & fare=53..", "fare = 52 AND fare >= 53"},
                        {"ts=2024-01-10 & ts=2024-01-01..2024-01-31", "ts = '2024-01-10'"},
                        {"ts=2024-01-10 & ts=2024-01-11", "ts = '2024-01-10' AND ts = '2024-01-11'"}});
  pg().psql(
      "CREATE TABLE prices (id int PRIMARY KEY, price numeric(10,2), qty float8);"
      "INSERT INTO prices SELECT i, (i % 9) * 6.5, (i % 5) / 10.0 FROM generate_series(1, 700) i");
  answers_match_source(pg_backend(), "prices",
                       {{"price=52", "price = 52"},
                        {"price=6.50", "price = 6.5"},
                        {"price=13.25..39.5", "price BETWEEN 13.25 AND 39.5"},
                        {"qty=0.1..0.3", "qty BETWEEN 0.1 AND 0.3"},
                        {"qty=0.1", "qty = 0.1"}});
}

// ---- failures in words ----

TEST(Messages, OneLineNamingTheTableOrFileWithoutKindsOrTemporaries) {
  base::TempDir dir;
  Backend b = sqlite_backend(dir.path() + "/m.db");
  b.sql("CREATE TABLE ev (id INTEGER PRIMARY KEY, v TEXT); INSERT INTO ev VALUES (1, 'a'), (2, 'b')");
  const std::string out = dir.path() + "/arch", db = b.dsn();
  ASSERT_EQ(sqlarchiver({"archive", "--dsn", db, "--table", "ev", "--watermark", "id", "--before", "2", "--out", out})
                .code,
            0);
  std::string archive = sqlarchiver::list_archives(out, "ev").at(0);
  std::string name = fs::path(archive).filename().string();
  std::ofstream(dir.path() + "/plain") << "x";
  base::TempDir bad;  // a ledger whose second line is damaged, and a damaged archive
  fs::copy_file(sqlarchiver::_ledger_path(out), sqlarchiver::_ledger_path(bad.path()));
  std::ofstream(sqlarchiver::_ledger_path(bad.path()), std::ios::app) << "{\"action\": \n";
  std::string damaged = bad.path() + "/ev__0123456789ab.kz9";
  std::string bytes = slurp(archive);
  std::ofstream(damaged) << bytes.substr(0, bytes.size() / 2);

  auto archive_args = [&](const std::string& dsn, const std::string& table, const std::string& wm,
                          const std::string& dest) {
    return std::vector<std::string>{"archive", "--dsn", dsn, "--table", table, "--watermark", wm,
                                    "--before", "9", "--out", dest};
  };
  struct Case {
    std::vector<std::string> args;
    std::string line;  // the whole standard error
  };
  std::vector<Case> cases = {
      {archive_args(db, "nosuch", "id", out), "error: cannot read table 'nosuch': no such table: nosuch"},
      {archive_args(db, "ev", "ID", out),
       "error: table 'ev' has no column 'ID'; name the watermark column exactly as the table does"},
      {archive_args(dir.path() + "/none.db", "ev", "id", out),
       "error: cannot connect to the SQLite database '" + dir.path() +
           "/none.db': unable to open database file; check --dsn"},
      {archive_args(db, "ev", "id", dir.path() + "/plain/sub"),
       "error: cannot create the archive directory '" + dir.path() + "/plain/sub': not a directory"},
      {archive_args(db, "ev", "id", bad.path()),
       "error: ledger '" + sqlarchiver::_ledger_path(bad.path()) +
           "' cannot be read: a line is not a JSON record; repair or remove the damaged line"},
      {{"status", "--out", bad.path()},
       "error: ledger '" + sqlarchiver::_ledger_path(bad.path()) +
           "' line 2 cannot be read: not a JSON record; repair or remove that line"},
      {{"query", "--out", out, "--table", "ev", "--select", "id,w"},
       "error: no column 'w' in archive '" + name + "' (its columns: id, v); name the columns as the table does"},
  };
  for (const auto& c : cases) {
    Outcome r = sqlarchiver(c.args);
    EXPECT_EQ(r.code, 1) << c.line;
    EXPECT_EQ(r.err, c.line + "\n");
  }
  // A damaged archive the ledger records: one line naming it. (Where the
  // ledger itself cannot be read, as in `bad`, the query says so first.)
  base::TempDir cut;
  fs::copy_file(sqlarchiver::_ledger_path(out), sqlarchiver::_ledger_path(cut.path()));
  const std::string cut_archive = cut.path() + "/" + name;
  std::ofstream(cut_archive) << bytes.substr(0, bytes.size() / 2);
  Outcome r = sqlarchiver({"query", "--out", cut.path(), "--table", "ev"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
  EXPECT_NE(r.err.find("'" + cut_archive + "'"), std::string::npos) << r.err;
  r = sqlarchiver({"query", "--out", bad.path(), "--table", "ev"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, "error: ledger '" + sqlarchiver::_ledger_path(bad.path()) +
                       "' cannot be read: a line is not a JSON record; repair or remove the damaged line\n");
  // No line of a run names its private files, and the source is intact.
  r = sqlarchiver(archive_args(db, "ev", "id", out));
  EXPECT_EQ(r.code, 0) << r.err;
  for (const std::string& text : {r.out, r.err}) {
    EXPECT_EQ(text.find(".sqlarchiver-run"), std::string::npos) << text;
    EXPECT_EQ(base::hide_folder(text, dir.path()).find(".kz9tmp"), std::string::npos) << text;
  }
  EXPECT_EQ(count_rows(b, "ev"), 2);
}

TEST(Messages, PostgresqlFailuresAreOneLineWithoutTheStatement) {
  // The server's full error text spans lines: the statement with a caret
  // under it, a hint, a context; a refused connection adds a question on
  // a line of its own.
  base::TempDir dir;
  pg().psql("DROP TABLE IF EXISTS msg_ev; CREATE TABLE msg_ev (id INTEGER, v TEXT); INSERT INTO msg_ev VALUES (1, 'a')");
  const std::string out = dir.path() + "/arch";
  auto args = [&](const std::string& dsn, const std::string& table, const std::string& wm, const std::string& before) {
    return std::vector<std::string>{"archive", "--dsn", dsn, "--table", table, "--watermark", wm,
                                    "--before", before, "--out", out};
  };
  const std::string closed = "postgresql://" + std::string(sqlarchiver_test::kUser) + "@127.0.0.1:" +
                             std::to_string(sqlarchiver_test::free_port()) + "/postgres";
  struct Case {
    std::vector<std::string> args;
    std::string says;  // a part of the line
  };
  const Case cases[] = {
      {args(pg().dsn(), "no_such_table", "id", "9"), "cannot read table 'no_such_table': relation \"no_such_table\" does not exist"},
      {args(pg().dsn(), "msg_ev", "vv", "9"), "cannot read table 'msg_ev': column \"vv\" does not exist (Perhaps you meant"},
      {args(pg().dsn(), "msg_ev", "id", "soon"), "cannot read table 'msg_ev': invalid input syntax for type integer: \"soon\""},
      {args(closed, "msg_ev", "id", "9"), "Connection refused Is the server running on that host"},
  };
  for (const Case& c : cases) {
    Outcome r = sqlarchiver(c.args);
    EXPECT_EQ(r.code, 1) << r.err;
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    EXPECT_EQ(r.err.rfind("error: ", 0), 0u) << r.err;
    EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("SELECT"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find(sqlarchiver_test::kPassword), std::string::npos) << r.err;
  }
  EXPECT_EQ(pg().psql("SELECT count(*) FROM msg_ev"), "1\n");
}

// A run's folder is held while the run lives: a second run in the same
// directory leaves it alone, and both archives come out whole.
TEST(Abrupt, ALiveRunsFolderIsNotTakenByAnotherRun) {
  base::TempDir dir, flags;
  pg().psql("CREATE TABLE live_a (id int PRIMARY KEY); INSERT INTO live_a SELECT generate_series(1, 40);"
            "CREATE TABLE live_b (id int PRIMARY KEY); INSERT INTO live_b SELECT generate_series(1, 30)");
  auto args = [&](const std::string& table) {
    return std::vector<std::string>{"archive", "--dsn", pg().dsn(), "--table", table, "--watermark", "id",
                                    "--before", "100", "--out", dir.path(), "--delete"};
  };
  Outcome first;
  std::jthread run([&] {
    first = program(kAgent, args("live_a"),
                    {{"SQLARCHIVER_STOP_AT", "verified"}, {"SQLARCHIVER_STOP_MODE", "wait:" + flags.path()}});
  });
  LetGoOn let_go{flags.path() + "/go"};  // then `run` is joined, on every way out
  for (int i = 0; i < 3000 && !fs::exists(flags.path() + "/stopped"); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  Outcome second = sqlarchiver(args("live_b"));
  EXPECT_EQ(second.code, 0) << second.err;
  EXPECT_EQ(names_in(dir.path(), ".sqlarchiver-run-").size(), 1u);
  std::ofstream(flags.path() + "/go") << "1";
  run.join();
  EXPECT_EQ(first.code, 0) << first.out << first.err;
  EXPECT_TRUE(names_in(dir.path(), ".sqlarchiver-run-").empty());
  EXPECT_EQ(answered_ids(dir.path(), "live_a").first.size(), 40u);
  EXPECT_EQ(answered_ids(dir.path(), "live_b").first.size(), 30u);
  EXPECT_EQ(pg().psql("SELECT count(*) FROM live_a") + pg().psql("SELECT count(*) FROM live_b"), "0\n0\n");
}

// ---- the servers end with the test ----

// Whether process `pid` has ended (gone, or a zombie no one reaps).
bool process_ended(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text;
  if (!std::getline(stat, text)) return true;
  const size_t close = text.rfind(')');
  return close == std::string::npos || close + 2 >= text.size() || text[close + 2] == 'Z';
}

// A process that started the servers, killed outright (as a test's time
// limit or a kill ends it), takes its servers with it: none is left
// running for hours.
TEST(Servers, EndWithTheProcessThatStartedThem) {
  // The holder's temporary folder, which the servers' users may use as
  // they use /tmp.
  std::string tmp = base::temp_dir() + "/sqlarch-holder-XXXXXX";
  ASSERT_NE(::mkdtemp(tmp.data()), nullptr);
  ASSERT_EQ(::chmod(tmp.c_str(), 01777), 0);
  struct Remove {
    std::string path;
    ~Remove() { fs::remove_all(path); }
  } remove{tmp};
  const std::string out = tmp + "/holder.out";
  const pid_t holder = base::spawn_to_file(std::string(KZ9_TEST_BIN_DIR) + "/sqlarchiver_server_holder",
                                           {"postgresql", "mariadb"}, {"TMPDIR=" + tmp}, out);
  ASSERT_GT(holder, 0);
  std::string said;
  for (int i = 0; i < 3000 && said.find("ready\n") == std::string::npos; ++i) {
    int status = 0;
    ASSERT_EQ(waitpid(holder, &status, WNOHANG), 0) << "the holder ended: " << slurp(out);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    said = slurp(out);
  }
  ASSERT_NE(said.find("ready\n"), std::string::npos) << said;
  std::map<std::string, pid_t> servers;
  std::istringstream lines(said);
  for (std::string name; lines >> name && name != "ready";) lines >> servers[name];
  ASSERT_EQ(servers.size(), 2u) << said;
  for (const auto& [name, pid] : servers) ASSERT_FALSE(process_ended(pid)) << name << " " << pid;

  ASSERT_EQ(::kill(holder, SIGKILL), 0);
  int status = 0;
  ASSERT_EQ(waitpid(holder, &status, 0), holder);
  for (const auto& [name, pid] : servers) {
    for (int i = 0; i < 300 && !process_ended(pid); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_TRUE(process_ended(pid)) << name << " (" << pid << ") outlived the process that started it";
    if (!process_ended(pid)) ::kill(pid, SIGKILL);
  }
}

// ---- a kill at each system call of a run that deletes ----

// One table of 400 rows whose values differ in NULL-ness and kind, a copy
// of it taken before any run, and the commands that archive it.
struct KillRound {
  const Backend& b;
  std::string table, dir, tmp;

  std::string q(const std::string& name) const {
    return b.name == "mysql" ? "`" + name + "`" : "\"" + name + "\"";
  }
  void make() const {
    const std::string type = b.name == "sqlite" ? "" : " VARCHAR(20)";
    const std::vector<std::string> values =
        b.name == "sqlite" ? std::vector<std::string>{"NULL", "''", "1", "'1'", "2.5", "'a,b'"}
                           : std::vector<std::string>{"NULL", "''", "'1'", "'a,b'", "'x\"y'", "'v'"};
    std::string rows;
    for (int i = 0; i < 400; ++i)
      rows += (i ? ", (" : "(") + std::to_string(i) + ", " + values[static_cast<size_t>(i) % values.size()] + ")";
    for (const std::string& t : {table, table + "_orig"})
      b.sql("CREATE TABLE " + q(t) + " (id INTEGER PRIMARY KEY, v" + type + "); INSERT INTO " + q(t) +
            " VALUES " + rows);
  }
  std::vector<std::string> args(const std::string& before) const {
    return {"archive", "--dsn", b.dsn(), "--table", table, "--watermark", "id", "--before", before,
            "--out", dir, "--delete"};
  }
  // The rows of the table and of its archives put together in a third
  // table, compared with the copy by the database itself: every row once,
  // with its value and kind.
  void expect_each_row_once() const {
    const std::string back = table + "_back";
    b.sql("CREATE TABLE " + q(back) + " (id INTEGER, v" + std::string(b.name == "sqlite" ? "" : " VARCHAR(20)") +
          "); INSERT INTO " + q(back) + " SELECT * FROM " + q(table));
    for (const std::string& text : verified_archives(dir)) {
      std::string values;
      for (const auto& row : read_csv(text)) {
        ASSERT_EQ(row.size(), 2u) << text;
        values += (values.empty() ? "(" : ", (") + literal(b, row[0]) + ", " + literal(b, row[1]) + ")";
      }
      b.sql("INSERT INTO " + q(back) + " VALUES " + values);
    }
    const std::string same = b.name == "sqlite" ? "a.v IS b.v AND typeof(a.v) = typeof(b.v)"
                             : b.name == "mysql" ? "BINARY a.v <=> BINARY b.v"
                                                 : "a.v IS NOT DISTINCT FROM b.v";
    EXPECT_EQ(b.sql("SELECT count(*), count(DISTINCT id) FROM " + q(back)),
              b.name == "mysql" ? "400\t400\n" : "400|400\n");
    EXPECT_EQ(b.sql("SELECT count(*) FROM " + q(table + "_orig") + " a JOIN " + q(back) + " b ON a.id = b.id AND " +
                    same),
              "400\n");
  }
};

// The target of a traced call: its first argument (a descriptor shown by
// its path, or a path), and for a socket the start of what it sends (one
// query differs from the next). `line` is strace's line of the call.
std::string call_target(const std::string& line) {
  const size_t open = line.find('(');
  if (open == std::string::npos) return line;
  size_t end = line.find(", ", open);
  if (end == std::string::npos) end = line.find(')', open);
  std::string target = line.substr(open + 1, end - open - 1);
  if (target.find("TCP") != std::string::npos || target.find("UNIX") != std::string::npos ||
      target.find("socket:") != std::string::npos)
    target += line.substr(end, 96);
  return target;
}

// The calls of `syscall` worth a kill, by number from 1: of a row of
// calls on the same target (the chunks of one file, the pages of one
// transaction) the first and the last, since a kill between them leaves
// the same state as a kill at either end; every call on a new target.
// Read from a run that is not killed.
std::set<int> distinct_calls(const KillRound& r, const std::string& syscall, const base::ProcessOptions& o) {
  const auto [run, lines] = base::trace_calls(syscall, kBin + "/sqlarchiver", r.args("200"), o);
  EXPECT_EQ(run.returncode(), 0) << run.out << run.err;
  std::vector<std::string> targets;
  for (const std::string& line : lines)
    if (line.find(syscall + "(") != std::string::npos) targets.push_back(call_target(line));
  std::set<int> out;
  for (size_t i = 0; i < targets.size(); ++i)
    if (i == 0 || i + 1 == targets.size() || targets[i] != targets[i - 1] || targets[i] != targets[i + 1])
      out.insert(static_cast<int>(i) + 1);
  return out;
}

// Runs the archive of rows below 200 under strace, killed at the n-th call
// of `syscall` (in turn, every call that differs from its neighbours,
// until a run ends without meeting one), then a clean run of the rows
// below 300. After it every row is in the table or in one archive, never
// both and never neither; `status` and `query` count each archived row
// once; nothing of the killed run is left in the archive directory or in
// the run's TMPDIR. Returns what each killed run left: the action of the
// table's last record ("none" without one) and the rows still in the
// table.
std::set<std::string> kill_at_each_call(const Backend& b, const std::string& syscall) {
  SCOPED_TRACE(b.name + " " + syscall);
  std::set<std::string> seen;
  static int round = 0;
  std::set<int> points;
  {
    base::TempDir dir, tmp;
    KillRound r{b, "ev_" + std::to_string(round++), dir.path() + "/cold", tmp.path()};
    r.make();
    base::ProcessOptions o;
    o.env = {{"TMPDIR", tmp.path()}};
    points = distinct_calls(r, syscall, o);
  }
  for (int n = 1;; ++n) {
    SCOPED_TRACE("call " + std::to_string(n));
    if (n > 500) {
      ADD_FAILURE() << "the run never ended without a " << syscall;
      return seen;
    }
    // A call amid a row of its kind, while the run still meets calls.
    if (!points.empty() && n <= *points.rbegin() && !points.count(n)) continue;
    base::TempDir dir, tmp;
    KillRound r{b, "ev_" + std::to_string(round++), dir.path() + "/cold", tmp.path()};
    r.make();
    base::ProcessOptions o;
    o.env = {{"TMPDIR", tmp.path()}};
    o.search_path = true;
    o.timeout = std::chrono::seconds(300);
    std::vector<std::string> traced = {"-f", "-qq", "-o", "/dev/null", "-e", "trace=" + syscall, "-e",
                                       "inject=" + syscall + ":signal=KILL:when=" + std::to_string(n),
                                       kBin + "/sqlarchiver"};
    for (const std::string& a : r.args("200")) traced.push_back(a);
    base::ProcessResult killed = base::run_process("strace", traced, o);
    const bool finished = killed.returncode() == 0;
    if (!finished) {
      EXPECT_NE(killed.returncode(), 1) << killed.out << killed.err;
    }
    std::string action = "none";
    kz9_ledger::for_each_record(sqlarchiver::_ledger_path(r.dir), [&](const base::Json& rec) {
      action = rec["action"].get<std::string>();
    });
    seen.insert(action + " " + std::to_string(count_rows(b, r.table)));

    Outcome clean = program(kBin + "/sqlarchiver", r.args("300"), {{"TMPDIR", tmp.path()}});
    EXPECT_EQ(clean.code, 0) << clean.out << clean.err;
    if (clean.code != 0) return seen;
    EXPECT_EQ(count_rows(b, r.table), 100);
    r.expect_each_row_once();
    auto [ids, summary] = answered_ids(r.dir, r.table);
    std::multiset<std::string> want;
    for (int i = 0; i < 300; ++i) want.insert(std::to_string(i));
    EXPECT_EQ(ids, want);
    Outcome status = sqlarchiver({"status", "--out", r.dir});
    int64_t listed = 0;
    std::istringstream lines(status.out);
    for (std::string line; std::getline(lines, line);) {
      size_t end = line.find(" rows"), start = line.rfind(' ', end - 1);
      std::string rows = line.substr(start + 1, end - start - 1);
      rows.erase(std::remove(rows.begin(), rows.end(), ','), rows.end());
      listed += std::stoll(rows);
    }
    EXPECT_EQ(listed, 300) << status.out;
    EXPECT_TRUE(names_in(r.dir, ".sqlarchiver-run-").empty());
    EXPECT_TRUE(fs::is_empty(tmp.path()));
    if (finished) return seen;
  }
}

bool can_trace() { return base::run_status("strace -o /dev/null true >/dev/null 2>&1") == 0; }

// One walk: a backend, a call, and the decisive windows its kills must
// meet (the archive recorded with its rows still in the table, before the
// COMMIT: "deleting 400"; the rows gone without the COMMIT recorded, a
// kill at the write of that record: "deleting 200"; on the servers the
// stop point "committed" above covers the latter).
struct KillWalk {
  std::string backend;  // "sqlite", "postgresql", "mysql"
  std::string syscall;
  std::vector<std::string> windows;
};

void PrintTo(const KillWalk& w, std::ostream* os) { *os << w.backend << " " << w.syscall; }

class KillAtEachCall : public ::testing::TestWithParam<KillWalk> {};

TEST_P(KillAtEachCall, OfARunThatDeletes) {
  if (!can_trace()) GTEST_SKIP() << "strace is not installed or cannot trace here";
  const KillWalk& w = GetParam();
  base::TempDir dir;
  const Backend b = w.backend == "sqlite"       ? sqlite_backend(dir.path() + "/ev.db")
                    : w.backend == "postgresql" ? pg_backend()
                                                : maria_backend();
  const std::set<std::string> seen = kill_at_each_call(b, w.syscall);
  for (const std::string& window : w.windows) EXPECT_TRUE(seen.count(window)) << ::testing::PrintToString(seen);
}

INSTANTIATE_TEST_SUITE_P(
    Abrupt, KillAtEachCall,
    ::testing::Values(KillWalk{"sqlite", "fsync", {}}, KillWalk{"sqlite", "fdatasync", {"deleting 400"}},
                      KillWalk{"sqlite", "unlink", {}}, KillWalk{"sqlite", "rename", {}},
                      KillWalk{"sqlite", "write", {"deleting 200"}}, KillWalk{"sqlite", "pwrite64", {"deleting 400"}},
                      KillWalk{"postgresql", "fsync", {}}, KillWalk{"postgresql", "sendto", {"deleting 400"}},
                      KillWalk{"mysql", "fsync", {}}, KillWalk{"mysql", "sendto", {"deleting 400"}}),
    [](const ::testing::TestParamInfo<KillWalk>& info) { return info.param.backend + "_" + info.param.syscall; });

// The rows leave the source only once their archive is on the disk: the
// archive and the folder holding it are flushed before the DELETE, and
// under its published name, with the archive directory, before the
// COMMIT.
TEST(ArchiveRun, TheArchiveReachesTheDiskBeforeTheRowsAreDeleted) {
  if (!can_trace()) GTEST_SKIP() << "strace is not installed or cannot trace here";
  const Backend b = pg_backend();
  base::TempDir dir, tmp;
  b.sql("CREATE TABLE flushed (id INTEGER PRIMARY KEY, v VARCHAR(20)); INSERT INTO flushed VALUES (1, 'a'), (2, 'b'), "
        "(3, 'c')");
  const std::string out = dir.path() + "/cold";
  base::ProcessOptions o;
  o.env = {{"TMPDIR", tmp.path()}};
  const auto [r, lines] = base::trace_calls(
      "fsync,fdatasync,sendto,rename,renameat,renameat2", kBin + "/sqlarchiver",
      {"archive", "--dsn", b.dsn(), "--table", "flushed", "--watermark", "id", "--before", "3", "--out", out, "--delete"},
      o);
  ASSERT_EQ(r.returncode(), 0) << r.out << r.err;
  EXPECT_EQ(pg().psql("SELECT id FROM flushed"), "3\n");
  auto first = [&](size_t from, const std::function<bool(const std::string&)>& is) {
    for (size_t i = from; i < lines.size(); ++i)
      if (is(lines[i])) return i;
    return lines.size();
  };
  const size_t deleted = first(0, [](const std::string& l) {
    return l.find("sendto(") != std::string::npos && l.find("DELETE FROM") != std::string::npos;
  });
  ASSERT_LT(deleted, lines.size());
  const size_t committed = first(deleted, [](const std::string& l) {
    return l.find("sendto(") != std::string::npos && l.find("COMMIT") != std::string::npos;
  });
  ASSERT_LT(committed, lines.size());
  // The archive's publication: its name in the run's folder, and in the
  // archive directory.
  const size_t published = first(0, [&](const std::string& l) {
    return l.find("rename") != std::string::npos && l.find("\"" + out + "/flushed__") != std::string::npos &&
           l.find(".kz9\"") != std::string::npos;
  });
  ASSERT_LT(published, lines.size());
  const std::string& line = lines[published];
  const size_t a = line.find('"'), b_end = line.find('"', a + 1);
  const std::string staged = line.substr(a + 1, b_end - a - 1);
  const size_t c = line.find('"', b_end + 1), d = line.find('"', c + 1);
  const std::string archive = line.substr(c + 1, d - c - 1);
  EXPECT_TRUE(base::flushed_with_folder_before(lines, deleted, staged)) << staged;
  EXPECT_TRUE(base::flushed_with_folder_before(lines, committed, archive)) << archive;
}

// A run killed between recording its archive and its COMMIT is finished
// by the next run only when the rows still in the table are exactly the
// archived ones and the archive gives them back; otherwise the next run
// says why, and deletes and records nothing.
TEST(Abrupt, AnInterruptedRunIsFinishedOnlyOverTheRowsItArchived) {
  struct Case {
    std::string name;
    std::string sql;                                        // run on the source after the kill
    std::function<void(const std::string& archive)> damage;  // done to the archive after the kill
    std::string said;                                        // in the refusal; empty when finished
  };
  const std::vector<Case> cases = {
      {"untouched", "", nullptr, ""},
      {"a row changed", "UPDATE ev SET v = 'w' WHERE id = 7", nullptr, "are still in the table but differ"},
      {"a row gone", "DELETE FROM ev WHERE id = 7", nullptr, "are still in the table but differ"},
      {"a NULL become ''", "UPDATE ev SET v = '' WHERE id = 0", nullptr, "are still in the table but differ"},
      {"the archive damaged", "",
       [](const std::string& archive) {
         std::string bytes = base::read_file(archive);
         bytes[bytes.size() / 2] = static_cast<char>(bytes[bytes.size() / 2] ^ 0x55);
         base::write_file(archive, bytes);
       },
       "cannot be read"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    base::TempDir dir, tmp;
    const Backend b = sqlite_backend(dir.path() + "/ev.db");
    b.sql("CREATE TABLE ev (id INTEGER PRIMARY KEY, v); INSERT INTO ev VALUES (0, NULL), (1, ''), (7, 'v'), (9, 1)");
    const std::string out = dir.path() + "/cold";
    auto args = [&](const std::string& before) {
      return std::vector<std::string>{"archive", "--dsn", b.dsn(), "--table", "ev", "--watermark", "id",
                                      "--before", before, "--out", out, "--delete"};
    };
    Outcome r = program(kAgent, args("8"), {{"SQLARCHIVER_STOP_AT", "ledger"}, {"TMPDIR", tmp.path()}});
    ASSERT_EQ(r.code, -SIGKILL) << r.out << r.err;
    ASSERT_EQ(names_in(out, "ev__").size(), 2u);  // the archive and its sidecar
    if (!c.sql.empty()) b.sql(c.sql);
    if (c.damage) c.damage(out + "/" + names_in(out, "ev__")[0].substr(0, names_in(out, "ev__")[0].find(".kz9") + 4));
    const std::string before = b.sql("SELECT id, quote(v) FROM ev ORDER BY id");
    const std::string ledger = slurp(sqlarchiver::_ledger_path(out));

    r = program(kBin + "/sqlarchiver", args("10"), {{"TMPDIR", tmp.path()}});
    if (c.said.empty()) {
      EXPECT_EQ(r.code, 0) << r.err;
      EXPECT_NE(r.out.find("finished after an interrupted run: ev__"), std::string::npos) << r.out;
      EXPECT_EQ(b.sql("SELECT count(*) FROM ev"), "0\n");
      auto [ids, summary] = answered_ids(out, "ev");
      EXPECT_EQ(ids, (std::multiset<std::string>{"0", "1", "7", "9"}));
    } else {
      EXPECT_EQ(r.code, 1);
      EXPECT_NE(r.err.find("error: "), std::string::npos) << r.err;
      EXPECT_NE(r.err.find(c.said), std::string::npos) << r.err;
      EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
      EXPECT_EQ(b.sql("SELECT id, quote(v) FROM ev ORDER BY id"), before);
      EXPECT_EQ(slurp(sqlarchiver::_ledger_path(out)), ledger);
    }
    EXPECT_TRUE(names_in(out, ".sqlarchiver-run-").empty());
    EXPECT_TRUE(fs::is_empty(tmp.path()));
  }
}

}  // namespace
