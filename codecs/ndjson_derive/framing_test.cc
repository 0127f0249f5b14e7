/*
 * Tests the stream-set framing directly and the benchmark built on it, both as a function and as a
 * program. Some frames are assembled by hand to reach cases that serialize is not used to produce,
 * such as repeated names, overlong lengths and cut bodies. The benchmark tests write small inputs
 * to a temporary directory and check the report text or the exit status.
 */
#include "codecs/ndjson_derive/framing.h"

#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cstdlib>
#include <sstream>

#include "codecs/ndjson_derive/bench_run.h"
#include "core/errors.h"
#include "core/files.h"
#include "core/text.h"
#include "core/testing/test_util.h"

namespace ndjson_derive_codec {
namespace {

using base::Bytes;
using base::StreamSet;

TEST(Framing, RoundTripsAndMeasures) {
  StreamSet s;
  s.set("meta", Bytes("\x01\x00", 2));
  s.set("empty", "");
  // The 130-character name needs a two-byte length, so both varint sizes are exercised.
  s.set(std::string(130, 'n'), Bytes(300, 'x'));
  s.set("caf\xc3\xa9", "v");  // U+00E9 travels as the single byte E9
  auto [blob, sizes] = serialize(s, 6);
  EXPECT_EQ(deserialize(blob), s);
  EXPECT_NE(blob.find("caf\xe9"), Bytes::npos);
  // Recomputes the frame size by hand, starting with one byte for the entry count. Each entry adds
  // its name, its body and a length varint for both, which takes one byte below 128 and two from
  // there on.
  uint64_t total = 1;
  for (const auto& [name, sz] : sizes) {
    Bytes nl = name == "caf\xc3\xa9" ? "caf\xe9" : name;
    total += nl.size() + sz.second + (nl.size() >= 128 ? 2 : 1) + (sz.second >= 128 ? 2 : 1);
  }
  EXPECT_EQ(total, blob.size());
  // An xz stream without data is still 32 bytes: a 12-byte header, an 8-byte index and a 12-byte
  // footer.
  EXPECT_EQ(sizes.at("empty"), (std::pair<uint64_t, uint64_t>{0, 32}));
  // Trailing bytes are ignored.
  EXPECT_EQ(deserialize(blob + "junk"), s);
  EXPECT_EQ(serialize(StreamSet{}).first, Bytes(1, '\0'));
  EXPECT_TRUE(deserialize(Bytes(1, '\0')).empty());
}

TEST(Framing, RepeatedNameKeepsFirstPositionAndLastBody) {
  Bytes a = xz_compress("one", 1), b = xz_compress("two", 1), c = xz_compress("mid", 1);
  Bytes blob = "\x03";
  // Casting the size to one char is a valid varint only below 128, which these tiny bodies
  // satisfy.
  blob += Bytes("\x01x") + static_cast<char>(a.size()) + a;
  blob += Bytes("\x01y") + static_cast<char>(c.size()) + c;
  blob += Bytes("\x01x") + static_cast<char>(b.size()) + b;
  StreamSet s = deserialize(blob);
  ASSERT_EQ(s.size(), 2u);
  // x comes first although y was written between its two bodies, and it holds the later body.
  EXPECT_EQ(s.entries()[0], (StreamSet::Entry{"x", "two"}));
  // A last body length past the end still reads the complete stream.
  Bytes cut = Bytes("\x01\x01z") + static_cast<char>(a.size() + 50) + a;
  EXPECT_EQ(deserialize(cut).at("z"), "one");
}

TEST(Framing, BadInputGivesReaderErrors) {
  Bytes ok = xz_compress("data", 1);
  // The flag names the expected exception: ValueError when the frame itself cannot be read,
  // LZMAError when the frame is readable but a body is not.
  const struct {
    Bytes blob;
    bool lzma;
  } cases[] = {
      {"", false},
      {"\x02\x01z\x00", false},             // count promises more entries
      {Bytes("\x01\x01z\x00", 4), true},    // empty body
      {Bytes("\x01\x01z\x03") + "abc", true},  // not xz data
      {Bytes("\x01\x01z") + static_cast<char>(ok.size() - 3) + ok.substr(0, ok.size() - 3), true},  // cut stream
  };
  for (const auto& tc : cases) {
    if (tc.lzma) EXPECT_THROW(deserialize(tc.blob), base::LZMAError);
    else EXPECT_THROW(deserialize(tc.blob), base::ValueError);
  }
  // 99 is below the cap in serialize, so it reaches the xz library unchanged and is refused there.
  EXPECT_THROW(serialize(StreamSet{{"a", "b"}}, 99), base::LZMAError);
}

TEST(Bench, ReportsSizesAndVerdict) {
  base::TempDir dir;
  std::string path = dir.path() + "/events.json";
  Bytes text;
  for (int i = 0; i < 200; ++i) text += "{\"id\":" + std::to_string(i) + ",\"type\":\"PushEvent\"}\n";
  base::write_file(path, text);
  std::ostringstream out;
  // The limit is far above the 200 lines, so the whole file is encoded, yet the banner still shows
  // the limit.
  BenchResult r = run(path, 6, 1000000, &out);
  EXPECT_TRUE(r.lossless);
  std::string rep = out.str();
  EXPECT_EQ(rep.rfind("\n=== ndjson_derive_codec (shred+derive): events.json (first 1,000,000 lines) ===\n", 0), 0u);
  // Each line has 27 fixed bytes plus the digits of i: 200 * 27 = 5400, and 10 + 180 + 300 = 490
  // digits, together 5890.
  EXPECT_NE(rep.find("Original (scope):    " + std::string(14 - 5, ' ') + "5,890 bytes\n"), std::string::npos) << rep;
  EXPECT_NE(rep.find("Lines: 200 | structured: 200 | verbatim: 0 | columns: 2 | derived leaves: 0\n"),
            std::string::npos) << rep;
  EXPECT_NE(rep.find("plain LZMA (preset6): "), std::string::npos);
  EXPECT_NE(rep.find("\nLOSSLESS (byte-for-byte): True\n"), std::string::npos);

  // An empty input reports without dividing by zero.
  std::string empty = dir.path() + "/empty.json";
  base::write_file(empty, "");
  std::ostringstream out2;
  EXPECT_TRUE(run(empty, 1, std::nullopt, &out2).lossless);
  EXPECT_NE(out2.str().find("(full file)"), std::string::npos);
}

// Exit status of the benchmark program run with `args`.
int run_bench_program(const std::string& args) {
  return base::run_status(std::string(KZ9_BENCH_BIN_DIR) + "/ndjson_derive_bench " + args + " > /dev/null 2>&1");
}

TEST(Bench, ProgramExitStatusReflectsTheOutcome) {
  base::TempDir dir;
  std::string ok = dir.path() + "/ok.json", empty = dir.path() + "/empty.json";
  // The second line is not JSON, so a zero status also shows that such a line survives the round
  // trip.
  base::write_file(ok, "{\"a\":1}\nplain\n");
  base::write_file(empty, "");
  EXPECT_EQ(run_bench_program(ok + " 1"), 0);
  // A line limit of 0 means no limit.
  EXPECT_EQ(run_bench_program(empty + " 1 0"), 0);
  EXPECT_NE(run_bench_program(dir.path() + "/missing.json"), 0);
  // The preset must parse as an integer; the parse error is caught in main and becomes exit status
  // 1.
  EXPECT_NE(run_bench_program(ok + " x"), 0);
}

TEST(Bench, ParsesIntegerArguments) {
  EXPECT_EQ(base::parse_int(" 1_000 "), 1000);
  EXPECT_EQ(base::parse_int("-5"), -5);
  EXPECT_EQ(base::parse_int("+7"), 7);
  // An underscore is accepted only singly and between digits, so a doubled, leading or trailing
  // one fails.
  for (const char* bad : {"", "1__0", "_1", "1_", "x", "1.5"}) EXPECT_THROW(base::parse_int(bad), base::ValueError) << bad;
}

}  // namespace
}  // namespace ndjson_derive_codec
