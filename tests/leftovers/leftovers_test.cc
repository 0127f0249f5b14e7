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
#include <random>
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

// The programs that write through temporaries of their own (a child's
// private segment file, a staging folder, a run folder, a batch file, the
// check of an archive) meet a full disk at each point in turn: their
// output folder, or the temporary folder, is a file system of its own too
// small for the run, of 4 KiB, then 8 KiB, ... until the run fits.
// Whatever they print names the user's files and folders, never a
// temporary.
struct FullDiskCase {
  std::string name;
  std::function<void(const std::string& dir)> setup;
  std::string program;
  std::vector<std::string> args;  // outputs below "out/"
  std::string stdin;              // a file of the case's folder read as standard input ("": none)
};

// A CSV of `rows` rows of random numbers: its archive takes tens of KiB,
// so that a file system of a few KiB fills at each of its writes in turn.
std::string random_csv(int rows) {
  std::mt19937_64 rng(rows);
  std::string csv;
  for (int i = 0; i < rows; ++i)
    csv += std::to_string(i) + "," + std::to_string(rng() >> 24) + "," + std::to_string(rng() % 1000000) + "\n";
  return csv;
}

void a_source_tree(const std::string& dir) {
  fs::create_directories(dir + "/src/sub");
  base::write_file(dir + "/src/a.csv", random_csv(2000));
  base::write_file(dir + "/src/sub/b.log", "2024-01-01 start\n2024-01-01 stop\n");
}
void a_database(const std::string& dir) {
  std::string sql = "CREATE TABLE ev(id INTEGER, name TEXT, v REAL);\nBEGIN;\n";
  std::mt19937_64 rng(7);
  for (int i = 0; i < 2000; ++i)
    sql += "INSERT INTO ev VALUES(" + std::to_string(i) + ", 'n" + std::to_string(rng() >> 24) + "', " +
           std::to_string(rng() % 1000000) + ".25);\n";
  base::write_file(dir + "/ev.sql", sql + "COMMIT;\n");
  ASSERT_EQ(base::run_status("sqlite3 '" + dir + "/ev.db' < '" + dir + "/ev.sql'"), 0);
}
void a_long_csv(const std::string& dir) { base::write_file(dir + "/a.csv", random_csv(2000)); }

std::vector<FullDiskCase> full_disk_cases() {
  return {
      {"TableAppend", a_long_csv, "kz9_table", {"out/T", "append", "a.csv"}, ""},
      {"Live", a_long_csv, "kz9_live", {"out/T", "--batch-lines", "700"}, "a.csv"},
      {"Migrate", a_source_tree, "kz9_migrate", {"src", "out/dst"}, ""},
      {"SqlArchive", a_database, "sqlarchiver",
       {"archive", "--dsn", "ev.db", "--table", "ev", "--watermark", "id", "--before", "100000", "--out", "out/arc"},
       ""},
  };
}

void PrintTo(const FullDiskCase& c, std::ostream* os) { *os << c.name; }

// Whether this process may mount a small file system of its own (in a
// mount namespace; as another user, in a user namespace too).
bool can_mount_small_file_systems(const std::string& dir) {
  base::ProcessOptions o;
  o.search_path = true;
  std::vector<std::string> a = {"-m",    "--propagation", "private", "mount",   "-t",
                                "tmpfs", "-o",            "size=4k", "kz9full", dir};
  if (::geteuid() != 0) a.insert(a.begin(), "-r");
  try {
    return base::run_process("unshare", a, o).exit_code == 0;
  } catch (const base::OSError&) {
    return false;
  }
}

class FullDisk : public ::testing::TestWithParam<FullDiskCase> {};

TEST_P(FullDisk, NoMessageNamesATemporary) {
  const FullDiskCase& c = GetParam();
  const base::TempDir probe("full-disk-probe");
  if (!can_mount_small_file_systems(probe.path())) GTEST_SKIP() << "no small file system can be mounted here";
  int refused = 0;
  for (const std::string full : {"out", "tmp"}) {
    bool fitted = false;
    for (int kib = 4; kib <= 1024 && !fitted; kib += 4) {
      SCOPED_TRACE(full + " of " + std::to_string(kib) + " KiB");
      const base::TempDir dir("full-disk-case");
      const std::string d = dir.path();
      fs::create_directories(d + "/out");
      fs::create_directories(d + "/tmp");
      c.setup(d);
      if (HasFatalFailure()) return;
      base::ProcessOptions o;
      o.workdir = d;
      o.env = {{"TMPDIR", d + "/tmp"}};
      o.search_path = true;
      if (!c.stdin.empty()) {
        o.stdin_from = base::StdinFrom::kFile;
        o.stdin_path = d + "/" + c.stdin;
      }
      const std::string small = "size=" + std::to_string(kib) + "k", large = "size=64m";
      std::vector<std::string> a = {"-m", "--propagation", "private", "sh", "-c",
                                    "mount -t tmpfs -o " + std::string(full == "out" ? small : large) +
                                        " kz9full out && mount -t tmpfs -o " + (full == "tmp" ? small : large) +
                                        " kz9full tmp && exec \"$0\" \"$@\"",
                                    kBin + "/" + c.program};
      if (::geteuid() != 0) a.insert(a.begin(), "-r");
      a.insert(a.end(), c.args.begin(), c.args.end());
      const base::ProcessResult r = base::run_process("unshare", a, o);
      // The case's folder may itself lie in a temporary folder of this
      // test's: only what lies below it counts.
      std::string said = r.out + r.err;
      for (size_t at; (at = said.find(d)) != std::string::npos;) said.replace(at, d.size(), "D");
      for (const char* temporary : {".kz9tmp", ".part'", "kz9live", ".sqlarchiver-run", ".kz9_migrate", "/proc/self/fd",
                                    "D/tmp/"})
        EXPECT_EQ(said.find(temporary), std::string::npos) << temporary << " in:\n" << said;
      if (said.find("no space left") != std::string::npos) ++refused;
      fitted = r.exit_code == 0 && said.find("no space left") == std::string::npos;
    }
    EXPECT_TRUE(fitted) << "the run never fitted its " << full << " folder";
  }
  EXPECT_GT(refused, 0);
}

INSTANTIATE_TEST_SUITE_P(Agents, FullDisk, ::testing::ValuesIn(full_disk_cases()),
                         [](const ::testing::TestParamInfo<FullDiskCase>& info) { return info.param.name; });

// DuckDB renders a Parquet table for `parquet_bridge to` straight into a
// private file in the temporary folder: a rename refused for want of room
// at any point is said of the output, never of the table read.
TEST(FullDiskRename, ParquetToNamesItsOutput) {
  if (!base::strace_can_trace()) GTEST_SKIP() << "strace cannot trace here";
  const base::TempDir dir("full-disk-rename");
  const std::string d = dir.path(), log = d + "/strace.log";
  fs::create_directories(d + "/out");
  fs::create_directories(d + "/tmp");
  a_parquet(d);
  base::ProcessOptions o;
  o.workdir = d;
  o.env = {{"TMPDIR", d + "/tmp"}};
  o.search_path = true;
  int refused = 0;
  for (int n = 1;; ++n) {
    SCOPED_TRACE("no room at rename " + std::to_string(n));
    const base::ProcessResult r =
        base::run_process("strace", {"-f", "-o", log, "-e", "trace=rename,renameat,renameat2", "-e",
                                     "inject=rename,renameat,renameat2:error=ENOSPC:when=" + std::to_string(n),
                                     kBin + "/parquet_bridge", "to", "t.parquet", "out/t.kz9"},
                          o);
    if (base::read_file(log).find("(INJECTED)") == std::string::npos) break;
    std::string err = r.err;
    for (size_t at; (at = err.find(d)) != std::string::npos;) err.replace(at, d.size(), "D");
    EXPECT_EQ(r.exit_code, 1) << err;
    EXPECT_EQ(err.find(".kz9tmp"), std::string::npos) << err;
    EXPECT_EQ(err.find("as a Parquet table"), std::string::npos) << err;
    EXPECT_NE(err.find("no space left on the device"), std::string::npos) << err;
    const bool named =
        err.find("'out/t.kz9'") != std::string::npos || err.find("'out/t.kz9.schema.json'") != std::string::npos;
    EXPECT_TRUE(named) << err;
    ++refused;
    for (const std::string folder : {"/out", "/tmp"})
      for (const auto& e : fs::directory_iterator(d + folder)) fs::remove_all(e.path());
  }
  EXPECT_GT(refused, 0);
}

}  // namespace
