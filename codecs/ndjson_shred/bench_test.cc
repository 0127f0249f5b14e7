// The benchmark's report, line for line, and the program's exit statuses.
#include "codecs/ndjson_shred/bench.h"

#include <gtest/gtest.h>

#include <sstream>

#include "codecs/ndjson_derive/bench_report.h"
#include "codecs/ndjson_shred/framing.h"
#include "codecs/ndjson_shred/shred_json.h"
#include "core/files.h"
#include "core/testing/test_util.h"
#include "core/text.h"

namespace ndjson_shred_codec {
namespace {

using ndjson_derive_codec::ReportFigures;
using ndjson_derive_codec::write_bench_report;

// The same title and version that run passes, so reports built from hand-set figures carry the
// same headings.
const ndjson_derive_codec::ReportStyle kStyle{"ndjson_shred_codec (shredded)", "v2"};

// Percentage with two decimals: 1000 of 20 gives "5000.00". Callers must pass a nonzero whole.
std::string pct(uint64_t part, uint64_t whole) { return base::fixed(double(part) / double(whole) * 100.0, 2); }

// Runs the whole benchmark on a generated file, then rebuilds the report text from separate calls
// to the codec, the framing and plain xz.
TEST(ShredBench, ReportOfASmallFileIsExact) {
  base::TempDir dir;
  const std::string path = dir.path() + "/events.json";
  Bytes text;
  for (int i = 0; i < 300; ++i) text += "{\"id\":" + std::to_string(i) + ",\"t\":\"e" + std::to_string(i % 7) + "\"}\n";
  // Does not begin with '{', so the encoder stores it verbatim: 301 lines in all, 300 of them
  // structured.
  text += "not json\n";
  base::write_file(path, text);
  std::ostringstream out;
  // The limit of 1000 is above the 301 lines, so the whole file stays in scope, yet the heading
  // still names the limit that was asked for.
  BenchResult r = run(path, 6, 1000, &out);
  ASSERT_TRUE(r.lossless);

  // The figures the report must show, computed here from the parts.
  kz9::EncodeResult enc = ShredJSON().encode(path);
  // This encode has no limit but covers the same 301 lines, so its frame must match the one run
  // measured.
  auto [blob, sizes] = serialize(enc.streams, 6);
  const uint64_t plain = xz_compress(text, 6).size();
  EXPECT_EQ(r.packed_size, blob.size());
  EXPECT_EQ(r.plain_size, plain);
  std::vector<std::pair<std::string, std::pair<uint64_t, uint64_t>>> rows(sizes.begin(), sizes.end());
  // Largest compressed size first. The sort is stable, so streams of equal size keep their frame
  // order, as the report must.
  std::stable_sort(rows.begin(), rows.end(), [](const auto& a, const auto& b) { return a.second.second > b.second.second; });
  std::string expected = "\n=== ndjson_shred_codec (shredded): events.json (first 1,000 lines) ===\n";
  expected += "Original (scope):    " + base::grouped_field(int64_t(text.size()), 14) + " bytes\n";
  expected += "Lines: 301 | structured: 300 | verbatim: 1 | columns: 2 | keys: 2\n";
  expected += "\nStreams (raw -> lzma):\n";
  for (const auto& [name, sz] : rows)
    expected += "  " + base::pad_left_align(name, 14) + " " + base::grouped_field(int64_t(sz.first), 14) + " -> " +
                base::grouped_field(int64_t(sz.second), 12) + "\n";
  expected += "\nKZ-9 v2 lossless:    " + base::grouped_field(int64_t(blob.size()), 14) + " bytes  (" +
              pct(blob.size(), text.size()) + "% of original)\n";
  expected += "plain LZMA (preset6): " + base::grouped_field(int64_t(plain), 14) + " bytes  (" +
              pct(plain, text.size()) + "% of original)\n";
  // Which side wins depends on the xz library's output, so both wordings are covered. Equal sizes
  // count as a win for LZMA.
  if (blob.size() < plain) {
    expected += "Winner: KZ-9 v2 WINS by " + base::fixed((double(plain) / double(blob.size()) - 1) * 100, 1) + "%  (" +
                base::fixed(double(plain) / double(blob.size()), 2) + "x)\n";
  } else {
    expected += "Winner: LZMA WINS by " + base::fixed((double(blob.size()) / double(plain) - 1) * 100, 1) + "%\n";
  }
  expected += "\nLOSSLESS (byte-for-byte): True\n";
  EXPECT_EQ(out.str(), expected);

  // A limit cuts the scope the percentages and plain xz use.
  std::ostringstream cut;
  BenchResult rc = run(path, 6, 2, &cut);
  EXPECT_TRUE(rc.lossless);
  // The inner find gives the first line feed and the outer one the second; the substring runs
  // through that second line feed, because the cut scope keeps it.
  EXPECT_EQ(rc.plain_size, xz_compress(text.substr(0, text.find('\n', text.find('\n') + 1) + 1), 6).size());
  // Each of the first two lines is 17 characters and a line feed, so the scope is 2 * 18 = 36
  // bytes.
  EXPECT_NE(cut.str().find("(first 2 lines) ===\nOriginal (scope):                36 bytes\n"), std::string::npos)
      << cut.str();
}

// Calls the report writer directly with made-up figures, to reach cases a real run would rarely
// give: equal sizes, a name wider than its column and a failed round trip.
TEST(ShredBench, ReportLinesForTiesLongNamesAndMismatches) {
  ReportFigures f;
  f.input_path = "dir/sub/x.json";
  f.counts = "Lines: 1,234,567 | structured: 0 | verbatim: 1,234,567 | columns: 0 | keys: 0";
  // meta and a_stream_name_longer tie at 60 and must keep this order, while tape, set last, moves
  // to the top with 70.
  f.sizes.set("meta", {2, 60});
  // At 20 characters the name overruns the 14-character column; it is printed whole and pushes the
  // rest of its row to the right.
  f.sizes.set("a_stream_name_longer", {1234567, 60});
  f.sizes.set("tape", {5, 70});
  f.framed_size = 1000;
  f.lzma_size = 1000;
  f.preset = 9;
  std::ostringstream out;
  // Both texts have 20 bytes and differ in the last one, so the first difference is at offset 19.
  // The sizes of 1000 against 20 bytes give 5000.00%.
  write_bench_report(out, kStyle, f, "abcdefghij0123456789", "abcdefghij012345678X");
  EXPECT_EQ(out.str(),
            "\n=== ndjson_shred_codec (shredded): x.json (full file) ===\n"
            "Original (scope):                20 bytes\n"
            "Lines: 1,234,567 | structured: 0 | verbatim: 1,234,567 | columns: 0 | keys: 0\n"
            "\nStreams (raw -> lzma):\n"
            "  tape                        5 ->           70\n"
            "  meta                        2 ->           60\n"
            "  a_stream_name_longer      1,234,567 ->           60\n"
            "\nKZ-9 v2 lossless:             1,000 bytes  (5000.00% of original)\n"
            "plain LZMA (preset9):          1,000 bytes  (5000.00% of original)\n"
            "Winner: LZMA WINS by 0.0%\n"
            "\nLOSSLESS (byte-for-byte): False\n"
            "  first diff @ 19: b'abcdefghij0123456789' vs b'abcdefghij012345678X'\n"
            "  len original=20 decoded=20\n");

  // A decoded prefix prints only the lengths; a smaller frame wins.
  f.framed_size = 750;
  f.max_lines = 100000;
  std::ostringstream prefix;
  // "ab" matches "abc" as far as it goes, so there is no differing byte to show.
  write_bench_report(prefix, kStyle, f, "abc", "ab");
  const std::string p = prefix.str();
  EXPECT_NE(p.find("x.json (first 100,000 lines) ===\n"), std::string::npos);
  // 1000 / 750 is 1.333, which prints as 33.3% and 1.33x.
  EXPECT_NE(p.find("Winner: KZ-9 v2 WINS by 33.3%  (1.33x)\n"), std::string::npos);
  EXPECT_NE(p.find("\nLOSSLESS (byte-for-byte): False\n  len original=3 decoded=2\n"), std::string::npos) << p;
  EXPECT_EQ(p.find("first diff"), std::string::npos);
  // A larger frame loses by its share.
  f.framed_size = 1000;
  // 1000 / 800 - 1 is 0.25, so LZMA wins by 25.0%.
  f.lzma_size = 800;
  std::ostringstream lose;
  write_bench_report(lose, kStyle, f, "a", "a");
  EXPECT_NE(lose.str().find("Winner: LZMA WINS by 25.0%\n"), std::string::npos);
}

// Exit status, standard output and standard error of the program.
struct ProgramRun {
  int status;
  std::string out, err;
};
// Puts a program name in front, since bench_main reads its first argument from argv[1]. The
// pointers stay valid because args is not changed after they are taken. argv has no closing null,
// so only argc marks its end.
ProgramRun run_program(std::vector<std::string> args) {
  args.insert(args.begin(), "ndjson_shred_codec");
  std::vector<const char*> argv;
  for (const auto& a : args) argv.push_back(a.c_str());
  std::ostringstream out, err;
  int st = bench_main(static_cast<int>(argv.size()), argv.data(), out, err);
  return {st, out.str(), err.str()};
}

TEST(ShredBench, ProgramArgumentsAndExitStatus) {
  base::TempDir dir;
  const std::string ok = dir.path() + "/ok.json", empty = dir.path() + "/empty.json", bad = dir.path() + "/bad.json";
  // One structured line and one verbatim line without a final line feed, so the round trip must
  // also preserve the missing line feed.
  base::write_file(ok, "{\"a\":1}\nplain");
  base::write_file(empty, "");
  // The byte 0xff cannot occur in UTF-8. Six bytes come before it, hence position 6 in the
  // expected error.
  base::write_file(bad, "{\"a\":\"\xff\"}\n");

  ProgramRun r = run_program({ok, "1", "0"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out.rfind("\n=== ndjson_shred_codec (shredded): ok.json (full file) ===\n", 0), 0u) << r.out;
  EXPECT_NE(r.out.find("plain LZMA (preset1): "), std::string::npos);
  EXPECT_NE(r.out.find("\nLOSSLESS (byte-for-byte): True\n"), std::string::npos);

  EXPECT_EQ(run_program({ok, " 1_0 "}).status, 1);  // preset 10: refused by the xz library
  // The limit of 9 exceeds the file's two lines, and the fourth argument has no effect.
  EXPECT_NE(run_program({ok, "5", "9", "ignored"}).out.find("(first 9 lines)"), std::string::npos);
  // An empty file is a valid input: the round trip is exact, and the percentage must print as 0.00
  // although the original size is zero.
  ProgramRun e = run_program({empty});
  EXPECT_EQ(e.status, 0);
  EXPECT_NE(e.out.find("Original (scope):                 0 bytes\n"), std::string::npos) << e.out;
  EXPECT_NE(e.out.find("(0.00% of original)"), std::string::npos) << e.out;

  struct Refusal {
    std::vector<std::string> args;
    std::string error;
  };
  const Refusal refusals[] = {
      {{dir.path() + "/missing.json"}, "error: cannot open '" + dir.path() + "/missing.json': no such file"},
      {{bad}, "error: text that is not valid UTF-8 (byte 0xff at position 6)"},
      {{ok, "x"}, "error: not a whole number: 'x'"},
      {{ok, "9", "1.5"}, "error: not a whole number: '1.5'"},
      {{ok, "9", "-1"}, "error: line limit must be 0 or more, not -1"},
  };
  for (const auto& c : refusals) {
    ProgramRun f = run_program(c.args);
    EXPECT_EQ(f.status, 1) << c.error;
    EXPECT_EQ(f.out, "") << c.error;  // nothing of the report before an error
    // rfind from position 0 tests for a prefix, so text after the expected message does not fail
    // the check.
    EXPECT_EQ(f.err.rfind(c.error, 0), 0u) << f.err;
  }
  // The installed program behaves the same.
  EXPECT_EQ(base::run_status(std::string(KZ9_BENCH_BIN_DIR) + "/ndjson_shred_codec " + ok + " > /dev/null"), 0);
  // Here the negative limit passes through main and its usage check before bench_main sees it.
  EXPECT_EQ(base::run_status(std::string(KZ9_BENCH_BIN_DIR) + "/ndjson_shred_codec " + ok + " 9 -2 2> /dev/null"), 1);
}

}  // namespace
}  // namespace ndjson_shred_codec
