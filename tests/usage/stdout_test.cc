// Every program a user runs, given a standard output that takes nothing: a
// full device (/dev/full) ends it with status 1 and "error: cannot write
// standard output: no space left on the device" as the last line on
// standard error, in the same words whatever wrote it (a report line, a
// help text, an archive or a page written to "-");
// a pipe whose reader has gone ends it as the usual tools end, by SIGPIPE
// and without a word. Programs that run until they are stopped (servers,
// watchers) end at their first lost line as well.
#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "core/files.h"
#include "core/process.h"
#include "core/testing/test_http.h"
#include "core/testing/time_limits.h"
#include "tests/usage/delivered.h"

namespace {

namespace fs = std::filesystem;

// What a run needs in its folder before it starts: shell commands run
// there, "{bin}" standing for the programs' folder.
const char* const kCsv =
    "i=0; { echo id,price,name; while [ $i -lt 300 ]; do echo $i,$i.5,name$i; i=$((i+1)); done; } >t.csv";
const std::string kArchive = std::string(kCsv) + " && {bin}/kz9 compress qcolumnar t.csv t.kz9 >/dev/null 2>&1";
const std::string kTable = std::string(kCsv) + " && {bin}/kz9_table T append t.csv >/dev/null";

struct ProgramRun {
  std::string program;
  std::string prepare;  // shell commands, "" for none
  std::string args;     // shell words; "{web}" is the folder served over HTTP, "{s3}" an S3 endpoint
  std::string input = "";  // the file standard input reads ("" for none)
};

const std::vector<ProgramRun>& runs() {
  static const std::vector<ProgramRun> table = {
      {"kz9", kArchive, "info t.kz9"},
      {"kz9", kCsv, "compress log t.csv -"},
      {"kz9", kCsv, "compress log t.csv - --stream"},
      {"kz9", kArchive, "decompress t.kz9 -"},
      {"kz9_engines", kArchive, "info t.kz9"},
      {"delta_kz9",
       "mkdir -p D/_delta_log && echo '{\"add\":{\"path\":\"part-0.parquet\",\"size\":1,\"modificationTime\":0,"
       "\"dataChange\":true}}' >D/_delta_log/00000000000000000000.json",
       "list D"},
      {"kz9_arrow", kArchive, "t.kz9"},
      {"kz9_attest", kTable, "T"},
      {"kz9_bundle", std::string(kCsv) + " && {bin}/kz9_bundle create b.kz9 t.csv >/dev/null", "list b.kz9"},
      {"kz9_bundle", std::string(kCsv) + " && {bin}/kz9_bundle create b.kz9 t.csv >/dev/null", "verify b.kz9"},
      {"kz9_cloud", "mkdir root", "serve root --port 0"},
      {"kz9_desktop", "", "--port 0 --no-browser --outdir out"},
      {"kz9_doctor", kCsv, "scan ."},
      {"kz9_duckdb", kArchive, "t.kz9"},
      {"kz9_live", kCsv, "T --batch-lines 100", "t.csv"},
      {"kz9_media", "", "--help"},
      {"kz9_migrate", std::string("mkdir src && cd src && ") + kCsv, "src dst --workers 1"},
      {"kz9_page", kCsv, "t.csv page.html"},
      {"kz9_page", kCsv, "t.csv -"},
      {"kz9_page", "", "--help"},
      {"kz9_sql", kArchive, "t.kz9 'SELECT * WHERE price >= 199.5'"},
      {"kz9_table", kTable, "T scan"},
      {"kz9_tier", "", "--bucket bkt --endpoint {s3} --access-key S3RVER --secret-key S3RVER --interval 1"},
      {"kz9_watch", std::string("mkdir w && cd w && ") + kCsv, "w --older-than 0 --dry-run --interval 1"},
      {"kz9reader", kArchive, "t.kz9"},
      {"kz9remote", kArchive, "{web}/t.kz9"},
      {"lakehouse_gate", "mkdir root", "serve root --port 0"},
      {"parquet_bridge", kArchive, "from t.kz9 t.parquet"},
      {"s3_front", "mkdir root", "serve root --port 0"},
      {"sqlarchiver",
       "python3 -c \"import sqlite3; c = sqlite3.connect('db.sqlite'); c.execute('create table t (id integer, v text)'); "
       "c.executemany('insert into t values (?, ?)', [(i, 'v%d' % i) for i in range(300)]); c.commit()\"",
       "archive --dsn db.sqlite --table t --watermark id --before 200 --out arch"},
      {"kz9_mcp", "echo '{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"initialize\",\"params\":{\"protocolVersion\":"
                  "\"2024-11-05\",\"capabilities\":{},\"clientInfo\":{\"name\":\"t\",\"version\":\"1\"}}}' >hello.json",
       "", "hello.json"},
  };
  return table;
}

std::string replaced(std::string text, const std::string& what, const std::string& with) {
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + with.size()))
    text.replace(at, what.size(), with);
  return text;
}

// An S3 peer (s3rver on loopback) with the bucket "bkt".
class S3Peer {
 public:
  S3Peer() : data_("kz9-stdout-s3") {
    base::ProcessOptions o;
    o.search_path = true;
    server_ = std::make_unique<test_http::ServerProcess>(
        "node",
        std::vector<std::string>{"--openssl-legacy-provider", std::string(KZ9_SOURCE_DIR) + "/node_modules/s3rver/bin/s3rver.js",
                                 "-d", data_.path(), "-a", "127.0.0.1", "--configure-bucket", "bkt"},
        std::chrono::seconds(120), o);
  }
  std::string endpoint() const { return "http://127.0.0.1:" + std::to_string(server_->port()); }

 private:
  base::TempDir data_;
  std::unique_ptr<test_http::ServerProcess> server_;
};

class Stdout : public testing::Test {
 protected:
  // Runs `run` in a folder of its own, with a temporary folder of its own,
  // its standard output as `redirect` sets it up; returns how it ended
  // and its standard error.
  std::pair<base::ProcessResult, std::string> start(const ProgramRun& run, const std::string& redirect) {
    base::TempDir dir("kz9-stdout");
    const std::string d = dir.path();
    fs::create_directory(d + "/tmp");
    base::ProcessOptions o;
    o.workdir = d;
    o.env = {{"TMPDIR", d + "/tmp"}, {"HOME", d}};
    o.timeout = base::scaled(std::chrono::seconds(60));
    o.stop_signal = SIGKILL;
    const std::string bin = KZ9_BIN_DIR;
    if (!run.prepare.empty()) {
      const base::ProcessResult made = base::run_process("/bin/sh", {"-c", replaced(run.prepare, "{bin}", bin)}, o);
      EXPECT_EQ(made.returncode(), 0) << std::string(made.err);
    }
    std::unique_ptr<test_http::Nginx> web;
    std::string args = run.args;
    if (args.find("{web}") != std::string::npos) {
      web = std::make_unique<test_http::Nginx>(d + "/tmp", d);
      args = replaced(args, "{web}", web->url(""));
    }
    if (args.find("{s3}") != std::string::npos) {
      if (!s3_) s3_ = std::make_unique<S3Peer>();
      args = replaced(args, "{s3}", s3_->endpoint());
    }
    const std::string input = run.input.empty() ? "" : " <" + run.input;
    const std::string script =
        redirect + "exec '" + usage_tests::program_path(run.program) + "' " + args + input + " 2>err.txt";
    base::ProcessResult r = base::run_process("/bin/sh", {"-c", script}, o);
    return {std::move(r), base::read_file(d + "/err.txt")};
  }

  static std::unique_ptr<S3Peer> s3_;
};

std::unique_ptr<S3Peer> Stdout::s3_;

// The table names every program the build delivers, and no other.
TEST_F(Stdout, TheTableNamesEveryProgram) {
  std::set<std::string> listed;
  for (const ProgramRun& r : runs()) listed.insert(r.program);
  EXPECT_EQ(listed, usage_tests::delivered_programs());
}

TEST_F(Stdout, AFullDeviceEndsWithStatusOneAndTheReasonAsTheLastLine) {
  const std::string said = "error: cannot write standard output: no space left on the device\n";
  for (const ProgramRun& run : runs()) {
    SCOPED_TRACE(run.program + " " + run.args);
    const auto [r, err] = start(run, "exec >/dev/full; ");
    EXPECT_EQ(r.returncode(), 1) << err;
    // The reason is the last line: no line claims a success after it.
    const size_t last = err.rfind('\n', err.size() - 2);
    EXPECT_EQ(err.substr(last == std::string::npos ? 0 : last + 1), said) << err;
  }
}

TEST_F(Stdout, APipeWithoutAReaderEndsByTheSignalWithoutAWord) {
  for (const ProgramRun& run : runs()) {
    SCOPED_TRACE(run.program + " " + run.args);
    // A FIFO opened for reading and writing, a writer opened beside it,
    // then the one reader closed: every write gets a closed pipe.
    const auto [r, err] = start(run, "mkfifo out.fifo && exec 3<>out.fifo 4>out.fifo && exec 3<&- >&4 4>&-; ");
    EXPECT_EQ(r.returncode(), -SIGPIPE) << err;
    EXPECT_EQ(err, "");
  }
}

}  // namespace
