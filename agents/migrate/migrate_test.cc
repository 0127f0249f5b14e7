#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "agents/migrate/migrate.h"
#include "agents/migrate/test_codecs.h"
#include "core/files.h"
#include "core/process.h"
#include "core/testing/kill_walk.h"
#include "core/testing/test_util.h"
#include "core/testing/time_limits.h"

namespace kz9_migrate {
namespace {

using base::eventually;

namespace fs = std::filesystem;

const std::string kBin = KZ9_BIN_DIR;
const std::string kWorker = std::string(KZ9_TEST_BIN_DIR) + "/migrate_test_worker";

void put(const std::string& path, const std::string& data) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << data;
}

std::string csv_text(int rows) {
  std::string s = "id,name,value\n";
  for (int i = 0; i < rows; ++i) s += std::to_string(i) + ",name" + std::to_string(i % 17) + "," + std::to_string(i * 3) + "\n";
  return s;
}

std::string log_text(int rows) {
  std::string s;
  for (int i = 0; i < rows; ++i)
    s += "2024-01-01T00:00:" + std::to_string(10 + i % 50) + " host app[" + std::to_string(100 + i) + "]: request done in " +
         std::to_string(i % 97) + " ms\n";
  return s;
}

// Decodes `archive` with the kz9 program and compares it with `source`.
void expect_decodes_to(const std::string& archive, const std::string& source, const std::string& tmp) {
  const std::string out = tmp + "/decoded";
  auto r = base::run_process(kBin + "/kz9", {"decompress", archive, out});
  ASSERT_EQ(r.returncode(), 0) << archive << ": " << r.err;
  EXPECT_EQ(base::read_file(out), base::read_file(source)) << archive;
  fs::remove(out);
}

class MigrateTest : public ::testing::Test {
 protected:
  void SetUp() override { tmp_ = std::make_unique<base::TempDir>("migrate_test"); }
  std::string dir(const std::string& rel) const { return tmp_->path() + "/" + rel; }
  std::unique_ptr<base::TempDir> tmp_;
};

TEST(MigrateTexts, SizesAndDurationsRoundTiesToEven) {
  const std::pair<double, const char*> sizes[] = {
      {0, "0.0 B"},          {1023, "1023.0 B"},           {1024, "1.0 KB"},
      {1536, "1.5 KB"},      {1048575, "1024.0 KB"},       {1048576, "1.0 MB"},
      {1099511627776.0, "1.0 TB"}, {1125899906842624.0, "1024.0 TB"}, {-1536, "-1.5 KB"}};
  for (const auto& [n, text] : sizes) EXPECT_EQ(human(n), text) << n;
  const std::pair<double, const char*> durations[] = {
      {0, "0s"},          {42, "42s"},          {2.5, "2s"},        {3.5, "4s"},
      {89.6, "90s"},      {90, "1.5 min"},      {5399.9, "90.0 min"}, {5400, "1.5 h"},
      {172799, "48.0 h"}, {172800, "2.0 days"}, {864000, "10.0 days"}, {-5, "-5s"}};
  for (const auto& [s, text] : durations) EXPECT_EQ(fmt_dur(s), text) << s;
  EXPECT_EQ(general(600.0), "600");
  EXPECT_EQ(general(2.5), "2.5");
  EXPECT_EQ(general(1.5e6), "1.5e+06");
}

TEST(MigrateExts, ItemsKeepTheirTextAndGetALeadingPoint) {
  EXPECT_EQ(parse_exts(""), DEFAULT_EXTS);
  EXPECT_EQ(parse_exts("csv,.LOG, tsv"), (std::vector<std::string>{".csv", ".LOG", ". tsv"}));
  EXPECT_EQ(parse_exts("csv,,log"), (std::vector<std::string>{".csv", ".", ".log"}));
}

TEST_F(MigrateTest, WalkFoldsCaseSkipsArchivesSortsWholePathsAndTakesLinks) {
  const std::string src = dir("src");
  // A writer's temporary folder (".kz9tmp-<pid>-<12>") holds no file of
  // the user's.
  for (auto f : {"a/x.csv", "a-b/x.csv", "DATA.CSV", "x.csv.gz", ".csv", "b.csv.kz9", "B.KZ9", "ÄRGER.CSV",
                 ".kz9tmp-7-abcdefghij12/t.csv"})
    put(src + "/" + f, "1\n");
  fs::create_directory_symlink(src + "/a", src + "/linkdir");
  fs::create_symlink(src + "/nowhere.csv", src + "/broken.csv");
  EXPECT_EQ(walk(src, DEFAULT_EXTS),
            (std::vector<std::string>{src + "/.csv", src + "/DATA.CSV", src + "/a-b/x.csv", src + "/a/x.csv",
                                      src + "/broken.csv", src + "/ÄRGER.CSV"}));
  EXPECT_EQ(walk(src, {".CSV"}), std::vector<std::string>{});
  auto all = walk(src, {});
  EXPECT_NE(std::find(all.begin(), all.end(), src + "/B.KZ9"), all.end());
  EXPECT_EQ(std::find(all.begin(), all.end(), src + "/b.csv.kz9"), all.end());
  EXPECT_TRUE(walk(dir("missing"), DEFAULT_EXTS).empty());
}

TEST_F(MigrateTest, RecordFormsForEachOutcome) {
  const std::string csv = dir("t.csv"), log = dir("t.log");
  put(csv, csv_text(300));
  put(log, log_text(300));
  auto f = testing::factory();

  Record ok = encode_one({csv, dir("out/deep/t.csv.kz9"), "auto", "query"}, f);
  ASSERT_TRUE(ok["ok"].get<bool>()) << ok.dump();
  EXPECT_EQ(ok["codec"], "qcolumnar");
  std::vector<std::string> keys;
  for (auto& [k, v] : ok.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"src", "dst", "codec", "orig", "kz9", "sec", "ok"}));
  EXPECT_EQ(ok["orig"].get<int64_t>(), static_cast<int64_t>(fs::file_size(csv)));
  EXPECT_EQ(ok["kz9"].get<int64_t>(), static_cast<int64_t>(fs::file_size(dir("out/deep/t.csv.kz9"))));
  expect_decodes_to(dir("out/deep/t.csv.kz9"), csv, tmp_->path());

  Record named = encode_one({log, dir("out/t.log.kz9"), "json", "query"}, f);
  EXPECT_EQ(named["codec"], named["ok"].get<bool>() ? "json" : named["codec"]);

  const std::pair<Job, std::string> failures[] = {
      {{csv, dir("out/a.kz9"), "Auto", "query"}, "ValueError: unknown domain: Auto"},
      {{dir("absent.csv"), dir("out/b.kz9"), "auto", "query"},
       "FileNotFoundError: cannot open '" + dir("absent.csv") + "': no such file"},
      {{csv, dir("refused/c.kz9"), "vcf", "query"}, "exit 2"},
  };
  for (const auto& [job, err] : failures) {
    Record r = encode_one(job, f);
    EXPECT_FALSE(r["ok"].get<bool>());
    EXPECT_EQ(r["err"], err);
    EXPECT_FALSE(fs::exists(job.dst));
  }
  EXPECT_TRUE(fs::is_directory(dir("refused")));
  EXPECT_TRUE(fs::is_empty(dir("refused")));  // no staging leftovers
}

TEST_F(MigrateTest, ArchiveTakesTheSourceModeAndReplacesAnExistingOne) {
  const std::string csv = dir("secret.csv");
  put(csv, csv_text(100));
  chmod(csv.c_str(), 0640);
  put(dir("out/secret.csv.kz9"), "old");
  Record r = encode_one({csv, dir("out/secret.csv.kz9"), "auto", "size"});
  ASSERT_TRUE(r["ok"].get<bool>()) << r.dump();
  struct stat st;
  ASSERT_EQ(stat(dir("out/secret.csv.kz9").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  expect_decodes_to(dir("out/secret.csv.kz9"), csv, tmp_->path());
}

TEST_F(MigrateTest, FifoFailsAtOnce) {
  ASSERT_EQ(mkfifo(dir("pipe.log").c_str(), 0600), 0);
  Record r = encode_one({dir("pipe.log"), dir("out/pipe.log.kz9"), "auto", "query"});
  EXPECT_FALSE(r["ok"].get<bool>());
  EXPECT_EQ(r["err"], "OSError: not a regular file: '" + dir("pipe.log") + "'");
}

// Names below `root`, folders included, relative to it and sorted.
std::vector<std::string> tree(const std::string& root) {
  std::vector<std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(root)) out.push_back(e.path().string().substr(root.size() + 1));
  std::sort(out.begin(), out.end());
  return out;
}

// A tree for the end-to-end runs: data in two folders, one FIFO.
std::vector<std::string> make_tree(const std::string& src) {
  put(src + "/a/one.csv", csv_text(2000));
  put(src + "/a/two.log", log_text(1500));
  put(src + "/b/three.ndjson", "{\"a\":1,\"b\":\"x\"}\n{\"a\":2,\"b\":\"y\"}\n");
  put(src + "/b/empty.txt", "");
  mkfifo((src + "/b/pipe.log").c_str(), 0600);
  return {src + "/a/one.csv", src + "/a/two.log", src + "/b/empty.txt", src + "/b/three.ndjson"};
}

void check_run(const std::string& tmp, const std::string& mode, const std::string& program) {
  const std::string src = tmp + "/src", dst = tmp + "/dst", manifest = tmp + "/m.json";
  auto files = make_tree(src);
  auto r = base::run_process(program, {src, dst, "--mode", mode, "--workers", "2", "--manifest", manifest,
                                       "--timeout", "60"});
  std::string out = r.out;
  EXPECT_EQ(r.returncode(), 3) << out << r.err;  // the FIFO failed
  EXPECT_EQ(out.rfind("migrating 5 files  src=" + src + " -> dst=" + dst + "  mode=" + mode, 0), 0u) << out;
  EXPECT_NE(out.find("  files ok           : 4 / 5   FAILED: 1\n"), std::string::npos) << out;
  EXPECT_NE(out.find("  !! FAILED " + src + "/b/pipe.log: OSError: not a regular file"), std::string::npos);
  for (const auto& f : files) expect_decodes_to(dst + f.substr(src.size()) + ".kz9", f, tmp);
  // The archives and their folders, nothing else (no staging folder).
  EXPECT_EQ(tree(dst), (std::vector<std::string>{"a", "a/one.csv.kz9", "a/two.log.kz9", "b", "b/empty.txt.kz9",
                                                  "b/three.ndjson.kz9"}));

  base::Json m = base::parse_json(base::read_file(manifest));
  EXPECT_EQ(m["ok"], 4);
  EXPECT_EQ(m["failed"], 1);
  EXPECT_EQ(m["mode"], mode);
  ASSERT_EQ(m["results"].size(), 5u);
  // The records come in the order of the progress lines.
  std::istringstream lines(out);
  std::string line;
  size_t i = 0;
  while (std::getline(lines, line)) {
    if (line.rfind("  [", 0) != 0) continue;
    ASSERT_LT(i, 5u);
    const auto& rec = m["results"][i++];
    std::string name = base::base_name(rec["src"].get<std::string>());
    EXPECT_NE(line.find("] " + name), std::string::npos) << line;
    EXPECT_EQ(line.find(" ok  |") != std::string::npos, rec["ok"].get<bool>()) << line;
  }
  EXPECT_EQ(i, 5u);
}

TEST_F(MigrateTest, ThreadRunArchivesDecodeAndManifestMatchesProgress) {
  check_run(tmp_->path(), "thread", kBin + "/kz9_migrate");
}

TEST_F(MigrateTest, ProcessRunArchivesDecodeAndManifestMatchesProgress) {
  check_run(tmp_->path(), "process", kBin + "/kz9_migrate");
}

TEST_F(MigrateTest, OverrunningEncodeYieldsTimeoutRecordAndNoArchiveInBothModes) {
  put(dir("src/slow.log"), log_text(10));
  put(dir("src/fast.csv"), csv_text(10));
  for (std::string mode : {"thread", "process"}) {
    base::ProcessOptions options;
    options.timeout = std::chrono::milliseconds(60000);
    auto r = base::run_process(kWorker,
                               {dir("src"), dir("dst-" + mode), "--codec", "log", "--mode", mode, "--timeout", "0.5",
                                "--workers", "2"},
                               options);
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.returncode(), 3) << r.out << r.err;
    EXPECT_NE(std::string(r.out).find("slow.log: timeout >0.5s"), std::string::npos) << r.out;
    // Both files overran ("log" sleeps in its encode): a file reported
    // failed has no archive, also when its thread finishes before the run
    // ends, and no staging folder is left.
    EXPECT_EQ(tree(dir("dst-" + mode)), std::vector<std::string>{}) << mode;
  }
}

// Pids of the worker processes whose command line names `needle`. Workers
// end while the folder is read: one that is gone is not counted, and the
// walk never throws.
std::vector<pid_t> workers_naming(const std::string& needle) {
  std::vector<pid_t> out;
  std::error_code ec;
  for (fs::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream in(it->path() / "cmdline", std::ios::binary);
    std::string cmd((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (cmd.find("--kz9-worker") != std::string::npos && cmd.find(needle) != std::string::npos)
      out.push_back(static_cast<pid_t>(std::strtol(name.c_str(), nullptr, 10)));
  }
  return out;
}

// A program run on a thread of its own. On every way out of the test the
// run is stopped (its process group killed) and the thread joined, so no
// thread is left joinable whatever fails or throws first.
class BackgroundRun {
 public:
  BackgroundRun(const std::string& program, const std::vector<std::string>& args) {
    base::ProcessOptions o;
    o.stop_signal = SIGKILL;
    o.cancel = &stop_;
    thread_ = std::jthread([this, program, args, o] { result_ = base::run_process(program, args, o); });
  }
  ~BackgroundRun() { stop_.cancel(); }  // then thread_ joins, before the rest goes
  BackgroundRun(const BackgroundRun&) = delete;
  BackgroundRun& operator=(const BackgroundRun&) = delete;

  // Waits for the run to end on its own and gives its outcome.
  const base::ProcessResult& wait() {
    if (thread_.joinable()) thread_.join();
    return result_;
  }
  // Kills the run and waits for it.
  void kill() {
    stop_.cancel();
    wait();
  }

 private:
  base::CancelToken stop_;
  base::ProcessResult result_;
  std::jthread thread_;  // last: destroyed (joined) first
};


TEST_F(MigrateTest, KilledWorkerFailsOnlyItsOwnJob) {
  put(dir("src/victim.log"), log_text(10));
  put(dir("src/other.log"), log_text(20));
  BackgroundRun run(kWorker, {dir("src"), dir("dst"), "--codec", "log", "--mode", "process", "--workers", "2"});
  std::vector<pid_t> victims;
  ASSERT_TRUE(eventually([&] { return !(victims = workers_naming("victim.log")).empty(); }, std::chrono::seconds(10),
                         std::chrono::milliseconds(50)));
  for (pid_t p : victims) ::kill(p, SIGKILL);
  const base::ProcessResult& r = run.wait();
  const std::string out = r.out;
  EXPECT_EQ(r.returncode(), 3) << out << r.err;
  EXPECT_NE(out.find("victim.log: WorkerDied: killed by signal 9"), std::string::npos) << out;
  EXPECT_NE(out.find("  files ok           : 1 / 2   FAILED: 1"), std::string::npos) << out;
  expect_decodes_to(dir("dst/other.log.kz9"), dir("src/other.log"), tmp_->path());
}

// Every archive present decodes to its source; no other file but the
// staging leftovers is there.
void expect_only_whole_archives(const std::string& src, const std::string& dst, const std::string& tmp) {
  if (!fs::exists(dst)) return;
  for (const auto& e : fs::recursive_directory_iterator(dst)) {
    const std::string p = e.path().string(), name = e.path().filename().string();
    if (p.find("/.kz9_migrate") != std::string::npos) continue;
    if (e.is_directory()) continue;
    ASSERT_TRUE(name.size() > 4 && name.substr(name.size() - 4) == ".kz9") << p;
    expect_decodes_to(p, src + p.substr(dst.size(), p.size() - dst.size() - 4), tmp);
  }
}

TEST_F(MigrateTest, KilledRunLeavesOnlyWholeArchivesAndNoWorkersAndReRunCompletesAndClearsUp) {
  for (int i = 0; i < 6; ++i) put(dir("src/f" + std::to_string(i) + ".log"), log_text(200 + i));
  // Taken first (sorted order), its folders made by the killed run.
  put(dir("src/deep/x/y.csv"), csv_text(300));
  for (std::string mode : {"thread", "process"}) {
    const std::string dst = dir("dst-" + mode);
    {
      BackgroundRun run(kWorker, {dir("src"), dst, "--codec", "log", "--mode", mode, "--workers", "2"});
      // Killed while the first jobs still sleep in their encodes.
      std::this_thread::sleep_for(std::chrono::milliseconds(1500));
      run.kill();
    }
    EXPECT_TRUE(eventually([&] { return workers_naming(dst).empty(); }, std::chrono::seconds(10),
                           std::chrono::milliseconds(50)))
        << mode;
    expect_only_whole_archives(dir("src"), dst, tmp_->path());
    EXPECT_TRUE(fs::exists(dst + "/deep/x")) << mode;

    // The next run (of the logs only) removes what the killed one left:
    // its work folders and the folders it made that hold no archive.
    auto again = base::run_process(kBin + "/kz9_migrate", {dir("src"), dst, "--mode", mode, "--workers", "2",
                                                           "--ext", "log"});
    EXPECT_EQ(again.returncode(), 0) << again.out << again.err;
    for (int i = 0; i < 6; ++i) {
      const std::string f = "/f" + std::to_string(i) + ".log";
      expect_decodes_to(dst + f + ".kz9", dir("src") + f, tmp_->path());
    }
    std::vector<std::string> left;
    for (const auto& e : fs::recursive_directory_iterator(dst)) left.push_back(fs::relative(e.path(), dst).string());
    std::sort(left.begin(), left.end());
    std::vector<std::string> want;
    for (int i = 0; i < 6; ++i) want.push_back("f" + std::to_string(i) + ".log.kz9");
    if (fs::exists(dst + "/deep/x/y.csv.kz9")) want.insert(want.begin(), {"deep", "deep/x", "deep/x/y.csv.kz9"});
    EXPECT_EQ(left, want) << mode;
  }
}

// The status is the disk: with each flush of a run failing in turn, a
// file reported failed has no archive (or the one it had before the run,
// put back), and every file reported done has its archive, which decodes
// to it.
TEST_F(MigrateTest, AFailedFlushAtEachPointLeavesTheDiskAsTheReportSays) {
  if (!base::strace_can_trace()) GTEST_SKIP() << "strace cannot trace here";
  put(dir("src/a.log"), log_text(300));
  put(dir("src/b.csv"), csv_text(300));
  const std::string old = "the archive of an earlier run";
  auto reset = [&] {
    fs::remove_all(dir("dst"));
    put(dir("dst/b.csv.kz9"), old);
  };
  reset();
  base::ProcessOptions o;
  o.env = {{"TMPDIR", tmp_->path()}};
  int failed_files = 0;
  const int n = base::fail_at_each_call(
      "fsync,fdatasync", "EIO", kBin + "/kz9_migrate", {dir("src"), dir("dst"), "--workers", "1"}, o,
      [&](int at, const base::ProcessResult& r) {
        SCOPED_TRACE("flush " + std::to_string(at) + " fails");
        int failed = 0;
        for (const std::string name : {"a.log", "b.csv"}) {
          const std::string archive = dir("dst/" + name + ".kz9");
          if (r.out.find("  !! FAILED " + dir("src/" + name) + ": ") != std::string::npos) {
            ++failed;
            if (name == "a.log")
              EXPECT_FALSE(fs::exists(archive)) << r.out;
            else
              EXPECT_EQ(base::read_file(archive), old) << r.out;
          } else {
            expect_decodes_to(archive, dir("src/" + name), tmp_->path());
          }
        }
        EXPECT_EQ(r.returncode(), failed ? 3 : 0) << r.out << r.err;
        failed_files += failed;
        reset();
      });
  ASSERT_GE(n, 0) << "the runs never ended";
  EXPECT_GT(failed_files, 0);
}

// A folder of the destination swapped for a link that leads out of it
// (renameat2 with RENAME_EXCHANGE, as a peer would) before the run and at
// each step of a job in turn: nothing outside is written (its file of the
// archive's name, of another owner, stays byte for byte with its mode and
// owner), a job whose folder went before its archive was published fails
// by its name with nothing published (status 3), one published before
// stands in its real folder, and nothing of the run is left in the tree.
TEST_F(MigrateTest, AFolderSwappedForALinkOutAtAnyStepWritesNothingOutside) {
  const std::string src = dir("src"), dst = dir("dst"), out = dir("out");
  for (const std::string point : {"before", "staging", "encoded", "published"}) {
    SCOPED_TRACE("swapped at " + point);
    for (const std::string& d : {src, dst, out}) fs::remove_all(d);
    put(src + "/sub/x.csv", csv_text(50));
    fs::create_directories(dst + "/sub");
    put(out + "/x.csv.kz9", "not ours\n");
    ASSERT_EQ(::chmod((out + "/x.csv.kz9").c_str(), 0600), 0);
    if (::geteuid() == 0) {
      ASSERT_EQ(::chown((out + "/x.csv.kz9").c_str(), 4242, 4242), 0);
    }
    fs::create_directory_symlink("../out", dst + "/sub.alt");
    const auto outside = base::folder_state(out);
    auto swap = [&] { ASSERT_TRUE(base::exchange_entries(dst + "/sub", dst + "/sub.alt")); };
    if (point == "before") swap();
    set_step_hook([&](std::string_view at) {
      if (at == point) swap();
    });
    int status = 0;
    ::testing::internal::CaptureStdout();
    try {
      main({"kz9_migrate", src, dst, "--workers", "1", "--mode", "thread"});
    } catch (const base::ExitRequest& e) {
      status = e.status;
    }
    const std::string printed = ::testing::internal::GetCapturedStdout();
    set_step_hook({});
    EXPECT_EQ(base::folder_state(out), outside) << printed;
    const std::string archive = dst + "/sub.alt/x.csv.kz9";  // in the real folder
    if (point == "published") {
      EXPECT_EQ(status, 0) << printed;
      expect_decodes_to(archive, src + "/sub/x.csv", tmp_->path());
    } else {
      EXPECT_EQ(status, 3) << printed;
      const std::string why = point == "before" ? "a link on its way leads out of the destination '" + dst + "'"
                                                : "its folder was moved or replaced while the run worked; nothing "
                                                  "was published";
      EXPECT_NE(printed.find("  !! FAILED " + src + "/sub/x.csv: OSError: cannot write '" + dst +
                             "/sub/x.csv.kz9': " + why + "\n"),
                std::string::npos)
          << printed;
      EXPECT_FALSE(fs::exists(archive));
    }
    for (const auto& e : fs::recursive_directory_iterator(dst))
      EXPECT_EQ(e.path().filename().string().find(".kz9_migrate"), std::string::npos) << e.path();
  }
}

TEST_F(MigrateTest, AllFailedRunPrintsNoProjectionAndEndsWithStatusThree) {
  const std::string long_name = std::string(45, 'n') + ".csv";
  put(dir("src/" + long_name), csv_text(50));
  put(dir("src/short.csv"), csv_text(60));
  auto r = base::run_process(kWorker, {dir("src"), dir("dst"), "--codec", "vcf", "--workers", "1"});
  const std::string out = r.out;
  EXPECT_EQ(r.returncode(), 3) << out << r.err;
  EXPECT_NE(out.find("  [1/2] " + std::string(40, 'n') + " FAIL: exit 2  | 0.0 MB/s agg\n"), std::string::npos) << out;
  EXPECT_NE(out.find("  [2/2] short.csv" + std::string(31, ' ') + " FAIL: exit 2"), std::string::npos) << out;
  EXPECT_NE(out.find("  files ok           : 0 / 2   FAILED: 2\n"), std::string::npos);
  EXPECT_NE(out.find("   (0.0x smaller)\n"), std::string::npos);
  EXPECT_NE(out.find("  aggregate encode   : 0.0 MB/s  (0.0 MB/s/core x 1, thread)\n"), std::string::npos);
  EXPECT_EQ(out.find(">> project"), std::string::npos);
  EXPECT_NE(out.find("  !! FAILED " + dir("src/short.csv") + ": exit 2\n"), std::string::npos);
  EXPECT_FALSE(fs::exists(dir("dst/short.csv.kz9")));
}

TEST_F(MigrateTest, NoMatchingFilesEndsWithStatusOne) {
  fs::create_directories(dir("src"));
  auto r = base::run_process(kBin + "/kz9_migrate", {dir("src"), dir("dst"), "--ext", "csv,,log"});
  EXPECT_EQ(r.returncode(), 1);
  EXPECT_EQ(std::string(r.out), "no matching files under " + dir("src") + " (extensions: .csv, ., .log)\n");
}

TEST_F(MigrateTest, Kz9MigrateSubcommandRunsTheMigrator) {
  put(dir("src/x.csv"), csv_text(500));
  auto r = base::run_process(kBin + "/kz9", {"migrate", dir("src"), dir("dst"), "--workers", "1"});
  EXPECT_EQ(r.returncode(), 0) << r.out << r.err;
  EXPECT_NE(std::string(r.out).find("workers=1 codec=auto optimize=query"), std::string::npos) << r.out;
  expect_decodes_to(dir("dst/x.csv.kz9"), dir("src/x.csv"), tmp_->path());
}

}  // namespace
}  // namespace kz9_migrate
