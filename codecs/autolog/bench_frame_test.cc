/*
 * Tests the stand-alone frame, the size report and the benchmark program. Frames are checked
 * through deserialize and also by a walk over their bytes, with the xz program reading the bodies,
 * so a mistake shared by writer and reader would still show. The report is captured in a string
 * stream, while the program is run through a shell and judged by its exit status.
 */
#include "codecs/autolog/bench_frame.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <sstream>
#include <string>
#include <sys/wait.h>

#include "codecs/autolog/autolog_codec.h"
#include "core/errors.h"
#include "core/files.h"
#include "core/testing/test_util.h"

namespace autolog_codec {
namespace {

using std::string;

// Runs a shell command; returns (exit status, standard output).
std::pair<int, string> sh(const string& cmd) { return base::run_output(cmd); }

TEST(LogBenchFrame, SerializeRoundTripsAndBodiesAreXzContainers) {
  base::StreamSet streams;
  streams.set("meta", string("\x02\x01", 2));
  streams.set("empty", "");
  streams.set("a-much-longer-name", string(5000, 'q') + "tail");
  auto [frame, sizes] = serialize(streams, 6);
  EXPECT_EQ(deserialize(frame), streams);
  ASSERT_EQ(sizes.size(), 3u);
  EXPECT_EQ(sizes.at("a-much-longer-name").first, 5004u);

  // Walk the frame by hand and let the xz program decode every body.
  base::TempDir dir;
  // Skips the stream count, a single byte for three streams.
  size_t pos = 1;
  for (const auto& [name, data] : streams) {
    // The names are shorter than 128 bytes, so each length takes one byte.
    size_t name_len = static_cast<unsigned char>(frame[pos]);
    ASSERT_EQ(frame.substr(pos + 1, name_len), name);
    pos += 1 + name_len;
    size_t body_len = static_cast<unsigned char>(frame[pos]);
    // A set high bit means a second length byte follows, holding the higher bits: 0xC8 0x01 is 72
    // + (1 << 7) = 200. Two bytes cover bodies below 16,384 bytes. The second byte is read before
    // pos moves on.
    if (body_len & 0x80) body_len = (body_len & 0x7F) | (static_cast<unsigned char>(frame[pos + 1]) << 7), ++pos;
    ++pos;
    ASSERT_EQ(body_len, sizes.at(name).second);
    string path = dir.path() + "/body.xz";
    base::write_file(path, frame.substr(pos, body_len));
    // Needs xz on the command path. The empty stream goes through it too, so its body has to be a
    // complete container.
    auto [status, out] = sh("xz -dc '" + path + "'");
    EXPECT_EQ(status, 0) << name;
    EXPECT_EQ(out, data) << name;
    pos += body_len;
  }
  // Nothing may follow the last body.
  EXPECT_EQ(pos, frame.size());
}

TEST(LogBenchFrame, EmptySetIsOneZeroByte) {
  auto [frame, sizes] = serialize(base::StreamSet{});
  EXPECT_EQ(frame, string(1, '\0'));
  EXPECT_TRUE(deserialize(frame).empty());
}

TEST(LogBenchFrame, DamagedFramesFailWithTheirReaderErrors) {
  base::StreamSet streams;
  streams.set("s", "payload payload payload");
  const string frame = serialize(streams).first;
  struct Case {
    const char* name;
    string blob;
    string kind;
  };
  // Count, name length, name and body length come before the body, so bytes 10 to 13 lie inside
  // it. The byte 0xff occurs in no UTF-8 text, and its case must fail on the name although the
  // body is empty too. A count of 2 before one record fails where the second should begin.
  const std::vector<Case> cases = {
      {"empty blob", "", "ValueError"},
      {"count without records", "\x01", "ValueError"},
      {"over-long count", string(10, '\xff'), "ValueError"},
      {"name not utf-8", string("\x01\x01\xff\x00", 4), "UnicodeDecodeError"},
      {"body cut short", frame.substr(0, frame.size() - 5), "LZMAError"},
      {"body corrupted", frame.substr(0, 10) + "XXXX" + frame.substr(14), "LZMAError"},
      {"count beyond records", "\x02" + frame.substr(1), "ValueError"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      deserialize(c.blob);
      ADD_FAILURE() << "read without error";
    } catch (const base::Error& e) {
      EXPECT_EQ(string(e.kind()), c.kind) << e.what();
    }
  }
}

TEST(LogBenchFrame, ReportShowsStreamsAndVerdict) {
  base::TempDir dir;
  string path = dir.path() + "/app.log";
  string text;
  // Date, time and number each hold a digit and become variables, so all lines share one template,
  // although the seconds are not padded.
  for (int i = 0; i < 300; ++i) text += "2026-01-01 00:00:" + std::to_string(i % 60) + " worker " + std::to_string(i) + " ok\n";
  base::write_file(path, text);
  std::ostringstream os;
  // Only 100 of the 300 lines are read, which the line count in the report has to show.
  RunResult r = run(path, 6, 100, &os);
  EXPECT_TRUE(r.lossless);
  const string rep = os.str();
  // Searching backwards from position 0 can match only at the start, so this tests how the report
  // begins.
  EXPECT_EQ(rep.rfind("\n=== Generic log: app.log ===\nOriginal: ", 0), 0u) << rep;
  EXPECT_NE(rep.find("{'lines': 100, 'templated': 100, 'verbatim': 0, 'templates': 1}"), string::npos) << rep;
  EXPECT_NE(rep.find("\n  templates  "), string::npos) << rep;
  EXPECT_NE(rep.find("\nKZ-9 generic-log: "), string::npos);
  EXPECT_NE(rep.find("\nplain LZMA:       "), string::npos);
  // "LOSSLESS: True" and its newline are 15 characters.
  EXPECT_EQ(rep.substr(rep.size() - 15), "LOSSLESS: True\n");

  // An empty input reports without dividing by zero.
  base::write_file(path, "");
  std::ostringstream empty;
  EXPECT_TRUE(run(path, 9, std::nullopt, &empty).lossless);
  EXPECT_NE(empty.str().find("(n/a)"), string::npos) << empty.str();
}

TEST(LogBenchProgram, ExitStatusFollowsTheVerdict) {
  base::TempDir dir;
  string path = dir.path() + "/k.log";
  base::write_file(path, "[ 1.000] eth0: link up\n[ 2.500] eth0: link down\n");
  const string bin = string(KZ9_BENCH_BIN_DIR) + "/autolog_codec_bench";
  struct Case {
    string args;
    int status;
  };
  // A line limit of 0 means no limit. Preset "x" fails as a number, while 10 is a number and fails
  // only when xz is asked for it; both end in status 2.
  const std::vector<Case> cases = {
      {"'" + path + "'", 0},
      {"'" + path + "' 6 0", 0},
      {"'" + path + "' 9 1", 0},
      {"", 2},
      {"'" + path + "' x", 2},
      {"'" + path + "' 10", 2},
      {"'" + dir.path() + "/missing'", 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args);
    EXPECT_EQ(sh(bin + " " + c.args + " 2>/dev/null").first, c.status);
  }
}

}  // namespace
}  // namespace autolog_codec
