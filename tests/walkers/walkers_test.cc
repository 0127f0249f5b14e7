// The walkers that replace or delete the files of a tree (kz9_watch and
// `lakehouse_gate tier`) over one tree: they pass over a table's folder
// and our programs' work folders whole, name each such folder once in a
// line of its own, and take look-alike names for what they are. The
// watcher leaves an archive's schema sidecar beside its archive.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "bridges/duckdb_session.h"
#include "core/files.h"
#include "core/process.h"

namespace {

namespace fs = std::filesystem;

const std::string kBin = KZ9_BIN_DIR;

// What becomes of a file of the tree at one walker's run.
enum class Fate { kKept, kTiered };

struct Entry {
  std::string path;  // below the root
  Fate watch;        // at `kz9_watch --once --delete-original`
  Fate tier;         // at `lakehouse_gate tier`
};

// The tree. Table folders (a manifest, or a segment alone) and work
// folders are passed over with all they hold; look-alikes (five-digit
// segments, a manifest's backup, heads with the wrong tail, a folder that
// only begins like the object service's) are not. The lakehouse tier
// takes only *.parquet and enters no hidden folder.
const std::vector<Entry> kTree = {
    {"a.csv", Fate::kTiered, Fate::kKept},
    {"lake/x.parquet", Fate::kTiered, Fate::kTiered},
    {"p.parquet.kz9", Fate::kKept, Fate::kKept},              // an archive of parquet_bridge's
    {"p.parquet.kz9.schema.json", Fate::kKept, Fate::kKept},  // and its sidecar
    {"cfg", Fate::kTiered, Fate::kKept},                      // no archive: its ".schema.json" is a file
    {"cfg.schema.json", Fate::kTiered, Fate::kKept},
    {"u/_manifest.json", Fate::kKept, Fate::kKept},
    {"u/deep/y.csv", Fate::kKept, Fate::kKept},
    {"u/deep/y.parquet", Fate::kKept, Fate::kKept},
    {"segs/seg_000001.kz9", Fate::kKept, Fate::kKept},
    {"segs/s.parquet", Fate::kKept, Fate::kKept},
    {"look/seg_00001.kz9", Fate::kKept, Fate::kKept},  // an archive, not a segment
    {"look/_manifest.json.bak", Fate::kTiered, Fate::kKept},
    {"look/l.parquet", Fate::kTiered, Fate::kTiered},
    {"kz9live-backup/b.parquet", Fate::kTiered, Fate::kTiered},
    {".sqlarchiver-run-Ab12C/e.csv", Fate::kTiered, Fate::kKept},
    {"arc/.sqlarchiver-run-Ab12Cd/e.csv", Fate::kKept, Fate::kKept},
    {"dst/.kz9_migrate-41-xY12zW/s.log", Fate::kKept, Fate::kKept},
    {"kz9live-5-ABCdef/r.parquet", Fate::kKept, Fate::kKept},
    {"objs/.kz9:work/put.csv", Fate::kKept, Fate::kKept},
    {"objs/.kz9:work2/o.csv", Fate::kTiered, Fate::kKept},
    {".cache/z.parquet", Fate::kTiered, Fate::kKept},
};

const std::string kTable = "(a table's folder: its files are the table's)";

// The folders each walker names, and why.
const std::vector<std::string> kWatchPassesOver = {
    "arc/.sqlarchiver-run-Ab12Cd/ (sqlarchiver's work folder)",
    "dst/.kz9_migrate-41-xY12zW/ (kz9_migrate's work folder)",
    "kz9live-5-ABCdef/ (kz9_live's work folder)",
    "objs/.kz9:work/ (kz9_cloud's work folder)",
    "segs/ " + kTable,
    "u/ " + kTable,
};
const std::vector<std::string> kTierPassesOver = {
    "kz9live-5-ABCdef/ (kz9_live's work folder)",
    "segs/ " + kTable,
    "u/ " + kTable,
};

class Walkers : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(tmpdir_);
    kz9_bridges::DuckSession s;
    s.exec("SET threads = 1");
    const auto parquet = [&](const std::string& path) {
      fs::create_directories(fs::path(path).parent_path());
      s.exec("COPY (SELECT i::INTEGER AS id, 'row ' || i AS txt FROM range(200) t(i)) TO $1 (FORMAT parquet)",
             {path});
    };
    parquet(dir_.path() + "/p.parquet");
    for (const Entry& e : kTree) {
      const std::string p = root_ + "/" + e.path;
      fs::create_directories(fs::path(p).parent_path());
      if (p.ends_with(".parquet")) {
        parquet(p);
      } else if (!e.path.starts_with("p.parquet.kz9")) {
        base::write_file(p, e.path.ends_with(".json") ? "{\"segments\": [], \"events\": []}\n"
                                                      : "id,v\n1,2\n3,4\n" + e.path + ",5\n");
      }
    }
    const base::ProcessResult made =
        run(kBin + "/parquet_bridge", {"to", dir_.path() + "/p.parquet", root_ + "/p.parquet.kz9"});
    ASSERT_EQ(made.exit_code, 0) << made.err;
    for (const Entry& e : kTree) {
      const std::string p = root_ + "/" + e.path;
      ASSERT_TRUE(fs::exists(p)) << e.path;
      before_[e.path] = base::read_file(p);
      // Three days old, as files left to the walkers are.
      struct timespec ts[2];
      clock_gettime(CLOCK_REALTIME, &ts[0]);
      ts[0].tv_sec -= 3 * 86400;
      ts[1] = ts[0];
      ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), ts, AT_SYMLINK_NOFOLLOW), 0);
    }
  }

  base::ProcessResult run(const std::string& program, const std::vector<std::string>& args) const {
    base::ProcessOptions o;
    o.env = {{"TMPDIR", tmpdir_}};
    return base::run_process(program, args, o);
  }

  // The files below the root, relative to it.
  std::set<std::string> files() const {
    std::set<std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(root_))
      if (!e.is_directory()) out.insert(fs::relative(e.path(), root_).string());
    return out;
  }

  // The lines of `out` that begin with `head`, without it, sorted.
  static std::vector<std::string> lines_after(const std::string& out, const std::string& head) {
    std::vector<std::string> got;
    for (size_t at = 0; at < out.size();) {
      const size_t end = std::min(out.find('\n', at), out.size());
      const std::string line = out.substr(at, end - at);
      if (line.starts_with(head)) got.push_back(line.substr(head.size()));
      at = end + 1;
    }
    std::sort(got.begin(), got.end());
    return got;
  }

  // What the tree holds after a walker whose fates `fate` gives, where a
  // tiered file becomes the archive (and sidecar) `made` names.
  void expect_tree(Fate Entry::*fate, const std::vector<std::string>& made, const std::set<std::string>& extra) {
    std::set<std::string> want = extra;
    for (const Entry& e : kTree) {
      if (e.*fate == Fate::kKept) want.insert(e.path);
      if (e.*fate == Fate::kTiered)
        for (const std::string& suffix : made) want.insert(e.path + suffix);
    }
    EXPECT_EQ(files(), want);
    for (const Entry& e : kTree) {
      if (e.*fate == Fate::kKept && fs::exists(root_ + "/" + e.path)) {
        EXPECT_EQ(base::read_file(root_ + "/" + e.path), before_[e.path]) << e.path;
      }
    }
  }

  base::TempDir dir_{"walkers"};
  const std::string root_ = dir_.path() + "/w";
  const std::string tmpdir_ = dir_.path() + "/tmp";
  std::map<std::string, base::Bytes> before_;
};

TEST_F(Walkers, TheWatcherNamesEachFolderItPassesOverOncePerRun) {
  // Two scans (--once): each folder once.
  const base::ProcessResult r = run(kBin + "/kz9_watch", {root_, "--once", "--older-than", "1d", "--delete-original"});
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_EQ(lines_after(r.out, "  passed over "), kWatchPassesOver) << r.out;
  expect_tree(&Entry::watch, {".kz9"}, {".kz9_watch_ledger.jsonl"});

  // A table's folder as the root itself.
  const base::ProcessResult table = run(kBin + "/kz9_watch", {root_ + "/u", "--once", "--older-than", "1d"});
  ASSERT_EQ(table.exit_code, 0) << table.err;
  EXPECT_EQ(table.out, "  passed over ./ " + kTable + "\n");
}

TEST_F(Walkers, TheLakehouseTierNamesTheFoldersItPassesOverButNotHiddenOnes) {
  const base::ProcessResult r = run(kBin + "/lakehouse_gate", {"tier", root_});
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_EQ(lines_after(r.out, "passed over "), kTierPassesOver) << r.out;
  EXPECT_NE(r.out.find("tiered 3 file(s): "), std::string::npos) << r.out;
  expect_tree(&Entry::tier, {".kz9", ".kz9.schema.json"}, {});

  const base::ProcessResult table = run(kBin + "/lakehouse_gate", {"tier", root_ + "/u"});
  ASSERT_EQ(table.exit_code, 0) << table.err;
  EXPECT_EQ(table.out, "passed over ./ " + kTable + "\ntiered 0 file(s): 0 -> 0 B = 0x smaller\n");
}

}  // namespace
