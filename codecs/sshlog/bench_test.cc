/*
 * Checks the benchmark at two levels: the text that run() and print_mismatch() write into a string
 * stream, and the exit status of the built program. The layout tests split the report into lines
 * and address them by index, so a line added to or removed from the report shifts the later
 * checks. Input logs are written to temporary directories, and the shipped template CSV is read
 * from the source tree.
 */
#include "codecs/sshlog/bench.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <sstream>

#include "core/files.h"
#include "core/testing/test_util.h"
#include "core/text.h"

namespace sshlog_codec {
namespace {

const std::string kShippedTemplates = std::string(KZ9_SOURCE_DIR) + "/codecs/sshlog/templates/sshd_templates.csv";

// getline drops the line feeds and gives no extra entry after the last one, so a report ending in
// a line feed counts just its printed lines.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

TEST(SshBench, ReportLayout) {
  base::TempDir dir;
  const std::string p = dir.path() + "/auth.log";
  std::string data;
  // Seconds run from 10 to 59, which keeps them at two digits. These 200 lines should all match a
  // shipped template, and the free-text line after them has no syslog prefix and is kept verbatim.
  for (int i = 0; i < 200; ++i)
    data += "Dec 10 06:55:" + std::to_string(10 + i % 50) + " LabSZ sshd[" + std::to_string(24200 + i) +
            "]: Failed password for root from 10.0.0." + std::to_string(i % 7) + " port " + std::to_string(4000 + i) +
            " ssh2\n";
  data += "not a syslog line\n";
  base::write_file(p, data);

  std::ostringstream out;
  BenchResult r = run(p, kShippedTemplates, 6, out);
  EXPECT_TRUE(r.lossless);
  const auto l = lines_of(out.str());
  // Six lines come before the stream rows, twelve rows follow at 6 to 17, and six lines end the
  // report. Blank lines count too.
  ASSERT_EQ(l.size(), 24u) << out.str();
  EXPECT_EQ(l[0], "");
  EXPECT_EQ(l[1], "=== Lossless SSH: auth.log ===");
  EXPECT_EQ(l[2], "Original:            " + base::grouped_field(static_cast<int64_t>(data.size()), 12) + " bytes");
  EXPECT_EQ(l[3], "Lines: 201 | templated: 200 | structured-raw: 0 | verbatim: 1");
  EXPECT_EQ(l[5], "Per-stream (raw -> lzma):");
  EXPECT_EQ(l[6].substr(0, 17), "  meta           ");
  EXPECT_EQ(l[17].substr(0, 17), "  verbatim       ");
  // The width is an indent of 2, a name of 14, a space, 12 digits or padding, the 4-byte arrow and
  // 10 more: 43.
  for (int i = 6; i < 18; ++i) EXPECT_EQ(l[i].size(), 43u) << l[i];
  EXPECT_EQ(l[19], "KZ-9 lossless:       " + base::grouped_field(static_cast<int64_t>(r.blob_size), 12) + " bytes  (" +
                       base::fixed(100.0 * r.blob_size / data.size(), 2) + "% of original)");
  EXPECT_EQ(l[20].substr(0, 22), "plain LZMA (preset6): ");
  EXPECT_EQ(l[21].substr(0, 8), "Winner: ");
  EXPECT_EQ(l[23], "LOSSLESS (byte-for-byte): True");
}

TEST(SshBench, EmptyInputReportsWithoutPercentages) {
  base::TempDir dir;
  const std::string p = dir.path() + "/empty.log";
  base::write_file(p, "");
  std::ostringstream out;
  BenchResult r = run(p, "", 9, out);
  EXPECT_TRUE(r.lossless);
  const auto l = lines_of(out.str());
  // Only the percentages drop out for an empty input. The twelve stream rows are still printed, so
  // the line count and the indexes match the full report.
  ASSERT_EQ(l.size(), 24u) << out.str();
  EXPECT_EQ(l[19], "KZ-9 lossless:       " + base::grouped_field(static_cast<int64_t>(r.blob_size), 12) + " bytes");
  EXPECT_EQ(l[20], "plain LZMA (preset9): " + base::grouped_field(static_cast<int64_t>(r.lzma_size), 12) + " bytes");
  EXPECT_NE(out.str().find("LOSSLESS (byte-for-byte): True"), std::string::npos);
}

TEST(SshBench, MismatchLines) {
  const std::string orig = "0123456789abcdef";
  std::string changed = orig;
  // Just 11 bytes remain from index 5, so the 40-byte windows stop at the end of the strings.
  changed[5] = 'X';
  std::ostringstream a, b;
  print_mismatch(orig, changed, a);
  EXPECT_EQ(a.str(), "  first diff at byte 5: orig=b'56789abcdef' dec=b'X6789abcdef'\n  len original=16 decoded=16\n");
  print_mismatch(orig, orig.substr(0, 15), b);
  EXPECT_EQ(b.str(), "  len original=16 decoded=15\n");
}

TEST(SshBench, ProgramExitStatus) {
  base::TempDir dir;
  const std::string bin = std::string(KZ9_BENCH_BIN_DIR) + "/sshlog_codec_bench";
  const std::string log = dir.path() + "/a.log";
  base::write_file(log, "Dec 10 06:55:46 h sshd[1]: Server listening on 0.0.0.0 port 22.\n");
  auto status = [&](const std::string& args) {
    return base::run_status(bin + " " + args + " >/dev/null 2>&1");
  };
  EXPECT_EQ(status(log + " " + kShippedTemplates + " 1"), 0);
  EXPECT_NE(status(dir.path() + "/missing.log '' 1"), 0);
  EXPECT_NE(status(log + " '' notanumber"), 0);
  // Here 10 parses as an integer, so the failure comes later, from the xz encoder refusing the
  // preset.
  EXPECT_NE(status(log + " '' 10"), 0);
}

}  // namespace
}  // namespace sshlog_codec
