// What every program that writes a file the user named leaves behind when
// it is killed at each of its calls in turn, or refused room on the disk:
// its output is the old file or the new one whole, and after the next run
// nothing of the killed run remains, neither beside the output nor in the
// temporary folder. A failed write names the user's output, never a
// temporary.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "bridges/duckdb_session.h"
#include "core/errors.h"
#include "core/files.h"
#include "core/process.h"
#include "core/testing/kill_walk.h"
#include "core/testing/test_util.h"

namespace {

namespace fs = std::filesystem;

const std::string kBin = KZ9_BIN_DIR;

// Every entry below `dir`, as paths relative to it, sorted.
std::vector<std::string> tree(const std::string& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec))
    out.push_back(fs::relative(it->path(), dir).string());
  std::sort(out.begin(), out.end());
  return out;
}

// A CSV of `rows` rows that the table codecs take.
std::string table_csv(int rows) {
  std::string csv;
  for (int i = 0; i < rows; ++i)
    csv += std::to_string(i) + ",name" + std::to_string(i % 17) + "," + std::to_string(i * 3 % 101) + ".5\n";
  return csv;
}

// A Parquet table of `rows` rows: id BIGINT, s VARCHAR, f DOUBLE.
void make_parquet(const std::string& path, int rows) {
  kz9_bridges::DuckSession s;
  s.exec("SET threads = 1");
  s.exec("COPY (SELECT i::BIGINT AS id, 'v' || (i % 9) AS s, i * 0.5 AS f FROM range(" + std::to_string(rows) +
             ") t(i)) TO $1 (FORMAT parquet)",
         {path});
}

void run_ok(const std::string& program, const std::vector<std::string>& args, const std::string& dir) {
  base::ProcessOptions o;
  o.workdir = dir;
  o.env = {{"TMPDIR", dir + "/tmp"}};
  const base::ProcessResult r = base::run_process(program, args, o);
  ASSERT_EQ(r.exit_code, 0) << program << ": " << r.err;
}

struct Case {
  std::string name;
  // Makes the inputs in the case's folder (its working directory).
  std::function<void(const std::string& dir)> setup;
  std::string program;
  std::vector<std::string> args;
  // The files the program writes, below "out/" (which holds nothing else).
  std::vector<std::string> outputs;
  // The calls killed in turn.
  std::vector<std::string> calls;
};

void one_csv(const std::string& dir) { base::write_file(dir + "/a.csv", table_csv(400)); }
void an_archive(const std::string& dir) {
  one_csv(dir);
  run_ok(kBin + "/kz9", {"compress", "auto", "a.csv", "a.kz9"}, dir);
}
void a_bundle(const std::string& dir) {
  one_csv(dir);
  base::write_file(dir + "/b.log", "2024-01-01 start\n2024-01-01 stop\n");
  run_ok(kBin + "/kz9_bundle", {"create", "ab.kz9", "a.csv", "b.log"}, dir);
}
void a_parquet(const std::string& dir) { make_parquet(dir + "/t.parquet", 300); }
void a_table_archive(const std::string& dir) {
  a_parquet(dir);
  run_ok(kBin + "/parquet_bridge", {"to", "t.parquet", "t.kz9"}, dir);
}
void a_media_container(const std::string& dir) {
  ASSERT_EQ(base::run_status("ffmpeg -v error -y -f lavfi -i testsrc=size=32x24:rate=10 -frames:v 4 -pix_fmt yuv420p '" +
                             dir + "/v.y4m'"),
            0);
  run_ok(kBin + "/kz9_media", {"build", "v.y4m", "v.kz9"}, dir);
}

const std::vector<std::string> kCalls = {"mkdir", "rename", "unlink", "rmdir", "write"};

std::vector<Case> cases() {
  return {
      {"Compress", one_csv, "kz9", {"compress", "auto", "a.csv", "out/a.kz9"}, {"a.kz9"}, kCalls},
      {"Decompress", an_archive, "kz9", {"decompress", "a.kz9", "out/a.csv"}, {"a.csv"}, kCalls},
      {"BundleCreate", a_bundle, "kz9_bundle", {"create", "out/b.kz9", "a.csv", "b.log"}, {"b.kz9"}, kCalls},
      {"BundleExtract", a_bundle, "kz9_bundle", {"extract", "-C", "out", "ab.kz9"}, {"a.csv", "b.log"}, kCalls},
      {"Page", one_csv, "kz9_page", {"a.csv", "out/a.html"}, {"a.html"}, kCalls},
      {"ParquetTo", a_parquet, "parquet_bridge", {"to", "t.parquet", "out/t.kz9"}, {"t.kz9", "t.kz9.schema.json"},
       {"mkdir", "rename", "unlink", "rmdir"}},
      {"ParquetFrom", a_table_archive, "parquet_bridge", {"from", "t.kz9", "out/t.csv"}, {"t.csv"}, kCalls},
      {"Arrow", a_table_archive, "kz9_arrow", {"--to", "ipc", "--out", "out/t.arrow", "t.kz9"}, {"t.arrow"}, kCalls},
      {"MediaClip", a_media_container, "kz9_media", {"clip", "v.kz9", "out/c.kz9", "0,2"}, {"c.kz9"},
       {"mkdir", "rename", "unlink", "rmdir", "write", "fsync"}},
      {"MediaRedact", a_media_container, "kz9_media", {"redact", "v.kz9", "out/r.kz9", "1"}, {"r.kz9"},
       {"mkdir", "rename", "unlink", "rmdir", "write", "fsync"}},
  };
}

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class Leftovers : public ::testing::TestWithParam<Case> {
 protected:
  void SetUp() override {
    if (!base::strace_can_trace()) GTEST_SKIP() << "strace cannot trace here";
    const Case& c = GetParam();
    dir_ = std::make_unique<base::TempDir>("leftovers");
    d_ = dir_->path();
    fs::create_directories(d_ + "/out");
    fs::create_directories(d_ + "/tmp");
    c.setup(d_);
    if (HasFatalFailure()) return;
    // The new outputs, from an undisturbed run; then the old ones back.
    const base::ProcessResult clean = run(c, {});
    ASSERT_EQ(clean.exit_code, 0) << clean.err;
    for (const std::string& o : c.outputs) {
      fresh_[o] = base::read_file(out(o));
      old_[o] = "the old " + o + "\n";
    }
    put_back_old();
    clear(d_ + "/tmp");
  }

  std::string out(const std::string& name) const { return d_ + "/out/" + name; }

  base::ProcessOptions options() const {
    base::ProcessOptions o;
    o.workdir = d_;
    o.env = {{"TMPDIR", d_ + "/tmp"}};
    return o;
  }

  base::ProcessResult run(const Case& c, const std::vector<std::string>& strace_before) {
    if (strace_before.empty()) return base::run_process(kBin + "/" + c.program, c.args, options());
    base::ProcessOptions o = options();
    o.search_path = true;
    std::vector<std::string> a = strace_before;
    a.push_back(kBin + "/" + c.program);
    a.insert(a.end(), c.args.begin(), c.args.end());
    return base::run_process("strace", a, o);
  }

  void put_back_old() {
    clear(d_ + "/out");
    for (const auto& [name, bytes] : old_) base::write_file(out(name), bytes);
  }

  static void clear(const std::string& dir) {
    for (const auto& e : fs::directory_iterator(dir)) fs::remove_all(e.path());
  }

  std::vector<std::string> output_names() const {
    std::vector<std::string> names;
    for (const auto& [name, bytes] : fresh_) names.push_back(name);
    return names;
  }

  std::unique_ptr<base::TempDir> dir_;
  std::string d_;
  std::map<std::string, base::Bytes> fresh_, old_;
};

TEST_P(Leftovers, AKilledWriterLeavesTheOldOrTheNewFileAndTheNextRunLeavesNothingElse) {
  const Case& c = GetParam();
  int kills = 0;
  for (const std::string& call : c.calls) {
    SCOPED_TRACE(call);
    const int n = base::kill_at_each_call(call, kBin + "/" + c.program, c.args, options(), [&](int at) {
      SCOPED_TRACE("killed at call " + std::to_string(at));
      for (const auto& [name, bytes] : fresh_) {
        const base::Bytes now = base::path_exists(out(name)) ? base::read_file(out(name)) : "";
        EXPECT_TRUE(now == bytes || now == old_[name]) << name << ": a file of " << now.size() << " bytes";
      }
      const base::ProcessResult next = run(c, {});
      ASSERT_EQ(next.exit_code, 0) << next.err;
      EXPECT_EQ(tree(d_ + "/out"), output_names());
      EXPECT_EQ(tree(d_ + "/tmp"), std::vector<std::string>{});
      for (const auto& [name, bytes] : fresh_) EXPECT_TRUE(base::read_file(out(name)) == bytes) << name;
      put_back_old();
    });
    ASSERT_GE(n, 0) << "the runs never ended";
    kills += n;
  }
  EXPECT_GT(kills, 0);
}

TEST_P(Leftovers, ADiskWithoutRoomGetsTheOutputsNameAndKeepsNothing) {
  const Case& c = GetParam();
  const base::TempDir logs("no-room");
  const std::string log = logs.path() + "/strace.log";
  int refused = 0;
  for (int n = 1; n < 400; ++n) {
    SCOPED_TRACE("no room at write " + std::to_string(n));
    const base::ProcessResult r = run(
        c, {"-f", "-o", log, "-e", "trace=write", "-e", "inject=write:error=ENOSPC:when=" + std::to_string(n)});
    if (base::read_file(log).find("(INJECTED)") == std::string::npos) break;  // no process made n writes
    EXPECT_EQ(tree(d_ + "/tmp"), std::vector<std::string>{});
    if (r.exit_code == 0) {
      // A lost line of its own (a progress note) and the run went on: the
      // outputs are whole.
      for (const auto& [name, bytes] : fresh_) EXPECT_TRUE(base::read_file(out(name)) == bytes) << name;
      put_back_old();
      continue;
    }
    ++refused;
    // The case's own folder may itself sit in a temporary folder of this
    // test's: only what lies below it counts.
    std::string err = r.err;
    for (size_t at; (at = err.find(d_)) != std::string::npos;) err.replace(at, d_.size(), "D");
    EXPECT_EQ(err.find(".kz9tmp"), std::string::npos) << err;
    EXPECT_EQ(err.find("/proc/self/fd"), std::string::npos) << err;
    EXPECT_EQ(tree(d_ + "/out"), output_names());
    if (err.find("standard output") != std::string::npos) {
      // The lines after the work: each output is the old or the new one.
      for (const auto& [name, bytes] : fresh_) {
        const base::Bytes now = base::read_file(out(name));
        EXPECT_TRUE(now == bytes || now == old_[name]) << name;
      }
    } else {
      EXPECT_NE(err.find("no space left"), std::string::npos) << err;
      bool named = false;
      for (const auto& [name, bytes] : fresh_) named = named || err.find("'out/" + name + "'") != std::string::npos;
      EXPECT_TRUE(named) << err;
      // Each output is the old file or, where a program writes several one
      // after another (a bundle's entries), the new one whole.
      for (const auto& [name, bytes] : fresh_) {
        const base::Bytes now = base::read_file(out(name));
        EXPECT_TRUE(now == bytes || now == old_[name]) << name;
      }
      EXPECT_TRUE(base::read_file(out(c.outputs.back())) == old_[c.outputs.back()]);
    }
    put_back_old();
  }
  EXPECT_GT(refused, 0);
}

INSTANTIATE_TEST_SUITE_P(Writers, Leftovers, ::testing::ValuesIn(cases()),
                         [](const ::testing::TestParamInfo<Case>& info) { return info.param.name; });

}  // namespace
