// Every program a user runs, given a command line it must refuse: nothing
// at all, a lone option it does not know, a value it cannot take. Each
// ends with status 2 and says on standard error what is wrong (the option
// or the value by name); none starts any work. And given work that fails
// (a missing input, a port that is taken), each says so in one line that
// starts "error: ", whatever program it is.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/files.h"
#include "core/process.h"
#include "core/testing/time_limits.h"
#include "tests/usage/delivered.h"

namespace {

namespace fs = std::filesystem;

struct BadValue {
  std::vector<std::string> args;
  std::string named;  // what standard error must hold
};

// A run whose work fails: its arguments ("{busy}" stands for a loopback
// port another socket listens on, "{closed}" for one that refuses every
// connection), the start of the last line it writes on standard error,
// and the folders and small files made in its folder before it.
struct Failing {
  std::vector<std::string> args;
  std::string says;
  std::vector<std::string> folders = {};
  std::vector<std::string> files = {};
};

struct Program {
  std::string name;
  // A server whose arguments are all optional: run with none, it serves,
  // so that command line is not one to refuse.
  bool serves_without_arguments = false;
  std::vector<BadValue> bad_values = {};
  // Absent for a program whose one failure of its own is a standard output
  // that takes nothing (stdout_test.cc).
  std::optional<Failing> failing = std::nullopt;
};

const std::string kMissing = "error: cannot open 'missing.kz9': no such file";

const std::vector<Program>& programs() {
  // A program's bad values hold every number it takes at a value no run can
  // use (a zero interval, a negative size, age or count, NaN, a value past
  // its range): refused by the parser, naming the option (or the
  // positional word) and the value.
  static const std::vector<Program> table = {
      {"kz9", false,
       {{{"compress", "json", "in", "out", "--chunk-lines", "abc"}, "argument --chunk-lines: invalid int value: 'abc'"},
        {{"verify", "auto", "in"}, "invalid choice: 'auto'"},
        {{"migrate", "src", "dst", "--workers", "0"}, "argument --workers: must be at least 1, got 0"},
        {{"compress", "json", "in", "out", "--chunk-lines", "0"}, "argument --chunk-lines: must be at least 1, got 0"},
        {{"compress", "json", "in", "out", "--preset", "10"}, "argument --preset: must be 0-9, got 10"},
        {{"verify", "json", "in", "--preset", "-1"}, "argument --preset: must be 0-9, got -1"},
        {{"compress", "json", "in", "out", "--max-lines", "-1"}, "argument --max-lines: must not be negative, got -1"},
        {{"compress", "qcolumnar", "in", "out", "--row-group", "-1"},
         "argument --row-group: must not be negative, got -1"},
        {{"compress", "columnar", "in", "out", "--delim", ""},
         "argument --delim: must be non-empty and hold no newline, got ''"},
        {{"compress", "columnar", "in", "out", "--delim", "\\x4"},
         "argument --delim: \\x needs 2 hexadecimal digits: '\\x4'"},
        {{"bench", "columnar", "in", "--delim", "\\n"},
         "argument --delim: must be non-empty and hold no newline, got '\\\\n'"},
        {{"query", "t.kz9", "--limit", "-1"}, "argument --limit: must not be negative, got -1"},
        {{"fetch", "http://127.0.0.1:9/t.csv", "out", "--chunk-lines", "-1"},
         "argument --chunk-lines: must be at least 1, got -1"},
        {{"fetch", "http://127.0.0.1:9/t.csv", "out", "--preset", "12"}, "argument --preset: must be 0-9, got 12"},
        {{"fetch", "http://127.0.0.1:9/t.csv", "out", "--delim", ""},
         "argument --delim: must be non-empty and hold no newline, got ''"},
        {{"media", "get", "m.kz9", "-1"}, "kz9 media get: error: argument I: must not be negative, got -1"}},
       Failing{{"decompress", "missing.kz9", "out"}, kMissing}},
      {"kz9_engines", false,
       {{{"compress", "json", "in", "out", "--preset", "12"}, "argument --preset: must be 0-9, got 12"}},
       Failing{{"page", "missing.kz9"}, kMissing}},
      {"delta_kz9", false,
       {{{"tier", "t", "--row-group", "abc"}, "argument --row-group: invalid int value: 'abc'"},
        {{"tier", "t", "--row-group", "0"}, "argument --row-group: must be at least 1, got 0"},
        {{"tier", "t", "--row-group", "-1"}, "argument --row-group: must be at least 1, got -1"}},
       Failing{{"list", "missing"}, "error: not a Delta table (no _delta_log): "}},
      {"kz9_arrow", false,
       {{{"t.kz9", "--to", "csv"}, "argument --to: invalid choice: 'csv'"},
        {{"t.kz9", "--out", "x.arrow"}, "argument --out: --to pandas prints the table and writes no file"},
        {{"t.kz9", "--to", "polars", "--out", "x.arrow"},
         "argument --out: --to polars prints the table and writes no file"}},
       Failing{{"missing.kz9"}, kMissing}},
      {"kz9_attest", false, {}, Failing{{"missing"}, "error: cannot open 'missing': no such file"}},
      {"kz9_bundle", false, {{{"unpack", "b.kz9"}, "invalid choice: 'unpack'"}},
       Failing{{"list", "missing.kz9"}, kMissing}},
      {"kz9_cloud", false,
       {{{"serve", "root", "--port", "abc"}, "argument --port: invalid int value: 'abc'"},
        {{"serve", "root", "--port", "70000"}, "argument --port: must be 0-65535, got 70000"}},
       Failing{{"serve", "root", "--port", "{busy}"}, "error: cannot listen on 127.0.0.1:{busy}: "}},
      {"kz9_desktop", true, {{{"--port", "70000"}, "argument --port: must be 0-65535, got 70000"}},
       Failing{{"--port", "{busy}", "--no-browser"}, "error: cannot listen on 127.0.0.1:{busy}: "}},
      {"kz9_doctor", false,
       {{{"scan", ".", "--sample-mb", "2.5"}, "argument --sample-mb: invalid int value: '2.5'"},
        {{"scan", ".", "--max-files", "-1"}, "argument --max-files: must be at least 1, got -1"},
        {{"scan", ".", "--sample-mb", "-1"}, "argument --sample-mb: must be at least 1, got -1"},
        {{"scan", ".", "--sample-mb", "0"}, "argument --sample-mb: must be at least 1, got 0"},
        {{"scan", ".", "--rate-storage", "nan"}, "argument --rate-storage: must be a finite number, got nan"},
        {{"scan", ".", "--rate-storage", "-0.01"}, "argument --rate-storage: must not be negative, got -0.01"}},
       Failing{{"scan", ".", "--report", "no/r.html"}, "error: cannot write 'no/r.html': there is no folder 'no'"}},
      {"kz9_duckdb", false, {}, Failing{{"missing.kz9"}, kMissing}},
      {"kz9_live", false,
       {{{"t", "--batch-lines", "many"}, "argument --batch-lines: invalid int value: 'many'"},
        {{"t", "--batch-lines", "0"}, "argument --batch-lines: must be at least 1, got 0"},
        {{"t", "--batch-lines", "-5"}, "argument --batch-lines: must be at least 1, got -5"},
        {{"t", "--batch-secs", "-1"}, "argument --batch-secs: must be 0-86400, got -1"},
        {{"t", "--batch-secs", "nan"}, "argument --batch-secs: must be a finite number, got nan"},
        {{"t", "--batch-secs", "1e20"}, "argument --batch-secs: must be 0-86400, got 1e20"},
        {{"t", "--row-group", "-1"}, "argument --row-group: must not be negative, got -1"}},
       Failing{{"/dev/null/t"}, "error: cannot open '/dev/null/t': a part of the path is not a folder"}},
      {"kz9_media", false,
       {{{"query", "c.kz9", "sideways"}, "time"},
        {{"get", "m.kz9", "-1"}, "kz9_media get: error: argument I: must not be negative, got -1"},
        {{"get", "m.kz9", "first"}, "kz9_media get: error: argument I: invalid int value: 'first'"},
        {{"query", "m.kz9", "motion", "nan"}, "kz9_media query: error: argument Z: must be a finite number, got nan"},
        {{"query", "m.kz9", "time", "0", "inf"}, "kz9_media query: error: argument T1: must be a finite number, got inf"},
        {{"query", "m.kz9", "similar", "-3"}, "kz9_media query: error: argument I: must not be negative, got -3"},
        {{"build", "v.mp4", "m.kz9", "0"}, "kz9_media build: error: argument STEP: must be at least 1, got 0"},
        {{"clip", "m.kz9", "o.kz9", "1,-2"}, "kz9_media clip: error: argument I,J,...: must not be negative, got -2"},
        // A word missing is a usage error too; words past the last one an
        // operation reads are ignored.
        {{"get"}, "kz9_media get: error: the following arguments are required: CONTAINER, I"},
        {{"get", "m.kz9"}, "kz9_media get: error: the following arguments are required: I"},
        {{"clip", "m.kz9"}, "kz9_media clip: error: the following arguments are required: OUT.kz9, I,J,..."},
        {{"build"}, "kz9_media build: error: the following arguments are required: VIDEO, OUT.kz9"},
        {{"query", "m.kz9", "time", "0"}, "kz9_media query: error: the following arguments are required: T1"}},
       Failing{{"info", "missing.kz9"}, kMissing}},
      {"kz9_migrate", false,
       {{{"src", "dst", "--workers", "0"}, "argument --workers: must be at least 1, got 0"},
        {{"src", "dst", "--workers", "-3"}, "argument --workers: must be at least 1, got -3"},
        {{"src", "dst", "--mode", "fork"}, "argument --mode: invalid choice: 'fork'"},
        {{"src", "dst", "--timeout", "-1"}, "argument --timeout: must be positive, got -1"},
        {{"src", "dst", "--timeout", "0"}, "argument --timeout: must be positive, got 0"},
        {{"src", "dst", "--timeout", "inf"}, "argument --timeout: must be a finite number, got inf"},
        {{"src", "dst", "--project-tb", "-1"}, "argument --project-tb: must be positive, got -1"},
        {{"src", "dst", "--project-tb", "nan"}, "argument --project-tb: must be a finite number, got nan"}},
       Failing{{"src", "/dev/null/dst", "--workers", "1"},
               "error: cannot open '/dev/null/dst': a part of the path is not a folder", {}, {"src/a.csv"}}},
      {"kz9_page", false, {}, Failing{{"missing.csv", "page.html"}, "error: cannot open 'missing.csv': no such file"}},
      {"kz9_sql", false, {}, Failing{{"missing.kz9", "SELECT *"}, kMissing}},
      {"kz9_table", false, {},
       Failing{{"/dev/null/t", "scan"}, "error: cannot open '/dev/null/t': a part of the path is not a folder"}},
      {"kz9_tier", false,
       {{{"--bucket", "b", "--interval", "soon"}, "argument --interval: invalid int value: 'soon'"},
        {{"--bucket", "b", "--interval", "-1"}, "argument --interval: must be at least 1, got -1"},
        {{"--bucket", "b", "--interval", "0"}, "argument --interval: must be at least 1, got 0"},
        {{"--bucket", "b", "--older-than", "-1"}, "argument --older-than: must not be negative, got -1"},
        {{"--bucket", "b", "--older-than=-2d"}, "argument --older-than: must not be negative, got -2d"},
        // Whole seconds below 9.2e18, where the watcher takes any finite age.
        {{"--bucket", "b", "--older-than", "1e20"}, "argument --older-than: not an age: '1e20'"}},
       Failing{{"--bucket", "b", "--endpoint", "http://127.0.0.1:{closed}", "--access-key", "k", "--secret-key", "s",
                "--once"},
               "error: S3 ListObjectsV2 b failed: "}},
      {"kz9_watch", false,
       {{{"dir", "--interval", "-5"}, "argument --interval: must be at least 1, got -5"},
        {{"dir", "--interval", "0"}, "argument --interval: must be at least 1, got 0"},
        {{"dir", "--older-than", "-1"}, "argument --older-than: must not be negative, got -1"},
        {{"dir", "--older-than=-2h"}, "argument --older-than: must not be negative, got -2h"},
        // No unit s, which the S3 agent takes.
        {{"dir", "--older-than", "30s"}, "argument --older-than: not an age: '30s'"}},
       Failing{{"w", "--verify-ledger"}, "error: the watch ledger '", {"w/.kz9_watch_ledger.jsonl"}}},
      {"kz9reader", false, {}, Failing{{"missing.kz9"}, kMissing}},
      {"kz9remote", false, {}, Failing{{"http://127.0.0.1:{closed}/t.kz9"}, "error: http://127.0.0.1:{closed}/t.kz9: "}},
      {"lakehouse_gate", false,
       {{{"serve", "root", "--port", "abc"}, "argument --port: invalid int value: 'abc'"},
        {{"serve", "root", "--port", "-1"}, "argument --port: must be 0-65535, got -1"},
        {{"serve", "root", "--max-cache-mb", "-1"}, "argument --max-cache-mb: must not be negative, got -1"},
        {{"tier", "root", "--row-group", "-1"}, "argument --row-group: must not be negative, got -1"}},
       Failing{{"serve", "root", "--port", "{busy}"}, "error: cannot listen on 127.0.0.1:{busy}: "}},
      {"parquet_bridge", false, {},
       Failing{{"to", "missing.csv", "o.kz9"}, "error: cannot open 'missing.csv': no such file"}},
      {"s3_front", false,
       {{{"serve", "root", "--max-cache-mb", "lots"}, "invalid int value: 'lots'"},
        {{"serve", "root", "--port", "-1"}, "argument --port: must be 0-65535, got -1"},
        {{"serve", "root", "--port", "65536"}, "argument --port: must be 0-65535, got 65536"},
        {{"serve", "root", "--max-cache-mb", "-1"}, "argument --max-cache-mb: must not be negative, got -1"}},
       Failing{{"serve", "root", "--port", "{busy}"}, "error: cannot listen on 127.0.0.1:{busy}: "}},
      {"sqlarchiver", false,
       {{{"query", "t", "--out", "o", "--limit", "many"}, "argument --limit: invalid int value: 'many'"},
        {{"query", "t", "--out", "o", "--limit", "-1"}, "argument --limit: must not be negative, got -1"},
        {{"archive", "--dsn", "db.sqlite", "--table", "t", "--watermark", "ts", "--before", "1", "--out", "arc",
          "--batch", "0"},
         "argument --batch: must be at least 1, got 0"},
        {{"archive", "--dsn", "db.sqlite", "--table", "t", "--watermark", "ts", "--before", "1", "--out", "arc",
          "--batch", "-1"},
         "argument --batch: must be at least 1, got -1"}},
       Failing{{"archive", "--dsn", "no/db.sqlite", "--table", "t", "--watermark", "ts", "--before", "1", "--out", "arc"},
               "error: cannot connect to the SQLite database 'no/db.sqlite': "}},
      {"kz9_mcp", true, {{{"--root", "no-such-folder"}, "--root is not a directory: no-such-folder"}}},
  };
  return table;
}

class Usage : public testing::Test {
 protected:
  // Runs `name` with `args` in a folder of its own, with a temporary folder
  // of its own; nothing is expected to start, the limit only guards
  // against a program that does.
  base::ProcessResult run(const std::string& name, const std::vector<std::string>& args) {
    base::ProcessOptions o;
    o.workdir = dir_.path();
    o.env = {{"TMPDIR", tmp_}, {"HOME", dir_.path()}};
    o.timeout = base::scaled(std::chrono::seconds(60));
    o.stop_signal = SIGKILL;
    return base::run_process(usage_tests::program_path(name), args, o);
  }
  // What the run left in its folder besides its temporary folder.
  std::vector<std::string> left() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir_.path()))
      if (e.path() != tmp_) out.push_back(e.path().filename().string());
    for (const auto& e : fs::directory_iterator(tmp_)) out.push_back("tmp/" + e.path().filename().string());
    return out;
  }

  base::TempDir dir_{"kz9-usage"};
  const std::string tmp_ = [this] {
    const std::string t = dir_.path() + "/tmp";
    fs::create_directory(t);
    return t;
  }();
};

// The table names every program the build delivers, and no other.
TEST_F(Usage, TheTableNamesEveryProgram) {
  std::set<std::string> listed;
  for (const Program& p : programs()) listed.insert(p.name);
  EXPECT_EQ(listed, usage_tests::delivered_programs());
}

TEST_F(Usage, NoArgumentsALoneUnknownOptionAndABadValueEndWithStatusTwoAndSayWhatIsWrong) {
  for (const Program& p : programs()) {
    SCOPED_TRACE(p.name);
    if (!p.serves_without_arguments) {
      const base::ProcessResult none = run(p.name, {});
      EXPECT_EQ(none.returncode(), 2) << std::string(none.err);
      // The usage text, on standard error (or on standard output where the
      // program's own rule puts it), naming the program.
      const std::string text = std::string(none.err) + std::string(none.out);
      EXPECT_TRUE(text.find("usage: " + p.name + " ") != std::string::npos || text.rfind(p.name + " ", 0) == 0)
          << text;
    }

    const base::ProcessResult bogus = run(p.name, {"--bogus"});
    const std::string err = bogus.err;
    EXPECT_EQ(bogus.returncode(), 2) << err;
    EXPECT_NE(err.find("--bogus"), std::string::npos) << err;
    EXPECT_EQ(err.find("required"), std::string::npos) << err;
    EXPECT_EQ(std::string(bogus.out), "");

    for (const BadValue& bad : p.bad_values) {
      SCOPED_TRACE(bad.args.back());
      const base::ProcessResult r = run(p.name, bad.args);
      EXPECT_EQ(r.returncode(), 2) << std::string(r.err);
      EXPECT_NE(std::string(r.err).find(bad.named), std::string::npos) << std::string(r.err);
      EXPECT_EQ(std::string(r.out), "");
      // A refused command line made nothing: no file, no folder (no
      // table, archive folder or database); a server that started would
      // not have ended by itself.
      EXPECT_EQ(left(), std::vector<std::string>{});
    }
    EXPECT_EQ(left(), std::vector<std::string>{});
  }
}

// The rows of an argument-parser help ("  --port PORT   what it is", or
// the description on the next line when the row is long) that carry no
// description.
std::vector<std::string> undescribed_rows(const std::string& help) {
  std::vector<std::string> lines, bare;
  for (size_t at = 0, nl; at < help.size(); at = nl + 1) {
    nl = help.find('\n', at);
    if (nl == std::string::npos) nl = help.size();
    lines.push_back(help.substr(at, nl - at));
  }
  for (size_t i = 0; i < lines.size(); ++i) {
    const std::string& l = lines[i];
    if (l.size() < 3 || l.compare(0, 2, "  ") != 0 || l[2] == ' ') continue;  // not a row's first line
    const size_t gap = l.find("  ", 2);
    const bool beside = gap != std::string::npos && l.find_first_not_of(' ', gap) != std::string::npos;
    const bool below = i + 1 < lines.size() && lines[i + 1].rfind(std::string(24, ' '), 0) == 0;
    if (!beside && !below) bare.push_back(l.substr(2));
  }
  return bare;
}

// What a run cannot show, its help says: the programs that read their
// words by position say that words past their last are ignored (a query
// given in two words answers as if the second were not there), the SQL
// doors that they print at most 50 rows and read a local file, the DuckDB
// bridge the table SQL names, the table what no command runs; and every
// argument of kz9_live and of the services' subcommands is described.
TEST_F(Usage, HelpsSayWhatARunCannotShow) {
  const struct {
    std::string name;
    std::vector<std::string> args;
    std::vector<std::string> says;
  } helps[] = {
      {"kz9_sql", {"--help"}, {"ARCHIVE is a local file", "kz9remote", "At most 50 matching rows", "Arguments after QUERY are ignored."}},
      {"kz9", {"sql", "--help"}, {"a local file (for one behind a URL: kz9remote)", "at most 50 matching rows"}},
      {"kz9_duckdb", {"-h"}, {"as the table t,", "SELECT count(*) FROM t", "Arguments\nafter SQL are ignored."}},
      {"kz9_table", {"--help"}, {"words\n      after CSV are ignored", "Compaction, time\ntravel and extraction are library operations that no command runs"}},
      {"parquet_bridge", {"--help"}, {"arguments after OUT are ignored."}},
      {"kz9reader", {"--help"}, {"Arguments after PATH are ignored."}},
      {"kz9", {"media", "info", "--help"}, {"Words after the last one above are ignored."}},
      {"kz9_media", {"--help"}, {"Words after an operation's last are ignored."}},
  };
  for (const auto& h : helps) {
    SCOPED_TRACE(h.name + " " + h.args.front());
    const base::ProcessResult r = run(h.name, h.args);
    EXPECT_EQ(r.returncode(), 0);
    const std::string out = r.out;
    for (const std::string& said : h.says) EXPECT_NE(out.find(said), std::string::npos) << said << "\n" << out;
  }
  const std::vector<std::vector<std::string>> described = {
      {"kz9_live", "--help"},         {"lakehouse_gate", "serve", "--help"}, {"lakehouse_gate", "tier", "--help"},
      {"s3_front", "serve", "--help"}, {"kz9_cloud", "serve", "--help"},
  };
  for (const auto& args : described) {
    SCOPED_TRACE(args[0] + " " + args[1]);
    const base::ProcessResult r = run(args[0], std::vector<std::string>(args.begin() + 1, args.end()));
    EXPECT_EQ(r.returncode(), 0);
    EXPECT_EQ(undescribed_rows(r.out), std::vector<std::string>{}) << std::string(r.out);
  }
}

// A loopback port held for a test's life: taken by a listening socket, or
// bound without listening, so that every connection to it is refused.
class Port {
 public:
  explicit Port(bool listening) : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t n = sizeof a;
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&a), n), 0);
    if (listening) {
      EXPECT_EQ(::listen(fd_, 1), 0);
    }
    EXPECT_EQ(::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &n), 0);
    number_ = std::to_string(ntohs(a.sin_port));
  }
  ~Port() { ::close(fd_); }
  Port(const Port&) = delete;
  Port& operator=(const Port&) = delete;
  const std::string& number() const { return number_; }

 private:
  int fd_;
  std::string number_;
};

TEST_F(Usage, WorkThatFailsSaysSoInLinesThatStartWithError) {
  const Port busy(true), closed(false);
  auto filled = [&](std::string text) {
    for (const auto& [mark, port] : {std::pair{std::string("{busy}"), &busy}, std::pair{std::string("{closed}"), &closed}})
      for (size_t at; (at = text.find(mark)) != std::string::npos;) text.replace(at, mark.size(), port->number());
    return text;
  };
  for (const Program& p : programs()) {
    if (!p.failing) continue;
    SCOPED_TRACE(p.name);
    const Failing& f = *p.failing;
    for (const std::string& folder : f.folders) fs::create_directories(dir_.path() + "/" + folder);
    for (const std::string& file : f.files) {
      fs::create_directories(fs::path(dir_.path() + "/" + file).parent_path());
      base::write_file(dir_.path() + "/" + file, "a,b\n1,2\n");
    }
    std::vector<std::string> args;
    for (const std::string& a : f.args) args.push_back(filled(a));
    const base::ProcessResult r = run(p.name, args);
    const std::string err = r.err;
    EXPECT_EQ(r.returncode(), 1) << err;
    // Every line on standard error is an error line, the last one saying
    // what failed.
    ASSERT_FALSE(err.empty());
    EXPECT_EQ(err.back(), '\n') << err;
    for (size_t at = 0; at < err.size(); at = err.find('\n', at) + 1)
      EXPECT_EQ(err.compare(at, 7, "error: "), 0) << err;
    const size_t last = err.rfind('\n', err.size() - 2);
    EXPECT_EQ(err.compare(last == std::string::npos ? 0 : last + 1, filled(f.says).size(), filled(f.says)), 0) << err;
    for (const auto& e : fs::directory_iterator(dir_.path()))
      if (e.path() != tmp_) fs::remove_all(e.path());
  }
}

}  // namespace
