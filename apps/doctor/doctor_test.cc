// Savings scan: sample cuts, the walk, the table and summary lines, the gate
// refusal, the report page and the program's exit statuses. The real
// pipeline measures every file except where a refusing test codec is named.
#include "apps/doctor/doctor.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "container/pipeline_test_codecs.h"
#include "core/errors.h"
#include "core/files.h"
#include "core/process.h"

namespace kz9_doctor {
namespace {

namespace fs = std::filesystem;

// Opens in binary mode, so the line feeds and raw bytes the tests count reach the disk unchanged.
// An existing file is truncated, which lets one path serve several cases. The stream is a
// temporary that closes at the end of its statement, so the data can be read as soon as this
// returns.
void put(const std::string& path, const std::string& data) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << data;
}

std::string slurp(const std::string& path) { return base::read_file(path); }

// The scanned tree is a subfolder of the temporary directory, not the directory itself. Reports,
// TMPDIR folders and link targets can then sit beside `root_` without the walk counting them.
class DoctorTest : public ::testing::Test {
 protected:
  void SetUp() override { root_ = dir_.path() + "/root"; fs::create_directories(root_); }
  base::TempDir dir_{"doctor_test"};
  std::string root_;
};

TEST(SampleTest, CutsAfterTheLastLineFeedOnlyWhenTheFileIsLonger) {
  base::TempDir d("doctor_sample");
  struct Case {
    std::string data;
    int64_t ask;
    std::string want;
  } cases[] = {
      {"abc\ndef", 100, "abc\ndef"},        // shorter than the sample: whole, no cut
      {"ab\ncd\nef\ngh", 8, "ab\ncd\n"},    // cut after the last LF within 8 bytes
      {"\nabcdefgh", 5, "\nabcd"},          // the only LF at position 0: no cut
      {"abcdefghij", 4, "abcd"},            // no LF at all
      {"ab\ncd", 0, ""},                    // sample 0
      {"ab\ncd\nef", -1, "ab\ncd\nef"},     // negative: the whole file
      {"a\r\nbcdef", 6, "a\r\n"},           // only 0x0A counts; CR stays with its line
      {"ab\ncd", INT64_MAX, "ab\ncd"},      // a huge count reserves nothing up front
  };
  // Each case rewrites the same file. For "ab\ncd\nef\ngh" with 8 asked, the head is "ab\ncd\nef",
  // its last line feed is at index 5, and 6 bytes remain. The size returned is that of the whole
  // file, 11, whatever the cut.
  for (const Case& c : cases) {
    std::string p = d.path() + "/f";
    put(p, c.data);
    auto [s, size] = _sample(p, c.ask);
    EXPECT_EQ(s, c.want) << c.data;
    EXPECT_EQ(size, static_cast<int64_t>(c.data.size()));
  }
  EXPECT_THROW(_sample(d.path() + "/missing", 10), base::FileNotFoundError);
  // A file longer than the first read buffer still comes whole.
  std::string big(3 << 20, 'x');
  // The 3 MiB hold no line feed, so the cut cannot shorten the sample and a length mismatch can
  // only come from reading.
  put(d.path() + "/big", big);
  EXPECT_EQ(_sample(d.path() + "/big", -1).first.size(), big.size());
  // The extra 5 bytes make the limit fall just past a 2 MiB boundary, at 2,097,157 bytes, so
  // rounding to whole blocks would show.
  EXPECT_EQ(_sample(d.path() + "/big", (2 << 20) + 5).first.size(), (2u << 20) + 5);
}

// Directory iteration has no defined order, so callers use the result only to test for emptiness.
std::vector<std::string> temp_entries(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename());
  return names;
}

// Each log line is 60 bytes, so the file is 240,000 bytes. That is below the 1 MiB sample, which
// is why the sample is expected to equal the whole size.
TEST_F(DoctorTest, MeasuresLogsThroughTheRealPipelineAndCleansUp) {
  std::string log;
  for (int i = 0; i < 4000; ++i)
    log += "2024-01-0" + std::to_string(i % 9 + 1) + " 12:00:0" + std::to_string(i % 10) + " INFO worker " +
           std::to_string(i % 7) + " handled request id=" + std::to_string(100000 + i) + "\n";
  put(root_ + "/app.log", log);
  std::string tmp = dir_.path() + "/tmp";
  fs::create_directories(tmp);
  // Points temporary files at a folder that starts empty, so anything a measurement leaves behind
  // shows up in `temp_entries`. The variable affects the whole process and the folder goes away
  // with the fixture, so it has to be unset before later tests run.
  setenv("TMPDIR", tmp.c_str(), 1);
  Record r = measure(root_ + "/app.log", 1);
  EXPECT_EQ(r.file, root_ + "/app.log");
  EXPECT_EQ(r.size, static_cast<int64_t>(log.size()));
  // Comparing an optional with a value is also false when the optional is empty, so this checks
  // presence and amount together.
  EXPECT_EQ(r.sample, r.size);
  // Must stay an ASSERT: the lines below dereference these optionals, which is undefined when they
  // are empty.
  ASSERT_TRUE(r.out && r.ratio && r.codec && r.raw_fallback);
  EXPECT_FALSE(r.failed());
  EXPECT_DOUBLE_EQ(*r.ratio, static_cast<double>(*r.sample) / static_cast<double>(*r.out));
  EXPECT_GT(*r.ratio, 5.0);
  EXPECT_TRUE(temp_entries(tmp).empty());

  // Sample 0 of a non-empty file: the pipeline still runs; the ratio is
  // sample / out = 0.
  Record z = measure(root_ + "/app.log", 0);
  // With 0 bytes sampled the ratio is 0 / out, which is 0.0. Both fields must still be present,
  // because this counts as a measurement and not as a failure.
  EXPECT_EQ(z.sample, 0);
  EXPECT_EQ(z.ratio, 0.0);
  EXPECT_TRUE(temp_entries(tmp).empty());
  unsetenv("TMPDIR");
}

// Checks the other outcome of a measurement: when the gate refuses, the caller gets a record
// instead of an exception, and the temporary files are still removed.
TEST_F(DoctorTest, GateRefusalIsAFailedRecordAndLeavesNoTemporaryFile) {
  put(root_ + "/a.log", "hello world\nsecond line\n");
  std::string tmp = dir_.path() + "/tmp";
  fs::create_directories(tmp);
  setenv("TMPDIR", tmp.c_str(), 1);
  using namespace kz9::testing_codecs;
  // Only the codec is replaced; the sampling and the gate are the real ones. A decode that does
  // not give back the input is what makes the gate refuse.
  auto refusing = factory({Shape::kIdentity, /*corrupt_decode=*/true});
  // The refusal notice goes to standard output, not into the record, so it has to be captured to
  // be checked.
  testing::internal::CaptureStdout();
  Record r = measure_with(refusing, root_ + "/a.log", 8);
  std::string printed = testing::internal::GetCapturedStdout();
  unsetenv("TMPDIR");
  // The optionals not set here stay empty, so the comparison below also proves that a failed
  // record carries no sample, out, ratio, codec or raw_fallback. The size is still filled in: two
  // lines of 12 bytes make 24.
  Record want;
  want.file = root_ + "/a.log";
  want.size = 24;
  want.error = "did not verify (gate refused)";
  EXPECT_EQ(r, want);
  EXPECT_NE(printed.find("REFUSING TO TRUST THIS OUTPUT"), std::string::npos);
  EXPECT_TRUE(temp_entries(tmp).empty());
}

// "B.csv" comes before "a.csv" because upper-case letters have lower code points (0x42 against
// 0x61). Caps of 0 and -3 still give one file, since the limit is tested after an entry is taken.
// A cap of 3 stops inside "sub", leaving out "d.txt".
TEST_F(DoctorTest, WalkOrdersCapsAndSkipsByTheRules) {
  put(root_ + "/B.csv", "x\n");
  put(root_ + "/a.csv", "y\n");
  put(root_ + "/sub/c.txt", "z\n");
  put(root_ + "/sub/d.txt", "w\n");
  struct Case {
    int64_t cap;
    std::vector<std::string> want;
  } cases[] = {
      {1, {"B.csv"}},
      {0, {"B.csv"}},
      {-3, {"B.csv"}},
      {2, {"B.csv", "a.csv"}},
      {3, {"B.csv", "a.csv", "sub/c.txt"}},
  };
  for (const Case& c : cases) {
    std::vector<std::string> want;
    for (const auto& n : c.want) want.push_back(root_ + "/" + n);
    EXPECT_EQ(_candidates(root_, c.cap), want) << c.cap;
  }
}

// "DATA.GZ" shows that extensions are compared in lower case, and "notes.gz.txt" that only the
// last one counts. ".gz" and "..gz" are kept: leading dots belong to the name, so these files have
// no extension.
TEST_F(DoctorTest, WalkSkipsArchivesEmptyFilesAndSpecialEntries) {
  put(root_ + "/DATA.GZ", "x");
  put(root_ + "/archive.tar.gz", "x");
  put(root_ + "/notes.gz.txt", "x");
  put(root_ + "/.gz", "x");
  put(root_ + "/..gz", "x");
  put(root_ + "/empty.log", "");
  put(root_ + "/target.log", "data\n");
  // An ASSERT, because without the pipe the test would pass without checking that special files
  // are skipped.
  ASSERT_EQ(mkfifo((root_ + "/pipe").c_str(), 0600), 0);
  fs::create_symlink(root_ + "/target.log", root_ + "/good_link");
  fs::create_symlink(root_ + "/nowhere", root_ + "/broken_link");
  put(dir_.path() + "/outside/inner.log", "inner\n");
  fs::create_symlink(dir_.path() + "/outside", root_ + "/dir_link");
  // An undecodable byte sorts as U+DC00+byte: before U+E000, unlike in
  // raw byte order.
  put(root_ + "/x\xee\x80\x80.log", "private use\n");
  put(root_ + "/x\xff.log", "bytes\n");
  // A writer's temporary folder holds no file of the user's; a folder
  // that only looks like one is walked.
  put(root_ + "/.kz9tmp-7-abcdefghij12/x.part", "partial\n");
  put(root_ + "/.kz9tmp-7-abc/kept.log", "kept\n");
  // The order matters as much as the membership. "..gz" precedes ".gz" because '.' is lower than
  // 'g', and "kept.log" is last because a directory's own files come before its subdirectories,
  // even though the folder's name starts with a dot.
  std::vector<std::string> want;
  for (const char* n : {"..gz", ".gz", "good_link", "notes.gz.txt", "target.log", "x\xff.log", "x\xee\x80\x80.log",
                        ".kz9tmp-7-abc/kept.log"})
    want.push_back(root_ + "/" + n);
  // The cap of 100 is far above the eight expected entries, so a missing file can only be the
  // result of a skip rule.
  EXPECT_EQ(_candidates(root_, 100), want);
  // Missing roots and regular files give nothing.
  EXPECT_TRUE(_candidates(root_ + "/missing", 10).empty());
  EXPECT_TRUE(_candidates(root_ + "/target.log", 10).empty());
}

TEST_F(DoctorTest, UnlistableDirectoryContributesNothing) {
  // Permission bits do not stop root from listing a directory, so the expected result would not
  // hold there.
  if (geteuid() == 0) GTEST_SKIP() << "root can list a mode-000 directory";
  put(root_ + "/locked/x.log", "x\n");
  put(root_ + "/y.log", "y\n");
  fs::permissions(root_ + "/locked", fs::perms::none);
  auto got = _candidates(root_, 10);
  // Access is restored before the check, so the temporary directory can be deleted whether or not
  // the check passes.
  fs::permissions(root_ + "/locked", fs::perms::owner_all);
  EXPECT_EQ(got, std::vector<std::string>{root_ + "/y.log"});
}

// `out` is fixed at 1 and does not agree with `ratio`. This suits tests of the totals, table and
// page, which work from the ratio, but such a record must not be used where sample / out is
// checked.
Record measured(const std::string& file, int64_t size, int64_t sample, double ratio, const std::string& codec,
                bool raw) {
  Record r;
  r.file = file;
  r.size = size;
  r.sample = sample;
  r.out = 1;
  r.ratio = ratio;
  r.codec = codec;
  r.raw_fallback = raw;
  return r;
}

Record failed(const std::string& file, int64_t size, const std::string& error) {
  Record r;
  r.file = file;
  r.size = size;
  r.error = error;
  return r;
}

// The header is 50 + 10 + 9 + 12 columns, three single spaces and a 6-character note heading: 90
// in all. Widths are minimums for the numbers and codec, so "100,000,000" and "qcolumnar_long"
// push the rest of the row right, while a file name is cut at 50.
TEST(TableTest, HeaderAndRowsHaveTheirExactForms) {
  std::string h = header_line();
  EXPECT_EQ(h.size(), 90u);
  EXPECT_EQ(h, "file" + std::string(46, ' ') + " " + "      size" + " " + "    codec" + " " + "sample ratio" + "  note");
  struct Case {
    Record r;
    std::string want;
  } cases[] = {
      {measured("d/logs/app.log", 1234567, 8, 12.3456, "log", false),
       "logs/app.log" + std::string(38, ' ') + "  1,234,567       log       12.35x  measured"},
      {measured("d/x.csv", 100000000, 8, 2.0, "qcolumnar_long", true),
       "x.csv" + std::string(45, ' ') + " 100,000,000 qcolumnar_long        2.00x  ties xz -- no structural win"},
      {failed("d/" + std::string(60, 'n'), 5, "did not verify (gate refused)"),
       std::string(50, 'n') + "          5         -            -  did not verify (gate refused)"},
      // Undecodable bytes show as \xNN; the cut counts code points and never
      // splits a UTF-8 sequence.
      {failed("d/bad\xff", 1, "FileNotFoundError"),
       "bad\\xff" + std::string(43, ' ') + "          1         -            -  FileNotFoundError"},
      {failed("d/" + std::string(49, 'a') + "\xc3\xa9\xc3\xa9", 1, "E"),
       std::string(49, 'a') + "\xc3\xa9" + "          1         -            -  E"},
  };
  // The root "d" is removed from the front of each path. In the last case 49 letters and two
  // accented ones make 51 code points, so one accented letter is dropped whole.
  for (const Case& c : cases) EXPECT_EQ(table_row("d", c.r), c.want);
}

TEST(TableTest, SummaryLinesAndTotals) {
  // Covers the three ways a row enters the projection. 4,000,000,000 at ratio 4.0 adds
  // 1,000,000,000; the failed file adds its full 1,000,000,000; and the ratio of 0.0 adds the full
  // 500 bytes instead of dividing by zero. Together they make 2,000,000,500.
  std::vector<Record> rows = {measured("d/a", 4000000000, 8, 4.0, "log", false), failed("d/b", 1000000000, "E"),
                              measured("d/c", 500, 8, 0.0, "log", false)};
  Totals t = totals(rows, 0.023);
  EXPECT_EQ(t.total, 5000000500);
  EXPECT_DOUBLE_EQ(t.est_after, 2000000500.0);
  EXPECT_DOUBLE_EQ(t.yearly, (5000000500.0 - 2000000500.0) / 1e9 * 0.023 * 12);
  // The 2.5 seconds print as "2s" because ties round to the even digit. The saving is 3 GB * 0.023
  // * 12 = 0.828 dollars, shown as ~$1. A GB here is 10^9 bytes, not 2^30.
  EXPECT_EQ(summary_lines(3, t, 2.5, 8, 0.023),
            "scanned 3 file(s), 5.000 GB in 2s (sample=8 MB/file -- ratios measured, totals extrapolated)\n"
            "projected after KZ-9: 2.000 GB  -> ~$1/yr storage at $0.023/GB-mo (assumption)\n");
  // A projection above the total saves nothing: ~$0.
  Totals grow = totals({measured("d/a", 1000, 8, 0.5, "log", false)}, 0.023);
  // 1000 bytes at ratio 0.5 project to 2000, a saving of -1000 bytes, which is clamped to zero
  // instead of being shown as a negative amount.
  EXPECT_EQ(grow.yearly, 0.0);
  EXPECT_NE(summary_lines(1, grow, 0, 1, 1.0).find("0.000 GB  -> ~$0/yr storage at $1.0/GB-mo"), std::string::npos);
  // Dollars: ties to even, grouping from the text, no 64-bit overflow.
  EXPECT_EQ(dollars(12345.6), "12,346");
  EXPECT_EQ(dollars(2.5), "2");
  EXPECT_EQ(dollars(0), "0");
  // 10^20 is beyond the range of a 64-bit integer, so the digits have to come from formatting the
  // double and not from a cast.
  EXPECT_EQ(dollars(1e20), "100,000,000,000,000,000,000");
  EXPECT_EQ(dollars(INFINITY), "inf");
  EXPECT_EQ(dollars(NAN), "nan");
}

TEST(ReportTest, ExactPageForASmallListOfRecords) {
  // One row for each provenance text: measured, tie with xz, and failed. The failed file's name
  // holds all five characters that need escaping in HTML: < > & ' and ".
  std::vector<Record> rows = {measured("data/logs/a.log", 1048576, 8, 3.4666, "log", false),
                              measured("data/b.csv", 5, 8, 1.0, "columnar", true),
                              failed("data/<img src=x>&'\".log", 7, "KZ9Error")};
  // The totals are printed as passed, not recomputed from the rows; 12345.6 does not follow from
  // the other arguments and still appears as $12,346. The root's trailing slash is dropped from
  // both the heading and the row names.
  std::string page = render_html("data/", rows, 1048588, 302480.5, 12345.6, 0.023, 8);
  EXPECT_EQ(page,
            "<!DOCTYPE html><html><head><meta charset=\"utf-8\"><title>KZ-9 savings scan</title>\n"
            "<style>body{font:14px/1.5 system-ui,sans-serif;max-width:900px;margin:2rem auto;color:#1b2733}\n"
            "table{border-collapse:collapse;width:100%;font-size:13px}td,th{border:1px solid #d4dde5;padding:.3rem "
            ".5rem;text-align:left}\n"
            ".tot{background:#f2f7fb;border:1px solid #d4dde5;border-radius:8px;padding:1rem;margin:1rem "
            "0}</style></head><body>\n"
            "<h1>KZ-9 savings scan \u2014 data</h1>\n"
            "<p>Every ratio below was <b>measured</b>: the first 8 MB of each file was compressed\n"
            "through KZ-9's verified pipeline (byte-exact gate). File-level totals are\n"
            "<b>extrapolated</b> from the measured sample ratio. Files where KZ-9 only ties xz are shown, not "
            "hidden.</p>\n"
            "<div class=\"tot\"><b>0.001 GB scanned</b> \u2192 projected <b>0.000 GB</b> after KZ-9\n"
            "\u2192 <b>~$12,346/yr</b> storage saved at $0.023/GB-month (<i>rate is an assumption \u2014 your bill "
            "may differ</i>)</div>\n"
            "<table><tr><th>file</th><th>bytes</th><th>codec</th><th>sample ratio</th><th>provenance</th></tr>"
            "<tr><td>logs/a.log</td><td>1,048,576</td><td>log</td><td>3.47x</td><td>measured on first 8 "
            "bytes</td></tr>"
            "<tr><td>b.csv</td><td>5</td><td>columnar</td><td>1.00x</td><td>ties xz \u2014 no structural "
            "win</td></tr>"
            "<tr><td>&lt;img src=x&gt;&amp;&#x27;&quot;.log</td><td>7</td><td>-</td><td>-</td><td>KZ9Error</td></tr>"
            "</table>\n"
            "</body></html>");
  // The provenance count is the smaller of sample and size; empty rows give
  // the bare header row; the file-system root has an empty name.
  EXPECT_NE(render_html("/", {measured("/x", 5, 8, 1.0, "log", false)}, 5, 5, 0, 0.023, 8).find(
                "<h1>KZ-9 savings scan \u2014 </h1>"),
            std::string::npos);
  // The record claims 8 sampled bytes of a 5-byte file, so the page must say 5.
  EXPECT_NE(render_html("d", {measured("d/x", 5, 8, 1.0, "log", false)}, 5, 5, 0, 0.023, 8).find(
                "measured on first 5 bytes"),
            std::string::npos);
  EXPECT_NE(render_html("d", {}, 0, 0, 0, 0.023, 8).find("<th>provenance</th></tr></table>"), std::string::npos);
}

TEST_F(DoctorTest, ReportWriteFailureLeavesTheOldPageAndAMissingKeyWritesNothing) {
  std::string path = dir_.path() + "/r.html";
  put(path, "old");
  Record broken = measured("d/x", 5, 8, 1.0, "log", false);
  // Makes a record that is neither failed nor complete. Rendering it throws KeyError, and the old
  // page must survive that.
  broken.codec.reset();
  EXPECT_THROW(_write_html(path, "d", {broken}, 5, 5, 0, 0.023, 8), base::KeyError);
  EXPECT_EQ(slurp(path), "old");
  _write_html(path, "d", {}, 0, 0, 0, 0.023, 8);
  // Searching backwards from position 0 can only match at the start, so this is a test that the
  // page begins with the doctype. It also shows that a successful write replaces the old content.
  EXPECT_EQ(slurp(path).rfind("<!DOCTYPE html>", 0), 0u);
  // A missing parent folder is an error; the writer does not create it.
  EXPECT_THROW(_write_html(dir_.path() + "/no/such/dir/r.html", "d", {}, 0, 0, 0, 0.023, 8), base::OSError);
}

TEST_F(DoctorTest, ScanPrintsTheTableAndWritesTheReport) {
  std::string csv = "id,name,amount\n";
  for (int i = 0; i < 3000; ++i) csv += std::to_string(i) + ",name" + std::to_string(i % 13) + "," + std::to_string(i * 7 % 1000) + "\n";
  put(root_ + "/t.csv", csv);
  // Lies in the same folder as the CSV, so the single expected row also shows that skipped files
  // do not reach the table.
  put(root_ + "/skip.gz", "zz");
  std::string report = dir_.path() + "/r.html";
  testing::internal::CaptureStdout();
  auto rows = scan(root_, 1, 200, 0.023, report);
  std::string out = testing::internal::GetCapturedStdout();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_FALSE(rows[0].failed());
  // 91 is the 90-character header plus its line feed.
  EXPECT_EQ(out.substr(0, 91), header_line() + "\n");
  EXPECT_NE(out.find("\nt.csv "), std::string::npos);
  EXPECT_NE(out.find("\n\nscanned 1 file(s), 0.000 GB in "), std::string::npos);
  EXPECT_NE(out.find("report written: " + report + "\n"), std::string::npos);
  EXPECT_NE(slurp(report).find("<tr><td>t.csv</td>"), std::string::npos);

  // Empty directory and empty report path: no rows, no report.
  std::string empty = dir_.path() + "/empty";
  fs::create_directories(empty);
  testing::internal::CaptureStdout();
  // The optional holds a value here, but an empty one, which must act like no report at all and
  // not like a path to open.
  EXPECT_TRUE(scan(empty, 8, 200, 0.023, std::string()).empty());
  out = testing::internal::GetCapturedStdout();
  // Starts right after the 90-character header. With no rows, the header's own line feed is
  // followed directly by the one that opens the blank line before the summary.
  EXPECT_EQ(out.substr(90, 40), "\n\nscanned 0 file(s), 0.000 GB in 0s (sam");
  EXPECT_NE(out.find("projected after KZ-9: 0.000 GB  -> ~$0/yr"), std::string::npos);
  EXPECT_EQ(out.find("report written"), std::string::npos);
}

// The walk lists every file before the first is measured, so a file can vanish in between. The
// scan turns that error into a row and carries on, whereas `measure` lets it reach its caller.
TEST_F(DoctorTest, FileVanishingBeforeItsTurnBecomesAFailedRow) {
  put(root_ + "/a.log", "first file\nline\n");
  put(root_ + "/b.log", "second file, removed while the first is measured\n");
  // The codec factory runs while a.log is measured: b.log disappears then,
  // as under log rotation.
  kz9::CodecFactory real = kz9::registry_codec_factory();
  std::string victim = root_ + "/b.log";
  // The wrapper passes on to the real codecs, so a.log is still measured normally. It may run more
  // than once; later removals find nothing and their result is ignored. It holds `victim` and
  // `real` by reference, so both must outlive the scan.
  kz9::CodecFactory rotating = [&](const std::string& domain, const kz9::MakeCodecOptions& o) {
    std::remove(victim.c_str());
    return real(domain, o);
  };
  testing::internal::CaptureStdout();
  auto rows = scan_with(rotating, root_, 1, 10, 0.023, std::nullopt);
  std::string out = testing::internal::GetCapturedStdout();
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_FALSE(rows[0].failed());
  // The length of b.log as written above. By its turn the file is gone, so the row can only show
  // the size seen by the walk.
  const int64_t walked = 49;
  EXPECT_EQ(rows[1], failed(victim, walked, "FileNotFoundError"));
  EXPECT_NE(out.find("\nb.log" + std::string(45, ' ') + "         49         -            -  FileNotFoundError\n"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("scanned 2 file(s)"), std::string::npos);
  // measure alone still raises.
  EXPECT_THROW(measure(victim, 1), base::FileNotFoundError);
}

struct ProgramRun {
  int status;
  std::string out, err;
};

// Runs the built program as a separate process, so argument parsing, exit status and the split
// between the two output streams are tested as a user meets them. The program must have been built
// into KZ9_BIN_DIR first.
ProgramRun run_doctor(const std::vector<std::string>& args) {
  base::ProcessOptions o;
  o.timeout = std::chrono::minutes(5);
  base::ProcessResult r = base::run_process(std::string(KZ9_BIN_DIR) + "/kz9_doctor", args, o);
  return {r.returncode(), r.out, r.err};
}

TEST_F(DoctorTest, ProgramExitStatuses) {
  put(root_ + "/a.log", "one line\nanother line\n");
  ProgramRun ok = run_doctor({"scan", root_, "--sample-mb", "1"});
  EXPECT_EQ(ok.status, 0) << ok.err;
  EXPECT_NE(ok.out.find("scanned 1 file(s)"), std::string::npos);
  EXPECT_EQ(ok.err, "");

  // No command, no root, a fractional sample size, a rate that is not a number, and an unknown
  // command. Empty standard output shows that each is rejected before any scanning starts.
  for (const auto& args : std::vector<std::vector<std::string>>{
           {}, {"scan"}, {"scan", root_, "--sample-mb", "2.5"}, {"scan", root_, "--rate-storage", "x"}, {"other"}}) {
    ProgramRun bad = run_doctor(args);
    EXPECT_EQ(bad.status, 2) << bad.err;
    EXPECT_EQ(bad.out, "");
  }
  ProgramRun help = run_doctor({"scan", "--help"});
  EXPECT_EQ(help.status, 0);
  EXPECT_NE(help.out.find("write a self-contained HTML report here"), std::string::npos);

  // A report that cannot be written: status 1, one line naming the
  // report's path (never a temporary beside it), after the table.
  ProgramRun fail = run_doctor({"scan", root_, "--report", dir_.path() + "/no/dir/r.html"});
  EXPECT_EQ(fail.status, 1);
  EXPECT_EQ(fail.err, "error: cannot write '" + dir_.path() + "/no/dir/r.html': there is no folder '" + dir_.path() +
                          "/no/dir'\n");
  EXPECT_NE(fail.out.find("scanned 1 file(s)"), std::string::npos);
}

// The page as a browser builds it: a hostile file name stays text.
TEST_F(DoctorTest, HostileFileNameIsTextInTheBrowser) {
  const char* chromium = "/usr/bin/chromium";
  // The browser is optional on a test machine, so its absence skips the test instead of failing
  // it.
  if (access(chromium, X_OK) != 0) GTEST_SKIP() << "chromium is not installed";
  std::string name = "<img src=x onerror=alert(1)>.log";
  put(root_ + "/" + name, "one line\nanother line\n");
  std::string report = dir_.path() + "/r.html";
  ProgramRun run = run_doctor({"scan", root_, "--sample-mb", "1", "--report", report});
  ASSERT_EQ(run.status, 0) << run.err;
  base::ProcessOptions o;
  o.timeout = std::chrono::minutes(2);
  // HOME and the profile folder both point into the temporary directory, so the run does not
  // depend on the user's own browser profile and its files are deleted with the fixture.
  o.env = {{"HOME", dir_.path()}};
  base::ProcessResult dom = base::run_process(
      chromium,
      {"--headless", "--no-sandbox", "--disable-gpu", "--no-first-run", "--user-data-dir=" + dir_.path() + "/profile",
       "--dump-dom", "file://" + report},
      o);
  ASSERT_EQ(dom.returncode(), 0) << dom.err;
  // The dump is written from the parsed page, not copied from the source. Text is escaped again on
  // output, while a real element would appear as a tag, so this and the next check together show
  // that the name was parsed as text.
  EXPECT_NE(dom.out.find("<td>&lt;img src=x onerror=alert(1)&gt;.log</td>"), std::string::npos) << dom.out;
  EXPECT_EQ(dom.out.find("<img"), std::string::npos);
}

}  // namespace
}  // namespace kz9_doctor
