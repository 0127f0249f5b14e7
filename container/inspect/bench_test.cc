// The comparison compressors against the command-line tools on the same
// input, and the report's exact form.
#include "container/inspect/bench.h"

#include <gtest/gtest.h>

#include <string>

#include "container/test_support.h"
#include "core/files.h"

namespace {

using kz9_test::have_program;
using kz9_test::shell;

// Text with structure plus a little noise, so every compressor has work.
base::Bytes sample_input() {
  base::Bytes s;
  const base::Bytes noise = kz9_test::noise(4096);
  // Fields repeat with periods of 50, 7 and 11 lines, while the noise offset moves on by one each
  // line. i stays below 2,000, so each three-byte slice lies inside the 4,096 bytes of noise.
  for (int i = 0; i < 2000; ++i)
    s += "2026-12-14T06:" + std::to_string(10 + i % 50) + " host" + std::to_string(i % 7) + " sshd[" +
         std::to_string(1000 + i * 13) + "]: Accepted key for user" + std::to_string(i % 11) + " " +
         noise.substr(static_cast<size_t>(i) % 4000, 3) + "\n";
  return s;
}

// Only lengths are compared, not bytes. gzip has no row here; its member is checked by decoding it
// in the next test.
TEST(BenchCompressors, SizesEqualTheToolsOnTheSameInput) {
  base::TempDir dir;
  const base::Bytes input = sample_input();
  const std::string in = dir.path() + "/in.txt";
  base::write_file(in, input);
  struct Case {
    const char* tool;     // program that must be installed
    const char* command;  // writes the compressed input on standard output
    base::Bytes (*ours)(base::BytesView);
  };
  const Case cases[] = {
      {"bzip2", "bzip2 -9 -c", kz9::bzip2_9},
      {"xz", "xz -9 -T1 -c", [](base::BytesView d) { return kz9::xz_tool(d, 9); }},
      {"zstd", "zstd -19 --no-check -q -c", kz9::zstd19},
      {"brotli", "brotli -q 11 -w 22 -c", kz9::brotli11},
  };
  for (const auto& c : cases) {
    if (!have_program(c.tool)) {
      // A missing tool fails the test rather than skipping the case, and the remaining tools are
      // still tried.
      ADD_FAILURE() << c.tool << " is not installed";
      continue;
    }
    // The tool gets a named file rather than a pipe, so it can know the input's size in advance,
    // as zstd19 and brotli11 tell their encoders.
    const auto r = shell(std::string(c.command) + " '" + in + "'");
    ASSERT_EQ(r.status, 0) << c.command;
    EXPECT_EQ(c.ours(input).size(), r.out.size()) << c.command;
  }
}

TEST(BenchCompressors, GzipMemberDecodesWithGzip) {
  base::TempDir dir;
  for (const base::Bytes& input : {sample_input(), base::Bytes(), kz9_test::noise(70000)}) {
    const base::Bytes gz = kz9::gzip9(input);
    // A gzip member has a 10-byte header and an 8-byte trailer, so even the empty input needs at
    // least 18 bytes. The assertion also keeps the header reads below in range.
    ASSERT_GE(gz.size(), 18u);
    EXPECT_EQ(gz.substr(0, 3), base::Bytes("\x1f\x8b\x08", 3));
    EXPECT_EQ(gz[3], 0) << "no optional header fields";
    base::write_file(dir.path() + "/x.gz", gz);
    const auto r = shell("gzip -dc '" + dir.path() + "/x.gz'");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, input);
  }
}

TEST(BenchReport, WorkedExampleAndRanking) {
  // Equal sizes keep list order with the KZ-9 row first.
  const auto ranked = kz9::rank_rows(45678, {{"gzip -9", 123456},
                                             {"bzip2 -9", 45678},
                                             {"xz/lzma -9", 40000},
                                             {"zstd -19", 45678},
                                             {"brotli q11", 1234567890123}});
  // The limit of 1000 gains its comma and the path loses its folder. The brotli size takes 17
  // characters in a column of 14: wide values push the rest of the line right and are not cut.
  const std::string got = kz9::bench_report("ssh", "logs/auth.log", 1000, 1000000, ranked);
  const std::string want =
      "\n=== KZ-9 bench: ssh / auth.log (1,000 lines) ===\n"
      "original: 1,000,000 bytes   |   KZ-9 lossless verified: True\n"
      "method                               size    ratio   vs KZ-9\n"
      "--------------------------------------------------------------\n"
      "xz/lzma -9                         40,000    4.00%     0.88x\n"
      "KZ-9 (structure-aware)             45,678    4.57%        --\n"
      "bzip2 -9                           45,678    4.57%     1.00x\n"
      "zstd -19                           45,678    4.57%     1.00x\n"
      "gzip -9                           123,456   12.35%     2.70x\n"
      "brotli q11                 1,234,567,890,123 123456789.01% 27027625.77x\n";
  EXPECT_EQ(got, want);
  EXPECT_NE(kz9::bench_report("ssh", "a", std::nullopt, 5, ranked).find("(full) ===\n"), std::string::npos);
  // A limit of 0 is still a limit, so it must not read as full.
  EXPECT_NE(kz9::bench_report("ssh", "a", 0, 5, ranked).find("(0 lines) ===\n"), std::string::npos);
}

}  // namespace
