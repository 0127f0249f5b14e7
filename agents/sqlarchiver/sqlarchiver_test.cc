// The archiver against real servers on loopback (one PostgreSQL and one
// MariaDB server for the whole binary, started on first use) and SQLite
// files; results are checked with psql, mariadb, sqlite3 and kz9.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include "agents/ledger/ledger.h"
#include "agents/sqlarchiver/archiver.h"
#include "agents/sqlarchiver/dsn.h"
#include "agents/sqlarchiver/test_servers.h"
#include "core/errors.h"
#include "core/files.h"
#include "core/process.h"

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
  for (const char* bad : {"ts=2024-01-01..2024-02-01", "id=1..2..3"}) {
    r = sqlarchiver({"query", "--out", dir.path(), "--table", "t", "--where", bad});
    EXPECT_EQ(r.code, 1) << bad;
    EXPECT_EQ(r.out, "");
  }
  r = sqlarchiver({"query", "--out", dir.path(), "--table", "t", "--where", "id= 7 ..+9", "--where", "flag"});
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
            "3,,,2024-01-03 00:00:00,\n"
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
  // Cells come back as stored: a quoted cell keeps its quotes; the record
  // whose cell holds a line break (kept verbatim) is a row like the rest.
  EXPECT_EQ(r.out, "id,who,note,at,score\n2,bob,\"x, \"\"y\"\"\",2024-01-02 10:30:00,2.5\n3,,,2024-01-03 00:00:00,\n"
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
  r = sqlarchiver({"query", "--out", out, "--table", "events", "--where", "nosuch=1"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, "error: missing 'nosuch'\n");
}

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

void kill_at_points(const Backend& b) {
  SCOPED_TRACE(b.name);
  int k = 0;
  for (const std::string point : {"compress", "deleted", "ledger"}) {
    SCOPED_TRACE(point);
    base::TempDir dir;
    std::string table = "killed_" + std::to_string(k++);
    std::string q = b.name == "mysql" ? "`" : "\"";
    b.sql("CREATE TABLE " + q + table + q + " (id INTEGER PRIMARY KEY, v VARCHAR(20))");
    std::string values;
    for (int i = 1; i <= 300; ++i) values += (i > 1 ? "," : "") + std::string("(") + std::to_string(i) + ", 'v')";
    b.sql("INSERT INTO " + q + table + q + " VALUES " + values);
    std::vector<std::string> args = {"archive", "--dsn", b.dsn(), "--table", table, "--watermark", "id",
                                     "--before", "201", "--out", dir.path(), "--delete"};
    Outcome r = program(kAgent, args, {{"SQLARCHIVER_STOP_AT", point}});
    EXPECT_EQ(r.code, -SIGKILL) << r.out << r.err;
    expect_every_row_kept(b, table, 300, dir.path());
    // What a killed run leaves behind is readable by its owner only.
    for (const auto& e : fs::directory_iterator(dir.path())) {
      if (e.path().extension() != ".csv" && e.path().extension() != ".chk") continue;
      struct stat st {};
      ASSERT_EQ(::stat(e.path().c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 0777, 0600u) << e.path();
    }
    // The next run completes, and still no row is lost.
    r = sqlarchiver(args);
    EXPECT_EQ(r.code, 0) << r.err;
    expect_every_row_kept(b, table, 300, dir.path());
  }
}

TEST(Abrupt, KilledRunsLoseNoRowSqlite) {
  base::TempDir dir;
  kill_at_points(sqlite_backend(dir.path() + "/k.db"));
}
TEST(Abrupt, KilledRunsLoseNoRowPostgresql) { kill_at_points(pg_backend()); }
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
  std::thread run([&] {
    r = program(kAgent, args,
                {{"SQLARCHIVER_STOP_AT", "compress"}, {"SQLARCHIVER_STOP_MODE", "wait:" + flags.path()}});
  });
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

}  // namespace
