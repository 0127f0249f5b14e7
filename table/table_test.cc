// The appendable table against the real kz9 program as its child, with
// sha256sum, python3 and sqlite3 as independent peers.
#include "table/table.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "core/errors.h"
#include "core/files.h"
#include "core/sha256.h"
#include "core/testing/kill_walk.h"
#include "core/testing/test_util.h"
#include "core/text.h"
#include "readers/kz9_reader.h"
#include "readers/range_reader.h"

namespace kz9_table {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::StartsWith;

const std::string kBin = KZ9_BIN_DIR;

std::string sh_quote(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

std::string upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

std::string shell_out(const std::string& cmd) {
  auto [st, out] = base::run_output(cmd);
  EXPECT_EQ(st, 0) << cmd;
  return out;
}

class TableTest : public ::testing::Test {
 protected:
  base::TempDir tmp{"kz9-table-test"};
  std::string root = tmp.path();
  std::string tdir = root + "/t";

  std::string write(const std::string& name, const std::string& text) {
    std::string p = root + "/" + name;
    base::write_file(p, text);
    return p;
  }
  // A table whose appends run the kz9 program of this build.
  std::unique_ptr<AppendableTable> open(std::optional<int64_t> row_group = std::nullopt) {
    auto t = std::make_unique<AppendableTable>(tdir, row_group);
    t->set_program(kBin + "/kz9");
    return t;
  }
  // A typed CSV batch: a header, then `n` rows whose first column runs
  // from `from`.
  std::string batch(const std::string& name, int from, int n, bool header = true) {
    std::string s = header ? "id,name,qty\n" : "";
    for (int i = 0; i < n; ++i) s += std::to_string(from + i) + ",item" + std::to_string((from + i) % 7) + "," +
                                     std::to_string((from + i) * 3 % 101) + "\n";
    return write(name, s);
  }
  std::string decoded(const std::string& kz9) {
    std::string out = root + "/dec-" + std::to_string(counter_++);
    shell_out(kBin + "/kz9 decompress " + sh_quote(kz9) + " " + sh_quote(out) + " >/dev/null");
    return base::read_file(out);
  }
  std::string manifest_text() { return base::read_file(tdir + "/" + MANIFEST); }

 private:
  int counter_ = 0;
};

// ---- names, line counts, ids ----

TEST(SegmentNames, PaddedToSixDigitsAndNeverCut) {
  EXPECT_EQ(segment_name(7), "seg_000007.kz9");
  EXPECT_EQ(segment_name(42), "seg_000042.kz9");
  EXPECT_EQ(segment_name(1000000), "seg_1000000.kz9");
  struct Case {
    const char* name;
    bool ok;
  } cases[] = {{"seg_000000.kz9", true},      {"seg_1000000.kz9", true}, {"seg_00000.kz9", false},
               {"seg_00000a.kz9", false},     {"../seg_000001.kz9", false}, {"seg_000001.kz9/..", false},
               {"/etc/passwd", false},        {"seg_-00001.kz9", false}, {"seg_000001.kz9.part", false},
               {"SEG_000001.kz9", false},     {"", false},               {"seg_000001/x.kz9", false}};
  for (const auto& c : cases) EXPECT_EQ(is_segment_name(c.name), c.ok) << c.name;
}

TEST_F(TableTest, CountRowsCountsEveryLineAndAnUnterminatedLast) {
  struct Case {
    const char* text;
    size_t len;
    uint64_t rows;
  } cases[] = {{"", 0, 0}, {"a", 1, 1}, {"a\n", 2, 1}, {"a\nb", 3, 2}, {"\n\n", 2, 2}, {"a\r\nb\r\n", 6, 2}};
  for (const auto& c : cases) EXPECT_EQ(_count_rows(write("c.csv", std::string(c.text, c.len))), c.rows) << c.text;
  // Larger than one read chunk, without a final newline.
  std::string big(3 << 20, 'x');
  for (size_t i = 100; i < big.size(); i += 1000) big[i] = '\n';
  EXPECT_EQ(_count_rows(write("big.csv", big)), std::count(big.begin(), big.end(), '\n') + 1);
  EXPECT_THROW(_count_rows(root + "/missing.csv"), base::FileNotFoundError);
}

TEST_F(TableTest, NextIdIsNeverBelowAnyNameTheManifestRecords) {
  struct Case {
    const char* manifest;
    int64_t id;
  } cases[] = {
      {R"({"segments": [], "events": []})", 0},
      {R"({"segments": [{"id": 0}, {"id": 3}], "events": [{"detail": "seg_000007.kz9:ab"}]})", 8},
      {R"({"segments": [], "events": [{"detail": "seg_00000x.kz9:ab"}, {"detail": "tbl_000009.kz9:ab"},
          {"detail": "seg_000002.kz9"}, {"detail": "seg_99999999999999999999999.kz9:ab"}]})", 3},
      // An edited next_id never reissues a live or logged name.
      {R"({"segments": [{"id": 5}], "events": [], "next_id": 1})", 6},
      {R"({"segments": [], "events": [{"detail": "seg_000004.kz9:x"}], "next_id": 2})", 5},
      {R"({"segments": [], "events": [], "next_id": 12})", 12},
      {R"({"segments": [], "next_id": null})", 0},
  };
  for (const auto& c : cases) {
    fs::create_directories(tdir);
    base::write_file(tdir + "/" + MANIFEST, c.manifest);
    AppendableTable t(tdir);
    EXPECT_EQ(t._next_id(), c.id) << c.manifest;
    EXPECT_EQ(t.manifest()["next_id"], c.id + 1) << c.manifest;
    EXPECT_EQ(t._next_id(), c.id + 1) << c.manifest;
  }
  base::write_file(tdir + "/" + MANIFEST, R"({"events": []})");
  EXPECT_THROW(AppendableTable(tdir)._next_id(), base::KeyError);
}

TEST_F(TableTest, NewTableCreatesOnlyItsDirectory) {
  std::string deep = root + "/a/b/c";
  AppendableTable t1(deep), t2(deep);
  EXPECT_TRUE(fs::is_directory(deep));
  EXPECT_TRUE(fs::is_empty(deep));
  EXPECT_EQ(t1._next_id(), 0);
  EXPECT_EQ(t1._next_id(), 1);
  EXPECT_EQ(base::repr(t2.stats()), "{'segments': 0, 'rows': 0, 'bytes': 0}");
  EXPECT_TRUE(t2.verify_chain());
  EXPECT_TRUE(t2.verify_immutable());
  EXPECT_TRUE(t2.segment_paths().empty());
}

// ---- the chain ----

TEST_F(TableTest, ChainStartsAtGenesisAndHashesTheJoinedText) {
  auto t = open();
  t->_chain("append", "seg_000000.kz9:" + std::string(64, 'a'));
  const Json& ev = t->manifest()["events"][0];
  EXPECT_EQ(ev["prev"], "genesis");
  std::string text = "genesis|append|seg_000000.kz9:" + std::string(64, 'a') + "|" + ev["at"].get<std::string>();
  EXPECT_EQ(ev["chain"], shell_out("printf '%s' " + sh_quote(text) + " | sha256sum | cut -c1-64 | tr -d '\\n'"));
  std::vector<std::string> keys;
  for (auto it = ev.begin(); it != ev.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"op", "detail", "prev", "chain", "at"}));
}

TEST_F(TableTest, AnyEditOfTheLogBreaksTheChainButCuttingItsTailDoesNot) {
  auto t = open();
  for (int i = 0; i < 4; ++i) t->_chain(i % 2 ? "compact" : "append", "seg_00000" + std::to_string(i) + ".kz9:d|x");
  t->_save();
  ASSERT_TRUE(t->chain_recomputes());
  const Json good = t->manifest();
  auto edited = [&](auto&& edit) {
    Json m = good;
    edit(m["events"]);
    base::write_file(tdir + "/" + MANIFEST, m.dump(2));
    return AppendableTable(tdir).chain_recomputes();
  };
  for (const char* key : {"op", "detail", "at", "prev", "chain"})
    EXPECT_FALSE(edited([&](Json& ev) { ev[1][key] = ev[1][key].get<std::string>() + "0"; })) << key;
  EXPECT_FALSE(edited([&](Json& ev) { ev[2]["chain"] = upper(ev[2]["chain"].get<std::string>()); }));
  EXPECT_FALSE(edited([&](Json& ev) { std::swap(ev[1], ev[2]); }));
  EXPECT_FALSE(edited([&](Json& ev) { ev.erase(1); }));
  EXPECT_TRUE(edited([&](Json& ev) { ev.erase(3); }));
  EXPECT_TRUE(edited([&](Json& ev) { ev = Json::array(); }));
  EXPECT_TRUE(edited([&](Json& ev) { ev.clear(); }));
}

// The log must vouch for every live record: replayed, it makes the live
// segment list, and any record that differs from that list (a segment
// swapped together with its record's digest, a record no event made live,
// one the history merged away) breaks the chain while every event still
// recomputes. Each difference names the record and the field.
TEST_F(TableTest, RecordsTheLogDoesNotVouchForBreakTheChain) {
  auto t = open();
  for (int i = 0; i < 3; ++i) t->append_csv(batch("b" + std::to_string(i) + ".csv", i * 10, 5));
  ASSERT_TRUE(t->compact(2));  // seg_000003 from seg_000000 and seg_000001; seg_000002 stays
  const Json good = t->manifest();
  ASSERT_EQ(good["segments"][0]["file"], "seg_000003.kz9");
  const std::string other = base::sha256_hex("forged rows\n");
  struct Case {
    const char* name;
    std::function<void(Json&)> edit;
    std::vector<std::string> faults;
  };
  const std::vector<Case> cases = {
      {"untouched", [](Json&) {}, {}},
      {"appended segment's digest replaced", [&](Json& m) { m["segments"][1]["sha256"] = other; },
       {"record 1 'seg_000002.kz9': sha256 is not the digest event 2 chained"}},
      {"compacted segment's digest replaced", [&](Json& m) { m["segments"][0]["sha256"] = other; },
       {"record 0 'seg_000003.kz9': sha256 is not the digest event 3 chained"}},
      {"digests swapped",
       [](Json& m) { std::swap(m["segments"][0]["sha256"], m["segments"][1]["sha256"]); },
       {"record 0 'seg_000003.kz9': sha256 is not the digest event 3 chained",
        "record 1 'seg_000002.kz9': sha256 is not the digest event 2 chained"}},
      {"a merged segment listed again", [&](Json& m) {
         Json rec = m["segments"][1];
         rec["file"] = "seg_000000.kz9";
         m["segments"].push_back(rec);
       },
       {"record 2 'seg_000000.kz9': merged into 'seg_000003.kz9' by event 3, no longer live"}},
      {"a record no event names", [&](Json& m) { m["segments"][1]["file"] = "seg_000009.kz9"; },
       {"record 1 'seg_000009.kz9': no event made it live", "no record for 'seg_000002.kz9', live since event 2"}},
      {"the compaction cut from the log's end", [](Json& m) { m["events"].erase(3); },
       {"record 0 'seg_000003.kz9': no event made it live", "no record for 'seg_000000.kz9', live since event 0",
        "no record for 'seg_000001.kz9', live since event 1"}},
      {"digest not a text", [](Json& m) { m["segments"][1]["sha256"] = 7; },
       {"record 1 'seg_000002.kz9': sha256 is not the digest event 2 chained"}},
      {"id changed", [](Json& m) { m["segments"][1]["id"] = 7; },
       {"record 1 'seg_000002.kz9': id 7, the file name says 2"}},
      {"id removed", [](Json& m) { m["segments"][0].erase("id"); },
       {"record 0 'seg_000003.kz9': id missing, the file name says 3"}},
      {"compacted_from removed", [](Json& m) { m["segments"][0].erase("compacted_from"); },
       {"record 0 'seg_000003.kz9': compacted_from missing, event 3 merged [0, 1]"}},
      {"compacted_from given to an appended segment", [](Json& m) { m["segments"][1]["compacted_from"] = {2}; },
       {"record 1 'seg_000002.kz9': compacted_from [2], but event 2 appended it"}},
      {"compacted_from of another kind", [](Json& m) { m["segments"][0]["compacted_from"] = {0.0, 1}; },
       {"record 0 'seg_000003.kz9': compacted_from [0.0, 1], event 3 merged [0, 1]"}},
      {"the segment list missing", [](Json& m) { m.erase("segments"); },
       {"no record for 'seg_000003.kz9', live since event 3", "no record for 'seg_000002.kz9', live since event 2"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Json m = good;
    c.edit(m);
    base::write_file(tdir + "/" + MANIFEST, m.dump(2));
    AppendableTable a(tdir);
    EXPECT_TRUE(a.chain_recomputes());
    EXPECT_EQ(a.history_faults(), c.faults);
    EXPECT_EQ(a.verify_chain(), c.faults.empty());
    EXPECT_EQ(a.chain_failure(),
              c.faults.empty() ? "" : "the segment list is not the one its events made: " + fault_list(c.faults));
    if (c.faults.empty()) continue;
    // Time travel reads the log's digests: it refuses a history it cannot trust.
    try {
      a.segments_as_of(0);
      ADD_FAILURE() << "time travel over a rewritten history";
    } catch (const base::RuntimeError& e) {
      EXPECT_STREQ(e.what(), "event chain verification failed -- history may be tampered");
    }
  }
}

// Events that a writer of this table never chains, in a log that
// recomputes (anyone can recompute one): each is named by its index.
TEST_F(TableTest, ReplayNamesEventsNoWriterChains) {
  const std::string d(64, 'a');
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> events;  // op, detail
    std::vector<std::string> faults;
  };
  const std::vector<Case> cases = {
      {"a compaction of segments that are not the first live ones",
       {{"append", "seg_000000.kz9:" + d},
        {"append", "seg_000001.kz9:" + d},
        {"compact", "seg_000002.kz9:" + d + ":from=[1]"}},
       {"event 2: merges [1], not the first live segment(s)", "no record for 'seg_000002.kz9', live since event 2",
        "no record for 'seg_000000.kz9', live since event 0"}},
      {"a segment appended twice",
       {{"append", "seg_000000.kz9:" + d}, {"append", "seg_000000.kz9:" + d}},
       {"event 1: appends 'seg_000000.kz9', which is live already",
        "no record for 'seg_000000.kz9', live since event 0", "no record for 'seg_000000.kz9', live since event 1"}},
      {"details a writer never makes",
       {{"append", "no-digest"},
        {"compact", "seg_000001.kz9:" + d},
        {"compact", "seg_000002.kz9:" + d + ":from={}"},
        {"compact", "seg_000003.kz9:" + d + ":from=['1']"}},
       {"event 0: event 0 of the manifest is damaged: its detail 'no-digest' names no file and digest",
        "event 1: substring not found", "event 2: merged ids are not a JSON array",
        "event 3: merged id is not an integer"}},
      {"other operations change no segment list", {{"note", "anything"}}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(tdir);
    auto t = open();
    for (const auto& [op, detail] : c.events) t->_chain(op, detail);
    t->_save();
    AppendableTable a(tdir);
    ASSERT_TRUE(a.chain_recomputes());
    EXPECT_EQ(a.history_faults(), c.faults);
  }
}

// A writer refuses a table whose chain check fails before it writes
// anything: an append (no child is started, no id drawn) and a compaction.
TEST_F(TableTest, WritesRefuseATableWhoseChainCheckFails) {
  {
    auto t = open();
    for (int i = 0; i < 3; ++i) t->append_csv(batch("b" + std::to_string(i) + ".csv", i * 10, 5));
  }
  Json m = base::parse_json(manifest_text());
  m["segments"].erase(1);
  base::write_file(tdir + "/" + MANIFEST, m.dump(2));
  const std::string before = manifest_text();
  const std::string refusal = "table " + base::text_literal(tdir) +
                              " fails its chain check, so nothing was written: the segment list is not the one its "
                              "events made: no record for 'seg_000001.kz9', live since event 1";
  auto t = open();
  try {
    t->append_csv(batch("b3.csv", 30, 5));
    ADD_FAILURE() << "appended to a forged table";
  } catch (const base::RuntimeError& e) {
    EXPECT_EQ(e.what(), refusal);
  }
  try {
    t->compact();
    ADD_FAILURE() << "compacted a forged table";
  } catch (const base::RuntimeError& e) {
    EXPECT_EQ(e.what(), refusal);
  }
  EXPECT_EQ(manifest_text(), before);
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(tdir)) names.push_back(e.path().filename());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"_manifest.json", "_manifest.lock", "seg_000000.kz9", "seg_000001.kz9",
                                             "seg_000002.kz9"}));
}

TEST_F(TableTest, ManifestIsTheIndentedAsciiFormAndNonAsciiStillVerifies) {
  auto t = open();
  t->_chain("append", "seg_000000.kz9:caf\xc3\xa9 \xf0\x9f\x98\x80");
  t->_save();
  std::string text = manifest_text();
  EXPECT_THAT(text, HasSubstr("caf\\u00e9 \\ud83d\\ude00"));
  EXPECT_NE(text.back(), '\n');
  std::string py = "import json,sys; t=open(sys.argv[1]).read(); "
                   "print(json.dumps(json.loads(t), indent=2) == t)";
  EXPECT_EQ(shell_out("python3 -c " + sh_quote(py) + " " + sh_quote(tdir + "/" + MANIFEST)), "True\n");
  EXPECT_TRUE(AppendableTable(tdir).chain_recomputes());
}

// ---- append ----

TEST_F(TableTest, AppendRecordsAVerifiedSegmentAndChainsIt) {
  auto t = open();
  std::string csv = batch("b0.csv", 0, 50);
  Json rec = t->append_csv(csv);
  EXPECT_EQ(rec, t->manifest()["segments"].back());
  std::vector<std::string> keys;
  for (auto it = rec.begin(); it != rec.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "file", "rows", "bytes", "sha256", "added"}));
  EXPECT_EQ(rec["file"], "seg_000000.kz9");
  EXPECT_EQ(rec["rows"], 51);  // the header line counts
  std::string seg = tdir + "/seg_000000.kz9";
  EXPECT_EQ(rec["bytes"], base::file_size(seg));
  EXPECT_EQ(rec["sha256"], shell_out("sha256sum " + sh_quote(seg) + " | cut -c1-64 | tr -d '\\n'"));
  const Json& ev = t->manifest()["events"].back();
  EXPECT_EQ(ev["op"], "append");
  EXPECT_EQ(ev["detail"], "seg_000000.kz9:" + rec["sha256"].get<std::string>());
  EXPECT_EQ(decoded(seg), base::read_file(csv));
  // Saved, and a fresh object sees the same.
  AppendableTable again(tdir);
  EXPECT_EQ(again.manifest(), t->manifest());
  EXPECT_TRUE(again.verify_immutable());
  EXPECT_EQ(again.manifest()["next_id"], 1);
  for (const auto& e : fs::directory_iterator(tdir)) EXPECT_THAT(e.path().string(), ::testing::Not(HasSubstr(".part")));
}

TEST_F(TableTest, FailedAppendLeavesTheManifestAndTheNextAppendTakesTheNextId) {
  auto t = open();
  t->append_csv(batch("b0.csv", 0, 10));
  std::string before = manifest_text();
  try {
    t->append_csv(root + "/no-such.csv");
    FAIL() << "no error";
  } catch (const base::RuntimeError& e) {
    std::string m = e.what();
    EXPECT_THAT(m, StartsWith("segment compress failed: "));
    EXPECT_THAT(m, HasSubstr("\n"));
    EXPECT_THAT(m.substr(m.find('\n')), HasSubstr("no-such.csv"));  // the child's standard error follows
  }
  EXPECT_EQ(manifest_text(), before);
  EXPECT_FALSE(base::path_exists(tdir + "/seg_000001.kz9"));
  EXPECT_EQ(t->append_csv(batch("b2.csv", 20, 10))["id"], 2);
  for (const auto& e : fs::directory_iterator(tdir)) EXPECT_THAT(e.path().string(), ::testing::Not(HasSubstr(".part")));
}

// A compress child that dies is told by how it ended. The real kz9 is
// killed by SIGKILL as it publishes the segment (its first rename, under
// strace); the failure then says so, where it once ended at the colon.
// The manifest is as it was, and the next writer's append goes in.
TEST_F(TableTest, AKilledCompressChildIsToldByHowItEnded) {
  if (base::run_status("command -v strace >/dev/null") != 0) GTEST_SKIP() << "strace is not installed";
  auto t = open();
  t->append_csv(batch("b0.csv", 0, 10));
  const std::string before = manifest_text();
  const std::string killed = write("kz9-killed-at-rename",
                                   "#!/bin/sh\nexec strace -f -qq -o /dev/null "
                                   "-e inject=rename,renameat,renameat2:signal=KILL:when=1 " +
                                       sh_quote(kBin + "/kz9") + " \"$@\"\n");
  ASSERT_EQ(::chmod(killed.c_str(), 0755), 0);
  t->set_program(killed);
  try {
    t->append_csv(batch("b1.csv", 10, 10));
    FAIL() << "no error";
  } catch (const base::RuntimeError& e) {
    EXPECT_EQ(std::string(e.what()), "segment compress failed: killed by signal 9");
  }
  EXPECT_EQ(manifest_text(), before);
  // The next writer clears what the killed child left and goes on; the
  // killed append took no id.
  t.reset();
  t = open();
  EXPECT_EQ(t->append_csv(batch("b2.csv", 20, 10))["id"], 1);
  for (const auto& e : fs::directory_iterator(tdir)) EXPECT_THAT(e.path().string(), ::testing::Not(HasSubstr(".part")));
}

TEST_F(TableTest, AppendPassesTheRowGroupAndPathsThatLookLikeOptions) {
  auto t = open(5);
  std::string csv = batch("-dash.csv", 0, 30, false);
  std::string cwd = fs::current_path();
  fs::current_path(root);
  Json rec;
  EXPECT_NO_THROW(rec = t->append_csv("-dash.csv"));
  fs::current_path(cwd);
  EXPECT_EQ(rec["rows"], 30);
  kz9_readers::KZ9Reader r(tdir + "/" + rec["file"].get<std::string>());
  EXPECT_EQ(r.meta().rg, 5u);
  // A failing child's output reaches the message: the program's own
  // refusal of a bad row-group value.
  auto bad = std::make_unique<AppendableTable>(root + "/t2", -3);
  bad->set_program(kBin + "/kz9");
  EXPECT_THROW(bad->append_csv(csv), base::RuntimeError);
  // An unlisted leftover under the next segment name is replaced.
  t.reset();
  auto t2 = open(5);
  base::write_file(tdir + "/seg_000001.kz9", "stale");
  Json rec2 = t2->append_csv(csv);
  EXPECT_EQ(rec2["file"], "seg_000001.kz9");
  EXPECT_TRUE(t2->verify_immutable());
}

TEST_F(TableTest, OneWriterAtATime) {
  auto a = open();
  auto b = open();
  a->append_csv(batch("b0.csv", 0, 5));
  try {
    b->append_csv(batch("b1.csv", 5, 5));
    FAIL() << "second writer accepted";
  } catch (const base::RuntimeError& e) {
    EXPECT_THAT(e.what(), HasSubstr(tdir));
  }
  EXPECT_THROW(b->lock_writer(), base::RuntimeError);
  a.reset();  // lock released
  // b still holds the manifest as it was before a's append: refused, nothing written.
  std::string before = manifest_text();
  EXPECT_THROW(b->append_csv(batch("b1.csv", 5, 5)), base::RuntimeError);
  EXPECT_EQ(manifest_text(), before);
  b.reset();
  auto c = open();
  EXPECT_EQ(c->append_csv(batch("b1.csv", 5, 5))["id"], 1);
  // Readers take no lock.
  AppendableTable reader(tdir);
  EXPECT_EQ(reader.scan().rows.size(), 10u);  // header rows are not data
}

// ---- scan and extract ----

TEST_F(TableTest, ScanStatisticsOfAnEmptyTable) {
  auto t = open();
  TableScan s = t->scan();
  EXPECT_TRUE(s.rows.empty());
  EXPECT_EQ(base::repr(s.stats),
            "{'file_bytes_read': 0, 'total_size': 0, 'matched': 0, 'segments_total': 0, 'segments_skipped': 0, "
            "'segments_scanned': 0}");
}

TEST_F(TableTest, ScanSkipsSegmentsByBoundsAndMatchesSqlite) {
  auto t = open();
  for (int b = 0; b < 4; ++b) t->append_csv(batch("b" + std::to_string(b) + ".csv", b * 100, 100));
  RefPredicates where = {{ColumnRef(std::string("id")), kz9::Predicate::range(Json(150), Json(180))}};
  TableScan s = t->scan(where);
  EXPECT_EQ(s.stats.at("segments_total").as_int(), 4);
  EXPECT_EQ(s.stats.at("segments_skipped").as_int(), 3);
  EXPECT_EQ(s.stats.at("segments_scanned").as_int(), 1);
  EXPECT_EQ(s.stats.at("matched").as_int(), 31);
  // The same rows through sqlite3 over the decoded segments.
  std::string db = root + "/t.db";
  std::string script = "create table t(id integer, name text, qty integer);\n.mode csv\n";
  for (int b = 0; b < 4; ++b) {
    std::string dec = root + "/seg" + std::to_string(b) + ".csv";
    base::write_file(dec, decoded(tdir + "/" + segment_name(b)));
    script += ".import --skip 1 " + dec + " t\n";
  }
  script += "select id, name, qty from t where id between 150 and 180 order by rowid;\n";
  base::write_file(root + "/q.sql", script);
  std::string want = shell_out("sqlite3 " + sh_quote(db) + " < " + sh_quote(root + "/q.sql"));
  std::string got;
  for (const auto& row : s.rows) got += row[0] + "," + row[1] + "," + row[2] + "\n";
  EXPECT_EQ(got, want);
  // Outside every segment's bounds: nothing opened.
  TableScan none = t->scan({{ColumnRef(int64_t{0}), kz9::Predicate::range(Json(5000), Json(6000))}});
  EXPECT_EQ(none.stats.at("segments_skipped").as_int(), 4);
  EXPECT_EQ(none.stats.at("file_bytes_read").as_int(), 0);
  // All segments in order without a predicate.
  TableScan all = t->scan();
  EXPECT_EQ(all.rows.size(), 400u);
  EXPECT_EQ(all.stats.at("segments_scanned").as_int(), 4);
}

TEST_F(TableTest, UnknownWhereColumnAndNonQueryableSegmentsAreErrors) {
  auto t = open();
  t->append_csv(batch("b0.csv", 0, 10));
  t->append_csv(batch("b1.csv", 10, 10));
  RefPredicates where = {{ColumnRef(std::string("nope")), kz9::Predicate::range(Json(1), Json(2))}};
  try {
    t->scan(where);
    FAIL();
  } catch (const base::KeyError& e) {
    EXPECT_EQ(std::string(e.what()),
              "unknown column/field 'nope'; the table's columns are ['id', 'name', 'qty'] (or an index from 0)");
  }
  EXPECT_THROW(t->scan_as_of(1, where), base::KeyError);
  // A live segment replaced by a raw container, its record's size made
  // to match (the size check passes): never a scan of fewer segments.
  std::string plain = write("plain.txt", "hello\n");
  shell_out(kBin + "/kz9 compress raw " + sh_quote(plain) + " " + sh_quote(tdir + "/seg_000001.kz9") +
            " >/dev/null 2>&1 || cp " + sh_quote(plain) + " " + sh_quote(tdir + "/seg_000001.kz9"));
  Json m = base::parse_json(manifest_text());
  m["segments"][1]["bytes"] = base::file_size(tdir + "/seg_000001.kz9");
  base::write_file(tdir + "/" + MANIFEST, m.dump(2));
  try {
    AppendableTable(tdir).scan();
    FAIL();
  } catch (const base::NotQueryable& e) {
    EXPECT_THAT(e.what(), HasSubstr(tdir + "/seg_000001.kz9"));
  }
}

// A name means one column in every segment: the table's first header
// names them all, segments appended without a header row included. A
// record kept outside the row groups (a quoted line break) is answered
// even where the zone maps would rule its segment out, before and after
// compaction. Every answer against a brute-force pass over the batches.
TEST_F(TableTest, NamesReachEverySegmentAndNoRecordIsSkipped) {
  // id,note,val: a header, a headerless batch, a batch whose record with a
  // line break holds the only negative value, and one more header batch.
  const std::vector<std::string> batches = {
      "id,note,val\n1,a,5\n2,b,6\n",
      "3,c,7\n4,d,8\n",
      "5,e,9\n6,\"x\ny\",-7\n7,f,10\n",
      "id,note,val\n8,g,11\n",
  };
  // The brute force: the records of the batches, header rows left out.
  std::vector<std::vector<std::string>> records = {{"1", "a", "5"},  {"2", "b", "6"},       {"3", "c", "7"},
                                                   {"4", "d", "8"},  {"5", "e", "9"},       {"6", "\"x\ny\"", "-7"},
                                                   {"7", "f", "10"}, {"8", "g", "11"}};
  auto want = [&](int64_t lo, int64_t hi) {
    std::vector<std::vector<std::string>> out;
    for (const auto& r : records)
      if (std::stoll(r[2]) >= lo && std::stoll(r[2]) <= hi) out.push_back(r);
    return out;
  };
  auto t = open();
  for (size_t b = 0; b < batches.size(); ++b) t->append_csv(write("n" + std::to_string(b) + ".csv", batches[b]));
  for (const char* when : {"before", "after"}) {
    SCOPED_TRACE(when);
    for (const ColumnRef& col : {ColumnRef(std::string("val")), ColumnRef(std::string("2")), ColumnRef(int64_t{2}),
                                 ColumnRef(std::string("c2"))}) {
      SCOPED_TRACE(kz9_readers::quoted_ref(col));
      for (auto [lo, hi] : {std::pair<int64_t, int64_t>{0, 100}, {-100, 0}, {7, 9}, {200, 300}}) {
        TableScan s = t->scan({{col, kz9::Predicate::range(Json(lo), Json(hi))}});
        EXPECT_EQ(s.rows, want(lo, hi)) << lo << ".." << hi;
        EXPECT_EQ(s.stats.at("matched").as_int(), static_cast<int64_t>(want(lo, hi).size()));
      }
    }
    // A projection by name reads the same column of every segment.
    TableScan names = t->scan({}, std::vector<ColumnRef>{std::string("note"), std::string("id")});
    ASSERT_EQ(names.rows.size(), records.size());
    for (size_t i = 0; i < records.size(); ++i)
      EXPECT_EQ(names.rows[i], (std::vector<std::string>{records[i][1], records[i][0]}));
    if (std::string(when) == "before") {
      ASSERT_TRUE(t->compact());
    }
  }
  // Segments without lines outside their row groups are still skipped.
  auto plain = AppendableTable(root + "/plain");
  plain.set_program(kBin + "/kz9");
  plain.append_csv(write("p0.csv", "id,val\n1,5\n2,6\n"));
  plain.append_csv(write("p1.csv", "3,70\n4,80\n"));
  TableScan skip = plain.scan({{ColumnRef(std::string("val")), kz9::Predicate::range(Json(60), Json(90))}});
  EXPECT_EQ(skip.rows, (std::vector<std::vector<std::string>>{{"3", "70"}, {"4", "80"}}));
  EXPECT_EQ(skip.stats.at("segments_skipped").as_int(), 1);
  // A segment whose own header names the column otherwise (a caller that
  // says so, or a table written before a table had one header) is refused,
  // not read by another column than its label says.
  plain.append_csv(write("p2.csv", "val,id\n9,5\n"), /*header=*/true);
  try {
    plain.scan({{ColumnRef(std::string("val")), kz9::Predicate::range(Json(0), Json(100))}});
    FAIL();
  } catch (const base::KeyError& e) {
    EXPECT_EQ(std::string(e.what()), "column 'val' is column 1 of the table's header, but segment 'seg_000002.kz9' "
                                     "names that column 'id'; the segments do not share one header: scan by "
                                     "index (1)");
  }
  EXPECT_EQ(plain.scan({{ColumnRef(int64_t{1}), kz9::Predicate::range(Json(0), Json(100))}}).rows.size(), 5u);
}

// A batch of blank lines only is a segment of rows of one empty cell: rows
// of a table of one column, before and after compaction, and no rows of a
// wider table (as a blank line between its rows is none). An index past the
// table's columns is refused naming the table.
TEST_F(TableTest, BatchesOfBlankLinesAreRowsOfAOneColumnTableOnly) {
  using Rows = std::vector<std::vector<std::string>>;
  struct Case {
    const char* name;
    std::vector<std::string> batches;
    Rows rows;
    Rows filtered;  // column 0 by its name (or "c0") in [0, 9]
  };
  const Case cases[] = {
      {"one column", {"v\n1\n", "\n\n", "3\n\n"}, {{"1"}, {""}, {""}, {"3"}, {""}}, {{"1"}, {"3"}}},
      {"blank batches first", {"\n\n", "\n", "5\n"}, {{""}, {""}, {""}, {"5"}}, {{"5"}}},
      {"blank batches only", {"\n\n", "\r\n"}, {{""}, {""}, {""}}, {}},
      {"two columns", {"a,b\n1,2\n", "\n\n", "3,4\n"}, {{"1", "2"}, {"3", "4"}}, {{"1", "2"}, {"3", "4"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(tdir);
    auto t = open();
    for (size_t b = 0; b < c.batches.size(); ++b) t->append_csv(write("b" + std::to_string(b) + ".csv", c.batches[b]));
    const std::string first = c.rows.at(0).size() > 1 ? "a" : c.batches[0][0] == 'v' ? "v" : "c0";
    for (const char* when : {"before", "after"}) {
      SCOPED_TRACE(when);
      EXPECT_EQ(t->scan().rows, c.rows);
      const TableScan some = t->scan({{ColumnRef(first), kz9::Predicate::range(Json(0), Json(9))}});
      EXPECT_EQ(some.rows, c.filtered);
      EXPECT_EQ(some.stats.at("matched").as_int(), static_cast<int64_t>(c.filtered.size()));
      const int64_t past = static_cast<int64_t>(c.rows.at(0).size());
      try {
        t->scan({{ColumnRef(past), kz9::Predicate::range(Json(0), Json(9))}});
        ADD_FAILURE() << "scanned";
      } catch (const base::IndexError& e) {
        EXPECT_EQ(std::string(e.what()), "column index " + std::to_string(past) + " out of range: table " +
                                             base::text_literal(tdir) + " has " + std::to_string(past) +
                                             (past == 1 ? " column" : " columns"));
      }
      if (std::string(when) == "before") {
        ASSERT_TRUE(t->compact());
      }
    }
  }
}

// A table has one header: once a segment holds its columns, a later batch's
// first line is a header only when it is that header, byte for byte up to
// its line end; otherwise it is data, whatever the guess would make of it
// (words over words). A table whose first segment has no header takes
// every later first line as data. The program answers the same rows.
TEST_F(TableTest, ATableHasOneHeader) {
  struct Case {
    const char* name;
    std::vector<std::string> batches;
    std::vector<bool> headers;  // each segment's stored decision
    std::vector<std::vector<std::string>> rows;
  };
  const Case cases[] = {
      {"second_batch_starts_with_words",
       {"name,city\nann,lima\nbob,kobe\n", "cat,oslo\ndan,rome\n"},
       {true, false},
       {{"ann", "lima"}, {"bob", "kobe"}, {"cat", "oslo"}, {"dan", "rome"}}},
      {"the_header_again_with_other_line_ends",
       {"name,city\nann,lima\n", "name,city\r\neve,nara\r\n", "name,city\rfay,bonn\r", "name,city"},
       {true, true, true, true},
       {{"ann", "lima"}, {"eve", "nara"}, {"fay", "bonn"}}},
      {"a_header_quoted_otherwise_is_data",
       {"name,city\nann,lima\nbob,kobe\n", "\"name\",city\nann,oslo\n"},
       {true, false},
       {{"ann", "lima"}, {"bob", "kobe"}, {"\"name\"", "city"}, {"ann", "oslo"}}},
      {"first_segment_without_a_header",
       {"1,x\n2,y\n", "id,name\n3,z\n"},
       {false, false},
       {{"1", "x"}, {"2", "y"}, {"id", "name"}, {"3", "z"}}},
      {"an_empty_first_batch_leaves_the_guess",
       {"", "id,name\n1,x\n2,y\n", "id,name\n3,z\n"},
       {false, true, true},
       {{"1", "x"}, {"2", "y"}, {"3", "z"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string dir = root + "/" + c.name;
    AppendableTable t(dir);
    t.set_program(kBin + "/kz9");
    for (size_t b = 0; b < c.batches.size(); ++b)
      t.append_csv(write(std::string(c.name) + std::to_string(b) + ".csv", c.batches[b]));
    std::vector<bool> headers;
    for (const std::string& seg : t.segment_paths()) headers.push_back(kz9_readers::KZ9Reader(seg).meta().header);
    EXPECT_EQ(headers, c.headers);
    EXPECT_EQ(t.scan().rows, c.rows);
  }
  // The program: the first repro of the fault.
  const std::string b1 = write("b1.csv", "name,city\nann,lima\nbob,kobe\n");
  const std::string b2 = write("b2.csv", "cat,oslo\ndan,rome\n");
  const std::string prog = kBin + "/kz9_table " + sh_quote(root + "/T");
  shell_out(prog + " append " + sh_quote(b1));
  shell_out(prog + " append " + sh_quote(b2));
  EXPECT_THAT(shell_out(prog + " scan"), StartsWith("4 rows; "));
}

TEST_F(TableTest, NamesFromTheManifestNeverLeaveTheDirectory) {
  auto t = open();
  t->append_csv(batch("b0.csv", 0, 10));
  Json m = t->manifest();
  m["segments"][0]["file"] = "../../etc/passwd";
  base::write_file(tdir + "/" + MANIFEST, m.dump(2));
  AppendableTable bad(tdir);
  EXPECT_THROW(bad.scan(), base::RuntimeError);
  EXPECT_THROW(bad.segment_paths(), base::RuntimeError);
  EXPECT_FALSE(bad.verify_immutable());
  EXPECT_THROW(bad.compact(2), base::RuntimeError);
  EXPECT_THROW(bad.extract(root + "/x.kz9"), base::RuntimeError);
}

TEST_F(TableTest, ExtractHeaderComesFromTheProjectionOrAStoredHeaderRow) {
  auto t = open();
  t->append_csv(batch("b0.csv", 0, 20));
  t->append_csv(batch("b1.csv", 20, 20));
  RefPredicates where = {{ColumnRef(std::string("id")), kz9::Predicate::range(Json(15), Json(24))}};
  std::string out = root + "/x.kz9";
  base::Stats r = t->extract(out, where, std::string(" id ,qty, name"));
  EXPECT_EQ(base::repr(r), "{'out': '" + out + "', 'rows': 10, 'matched': 10}");
  std::string text = decoded(out);
  EXPECT_THAT(text, StartsWith("id,qty,name\r\n15,"));
  // Indices become the header texts.
  t->extract(out, where, std::vector<ColumnRef>{int64_t{0}, int64_t{2}});
  EXPECT_THAT(decoded(out), StartsWith("0,2\r\n15,"));
  // Without a projection: the stored header row of the first segment.
  t->extract(out, where);
  EXPECT_THAT(decoded(out), StartsWith("id,name,qty\r\n15,"));
  // sqlite3 reads the extracted rows back in order.
  base::write_file(root + "/x.csv", decoded(out));
  std::string q = shell_out("sqlite3 :memory: -cmd '.mode csv' -cmd '.import " + root +
                            "/x.csv x' 'select group_concat(id) from x'");
  EXPECT_EQ(q, "\"15,16,17,18,19,20,21,22,23,24\"\n");
}

TEST_F(TableTest, ExtractWithoutHeaderRowNamesColumnsC0Up) {
  auto t = open();
  t->append_csv(batch("b0.csv", 0, 20, false));
  std::string out = root + "/x.kz9";
  t->extract(out, {{ColumnRef(int64_t{0}), kz9::Predicate::range(Json(3), Json(4))}});
  EXPECT_EQ(decoded(out), "c0,c1,c2\r\n3,item3,9\r\n4,item4,12\r\n");
  // An empty table: empty header, no rows.
  auto e = std::make_unique<AppendableTable>(root + "/empty");
  base::Stats r = e->extract(out);
  EXPECT_EQ(r.at("rows").as_int(), 0);
  EXPECT_EQ(r.at("matched").as_int(), 0);
}

// ---- time travel and compaction ----

TEST_F(TableTest, TimeTravelReplaysTheLogAndRefusesWhatItCannotProve) {
  auto t = open();
  t->append_csv(write("a.csv", "1,a\n2,b\n"));
  t->append_csv(write("b.csv", "3,c\n"));
  t->append_csv(write("c.csv", "4,d\n5,e\n"));
  auto names = [&](const std::vector<std::string>& paths) {
    std::vector<std::string> out;
    for (const auto& p : paths) out.push_back(base::base_name(p));
    return out;
  };
  EXPECT_TRUE(t->segments_as_of(-1).empty());
  EXPECT_EQ(names(t->segments_as_of(1)), (std::vector<std::string>{"seg_000000.kz9", "seg_000001.kz9"}));
  for (int64_t bad : {-2, 3}) {
    try {
      t->segments_as_of(bad);
      FAIL();
    } catch (const base::IndexError& e) {
      EXPECT_EQ(std::string(e.what()), "event_idx out of range (have 3 events)");
    }
  }
  TableScan empty = t->scan_as_of(-1);
  EXPECT_EQ(base::repr(empty.stats),
            "{'files_total': 0, 'files_scanned': 0, 'files_skipped': 0, 'file_bytes_read': 0, 'total_size': 0, "
            "'matched': 0, 'as_of_event': -1}");

  Json rec = *t->compact(2);
  EXPECT_EQ(rec["id"], 3);
  EXPECT_EQ(rec["compacted_from"], Json::array({0, 1}));
  EXPECT_THAT(t->manifest()["events"][3]["detail"].get<std::string>(), ::testing::EndsWith(":from=[0, 1]"));
  EXPECT_EQ(names(t->segments_as_of(3)), (std::vector<std::string>{"seg_000002.kz9", "seg_000003.kz9"}));
  EXPECT_EQ(names(t->segment_paths()), (std::vector<std::string>{"seg_000003.kz9", "seg_000002.kz9"}));
  std::vector<std::vector<std::string>> then = t->scan_as_of(3).rows, now = t->scan().rows;
  EXPECT_EQ(then.front()[0], "4");
  EXPECT_EQ(now.front()[0], "1");
  try {
    t->segments_as_of(2);
    FAIL();
  } catch (const base::FileNotFoundError& e) {
    EXPECT_EQ(std::string(e.what()),
              "time travel to event 2 needs reclaimed segment(s): ['seg_000000.kz9', 'seg_000001.kz9']");
  }
  // An altered byte: refused from its event on, earlier states still fine.
  std::string seg2 = tdir + "/seg_000002.kz9";
  std::string bytes = base::read_file(seg2);
  bytes[bytes.size() / 2] ^= 1;
  base::write_file(seg2, bytes);
  try {
    t->segments_as_of(3);
    FAIL();
  } catch (const base::RuntimeError& e) {
    EXPECT_EQ(std::string(e.what()), "segment seg_000002.kz9 does not match its chained digest -- refusing");
  }
  EXPECT_FALSE(t->verify_immutable());
  // Missing beats altered.
  EXPECT_THROW(t->segments_as_of(2), base::FileNotFoundError);
  // An edited event refuses every index first.
  Json m = t->manifest();
  m["events"][0]["at"] = "2000-01-01T00:00:00Z";
  base::write_file(tdir + "/" + MANIFEST, m.dump(2));
  AppendableTable edited(tdir);
  for (int64_t i : {-1, 0, 99}) {
    try {
      edited.segments_as_of(i);
      FAIL();
    } catch (const base::RuntimeError& e) {
      EXPECT_EQ(std::string(e.what()), "event chain verification failed -- history may be tampered");
    }
  }
}

TEST_F(TableTest, TimeTravelRefusesUnsafeNamesInTheLogBeforeTouchingFiles) {
  auto t = open();
  // A log and a record that agree on a name the table never joins.
  t->_chain("append", "../outside.kz9:abc");
  t->manifest()["segments"].push_back({{"id", 0}, {"file", "../outside.kz9"}, {"sha256", "abc"}});
  ASSERT_TRUE(t->verify_chain());
  try {
    t->segments_as_of(0);
    ADD_FAILURE() << "no error";
  } catch (const base::RuntimeError& e) {
    EXPECT_THAT(e.what(), StartsWith("refusing segment name '../outside.kz9'"));
  }
  EXPECT_TRUE(t->segments_as_of(-1).empty());
  auto u = std::make_unique<AppendableTable>(root + "/u");
  u->_chain("note", "seg_000001.kz9");  // changes no segment list, but its detail is read
  try {
    u->segments_as_of(0);
    ADD_FAILURE() << "no error";
  } catch (const base::IndexError& e) {
    EXPECT_STREQ(e.what(), "event 0 of the manifest is damaged: its detail 'seg_000001.kz9' names no file and digest");
  }
}

TEST_F(TableTest, CompactionMergesBatchTextsAndChecksRowCounts) {
  auto t = open();
  t->append_csv(write("a.csv", "a\nb"));
  t->append_csv(write("c.csv", "c\n"));
  t->append_csv(write("d.csv", "d"));
  EXPECT_FALSE(t->compact(1));
  EXPECT_FALSE(t->compact(0));
  EXPECT_FALSE(t->compact(-4));
  EXPECT_EQ(t->manifest()["events"].size(), 3u);
  Json rec = *t->compact();
  EXPECT_EQ(rec["rows"], 4);
  EXPECT_EQ(decoded(tdir + "/" + rec["file"].get<std::string>()), "a\nb\nc\nd");
  EXPECT_EQ(t->manifest()["segments"].size(), 1u);
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(base::path_exists(tdir + "/" + segment_name(i)));
  EXPECT_TRUE(AppendableTable(tdir).verify_immutable());
  EXPECT_TRUE(AppendableTable(tdir).verify_chain());
  // One live segment: no merge without an explicit count.
  EXPECT_FALSE(t->compact());
  // A recompaction lists only its direct inputs.
  t->append_csv(write("e.csv", "e\n"));
  Json again = *t->compact(5);
  EXPECT_EQ(again["compacted_from"], Json::array({3, 4}));
}

TEST_F(TableTest, CompactionRowMismatchLeavesTheTableUnchanged) {
  auto t = open();
  t->append_csv(write("a.csv", "1\n2\n"));
  t->append_csv(write("b.csv", "3\n"));
  std::string before = manifest_text();
  t->manifest()["segments"][1]["rows"] = 5;
  try {
    t->compact();
    FAIL();
  } catch (const base::RuntimeError& e) {
    EXPECT_EQ(std::string(e.what()), "compaction row-count mismatch (3 != 7); table unchanged");
  }
  EXPECT_EQ(manifest_text(), before);
  EXPECT_EQ(t->manifest()["next_id"], 2);
  EXPECT_TRUE(base::path_exists(tdir + "/seg_000000.kz9"));
}

TEST_F(TableTest, CompactionKeepsHeaderRowsHeadersTypesAndCounts) {
  // Header-bearing batches, as appends get them (line ends of every kind);
  // the scans before and after the merge answer the same rows, the merged
  // segment keeps the column types and reads no more for a filter.
  auto t = open();
  std::string a = "id,price,name\n", b = "id,price,name\r\n", c = "id,price,name\r";
  for (int i = 0; i < 300; ++i) {
    std::string row = std::to_string(i) + "," + std::to_string(i % 50) + ".25,n" + std::to_string(i % 7);
    (i < 100 ? a : i < 200 ? b : c) += row + (i < 100 ? "\n" : i < 200 ? "\r\n" : "\r");
  }
  for (const auto& [name, text] : {std::pair{"a.csv", a}, {"b.csv", b}, {"c.csv", c}}) t->append_csv(write(name, text));
  const RefPredicates where = {{ColumnRef(std::string("price")), kz9::Predicate::range(Json(10), Json(12))}};
  TableScan all = t->scan(), hit = t->scan(where);
  ASSERT_EQ(all.rows.size(), 300u);
  ASSERT_EQ(hit.rows.size(), 12u);  // two prices, six rows each

  Json rec = *t->compact();
  kz9_readers::KZ9Reader merged(tdir + "/" + rec["file"].get<std::string>());
  EXPECT_TRUE(merged.meta().header);
  EXPECT_EQ(merged.meta().coltypes, (std::vector<uint8_t>{1, 2, 0}));
  EXPECT_EQ(merged.meta().n_struct, 300u);
  TableScan all2 = t->scan(), hit2 = t->scan(where);
  EXPECT_EQ(all2.rows, all.rows);
  EXPECT_EQ(hit2.rows, hit.rows);
  EXPECT_EQ(hit2.stats.at("matched"), hit.stats.at("matched"));
  EXPECT_LE(hit2.stats.at("file_bytes_read").as_int(), hit.stats.at("file_bytes_read").as_int());

  // Batches whose header rows differ (said to be headers) are not merged
  // into one table.
  t->append_csv(write("d.csv", "id,cost,name\n1,2.5,x\n2,3.5,y\n"), /*header=*/true);
  std::string before = manifest_text();
  try {
    t->compact();
    FAIL();
  } catch (const base::RuntimeError& e) {
    EXPECT_EQ(std::string(e.what()), "compaction: segments have different header rows; table unchanged");
  }
  EXPECT_EQ(manifest_text(), before);
}

TEST_F(TableTest, CompactionOfAnEmptyVictim) {
  auto t = open();
  t->append_csv(write("a.csv", "1,x\n2,y"));
  Json empty_rec;
  try {
    empty_rec = t->append_csv(write("e.csv", ""));
  } catch (const base::RuntimeError&) {
    GTEST_SKIP() << "the table encoder takes no empty batch";
  }
  t->append_csv(write("b.csv", "3,z\n"));
  Json rec = *t->compact();
  EXPECT_EQ(decoded(tdir + "/" + rec["file"].get<std::string>()), "1,x\n2,y\n3,z\n");
}

// ---- the program ----

TEST_F(TableTest, ProgramArgumentsAgainstOutputAndStatus) {
  std::string prog = kBin + "/kz9_table";
  std::string csv = batch("b0.csv", 0, 30);
  struct Case {
    std::string args;
    int status;
    std::string out_re;  // whole standard output
  } cases[] = {
      {"", 2, "usage: kz9_table <dir> append <csv> \\| <dir> scan \\[col:lo:hi \\.\\.\\.\\]\n"},
      {sh_quote(root + "/only"), 2, "usage: .*\n"},
      {sh_quote(tdir) + " list extra words", 0, "\\{'segments': 0, 'rows': 0, 'bytes': 0\\}\n"},
      {sh_quote(tdir) + " append " + sh_quote(csv), 0,
       "\\{'id': 0, 'file': 'seg_000000.kz9', 'rows': 31, 'bytes': [0-9]+, 'sha256': '[0-9a-f]{64}', "
       "'added': '[0-9T:-]+Z'\\}\n\\{'segments': 1, 'rows': 31, 'bytes': [0-9]+\\}\n"},
      {sh_quote(tdir) + " scan", 0,
       "30 rows; \\{\"file_bytes_read\": [0-9]+, \"total_size\": [0-9]+, \"matched\": 30, \"segments_total\": 1, "
       "\"segments_skipped\": 0, \"segments_scanned\": 1\\}\n\\{'segments': 1, 'rows': 31, 'bytes': [0-9]+\\}\n"},
      {sh_quote(tdir) + " scan 0:10:20", 0, "11 rows; .*\n.*\n"},
      {sh_quote(tdir) + " scan id:-5:5", 0, "6 rows; .*\n.*\n"},
      {sh_quote(tdir) + " scan 0:+1:2", 0, "2 rows; .*\n.*\n"},
      // Open ends and decimal ends, as every COL:LO:HI filter takes them.
      {sh_quote(tdir) + " scan 0::20", 0, "21 rows; .*\n.*\n"},
      {sh_quote(tdir) + " scan 0:25:", 0, "5 rows; .*\n.*\n"},
      {sh_quote(tdir) + " scan name::", 0, "0 rows; .*\n.*\n"},
      {sh_quote(tdir) + " scan 0:1.5:3", 0, "2 rows; .*\n.*\n"},
      // Every filter holds, by name and by index alike: ranges on one
      // column intersect, and disjoint ones skip every segment.
      {sh_quote(tdir) + " scan 0:10:20 id:15:", 0, "6 rows; .*\n.*\n"},
      {sh_quote(tdir) + " scan id:10:20 0::12 id:11:30", 0, "2 rows; .*\n.*\n"},
      {sh_quote(tdir) + " scan 0::5 id:25:", 0,
       "0 rows; .*\"segments_skipped\": 1, \"segments_scanned\": 0\\}\n.*\n"},
      {sh_quote(tdir) + " scan 0:10:20 0:ten:", 1, ""},
      {sh_quote(tdir) + " scan 0:10", 1, ""},
      {sh_quote(tdir) + " scan 0:10:20:30", 1, ""},
      {sh_quote(tdir) + " scan 0:ten:20", 1, ""},
      {sh_quote(tdir) + " scan nope:1:3", 1, ""},
      {sh_quote(tdir) + " append " + sh_quote(root + "/missing.csv"), 1, ""},
  };
  for (const auto& c : cases) {
    auto [st, out] = base::run_output(prog + " " + c.args + " 2>/dev/null");
    EXPECT_EQ(st, c.status) << c.args;
    EXPECT_THAT(out, ::testing::MatchesRegex(c.out_re)) << c.args;
  }
  EXPECT_FALSE(base::path_exists(root + "/only"));
  // Help and a refused command line touch nothing: no table directory, no
  // lock file; help ends with status 0, a refusal with 1 and one line that
  // says what is wrong.
  const std::string fresh = root + "/fresh";
  struct Refusal {
    std::string args;
    int status;
    std::string err_re;
  } refusals[] = {
      {"--help", 0, ""},
      {sh_quote(fresh) + " --help", 0, ""},
      {sh_quote(fresh) + " append --help", 0, ""},
      {sh_quote(fresh) + " scan -h", 0, ""},
      {sh_quote(fresh) + " append", 1, "error: append needs the CSV file to append: usage: kz9_table .*\n"},
      {sh_quote(fresh) + " append " + sh_quote(root + "/missing.csv"), 1,
       "error: cannot append '.*/missing.csv': no such file; nothing was changed\n"},
      {sh_quote(fresh) + " append " + sh_quote(root), 1, "error: cannot append '.*': it is a folder; nothing was changed\n"},
      {sh_quote(fresh) + " scan price:ten:", 1,
       "error: bad filter 'price:ten:': 'ten' is not a number; write COL:LO:HI with LO and HI numbers or empty \\(an open "
       "end\\), as in price:100:\n"},
      {sh_quote(fresh) + " scan price:1", 1, "error: bad filter 'price:1': it has 2 part\\(s\\), not 3; .*\n"},
  };
  for (const auto& c : refusals) {
    auto [st, out] = base::run_output(prog + " " + c.args + " 2>" + sh_quote(root + "/err"));
    EXPECT_EQ(st, c.status) << c.args;
    if (c.status == 0) {
      EXPECT_THAT(out, StartsWith("usage: kz9_table ")) << c.args;
    }
    EXPECT_THAT(base::read_file(root + "/err"), ::testing::MatchesRegex(c.err_re)) << c.args;
    EXPECT_FALSE(base::path_exists(fresh)) << c.args;
  }
  // An operation word the program does not know is no refusal: the table
  // is opened as for every operation (a missing folder is made, and
  // nothing in it), nothing is done and the statistics are printed.
  {
    auto [ust, uout] = base::run_output(prog + " " + sh_quote(fresh) + " list 2>&1");
    EXPECT_EQ(ust, 0);
    EXPECT_EQ(uout, "{'segments': 0, 'rows': 0, 'bytes': 0}\n");
    EXPECT_TRUE(fs::is_directory(fresh) && fs::is_empty(fresh));
  }
  // The scan line is python's one-line JSON form of the statistics.
  auto [st, out] = base::run_output(prog + " " + sh_quote(tdir) + " scan 2>/dev/null | head -1 | cut -d';' -f2-");
  std::string py = "import json,sys; t=sys.stdin.read().strip(); "
                   "print(json.dumps(json.loads(t), separators=(', ', ': ')) == t)";
  base::write_file(root + "/line", out);
  EXPECT_EQ(shell_out("python3 -c " + sh_quote(py) + " < " + sh_quote(root + "/line")), "True\n");
  // A CSV that cannot be read is refused before the table is touched (the
  // child's own failure report is the library's, checked above).
  const std::string before = manifest_text();
  auto [fst, ferr] = base::run_output(prog + " " + sh_quote(tdir) + " append " + sh_quote(root + "/missing.csv") +
                                      " 2>&1 >/dev/null");
  EXPECT_EQ(fst, 1);
  EXPECT_THAT(ferr, StartsWith("error: cannot append "));
  EXPECT_EQ(manifest_text(), before);
}

// ---- crash safety ----

// Starts `kz9_table DIR append CSV` and SIGKILLs it (not its child, which
// runs in a group of its own and may still be encoding) after `delay`.
void append_and_kill(const std::string& dir, const std::string& csv, std::chrono::microseconds delay) {
  pid_t pid = ::fork();
  if (pid == 0) {
    int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, 1);
    ::dup2(null, 2);
    std::string prog = kBin + "/kz9_table";
    ::execl(prog.c_str(), prog.c_str(), dir.c_str(), "append", csv.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  std::this_thread::sleep_for(delay);
  ::kill(pid, SIGKILL);
  int st = 0;
  ::waitpid(pid, &st, 0);
}

TEST_F(TableTest, KilledWritersNeverLeaveABrokenTable) {
  std::mt19937 rng(12345);
  std::vector<std::string> batches;
  for (int i = 0; i < 3; ++i) batches.push_back(batch("k" + std::to_string(i) + ".csv", i * 2000, 2000));
  for (int round = 0; round < 12; ++round) {
    append_and_kill(tdir, batches[round % 3], std::chrono::microseconds(rng() % 400000));
    if (!base::path_exists(tdir + "/" + MANIFEST)) continue;
    AppendableTable t(tdir);
    ASSERT_TRUE(t.verify_chain()) << round;
    ASSERT_TRUE(t.verify_immutable()) << round;
    for (const Json& rec : t.manifest()["segments"])
      ASSERT_THAT(rec["file"].get<std::string>(), ::testing::Not(HasSubstr(".part")));
  }
  // A writer that runs to the end afterwards cleans up and succeeds,
  // even while a killed writer's child may still be encoding.
  auto t = open();
  Json rec = t->append_csv(batches[0]);
  EXPECT_TRUE(t->verify_immutable());
  EXPECT_EQ(t->manifest()["segments"].back(), rec);
}

// Segments are the table's only beside the manifest that lists them: a
// folder of segments whose manifest is gone (moved aside, taken by a tool
// that did not know it) is no new table, and an append there would write
// its first segment over the old one. Every writer refuses it before it
// writes anything, the lock file included; a folder of other files only
// is a new table.
TEST_F(TableTest, SegmentsWithoutTheirManifestAreRefusedBeforeAnythingIsWritten) {
  {
    auto t = open();
    t->append_csv(batch("b0.csv", 0, 10));
    t->append_csv(batch("b1.csv", 10, 10));
  }
  fs::rename(tdir + "/" + MANIFEST, root + "/manifest-aside.json");
  fs::remove(tdir + "/" + LOCK_FILE);
  const base::Bytes seg0 = base::read_file(tdir + "/seg_000000.kz9");
  const std::vector<std::string> before = {"seg_000000.kz9", "seg_000001.kz9"};
  auto listing = [&] {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(tdir)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  };
  const std::string csv = batch("b2.csv", 20, 10);
  const std::string refusal = "'" + tdir + "' holds segments but no _manifest.json\n";
  for (const std::string& cmd : {kBin + "/kz9_table " + sh_quote(tdir) + " append " + sh_quote(csv),
                                 kBin + "/kz9_live " + sh_quote(tdir) + " < " + sh_quote(csv)}) {
    SCOPED_TRACE(cmd);
    auto [st, out] = base::run_output(cmd + " 2>&1");
    EXPECT_EQ(st, 1);
    EXPECT_THAT(out, ::testing::EndsWith(refusal));
    EXPECT_EQ(listing(), before);
    EXPECT_EQ(base::read_file(tdir + "/seg_000000.kz9"), seg0);
  }
  // With its manifest back the table takes the batch as its third segment.
  fs::rename(root + "/manifest-aside.json", tdir + "/" + MANIFEST);
  EXPECT_EQ(open()->append_csv(csv)["id"], 2);
  // Files that are no segments make no table.
  const std::string other = root + "/other";
  fs::create_directories(other);
  base::write_file(other + "/seg_1.kz9", "x");
  base::write_file(other + "/notes.txt", "x");
  auto [st, out] = base::run_output(kBin + "/kz9_table " + sh_quote(other) + " append " + sh_quote(csv) + " 2>&1");
  EXPECT_EQ(st, 0) << out;
}

// A new table's first append saves the manifest before it publishes the
// segment: killed at each rename in turn, it leaves no segment without a
// manifest, and the next append goes in, writing over a segment the
// killed one left unlisted.
TEST_F(TableTest, AKilledFirstAppendLeavesATableTheNextAppendTakes) {
  if (!base::strace_can_trace()) GTEST_SKIP() << "strace cannot trace here";
  const std::string csv = batch("b0.csv", 0, 50);
  int kills = 0;
  base::ProcessOptions o;
  o.env = {{"TMPDIR", root}};
  const int n = base::kill_at_each_call(
      "rename,renameat,renameat2", kBin + "/kz9_table", {tdir, "append", csv}, o, [&](int at) {
        SCOPED_TRACE("killed at rename " + std::to_string(at));
        ++kills;
        bool segments = false;
        for (const auto& e : fs::directory_iterator(tdir))
          segments = segments || is_segment_name(e.path().filename().string());
        EXPECT_TRUE(!segments || base::path_exists(tdir + "/" + MANIFEST));
        auto [st, out] = base::run_output(kBin + "/kz9_table " + sh_quote(tdir) + " append " + sh_quote(csv) + " 2>&1");
        EXPECT_EQ(st, 0) << out;
        AppendableTable t(tdir);
        EXPECT_TRUE(t.verify_chain());
        EXPECT_TRUE(t.verify_immutable());
        ASSERT_EQ(t.manifest()["segments"].size(), 1u);
        EXPECT_EQ(t.manifest()["segments"][0]["rows"], 51);
        fs::remove_all(tdir);
      });
  ASSERT_GE(n, 0) << "the runs never ended";
  EXPECT_GT(kills, 1);
}

// Standard output lost after the batch went in: the line says that it
// did, so that a script does not append it again; the table holds it
// once.
TEST_F(TableTest, AReportLostAfterTheAppendSaysTheBatchIsIn) {
  const std::string csv = batch("b0.csv", 0, 10);
  for (int id : {0, 1}) {
    auto [st, out] = base::run_output(kBin + "/kz9_table " + sh_quote(tdir) + " append " + sh_quote(csv) +
                                      " 2>&1 >/dev/full");
    EXPECT_EQ(st, 1);
    EXPECT_EQ(out, "error: the batch was appended as segment " + std::to_string(id) +
                       "; cannot write standard output: no space left on the device\n");
    EXPECT_EQ(base::parse_json(manifest_text())["segments"].size(), static_cast<size_t>(id + 1));
  }
}

// A manifest cut short (a copy stopped half way) is named with its table
// and its file, not by the parser's words alone.
TEST_F(TableTest, ACutManifestIsNamedWithItsTableAndFile) {
  open()->append_csv(batch("b0.csv", 0, 10));
  const std::string text = manifest_text();
  base::write_file(tdir + "/" + MANIFEST, text.substr(0, text.find("\"sha256\"") + 12));
  auto [st, out] = base::run_output(kBin + "/kz9_table " + sh_quote(tdir) + " scan 2>&1");
  EXPECT_EQ(st, 1);
  EXPECT_THAT(out, ::testing::MatchesRegex("error: table '" + tdir + "': cannot read '" + tdir +
                                           "/_manifest.json': Unterminated string starting at: line [0-9]+ column [0-9]+ "
                                           "\\(char [0-9]+\\)\n"));
}

// A segment whose bytes are damaged (its size and the chain still as
// recorded, so the check before the scan passes) is named by the scan,
// in the words every reader gives a damaged archive: its stream
// directory, met when the segments are opened, and a column block, met
// while the rows are read.
TEST_F(TableTest, ADamagedSegmentIsNamedByTheScan) {
  auto t = open();
  t->append_csv(batch("b0.csv", 0, 200));
  t->append_csv(batch("b1.csv", 200, 200));
  const std::string seg = tdir + "/seg_000001.kz9";
  const std::string good = base::read_file(seg);
  kz9_readers::RangeReader reader(seg);
  ASSERT_TRUE(reader.blocks_off());
  // The stream directory, then the first column block of the first row group.
  const uint64_t block = *reader.blocks_off() + reader.entries().at(0).off + 2;
  reader.close();
  for (const uint64_t at : {uint64_t{5}, block}) {
    SCOPED_TRACE("byte " + std::to_string(at));
    std::string bad = good;
    bad[at] = static_cast<char>(bad[at] ^ 0x10);
    base::write_file(seg, bad);
    for (const std::string filter : {"", " 0:0:1000"}) {
      auto [st, out] = base::run_output(kBin + "/kz9_table " + sh_quote(tdir) + " scan" + filter + " 2>&1");
      EXPECT_EQ(st, 1) << filter;
      EXPECT_THAT(out, StartsWith("error: '" + seg + "' is damaged: ")) << filter;
      EXPECT_EQ(out.find('\n'), out.size() - 1) << out;
    }
  }
  base::write_file(seg, good);
  EXPECT_EQ(base::run_output(kBin + "/kz9_table " + sh_quote(tdir) + " scan 2>&1").first, 0);
}

TEST_F(TableTest, TheNextWriterRemovesStalePartFiles) {
  fs::create_directories(tdir);
  // (A table: segments without a manifest are refused, see above.)
  base::write_file(tdir + "/" + MANIFEST, "{\"segments\": [], \"events\": []}");
  for (const char* n : {"seg_000004.kz9.0123.part", ".kz9tmp-abc.part", "keep.part", "seg_000001.kz9"})
    base::write_file(tdir + "/" + n, "x");
  auto t = open();
  EXPECT_TRUE(fs::is_empty(tdir) == false);
  t->lock_writer();
  EXPECT_FALSE(base::path_exists(tdir + "/seg_000004.kz9.0123.part"));
  EXPECT_FALSE(base::path_exists(tdir + "/.kz9tmp-abc.part"));
  EXPECT_TRUE(base::path_exists(tdir + "/keep.part"));
  EXPECT_TRUE(base::path_exists(tdir + "/seg_000001.kz9"));
}

}  // namespace
}  // namespace kz9_table
