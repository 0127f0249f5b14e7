// Table attestation against real tables (appended through the kz9 program),
// tampered on disk; the report as a browser renders it; the time-stamp
// request against a test authority made per run with openssl, behind nginx
// over HTTPS, and against a scripted server's bad replies.
#include "table/attest.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "core/errors.h"
#include "core/files.h"
#include "core/json.h"
#include "core/process.h"
#include "core/sha256.h"
#include "core/testing/test_http.h"
#include "core/testing/test_util.h"
#include "core/testing/time_limits.h"
#include "core/text.h"
#include "table/table.h"

namespace kz9_attest {
namespace {

namespace fs = std::filesystem;
using ::testing::EndsWith;
using ::testing::HasSubstr;

// The build passes in the directory of the programs, so the tests run the kz9 and kz9_attest
// binaries found there.
const std::string kBin = KZ9_BIN_DIR;

std::string text(const base::Bytes& b) { return std::string(b.begin(), b.end()); }

// Splits at newlines and keeps empty lines, but a final newline adds none: "a\n\nb\n" gives "a",
// "" and "b". The line counts in the tests below rely on this.
std::vector<std::string> lines_of(const std::string& s) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start < s.size()) {
    size_t nl = s.find('\n', start);
    if (nl == std::string::npos) nl = s.size();
    out.push_back(s.substr(start, nl - start));
    start = nl + 1;
  }
  return out;
}

// The options are taken by value and their timeout is overwritten, so a hanging program ends the
// test after two minutes whatever the caller set.
base::ProcessResult run_attest(const std::vector<std::string>& args, base::ProcessOptions o = {}) {
  o.timeout = std::chrono::minutes(2);
  return base::run_process(kBin + "/kz9_attest", args, o);
}

// Gives each test a private directory with helpers to build a table in it and to rewrite its
// manifest and segments behind the program's back.
class AttestTest : public ::testing::Test {
 public:  // the tampering cases reach in
  // Members are initialised in the order written, and root and tdir are each built from the one
  // before, so this order must stay.
  base::TempDir tmp{"kz9-attest-test"};
  std::string root = tmp.path();
  std::string tdir = root + "/t";

  // A table of three segments appended through the kz9 program.
  void make_table() {
    // Expects no table in tdir yet: on an existing one it would append three more segments, and
    // the counts in the expected lines would be wrong.
    kz9_table::AppendableTable t(tdir);
    t.set_program(kBin + "/kz9");
    for (int b = 0; b < 3; ++b) {
      std::string csv;
      // The batches have 20, 21 and 22 rows, and the ids start at 0, 100 and 200, so no row
      // repeats across segments. Segment 1 having 21 rows is quoted in an expected message below.
      for (int i = 0; i < 20 + b; ++i) csv += std::to_string(b * 100 + i) + ",user" + std::to_string(i % 7) + ",ok\n";
      base::write_file(root + "/batch.csv", csv);
      t.append_csv(root + "/batch.csv");
    }
  }
  // Replaces segment `id` by a valid archive of other lines, made by the
  // kz9 program, and rewrites its record's sha256 and bytes to match the
  // new file: every check of the file against its record passes.
  void forge(int id) {
    // Two lines only, so that a forged segment differs from its record's row count, which forge
    // leaves as it was.
    base::write_file(root + "/forged.csv", "999,forged,ok\n998,forged,ok\n");
    fs::create_directories(root + "/forge-tmp");
    base::ProcessOptions o;
    o.env = {{"TMPDIR", root + "/forge-tmp"}};
    base::ProcessResult c = base::run_process(
        kBin + "/kz9", {"compress", "qcolumnar", root + "/forged.csv", root + "/forged.kz9", "--keep-queryable"}, o);
    // ASSERT returns from this helper only and not from the test that called it, which is also why
    // the helper returns void.
    ASSERT_EQ(c.returncode(), 0) << text(c.err);
    fs::copy_file(root + "/forged.kz9", seg(id), fs::copy_options::overwrite_existing);
    base::Json m = manifest();
    // Finds the record by file name and not by position, because after a compaction the id no
    // longer equals the index: seg_000003 is then record 0.
    for (base::Json& rec : m["segments"])
      if (rec["file"] == kz9_table::segment_name(id)) {
        rec["sha256"] = base::sha256_file(seg(id));
        rec["bytes"] = base::file_size(seg(id));
      }
    // Only the segment records were changed. The events still chain the old digest, and that is
    // what lets the history layer notice the forgery.
    save(m);
  }
  // Read anew from disk at each call, so it shows what the program or an earlier save left there.
  base::Json manifest() { return base::parse_json(base::read_file(tdir + "/_manifest.json")); }
  // Saving changes the layout of the JSON text but not its values, so a saved manifest whose
  // events are untouched still has a chain that recomputes.
  void save(const base::Json& m) { base::write_file(tdir + "/_manifest.json", base::dump_json(m, base::indented_json(2))); }
  std::string seg(int id) { return tdir + "/" + kz9_table::segment_name(id); }
};

// These are the program's complete output lines for a sound table of three segments, padding
// included, so a change of wording there has to be repeated here.
const char* kContentsOk = "VERIFIED    contents: 3 segment(s) re-hashed against the manifest";
const char* kHistoryOk = "VERIFIED    history: hash chain recomputed across 3 event(s) (appends/compactions)";
const char* kBytesUnchecked =
    "NOT CHECKED bytes: NOT CHECKED (run with --deep to decompress and re-verify every segment byte-for-byte)";
const char* kBytesOk =
    "VERIFIED    bytes: 3 segment(s) decompressed; embedded SHA-256 trailer verified decode == original";

// Each tampering shows in its layer, with the exact detail, and sets the
// exit status; the per-layer lines are the last lines before the root hash.
TEST_F(AttestTest, TamperedTablesFailTheirLayerWithExactDetails) {
  // One way of damaging a table: tamper runs on a newly built one, and layers holds the expected
  // contents, history and bytes lines in that order.
  struct Case {
    const char* name;
    std::function<void(AttestTest&)> tamper;
    bool deep;
    std::vector<std::string> layers;
  };
  const std::vector<Case> cases = {
      {"untouched", [](AttestTest&) {}, false, {kContentsOk, kHistoryOk, kBytesUnchecked}},
      {"untouched, deep", [](AttestTest&) {}, true, {kContentsOk, kHistoryOk, kBytesOk}},
      {"one segment edited, one deleted",
       [](AttestTest& t) {
         base::Bytes b = base::read_file(t.seg(0));
         // Flips a single bit in the middle, so the size still agrees with the record and only the
         // digest can tell.
         b[b.size() / 2] ^= 0x01;
         base::write_file(t.seg(0), b);
         // A deleted segment has to be reported like an altered one, as a mismatch, and must not
         // stop the run.
         fs::remove(t.seg(2));
       },
       true,
       {"FAILED      contents: 3 segment(s) re-hashed against the manifest; MISMATCH: ['seg_000000.kz9', "
        "'seg_000002.kz9']",
        kHistoryOk,
        "FAILED      bytes: 3 segment(s) decompressed; embedded SHA-256 trailer verified decode == original; FAILED: "
        "['seg_000000.kz9', 'seg_000002.kz9']"}},
      // A pipe where a segment was: never opened in a way that waits for a
      // writer (the check would hang), refused as no regular file.
      {"segment replaced by a FIFO",
       [](AttestTest& t) {
         fs::remove(t.seg(1));
         // The FIFO has no writer, so a plain blocking open would wait until the time limit of
         // run_attest.
         ASSERT_EQ(::mkfifo(t.seg(1).c_str(), 0600), 0);
       },
       true,
       {"FAILED      contents: 3 segment(s) re-hashed against the manifest; MISMATCH: ['seg_000001.kz9']; RECORDS "
        "DIFFER: record 1 'seg_000001.kz9': not a regular file",
        kHistoryOk,
        "FAILED      bytes: 3 segment(s) decompressed; embedded SHA-256 trailer verified decode == original; FAILED: "
        "['seg_000001.kz9']"}},
      {"event altered",
       [](AttestTest& t) {
         base::Json m = t.manifest();
         // The altered time is part of what the chain covers, while the segment list still fits
         // the events, so only the broken chain is reported.
         m["events"][1]["at"] = "2001-01-01T00:00:00Z";
         t.save(m);
       },
       false,
       {kContentsOk,
        "FAILED      history: hash chain recomputed across 3 event(s) (appends/compactions) -- CHAIN BROKEN",
        kBytesUnchecked}},
      {"trailer stripped (manifest rehashed to match)",
       [](AttestTest& t) {
         base::Bytes b = base::read_file(t.seg(1));
         // Cuts the integrity trailer off the end, leaving a file that no longer carries the
         // digest of its original.
         b.resize(b.size() - 36);
         base::write_file(t.seg(1), b);
         base::Json m = t.manifest();
         // Digest and size are both rewritten, which makes the contents layer pass and leaves the
         // finding to the history and bytes layers.
         m["segments"][1]["sha256"] = base::sha256_hex(b);
         m["segments"][1]["bytes"] = b.size();
         t.save(m);
       },
       true,
       {kContentsOk,
        "FAILED      history: hash chain recomputed across 3 event(s) (appends/compactions); NOT THE HISTORY'S "
        "SEGMENTS: record 1 'seg_000001.kz9': sha256 is not the digest event 1 chained",
        "FAILED      bytes: 3 segment(s) decompressed; embedded SHA-256 trailer verified decode == original; FAILED: "
        "['seg_000001.kz9']"}},
      {"segment replaced by a valid archive of forged lines (record rehashed to match)",
       [](AttestTest& t) { t.forge(1); }, true,
       {kContentsOk,
        "FAILED      history: hash chain recomputed across 3 event(s) (appends/compactions); NOT THE HISTORY'S "
        "SEGMENTS: record 1 'seg_000001.kz9': sha256 is not the digest event 1 chained",
        // Its decoded text is not the rows the record counts either.
        "FAILED      bytes: 3 segment(s) decompressed; embedded SHA-256 trailer verified decode == original; RECORDS "
        "DIFFER: record 1 'seg_000001.kz9': rows 21, its decoded text has 2 lines"}},
      {"compacted segment forged, and an event altered",
       [](AttestTest& t) {
         {
           // The inner block ends the table object before the files are changed, so the tampering
           // starts from what the compaction left on disk.
           kz9_table::AppendableTable table(t.tdir);
           table.set_program(kBin + "/kz9");
           // Merging the first two of three segments leaves two records and adds a fourth event,
           // number 3, which is the one the expected line names.
           ASSERT_TRUE(table.compact(2));  // seg_000003 from the first two
         }
         t.forge(3);
         base::Json m = t.manifest();
         // With the forged segment from the line before, this gives the history layer two faults
         // at once, and both must appear in its single line.
         m["events"][0]["at"] = "2001-01-01T00:00:00Z";
         t.save(m);
       },
       false,
       {"VERIFIED    contents: 2 segment(s) re-hashed against the manifest",
        "FAILED      history: hash chain recomputed across 4 event(s) (appends/compactions) -- CHAIN BROKEN; NOT THE "
        "HISTORY'S SEGMENTS: record 0 'seg_000003.kz9': sha256 is not the digest event 3 chained",
        kBytesUnchecked}},
      {"forged file names",
       [](AttestTest& t) {
         // Copies of a real segment under names the table never joins.
         fs::create_directories(t.root + "/outside");
         // A true copy of segment 0, so record 0 would match its digest if the path were opened;
         // the expected mismatch shows that the name alone decides.
         fs::copy_file(t.seg(0), t.root + "/outside/seg_000000.kz9");
         base::Json m = t.manifest();
         m["segments"][0]["file"] = "../outside/seg_000000.kz9";
         // One name climbs out of the table with "..", the other is absolute; joining either to
         // the directory must not happen.
         m["segments"][2]["file"] = t.root + "/outside/seg_000000.kz9";
         t.save(m);
       },
       true,
       {"FAILED      contents: 3 segment(s) re-hashed against the manifest; MISMATCH: ['../outside/seg_000000.kz9', '" +
            root + "/outside/seg_000000.kz9']",
        // The log chained the segment names, not these.
        "FAILED      history: hash chain recomputed across 3 event(s) (appends/compactions); NOT THE HISTORY'S "
        "SEGMENTS: record 0 '../outside/seg_000000.kz9': no event made it live; record 2 '" +
            root +
            "/outside/seg_000000.kz9': no event made it live; no record for 'seg_000000.kz9', live since event 0; no "
            "record for 'seg_000002.kz9', live since event 2",
        "FAILED      bytes: 3 segment(s) decompressed; embedded SHA-256 trailer verified decode == original; FAILED: "
        "['../outside/seg_000000.kz9', '" +
            root + "/outside/seg_000000.kz9']"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Removes the previous case's damage, so each case starts from a newly appended table.
    fs::remove_all(tdir);
    make_table();
    c.tamper(*this);
    std::vector<std::string> args = {tdir};
    if (c.deep) args.push_back("--deep");
    // Gives the program a temporary directory of its own, so the test can show that no decoded
    // text stays in it and that its path is not printed.
    const std::string tmpdir = root + "/tmpdir";
    fs::create_directories(tmpdir);
    base::ProcessOptions o;
    o.env = {{"TMPDIR", tmpdir}};
    base::ProcessResult r = run_attest(args, o);
    // The contents layer has to be verified and the other two merely not failed, because NOT
    // CHECKED for bytes still leaves a passing verdict.
    const bool ok = c.layers[0].rfind("VERIFIED", 0) == 0 && c.layers[1].rfind("FAILED", 0) != 0 &&
                    c.layers[2].rfind("FAILED", 0) != 0;
    EXPECT_EQ(r.returncode(), ok ? 0 : 1) << text(r.err);
    std::vector<std::string> lines = lines_of(text(r.out));
    // Six is the shortest output: three layers, an empty line, the root hash and the verdict.
    ASSERT_GE(lines.size(), 6u) << text(r.out);
    const size_t n = lines.size();
    // Counted from the end because a deep run prints the decoder's progress lines first.
    EXPECT_EQ(std::vector<std::string>(lines.end() - 6, lines.end() - 3), c.layers);
    EXPECT_EQ(lines[n - 3], "");
    EXPECT_EQ(lines[n - 1], ok ? "verdict: ALL CHECKS VERIFIED" : "verdict: VERIFICATION FAILED");
    // The root hash binds the recorded hashes and the chain head, not the files.
    base::Json m = manifest();
    std::vector<std::string> hashes;
    // Rebuilt from the manifest after the tampering, so forged digests enter the expected hash
    // just as they enter the program's.
    for (const auto& rec : m["segments"]) hashes.push_back(rec["sha256"]);
    EXPECT_EQ(lines[n - 2], "root hash: " + base::sha256_hex(root_hash_text(m["events"].back()["chain"], hashes)));
    if (!c.deep) {
      // Without deep nothing is decoded, so no progress line may come before the six.
      EXPECT_EQ(n, 6u) << "nothing but the layers, the root hash and the verdict";
    } else {
      // The decodes' lines name the segments checked, never the private
      // files they are decoded into.
      EXPECT_NE(text(r.out).find("] decompressed -> check of seg_00000"), std::string::npos) << text(r.out);
    }
    EXPECT_EQ(text(r.out).find(tmpdir), std::string::npos) << text(r.out);
    // No decoded segment is left in the temporary directory.
    EXPECT_TRUE(fs::is_empty(tmpdir));
  }
}

// The root hash text, checked by an independent JSON writer.
TEST_F(AttestTest, RootHashMatchesSortedKeyJsonOfRecordedHashes) {
  // Even an empty list and the starting head give a complete object, which is the text hashed for
  // a table without events.
  EXPECT_EQ(root_hash_text("genesis", {}), "{\"chain_head\": \"genesis\", \"segments\": []}");
  // The length pins the spacing: without the blank after each colon and comma the text would have
  // 38 characters.
  EXPECT_EQ(root_hash_text("genesis", {}).size(), 41u);
  make_table();
  // Python's json.dumps uses ", " and ": " and escapes non-ASCII by default, so it is an
  // independent writer of the same form. The dictionary names segments first, so the result is
  // right only if the keys are really sorted.
  const std::string py =
      "import json,hashlib,sys\nm=json.load(open(sys.argv[1]))\n"
      "t=json.dumps({'segments':[s['sha256'] for s in m['segments']],'chain_head':m['events'][-1]['chain']},"
      "sort_keys=True)\nprint(hashlib.sha256(t.encode()).hexdigest())\n";
  base::write_file(root + "/root.py", py);
  auto [st, out] = base::run_output("python3 " + root + "/root.py " + tdir + "/_manifest.json");
  ASSERT_EQ(st, 0);
  // A shallow run is enough here, because the root hash does not depend on the bytes layer.
  AttestationReport r = attest(tdir);
  EXPECT_EQ(r.root_hash + "\n", text(out));
  EXPECT_EQ(r.segments, 3);
  EXPECT_EQ(r.rows, 20 + 21 + 22);
  EXPECT_EQ(r.events, 3);
  EXPECT_TRUE(r.verdict);
  // The bytes check is present but has no status, which still leaves the verdict true.
  EXPECT_FALSE(r.checks[2].status.has_value());
  // A new event changes it; editing a file does not.
  base::Bytes b = base::read_file(seg(0));
  // The changed byte would fail the contents layer; the next comparison shows that the root hash,
  // taken from the manifest, does not move.
  b[3] ^= 1;
  base::write_file(seg(0), b);
  EXPECT_EQ(attest(tdir).root_hash, r.root_hash);
}

// Separates what raises from what attests: no directory, no manifest or an unreadable manifest
// ends in an error, while a manifest with empty lists is a valid table.
TEST_F(AttestTest, EmptyAndMissingTables) {
  // A directory without a manifest is no table, whatever else it holds:
  // the run fails naming it, and never prints a verdict.
  fs::create_directories(tdir + "/sub");
  base::write_file(tdir + "/notes.txt", "not a segment\n");
  // The second directory is the parent of the first, so holding a subdirectory named like a table
  // does not make it one either.
  for (const std::string& dir : {tdir, root}) {
    base::ProcessResult none = run_attest({dir, "--deep"});
    EXPECT_EQ(none.returncode(), 1) << dir;
    // The whole error text is compared, which also shows that nothing else reaches standard error.
    EXPECT_EQ(text(none.err), "error: not a table: '" + dir + "' holds no _manifest.json\n");
    EXPECT_EQ(none.out, "");
  }
  EXPECT_THROW(attest(tdir), base::FileNotFoundError);
  // Opening a table for appending may create it, but attesting must leave the directory as it was.
  EXPECT_FALSE(fs::exists(tdir + "/_manifest.json"));

  // A table with a manifest and no segments yet attests as empty.
  base::write_file(tdir + "/_manifest.json", "{\"segments\": [], \"events\": []}");
  // Deep on purpose: with no segments the loop has nothing to decode, and the layer still reports
  // a pass for zero of them.
  AttestationReport r = attest(tdir, true);
  EXPECT_EQ(r.root_hash, base::sha256_hex(std::string("{\"chain_head\": \"genesis\", \"segments\": []}")));
  EXPECT_TRUE(r.verdict);
  EXPECT_EQ(r.checks[0].detail, "0 segment(s) re-hashed against the manifest");
  EXPECT_EQ(r.checks[2].detail, "0 segment(s) decompressed; embedded SHA-256 trailer verified decode == original");
  // The test directory's path is already absolute and normalised, so it comes back unchanged.
  EXPECT_EQ(r.dir, tdir);

  // A relative path is shown absolute and resolved against the working directory.
  base::ProcessOptions o;
  // Makes root the working directory, so that the relative path below leads back to the same
  // table.
  o.workdir = root;
  base::ProcessResult rel = run_attest({"./t/../t/"}, o);
  EXPECT_EQ(rel.returncode(), 0) << text(rel.err);

  base::ProcessResult missing = run_attest({root + "/nope"});
  EXPECT_EQ(missing.returncode(), 1);
  EXPECT_EQ(text(missing.err), "error: cannot open '" + root + "/nope': no such file\n");
  EXPECT_EQ(missing.out, "");
  // The failed run must not have created the directory it was asked about.
  EXPECT_FALSE(fs::exists(root + "/nope"));

  base::write_file(root + "/file", "x");
  EXPECT_THROW(attest(root + "/file"), base::NotADirectoryError);

  // A manifest without its segments member raises instead of counting as an empty list, since an
  // empty list would read as verified.
  base::write_file(tdir + "/_manifest.json", "{\"events\": []}");
  base::ProcessResult nosegs = run_attest({tdir});
  EXPECT_EQ(nosegs.returncode(), 1);
  EXPECT_EQ(text(nosegs.err), "error: table '" + tdir + "': manifest member 'segments' is missing\n");

  // A manifest cut short is named with its table and file.
  base::write_file(tdir + "/_manifest.json", "{\"segments\": [], \"events\": [{\"op\": \"app");
  base::ProcessResult cut = run_attest({tdir, "--deep"});
  EXPECT_EQ(cut.returncode(), 1);
  EXPECT_EQ(text(cut.err), "error: table '" + tdir + "': cannot read '" + tdir +
                               "/_manifest.json': Unterminated string starting at: line 1 column 36 (char 35)\n");
  EXPECT_EQ(cut.out, "");

  // A mistake on the command line ends with 2, apart from the 1 of a failed or impossible
  // attestation. The three cases are no directory, an option without its value and an unknown
  // option.
  for (const auto& args : std::vector<std::vector<std::string>>{{}, {tdir, "--report"}, {tdir, "--bogus"}}) {
    base::ProcessResult bad = run_attest(args);
    EXPECT_EQ(bad.returncode(), 2);
    EXPECT_THAT(text(bad.err), HasSubstr("usage: kz9_attest"));
  }
}

// A hand-made report for the page tests. Its numbers need not agree with each other, since
// render_page prints them without computing anything.
AttestationReport sample_report() {
  AttestationReport r;
  // Holds the characters HTML treats specially and a byte that is not valid UTF-8, so one field
  // exercises the escaping and the \xNN form together.
  r.dir = std::string("/data/a&b<i>\"q\" 'x' \xff");
  r.at = "2026-01-02T03:04:05Z";
  r.segments = 1000;
  // Large enough for two separators; the segment and event counts pass 999 as well, and the page
  // prints those without grouping.
  r.rows = 1234567;
  r.events = 1001;
  r.checks = {{"contents", true, "2 segment(s) re-hashed against the manifest"},
              {"history", false, "x <script>alert(1)</script> -- CHAIN BROKEN"},
              {"bytes", std::nullopt, "NOT CHECKED (run with --deep)"}};
  r.root_hash = std::string(64, 'a');
  // Set by hand to fit the failed history check; the page takes this flag as given and does not
  // derive it from the checks.
  r.verdict = false;
  return r;
}

// Compares the page byte for byte, so any change to the markup in render_page has to be made in
// this text too.
TEST_F(AttestTest, ReportPageIsExactAndEscapesEveryText) {
  const std::string expected =
      "<!DOCTYPE html><html><head><meta charset=\"utf-8\"><title>KZ-9 attestation</title>\n"
      "<style>body{font:14px/1.6 system-ui,sans-serif;max-width:760px;margin:2rem auto;color:#1b2733}\n"
      "table{border-collapse:collapse;width:100%}td,th{border:1px solid #d4dde5;padding:.4rem .6rem;text-align:left}\n"
      ".v{font-size:1.3rem;font-weight:700;color:#cf222e}\n"
      "code{background:#f2f7fb;padding:.1rem .3rem}</style></head><body>\n"
      "<h1>KZ-9 archive attestation</h1>\n"
      "<p class=\"v\">VERIFICATION FAILED</p>\n"
      "<p><b>/data/a&amp;b&lt;i&gt;&quot;q&quot; &#x27;x&#x27; \\xff</b> \xe2\x80\x94 1000 segment(s), 1,234,567 rows,\n"
      "1001 history event(s), generated 2026-01-02T03:04:05Z (UTC).</p>\n"
      "<table><tr><th>layer</th><th>status</th><th>what was checked</th></tr>"
      "<tr><td>contents</td><td style='color:#2da44e'>VERIFIED</td><td>2 segment(s) re-hashed against the "
      "manifest</td></tr>"
      "<tr><td>history</td><td style='color:#cf222e'>FAILED</td><td>x &lt;script&gt;alert(1)&lt;/script&gt; -- "
      "CHAIN BROKEN</td></tr>"
      "<tr><td>bytes</td><td style='color:#9a6700'>NOT CHECKED</td><td>NOT CHECKED (run with --deep)</td></tr>"
      "</table>\n"
      "<p>Root hash (segment hashes + chain head): <code>" +
      std::string(64, 'a') +
      "</code><br>\n"
      "Timestamp/sign this value externally (RFC 3161, sigstore) for third-party\n"
      "non-repudiation; this report is reproducible evidence, not a signature.</p>\n"
      "</body></html>";
  const std::string path = root + "/r.html";
  // The old file is far longer than the page, so a write that did not cut it would leave a tail of
  // z.
  base::write_file(path, std::string(100000, 'z'));  // replaced whole
  render(sample_report(), path);
  EXPECT_EQ(text(base::read_file(path)), expected);
  // Rendering over its own output gives the same bytes, as the page has no part that depends on
  // when it is written.
  render(sample_report(), path);
  EXPECT_EQ(text(base::read_file(path)), expected);

  // No checks: the header row alone; a verified record is green, 999 rows plain.
  AttestationReport ok = sample_report();
  ok.checks.clear();
  ok.verdict = true;
  ok.rows = 999;
  const std::string page = render_page(ok);
  // The colour has to be looked for in the style rule, because the verdict paragraph carries only
  // the class.
  EXPECT_THAT(page, HasSubstr(".v{font-size:1.3rem;font-weight:700;color:#2da44e}"));
  EXPECT_THAT(page, HasSubstr("<p class=\"v\">ALL CHECKS VERIFIED</p>"));
  EXPECT_THAT(page, HasSubstr(" 1000 segment(s), 999 rows,\n"));
  EXPECT_THAT(page, HasSubstr("what was checked</th></tr></table>\n"));
  // The template has 13 newlines and table rows add none, so the count stays the same with no
  // checks at all.
  EXPECT_EQ(std::count(page.begin(), page.end(), '\n'), 13);

  // The parent directory is not created on the way; a wrong path is an error for the caller.
  EXPECT_THROW(render(ok, root + "/no/such/dir/r.html"), base::FileNotFoundError);
}

// The page as a browser builds and paints it: markup in the record stays text.
TEST_F(AttestTest, ReportRendersInHeadlessChromium) {
  const char* chromium = "/usr/bin/chromium";
  // A machine without the browser skips the test and does not fail it.
  if (access(chromium, X_OK) != 0) GTEST_SKIP() << "chromium is not installed";
  const std::string page = root + "/r.html", shot = root + "/r.png";
  render(sample_report(), page);
  base::ProcessOptions o;
  o.timeout = std::chrono::minutes(2);
  // Keeps whatever the browser writes to its home inside the test's directory, which is removed
  // with it.
  o.env = {{"HOME", root}};
  const std::vector<std::string> common = {"--headless", "--no-sandbox", "--disable-gpu", "--no-first-run",
                                           "--user-data-dir=" + root + "/profile"};
  std::vector<std::string> dom_args = common;
  // Prints the document after parsing, which shows what the browser made of the escaped text and
  // not just what the file holds.
  dom_args.insert(dom_args.end(), {"--dump-dom", "file://" + page});
  base::ProcessResult dom = base::run_process(chromium, dom_args, o);
  ASSERT_EQ(dom.returncode(), 0) << text(dom.err);
  EXPECT_THAT(text(dom.out), HasSubstr("x &lt;script&gt;alert(1)&lt;/script&gt; -- CHAIN BROKEN"));
  // The parsed page has no script of its own, so this opening tag could only come from report text
  // taken as markup.
  EXPECT_EQ(text(dom.out).find("<script"), std::string::npos);
  // Quotes are plain here although the file escapes them: the browser writes text nodes back with
  // only characters such as & and angle brackets escaped.
  EXPECT_THAT(text(dom.out), HasSubstr("<b>/data/a&amp;b&lt;i&gt;\"q\" 'x' \\xff</b>"));

  std::vector<std::string> shot_args = common;
  shot_args.insert(shot_args.end(), {"--hide-scrollbars", "--window-size=900,700", "--screenshot=" + shot, "file://" + page});
  base::ProcessResult s = base::run_process(chromium, shot_args, o);
  ASSERT_EQ(s.returncode(), 0) << text(s.err);
  base::Bytes png = base::read_file(shot);
  ASSERT_GT(png.size(), 1000u);
  // Compares the eight-byte PNG signature. With the size test above it shows that an image was
  // written, not that it looks right.
  EXPECT_EQ(png.substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8));
  // Lets a person keep the picture for a look, as the test's directory disappears at the end.
  if (const char* keep = std::getenv("KZ9_KEEP_SCREENSHOT")) fs::copy_file(shot, keep, fs::copy_options::overwrite_existing);
}

// ---- RFC 3161 ----

TEST(TimeStampRequest, IsTheFixed59ByteRequest) {
  base::Bytes zero(32, '\0');
  base::Bytes q = _build_tsq(zero);
  // A zero digest makes the constant parts stand out: 48 digits before it, 64 of digest and 6
  // after it are 118 digits, or 59 bytes.
  EXPECT_EQ(base::hex(q), "30390201013031300d060960864801650304020105000420" + std::string(64, '0') + "0101ff");
  // One byte short and one byte long, the nearest lengths that must be refused.
  EXPECT_THROW(_build_tsq(base::Bytes(31, 'x')), base::ValueError);
  EXPECT_THROW(_build_tsq(base::Bytes(33, 'x')), base::ValueError);
}

// A reply built to pass or miss each of the four checks.
std::string reply(const std::string& digest, size_t status_at = 4, const std::string& status = std::string("\x02\x01\x00", 3),
                  size_t size = 260, bool with_digest = true) {
  // The filler byte occurs neither in the status pattern nor as the first byte asked for, so only
  // the parts placed on purpose can satisfy a check.
  std::string r(size, '\x11');
  r[0] = '\x30';
  r.replace(status_at, 3, status);
  // The digest covers bytes 40 to 71, clear of the status and inside even the shortest reply used,
  // 200 bytes.
  if (with_digest) r.replace(40, 32, digest);
  return r;
}

TEST(TimeStampReply, FourChecksInOrder) {
  const std::string d = base::sha256(std::string("x"));
  EXPECT_TRUE(tsr_sane(reply(d), d));
  // The limit on both sides: 201 bytes pass, and the same reply with 200 bytes does not.
  EXPECT_TRUE(tsr_sane(reply(d, 4, std::string("\x02\x01\x00", 3), 201), d));
  EXPECT_FALSE(tsr_sane(reply(d, 4, std::string("\x02\x01\x00", 3), 200), d));
  std::string not_seq = reply(d);
  not_seq[0] = '\x31';
  EXPECT_FALSE(tsr_sane(not_seq, d));
  EXPECT_FALSE(tsr_sane(reply(d, 4, std::string("\x02\x01\x01", 3)), d));
  EXPECT_FALSE(tsr_sane(reply(d, 4, std::string("\x02\x01\x00", 3), 260, false), d));
  // At 9 the three status bytes fill offsets 9 to 11, the last of the 12 looked at; at 10 the
  // final byte falls outside and the reply is refused.
  EXPECT_TRUE(tsr_sane(reply(d, 9, std::string("\x02\x01\x00", 3)), d));
  EXPECT_FALSE(tsr_sane(reply(d, 10, std::string("\x02\x01\x00", 3)), d));
}

// A test authority made per run: a CA, a time-stamping certificate
// (extendedKeyUsage timeStamping, critical) and a server certificate for
// 127.0.0.1, all by openssl; nginx serves HTTPS in front of a scripted
// server that answers each request with `openssl ts -reply`, or with one of
// the bad replies a test picks.
class TsaTest : public ::testing::Test {
 protected:
  // Runs once for the whole suite, as the keys and servers are costly. An early return leaves
  // ready_ false, and SetUp then skips each test.
  static void SetUpTestSuite() {
    if (base::run_status("command -v openssl >/dev/null && command -v nginx >/dev/null") != 0) return;
    dir_ = new base::TempDir("kz9-tsa-test");
    const std::string d = dir_->path();
    // "set -e" stops at the first openssl command that fails, so a half-made authority shows up as
    // a non-zero status. The second, unrelated CA serves the test of a refused certificate.
    const std::string script =
        "set -e\ncd '" + d +
        "'\n"
        "k='-newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes'\n"
        "openssl req -x509 $k -keyout ca.key -out ca.pem -days 2 -subj '/CN=KZ9 Test CA' "
        "-addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign 2>/dev/null\n"
        "openssl req -x509 $k -keyout other.key -out other.pem -days 2 -subj '/CN=Other CA' 2>/dev/null\n"
        "openssl req $k -keyout tsa.key -out tsa.csr -subj '/CN=KZ9 Test TSA' 2>/dev/null\n"
        "printf 'basicConstraints=CA:FALSE\\nkeyUsage=critical,digitalSignature\\n"
        "extendedKeyUsage=critical,timeStamping\\n' > tsa.ext\n"
        "openssl x509 -req -in tsa.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out tsa.pem -days 2 "
        "-extfile tsa.ext 2>/dev/null\n"
        "openssl req $k -keyout srv.key -out srv.csr -subj '/CN=127.0.0.1' 2>/dev/null\n"
        "printf 'subjectAltName=IP:127.0.0.1\\nextendedKeyUsage=serverAuth\\n' > srv.ext\n"
        "openssl x509 -req -in srv.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out srv.pem -days 2 "
        "-extfile srv.ext 2>/dev/null\n"
        "echo 01 > serial\n"
        "cat > ts.cnf <<'EOF'\n[ tsa ]\ndefault_tsa = t\n[ t ]\ndir = " +
        d +
        "\nserial = $dir/serial\nsigner_cert = $dir/tsa.pem\ncerts = $dir/ca.pem\nsigner_key = $dir/tsa.key\n"
        "signer_digest = sha256\ndefault_policy = 1.2.3.4.1\ndigests = sha256\naccuracy = secs:1\n"
        "ordering = yes\ntsa_name = no\ness_cert_id_chain = no\ness_cert_id_alg = sha256\nEOF\n";
    base::write_file(d + "/make.sh", script);
    if (base::run_status("bash " + d + "/make.sh") != 0) return;
    // The scripted server has to exist before the nginx settings are written, because its port
    // goes into them.
    server_ = new test_http::ScriptServer([](const std::string& head, const std::string& body) { return answer(head, body); });
    const std::string loc = "    location /tsr { proxy_pass http://127.0.0.1:" + std::to_string(server_->port()) +
                            "; proxy_read_timeout 120s; }\n";
    fs::create_directories(d + "/www");
    nginx_ = new test_http::Nginx(d, d + "/www", loc, d + "/srv.pem", d + "/srv.key");
    // Set last, only when nginx has come up, so that ready_ stands for the whole chain.
    ready_ = nginx_->up();
  }
  static void TearDownTestSuite() {
    // nginx goes first because it forwards to the scripted server, and the directory last because
    // it holds the files of both. After an early return from the setup some of these are null,
    // which delete accepts.
    delete nginx_;
    delete server_;
    delete dir_;
  }
  void SetUp() override {
    if (!ready_) GTEST_SKIP() << "openssl, nginx or the test authority is not available";
    // Put back before each test, so a bad mode left by one test cannot reach the next.
    mode_ = "openssl";
  }

  static test_http::Reply answer(const std::string& head, const std::string& body) {
    (void)head;
    const std::string d = dir_->path();
    // In the 59-byte request the digest follows the 24-byte prefix. A body of another size gets a
    // zero digest, so the made-up replies can still be built.
    std::string digest = body.size() == 59 ? body.substr(24, 32) : std::string(32, '\0');
    std::string m = mode_;
    auto ok = [](const std::string& b) {
      return test_http::Reply{
          test_http::ScriptServer::response("200 OK", {"Content-Type: application/timestamp-reply"}, b)};
    };
    if (m == "openssl") {
      // The request goes to openssl through files in the shared directory. One name is enough
      // because the server handles one connection at a time.
      base::write_file(d + "/q.tsq", body);
      base::ProcessOptions o;
      o.search_path = true;
      base::ProcessResult r = base::run_process(
          "openssl", {"ts", "-reply", "-config", d + "/ts.cnf", "-queryfile", d + "/q.tsq", "-out", d + "/r.tsr"}, o);
      // A failure of openssl is passed on as an HTTP error, which the client reports instead of
      // saving an empty token.
      if (r.returncode() != 0) return {test_http::ScriptServer::response("500 Internal Server Error", {}, "")};
      return ok(text(base::read_file(d + "/r.tsr")));
    }
    // This mode and the three below it each break a single check of tsr_sane and leave the other
    // three satisfied.
    if (m == "200 bytes") return ok(reply(digest, 4, std::string("\x02\x01\x00", 3), 200));
    if (m == "granted with mods") return ok(reply(digest, 4, std::string("\x02\x01\x01", 3)));
    if (m == "no digest") return ok(reply(digest, 4, std::string("\x02\x01\x00", 3), 260, false));
    if (m == "status at 10") return ok(reply(digest, 10, std::string("\x02\x01\x00", 3)));
    if (m == "500") return {test_http::ScriptServer::response("500 Internal Server Error", {}, "broken")};
    // A mistyped mode ends as an HTTP error, so the test using it fails visibly.
    return {test_http::ScriptServer::response("400 Bad Request", {}, "unknown mode")};
  }

  TsaSettings settings() const {
    TsaSettings s;
    s.url = nginx_->url("/tsr");
    s.ca_file = dir_->path() + "/ca.pem";
    // Scaled by the test helper, so that slow machines get more time than the program's default.
    s.timeout = base::scaled(std::chrono::seconds(30));
    return s;
  }
  // The same endpoint as settings(), but for the program run as a child process, which reads it
  // from the environment. Passing another CA file makes the server's certificate untrusted.
  std::vector<std::pair<std::string, std::string>> env(const std::string& ca = "ca.pem") const {
    return {{"KZ9_TSA_URL", nginx_->url("/tsr")}, {"KZ9_TSA_CA_FILE", dir_->path() + "/" + ca}};
  }
  // An empty table to attest: a manifest without segments.
  std::string table() {
    const std::string t = work.path() + "/t";
    fs::create_directories(t);
    // The empty table attests as verified with the head "genesis", so these tests need neither kz9
    // nor real segments.
    base::write_file(t + "/" + kz9_table::MANIFEST, "{\"segments\": [], \"events\": []}");
    return t;
  }

  // New for each test, unlike the static members below, which the suite shares.
  base::TempDir work{"kz9-tsa-work"};
  static inline base::TempDir* dir_ = nullptr;
  static inline test_http::ScriptServer* server_ = nullptr;
  static inline test_http::Nginx* nginx_ = nullptr;
  static inline bool ready_ = false;
  static inline std::string mode_;  // what the scripted server answers
};

// The request is what openssl builds; the token that comes back verifies
// with the command the program prints.
TEST_F(TsaTest, TokenFromTheAuthorityVerifiesWithThePrintedCommand) {
  const std::string t = table();
  base::ProcessOptions o;
  o.workdir = work.path();
  o.env = env();
  // The report name is relative, so the page and the token both land in the working directory set
  // above.
  base::ProcessResult r = run_attest({t, "--report", "attestation.html", "--timestamp"}, o);
  ASSERT_EQ(r.returncode(), 0) << text(r.err);
  std::vector<std::string> lines = lines_of(text(r.out));
  // Three layers, an empty line, the root hash, the verdict, the report, the token and the verify
  // line make nine, which puts the root hash at index 4.
  ASSERT_EQ(lines.size(), 9u) << text(r.out);
  const std::string hash = lines[4].substr(std::string("root hash: ").size());
  EXPECT_EQ(lines[6], "report: attestation.html");
  const std::string token = work.path() + "/attestation.html.tsr";
  const uint64_t size = fs::file_size(token);
  EXPECT_EQ(lines[7], "RFC 3161 token: attestation.html.tsr (" + std::to_string(size) +
                          " B, digest embedded + granted: True)");
  EXPECT_EQ(lines[8], "verify: openssl ts -verify -digest " + hash +
                          " -in attestation.html.tsr -CAfile <TSA chain>");
  EXPECT_TRUE(fs::exists(work.path() + "/attestation.html"));

  // The printed command, with the test CA as the chain, accepts the token.
  std::string cmd = lines[8].substr(std::string("verify: ").size());
  // The printed command has a placeholder of 11 characters where the user's own chain belongs; the
  // test puts its CA there.
  cmd.replace(cmd.find("<TSA chain>"), 11, dir_->path() + "/ca.pem");
  // Run in the working directory because the command names the token by a relative path; standard
  // error is merged so that openssl's verdict is seen wherever it goes.
  auto [st, out] = base::run_output("cd '" + work.path() + "' && " + cmd + " 2>&1");
  EXPECT_EQ(st, 0) << text(out);
  EXPECT_THAT(text(out), HasSubstr("Verification: OK"));

  // The body sent is the 59-byte request that openssl itself builds.
  base::Bytes sent = server_->bodies().back();
  // The options ask for the certificate and leave out the nonce, matching what _build_tsq always
  // does; with a nonce the two requests would differ on each run.
  auto [qst, q] = base::run_output("openssl ts -query -digest " + hash + " -sha256 -cert -no_nonce");
  ASSERT_EQ(qst, 0);
  EXPECT_EQ(base::hex(sent), base::hex(q));
  EXPECT_EQ(base::hex(sent), "30390201013031300d060960864801650304020105000420" + hash + "0101ff");
  EXPECT_THAT(server_->requests().back(), HasSubstr("Content-Type: application/timestamp-query"));
}

TEST_F(TsaTest, TokenPathFollowsTheReportOption) {
  const std::string t = table();
  base::ProcessOptions o;
  o.workdir = work.path();
  o.env = env();
  // An empty report name is treated as none at all, so both command lines give the default token
  // name and print no report line.
  for (const auto& [args, token] : std::vector<std::pair<std::vector<std::string>, std::string>>{
           {{t, "--timestamp"}, "attestation.tsr"}, {{t, "--report", "", "--timestamp"}, "attestation.tsr"}}) {
    // Removes the token of the round before, so that finding the file proves this run wrote it.
    fs::remove(work.path() + "/" + token);
    base::ProcessResult r = run_attest(args, o);
    EXPECT_EQ(r.returncode(), 0) << text(r.err);
    EXPECT_TRUE(fs::exists(work.path() + "/" + token));
    EXPECT_EQ(text(r.out).find("report: "), std::string::npos);
    EXPECT_THAT(text(r.out), HasSubstr("RFC 3161 token: " + token + " ("));
  }
}

// Bad replies are saved with a false flag; errors write nothing.
TEST_F(TsaTest, BadRepliesAndFailures) {
  const std::string hash = base::sha256_hex(std::string("root"));
  const std::string out = work.path() + "/tok.tsr";
  for (const char* m : {"200 bytes", "granted with mods", "no digest", "status at 10"}) {
    SCOPED_TRACE(m);
    mode_ = m;
    fs::remove(out);
    // Does not raise: these replies arrive in full with status 200, so the file is written and
    // only the flag says they are no good.
    auto [ok, n] = rfc3161_timestamp(hash, out, settings());
    EXPECT_FALSE(ok);
    EXPECT_EQ(n, fs::file_size(out));
    EXPECT_EQ(n, std::string(m) == "200 bytes" ? 200u : 260u);
  }
  // Clears the last saved reply; the later tests for an absent file would otherwise find it.
  fs::remove(out);
  mode_ = "500";
  try {
    rfc3161_timestamp(hash, out, settings());
    ADD_FAILURE() << "HTTP 500 was taken";
  } catch (const base::OSError& e) {
    EXPECT_THAT(e.what(), HasSubstr("HTTP Error 500"));
  }
  {
    // A server that never answers, behind an nginx of its own (the shared
    // scripted server serves one connection at a time).
    test_http::ScriptServer staller([](const std::string&) { return test_http::Reply{"", true}; });
    fs::create_directories(work.path() + "/stall");
    test_http::Nginx n2(work.path() + "/stall", work.path() + "/stall",
                        "    location /tsr { proxy_pass http://127.0.0.1:" + std::to_string(staller.port()) +
                            "; proxy_read_timeout " +
                            std::to_string(std::chrono::duration_cast<std::chrono::seconds>(base::scaled(std::chrono::seconds(3))).count()) +
                            "s; }\n",
                        dir_->path() + "/srv.pem", dir_->path() + "/srv.key");
    TsaSettings quick = settings();
    quick.url = n2.url("/tsr");
    // The client's limit of 1.5 s lies under the proxy's 3 s, both scaled alike. The other way
    // round nginx would answer with an error status, and the test would not see a time-out.
    quick.timeout = base::scaled(std::chrono::milliseconds(1500));  // before nginx's own time-out
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_THROW(rfc3161_timestamp(hash, out, quick), base::TimeoutError);
    // Loose on purpose: it shows that the limit took effect without depending on exact timing.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, base::scaled(std::chrono::seconds(10)));
    EXPECT_FALSE(fs::exists(out));
  }
  mode_ = "openssl";
  // Still 64 characters, so the length is right and the refusal comes from the digits.
  EXPECT_THROW(rfc3161_timestamp("zz" + hash.substr(2), out, settings()), base::ValueError);
  // Here the digits are good but only 62 are left, 31 bytes, so the text converts and _build_tsq
  // refuses the length.
  EXPECT_THROW(rfc3161_timestamp(hash.substr(2), out, settings()), base::ValueError);
  TsaSettings plain = settings();
  // Points straight at the scripted server, which could answer; the refusal is due to the scheme
  // alone.
  plain.url = "http://127.0.0.1:" + std::to_string(server_->port()) + "/tsr";
  EXPECT_THROW(rfc3161_timestamp(hash, out, plain), base::ValueError);
  EXPECT_FALSE(fs::exists(out));
  // Noted after the requests above, so that the run below can be shown to add none.
  const size_t asked = server_->requests().size();

  // A certificate from a CA we do not trust: the program reports it and the
  // verdict alone decides the status.
  base::ProcessOptions o;
  o.workdir = work.path();
  // Trusts only the unrelated CA, so the TLS handshake fails before any request is sent.
  o.env = env("other.pem");
  base::ProcessResult r = run_attest({table(), "--timestamp"}, o);
  // The empty table is verified, so the status stays 0 although the time stamp failed.
  EXPECT_EQ(r.returncode(), 0) << text(r.err);
  std::vector<std::string> lines = lines_of(text(r.out));
  ASSERT_FALSE(lines.empty());
  EXPECT_THAT(lines.back(), ::testing::StartsWith("timestamp FAILED (OSError: "));
  EXPECT_THAT(lines.back(), EndsWith(") -- attestation itself unaffected"));
  EXPECT_FALSE(fs::exists(work.path() + "/attestation.tsr"));
  EXPECT_EQ(server_->requests().size(), asked) << "nothing reached the authority past a refused certificate";

  // A failed attestation is stamped all the same and still ends with 1.
  const std::string t = table();
  // The recorded segment does not exist, so the contents layer fails. There is no events member
  // either, yet attest still gets as far as a root hash that can be stamped.
  base::write_file(t + "/_manifest.json",
                   "{\"segments\": [{\"id\": 0, \"file\": \"seg_000000.kz9\", \"rows\": 1, \"sha256\": \"00\"}]}");
  o.env = env();
  r = run_attest({t, "--timestamp"}, o);
  EXPECT_EQ(r.returncode(), 1);
  // Shows that the token was fetched after the failed verdict, and that a good token does not lift
  // the exit status back to 0.
  EXPECT_THAT(text(r.out), HasSubstr("digest embedded + granted: True)"));
}

}  // namespace
}  // namespace kz9_attest
