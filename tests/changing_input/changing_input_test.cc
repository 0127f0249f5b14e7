// An input that changes while a program reads it to archive it (a log cut
// short by rotation, one still growing, one replaced under its name) is
// never archived as lossless: every such program refuses it with
// "'<input>' changed while it was read", status 1, and leaves no output
// and no temporary; an agent leaves the file as it is and records it as it
// records any file it could not tier.
//
// The change lands mid-read every time: the program runs under strace,
// which stops it with SIGSTOP when its first read of the input returns;
// the test changes the file while it stands still and lets it go on.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "bridges/duckdb_session.h"
#include "core/files.h"
#include "core/process.h"
#include "core/testing/kill_walk.h"

namespace {

namespace fs = std::filesystem;

const std::string kBin = KZ9_BIN_DIR;

// Every call that reads a file's bytes.
const std::string kReads = "read,pread64,readv,preadv,preadv2";

std::vector<std::string> sorted(std::vector<std::string> names) {
  std::sort(names.begin(), names.end());
  return names;
}

// Every entry below `dir`, as paths relative to it, sorted; none below a
// folder named in `skip`.
std::vector<std::string> tree(const std::string& dir, const std::vector<std::string>& skip = {}) {
  std::vector<std::string> out;
  for (auto it = fs::recursive_directory_iterator(dir); it != fs::recursive_directory_iterator(); ++it) {
    const std::string rel = fs::relative(it->path(), dir).string();
    out.push_back(rel);
    if (std::find(skip.begin(), skip.end(), rel) != skip.end()) it.disable_recursion_pending();
  }
  std::sort(out.begin(), out.end());
  return out;
}

// A log of about 3 MB: several of the 1 MiB pieces a streaming read takes.
std::string log_text() {
  std::string s;
  for (int i = 0; i < 40000; ++i)
    s += "2024-05-01T10:" + std::to_string(10 + i / 3600 % 50) + ":" + std::to_string(10 + i % 50) + " app[" +
         std::to_string(100 + i % 7) + "]: request id=" + std::to_string(i) + " path=/api/items/" +
         std::to_string(i * 37 % 1000) + " status=200 bytes=" + std::to_string(i * 91 % 50000) + "\n";
  return s;
}

// A table of about 3 MB with a header row.
std::string table_text() {
  std::string s = "id,name,score,city\n";
  for (int i = 0; i < 100000; ++i)
    s += std::to_string(i) + ",name" + std::to_string(i % 97) + "," + std::to_string(i * 13 % 1000) + ".25,city" +
         std::to_string(i % 11) + "\n";
  return s;
}

// A Parquet table: id BIGINT, s VARCHAR, f DOUBLE.
void make_parquet(const std::string& path, int rows, int seed) {
  kz9_bridges::DuckSession s;
  s.exec("SET threads = 1");
  s.exec("COPY (SELECT i::BIGINT + " + std::to_string(seed) + " AS id, 'v' || (i % 9) AS s, i * 0.5 AS f FROM range(" +
             std::to_string(rows) + ") t(i)) TO $1 (FORMAT parquet)",
         {path});
}

enum class Change { kTruncated, kGrown, kReplaced };

std::string change_name(Change c) {
  switch (c) {
    case Change::kTruncated: return "Truncated";
    case Change::kGrown: return "Grown";
    case Change::kReplaced: return "Replaced";
  }
  return "";
}

// Makes `change` to the file at `path`: cut to a third, grown by a copy of
// its first kilobyte, or replaced (another file renamed over its name)
// by `replacement`.
void make_change(Change change, const std::string& path, const std::function<void(const std::string&)>& replacement) {
  const uint64_t size = base::file_size(path);
  switch (change) {
    case Change::kTruncated:
      fs::resize_file(path, size / 3);
      break;
    case Change::kGrown: {
      const base::Bytes head = base::read_file(path).substr(0, 1024);
      base::write_file(path, base::read_file(path) + head);
      break;
    }
    case Change::kReplaced:
      replacement(path + ".next");
      fs::rename(path + ".next", path);
      break;
  }
}

// The replacement of a text input: its bytes with every "0" turned "1",
// the same size.
void text_replacement(const std::string& from, const std::string& to) {
  std::string text = base::read_file(from);
  std::replace(text.begin(), text.end(), '0', '1');
  base::write_file(to, text);
}

// The pids of strace's "--- stopped by SIGSTOP ---" lines in `log`.
std::vector<pid_t> stopped_pids(const std::string& log) {
  std::vector<pid_t> out;
  const std::string text = base::path_exists(log) ? base::read_file(log) : "";
  for (size_t at = 0; (at = text.find("--- stopped by SIGSTOP ---", at)) != std::string::npos; ++at) {
    const size_t line = text.rfind('\n', at);
    out.push_back(static_cast<pid_t>(std::stol(text.substr(line == std::string::npos ? 0 : line + 1))));
  }
  return out;
}

// Runs `program` under strace, each of its processes stopped when its
// first read of the file `input` returns; at the first stop `change` is
// made, and every stop is let go on. `changed` says whether a stop came.
base::ProcessResult run_changed_mid_read(const std::string& program, const std::vector<std::string>& args,
                                         const base::ProcessOptions& options, const std::string& input,
                                         const std::function<void()>& change, bool& changed) {
  const base::TempDir logs("mid-read");
  const std::string log = logs.path() + "/strace.log";
  std::vector<std::string> a = {"-f", "-qq", "-o", log, "-P", input, "-e", "trace=" + kReads,
                                "-e", "inject=" + kReads + ":signal=STOP:when=1", program};
  a.insert(a.end(), args.begin(), args.end());
  base::ProcessOptions o = options;
  o.search_path = true;
  std::atomic<bool> done = false;
  base::ProcessResult r;
  std::thread runner([&] {
    r = base::run_process("strace", a, o);
    done = true;
  });
  changed = false;
  size_t let_go = 0;
  // Waits on strace's log for each stop (a stopped program never goes on
  // by itself).
  while (!done) {
    const std::vector<pid_t> stopped = stopped_pids(log);
    for (; let_go < stopped.size(); ++let_go) {
      if (!changed) change();
      changed = true;
      ::kill(stopped[let_go], SIGCONT);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  runner.join();
  return r;
}

// What a case's run gave and left.
struct Outcome {
  base::ProcessResult result;
  std::string dir;    // the case's folder, its working directory
  std::string input;  // the input's path, relative to `dir`
};

struct Case {
  std::string name;
  std::string program;  // in KZ9_BIN_DIR
  // Makes the input in the case's folder; its path relative to it.
  std::function<std::string(const std::string& dir)> setup;
  std::vector<std::string> args;
  // The replacement file of the input, made at the given path.
  std::function<void(const std::string& input, const std::string& to)> replacement;
  // Checks the outcome of a run whose input changed.
  std::function<void(const Outcome&)> check;
};

std::string a_log(const std::string& dir) {
  base::write_file(dir + "/grow.log", log_text());
  return "grow.log";
}
std::string a_table(const std::string& dir) {
  base::write_file(dir + "/t.csv", table_text());
  return "t.csv";
}
std::string a_parquet(const std::string& dir) {
  make_parquet(dir + "/t.parquet", 200000, 0);
  return "t.parquet";
}
void parquet_replacement(const std::string&, const std::string& to) { make_parquet(to, 200000, 7); }

// The outcome of a command that reads the input and writes "out/": status
// 1, the one line `lead` + "'<input>' changed while it was read", and
// nothing but the input left.
std::function<void(const Outcome&)> refused(const std::string& lead = "error: ") {
  return [lead](const Outcome& o) {
    EXPECT_EQ(o.result.exit_code, 1) << o.result.out << o.result.err;
    EXPECT_EQ(o.result.err, lead + "'" + o.input + "' changed while it was read\n");
    EXPECT_EQ(tree(o.dir, {"tmp"}), sorted({o.input, "out", "tmp"}));
  };
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  for (size_t at = 0; at < text.size();) {
    const size_t end = std::min(text.find('\n', at), text.size());
    out.push_back(text.substr(at, end - at));
    at = end + 1;
  }
  return out;
}

bool has_line(const std::string& text, const std::string& line) {
  const std::vector<std::string> lines = lines_of(text);
  return std::find(lines.begin(), lines.end(), line) != lines.end();
}

std::vector<Case> cases() {
  return {
      {"CompressWholeFile", "kz9", a_log, {"compress", "log", "grow.log", "out/g.kz9"}, text_replacement, refused()},
      {"CompressAuto", "kz9", a_log, {"compress", "auto", "grow.log", "out/g.kz9"}, text_replacement, refused()},
      {"CompressStream",
       "kz9",
       a_log,
       {"compress", "log", "grow.log", "out/g.kz9", "--stream", "--chunk-lines", "2000"},
       text_replacement,
       refused()},
      {"CompressBoundedMemory",
       "kz9",
       a_table,
       {"compress", "qcolumnar", "t.csv", "out/t.kz9", "--stream", "--delim", ","},
       text_replacement,
       refused()},
      {"Page", "kz9", a_table, {"page", "t.csv", "out/t.html"}, text_replacement, refused()},
      {"PageProgram", "kz9_page", a_table, {"t.csv", "out/t.html"}, text_replacement, refused()},
      {"ParquetTo",
       "parquet_bridge",
       a_parquet,
       {"to", "t.parquet", "out/t.kz9"},
       parquet_replacement,
       refused()},
      {"Bundle", "kz9_bundle", a_log, {"create", "out/b.kz9", "grow.log"}, text_replacement, refused()},
      // The watcher leaves the file as it is, and records and tells it as
      // changed while tiering; its archive is never published.
      {"Watcher",
       "kz9_watch",
       [](const std::string& dir) {
         fs::create_directories(dir + "/tree");
         base::write_file(dir + "/tree/grow.log", log_text());
         return std::string("tree/grow.log");
       },
       {"tree", "--once", "--older-than", "0", "--delete-original"},
       text_replacement,
       [](const Outcome& o) {
         EXPECT_EQ(o.result.exit_code, 0) << o.result.out << o.result.err;
         // The watcher names files by their full paths.
         const std::string file = o.dir + "/tree/grow.log";
         EXPECT_EQ(o.result.out, "  !! changed while tiering, left untouched: " + file + "\n");
         const std::string ledger = base::read_file(o.dir + "/tree/.kz9_watch_ledger.jsonl");
         EXPECT_NE(ledger.find("{\"op\": \"refused\", \"detail\": \"" + file + ":changed\""), std::string::npos)
             << ledger;
         EXPECT_EQ(lines_of(ledger).size(), 1u) << ledger;
         EXPECT_EQ(tree(o.dir, {"tmp"}), sorted({"out", "tree", "tree/.kz9_watch_ledger.jsonl", "tree/grow.log", "tmp"}));
       }},
      // The migrator counts the file as failed, with its reason, and
      // publishes nothing for it.
      {"Migrate",
       "kz9_migrate",
       [](const std::string& dir) {
         fs::create_directories(dir + "/src");
         base::write_file(dir + "/src/grow.log", log_text());
         return std::string("src/grow.log");
       },
       {"src", "out", "--workers", "1"},
       text_replacement,
       [](const Outcome& o) {
         EXPECT_EQ(o.result.exit_code, 3) << o.result.out << o.result.err;
         EXPECT_TRUE(
             has_line(o.result.out, "  !! FAILED src/grow.log: OSError: 'src/grow.log' changed while it was read"))
             << o.result.out;
         EXPECT_EQ(tree(o.dir, {"tmp"}), sorted({"out", "src", "src/grow.log", "tmp"}));
       }},
      // The Delta agent records the data file as not converted and keeps
      // it.
      {"DeltaAgent",
       "delta_kz9",
       [](const std::string& dir) {
         fs::create_directories(dir + "/t/_delta_log");
         base::write_file(dir + "/t/_delta_log/00000000000000000000.json",
                          "{\"add\":{\"path\":\"d.parquet\",\"dataChange\":true}}\n");
         make_parquet(dir + "/t/d.parquet", 200000, 0);
         return std::string("t/d.parquet");
       },
       {"tier", "t"},
       parquet_replacement,
       [](const Outcome& o) {
         EXPECT_EQ(o.result.exit_code, 3) << o.result.out << o.result.err;
         const std::string abs = fs::canonical(o.dir).string() + "/t/d.parquet";
         EXPECT_TRUE(has_line(o.result.out,
                              "  !! cannot convert d.parquet, left as it is: '" + abs + "' changed while it was read"))
             << o.result.out;
         const std::string ledger = base::read_file(o.dir + "/t/.kz9_delta_ledger.jsonl");
         EXPECT_NE(ledger.find("\"convert_failed\""), std::string::npos) << ledger;
         EXPECT_EQ(tree(o.dir, {"tmp", "t/_delta_log"}),
                   sorted({"out", "t", "t/.kz9_delta_ledger.jsonl", "t/_delta_log", "t/d.parquet", "tmp"}));
       }},
  };
}

struct Param {
  Case c;
  Change change;
};

void PrintTo(const Param& p, std::ostream* os) { *os << p.c.name << "/" << change_name(p.change); }

class ChangingInput : public ::testing::TestWithParam<Param> {};

TEST_P(ChangingInput, IsRefusedAndNothingIsWritten) {
  if (!base::strace_can_trace()) GTEST_SKIP() << "strace cannot trace here";
  const Case& c = GetParam().c;
  const Change change = GetParam().change;
  const base::TempDir dir("changing-input");
  const std::string d = fs::canonical(dir.path()).string();
  fs::create_directories(d + "/out");
  fs::create_directories(d + "/tmp");
  const std::string input = c.setup(d);
  base::ProcessOptions o;
  o.workdir = d;
  o.env = {{"TMPDIR", d + "/tmp"}};
  bool changed = false;
  const base::ProcessResult r = run_changed_mid_read(
      kBin + "/" + c.program, c.args, o, d + "/" + input,
      [&] { make_change(change, d + "/" + input, [&](const std::string& to) { c.replacement(d + "/" + input, to); }); },
      changed);
  ASSERT_TRUE(changed) << "the program never read its input\n" << r.out << r.err;
  c.check({r, d, input});
  EXPECT_EQ(tree(d + "/tmp"), std::vector<std::string>{});
  EXPECT_EQ(tree(d + "/out"), std::vector<std::string>{});
}

std::vector<Param> params() {
  std::vector<Param> out;
  for (const Case& c : cases())
    for (Change change : {Change::kTruncated, Change::kGrown, Change::kReplaced}) out.push_back({c, change});
  return out;
}

INSTANTIATE_TEST_SUITE_P(Programs, ChangingInput, ::testing::ValuesIn(params()),
                         [](const ::testing::TestParamInfo<Param>& info) {
                           return info.param.c.name + "_" + change_name(info.param.change);
                         });

}  // namespace
