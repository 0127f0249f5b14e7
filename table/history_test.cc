// A table's segment list against the history its event log tells, and its
// segment files against their records, at every door that opens a table:
// the table's own check, kz9_table scan, kz9_attest (plain and --deep),
// kz9_live (its chain line, and its refusal to write on a table that fails
// the check) and kz9_table append. Each forgery is an edit of
// _manifest.json that keeps the event chain recomputing, or of a segment
// file; what a scan answers is compared with a brute-force count over the
// batches that went in. A manifest without `next_id` is written to as its
// members allow, and one without a member every door needs is named so.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "core/files.h"
#include "core/json.h"
#include "core/process.h"
#include "core/sha256.h"
#include "table/table.h"

namespace kz9_table {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

const std::string kBin = KZ9_BIN_DIR;

std::string text(const base::Bytes& b) { return std::string(b.begin(), b.end()); }

// Every file of a directory with a digest of its bytes.
std::map<std::string, std::string> snapshot(const std::string& dir) {
  std::map<std::string, std::string> files;
  for (const auto& e : fs::directory_iterator(dir)) files[e.path().filename()] = base::sha256_file(e.path());
  return files;
}

// What each door is expected to say about one forged table.
struct Expect {
  std::string history;   // the differences the history check names ("" none)
  std::string files;     // the differences the segment file check names ("" none)
  std::string contents;  // what the contents layer adds after its count ("" none)
  std::string deep;      // what the bytes layer adds after its count ("" none)
};

class HistoryTest : public ::testing::Test {
 public:
  base::TempDir tmp{"kz9-history-test"};
  std::string root = tmp.path();
  std::string tdir = root + "/t";
  std::string tmpdir = root + "/tmp";  // the TMPDIR of every program run
  std::vector<std::string> batches;    // the CSV text of each append, in order
  Json record0;                        // segment 0's record before it was merged
  Json manifest;                       // the genuine manifest

  // Four appends of 3, 4, 5 and 6 rows (segments 0 to 3), then segments 0
  // and 1 merged into segment 4: live are 4, 2 and 3, 18 rows in all.
  // Segment 0's file is kept aside as `seg0.kz9`.
  void make_table() {
    fs::remove_all(tdir);
    fs::remove_all(tmpdir);
    fs::create_directories(tmpdir);
    batches.clear();
    AppendableTable t(tdir);
    t.set_program(kBin + "/kz9");
    for (int b = 0; b < 4; ++b) {
      std::string csv;
      for (int i = 0; i < 3 + b; ++i) csv += std::to_string(100 * b + i) + ",name" + std::to_string(i) + "\n";
      batches.push_back(csv);
      base::write_file(root + "/batch.csv", csv);
      t.append_csv(root + "/batch.csv");
    }
    record0 = t.manifest()["segments"][0];
    fs::copy_file(seg(0), root + "/seg0.kz9", fs::copy_options::overwrite_existing);
    ASSERT_TRUE(t.compact(2));
    manifest = t.manifest();
  }
  std::string seg(int id) const { return tdir + "/" + segment_name(id); }
  void save(const Json& m) const {
    base::write_file(tdir + "/" + MANIFEST, base::dump_json(m, base::indented_json(2)));
  }
  // The table's text as its live segments hold it, brute force: the
  // batches that went in, in live order (the merged segment first).
  std::string truth() const { return batches[0] + batches[1] + batches[2] + batches[3]; }
  // The rows of the batches whose first cell lies in [lo, hi], counted
  // line by line.
  size_t truth_count(int64_t lo, int64_t hi) const {
    size_t n = 0;
    std::istringstream lines(truth());
    for (std::string line; std::getline(lines, line);) {
      const int64_t v = std::stoll(line.substr(0, line.find(',')));
      n += v >= lo && v <= hi;
    }
    return n;
  }

  base::ProcessResult run(const std::string& program, const std::vector<std::string>& args,
                          const std::string& input = "") {
    base::ProcessOptions o;
    o.env = {{"TMPDIR", tmpdir}};
    o.timeout = std::chrono::minutes(2);
    if (!input.empty()) {
      base::write_file(root + "/input", input);
      o.stdin_from = base::StdinFrom::kFile;
      o.stdin_path = root + "/input";
    }
    return base::run_process(kBin + "/" + program, args, o);
  }
};

// The scan's rows as text, a line per row.
std::string scanned(const std::string& tdir) {
  std::string out;
  for (const auto& row : AppendableTable(tdir).scan().rows) {
    for (size_t i = 0; i < row.size(); ++i) out += (i ? "," : "") + row[i];
    out += "\n";
  }
  return out;
}

TEST_F(HistoryTest, EveryDoorChecksTheSegmentListAndItsFilesBeforeItAnswersOrWrites) {
  struct Case {
    const char* name;
    // Edits the table; returns what the doors say.
    std::function<Expect(HistoryTest&, Json&)> forge;
  };
  const std::vector<Case> cases = {
      {"genuine", [](HistoryTest&, Json&) { return Expect{}; }},
      {"a record deleted",
       [](HistoryTest&, Json& m) {
         m["segments"].erase(1);
         return Expect{"no record for 'seg_000002.kz9', live since event 2", "", "", ""};
       }},
      {"a record duplicated",
       [](HistoryTest&, Json& m) {
         m["segments"].push_back(m["segments"][1]);
         return Expect{"record 3 'seg_000002.kz9': listed already by record 1", "", "", ""};
       }},
      {"two records swapped",
       [](HistoryTest&, Json& m) {
         std::swap(m["segments"][1], m["segments"][2]);
         return Expect{"record 2 'seg_000002.kz9': out of order, the history has it before 'seg_000003.kz9'", "", "",
                       ""};
       }},
      {"a merged segment's record brought back with its old file",
       [](HistoryTest& t, Json& m) {
         fs::copy_file(t.root + "/seg0.kz9", t.seg(0));
         m["segments"].push_back(t.record0);
         return Expect{"record 3 'seg_000000.kz9': merged into 'seg_000004.kz9' by event 4, no longer live", "", "",
                       ""};
       }},
      {"a segment file removed",
       [](HistoryTest& t, Json&) {
         fs::remove(t.seg(2));
         return Expect{"", "record 1 'seg_000002.kz9': the file is missing", "; MISMATCH: ['seg_000002.kz9']",
                       "; FAILED: ['seg_000002.kz9']"};
       }},
      {"a segment file replaced by another sound archive",
       [](HistoryTest& t, Json&) {
         const uint64_t recorded = base::file_size(t.seg(3)), other = base::file_size(t.root + "/seg0.kz9");
         EXPECT_NE(recorded, other) << "the replacement must differ in size for a size check to see it";
         fs::copy_file(t.root + "/seg0.kz9", t.seg(3), fs::copy_options::overwrite_existing);
         return Expect{"",
                       "record 2 'seg_000003.kz9': bytes " + std::to_string(recorded) + ", the file has " +
                           std::to_string(other) + " bytes",
                       "; MISMATCH: ['seg_000003.kz9']",
                       "; RECORDS DIFFER: record 2 'seg_000003.kz9': rows 6, its decoded text has 3 lines"};
       }},
      {"rows changed",
       [](HistoryTest&, Json& m) {
         m["segments"][1]["rows"] = 500;
         return Expect{"", "", "", "; RECORDS DIFFER: record 1 'seg_000002.kz9': rows 500, its decoded text has 5 lines"};
       }},
      {"bytes changed",
       [](HistoryTest& t, Json& m) {
         const uint64_t size = base::file_size(t.seg(3));
         const std::string differ = "record 2 'seg_000003.kz9': bytes " + std::to_string(size + 1) +
                                    ", the file has " + std::to_string(size) + " bytes";
         m["segments"][2]["bytes"] = size + 1;
         return Expect{"", differ, "; RECORDS DIFFER: " + differ, ""};
       }},
      {"compacted_from changed",
       [](HistoryTest&, Json& m) {
         m["segments"][0]["compacted_from"] = Json::array({0, 2});
         return Expect{"record 0 'seg_000004.kz9': compacted_from [0, 2], event 4 merged [0, 1]", "", "", ""};
       }},
      // No event carries these times: nothing can vouch for them.
      {"added changed (vouched by no event)",
       [](HistoryTest&, Json& m) {
         m["segments"][1]["added"] = "2001-01-01T00:00:00Z";
         return Expect{};
       }},
      {"created changed (vouched by no event)",
       [](HistoryTest&, Json& m) {
         m["created"] = "2001-01-01T00:00:00Z";
         return Expect{};
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    make_table();
    Json m = manifest;
    const Expect want = c.forge(*this, m);
    save(m);
    const bool history_ok = want.history.empty();
    const bool sound = history_ok && want.files.empty();  // what scans and writers accept
    const bool plain_ok = history_ok && want.contents.empty();
    const bool deep_ok = plain_ok && want.deep.empty();
    const std::string refusal =
        "table '" + tdir + "' fails its chain check, so nothing was written: " +
        (!history_ok ? "the segment list is not the one its events made: " + want.history
                     : "the segment files are not the ones listed: " + want.files);

    // The table's own check.
    {
      AppendableTable t(tdir);
      EXPECT_TRUE(t.chain_recomputes()) << "every forgery keeps the log itself intact";
      EXPECT_EQ(t.verify_chain(), history_ok);
      EXPECT_EQ(fault_list(t.history_faults()), want.history);
      if (history_ok) {
        EXPECT_EQ(fault_list(t.file_faults()), want.files);
      }
    }

    // The scan answers the batches that went in, or refuses in the
    // writers' words; never another count.
    base::ProcessResult scan = run("kz9_table", {tdir, "scan", "0:2:201"});
    if (sound) {
      EXPECT_EQ(scanned(tdir), truth());
      EXPECT_EQ(scan.returncode(), 0) << text(scan.err);
      EXPECT_EQ(text(scan.out).substr(0, text(scan.out).find(' ')), std::to_string(truth_count(2, 201)));
    } else {
      EXPECT_EQ(scan.returncode(), 1);
      EXPECT_EQ(text(scan.out), "");
      EXPECT_EQ(text(scan.err), "error: " + refusal + "\n");
      try {
        AppendableTable(tdir).extract(root + "/part.kz9");
        ADD_FAILURE() << "extracted from a refused table";
      } catch (const base::RuntimeError& e) {
        EXPECT_EQ(e.what(), refusal);
      }
      EXPECT_FALSE(fs::exists(root + "/part.kz9"));
    }

    // kz9_attest, plain and deep: each difference in its layer.
    const std::string events = "hash chain recomputed across 5 event(s) (appends/compactions)";
    const std::string history_line =
        history_ok ? "VERIFIED    history: " + events
                   : "FAILED      history: " + events + "; NOT THE HISTORY'S SEGMENTS: " + want.history;
    const std::string n = std::to_string(m["segments"].size());
    const std::string contents_line = (want.contents.empty() ? "VERIFIED    " : "FAILED      ") +
                                      std::string("contents: ") + n +
                                      " segment(s) re-hashed against the manifest" + want.contents;
    base::ProcessResult plain = run("kz9_attest", {tdir});
    EXPECT_EQ(plain.returncode(), plain_ok ? 0 : 1) << text(plain.err);
    EXPECT_THAT(text(plain.out), HasSubstr(contents_line + "\n" + history_line + "\n"));
    EXPECT_THAT(text(plain.out), HasSubstr(plain_ok ? "verdict: ALL CHECKS VERIFIED" : "verdict: VERIFICATION FAILED"));
    base::ProcessResult deep = run("kz9_attest", {tdir, "--deep"});
    EXPECT_EQ(deep.returncode(), deep_ok ? 0 : 1) << text(deep.err);
    const std::string bytes_line = "bytes: " + n +
                                   " segment(s) decompressed; embedded SHA-256 trailer verified decode == original" +
                                   want.deep + "\n";
    EXPECT_THAT(text(deep.out), HasSubstr((want.deep.empty() ? "VERIFIED    " : "FAILED      ") + bytes_line));
    EXPECT_THAT(text(deep.out), HasSubstr(deep_ok ? "verdict: ALL CHECKS VERIFIED" : "verdict: VERIFICATION FAILED"));

    // The writers: on a table whose check fails, kz9_table append and
    // kz9_live refuse, naming the difference, and write nothing.
    const auto before = snapshot(tdir);
    base::write_file(root + "/more.csv", "900,more\n");
    base::ProcessResult append = run("kz9_table", {tdir, "append", root + "/more.csv"});
    if (!sound) {
      EXPECT_EQ(append.returncode(), 1);
      EXPECT_EQ(text(append.out), "");
      EXPECT_THAT(text(append.err), HasSubstr(refusal));
      base::ProcessResult live = run("kz9_live", {tdir}, "901,live\n902,live\n");
      EXPECT_EQ(live.returncode(), 1);
      EXPECT_EQ(text(live.out), "") << "no seal, no closing line";
      EXPECT_THAT(text(live.err), HasSubstr(refusal));
      EXPECT_EQ(snapshot(tdir), before);
    } else {
      EXPECT_EQ(append.returncode(), 0) << text(append.err);
      base::ProcessResult live = run("kz9_live", {tdir}, "901,live\n902,live\n");
      EXPECT_EQ(live.returncode(), 0) << text(live.err);
      EXPECT_THAT(text(live.out), HasSubstr("; chain verified: True\n"));
      EXPECT_TRUE(AppendableTable(tdir).verify_chain());
    }
    EXPECT_TRUE(fs::is_empty(tmpdir));
  }
}

// A manifest without `next_id` (here its name is damaged) is read as it
// stands: each writer derives the next id from the ids the records and
// the events name, adds `next_id` as the last member and leaves the member
// it does not know as it was.
TEST_F(HistoryTest, WritersDeriveAMissingNextIdAndKeepUnknownMembers) {
  make_table();  // live: segments 4, 2 and 3; the events name 0 to 4
  Json m = Json::object();
  for (auto it = manifest.begin(); it != manifest.end(); ++it) m[it.key() == "next_id" ? "next^id" : it.key()] = *it;
  ASSERT_FALSE(m.contains("next_id"));
  save(m);

  base::write_file(root + "/more.csv", "900,more\n");
  base::ProcessResult append = run("kz9_table", {tdir, "append", root + "/more.csv"});
  ASSERT_EQ(append.returncode(), 0) << text(append.err);
  EXPECT_THAT(text(append.out), HasSubstr("'id': 5, 'file': 'seg_000005.kz9'"));
  base::ProcessResult live = run("kz9_live", {tdir}, "901,live\n902,live\n");
  ASSERT_EQ(live.returncode(), 0) << text(live.err);
  EXPECT_THAT(text(live.out), HasSubstr("sealed seg 6:"));

  AppendableTable t(tdir);
  Json& saved = t.manifest();
  EXPECT_EQ(saved["next^id"], manifest["next_id"]) << "an unknown member is left as it was";
  EXPECT_EQ(saved["next_id"], 7);
  std::vector<std::string> keys;
  for (auto it = saved.begin(); it != saved.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"created", "segments", "events", "next^id", "next_id"}));
  EXPECT_TRUE(t.verify_chain());
  EXPECT_EQ(scanned(tdir), truth() + "900,more\n901,live\n902,live\n");

  // A compaction on such a manifest: the same rule, the same rows.
  saved.erase("next_id");
  save(saved);
  AppendableTable c(tdir);
  const std::optional<Json> merged = c.compact(2);
  ASSERT_TRUE(merged);
  EXPECT_EQ((*merged)["id"], 7);
  EXPECT_EQ(c.manifest()["next_id"], 8);
  EXPECT_EQ(c.manifest()["next^id"], manifest["next_id"]);
  EXPECT_EQ((*merged)["compacted_from"], Json::array({4, 2}));
  EXPECT_TRUE(AppendableTable(tdir).verify_chain());
  EXPECT_EQ(scanned(tdir), truth() + "900,more\n901,live\n902,live\n");
  EXPECT_TRUE(fs::is_empty(tmpdir));
}

// A member that every door needs, missing: each door names the table and
// the member, and writes nothing.
TEST_F(HistoryTest, AMissingMemberIsNamedWithItsTableAtEveryDoor) {
  make_table();
  // Renames `key` of `obj`.
  const auto rename = [](Json& obj, const std::string& key) {
    Json out = Json::object();
    for (auto it = obj.begin(); it != obj.end(); ++it) out[it.key() == key ? key + "^" : it.key()] = *it;
    obj = std::move(out);
  };
  const std::vector<std::pair<std::string, std::function<void(Json&)>>> cases = {
      {"segments", [&](Json& m) { rename(m, "segments"); }},
      {"file", [&](Json& m) { rename(m["segments"][1], "file"); }},
      {"prev", [&](Json& m) { rename(m["events"][2], "prev"); }},
      {"op", [&](Json& m) { rename(m["events"][2], "op"); }},
      {"detail", [&](Json& m) { rename(m["events"][2], "detail"); }},
      {"at", [&](Json& m) { rename(m["events"][2], "at"); }},
      {"chain", [&](Json& m) { rename(m["events"][4], "chain"); }},
  };
  base::write_file(root + "/more.csv", "900,more\n");
  for (const auto& [key, edit] : cases) {
    SCOPED_TRACE(key);
    Json m = manifest;
    edit(m);
    save(m);
    const auto before = snapshot(tdir);
    const std::string said = "error: table '" + tdir + "': manifest member '" + key + "' is missing\n";
    for (const auto& [program, args] : std::vector<std::pair<std::string, std::vector<std::string>>>{
             {"kz9_table", {tdir, "scan"}},
             {"kz9_table", {tdir, "append", root + "/more.csv"}},
             {"kz9_live", {tdir}},
             {"kz9_attest", {tdir}}}) {
      base::ProcessResult r = run(program, args, "901,live\n");
      EXPECT_EQ(r.returncode(), 1) << program << " " << args[1 % args.size()];
      EXPECT_EQ(text(r.err), said) << program;
      EXPECT_EQ(text(r.out), "") << program;
    }
    EXPECT_EQ(snapshot(tdir), before);
  }
  EXPECT_TRUE(fs::is_empty(tmpdir));
}

}  // namespace
}  // namespace kz9_table
