// Live ingestion as a user runs it: the real kz9_live program fed through a
// pipe, its kz9 child for real, segments decoded back and the table
// attested by kz9_attest. Crash rounds kill the program or its child at
// random moments; one run under strace checks the flush order.
#include "table/live.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <random>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "container/decompress.h"
#include "core/files.h"
#include "core/json.h"
#include "core/process.h"
#include "core/sha256.h"
#include "core/testing/test_util.h"
#include "table/table.h"

namespace kz9_live {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using Clock = std::chrono::steady_clock;

const std::string kBin = KZ9_BIN_DIR;

// kz9_live started with a pipe on its standard input and one from its
// standard output; standard error goes to a file.
class LiveProc {
 public:
  LiveProc(const std::string& program, const std::vector<std::string>& args, const std::string& err_path,
           bool own_group = false, const std::vector<std::pair<std::string, std::string>>& env = {}) {
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    std::vector<std::string> argv_s = {program};
    argv_s.insert(argv_s.end(), args.begin(), args.end());
    pid_ = ::fork();
    if (pid_ == 0) {
      if (own_group) ::setpgid(0, 0);
      ::signal(SIGPIPE, SIG_DFL);
      ::signal(SIGINT, SIG_DFL);
      for (const auto& [k, v] : env) ::setenv(k.c_str(), v.c_str(), 1);
      int err = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      ::dup2(in[0], 0);
      ::dup2(out[1], 1);
      ::dup2(err, 2);
      std::vector<char*> argv;
      for (auto& s : argv_s) argv.push_back(s.data());
      argv.push_back(nullptr);
      ::execv(program.c_str(), argv.data());
      ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    in_ = in[1];
    out_ = out[0];
    ::fcntl(in_, F_SETFL, ::fcntl(in_, F_GETFL) | O_NONBLOCK);
    ::fcntl(out_, F_SETFL, ::fcntl(out_, F_GETFL) | O_NONBLOCK);
  }
  ~LiveProc() {
    close_input();
    if (pid_ > 0 && !reaped_) {
      ::kill(pid_, SIGKILL);
      wait();
    }
    if (out_ >= 0) ::close(out_);
  }
  LiveProc(const LiveProc&) = delete;
  LiveProc& operator=(const LiveProc&) = delete;

  pid_t pid() const { return pid_; }
  // Writes all of `s` unless the reader is gone; false then.
  bool write(const std::string& s) {
    size_t off = 0;
    while (off < s.size()) {
      ssize_t n = ::write(in_, s.data() + off, s.size() - off);
      if (n < 0 && errno == EAGAIN) {
        pump(5);
        continue;
      }
      if (n < 0) return false;
      off += static_cast<size_t>(n);
    }
    return true;
  }
  // Waits until the program has read everything written so far.
  bool wait_drained(std::chrono::milliseconds limit) {
    auto end = Clock::now() + limit;
    int n = 0;
    while (::ioctl(in_, FIONREAD, &n) == 0 && n > 0) {
      if (Clock::now() >= end) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
  }
  void close_input() {
    if (in_ >= 0) ::close(in_);
    in_ = -1;
  }
  // Reads what the program printed, waiting up to `ms`.
  void pump(int ms) {
    pollfd p{out_, POLLIN, 0};
    if (::poll(&p, 1, ms) <= 0) return;
    char buf[4096];
    ssize_t n;
    while ((n = ::read(out_, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  }
  // Reads until `pred(out)` or the time is up; true when it held.
  bool wait_output(const std::function<bool(const std::string&)>& pred, std::chrono::milliseconds limit) {
    auto end = Clock::now() + limit;
    while (!pred(out)) {
      if (Clock::now() >= end) return false;
      pump(20);
    }
    return true;
  }
  // Waits for the end and reads all output; the wait status.
  int wait() {
    if (!reaped_) {
      while (::waitpid(pid_, &status_, 0) < 0 && errno == EINTR) {
      }
      reaped_ = true;
    }
    if (out_ >= 0) {
      ::fcntl(out_, F_SETFL, ::fcntl(out_, F_GETFL) & ~O_NONBLOCK);
      char buf[4096];
      ssize_t n;
      while ((n = ::read(out_, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
    }
    return status_;
  }

  std::string out;

 private:
  pid_t pid_ = -1;
  int in_ = -1, out_ = -1;
  int status_ = 0;
  bool reaped_ = false;
};

// Children of `pid` (Linux /proc).
std::vector<pid_t> children_of(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/children");
  std::vector<pid_t> out;
  pid_t c;
  while (f >> c) out.push_back(c);
  return out;
}

// The decoded bytes of the table's segments, in manifest order.
std::string table_text(const std::string& dir) {
  kz9_table::AppendableTable t(dir);
  std::string all;
  for (const auto& p : t.segment_paths()) all += kz9::decompress_bytes(base::read_file(p));
  return all;
}

int64_t segment_count(const std::string& dir) {
  if (!fs::exists(dir + "/_manifest.json")) return 0;
  return static_cast<int64_t>(base::parse_json(base::read_file(dir + "/_manifest.json")).at("segments").size());
}

std::vector<int64_t> segment_ids(const std::string& dir) {
  std::vector<int64_t> ids;
  if (!fs::exists(dir + "/_manifest.json")) return ids;
  const base::Json m = base::parse_json(base::read_file(dir + "/_manifest.json"));
  for (const auto& r : m.at("segments"))
    ids.push_back(r.at("id").get<int64_t>());
  return ids;
}

// Rows acknowledged by the status lines printed so far.
int64_t acknowledged_rows(const std::string& out) {
  static const std::regex re(R"(sealed seg \d+: ([0-9,]+) rows total)");
  int64_t rows = 0;
  for (std::sregex_iterator it(out.begin(), out.end(), re), end; it != end; ++it) {
    std::string n = (*it)[1];
    n.erase(std::remove(n.begin(), n.end(), ','), n.end());
    rows = std::stoll(n);
  }
  return rows;
}

std::string numbered(int64_t from, int64_t to) {
  std::string s;
  for (int64_t i = from; i < to; ++i) s += std::to_string(i) + ",event-" + std::to_string(i * 7919 % 1000) + ",ok\n";
  return s;
}

// How a run of kz9_live on a file ended, and how far it read the file.
struct LiveOnFile {
  int status;    // the wait status
  off_t read_to; // the offset of its standard input, shared with the caller
};

// Runs kz9_live `args` with the file `in` as its standard input, through a
// descriptor the caller keeps (so the offset tells what was read), its
// standard output discarded and its standard error written to `err`.
LiveOnFile live_on_file(const std::string& in, const std::vector<std::string>& args, const std::string& err) {
  base::UniqueFd stdin_fd = base::open_fd(in, O_RDONLY);
  pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("fork");
  if (pid == 0) {
    ::dup2(stdin_fd.get(), 0);
    const int devnull = ::open("/dev/null", O_WRONLY);
    const int err_fd = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ::dup2(devnull, 1);
    ::dup2(err_fd, 2);
    std::vector<char*> argv{const_cast<char*>("kz9_live")};
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    ::execv((kBin + "/kz9_live").c_str(), argv.data());
    ::_exit(127);
  }
  int st = 0;
  if (::waitpid(pid, &st, 0) != pid) throw std::runtime_error("waitpid");
  return {st, ::lseek(stdin_fd.get(), 0, SEEK_CUR)};
}

class LiveTest : public ::testing::Test {
 protected:
  base::TempDir tmp{"kz9-live-test"};
  std::string root = tmp.path();
  std::string tdir = root + "/t";

  // kz9_live with `input` as its standard input (a file).
  base::ProcessResult run_live(const std::string& input, std::vector<std::string> args,
                               std::vector<std::pair<std::string, std::string>> env = {}) {
    const std::string in = root + "/input";
    base::write_file(in, input);
    base::ProcessOptions o;
    o.stdin_from = base::StdinFrom::kFile;
    o.stdin_path = in;
    o.env = std::move(env);
    o.timeout = std::chrono::minutes(2);
    args.insert(args.begin(), tdir);
    return base::run_process(kBin + "/kz9_live", args, o);
  }
  base::ProcessResult run_attest(const std::vector<std::string>& args,
                                 std::vector<std::pair<std::string, std::string>> env = {}) {
    base::ProcessOptions o;
    o.env = std::move(env);
    o.timeout = std::chrono::minutes(2);
    return base::run_process(kBin + "/kz9_attest", args, o);
  }

  // A private copy of kz9_live beside a "kz9" that waits `delay` seconds
  // (and leaves a mark) before it runs the real one: a seal that takes
  // long enough to be interrupted or killed.
  // The runs' folders of batch files under `root` (runs given TMPDIR=root)
  // and what they hold.
  std::vector<std::string> leftover_batches() {
    std::vector<std::string> out;
    for (auto& e : fs::directory_iterator(root)) {
      if (e.path().filename().string().rfind("kz9live-", 0) != 0) continue;
      out.push_back(e.path().filename().string());
      for (auto& f : fs::directory_iterator(e.path())) out.push_back(" " + f.path().filename().string());
    }
    return out;
  }
  std::string slow_kz9_live() {
    const std::string bin = root + "/slowbin";
    fs::create_directories(bin);
    std::error_code ec;
    fs::create_hard_link(kBin + "/kz9_live", bin + "/kz9_live", ec);
    if (ec) fs::copy_file(kBin + "/kz9_live", bin + "/kz9_live");
    base::write_file(bin + "/kz9",
                     "#!/bin/sh\n: > \"$KZ9_TEST_MARKS/started.$$\"\nsleep \"${KZ9_TEST_DELAY:-0}\"\nexec '" + kBin +
                         "/kz9' \"$@\"\n");
    fs::permissions(bin + "/kz9", fs::perms::owner_all);
    fs::create_directories(root + "/marks");
    return bin + "/kz9_live";
  }
  size_t marks() const {
    size_t n = 0;
    for (auto& e : fs::directory_iterator(root + "/marks")) n += e.path().filename().string().rfind("started.", 0) == 0;
    return n;
  }
};

// Batching decides where segments start; the bytes come back exactly.
TEST_F(LiveTest, BatchesSealWhereTheRulesSayAndKeepEveryByte) {
  struct Case {
    const char* name;
    std::string input;
    std::vector<std::string> args;
    std::vector<int64_t> rows;  // rows per segment
  };
  const std::vector<Case> cases = {
      {"exactly batch_lines", "a,1\nb,2\nc,3\n", {"--batch-lines", "3"}, {3}},
      {"fewer than batch_lines", "a,1\nb,2\n", {}, {2}},
      {"one more than batch_lines", "a,1\nb,2\nc,3\n", {"--batch-lines", "2"}, {2, 1}},
      {"batch_lines 1", "a\nb\nc\n", {"--batch-lines", "1"}, {1, 1, 1}},
      {"batch_secs 0", "a\nb\nc\n", {"--batch-secs", "0"}, {1, 1, 1}},
      {"no final newline", "x,1\ny,2", {}, {2}},
      {"CRLF kept", "x,1\r\ny,2\r\n", {}, {2}},
      {"non-UTF-8 bytes", std::string("caf\xe9,\xff\xfe\n\xc3\xa9t\xc3\xa9,\x80\n", 16), {}, {2}},
      {"row group 0 is the default", "a,1\nb,2\n", {"--row-group", "0"}, {2}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(tdir);
    base::ProcessResult r = run_live(c.input, c.args);
    ASSERT_EQ(r.returncode(), 0) << r.err;
    EXPECT_EQ(table_text(tdir), c.input);
    std::vector<int64_t> rows;
    const base::Json m = base::parse_json(base::read_file(tdir + "/_manifest.json"));
    for (const auto& rec : m.at("segments"))
      rows.push_back(rec.at("rows").get<int64_t>());
    EXPECT_EQ(rows, c.rows);
    int64_t total = 0;
    for (auto n : c.rows) total += n;
    const std::string closing = "\nstream ended: " + std::to_string(total) + " rows in " +
                                std::to_string(c.rows.size()) + " segment(s); chain verified: True\n";
    std::string out(r.out.begin(), r.out.end());
    EXPECT_TRUE(out.size() >= closing.size() && out.compare(out.size() - closing.size(), closing.size(), closing) == 0)
        << out;
    EXPECT_EQ(std::count(out.begin(), out.end(), '\r'), static_cast<long>(c.rows.size())) << out;
  }
}

// A stream of text lines: its first line may name the columns, but every
// later batch begins in the middle of the stream, so a scan answers each
// of its lines, also a first one that reads like a row of labels.
TEST_F(LiveTest, OnlyTheStreamsFirstLineCanBeAHeader) {
  std::string input = "name,city\n";
  std::vector<std::vector<std::string>> want;
  for (int i = 0; i < 9; ++i) {
    want.push_back({"n" + std::to_string(i), "city-" + std::to_string(i % 4)});
    input += want.back()[0] + "," + want.back()[1] + "\n";
  }
  base::ProcessResult r = run_live(input, {"--batch-lines", "3"});
  ASSERT_EQ(r.returncode(), 0) << r.err;
  EXPECT_EQ(table_text(tdir), input);
  kz9_table::AppendableTable t(tdir);
  EXPECT_EQ(t.scan().rows, want);
  EXPECT_EQ(t.scan({{std::string("city"), kz9::Predicate::eq("city-1")}}).rows,
            (std::vector<std::vector<std::string>>{want[1], want[5]}));
}

// A blank line of a stream of one column is a row of one empty cell, also
// where a batch holds nothing else; in a stream of more columns it is no
// row, whichever batch it falls in.
TEST_F(LiveTest, BlankLinesAreRowsOfAOneColumnStreamInEveryBatch) {
  using Rows = std::vector<std::vector<std::string>>;
  struct Case {
    const char* name;
    std::string input;
    Rows rows;
    std::string filter;  // a range on column 0 by name
    Rows filtered;
  };
  const Case cases[] = {
      {"one column", "v\n1\n\n\n3\n\n", {{"1"}, {""}, {""}, {"3"}, {""}}, "v", {{"1"}, {"3"}}},
      {"one column, blank first", "\n\n\n5\n", {{""}, {""}, {""}, {"5"}}, "c0", {{"5"}}},
      {"two columns", "a,b\n1,2\n\n\n3,4\n", {{"1", "2"}, {"3", "4"}}, "a", {{"1", "2"}, {"3", "4"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(tdir);
    base::ProcessResult r = run_live(c.input, {"--batch-lines", "2"});
    ASSERT_EQ(r.returncode(), 0) << r.err;
    EXPECT_EQ(table_text(tdir), c.input);
    kz9_table::AppendableTable t(tdir);
    EXPECT_EQ(t.scan().rows, c.rows);
    const kz9_table::TableScan some = t.scan({{c.filter, kz9::Predicate::range(base::Json(0), base::Json(9))}});
    EXPECT_EQ(some.rows, c.filtered);
    EXPECT_EQ(some.stats.at("matched").as_int(), static_cast<int64_t>(c.filtered.size()));
  }
}

// Empty input: no segment, no manifest, the directory made; a table that
// has segments keeps counting ids and totals only this run.
TEST_F(LiveTest, EmptyInputWritesNothingAndARestartContinuesTheIds) {
  base::ProcessResult r = run_live("", {});
  ASSERT_EQ(r.returncode(), 0) << r.err;
  EXPECT_EQ(std::string(r.out.begin(), r.out.end()), "\nstream ended: 0 rows in 0 segment(s); chain verified: True\n");
  EXPECT_TRUE(fs::is_directory(tdir));
  EXPECT_FALSE(fs::exists(tdir + "/_manifest.json"));

  ASSERT_EQ(run_live("a\nb\nc\n", {"--batch-lines", "2"}).returncode(), 0);
  r = run_live("d\n", {});
  ASSERT_EQ(r.returncode(), 0) << r.err;
  std::string out(r.out.begin(), r.out.end());
  EXPECT_THAT(out, ::testing::StartsWith("\r  sealed seg 2: 1 rows total, 2 -> "));
  EXPECT_THAT(out, ::testing::EndsWith("\nstream ended: 1 rows in 3 segment(s); chain verified: True\n"));
  EXPECT_EQ(table_text(tdir), "a\nb\nc\nd\n");
}

// A segment replaced by a valid archive of forged lines, its record's
// sha256 and bytes rewritten to match: the file matches its record, but
// not the digest its append chained. The chain check says so, and a run
// on that table refuses before it reads a line: nothing is written.
TEST_F(LiveTest, AForgedSegmentFailsTheChainCheckAndIsNotWrittenOn) {
  fs::create_directories(root + "/tmp");
  const std::vector<std::pair<std::string, std::string>> env = {{"TMPDIR", root + "/tmp"}};
  base::ProcessResult r = run_live(numbered(0, 6), {"--batch-lines", "3"}, env);
  ASSERT_EQ(r.returncode(), 0) << std::string(r.err.begin(), r.err.end());
  ASSERT_THAT(std::string(r.out.begin(), r.out.end()),
              ::testing::EndsWith("\nstream ended: 6 rows in 2 segment(s); chain verified: True\n"));

  base::write_file(root + "/forged.csv", numbered(100, 103));
  base::ProcessOptions o;
  o.env = env;
  base::ProcessResult c = base::run_process(
      kBin + "/kz9", {"compress", "qcolumnar", root + "/forged.csv", root + "/forged.kz9", "--keep-queryable"}, o);
  ASSERT_EQ(c.returncode(), 0) << std::string(c.err.begin(), c.err.end());
  const std::string seg = tdir + "/seg_000000.kz9";
  fs::copy_file(root + "/forged.kz9", seg, fs::copy_options::overwrite_existing);
  base::Json m = base::parse_json(base::read_file(tdir + "/_manifest.json"));
  m["segments"][0]["sha256"] = base::sha256_file(seg);
  m["segments"][0]["bytes"] = base::file_size(seg);
  base::write_file(tdir + "/_manifest.json", base::dump_json(m, base::indented_json(2)));
  ASSERT_EQ(table_text(tdir), numbered(100, 103) + numbered(3, 6)) << "the forged lines read as the table's";

  const std::string before = base::read_file(tdir + "/_manifest.json");
  r = run_live(numbered(6, 7), {}, env);
  EXPECT_EQ(r.returncode(), 1);
  EXPECT_EQ(std::string(r.out.begin(), r.out.end()), "");
  EXPECT_THAT(std::string(r.err.begin(), r.err.end()),
              HasSubstr("fails its chain check, so nothing was written: the segment list is not the one its events "
                        "made: record 0 'seg_000000.kz9': sha256 is not the digest event 0 chained\n"));
  EXPECT_EQ(base::read_file(tdir + "/_manifest.json"), before);
  EXPECT_FALSE(fs::exists(tdir + "/seg_000002.kz9"));
  base::ProcessResult a = run_attest({tdir, "--deep"}, env);
  const std::string out(a.out.begin(), a.out.end());
  EXPECT_EQ(a.returncode(), 1) << out;
  EXPECT_THAT(out, HasSubstr("\nFAILED      history: hash chain recomputed across 2 event(s) (appends/compactions); "
                             "NOT THE HISTORY'S SEGMENTS: record 0 'seg_000000.kz9': sha256 is not the digest event 0 "
                             "chained\n"));
  EXPECT_THAT(out, ::testing::EndsWith("\nverdict: VERIFICATION FAILED\n"));
  EXPECT_TRUE(fs::is_empty(root + "/tmp"));
}

// A manifest whose `next_id` is no id (edited by hand or by a tool):
// `kz9_table append` and kz9_live refuse the table naming it, kz9_live
// before it reads a line; the readers, which never use `next_id`, answer
// (`kz9_table scan`) and attest it (kz9_attest). The last id there is
// leaves none to hand out.
TEST_F(LiveTest, AnIllTypedNextIdIsRefusedByTheWritersAloneBeforeAnyLineIsRead) {
  fs::create_directories(root + "/tmp");
  const std::vector<std::pair<std::string, std::string>> env = {{"TMPDIR", root + "/tmp"}};
  ASSERT_EQ(run_live(numbered(0, 3), {}, env).returncode(), 0);
  const base::Json made = base::parse_json(base::read_file(tdir + "/_manifest.json"));
  const std::string in = root + "/input";
  base::write_file(in, numbered(3, 6));
  const std::string not_integer = "table '" + tdir + "': manifest member 'next_id' is not an integer";
  const struct {
    const char* next_id;
    std::string words;
  } cases[] = {
      {R"("7")", not_integer},
      {"4.5", not_integer},
      {"true", not_integer},
      {"[1]", not_integer},
      {"18446744073709551616", not_integer},  // 2^64: no integer the manifest's reader keeps
      {"9223372036854775808", "table '" + tdir + "': manifest member 'next_id' is too large"},
      {"9223372036854775807", "table '" + tdir + "': segment ids exhausted"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.next_id);
    base::Json m = made;
    m["next_id"] = base::parse_json(c.next_id);
    const std::string text = base::dump_json(m, base::indented_json(2));
    base::write_file(tdir + "/_manifest.json", text);

    const LiveOnFile live = live_on_file(in, {tdir}, root + "/err");
    EXPECT_TRUE(WIFEXITED(live.status) && WEXITSTATUS(live.status) == 1) << live.status;
    EXPECT_EQ(base::read_file(root + "/err"), "error: " + c.words + "\n");
    EXPECT_EQ(live.read_to, 0);
    auto [ast, aout] = base::run_output(kBin + "/kz9_table '" + tdir + "' append '" + in + "' 2>&1");
    EXPECT_EQ(ast, 1);
    EXPECT_EQ(aout, "error: " + c.words + "\n");
    EXPECT_EQ(base::read_file(tdir + "/_manifest.json"), text);
    EXPECT_EQ(segment_count(tdir), 1);

    auto [sst, sout] = base::run_output(kBin + "/kz9_table '" + tdir + "' scan 2>&1");
    EXPECT_EQ(sst, 0) << sout;
    EXPECT_THAT(sout, ::testing::StartsWith("3 rows; ")) << sout;
    base::ProcessResult a = run_attest({tdir, "--deep"}, env);
    EXPECT_EQ(a.returncode(), 0) << std::string(a.out.begin(), a.out.end());
  }
}

TEST(LiveLines, StatusAndClosingLinesFollowTheirForms) {
  EXPECT_EQ(status_line(7, {150000, 12345678, 987654}, 61.2),
            "\r  sealed seg 7: 150,000 rows total, 12,345,678 -> 987,654 B (12.5x), 2,451 rows/s, queryable NOW\n");
  // No output bytes divide by 1, no elapsed time by a nanosecond; halves go to even.
  EXPECT_EQ(status_line(0, {1, 5, 0}, 0.0),
            "\r  sealed seg 0: 1 rows total, 5 -> 0 B (5.0x), 1,000,000,000 rows/s, queryable NOW\n");
  EXPECT_EQ(status_line(3, {5, 1, 4}, 2.0), "\r  sealed seg 3: 5 rows total, 1 -> 4 B (0.2x), 2 rows/s, queryable NOW\n");
  EXPECT_EQ(closing_line(1234567, 9, false), "\nstream ended: 1,234,567 rows in 9 segment(s); chain verified: False\n");
}

// A stream that goes silent keeps its batch open; the next line after
// batch_secs seals at once, with it.
TEST_F(LiveTest, SilentStreamSealsWithTheNextLine) {
  LiveProc p(kBin + "/kz9_live", {tdir, "--batch-secs", "1"}, root + "/err");
  ASSERT_TRUE(p.write("a\nb\n"));
  ASSERT_TRUE(p.wait_drained(std::chrono::seconds(30)));
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  p.pump(0);
  EXPECT_EQ(p.out, "");
  EXPECT_EQ(segment_count(tdir), 0);
  ASSERT_TRUE(p.write("c\n"));
  ASSERT_TRUE(p.wait_output([](const std::string& o) { return o.find("queryable NOW") != std::string::npos; },
                            std::chrono::seconds(30)));
  EXPECT_THAT(p.out, HasSubstr("sealed seg 0: 3 rows total"));
  p.close_input();
  int st = p.wait();
  EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
  EXPECT_THAT(p.out, ::testing::EndsWith("\nstream ended: 3 rows in 1 segment(s); chain verified: True\n"));
}

// An interrupt while waiting for input: the open batch is sealed, one
// closing line, status 0.
TEST_F(LiveTest, InterruptWhileReadingSealsTheOpenBatch) {
  LiveProc p(kBin + "/kz9_live", {tdir}, root + "/err", /*own_group=*/true);
  ASSERT_TRUE(p.write(numbered(0, 10)));
  ASSERT_TRUE(p.wait_drained(std::chrono::seconds(30)));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  ::kill(-p.pid(), SIGINT);  // as Ctrl-C at a terminal: the whole foreground group
  int st = p.wait();
  EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << st << " " << base::read_file(root + "/err");
  EXPECT_THAT(p.out, ::testing::EndsWith("\nstream ended: 10 rows in 1 segment(s); chain verified: True\n"));
  EXPECT_EQ(table_text(tdir), numbered(0, 10));
}

// An interrupt during a seal lets it finish (the child is in a group of
// its own and never sees it), then ends the loop: every line once.
TEST_F(LiveTest, InterruptDuringASealLetsItFinish) {
  const std::string live = slow_kz9_live();
  LiveProc p(live, {tdir, "--batch-lines", "5"}, root + "/err", true,
             {{"KZ9_TEST_MARKS", root + "/marks"}, {"KZ9_TEST_DELAY", "0.8"}});
  ASSERT_TRUE(p.write(numbered(0, 8)));
  auto end = Clock::now() + std::chrono::seconds(30);
  while (marks() == 0 && Clock::now() < end) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_EQ(marks(), 1u);
  ::kill(-p.pid(), SIGINT);  // the child has a group of its own
  int st = p.wait();
  EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << st << " " << base::read_file(root + "/err");
  EXPECT_EQ(std::count(p.out.begin(), p.out.end(), '\r'), 2) << p.out;
  EXPECT_EQ(p.out.find("stream ended"), p.out.rfind("stream ended"));
  EXPECT_THAT(p.out, ::testing::EndsWith("\nstream ended: 8 rows in 2 segment(s); chain verified: True\n"));
  EXPECT_EQ(table_text(tdir), numbered(0, 8));
}

TEST_F(LiveTest, SecondWriterIsRefusedBeforeReading) {
  LiveProc first(kBin + "/kz9_live", {tdir}, root + "/err1");
  ASSERT_TRUE(first.write("a\n"));
  ASSERT_TRUE(first.wait_drained(std::chrono::seconds(30)));  // it reads only once it holds the lock
  base::ProcessResult second = run_live("b\n", {});
  EXPECT_EQ(second.returncode(), 1);
  EXPECT_THAT(std::string(second.err.begin(), second.err.end()), HasSubstr("has another writer"));
  EXPECT_EQ(second.out, "");
  first.close_input();
  first.wait();
  EXPECT_EQ(table_text(tdir), "a\n");
}

TEST_F(LiveTest, CommandLineRefusals) {
  // Each refusal comes before the table is made and before a line is
  // read: the lines waiting on standard input are not taken.
  const std::string in = root + "/input";
  base::write_file(in, numbered(0, 3));
  for (const auto& args : std::vector<std::vector<std::string>>{{},
                                                                {tdir, "--batch-lines", "x"},
                                                                {tdir, "--batch-secs", "soon"},
                                                                {tdir, "--row-group", "1.5"},
                                                                {tdir, "--row-group", "-5", "--batch-lines", "1"}}) {
    const LiveOnFile r = live_on_file(in, args, "/dev/null");
    EXPECT_TRUE(WIFEXITED(r.status) && WEXITSTATUS(r.status) == 2) << r.status;
    EXPECT_EQ(r.read_to, 0) << args.size();  // the shared offset did not move
  }
  base::ProcessResult negative = run_live("a\n", {"--row-group", "-5"});
  EXPECT_THAT(std::string(negative.err.begin(), negative.err.end()),
              HasSubstr("kz9_live: error: argument --row-group: must not be negative, got -5\n"));
  EXPECT_FALSE(fs::exists(tdir));
  // A file where the table directory should be.
  base::write_file(root + "/file", "x");
  base::ProcessResult r = base::run_process(kBin + "/kz9_live", {root + "/file"});
  EXPECT_EQ(r.returncode(), 1);
  EXPECT_EQ(std::string(r.err.begin(), r.err.end()),
            "error: cannot open '" + root + "/file': a part of the path is not a folder\n");
}

// Kill kz9_live, or its compress child, at random moments: no
// acknowledged line is lost, the table stays a prefix of the input and
// attests, and the next run continues the ids. One round kills the
// program while its child still encodes and restarts at once.
TEST_F(LiveTest, KilledAtRandomMomentsLosesNoAcknowledgedLine) {
  const std::string live = slow_kz9_live();
  std::mt19937 rng(std::random_device{}());
  int64_t next = 0;  // first line number the next round sends
  const int kRounds = 6;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const bool kill_child = round % 3 == 1;
    const bool orphan = round % 3 == 2;  // kill while the child waits, restart at once
    const std::string delay = orphan ? "0.5" : "0";
    const std::vector<int64_t> ids_before = segment_ids(tdir);
    // A killed run leaves its open batch file behind: in the test's own
    // folder, not in the machine's temporary folder.
    LiveProc p(live, {tdir, "--batch-lines", std::to_string(3 + rng() % 20)}, root + "/err", false,
               {{"KZ9_TEST_MARKS", root + "/marks"}, {"KZ9_TEST_DELAY", delay}, {"TMPDIR", root}});
    const auto started = Clock::now();
    const auto kill_at = started + std::chrono::milliseconds(300 + rng() % 2200);
    int64_t sent = next;
    bool killed = false;
    while (!killed) {
      if (Clock::now() > kill_at + std::chrono::seconds(20)) break;
      if (!p.write(numbered(sent, sent + 5))) break;
      sent += 5;
      p.pump(static_cast<int>(rng() % 15));
      if (Clock::now() >= kill_at) {
        std::vector<pid_t> kids = children_of(p.pid());
        if (kill_child || orphan) {
          if (kids.empty()) continue;  // only while a seal runs its child
          ::kill(kill_child ? kids[0] : p.pid(), SIGKILL);
        } else {
          ::kill(p.pid(), SIGKILL);
        }
        killed = true;
      }
    }
    ASSERT_TRUE(killed);
    const double killed_after = std::chrono::duration<double>(Clock::now() - started).count();
    p.close_input();
    p.wait();
    const int64_t acked = acknowledged_rows(p.out);

    const std::string text = table_text(tdir);
    const std::string all = numbered(0, sent);
    ASSERT_EQ(all.compare(0, text.size(), text), 0) << "the table is not a prefix of the input";
    const int64_t stored = std::count(text.begin(), text.end(), '\n');
    EXPECT_GE(stored, next + acked);
    std::cerr << "round " << round << (kill_child ? " (child killed)" : orphan ? " (killed while the child encodes)" : "")
              << ": sent " << sent - next << ", acknowledged " << acked << ", stored " << stored - next << ", killed after " << killed_after << " s, checked after "
              << std::chrono::duration<double>(Clock::now() - started).count() << " s\n";
    next = stored;
    // Ids only grow: the run's segments come after the ones before it.
    std::vector<int64_t> ids = segment_ids(tdir);
    ASSERT_GE(ids.size(), ids_before.size());
    for (size_t i = 1; i < ids.size(); ++i) EXPECT_LT(ids[i - 1], ids[i]);
    if (orphan) {
      // Killed while its child encodes: the batch it was sealing is still
      // in the run's folder, which only the next run can remove.
      EXPECT_FALSE(leftover_batches().empty());
    }
    if (!orphan) {
      // Before its first seal the folder holds no manifest and is no table yet.
      base::ProcessResult a = run_attest({tdir, "--deep"});
      EXPECT_EQ(a.returncode(), fs::exists(tdir + "/_manifest.json") ? 0 : 1) << std::string(a.out.begin(), a.out.end());
    }
  }
  // Orphaned children end on their own; they never touch the manifest.
  for (int i = 0; i < 300; ++i) {
    bool any = false;
    for (auto& e : fs::directory_iterator(root + "/marks")) {
      pid_t pid = std::stoi(e.path().extension().string().substr(1));
      any = any || ::kill(pid, 0) == 0;
    }
    if (!any) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // The next run removes the folders the killed runs left, batches and all.
  base::ProcessResult last = run_live(numbered(next, next + 4), {}, {{"TMPDIR", root}});
  ASSERT_EQ(last.returncode(), 0) << std::string(last.err.begin(), last.err.end());
  EXPECT_EQ(leftover_batches(), std::vector<std::string>{});
  EXPECT_EQ(table_text(tdir), numbered(0, next + 4));
  base::ProcessResult a = run_attest({tdir, "--deep"});
  EXPECT_EQ(a.returncode(), 0) << std::string(a.out.begin(), a.out.end());
  for (auto& e : fs::directory_iterator(tdir))
    EXPECT_EQ(e.path().extension(), e.path().filename() == "_manifest.json"   ? ".json"
                                    : e.path().filename() == "_manifest.lock" ? ".lock"
                                                                              : ".kz9")
        << e.path();
}

// A kz9 child killed as it starts (SIGKILL at its execve, under strace)
// ends the run with a line that says how it ended, where the line once
// stopped at "failed: "; nothing is sealed and the run's batch folder goes.
TEST_F(LiveTest, AKilledCompressChildIsToldByHowItEnded) {
  if (base::run_status("command -v strace >/dev/null") != 0) GTEST_SKIP() << "strace is not installed";
  base::write_file(root + "/input", numbered(0, 5));
  base::ProcessOptions o;
  o.stdin_from = base::StdinFrom::kFile;
  o.stdin_path = root + "/input";
  o.search_path = true;
  o.env = {{"TMPDIR", root}};
  o.timeout = std::chrono::minutes(2);
  // The traced program's own start is not counted: the first execve is
  // its child's.
  base::ProcessResult r =
      base::run_process("strace", {"-f", "-qq", "-o", "/dev/null", "-e", "inject=execve:signal=KILL:when=1",
                                   kBin + "/kz9_live", tdir, "--batch-lines", "3"},
                        o);
  const std::string err(r.err.begin(), r.err.end());
  EXPECT_EQ(r.returncode(), 1) << err;
  EXPECT_TRUE(err.ends_with("error: segment compress failed: killed by signal 9\n")) << err;
  EXPECT_EQ(std::string(r.out.begin(), r.out.end()).find("sealed"), std::string::npos);
  EXPECT_TRUE(segment_ids(tdir).empty());
  EXPECT_TRUE(leftover_batches().empty());
}

// The segment and the directory are flushed before the manifest that names
// them is renamed into place.
TEST_F(LiveTest, FlushesPrecedeTheManifestRename) {
  if (base::run_status("command -v strace >/dev/null") != 0) GTEST_SKIP() << "strace is not installed";
  base::write_file(root + "/input", numbered(0, 6));
  const std::string trace = root + "/trace";
  base::ProcessOptions o;
  o.stdin_from = base::StdinFrom::kFile;
  o.stdin_path = root + "/input";
  o.search_path = true;
  o.timeout = std::chrono::minutes(2);
  base::ProcessResult r = base::run_process(
      "strace", {"-f", "-y", "-qq", "-o", trace, "-e", "trace=fsync,fdatasync,rename,renameat,renameat2",
                 kBin + "/kz9_live", tdir, "--batch-lines", "3"},
      o);
  ASSERT_EQ(r.returncode(), 0) << std::string(r.err.begin(), r.err.end());
  std::vector<std::string> lines;
  {
    std::ifstream f(trace);
    for (std::string l; std::getline(f, l);)
      if (l.find("resumed>") == std::string::npos) lines.push_back(l);
  }
  int manifests = 0;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (lines[i].find("rename") == std::string::npos || lines[i].find("_manifest.json\"") == std::string::npos) continue;
    ++manifests;
    // The latest segment publication before this manifest rename.
    size_t seg = lines.size();
    for (size_t j = i; j-- > 0;)
      if (lines[j].find("rename") != std::string::npos && lines[j].find(".part\"") != std::string::npos) {
        seg = j;
        break;
      }
    ASSERT_LT(seg, i) << "no segment rename before manifest rename " << manifests;
    bool part_flushed = false, dir_flushed = false, manifest_flushed = false;
    for (size_t j = 0; j < seg; ++j)
      part_flushed |= lines[j].find("fsync(") != std::string::npos && lines[j].find(".part>") != std::string::npos;
    for (size_t j = seg + 1; j < i; ++j) {
      dir_flushed |= lines[j].find("fsync(") != std::string::npos && lines[j].find("/t>)") != std::string::npos;
      manifest_flushed |= lines[j].find("fsync(") != std::string::npos && lines[j].find("kz9tmp-") != std::string::npos;
    }
    EXPECT_TRUE(part_flushed) << "segment not flushed before its rename";
    EXPECT_TRUE(dir_flushed) << "directory not flushed between the segment and the manifest";
    EXPECT_TRUE(manifest_flushed) << "manifest text not flushed before its rename";
  }
  // The new table's manifest before its first segment, then one per batch.
  EXPECT_EQ(manifests, 3);
}

}  // namespace
}  // namespace kz9_live
