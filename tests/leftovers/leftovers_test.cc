// What every program that writes a file the user named leaves behind when
// it is killed at each of its calls in turn, or when a write, a close or a
// flush to the disk fails: its output is the old file or the new one
// whole, and after the next run nothing of the killed run remains, neither
// beside the output nor in the temporary folder. A failure names the
// user's output, never a temporary, and a failed call on the output's own
// file is never reported as success. A finished output reaches its name
// in one order: written, flushed to the disk, closed, renamed, its folder
// flushed.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <random>
#include <regex>
#include <string>
#include <tuple>
#include <vector>

#include "bridges/duckdb_session.h"
#include "core/errors.h"
#include "core/files.h"
#include "core/process.h"
#include "core/sha256.h"
#include "core/testing/kill_walk.h"
#include "core/testing/test_http.h"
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
  // The case's folder is served over HTTP on loopback, and "@URL@" in
  // `args` stands for its address.
  bool served = false;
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
      {"CompressStream", one_csv, "kz9", {"compress", "log", "--stream", "a.csv", "out/a.kz9"}, {"a.kz9"}, kCalls},
      {"CompressQueryable", one_csv, "kz9", {"compress", "qcolumnar", "--stream", "a.csv", "out/a.kz9"}, {"a.kz9"},
       kCalls},
      {"FetchStream", one_csv, "kz9", {"fetch", "@URL@/a.csv", "out/a.kz9", "log"}, {"a.kz9"}, kCalls, true},
      {"FetchBuffered", one_csv, "kz9", {"fetch", "--buffer", "@URL@/a.csv", "out/a.kz9", "log"}, {"a.kz9"}, kCalls,
       true},
      {"Decompress", an_archive, "kz9", {"decompress", "a.kz9", "out/a.csv"}, {"a.csv"}, kCalls},
      {"BundleCreate", a_bundle, "kz9_bundle", {"create", "out/b.kz9", "a.csv", "b.log"}, {"b.kz9"}, kCalls},
      {"BundleExtract", a_bundle, "kz9_bundle", {"extract", "-C", "out", "ab.kz9"}, {"a.csv", "b.log"}, kCalls},
      {"Page", one_csv, "kz9_page", {"a.csv", "out/a.html"}, {"a.html"}, kCalls},
      {"KzPage", one_csv, "kz9", {"page", "a.csv", "out/a.html"}, {"a.html"}, kCalls},
      // The sidecar is published first, and taken back when its archive
      // is not: the archive is the last output.
      {"ParquetTo", a_parquet, "parquet_bridge", {"to", "t.parquet", "out/t.kz9"}, {"t.kz9.schema.json", "t.kz9"},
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

// A case's folder with its inputs, the outputs an undisturbed run makes
// (`fresh_`) and the old files put back in their place (`old_`).
class WriterTest : public ::testing::Test {
 protected:
  void set_up(const Case& c) {
    if (!base::strace_can_trace()) GTEST_SKIP() << "strace cannot trace here";
    dir_ = std::make_unique<base::TempDir>("leftovers");
    d_ = dir_->path();
    fs::create_directories(d_ + "/out");
    fs::create_directories(d_ + "/tmp");
    c.setup(d_);
    if (HasFatalFailure()) return;
    if (c.served) {
      nginx_ = std::make_unique<test_http::Nginx>(d_ + "/server", d_);
      if (!nginx_->up()) GTEST_SKIP() << "nginx did not start";
    }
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

  // The case's arguments, "@URL@" replaced.
  std::vector<std::string> args(const Case& c) const {
    std::vector<std::string> a = c.args;
    for (std::string& arg : a)
      if (arg.starts_with("@URL@")) arg = nginx_->url(arg.substr(5));
    return a;
  }

  base::ProcessResult run(const Case& c, const std::vector<std::string>& strace_before) {
    if (strace_before.empty()) return base::run_process(kBin + "/" + c.program, args(c), options());
    base::ProcessOptions o = options();
    o.search_path = true;
    std::vector<std::string> a = strace_before;
    a.push_back(kBin + "/" + c.program);
    const std::vector<std::string> program_args = args(c);
    a.insert(a.end(), program_args.begin(), program_args.end());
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
  std::unique_ptr<test_http::Nginx> nginx_;
  std::string d_;
  std::map<std::string, base::Bytes> fresh_, old_;
};

class Leftovers : public WriterTest, public ::testing::WithParamInterface<Case> {
 protected:
  void SetUp() override { set_up(GetParam()); }
};

// The texts a strace line shows between double quotes (a rename's names).
std::vector<std::string> quoted(const std::string& line) {
  std::vector<std::string> out;
  for (size_t at = line.find('"'); at != std::string::npos;) {
    const size_t end = line.find('"', at + 1);
    if (end == std::string::npos) break;
    out.push_back(line.substr(at + 1, end - at - 1));
    at = line.find('"', end + 1);
  }
  return out;
}

TEST_P(Leftovers, EachOutputIsWrittenFlushedClosedRenamedAndItsFolderFlushed) {
  const Case& c = GetParam();
  const auto [r, lines] = base::trace_calls("write,pwrite64,fsync,fdatasync,close,rename,renameat,renameat2",
                                            kBin + "/" + c.program, args(c), options());
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const std::string real = fs::canonical(d_).string();
  // Whether line `i` is `call` on a descriptor of a file with one of
  // `names` (strace shows each descriptor by its path).
  auto on = [&](size_t i, const std::string& call, const std::vector<std::string>& names) {
    const size_t at = lines[i].find(" " + call + "(");
    if (at == std::string::npos) return false;
    for (const std::string& n : names)
      if (lines[i].find("/" + n + ">", at) != std::string::npos) return true;
    return false;
  };
  auto renames = [&](size_t i) {
    return lines[i].find("rename") != std::string::npos ? quoted(lines[i]) : std::vector<std::string>{};
  };
  for (const std::string& name : c.outputs) {
    SCOPED_TRACE(name);
    // The rename that put the output in place names its temporary.
    std::optional<size_t> renamed;
    std::string temp;
    for (size_t i = 0; i < lines.size(); ++i) {
      const std::vector<std::string> q = renames(i);
      if (q.size() == 2 && base::base_name(q[1]) == name) {
        renamed = i;
        temp = base::base_name(q[0]);
      }
    }
    ASSERT_TRUE(renamed) << "no rename to " << name;
    // The names its bytes were written under: the temporary's, and that of
    // a private file renamed to it (a container that became the output).
    std::vector<std::string> names = {temp};
    for (size_t i = 0; i < *renamed; ++i) {
      const std::vector<std::string> q = renames(i);
      if (q.size() == 2 && base::base_name(q[1]) == temp) names.push_back(base::base_name(q[0]));
    }
    std::optional<size_t> written, flushed, closed;
    for (size_t i = 0; i < *renamed; ++i) {
      if (on(i, "write", names) || on(i, "pwrite64", names)) written = i;
      if (on(i, "fsync", {temp}) || on(i, "fdatasync", {temp})) flushed = i;
      if (on(i, "close", {temp})) closed = i;
    }
    ASSERT_TRUE(written && flushed && closed) << "written, flushed and closed: " << written.has_value()
                                              << flushed.has_value() << closed.has_value();
    EXPECT_LT(*written, *flushed);
    EXPECT_LT(*flushed, *closed);
    bool folder_flushed = false;
    for (size_t i = *renamed + 1; i < lines.size() && !folder_flushed; ++i)
      folder_flushed = lines[i].find(" fsync(") != std::string::npos &&
                       lines[i].find("<" + real + "/out>)") != std::string::npos;
    EXPECT_TRUE(folder_flushed);
  }
}

TEST_P(Leftovers, AKilledWriterLeavesTheOldOrTheNewFileAndTheNextRunLeavesNothingElse) {
  const Case& c = GetParam();
  int kills = 0;
  for (const std::string& call : c.calls) {
    SCOPED_TRACE(call);
    const int n = base::kill_at_each_call(call, kBin + "/" + c.program, args(c), options(), [&](int at) {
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

// A call that fails, with the error it fails with and the words the
// message gives it.
struct Fault {
  std::string call;
  std::string error;
  std::string words;
};

const std::vector<Fault> kFaults = {
    {"write", "ENOSPC", "no space left"},    // a full disk
    {"close", "ENOSPC", "no space left"},    // a file system that writes at close (NFS, a quota)
    {"fsync", "EIO", "input/output error"},  // a disk that fails the flush
};

void PrintTo(const Fault& f, std::ostream* os) { *os << f.call << " fails with " << f.error; }

class FailedCalls : public WriterTest, public ::testing::WithParamInterface<std::tuple<Case, Fault>> {
 protected:
  void SetUp() override { set_up(std::get<0>(GetParam())); }

  // Whether the failed call that ends `trace` (strace's, with the opens
  // before it, descriptors shown by their paths) was one on an output's
  // own file: a write, a flush, or the close of a descriptor opened for
  // writing, of a file in a writer's folder beside the outputs; or a flush
  // of their folder.
  bool of_an_output(const std::string& trace) const {
    std::vector<std::string> lines;
    for (size_t at = 0; at <= trace.size();) {
      const size_t end = std::min(trace.find('\n', at), trace.size());
      lines.push_back(trace.substr(at, end - at));
      at = end + 1;
    }
    const std::string& line = lines.back();
    const std::string real = fs::canonical(d_).string();
    if (line.find(" fsync(") != std::string::npos && line.find("<" + real + "/out>") != std::string::npos) return true;
    const size_t at = line.find("<" + real + "/out/.kz9tmp-");
    if (at == std::string::npos) return false;
    const std::string path = line.substr(at + 1, line.find('>', at) - at - 1);
    // A writer's folder itself, not a file in one.
    if (std::regex_match(base::base_name(path), std::regex(R"(\.kz9tmp-[0-9]+-[a-z0-9]{12})"))) return false;
    const size_t close = line.find(" close(");
    if (close == std::string::npos) return true;
    // A close: of a descriptor opened for writing (one opened otherwise, a
    // dup, counts as such).
    const std::string fd = line.substr(close + 7, line.find('<', close) - close - 7);
    for (size_t i = lines.size() - 1; i-- > 0;) {
      if (lines[i].find(" openat(") != std::string::npos &&
          lines[i].find(") = " + fd + "<" + path + ">") != std::string::npos)
        return lines[i].find("O_WRONLY") != std::string::npos || lines[i].find("O_RDWR") != std::string::npos;
    }
    return true;
  }
};

TEST_P(FailedCalls, GetTheOutputsNameAndPublishNothing) {
  const auto& [c, f] = GetParam();
  const base::TempDir logs("failed-calls");
  const std::string log = logs.path() + "/strace.log";
  int refused = 0;
  for (int n = 1; n < 400; ++n) {
    SCOPED_TRACE(f.call + " " + std::to_string(n) + " fails with " + f.error);
    const base::ProcessResult r = run(c, {"-f", "-y", "-o", log, "-e", "trace=openat," + f.call, "-e",
                                          "inject=" + f.call + ":error=" + f.error + ":when=" + std::to_string(n)});
    const std::string trace = base::read_file(log);
    const size_t injected = trace.find("(INJECTED)");
    if (injected == std::string::npos) break;  // no process made n such calls
    const std::string upto = trace.substr(0, injected);
    EXPECT_EQ(tree(d_ + "/tmp"), std::vector<std::string>{});
    if (r.exit_code == 127 && r.err.find("error while loading shared libraries") != std::string::npos) {
      // The loader's own call, before the program ran: nothing changed.
      for (const auto& [name, bytes] : old_) EXPECT_TRUE(base::read_file(out(name)) == bytes) << name;
      continue;
    }
    if (r.exit_code == 0) {
      // A call of no output's failed (a lost progress line, an input's
      // close) and the run went on: the outputs are whole.
      EXPECT_FALSE(of_an_output(upto)) << "reported as success: " << upto.substr(upto.rfind('\n') + 1);
      for (const auto& [name, bytes] : fresh_) EXPECT_TRUE(base::read_file(out(name)) == bytes) << name;
      put_back_old();
      continue;
    }
    ++refused;
    EXPECT_EQ(r.exit_code, 1) << r.err;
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
      EXPECT_NE(err.find(f.words), std::string::npos) << err;
      bool named = false;
      for (const auto& [name, bytes] : fresh_)
        named = named || err.find("cannot write 'out/" + name + "'") != std::string::npos;
      EXPECT_TRUE(named) << err;
      // Each output is the old file or, where a program writes several one
      // after another (a bundle's entries), the new one whole; the last is
      // the old one.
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

std::string fault_name(const ::testing::TestParamInfo<std::tuple<Case, Fault>>& info) {
  return std::get<0>(info.param).name + "_" + std::get<1>(info.param).call;
}

INSTANTIATE_TEST_SUITE_P(Writers, FailedCalls,
                         ::testing::Combine(::testing::ValuesIn(cases()), ::testing::ValuesIn(kFaults)), fault_name);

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

// `parquet_bridge to` over what an earlier run left at its output: a pair
// made from another table, a sidecar standing alone, or nothing. The
// archive and its sidecar are one: a close, a flush or a rename failing at
// each point in turn leaves what stood exactly as it was; a kill at each
// rename leaves it too, or the new pair, or the new sidecar beside the
// archive that stood or beside none (never an archive without its
// sidecar); every reader then answers the table of a whole pair or
// refuses; and the next run of the same command publishes the new pair
// whole.
class ParquetPair : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    if (!base::strace_can_trace()) GTEST_SKIP() << "strace cannot trace here";
    dir_ = std::make_unique<base::TempDir>("parquet-pair");
    d_ = dir_->path();
    fs::create_directories(d_ + "/out");
    fs::create_directories(d_ + "/tmp");
    make_parquet(d_ + "/t.parquet", 300);
    // The older table has other columns and rows.
    kz9_bridges::DuckSession s;
    s.exec("COPY (SELECT 'old' || i AS name, i::INTEGER AS n FROM range(40) t(i)) TO $1 (FORMAT parquet)",
           {d_ + "/old.parquet"});
    for (auto [table, pair] : {std::pair{"old.parquet", &old_}, std::pair{"t.parquet", &fresh_}}) {
      run_ok(kBin + "/parquet_bridge", {"to", table, "out/t.parquet.kz9"}, d_);
      if (HasFatalFailure()) return;
      *pair = {base::read_file(archive()), base::read_file(sidecar())};
    }
    if (GetParam() == "sidecar alone") old_.first.reset();
    if (GetParam() == "nothing") old_ = {};
    put_back();
  }

  using Pair = std::pair<std::optional<base::Bytes>, std::optional<base::Bytes>>;
  // Named as the lakehouse gateway serves it ("/t.parquet").
  std::string archive() const { return d_ + "/out/t.parquet.kz9"; }
  std::string sidecar() const { return d_ + "/out/t.parquet.kz9.schema.json"; }
  Pair now() const {
    auto read = [](const std::string& p) {
      return base::path_exists(p) ? std::optional<base::Bytes>(base::read_file(p)) : std::nullopt;
    };
    return {read(archive()), read(sidecar())};
  }
  void put_back() {
    for (const std::string folder : {"/out", "/tmp"})
      for (const auto& e : fs::directory_iterator(d_ + folder)) fs::remove_all(e.path());
    if (old_.first) base::write_file(archive(), *old_.first);
    if (old_.second) base::write_file(sidecar(), *old_.second);
  }
  base::ProcessOptions options() const {
    base::ProcessOptions o;
    o.workdir = d_;
    o.env = {{"TMPDIR", d_ + "/tmp"}};
    return o;
  }
  const std::vector<std::string> args_ = {"to", "t.parquet", "out/t.parquet.kz9"};

  // What each reader of the output answers (a typed preview, a query, the
  // table's CSV, the digest of the Parquet file served over HTTP), or
  // absent where it refuses: a status other than 0, an HTTP status other
  // than 200.
  std::map<std::string, std::optional<std::string>> readings() const {
    std::map<std::string, std::optional<std::string>> got;
    const auto ran = [&](const std::string& program, const std::vector<std::string>& args) {
      const base::ProcessResult r = base::run_process(kBin + "/" + program, args, options());
      return r.exit_code == 0 ? std::optional<std::string>(r.out) : std::nullopt;
    };
    got["kz9_arrow"] = ran("kz9_arrow", {"out/t.parquet.kz9"});
    got["kz9_duckdb"] = ran("kz9_duckdb", {"out/t.parquet.kz9", "SELECT * FROM t ORDER BY ALL LIMIT 3"});
    const std::string csv = d_ + "/back.csv";
    got["parquet_bridge from"] = ran("parquet_bridge", {"from", "out/t.parquet.kz9", csv});
    if (got["parquet_bridge from"]) {
      got["parquet_bridge from"] = base::read_file(csv);
      fs::remove(csv);
    }
    EXPECT_FALSE(base::path_exists(csv)) << "a refused read left its CSV";
    fs::remove_all(d_ + "/cache");
    test_http::ServerProcess gate(kBin + "/lakehouse_gate", {"serve", d_ + "/out", "--cache", d_ + "/cache"},
                                  std::chrono::seconds(120), options());
    if (gate.port() == 0) {
      ADD_FAILURE() << "the gateway did not start: " << gate.stop().err;
      return got;
    }
    base::ProcessOptions o = options();
    o.search_path = true;
    const std::string body = d_ + "/served.parquet";
    const base::ProcessResult r = base::run_process(
        "curl", {"-s", "--max-time", "60", "-o", body, "-w", "%{http_code}", gate.url("/t.parquet")}, o);
    got["lakehouse_gate"] = std::nullopt;
    if (r.out == "200") got["lakehouse_gate"] = base::sha256_hex(base::read_file(body));
    fs::remove(body);
    fs::remove_all(d_ + "/cache");
    return got;
  }

  std::unique_ptr<base::TempDir> dir_;
  std::string d_;
  Pair old_, fresh_;
};

TEST_P(ParquetPair, AFailureLeavesWhatStoodAsItWas) {
  struct Fault {
    std::string calls, error;
  };
  // The closes before the first of a descriptor in the output's folder
  // (the loader's, the table's reads) are of no file of the pair's.
  int first_close = 1;
  if (GetParam() == "pair") {
    const auto [r, lines] = base::trace_calls("close", kBin + "/parquet_bridge", args_, options());
    ASSERT_EQ(r.exit_code, 0) << r.err;
    const std::string out = "<" + fs::canonical(d_).string() + "/out/";
    int n = 0;
    for (const std::string& line : lines) {
      if (line.find("close(") == std::string::npos || line.find("resumed>") != std::string::npos) continue;
      ++n;
      if (line.find(out) != std::string::npos) break;
    }
    first_close = std::max(1, n - 1);
  }
  int refused = 0;
  for (const Fault& f : std::vector<Fault>{{"close", "ENOSPC"}, {"fsync", "EIO"}, {"rename,renameat,renameat2", "EXDEV"}}) {
    SCOPED_TRACE(f.calls);
    // Every close comes before either rename: one walk of them shows it.
    if (f.calls == "close" && GetParam() != "pair") continue;
    put_back();  // a traced run, and the last run of a walk, publish the new pair
    const int n = base::fail_at_each_call(
        f.calls, f.error, kBin + "/parquet_bridge", args_, options(), [&](int at, const base::ProcessResult& r) {
          SCOPED_TRACE("failed at call " + std::to_string(at));
          EXPECT_EQ(tree(d_ + "/tmp"), std::vector<std::string>{});
          if (r.exit_code == 127 && r.err.find("error while loading shared libraries") != std::string::npos) {
            // The loader's own call, before the program ran.
            EXPECT_TRUE(now() == old_);
          } else if (r.exit_code == 0) {
            // A call of no output's (an input's close) failed: the new pair.
            EXPECT_TRUE(now() == fresh_);
          } else {
            ++refused;
            EXPECT_EQ(r.exit_code, 1) << r.err;
            EXPECT_NE(r.err.find("cannot write 'out/t.parquet.kz9"), std::string::npos) << r.err;
            EXPECT_TRUE(now() == old_) << r.err;
            std::vector<std::string> stood;
            if (old_.first) stood.push_back("t.parquet.kz9");
            if (old_.second) stood.push_back("t.parquet.kz9.schema.json");
            EXPECT_EQ(tree(d_ + "/out"), stood);
          }
          put_back();
        },
        300, f.calls == "close" ? first_close : 1);
    ASSERT_GE(n, 0) << "the runs never ended";
  }
  EXPECT_GT(refused, 0);
}

TEST_P(ParquetPair, AKillLeavesNoPairAReaderTakesForWhole) {
  // What the readers answer of each whole pair.
  for (const auto& [file, bytes] : {std::pair{archive(), *fresh_.first}, std::pair{sidecar(), *fresh_.second}})
    base::write_file(file, bytes);
  const auto fresh_answers = readings();
  for (const auto& [reader, answer] : fresh_answers) ASSERT_TRUE(answer) << reader << " refused the new pair";
  put_back();
  const bool old_whole = old_.first && old_.second;
  const auto old_answers = old_whole ? readings() : decltype(readings()){};
  std::map<std::string, std::optional<std::string>> refused;
  for (const auto& [reader, answer] : fresh_answers) refused[reader] = std::nullopt;

  int kills = 0, mixed = 0;
  const int n = base::kill_at_each_call(
      "rename,renameat,renameat2", kBin + "/parquet_bridge", args_, options(), [&](int at) {
        SCOPED_TRACE("killed at rename " + std::to_string(at));
        ++kills;
        const Pair left = now();
        if (left != old_ && left != fresh_) {
          // Only the archive's rename is still to come: the new sidecar
          // beside what stood at the archive's name.
          EXPECT_TRUE(left.first == old_.first && left.second == fresh_.second);
          ++mixed;
        }
        // A whole pair's table, or a refusal at every door.
        EXPECT_EQ(readings(), left == fresh_ ? fresh_answers : left == old_ && old_whole ? old_answers : refused);
        // The same command again: the new pair, whole, and nothing else.
        const base::ProcessResult next = base::run_process(kBin + "/parquet_bridge", args_, options());
        ASSERT_EQ(next.exit_code, 0) << next.err;
        EXPECT_TRUE(now() == fresh_);
        EXPECT_EQ(tree(d_ + "/out"), (std::vector<std::string>{"t.parquet.kz9", "t.parquet.kz9.schema.json"}));
        EXPECT_EQ(tree(d_ + "/tmp"), std::vector<std::string>{});
        put_back();
      });
  ASSERT_GE(n, 0) << "the runs never ended";
  EXPECT_GT(kills, 0);
  EXPECT_GT(mixed, 0) << "no kill fell between the two renames";
}

INSTANTIATE_TEST_SUITE_P(Over, ParquetPair, ::testing::Values("pair", "sidecar alone", "nothing"),
                         [](const ::testing::TestParamInfo<std::string>& info) {
                           std::string name = info.param;
                           for (char& c : name)
                             if (c == ' ') c = '_';
                           return name;
                         });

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
