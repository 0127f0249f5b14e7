#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "agents/ledger/run_dir.h"
#include "agents/watch/fuzz/fuzz_entries.h"
#include "agents/watch/watch.h"
#include "container/pipeline_test_codecs.h"
#include "core/errors.h"
#include "core/files.h"
#include "core/folder_fd.h"
#include "core/testing/fuzz_replay.h"
#include "core/testing/kill_walk.h"
#include "core/testing/test_util.h"
#include "core/json.h"
#include "core/process.h"
#include "core/sha256.h"
#include "core/testing/time_limits.h"


namespace kz9_watch {
namespace {

namespace fs = std::filesystem;

const std::string kBin = KZ9_BIN_DIR;

void put(const std::string& path, const std::string& data) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << data;
}

// Sets the modification time `seconds` into the past.
void age(const std::string& path, double seconds) {
  struct timespec ts[2];
  clock_gettime(CLOCK_REALTIME, &ts[0]);
  ts[0].tv_sec -= static_cast<time_t>(seconds);
  ts[1] = ts[0];
  ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), ts, AT_SYMLINK_NOFOLLOW), 0) << path;
}

std::string csv_text(int rows) {
  std::string s = "id,name,value\n";
  for (int i = 0; i < rows; ++i) s += std::to_string(i) + ",name" + std::to_string(i % 17) + "," + std::to_string(i * 3) + "\n";
  return s;
}

std::string log_text(int rows) {
  std::string s;
  for (int i = 0; i < rows; ++i)
    s += "2024-01-01T00:00:" + std::to_string(10 + i % 50) + " host app[" + std::to_string(100 + i) +
         "]: request done in " + std::to_string(i % 97) + " ms\n";
  return s;
}

std::string ndjson_text(int rows) {
  std::string s;
  for (int i = 0; i < rows; ++i)
    s += "{\"id\": " + std::to_string(i) + ", \"user\": \"u" + std::to_string(i % 13) + "\", \"ok\": true}\n";
  return s;
}

std::string sha_of(const std::string& path) { return base::sha256_hex(base::read_file(path)); }

// The sha256sum tool's digest of a file: an independent check.
std::string sha256sum(const std::string& path) {
  base::ProcessOptions o;
  o.search_path = true;
  auto r = base::run_process("sha256sum", {path}, o);
  EXPECT_EQ(r.returncode(), 0) << r.err;
  return r.out.substr(0, 64);
}

// Decodes `archive` with the kz9 program; the decoded bytes.
std::string kz9_decode(const std::string& archive, const std::string& tmp) {
  const std::string out = tmp + "/decoded.out";
  auto r = base::run_process(kBin + "/kz9", {"decompress", archive, out});
  EXPECT_EQ(r.returncode(), 0) << archive << ": " << r.err;
  std::string data = fs::exists(out) ? base::read_file(out) : "";
  fs::remove(out);
  return data;
}

std::vector<base::Json> ledger_records(const std::string& root) {
  std::vector<base::Json> out;
  std::ifstream in(root + "/" + LEDGER);
  std::string line;
  while (std::getline(in, line)) out.push_back(base::parse_json(line));
  return out;
}

std::vector<std::string> drain(Watcher& w) {
  std::vector<std::string> out;
  auto scan = w.candidates();
  while (auto p = scan->next()) out.push_back(*p);
  return out;
}

base::ProcessResult watch(const std::vector<std::string>& args) {
  return base::run_process(kBin + "/kz9_watch", args);
}

// Each test has a folder of its own, and the watcher (in this process and
// every program a test starts) a temporary folder of its own inside it:
// what a test finds there is the watcher's doing alone.
class WatchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    tmp_ = std::make_unique<base::TempDir>("watch_test");
    root_ = tmp_->path() + "/root";
    tmpdir_ = tmp_->path() + "/tmpdir";
    fs::create_directories(root_);
    fs::create_directories(tmpdir_);
    redirect_ = std::make_unique<kz9_agents::TempRedirect>(tmpdir_);
  }
  void TearDown() override { redirect_.reset(); }
  std::string at(const std::string& rel) const { return root_ + "/" + rel; }
  // The names in the watcher's temporary folder, at any depth.
  std::vector<std::string> left_in_tmpdir() const {
    std::vector<std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(tmpdir_)) out.push_back(e.path().string());
    return out;
  }
  std::unique_ptr<base::TempDir> tmp_;
  std::string root_;
  std::string tmpdir_;
  std::unique_ptr<kz9_agents::TempRedirect> redirect_;
};

// ---- policy ----------------------------------------------------------------

TEST(WatchPolicy, AgeTextsReadAsSeconds) {
  const std::pair<const char*, double> ok[] = {{"30m", 1800},   {"12h", 43200}, {"7d", 604800}, {"2w", 1209600},
                                               {"1.5h", 5400},  {"90", 90},     {"7 d", 604800}, {"-1m", -60},
                                               {" 2e1 ", 20}};
  for (const auto& [text, want] : ok) EXPECT_DOUBLE_EQ(parse_age(text), want) << text;
  for (const char* bad : {"30s", "7D", "7d ", "d", "abc", "1..5h", "nan", "nand", "inf", "-inf", "1e400d"})
    EXPECT_THROW(parse_age(bad), base::ValueError) << bad;
  EXPECT_THROW(parse_age(""), base::IndexError);
}

TEST(WatchPolicy, ConstructionNormalisesRootAndSplitsIncludes) {
  Watcher w("/tmp//a/./b/../c/", 5, std::string(" *.log , *.csv ,, ,"), true, false);
  EXPECT_EQ(w.root, "/tmp/a/c");
  EXPECT_EQ(w.lpath, "/tmp/a/c/.kz9_watch_ledger.jsonl");
  EXPECT_EQ(w.include, (std::vector<std::string>{"*.log", "*.csv"}));
  EXPECT_TRUE(w.delete_);
  EXPECT_FALSE(w.dry);
  EXPECT_TRUE(Watcher("/x", 0, std::string(" , ,")).include.empty());
  EXPECT_FALSE(fs::exists("/tmp/a/c"));  // nothing is created
}

TEST(WatchPolicy, IncludePatternsMatchWholeBaseNames) {
  struct Case {
    const char* pattern;
    const char* name;
    bool match;
  };
  const Case cases[] = {
      {"*.log", "app.log", true},     {"*.log", "app.log.1", false}, {"*.log", "APP.LOG", false},
      {"logs/*.log", "app.log", false}, {"?.csv", "a.csv", true},      {"?.csv", "ab.csv", false},
      {"?.csv", "\xc3\xa9.csv", true},  // one character, two bytes
      {"[ab]*", "b1", true},          {"[!ab]*", "b1", false},       {"[!ab]*", "c1", true},
      {"[a-c]x", "bx", true},         {"[a-c]x", "dx", false},       {"[abc", "[abc", true},
      {"a\\b", "a\\b", true},         {"*", "", true},               {"a*b*c", "aXbYbZc", true},
      {"a*b*c", "aXbYbZ", false},     {"[]]x", "]x", true},
  };
  for (const auto& c : cases) EXPECT_EQ(glob_match(c.pattern, c.name), c.match) << c.pattern << " / " << c.name;
}

TEST_F(WatchTest, ScanSkipsInOrderAndYieldsAtTheSecondScan) {
  const std::string outside = tmp_->path() + "/outside.log";
  put(outside, "outside\n");
  for (const char* rel : {"B.csv", "a.csv", "x.gz", "photo.JPG", "backup.tar.gz", ".gz", "data.csv", "data.csv.kz9",
                          "sub/.kz9_watch_ledger.jsonl", "sub/app.log", "sub/app.log.1", ".kz9tmp-abc.part",
                          ".hidden/h.txt", "target.txt"})
    put(at(rel), std::string("x,y\n") + rel + "\n");
  put(at("empty.txt"), "");
  put(at("young.txt"), "young\n");
  fs::create_symlink("target.txt", at("link-in.txt"));
  // A link by an absolute path leads through every folder above the root,
  // any of which may change: it is judged as leading out, as one that
  // leaves the root is.
  fs::create_symlink(at("target.txt"), at("link-absolute.txt"));
  fs::create_symlink(outside, at("link-out.txt"));
  fs::create_symlink(at("sub"), at("linkdir"));
  fs::create_symlink(at("missing"), at("dangling.txt"));
  for (const auto& e : fs::recursive_directory_iterator(tmp_->path()))
    if (!e.is_symlink() && e.path().filename() != "young.txt") age(e.path().string(), 3600);

  Watcher w(root_, 600);
  EXPECT_TRUE(drain(w).empty());  // the first scan only records sizes
  const std::vector<std::string> want = {at(".gz"),         at("B.csv"),       at("a.csv"),
                                         at("link-in.txt"), at("target.txt"),  at(".hidden/h.txt"),
                                         at("sub/app.log"), at("sub/app.log.1")};
  auto second = drain(w);
  // Files in a directory come in code-point order; directories in listing
  // order, so compare the root's files in order and the rest as a set.
  ASSERT_GE(second.size(), 5u);
  EXPECT_EQ(std::vector<std::string>(second.begin(), second.begin() + 5),
            std::vector<std::string>(want.begin(), want.begin() + 5));
  std::sort(second.begin(), second.end());
  auto sorted_want = want;
  std::sort(sorted_want.begin(), sorted_want.end());
  EXPECT_EQ(second, sorted_want);

  Watcher only_logs(root_, 600, std::string("*.log"));
  drain(only_logs);
  EXPECT_EQ(drain(only_logs), std::vector<std::string>{at("sub/app.log")});

  Watcher nowhere(root_ + "/missing", 0);
  EXPECT_TRUE(drain(nowhere).empty());
  EXPECT_TRUE(drain(nowhere).empty());
}

TEST_F(WatchTest, StabilityComparesSizeMtimeAndInode) {
  const std::string p = at("f.log");
  put(p, "one\n");
  age(p, 100);
  Watcher w(root_, 0);
  EXPECT_TRUE(drain(w).empty());
  EXPECT_EQ(drain(w), std::vector<std::string>{p});
  EXPECT_EQ(drain(w), std::vector<std::string>{p});  // no archive yet: offered again

  put(p, "one\ntwo\n");  // grew
  age(p, 100);
  EXPECT_TRUE(drain(w).empty());
  EXPECT_EQ(drain(w), std::vector<std::string>{p});

  age(p, 50);  // same size, other mtime
  EXPECT_TRUE(drain(w).empty());
  EXPECT_EQ(drain(w), std::vector<std::string>{p});

  // Same size and mtime, other inode (replaced by rename).
  struct stat st;
  ASSERT_EQ(stat(p.c_str(), &st), 0);
  put(at("g.tmp"), "one\nTWO\n");
  struct timespec ts[2] = {st.st_mtim, st.st_mtim};
  ASSERT_EQ(utimensat(AT_FDCWD, at("g.tmp").c_str(), ts, 0), 0);
  fs::rename(at("g.tmp"), p);
  EXPECT_TRUE(drain(w).empty());
  EXPECT_EQ(drain(w), std::vector<std::string>{p});
}

TEST_F(WatchTest, AgeThresholdAndFutureTimes) {
  const std::string future = at("future.log"), exact = at("exact.log");
  put(future, "f\n");
  put(exact, "e\n");
  struct timespec ts[2];
  clock_gettime(CLOCK_REALTIME, &ts[0]);
  ts[0].tv_sec += 100;
  ts[1] = ts[0];
  ASSERT_EQ(utimensat(AT_FDCWD, future.c_str(), ts, 0), 0);
  age(exact, 1000);
  Watcher zero(root_, 0);
  drain(zero);
  EXPECT_EQ(drain(zero), std::vector<std::string>{exact});
  Watcher negative(root_, -1000);
  drain(negative);
  EXPECT_EQ(drain(negative), (std::vector<std::string>{exact, future}));
  Watcher old(root_, 5000);
  drain(old);
  EXPECT_TRUE(drain(old).empty());
}

// ---- ledger ----------------------------------------------------------------

TEST_F(WatchTest, LedgerChainsAsSha256sumComputesIt) {
  Watcher w(root_, 0);
  const std::vector<std::pair<std::string, std::string>> appends = {
      {"tier", "{\"codec\": \"log\", \"file\": \"a|b\"}"},
      {"refused", "quote\" back\\slash tab\t nl\n cr\r bs\b ff\f del\x7f"},
      {"x|y", "\xc3\xa9t\xc3\xa9 \xf0\x9f\x98\x80 \x01"},
  };
  for (const auto& [op, detail] : appends) w._log(op, detail);
  const std::string text = base::read_file(w.lpath);
  for (unsigned char c : text) ASSERT_TRUE(c == '\n' || (c >= 0x20 && c < 0x7f)) << text;
  EXPECT_NE(text.find("\\ud83d\\ude00"), std::string::npos);
  EXPECT_NE(text.find("\\u00e9"), std::string::npos);

  auto records = ledger_records(root_);
  ASSERT_EQ(records.size(), 3u);
  std::string prev = "genesis";
  for (size_t i = 0; i < records.size(); ++i) {
    const auto& r = records[i];
    EXPECT_EQ(std::vector<std::string>({"op", "detail", "prev", "chain", "at"}),
              std::vector<std::string>({r.begin().key(), std::next(r.begin(), 1).key(), std::next(r.begin(), 2).key(),
                                        std::next(r.begin(), 3).key(), std::next(r.begin(), 4).key()}));
    EXPECT_EQ(r["op"], appends[i].first);
    EXPECT_EQ(r["detail"], appends[i].second);
    EXPECT_EQ(r["prev"], prev);
    const std::string input = tmp_->path() + "/chain-input";
    base::write_file(input, prev + "|" + appends[i].first + "|" + appends[i].second + "|" +
                                r["at"].get<std::string>());
    EXPECT_EQ(r["chain"], sha256sum(input));
    EXPECT_EQ(r["at"].get<std::string>().size(), 20u);
    prev = r["chain"].get<std::string>();
  }
  EXPECT_TRUE(w.verify_ledger());
  EXPECT_EQ(w.ledger_head(), prev);
}

TEST_F(WatchTest, LedgerVerifierFindsTamperingButNotCutsFromTheEnd) {
  Watcher w(root_, 0);
  EXPECT_TRUE(w.verify_ledger());  // missing
  put(w.lpath, "");
  EXPECT_TRUE(w.verify_ledger());  // empty
  EXPECT_EQ(w.ledger_head(), "genesis");
  for (int i = 0; i < 4; ++i) w._log("tier", "detail " + std::to_string(i));
  const std::string good = base::read_file(w.lpath);
  std::vector<std::string> lines;
  std::istringstream in(good);
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  auto join = [](const std::vector<std::string>& ls, const std::string& eol = "\n") {
    std::string s;
    for (const auto& l : ls) s += l + eol;
    return s;
  };
  auto replaced = [&](size_t i, const std::string& from, const std::string& to) {
    auto ls = lines;
    ls[i].replace(ls[i].find(from), from.size(), to);
    return join(ls);
  };
  std::string chain3 = base::parse_json(lines[3])["chain"].get<std::string>();
  struct Case {
    const char* name;
    std::string text;
    bool verifies;
  };
  const Case cases[] = {
      {"intact", good, true},
      {"cut after a line", join({lines[0], lines[1]}), true},
      {"no final terminator", good.substr(0, good.size() - 1), true},
      {"CR LF lines", join(lines, "\r\n"), true},
      {"CR lines", join(lines, "\r"), true},
      {"detail changed", replaced(1, "detail 1", "detail X"), false},
      {"op changed", replaced(2, "\"tier\"", "\"tieR\""), false},
      {"at changed", replaced(0, "\"at\": \"2", "\"at\": \"1"), false},
      {"last chain changed", replaced(3, chain3, std::string(64, 'a')), false},
      {"upper-case chain", replaced(3, chain3, [&] { auto u = chain3; for (auto& c : u) c = toupper(c); return u; }()), false},
      {"first removed", join({lines[1], lines[2], lines[3]}), false},
      {"middle removed", join({lines[0], lines[2], lines[3]}), false},
      {"swapped", join({lines[0], lines[2], lines[1], lines[3]}), false},
      {"inserted", join({lines[0], lines[0], lines[1], lines[2], lines[3]}), false},
      {"broken before a blank line", replaced(0, "detail 0", "detail X") + "\n", false},
  };
  for (const auto& c : cases) {
    put(w.lpath, c.text);
    EXPECT_EQ(w.verify_ledger(), c.verifies) << c.name;
  }
  // Lines that are no record raise instead of giving a verdict.
  for (const std::string& bad : {good + "\n", join({lines[0], "", lines[1]}), good + "[1]\n",
                                 good + "{\"prev\": \"" + chain3 + "\"}\n", good + "{\"op\": \n"}) {
    put(w.lpath, bad);
    EXPECT_THROW(w.verify_ledger(), base::Error) << bad;
  }
  // The writer reads only the last line: a blank line in the middle is no
  // obstacle, a blank last line is.
  put(w.lpath, join({lines[0], "", lines[1]}));
  w._log("after", "blank");
  {
    const std::string text = base::read_file(w.lpath);
    const std::string last = text.substr(text.rfind('\n', text.size() - 2) + 1);
    EXPECT_EQ(base::parse_json(last)["prev"], base::parse_json(lines[1])["chain"]);
  }
  put(w.lpath, good + "\n");
  EXPECT_THROW(w._log("x", "y"), DamagedLedger);
  EXPECT_EQ(base::read_file(w.lpath), good + "\n");
  // After a middle record was altered, appends still chain to the last line.
  put(w.lpath, replaced(1, "detail 1", "detail X"));
  w._log("more", "x");
  EXPECT_FALSE(w.verify_ledger());
  EXPECT_EQ(ledger_records(root_).back()["prev"], chain3);
  // CR LF ledgers: the writer finds the last chain too.
  put(w.lpath, join(lines, "\r\n"));
  w._log("crlf", "x");
  EXPECT_TRUE(w.verify_ledger());
}

TEST(WatchLedgerFuzzCorpus, InputsGiveAVerdictOrATypedError) {
  base::replay_corpus(std::string(KZ9_SOURCE_DIR) + "/agents/watch/fuzz/corpus/ledger", kz9_watch_fuzz::verify_one);
}

// ---- tiering ---------------------------------------------------------------

TEST(WatchTier, DetailIsSortedSpacedAscii) {
  TierRecord r{"d\xc3\xa9/x.csv", "qcolumnar", 1000, 300, std::string(64, 'f')};
  EXPECT_EQ(tier_detail(r), "{\"codec\": \"qcolumnar\", \"file\": \"d\\u00e9/x.csv\", \"in_bytes\": 1000, "
                            "\"out_bytes\": 300, \"sha256\": \"" + std::string(64, 'f') + "\"}");
}

TEST_F(WatchTest, DryRunReportsAndWritesNothing) {
  const std::string p = at("big.log");
  put(p, std::string(1234567, 'a'));
  Watcher w(root_, 0, std::nullopt, true, true);
  testing::internal::CaptureStdout();
  EXPECT_FALSE(w.tier(p));
  EXPECT_FALSE(w.tier(p));
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "  would tier " + p + " (1,234,567 B)\n  would tier " + p + " (1,234,567 B)\n");
  EXPECT_FALSE(fs::exists(p + ".kz9"));
  EXPECT_FALSE(fs::exists(w.lpath));

  // A file gone since the scan is reported and, in a dry run, not recorded.
  fs::remove(p);
  testing::internal::CaptureStdout();
  EXPECT_FALSE(w.tier(p));
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "  !! skipped " + p + " (vanished since the scan)\n");
  EXPECT_FALSE(fs::exists(w.lpath));
}

TEST_F(WatchTest, GateRefusalIsRecordedAndRetriedNextScan) {
  const std::string p = at("sub/r.log");
  put(p, log_text(50));
  age(p, 100);
  Seams seams{kz9::testing_codecs::factory({kz9::testing_codecs::Shape::kIdentity, /*corrupt_decode=*/true})};
  Watcher w(root_, 0, std::nullopt, true, false, seams);
  testing::internal::CaptureStdout();
  EXPECT_TRUE(w.scan_once().empty());
  EXPECT_TRUE(w.scan_once().empty());
  EXPECT_TRUE(w.scan_once().empty());
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("  !! REFUSING TO TRUST THIS OUTPUT -- reconstruction mismatch\n  !! gate refused " + p +
                     " (left untouched)\n"),
            std::string::npos)
      << out;
  EXPECT_FALSE(fs::exists(p + ".kz9"));
  EXPECT_TRUE(fs::exists(p));
  auto records = ledger_records(root_);
  ASSERT_EQ(records.size(), 2u);
  for (const auto& r : records) {
    EXPECT_EQ(r["op"], "refused");
    EXPECT_EQ(r["detail"], p + ":gate");
  }
  EXPECT_TRUE(w.verify_ledger());
}

TEST_F(WatchTest, ChangeAfterTheDigestRefusesTheTier) {
  const std::string p = at("busy.log");
  put(p, log_text(200));
  age(p, 100);
  const std::string before = base::read_file(p);
  set_fault_hook([&](const char* point) {
    if (std::string(point) == "after-digest") std::ofstream(p, std::ios::app) << "late line\n";
  });
  Watcher w(root_, 0);
  testing::internal::CaptureStdout();
  EXPECT_FALSE(w.tier(p));
  const std::string out = testing::internal::GetCapturedStdout();
  set_fault_hook(nullptr);
  EXPECT_EQ(out, "  !! changed while tiering, left untouched: " + p + "\n");
  EXPECT_FALSE(fs::exists(p + ".kz9"));
  EXPECT_EQ(base::read_file(p), before + "late line\n");
  auto records = ledger_records(root_);
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0]["op"], "refused");
  EXPECT_EQ(records[0]["detail"], p + ":changed");
}

TEST_F(WatchTest, ChangeBeforeTheUnlinkKeepsBothFiles) {
  const std::string p = at("busy.log");
  put(p, log_text(200));
  age(p, 100);
  set_fault_hook([&](const char* point) {
    if (std::string(point) == "after-fsync") age(p, 10);  // an attribute change
  });
  Watcher w(root_, 0, std::nullopt, true);
  testing::internal::CaptureStdout();
  auto r = w.tier(p);
  const std::string out = testing::internal::GetCapturedStdout();
  set_fault_hook(nullptr);
  ASSERT_TRUE(r);
  EXPECT_TRUE(fs::exists(p));
  EXPECT_EQ(kz9_decode(p + ".kz9", tmp_->path()), base::read_file(p));
  auto records = ledger_records(root_);
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[1]["op"], "delete-refused");
  EXPECT_EQ(records[1]["detail"], "busy.log:changed");
  EXPECT_NE(out.find("  tiered busy.log: "), std::string::npos) << out;
  EXPECT_EQ(out.find("original deleted"), std::string::npos) << out;
}

TEST_F(WatchTest, OnceTiersRealFilesWithTheirModesAndAValidLedger) {
  put(at("data/x.csv"), csv_text(3000));
  put(at("events.ndjson"), ndjson_text(2000));
  put(at("app.log"), log_text(3000));
  const std::string odd = std::string("bad\xff") + "name.log";
  put(at(odd), log_text(10));
  ASSERT_EQ(chmod(at("app.log").c_str(), 0640), 0);
  for (const char* rel : {"data/x.csv", "events.ndjson", "app.log"}) age(at(rel), 3 * 86400);
  age(at(odd), 3 * 86400);
  std::map<std::string, std::string> before;
  for (const char* rel : {"data/x.csv", "events.ndjson", "app.log"}) before[rel] = sha256sum(at(rel));

  auto r = watch({root_, "--once", "--older-than", "2d"});
  ASSERT_EQ(r.returncode(), 0) << r.err;
  EXPECT_NE(r.out.find("  tiered data/x.csv: 4"), std::string::npos) << r.out;  // ~40 KB
  EXPECT_NE(r.out.find("  tiered bad\\xffname.log: "), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("kz9_watch:"), std::string::npos);  // no banner in --once
  for (const auto& [rel, sha] : before) {
    EXPECT_TRUE(fs::exists(at(rel))) << rel;  // kept
    put(tmp_->path() + "/d", kz9_decode(at(rel) + ".kz9", tmp_->path()));
    EXPECT_EQ(sha256sum(tmp_->path() + "/d"), sha) << rel;
  }
  struct stat st;
  ASSERT_EQ(stat(at("app.log.kz9").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);

  auto records = ledger_records(root_);
  ASSERT_EQ(records.size(), 4u);
  std::map<std::string, base::Json> by_file;
  for (const auto& rec : records) {
    EXPECT_EQ(rec["op"], "tier");
    base::Json d = base::parse_json(rec["detail"].get<std::string>());
    by_file[d["file"].get<std::string>()] = d;
  }
  EXPECT_EQ(by_file["data/x.csv"]["sha256"], before["data/x.csv"]);
  EXPECT_EQ(by_file["data/x.csv"]["codec"], "qcolumnar");
  EXPECT_EQ(by_file["events.ndjson"]["codec"], "qjson");
  EXPECT_EQ(by_file["app.log"]["in_bytes"], static_cast<int64_t>(fs::file_size(at("app.log"))));
  EXPECT_EQ(by_file["app.log"]["out_bytes"], static_cast<int64_t>(fs::file_size(at("app.log.kz9"))));
  EXPECT_TRUE(by_file.count("bad\\xffname.log"));

  auto v = watch({root_, "--verify-ledger", "--once", "--delete-original"});
  EXPECT_EQ(v.returncode(), 0);
  EXPECT_EQ(v.out, "ledger: VERIFIED (chain intact)\n");
  // Nothing qualifies any more: no output at all.
  auto again = watch({root_, "--once", "--older-than", "2d"});
  EXPECT_EQ(again.returncode(), 0);
  EXPECT_EQ(again.out, "");
}

TEST_F(WatchTest, DeleteModeRemovesOnlyVerifiedOriginals) {
  put(at("a.csv"), csv_text(2000));
  put(at("sub/b.log"), log_text(2000));
  std::map<std::string, std::string> before = {{"a.csv", sha_of(at("a.csv"))}, {"sub/b.log", sha_of(at("sub/b.log"))}};
  auto r = watch({root_, "--once", "--older-than", "0", "--delete-original"});
  ASSERT_EQ(r.returncode(), 0) << r.err;
  EXPECT_NE(r.out.find("  integrity: SHA-256 verified (decode == original)\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find(", original deleted)\n"), std::string::npos) << r.out;
  // The check decode's lines name the archive, never the temporary file.
  EXPECT_NE(r.out.find("decompressed -> check of " + at("a.csv.kz9") + " ("), std::string::npos) << r.out;
  EXPECT_EQ(base::hide_folder(r.out, tmp_->path()).find(".kz9tmp"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find(".kz9verify"), std::string::npos) << r.out;
  for (const auto& [rel, sha] : before) {
    EXPECT_FALSE(fs::exists(at(rel))) << rel;
    EXPECT_EQ(base::sha256_hex(kz9_decode(at(rel) + ".kz9", tmp_->path())), sha) << rel;
  }
  auto records = ledger_records(root_);
  ASSERT_EQ(records.size(), 4u);
  EXPECT_EQ(records[1]["op"], "delete-original");
  EXPECT_EQ(records[1]["detail"], "a.csv:" + before["a.csv"]);
  EXPECT_EQ(records[3]["detail"], "sub/b.log:" + before["sub/b.log"]);
  // Nothing of the run is left in its temporary folder: no check file, no
  // run folder.
  EXPECT_EQ(left_in_tmpdir(), std::vector<std::string>{});
}

// ---- writers ---------------------------------------------------------------

// A helper process that holds `path` open for writing, idle or appending a
// line every 100 ms, until it is stopped.
class Writer {
 public:
  Writer(const std::string& path, bool appending) {
    pid_ = fork();
    if (pid_ == 0) {
      int fd = open(path.c_str(), O_WRONLY | O_APPEND);
      if (fd < 0) _exit(3);
      for (int i = 0;; ++i) {
        usleep(100000);
        if (appending) {
          std::string line = "appended " + std::to_string(i) + "\n";
          if (write(fd, line.data(), line.size()) < 0) _exit(4);
        }
      }
    }
    usleep(200000);  // the descriptor is open
  }
  ~Writer() { stop(); }
  void stop() {
    if (pid_ <= 0) return;
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
};

TEST_F(WatchTest, FilesOpenForWritingAreNeitherTieredNorDeleted) {
  for (bool appending : {false, true}) {
    SCOPED_TRACE(appending ? "appending" : "idle");
    const std::string p = at(appending ? "appending.log" : "idle.log");
    put(p, log_text(100));
    age(p, 100);
    {
      Writer writer(p, appending);
      auto r = watch({root_, "--once", "--older-than", "0", "--delete-original"});
      ASSERT_EQ(r.returncode(), 0) << r.err;
      EXPECT_EQ(r.out, "");
      EXPECT_FALSE(fs::exists(p + ".kz9"));
      EXPECT_TRUE(fs::exists(p));
      struct stat st;
      ASSERT_EQ(stat(p.c_str(), &st), 0);
      // The same answer from the /proc search that stands in for leases.
      EXPECT_TRUE(proc_has_writer(st.st_dev, st.st_ino));
      EXPECT_TRUE(open_for_writing(p));
    }
    struct stat st;
    ASSERT_EQ(stat(p.c_str(), &st), 0);
    EXPECT_FALSE(proc_has_writer(st.st_dev, st.st_ino));
    EXPECT_FALSE(open_for_writing(p));
    const std::string final_content = base::read_file(p);
    auto r = watch({root_, "--once", "--older-than", "0", "--delete-original"});
    ASSERT_EQ(r.returncode(), 0) << r.err;
    EXPECT_FALSE(fs::exists(p));
    EXPECT_EQ(kz9_decode(p + ".kz9", tmp_->path()), final_content);
  }
}

// ---- kills -----------------------------------------------------------------

// Starts the fault build on `args`, set to stop itself at `point`, with
// its standard output going to `out_file`; its process id.
pid_t spawn_fault_build(const std::string& point, const std::vector<std::string>& args, const std::string& out_file) {
  const pid_t pid = base::spawn_to_file(std::string(KZ9_TEST_BIN_DIR) + "/kz9_watch_faults", args,
                                        {"KZ9_WATCH_STOP_AT=" + point}, out_file);
  EXPECT_NE(pid, -1);
  return pid;
}

// Starts the fault build on `args`, waits until it stops itself at
// `point`, kills it there; false if it ended without reaching the point.
bool kill_at(const std::string& point, const std::vector<std::string>& args) {
  const pid_t pid = spawn_fault_build(point, args, "/dev/null");
  int status = 0;
  EXPECT_EQ(waitpid(pid, &status, WUNTRACED), pid);
  if (!WIFSTOPPED(status)) return false;
  kill(pid, SIGKILL);
  waitpid(pid, &status, 0);
  return true;
}

TEST_F(WatchTest, AKillAtAnyPointLosesNoFile) {
  for (const char* point :
       {"after-digest", "inside-compress", "after-tier-record", "after-fsync", "taking", "taken", "after-unlink"}) {
    SCOPED_TRACE(point);
    fs::remove_all(root_);
    put(at("a.csv"), csv_text(500));
    put(at("b.log"), log_text(500));
    put(at("sub/c.ndjson"), ndjson_text(500));
    put(at(".kz9tmp-left.part"), "a leftover temporary\n");
    std::map<std::string, std::string> before;
    for (const char* rel : {"a.csv", "b.log", "sub/c.ndjson"}) before[rel] = sha_of(at(rel));

    ASSERT_TRUE(kill_at(point, {root_, "--once", "--older-than", "0", "--delete-original"}));
    auto r = watch({root_, "--once", "--older-than", "0", "--delete-original"});
    ASSERT_EQ(r.returncode(), 0) << r.err;

    for (const auto& [rel, sha] : before) {
      const bool original = fs::exists(at(rel)), archive = fs::exists(at(rel) + ".kz9");
      EXPECT_TRUE(original || archive) << rel;
      if (original) {
        EXPECT_EQ(sha_of(at(rel)), sha) << rel;
      }
      if (archive) {
        EXPECT_EQ(base::sha256_hex(kz9_decode(at(rel) + ".kz9", tmp_->path())), sha) << rel;
      }
    }
    for (const auto& e : fs::recursive_directory_iterator(root_)) {
      const std::string name = e.path().filename().string();
      EXPECT_FALSE(name.rfind(".kz9tmp-", 0) == 0 && name.size() > 4 && name.substr(name.size() - 4) == ".kz9")
          << "a temporary was tiered: " << name;
      // No writer's folder is left: a file the killed run kept while it
      // removed it is back, and removed again by the next run.
      EXPECT_FALSE(e.is_directory() && base::is_temp_folder_name(name)) << e.path();
    }
    // Each original is gone exactly when one deletion of it is recorded.
    std::map<std::string, int> deletions;
    for (const auto& rec : ledger_records(root_))
      if (rec["op"] == "delete-original") {
        const std::string detail = rec["detail"].get<std::string>();
        ++deletions[detail.substr(0, detail.rfind(':'))];
      }
    for (const auto& [rel, sha] : before) EXPECT_EQ(deletions[rel], fs::exists(at(rel)) ? 0 : 1) << rel << "\n" << r.out;
    EXPECT_TRUE(fs::exists(at(".kz9tmp-left.part")));
    auto v = watch({root_, "--verify-ledger"});
    EXPECT_EQ(v.out, "ledger: VERIFIED (chain intact)\n");
  }
}

// Killed by the system at each removal or rename of a delete-mode run in
// turn (the original's unlink, the check file's, the publications), the
// next run leaves every original deleted only after its archive decoded
// to it, each deletion recorded once, and nothing of the killed run in
// the temporary folder: no decoded copy, no check file, no run folder.
TEST_F(WatchTest, AKilledDeleteRunIsFinishedByTheNextAndLeavesNoCopyBehind) {
  if (std::system("command -v strace >/dev/null") != 0) GTEST_SKIP() << "strace is not installed";
  base::ProcessOptions traced;
  traced.search_path = true;
  for (const std::string call : {"unlink", "rename"}) {
    bool reached_the_end = false;
    int finished = 0;  // kills that left an original for the next run to delete
    for (int when = 1; when <= 40 && !reached_the_end; ++when) {
      SCOPED_TRACE(call + " #" + std::to_string(when));
      fs::remove_all(root_);
      fs::remove_all(tmpdir_);
      fs::create_directories(tmpdir_);
      put(at("a.csv"), csv_text(400));
      put(at("b.log"), log_text(400));
      put(at("sub/c.ndjson"), ndjson_text(300));
      std::map<std::string, std::string> before;
      for (const char* rel : {"a.csv", "b.log", "sub/c.ndjson"}) before[rel] = sha_of(at(rel));
      const std::vector<std::string> args = {root_, "--once", "--older-than", "0", "--delete-original"};
      std::vector<std::string> strace_args = {"-f", "-o", "/dev/null", "-e",
                                              "inject=" + call + ":signal=KILL:when=" + std::to_string(when),
                                              kBin + "/kz9_watch"};
      strace_args.insert(strace_args.end(), args.begin(), args.end());
      auto killed = base::run_process("strace", strace_args, traced);
      reached_the_end = killed.returncode() == 0;
      std::set<std::string> kept;  // originals the killed run left beside their archives
      for (const auto& [rel, sha] : before)
        if (fs::exists(at(rel)) && fs::exists(at(rel) + ".kz9")) kept.insert(rel);

      auto next = watch(args);
      ASSERT_EQ(next.returncode(), 0) << next.out << next.err;
      for (const auto& [rel, sha] : before) {
        EXPECT_FALSE(fs::exists(at(rel))) << rel << "\n" << next.out;
        ASSERT_TRUE(fs::exists(at(rel) + ".kz9")) << rel;
        EXPECT_EQ(base::sha256_hex(kz9_decode(at(rel) + ".kz9", tmp_->path())), sha) << rel;
      }
      finished += kept.empty() ? 0 : 1;
      for (const std::string& rel : kept)
        EXPECT_NE(next.out.find("  original deleted after an interrupted run: " + rel + "\n"), std::string::npos)
            << rel << "\n" << next.out;
      std::map<std::string, int> deletions;
      for (const auto& r : ledger_records(root_)) {
        if (r["op"] != "delete-original") continue;
        const std::string detail = r["detail"].get<std::string>();
        const std::string rel = detail.substr(0, detail.rfind(':'));
        EXPECT_EQ(detail.substr(detail.rfind(':') + 1), before[rel]) << detail;
        ++deletions[rel];
      }
      for (const auto& [rel, sha] : before) EXPECT_EQ(deletions[rel], 1) << rel;
      EXPECT_EQ(watch({root_, "--verify-ledger"}).out, "ledger: VERIFIED (chain intact)\n");
      EXPECT_EQ(left_in_tmpdir(), std::vector<std::string>{});
    }
    EXPECT_TRUE(reached_the_end) << call << ": more kill points than the test walks";
    EXPECT_GT(finished, 0) << call;
  }
}

// An original is deleted only once its archive and the folder that holds
// it are on the disk: in a run's own tiering and when the next run
// finishes the deletion a killed run left.
TEST_F(WatchTest, TheArchiveAndItsFolderReachTheDiskBeforeTheOriginalGoes) {
  if (!base::strace_can_trace()) GTEST_SKIP() << "strace is not installed or cannot trace here";
  const std::vector<std::string> args = {root_, "--once", "--older-than", "0", "--delete-original"};
  for (const std::string killed_at : {"", "after-tier-record"}) {
    SCOPED_TRACE(killed_at.empty() ? "a run of its own" : "after a kill at " + killed_at);
    fs::remove_all(root_);
    put(at("a.csv"), csv_text(300));
    if (!killed_at.empty()) {
      ASSERT_TRUE(kill_at(killed_at, args));
    }
    const auto [r, lines] =
        base::trace_calls("fsync,fdatasync,unlink,unlinkat,rename,renameat,renameat2", kBin + "/kz9_watch", args, {});
    ASSERT_EQ(r.returncode(), 0) << r.out << r.err;
    const std::optional<size_t> removed = base::removal_of(lines, at("a.csv"));
    ASSERT_TRUE(removed) << r.out;
    EXPECT_TRUE(base::flushed_with_folder_before(lines, *removed, at("a.csv.kz9")));
  }
}

// A delete-mode run stopped at each write in turn, by a kill or by a full
// disk (the write fails with ENOSPC), is finished by the next clean run:
// every original deleted only once its archive decoded to it, each file
// with exactly one "tier" and one "delete-original" record (a deletion is
// never left unrecorded, an archive never left without its record), the
// ledger intact, and nothing of either run left in the tree or in the
// temporary folder. A run that meets the full disk ends with its one-line
// error, never a crash.
TEST_F(WatchTest, ARunStoppedAtAnyWriteIsFinishedByTheNext) {
  if (!base::strace_can_trace()) GTEST_SKIP() << "strace is not installed or cannot trace here";
  const std::string child_tmp = tmp_->path() + "/child-tmp";
  const std::vector<std::string> files = {"a.csv", "b.log", "sub/c.ndjson"};
  std::map<std::string, std::string> before;
  auto make = [&] {
    fs::remove_all(root_);
    fs::remove_all(child_tmp);
    fs::create_directories(child_tmp);
    put(at("a.csv"), csv_text(400));
    put(at("b.log"), log_text(400));
    put(at("sub/c.ndjson"), ndjson_text(300));
    for (const std::string& rel : files) {
      age(at(rel), 3600);
      before[rel] = sha_of(at(rel));
    }
  };
  const std::vector<std::string> args = {root_, "--once", "--older-than", "1m", "--delete-original"};
  base::ProcessOptions o;
  o.env = {{"TMPDIR", child_tmp}};
  auto finish_and_check = [&](const std::string& stop) {
    SCOPED_TRACE(stop);
    auto next = base::run_process(kBin + "/kz9_watch", args, o);
    ASSERT_EQ(next.returncode(), 0) << next.out << next.err;
    for (const std::string& rel : files) {
      EXPECT_FALSE(fs::exists(at(rel))) << rel << "\n" << next.out;
      ASSERT_TRUE(fs::exists(at(rel) + ".kz9")) << rel << "\n" << next.out;
      EXPECT_EQ(base::sha256_hex(kz9_decode(at(rel) + ".kz9", tmp_->path())), before[rel]) << rel;
    }
    std::map<std::string, int> tiers, deletions;
    for (const auto& r : ledger_records(root_)) {
      const std::string detail = r["detail"].get<std::string>();
      if (r["op"] == "tier") {
        const base::Json d = base::parse_json(detail);
        const std::string rel = d["file"].get<std::string>();
        EXPECT_EQ(d["sha256"], before[rel]) << detail;
        EXPECT_EQ(d["out_bytes"], static_cast<int64_t>(fs::file_size(at(rel) + ".kz9"))) << detail;
        ++tiers[rel];
      } else if (r["op"] == "delete-original") {
        const std::string rel = detail.substr(0, detail.rfind(':'));
        EXPECT_EQ(detail.substr(detail.rfind(':') + 1), before[rel]) << detail;
        ++deletions[rel];
      } else {
        ADD_FAILURE() << r["op"] << " " << detail;
      }
    }
    for (const std::string& rel : files) {
      EXPECT_EQ(tiers[rel], 1) << rel << "\n" << next.out;
      EXPECT_EQ(deletions[rel], 1) << rel << "\n" << next.out;
    }
    EXPECT_EQ(watch({root_, "--verify-ledger"}).out, "ledger: VERIFIED (chain intact)\n");
    std::set<std::string> in_tree;
    for (const auto& e : fs::recursive_directory_iterator(root_))
      if (!e.is_directory()) in_tree.insert(e.path().string().substr(root_.size() + 1));
    EXPECT_EQ(in_tree, (std::set<std::string>{LEDGER, "a.csv.kz9", "b.log.kz9", "sub/c.ndjson.kz9"}));
    EXPECT_TRUE(fs::is_empty(child_tmp));
  };

  make();
  const int killed = base::kill_at_each_call("write", kBin + "/kz9_watch", args, o, [&](int n) {
    finish_and_check("killed at write #" + std::to_string(n));
    make();
  });
  EXPECT_GT(killed, 0) << "the run never ended without a kill";
  make();
  const int failed = base::fail_at_each_call("write", "ENOSPC", kBin + "/kz9_watch", args, o,
                                             [&](int n, const base::ProcessResult& r) {
    const std::string stop = "no space at write #" + std::to_string(n);
    if (r.returncode() != 0) {
      EXPECT_EQ(r.returncode(), 1) << stop << "\n" << r.out << r.err;
      EXPECT_EQ(std::string(r.err).rfind("error: ", 0), 0u) << stop << "\n" << r.err;
      EXPECT_NE(std::string(r.err).find(": no space left on the device"), std::string::npos) << stop << "\n" << r.err;
      EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << stop << "\n" << r.err;
      // It names the user's file and folders, never a temporary (the
      // test's own folder lies in a temporary folder of this process).
      std::string err = r.err;
      for (size_t at; (at = err.find(tmp_->path())) != std::string::npos;) err.replace(at, tmp_->path().size(), "T");
      for (const char* temporary : {".kz9tmp", "kz9watch.", ".kz9verify", ".pending"})
        EXPECT_EQ(err.find(temporary), std::string::npos) << stop << "\n" << r.err;
    }
    finish_and_check(stop);
    make();
  });
  EXPECT_GT(failed, 0) << "the run never ended without a failed write";
}

// Runs the fault build on `args` with its standard output in `out_file`;
// at each stop at `point` calls `act` with the stop's number (from 1), then
// lets it go on. The exit status, or -1 when it did not exit.
int run_stopping_at(const std::string& point, const std::vector<std::string>& args, const std::string& out_file,
                    const std::function<void(int)>& act) {
  const pid_t pid = spawn_fault_build(point, args, out_file);
  for (int stops = 1;; ++stops) {
    int status = 0;
    if (waitpid(pid, &status, WUNTRACED) != pid) return -1;
    if (!WIFSTOPPED(status)) return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    act(stops);
    kill(pid, SIGCONT);
  }
}

// Files rotated away, replaced or made unreadable between the scan and
// their turn (or taken with their folder, before their turn or during it)
// are recorded as skipped, and the rest of the scan is tiered: the watcher
// does not stop.
TEST_F(WatchTest, FilesLostBetweenScanAndTieringAreSkipped) {
  for (const char* name : {"a.log", "b.log", "c.log", "d.log", "e.log", "f.log", "g/h.log", "k/l.log"})
    put(at(name), log_text(300));
  const std::string f_sha = sha_of(at("f.log"));
  const std::string out = tmp_->path() + "/out";
  const int status = run_stopping_at("after-digest", {root_, "--once", "--older-than", "0"}, out, [&](int stop) {
    if (stop == 1) {  // a.log digested; the later ones wait their turn
      fs::remove(at("c.log"));
      fs::remove(at("d.log"));
      fs::create_directory(at("d.log"));
      fs::rename(at("e.log"), at("e.log.1"));
      put(at("e.log"), "a fresh log\n");
      fs::remove_all(at("g"));  // the file goes with its folder
    } else if (stop == 2) {  // b.log goes after its digest, before compress reads it
      fs::remove(at("b.log"));
    } else if (stop == 4) {  // k/l.log goes with its folder after its digest
      fs::remove_all(at("k"));
    }
  });
  const std::string printed = base::read_file(out);
  ASSERT_EQ(status, 0) << printed;
  for (const char* line : {"  !! skipped ROOT/b.log (vanished since the scan)\n",
                           "  !! skipped ROOT/c.log (vanished since the scan)\n",
                           "  !! skipped ROOT/d.log (unreadable since the scan)\n",
                           "  !! skipped ROOT/e.log (replaced since the scan)\n", "  tiered f.log: ",
                           "  !! skipped ROOT/g/h.log (vanished since the scan)\n",
                           "  !! skipped ROOT/k/l.log (vanished since the scan)\n"}) {
    std::string want = line;
    if (want.find("ROOT") != std::string::npos) want.replace(want.find("ROOT"), 4, root_);
    EXPECT_NE(printed.find(want), std::string::npos) << want << " in\n" << printed;
  }
  EXPECT_EQ(base::sha256_hex(kz9_decode(at("f.log.kz9"), tmp_->path())), f_sha);
  EXPECT_TRUE(fs::exists(at("a.log.kz9")));
  for (const char* name : {"b.log.kz9", "c.log.kz9", "d.log.kz9", "e.log.kz9"}) EXPECT_FALSE(fs::exists(at(name))) << name;
  EXPECT_EQ(base::read_file(at("e.log")), "a fresh log\n");

  std::vector<std::string> ops;
  for (const auto& r : ledger_records(root_))
    ops.push_back(r["op"].get<std::string>() + " " +
                  (r["op"] == "tier" ? base::parse_json(r["detail"].get<std::string>())["file"].get<std::string>()
                                     : r["detail"].get<std::string>()));
  // (The folders g and k come in listing order.)
  if (ops.size() == 8 && ops[6] > ops[7]) std::swap(ops[6], ops[7]);
  EXPECT_EQ(ops, (std::vector<std::string>{"tier a.log", "skipped b.log:vanished", "skipped c.log:vanished",
                                           "skipped d.log:unreadable", "skipped e.log:replaced", "tier f.log",
                                           "skipped g/h.log:vanished", "skipped k/l.log:vanished"}));
  EXPECT_EQ(watch({root_, "--verify-ledger"}).out, "ledger: VERIFIED (chain intact)\n");
}

// A folder of the tree, or the file in it, swapped for a link that leads
// out of the root (as a peer would, renameat2 with RENAME_EXCHANGE) at
// each step of a delete-mode tiering in turn: no step reaches outside, so
// the folder outside stays as it was (bytes, modes, owners: its file of
// the same name and an archive-named file of another owner included),
// every line says what was done, nothing of the run is left in the tree,
// and every archive left there is recorded. Swapped before the file is
// opened, or before its archive is published, the file is passed over as
// gone from its path; after, the original stays ("changed") beside its
// recorded archive in its real folder. Swapped just before the rename
// that takes the original's name, or during its removal (the name taken,
// before the checks after it), the original is put back in its real
// folder and stays ("changed"), or is kept beside its name when another
// file took that name meanwhile; after its removal, the removal stands.
TEST_F(WatchTest, AFolderOrFileSwappedForALinkOutAtAnyStepReachesNothingOutside) {
  const std::string out = tmp_->path() + "/out";
  const std::string in_text = "id,v\n1,in\n";
  struct Case {
    const char* point;
    bool folder;         // the folder sub swapped (else the file sub/x.csv)
    bool taken = false;  // and another file put at the original's name in its real folder
  };
  std::vector<Case> cases;
  for (const char* point : {"before-tier", "after-digest", "inside-compress", "compressed", "publishing", "published",
                            "after-tier-record", "after-fsync", "taking", "taken", "after-unlink"})
    for (const bool folder : {true, false})
      if (folder || (std::string(point) != "after-unlink" && std::string(point) != "taken"))
        cases.push_back({point, folder});
  cases.push_back({"taken", true, true});
  for (const Case& c : cases) {
    const std::string point = c.point;
    SCOPED_TRACE(std::string(c.folder ? "folder" : "file") + " swapped at " + point +
                 (c.taken ? ", its name taken" : ""));
    fs::remove_all(root_);
    fs::remove_all(out);
    put(at("sub/x.csv"), in_text);
    put(out + "/x.csv", "id,v\n1,out\n");
    put(out + "/x.csv.kz9", "not ours\n");
    ASSERT_EQ(::chmod((out + "/x.csv.kz9").c_str(), 0600), 0);
    if (::geteuid() == 0) {
      ASSERT_EQ(::chown((out + "/x.csv.kz9").c_str(), 4242, 4242), 0);
    }
    for (const std::string& p : {at("sub/x.csv"), out + "/x.csv", out + "/x.csv.kz9"}) age(p, 5 * 86400);
    fs::create_directory_symlink("../out", at("sub.alt"));
    fs::create_symlink("../../out/x.csv", at("sub/x.csv.alt"));
    const auto outside = base::folder_state(out);
    const std::string real_folder = c.folder ? at("sub.alt") : at("sub");
    const std::string real_file = real_folder + (c.folder ? "/x.csv" : "/x.csv.alt");

    const std::string printed_at = tmp_->path() + "/printed";
    const int status = run_stopping_at(point, {root_, "--once", "--older-than", "1d", "--delete-original"}, printed_at,
                                       [&](int stop) {
                                         // Once: a point inside the compress is met again.
                                         if (stop > 1) return;
                                         const std::string a = c.folder ? at("sub") : at("sub/x.csv");
                                         ASSERT_TRUE(base::exchange_entries(a, a + ".alt")) << std::strerror(errno);
                                         if (c.taken) put(real_folder + "/x.csv", "id,v\n2,later\n");
                                       });
    const std::string printed = base::read_file(printed_at);
    EXPECT_EQ(status, 0) << printed;
    EXPECT_EQ(base::folder_state(out), outside) << printed;

    // What the run says, less the check decode's own two lines.
    std::vector<std::string> lines;
    for (size_t at = 0; at < printed.size();) {
      const size_t end = printed.find('\n', at);
      const std::string line = printed.substr(at, end - at);
      if (line.find("] decompressed -> check of ") == std::string::npos && line.rfind("  integrity: ", 0) != 0)
        lines.push_back(line);
      at = end + 1;
    }
    std::vector<std::string> ops;
    for (const auto& r : ledger_records(root_))
      ops.push_back(r["op"].get<std::string>() + " " +
                    (r["op"] == "tier" ? base::parse_json(r["detail"].get<std::string>())["file"].get<std::string>()
                                       : r["detail"].get<std::string>()));
    const bool passed_over = point == "before-tier" || point == "after-digest" || point == "inside-compress" ||
                             point == "compressed";
    const bool removed = point == "after-unlink";
    if (passed_over) {
      EXPECT_EQ(lines, std::vector<std::string>{"  !! skipped " + at("sub/x.csv") + " (vanished since the scan)"});
      EXPECT_EQ(ops, std::vector<std::string>{"skipped sub/x.csv:vanished"});
      EXPECT_FALSE(fs::exists(real_folder + "/x.csv.kz9"));
    } else {
      ASSERT_EQ(lines.size(), removed ? 1u : 2u) << printed;
      if (c.taken) {
        EXPECT_EQ(lines[0], "  !! changed while tiering, original KEPT as " + real_folder +
                                "/x.csv.kept (another file took its name): " + at("sub/x.csv"));
      } else if (!removed) {
        EXPECT_EQ(lines[0], "  !! changed while tiering, original KEPT: " + at("sub/x.csv"));
      }
      const std::string& tiered = lines.back();
      EXPECT_EQ(tiered.rfind("  tiered sub/x.csv: 10 -> ", 0), 0u) << tiered;
      EXPECT_EQ(tiered.ends_with(removed ? ", original deleted)" : ")"), true) << tiered;
      EXPECT_EQ(tiered.find("original deleted") != std::string::npos, removed) << tiered;
      EXPECT_EQ(ops, (std::vector<std::string>{"tier sub/x.csv", removed ? "delete-original sub/x.csv:" +
                                                                                   base::sha256_hex(in_text)
                                                                             : "delete-refused sub/x.csv:changed"}));
      // The archive stands in the file's real folder and gives its bytes.
      EXPECT_EQ(kz9_decode(real_folder + "/x.csv.kz9", tmp_->path()), in_text);
    }
    EXPECT_EQ(fs::exists(real_file), !removed);
    if (c.taken) {
      EXPECT_EQ(base::read_file(real_file), "id,v\n2,later\n");
      EXPECT_EQ(base::read_file(real_file + ".kept"), in_text);
    } else if (!removed) {
      EXPECT_EQ(base::read_file(real_file), in_text);
    }
    // Nothing of the run is left in the tree, and every archive there is
    // the one recorded.
    int archives = 0;
    for (const auto& e : fs::recursive_directory_iterator(root_)) {
      const std::string name = e.path().filename().string();
      EXPECT_EQ(name.find(".kz9tmp-"), std::string::npos) << e.path();
      if (name.ends_with(".kz9") && !e.is_symlink()) ++archives;
    }
    EXPECT_EQ(archives, passed_over ? 0 : 1);
    EXPECT_EQ(watch({root_, "--verify-ledger"}).out, "ledger: VERIFIED (chain intact)\n");
  }
}

// The lines a run printed, less the check decode's own two, with the root
// written ROOT.
std::vector<std::string> said_lines(const std::string& printed, const std::string& root) {
  std::vector<std::string> lines;
  for (size_t at = 0; at < printed.size();) {
    const size_t end = std::min(printed.find('\n', at), printed.size());
    std::string line = printed.substr(at, end - at);
    at = end + 1;
    if (line.find("] decompressed -> check of ") != std::string::npos || line.rfind("  integrity: ", 0) == 0) continue;
    for (size_t p; (p = line.find(root)) != std::string::npos;) line.replace(p, root.size(), "ROOT");
    lines.push_back(line);
  }
  return lines;
}

// The ledger's records as "op detail" (a "tier" record by its file).
std::vector<std::string> ledger_ops(const std::string& root) {
  std::vector<std::string> ops;
  for (const auto& r : ledger_records(root))
    ops.push_back(r["op"].get<std::string>() + " " +
                  (r["op"] == "tier" ? base::parse_json(r["detail"].get<std::string>())["file"].get<std::string>()
                                     : r["detail"].get<std::string>()));
  return ops;
}

// The root swapped for a link to a folder outside (renameat2 with
// RENAME_EXCHANGE, as a peer would) at each open of the ledger in turn, in
// a delete-mode run and in the verifier: every read and append goes
// through the root the run holds, so the outside ledger (another owner's,
// mode 0600, no record in it: a read of it would stop the run as damaged)
// stays as it was, every record lands in the tree's own ledger (now at
// the other name), which verifies and holds each file's "tier" and
// "delete-original", and every line says what was done.
TEST_F(WatchTest, TheLedgerIsTheTreesOwnUnderARootSwapAtEachOfItsOpens) {
  const std::string out = tmp_->path() + "/out", alt = root_ + ".alt";
  const std::vector<std::string> files = {"a.csv", "sub/b.csv"};
  int opens = 0;
  for (int k = 1;; ++k) {
    SCOPED_TRACE("swapped at open " + std::to_string(k) + " of the ledger");
    fs::remove_all(root_);
    fs::remove_all(alt);
    fs::remove_all(out);
    for (const std::string& f : files) {
      put(at(f), "id,v\n1," + f + "\n");
      age(at(f), 5 * 86400);
    }
    put(out + "/" + LEDGER, "garbage\n");
    ASSERT_EQ(::chmod((out + "/" + LEDGER).c_str(), 0600), 0);
    if (::geteuid() == 0) {
      ASSERT_EQ(::chown((out + "/" + LEDGER).c_str(), 4242, 4242), 0);
    }
    fs::create_directory_symlink("out", alt);
    const auto outside = base::folder_state(out);
    const std::string printed_at = tmp_->path() + "/printed";
    int stops = 0;
    const int status = run_stopping_at("ledger-open", {root_, "--once", "--older-than", "1d", "--delete-original"},
                                       printed_at, [&](int stop) {
                                         stops = stop;
                                         if (stop == k) {
                                           ASSERT_TRUE(base::exchange_entries(root_, alt)) << std::strerror(errno);
                                         }
                                       });
    const std::string printed = base::read_file(printed_at);
    EXPECT_EQ(status, 0) << printed;
    EXPECT_EQ(base::folder_state(out), outside) << printed;
    const bool swapped = stops >= k;
    const std::string real = swapped ? alt : root_;
    std::vector<std::string> want;
    for (const std::string& f : files) {
      EXPECT_FALSE(fs::exists(real + "/" + f)) << f;
      EXPECT_TRUE(fs::exists(real + "/" + f + ".kz9")) << f;
      want.push_back("tier " + f);
      want.push_back("delete-original " + f + ":" + base::sha256_hex("id,v\n1," + f + "\n"));
    }
    EXPECT_EQ(ledger_ops(real), want) << printed;
    EXPECT_EQ(watch({real, "--verify-ledger"}).out, "ledger: VERIFIED (chain intact)\n");
    for (const std::string& line : said_lines(printed, root_))
      EXPECT_NE(line.find("original deleted)"), std::string::npos) << line;
    if (!swapped) {
      opens = k - 1;
      break;
    }
  }
  EXPECT_GE(opens, 8) << "the run opened its ledger fewer times than it appends to it";

  // The verifier swapped at its open reads the tree's own ledger.
  const std::string printed_at = tmp_->path() + "/printed";
  const int status = run_stopping_at("ledger-open", {root_, "--verify-ledger"}, printed_at, [&](int) {
    ASSERT_TRUE(base::exchange_entries(root_, alt)) << std::strerror(errno);
  });
  EXPECT_EQ(status, 0);
  EXPECT_EQ(base::read_file(printed_at), "ledger: VERIFIED (chain intact)\n");
  EXPECT_EQ(base::folder_state(out).size(), 2u);
}

// What stands at a name a walker reads or writes that is no file (a FIFO,
// a socket, a device where the run may make one) is judged by its type and
// never opened: no run waits on it and nothing is written into it. At the
// ledger's name it stops the run and the verifier, naming it (status 1);
// at a data file's name (found by the scan, or put there before its turn)
// or an archive's name (before the scan) it is passed over without a trace;
// put at the archive's name just before the archive is published, it is
// replaced by the rename that publishes it.
TEST_F(WatchTest, WhatStandsAtANameThatIsNoFileIsJudgedByItsTypeNeverOpened) {
  base::ProcessOptions bounded;
  bounded.timeout = base::scaled(std::chrono::seconds(120));
  const std::vector<std::string> args = {root_, "--once", "--older-than", "1d", "--delete-original"};
  for (const std::string kind : {"FIFO", "socket", "device"}) {
    SCOPED_TRACE(kind);
    fs::remove_all(root_);
    fs::create_directories(root_);
    if (!base::make_special(at("probe"), kind)) {
      ASSERT_EQ(kind, "device") << std::strerror(errno);
      continue;  // no devices made here
    }
    fs::remove(at("probe"));
    put(at("x.csv"), "id,v\n1,x\n");
    age(at("x.csv"), 5 * 86400);

    // At the ledger's name.
    ASSERT_TRUE(base::make_special(at(LEDGER), kind));
    for (const std::vector<std::string>& a : {args, std::vector<std::string>{root_, "--verify-ledger"}}) {
      const base::ProcessResult r = base::run_process(kBin + "/kz9_watch", a, bounded);
      EXPECT_FALSE(r.timed_out);
      EXPECT_EQ(r.returncode(), 1);
      EXPECT_EQ(std::string(r.err.begin(), r.err.end()),
                "error: the watch ledger '" + at(LEDGER) + "' is a" + (kind == "FIFO" ? " " : " ") +
                    (kind == "device" ? "device" : kind) + ", not a file: the ledger is the folder's own file; put "
                    "it back in place of a" + (kind == "FIFO" ? " " : " ") + (kind == "device" ? "device" : kind) +
                    ", or move that aside so that a new ledger starts, then run again\n");
      EXPECT_TRUE(fs::exists(at("x.csv")));
      EXPECT_FALSE(fs::exists(at("x.csv.kz9")));
    }
    fs::remove(at(LEDGER));

    // At a data file's name, and at an archive's name, from the start.
    ASSERT_TRUE(base::make_special(at("f.csv"), kind));
    ASSERT_TRUE(base::make_special(at("y.csv.kz9"), kind));
    put(at("y.csv"), "id,v\n1,y\n");
    age(at("y.csv"), 5 * 86400);
    base::ProcessResult r = base::run_process(kBin + "/kz9_watch", args, bounded);
    EXPECT_FALSE(r.timed_out);
    ASSERT_EQ(r.returncode(), 0) << r.err;
    EXPECT_EQ(said_lines(std::string(r.out.begin(), r.out.end()), root_),
              std::vector<std::string>{"  tiered x.csv: 9 -> " + std::to_string(fs::file_size(at("x.csv.kz9"))) +
                                       " B (0.0x, qcolumnar, original deleted)"});
    EXPECT_EQ(ledger_ops(root_), (std::vector<std::string>{"tier x.csv", "delete-original x.csv:" +
                                                                             base::sha256_hex("id,v\n1,x\n")}));
    EXPECT_TRUE(fs::exists(at("y.csv")));

    // Put at a data file's name after the scan, before its turn; and at an
    // archive's name just before it is published.
    for (const std::string point : {"before-tier", "publishing"}) {
      SCOPED_TRACE(point);
      fs::remove_all(root_);
      put(at("z.csv"), "id,v\n1,z\n");
      age(at("z.csv"), 5 * 86400);
      const std::string printed_at = tmp_->path() + "/printed";
      const int status = run_stopping_at(point, args, printed_at, [&](int stop) {
        if (stop != 1) return;
        if (point == "before-tier") fs::rename(at("z.csv"), at("z.csv.1"));
        ASSERT_TRUE(base::make_special(at(point == "before-tier" ? "z.csv" : "z.csv.kz9"), kind));
      });
      const std::string printed = base::read_file(printed_at);
      EXPECT_EQ(status, 0) << printed;
      if (point == "before-tier") {
        EXPECT_EQ(said_lines(printed, root_), std::vector<std::string>{}) << printed;
        EXPECT_EQ(ledger_ops(root_), std::vector<std::string>{});
        EXPECT_EQ(base::read_file(at("z.csv.1")), "id,v\n1,z\n");
      } else {
        EXPECT_EQ(ledger_ops(root_), (std::vector<std::string>{"tier z.csv", "delete-original z.csv:" +
                                                                                 base::sha256_hex("id,v\n1,z\n")}));
        EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(at("z.csv.kz9"))));
        EXPECT_EQ(kz9_decode(at("z.csv.kz9"), tmp_->path()), "id,v\n1,z\n");
      }
    }
  }
}

// The file's folder removed (rm -rf) at each step of a delete-mode tiering
// after the scan: every line the run prints is true (the file skipped as
// vanished before its archive is published; the run stopped by the error
// that names the archive when the folder goes as the archive is published;
// after that, the original gone before its delete, or its folder removed
// during the removal with the original in it), and the next run ends with
// status 0 and leaves nothing in the temporary folder: the note of the
// stopped run is cleared.
TEST_F(WatchTest, AFolderRemovedAtAnyStepAfterTheScanGetsNoUntrueLine) {
  const std::string text = "id,v\n1,old\n";
  const std::vector<std::string> args = {root_, "--once", "--older-than", "1d", "--delete-original"};
  const std::string skipped = "  !! skipped ROOT/sub/x.csv (vanished since the scan)";
  const std::string tiered = "  tiered sub/x.csv: 11 -> ";
  struct Case {
    const char* point;
    int status;
    std::vector<std::string> lines;  // each line's beginning
    std::vector<std::string> ops;
  };
  const std::vector<std::string> gone = {"tier sub/x.csv", "delete-refused sub/x.csv:vanished"};
  const std::vector<std::string> with_it = {"tier sub/x.csv", "delete-refused sub/x.csv:folder-removed"};
  const std::string with_it_line =
      "  !! its folder was removed while the original was being deleted, and the original with it: ROOT/sub/x.csv";
  const Case cases[] = {
      {"before-tier", 0, {skipped}, {"skipped sub/x.csv:vanished"}},
      {"after-digest", 0, {skipped}, {"skipped sub/x.csv:vanished"}},
      {"inside-compress", 0, {skipped}, {"skipped sub/x.csv:vanished"}},
      {"compressed", 0, {skipped}, {"skipped sub/x.csv:vanished"}},
      {"publishing", 1, {}, {}},
      {"published", 0, {"  !! original gone before its delete: ROOT/sub/x.csv", tiered}, gone},
      {"after-tier-record", 0, {"  !! original gone before its delete: ROOT/sub/x.csv", tiered}, gone},
      {"after-fsync", 0, {"  !! original gone before its delete: ROOT/sub/x.csv", tiered}, gone},
      {"taking", 0, {with_it_line, tiered}, with_it},
      {"taken", 0, {with_it_line, tiered}, with_it},
      {"after-unlink", 0, {tiered}, {"tier sub/x.csv", "delete-original sub/x.csv:" + base::sha256_hex(text)}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.point);
    fs::remove_all(root_);
    fs::remove_all(tmpdir_);
    fs::create_directories(tmpdir_);
    put(at("sub/x.csv"), text);
    age(at("sub/x.csv"), 5 * 86400);
    const std::string printed_at = tmp_->path() + "/printed", err_at = tmp_->path() + "/err";
    const int status = run_stopping_at(c.point, args, printed_at, [&](int stop) {
      if (stop == 1) fs::remove_all(at("sub"));
    });
    const std::vector<std::string> lines = said_lines(base::read_file(printed_at), root_);
    EXPECT_EQ(status, c.status);
    ASSERT_EQ(lines.size(), c.lines.size()) << base::read_file(printed_at);
    for (size_t i = 0; i < lines.size(); ++i) EXPECT_EQ(lines[i].rfind(c.lines[i], 0), 0u) << lines[i];
    if (!lines.empty() && lines.back().rfind(tiered, 0) == 0) {
      EXPECT_EQ(lines.back().find("original deleted") != std::string::npos, c.ops.back().rfind("delete-original", 0) == 0)
          << lines.back();
    }
    EXPECT_EQ(ledger_ops(root_), c.ops);
    EXPECT_FALSE(fs::exists(at("sub")));
    // The next run finishes what a stopped run left, and leaves nothing.
    const base::ProcessResult next = watch(args);
    EXPECT_EQ(next.returncode(), 0) << next.err;
    EXPECT_EQ(left_in_tmpdir(), std::vector<std::string>{});
    EXPECT_EQ(ledger_ops(root_), c.ops);
  }
}

// A writer killed in the tree (a compress, a bundle, a page) leaves its
// folder ".kz9tmp-<pid>-<12>" holding a partial output, or empty when it
// was killed in its own cleanup. The watcher never tiers what such a
// folder holds; it removes the folders whose writers are gone, as the
// next writer there would (not on a dry run), and leaves a live writer's.
TEST_F(WatchTest, WritersFoldersInTheTreeAreNeverTieredAndEndedOnesGo) {
  put(at("a.log"), log_text(300));
  put(at("sub/b.csv"), csv_text(300));
  base::TempFile live(at("sub"), ".part");  // this process's: its lock is held
  live.write(csv_text(100));
  const std::string killed = at(".kz9tmp-7-abcdefghij12"), emptied = at("sub/.kz9tmp-8-0123456789ab");
  put(killed + "/x.part", csv_text(200));
  put(killed + "/.kz9tmp-zyxwvutsrq98.part", log_text(50));
  fs::create_directories(emptied);
  for (const std::string& folder : {killed, emptied}) fs::permissions(folder, fs::perms::owner_all);
  // The test's own folders lie in this process's temporary folder: only
  // what the watcher says below the root counts.
  auto said = [&](std::string text) {
    for (size_t at; (at = text.find(root_)) != std::string::npos;) text.replace(at, root_.size(), "ROOT");
    return text;
  };
  for (const auto& e : fs::recursive_directory_iterator(root_)) age(e.path().string(), 3600);
  const std::vector<std::string> args = {root_, "--once", "--older-than", "1m", "--delete-original"};

  std::vector<std::string> dry = args;
  dry.push_back("--dry-run");
  auto r = watch(dry);
  ASSERT_EQ(r.returncode(), 0) << r.out << r.err;
  EXPECT_NE(said(r.out).find("would tier ROOT/sub/b.csv"), std::string::npos) << r.out;
  EXPECT_EQ(said(r.out).find(".kz9tmp"), std::string::npos) << r.out;
  EXPECT_TRUE(fs::exists(killed + "/x.part") && fs::exists(emptied));

  r = watch(args);
  ASSERT_EQ(r.returncode(), 0) << r.out << r.err;
  EXPECT_EQ(said(r.out).find(".kz9tmp"), std::string::npos) << r.out;
  EXPECT_FALSE(fs::exists(killed));
  EXPECT_FALSE(fs::exists(emptied));
  EXPECT_TRUE(fs::exists(live.path()));
  std::set<std::string> in_tree;
  for (const auto& e : fs::recursive_directory_iterator(root_))
    if (!e.is_directory() && e.path().string() != live.path())
      in_tree.insert(e.path().string().substr(root_.size() + 1));
  EXPECT_EQ(in_tree, (std::set<std::string>{LEDGER, "a.log.kz9", "sub/b.csv.kz9"}));
  std::vector<std::string> ops;
  for (const auto& rec : ledger_records(root_))
    ops.push_back(rec["op"].get<std::string>() + " " + rec["detail"].get<std::string>());
  ASSERT_EQ(ops.size(), 4u);
  for (const std::string& op : ops) EXPECT_EQ(op.find(".kz9tmp"), std::string::npos) << op;
  EXPECT_EQ(watch({root_, "--verify-ledger"}).out, "ledger: VERIFIED (chain intact)\n");
}

// A table's files are the table's, and another program's work folder is
// that program's: the watcher tiers and deletes neither. A folder holding
// a manifest or a segment is passed over whole (the manifest tiered and
// deleted would leave segments the next append writes over), as is one
// holding segments whose manifest is gone; the work folders of a killed
// archiver, migration or Delta run are removed by those programs' next
// runs, with whatever the watcher would have put there.
TEST_F(WatchTest, TablesAndOtherProgramsWorkFoldersAreNeverTiered) {
  put(at("a.log"), log_text(300));
  put(at("tbl/_manifest.json"), "{\"segments\": [], \"events\": []}\n");
  put(at("tbl/seg_000000.kz9"), "segment bytes");
  put(at("tbl/notes.csv"), csv_text(50));
  put(at("bare/seg_000000.kz9"), "segment bytes");
  put(at("bare/batch.csv"), csv_text(50));
  put(at("arc/.sqlarchiver-run-Ab12Cd/export.csv"), csv_text(200));
  put(at("dst/.kz9_migrate-41-xY12zW/s.log"), log_text(100));
  put(at("dst/.kz9_migrate_run-41-xY12zW/folders"), "{\"used\": \"dst\"}\n");
  put(at("delta/.kz9_delta_work-9-aBcDeF/0.kz9.pending.json"), "{\"path\": \"x\"}\n");
  put(at("delta/.kz9_delta_rehydrate-9-aBcDeF/0.parquet"), csv_text(20));
  put(at("arc/kept.csv"), csv_text(100));
  std::set<std::string> before;
  for (const auto& e : fs::recursive_directory_iterator(root_)) {
    age(e.path().string(), 3600);
    if (!e.is_directory()) before.insert(e.path().string().substr(root_.size() + 1));
  }
  auto r = watch({root_, "--once", "--older-than", "1m", "--delete-original"});
  ASSERT_EQ(r.returncode(), 0) << r.out << r.err;
  std::set<std::string> after;
  for (const auto& e : fs::recursive_directory_iterator(root_))
    if (!e.is_directory()) after.insert(e.path().string().substr(root_.size() + 1));
  std::set<std::string> want = before;
  for (const std::string tiered : {"a.log", "arc/kept.csv"}) {
    want.erase(tiered);
    want.insert(tiered + ".kz9");
  }
  want.insert(LEDGER);
  EXPECT_EQ(after, want) << r.out;
  EXPECT_EQ(base::read_file(at("tbl/_manifest.json")), "{\"segments\": [], \"events\": []}\n");
  EXPECT_EQ(ledger_records(root_).size(), 4u);
}

// The real program held by the kernel in the rename that takes an
// original's name (strace delays the calls on the file's folder; the
// removal's own folder is made just before it) while a peer acts:
// - swaps that folder for a link out of the root: the original is put back
//   in its real folder and kept, the removal recorded as refused;
// - rotates the log (the original renamed to x.csv.1, a new x.csv
//   written), or puts a link out at the name: the new file, or the link,
//   is what the rename takes, and it goes back under its name, never
//   removed nor followed; the hashed file stays at x.csv.1;
// no line says the original was deleted, status 0, and nothing outside
// changes. The rename failing stops the run with the original in place.
// Nothing of the run is left in the tree.
TEST_F(WatchTest, WhatTakesAnOriginalsNameWhileItsRemovalIsHeldStays) {
  if (!base::strace_can_trace()) GTEST_SKIP() << "strace cannot trace here";
  std::string strace;
  for (const char* dir : {"/usr/bin", "/bin", "/usr/local/bin"})
    if (strace.empty() && ::access((std::string(dir) + "/strace").c_str(), X_OK) == 0) strace = std::string(dir) + "/strace";
  ASSERT_FALSE(strace.empty());
  const std::string out = tmp_->path() + "/out", log = tmp_->path() + "/strace.log";
  const std::string in_text = "id,v\n1,old\n", new_text = "id,v\n9,NEW\n";
  const std::vector<std::string> args = {kBin + "/kz9_watch", root_, "--once", "--older-than", "1d",
                                         "--delete-original"};
  enum Act { kNone, kSwap, kRotate, kLinkOut };
  struct Case {
    const char* what;
    std::string inject;  // strace's injection on the folder's renames
    Act act;             // what the peer does while the rename is held
    int status;
  };
  const std::string held = "renameat:delay_enter=" + std::to_string(static_cast<long>(1'000'000 * base::time_factor()));
  const Case cases[] = {
      {"the folder swapped for a link out", held, kSwap, 0},
      {"the log rotated", held, kRotate, 0},
      {"a link out put at the name", held, kLinkOut, 0},
      // The first rename on the folder publishes the archive; the second
      // takes the original's name.
      {"the rename refused", "renameat:error=EPERM:when=2", kNone, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(root_);
    fs::remove_all(out);
    put(at("sub/x.csv"), in_text);
    put(out + "/x.csv", "id,v\n1,out\n");
    for (const std::string& p : {at("sub/x.csv"), out + "/x.csv"}) age(p, 5 * 86400);
    fs::create_directory_symlink("../out", at("sub.alt"));
    const auto outside = base::folder_state(out);

    std::vector<std::string> traced = {"-f", "-o", log, "-P", at("sub"), "-e", "trace=renameat", "-e",
                                       "inject=" + c.inject};
    traced.insert(traced.end(), args.begin(), args.end());
    const std::string printed_at = tmp_->path() + "/printed";
    const pid_t pid = base::spawn_to_file(strace, traced, {}, printed_at);
    ASSERT_NE(pid, -1);
    if (c.act != kNone) {
      // The removal's folder is made just before the rename that takes
      // the name, which the kernel then holds: the peer acts while it is
      // held (the name is not taken yet).
      const auto limit = std::chrono::steady_clock::now() + base::scaled(std::chrono::seconds(60));
      bool taking = false;
      while (!taking && std::chrono::steady_clock::now() < limit) {
        for (const auto& e : fs::directory_iterator(at("sub")))
          taking = taking || (fs::is_directory(e.path() / "keep") && !fs::exists(e.path() / "keep" / "x.csv"));
        if (!taking) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
      ASSERT_TRUE(taking);
      if (c.act == kSwap) {
        EXPECT_TRUE(base::exchange_entries(at("sub"), at("sub.alt"))) << std::strerror(errno);
      } else {
        fs::rename(at("sub/x.csv"), at("sub/x.csv.1"));
        if (c.act == kRotate)
          put(at("sub/x.csv"), new_text);
        else
          fs::create_symlink("../../out/x.csv", at("sub/x.csv"));
      }
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    const std::string printed = base::read_file(printed_at);
    EXPECT_EQ(WIFEXITED(status) ? WEXITSTATUS(status) : -1, c.status) << printed;
    EXPECT_NE(base::read_file(log).find(c.act == kNone ? "(INJECTED)" : "(DELAYED)"), std::string::npos);
    EXPECT_EQ(base::folder_state(out), outside);
    EXPECT_EQ(printed.find("original deleted"), std::string::npos) << printed;

    // The hashed file, wherever the peer left it, and what took its name.
    const std::string real = c.act == kSwap ? at("sub.alt") : at("sub");
    EXPECT_EQ(base::read_file(real + (c.act == kRotate || c.act == kLinkOut ? "/x.csv.1" : "/x.csv")), in_text);
    if (c.act == kRotate) {
      EXPECT_EQ(base::read_file(at("sub/x.csv")), new_text);
    }
    if (c.act == kLinkOut) {
      EXPECT_EQ(fs::read_symlink(at("sub/x.csv")), "../../out/x.csv");
    }
    std::vector<std::string> ops;
    for (const auto& r : ledger_records(root_))
      ops.push_back(r["op"].get<std::string>() + " " +
                    (r["op"] == "tier" ? base::parse_json(r["detail"].get<std::string>())["file"].get<std::string>()
                                       : r["detail"].get<std::string>()));
    std::vector<std::string> want = {"tier sub/x.csv"};
    if (c.act != kNone) {
      want.push_back("delete-refused sub/x.csv:changed");
      EXPECT_NE(printed.find("  !! changed while tiering, original KEPT: " + at("sub/x.csv") + "\n"), std::string::npos)
          << printed;
      EXPECT_NE(printed.find("  tiered sub/x.csv: 11 -> "), std::string::npos) << printed;
    }
    EXPECT_EQ(ops, want) << printed;
    for (const auto& e : fs::recursive_directory_iterator(root_))
      EXPECT_EQ(e.path().filename().string().find(".kz9tmp-"), std::string::npos) << e.path();
  }
}

// Right before the delete the original is opened once more, to be checked.
// An open of it that fails (no descriptor left, a failing disk), at each
// of its opens in turn (by the folder that holds it, held open: the calls
// on that folder's descriptor), never
// passes for a change of a file nobody touched: the original stays and the
// ledger gives the real reason.
TEST_F(WatchTest, AnOpenOfTheOriginalThatFailsIsNeverTakenForAChange) {
  if (!base::strace_can_trace()) GTEST_SKIP() << "strace cannot trace here";
  const std::string log = tmp_->path() + "/strace.log";
  int reopen_failed = 0;
  int n = 1;
  for (;; ++n) {
    SCOPED_TRACE("open " + std::to_string(n) + " of the original fails");
    fs::remove_all(root_);
    put(at("sub/a.csv"), csv_text(500));
    age(at("sub/a.csv"), 3600);
    base::ProcessOptions o;
    o.search_path = true;
    const base::ProcessResult r = base::run_process(
        "strace", {"-f", "-o", log, "-P", at("sub"), "-e", "trace=openat,open", "-e",
                   "inject=openat,open:error=EMFILE:when=" + std::to_string(n), kBin + "/kz9_watch", root_, "--once",
                   "--older-than", "1m", "--delete-original"},
        o);
    if (base::read_file(log).find("(INJECTED)") == std::string::npos) break;
    bool deleted = false;
    for (const base::Json& rec : ledger_records(root_)) {
      const std::string op = rec["op"].get<std::string>(), detail = rec["detail"].get<std::string>();
      EXPECT_EQ(detail.find(":changed"), std::string::npos) << op << " " << detail << "\n" << r.out;
      deleted = deleted || op == "delete-original";
      if (op == "delete-refused") {
        EXPECT_EQ(detail, "sub/a.csv:unreadable");
        EXPECT_NE(r.out.find("  !! original cannot be opened again to be deleted (too many open files), KEPT: " +
                             at("sub/a.csv") + "\n"),
                  std::string::npos)
            << r.out;
        ++reopen_failed;
      }
    }
    EXPECT_EQ(fs::exists(at("sub/a.csv")), !deleted) << r.out << r.err;
  }
  EXPECT_GT(n, 2);
  EXPECT_EQ(reopen_failed, 1);
}

// A folder the watcher may not write in keeps its files: each is passed
// over with a line and no ledger record, and the scan goes on with the
// rest of the tree.
TEST_F(WatchTest, AFolderThatCannotTakeArchivesIsPassedOver) {
  if (::geteuid() != 0 || std::system("command -v setpriv >/dev/null") != 0) GTEST_SKIP() << "needs root and setpriv";
  for (const char* name : {"locked/a.log", "open/b.log", "z.log"}) put(at(name), log_text(300));
  const std::string a_sha = sha_of(at("locked/a.log"));
  // The watcher runs as another user: it may enter every folder, and
  // write in all but "locked".
  // The test's folder lives in the test process's own temporary folder,
  // which only its owner may enter.
  fs::permissions(tmp_->path(), fs::perms(0755));
  const fs::path own_folder = fs::path(tmp_->path()).parent_path();
  fs::permissions(own_folder, fs::perms(0711));
  for (const char* dir : {"", "/open"}) fs::permissions(root_ + dir, fs::perms(0777));
  fs::permissions(at("locked"), fs::perms(0555));
  // Its temporary folder is one it may write in, as /tmp is.
  fs::permissions(tmpdir_, fs::perms::all | fs::perms::sticky_bit);
  base::ProcessOptions o;
  o.search_path = true;
  auto r = base::run_process("setpriv", {"--reuid=65534", "--regid=65534", "--clear-groups", kBin + "/kz9_watch", root_,
                                         "--once", "--older-than", "0"},
                             o);
  fs::permissions(own_folder, fs::perms(0700));
  EXPECT_EQ(r.returncode(), 0) << r.out << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_NE(r.out.find("  !! skipped " + at("locked/a.log") +
                       " (its folder is not writable: the archive cannot be written beside it)\n"),
            std::string::npos)
      << r.out;
  for (const char* line : {"  tiered open/b.log: ", "  tiered z.log: "})
    EXPECT_NE(r.out.find(line), std::string::npos) << line << " in\n" << r.out;
  EXPECT_FALSE(fs::exists(at("locked/a.log.kz9")));
  EXPECT_EQ(sha_of(at("locked/a.log")), a_sha);
  std::vector<std::string> ops;
  for (const auto& rec : ledger_records(root_)) ops.push_back(rec["op"].get<std::string>());
  EXPECT_EQ(ops, (std::vector<std::string>{"tier", "tier"}));
  EXPECT_EQ(watch({root_, "--verify-ledger"}).out, "ledger: VERIFIED (chain intact)\n");
}

// ---- command line ----------------------------------------------------------

// The ledger is the tree's own file, reached from the root: a link at its
// name that leads out of the root (to a file outside, or dangling, whose
// file would be made there) stops the watcher before any archive (status
// 1, naming the ledger), and the verifier refuses it alike; nothing outside
// is read into the chain or written. A link that stays inside is the
// ledger it leads to.
TEST_F(WatchTest, ALedgerThatLeadsOutOfTheRootStopsTheWatcher) {
  const std::string out = tmp_->path() + "/out";
  struct Case {
    const char* name;
    std::string link;  // the ledger as a link holding this
    bool outside;
  };
  const Case cases[] = {
      {"a link to a file outside", "../out/old.jsonl", true},
      {"a dangling link out", "../out/new.jsonl", true},
      {"a link inside", "meta/ledger.jsonl", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(root_);
    fs::remove_all(out);
    put(at("a.csv"), csv_text(50));
    age(at("a.csv"), 3600);
    put(out + "/old.jsonl", "kept as it is\n");
    fs::create_directories(at("meta"));
    fs::create_symlink(c.link, at(LEDGER));
    const auto outside = base::folder_state(out);
    auto r = watch({root_, "--once", "--older-than", "1m"});
    EXPECT_EQ(base::folder_state(out), outside);
    if (!c.outside) {
      EXPECT_EQ(r.returncode(), 0) << r.err;
      EXPECT_TRUE(fs::exists(at("a.csv.kz9")));
      EXPECT_EQ(ledger_records(root_).size(), 1u);
      EXPECT_EQ(watch({root_, "--verify-ledger"}).out, "ledger: VERIFIED (chain intact)\n");
      continue;
    }
    const std::string err = "error: the watch ledger '" + at(LEDGER) + "' leads out of the watched folder (a link to '" +
                            c.link + "'): the ledger is the folder's own file; put it in the folder in place of the "
                            "link, then run again\n";
    EXPECT_EQ(r.returncode(), 1);
    EXPECT_EQ(r.err, err);
    EXPECT_FALSE(fs::exists(at("a.csv.kz9")));
    auto v = watch({root_, "--verify-ledger"});
    EXPECT_EQ(v.returncode(), 1);
    EXPECT_EQ(v.err, err);
  }
}

TEST_F(WatchTest, CommandLineStatusesAndMessages) {
  auto missing = watch({root_, "--verify-ledger"});
  EXPECT_EQ(missing.returncode(), 0);
  EXPECT_EQ(missing.out, "ledger: VERIFIED (chain intact)\n");

  put(at(LEDGER), "{\"op\": \"x\", \"detail\": \"y\", \"prev\": \"genesis\", \"chain\": \"00\", \"at\": \"z\"}\n");
  auto tampered = watch({root_, "--verify-ledger", "--once"});
  EXPECT_EQ(tampered.returncode(), 1);
  EXPECT_EQ(tampered.out, "ledger: TAMPERED (chain broken)\n");

  // An age that is no age is a refused command line, before the ledger
  // is read or anything is scanned.
  put(at("old.log"), log_text(10));
  for (const std::string age : {"7D", "7x", "", "nan", "1e400d"}) {
    auto bad_age = watch({root_, "--verify-ledger", "--older-than", age});
    EXPECT_EQ(bad_age.returncode(), 2) << age;
    EXPECT_EQ(bad_age.out, "");
    EXPECT_NE(bad_age.err.find("kz9_watch: error: argument --older-than: not an age: '" + age +
                               "' (a number of seconds, or one with a unit m, h, d or w: 30m, 12h, 7d, 2w)\n"),
              std::string::npos)
        << bad_age.err;
    EXPECT_EQ(watch({root_, "--once", "--older-than", age}).returncode(), 2);
  }
  EXPECT_FALSE(fs::exists(at("old.log.kz9")));
  fs::remove(at("old.log"));

  auto negative = watch({root_, "--interval", "-1"});
  EXPECT_EQ(negative.returncode(), 2);
  EXPECT_NE(negative.err.find("kz9_watch: error: argument --interval"), std::string::npos) << negative.err;
  EXPECT_EQ(watch({root_, "--interval", "x"}).returncode(), 2);
  EXPECT_EQ(watch({}).returncode(), 2);
  EXPECT_EQ(watch({"--help"}).returncode(), 0);

  // A damaged ledger stops tiering before an archive it could not record,
  // and the verifier stops at the line that is no record; both say which
  // ledger line it is, what is wrong and what to do.
  const std::string good =
      "{\"op\": \"x\", \"detail\": \"y\", \"prev\": \"genesis\", \"chain\": \"" +
      base::sha256_hex("genesis|x|y|z") + "\", \"at\": \"z\"}\n";
  struct Damage {
    std::string ledger;
    std::string where;  // as the tiering run reports it
    std::string verify_where;
    std::string why;
  };
  const Damage damages[] = {
      {good + "{\"op\": \n", "line 2, its last line", "line 2", "it is not JSON text"},
      {good + "{\"op\": \"x\"}\n\n", "line 3, its last line", "line 2", ""},
      {good + "[1, 2]\r\n", "line 2, its last line", "line 2", "it is not a JSON record"},
  };
  put(at("f.log"), log_text(10));
  for (const auto& d : damages) {
    put(at(LEDGER), d.ledger);
    auto damaged = watch({root_, "--once", "--older-than", "0"});
    EXPECT_EQ(damaged.returncode(), 1);
    const std::string lead = "error: the watch ledger '" + at(LEDGER) + "' is damaged at ";
    EXPECT_EQ(damaged.err.rfind(lead + d.where + " (", 0), 0u) << damaged.err;
    EXPECT_NE(damaged.err.find("): repair that line, or move the ledger aside so that a new one starts, then run "
                               "again\n"),
              std::string::npos)
        << damaged.err;
    EXPECT_EQ(damaged.err.find("Error"), std::string::npos) << damaged.err;
    EXPECT_FALSE(fs::exists(at("f.log.kz9")));
    auto verified = watch({root_, "--verify-ledger"});
    EXPECT_EQ(verified.returncode(), 1);
    EXPECT_EQ(verified.err.rfind(lead + d.verify_where + " (" + d.why, 0), 0u) << verified.err;
    EXPECT_EQ(base::read_file(at(LEDGER)), d.ledger);
  }
}

TEST_F(WatchTest, LoopPrintsBannerAndSummary) {
  struct Case {
    std::vector<std::string> args;
    std::string banner;
    std::string until;  // what the running loop prints before it is stopped
  };
  put(at("one.log"), log_text(1000));
  const std::string tiered = "  scan: tiered 1 file(s), ";
  const Case cases[] = {
      {{"--older-than", "1.5h", "--interval", "5", "--dry-run", "--delete-original"},
       "kz9_watch: " + root_ + " (older than 5400s, every 5s, DRY RUN)\n", "DRY RUN)\n"},
      {{"--older-than", "90", "--interval", "1", "--delete-original"},
       "kz9_watch: " + root_ + " (older than 90s, every 1s, delete-original)\n", "delete-original)\n"},
      {{"--older-than", "0", "--interval", "1"}, "kz9_watch: " + root_ + " (older than 0s, every 1s, keep originals)\n",
       tiered},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = {root_};
    args.insert(args.end(), c.args.begin(), c.args.end());
    // Still looping when the line came: stopped then, not ended.
    auto r = base::run_until_printed(kBin + "/kz9_watch", args, c.until);
    EXPECT_TRUE(r.cancelled) << r.out << r.err;
    EXPECT_EQ(r.out.substr(0, c.banner.size()), c.banner) << r.out;
  }
  // The last case tiered one.log in its loop and printed the summary.
  const uint64_t in = fs::file_size(at("one.log")), out = fs::file_size(at("one.log.kz9"));
  auto grouped = [](uint64_t n) {
    std::string s = std::to_string(n);
    for (int i = static_cast<int>(s.size()) - 3; i > 0; i -= 3) s.insert(static_cast<size_t>(i), ",");
    return s;
  };
  fs::remove(at("one.log.kz9"));
  const std::string summary = tiered + grouped(in) + " -> " + grouped(out) + " B\n";
  auto r = base::run_until_printed(kBin + "/kz9_watch", {root_, "--older-than", "0", "--interval", "1"}, summary);
  EXPECT_NE(r.out.find(summary), std::string::npos) << r.out;
}

}  // namespace
}  // namespace kz9_watch
