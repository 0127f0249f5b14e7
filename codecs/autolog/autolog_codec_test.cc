/*
 * Checks AutologCodec from the outside: the exact stream bytes of small inputs, then round trips,
 * then decoding of stream sets edited by hand or damaged at random. Texts go through encode_text,
 * which splits them into lines before encoding, and decode must give the same text back. The
 * damage tests begin with a valid stream set and change copies of it, so an error comes from the
 * change alone. The ceiling test alters a setting that outlives it and has to put the old value
 * back.
 */
#include "codecs/autolog/autolog_codec.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "codecs/arriving_check.h"
#include "core/errors.h"
#include "core/files.h"
#include "core/lines.h"
#include "core/resources.h"
#include "core/testing/test_util.h"

namespace autolog_codec {
namespace {

using std::string;

string write_temp(base::TempDir& dir, const string& name, const string& data) {
  string p = dir.path() + "/" + name;
  base::write_file(p, data);
  return p;
}

// Splitting "a\nb\n" hands the codec the lines "a" and "b" with the trailing newline flag set. The
// lines are views, so the split text has to live until encode_lines returns.
kz9::LinesResult encode_text(const string& text) {
  auto split = base::split_lines(text);
  return AutologCodec().encode_lines(split.lines, split.trailing_nl);
}

TEST(AutologCodec, StreamLayoutOfSmallInputs) {
  struct Case {
    const char* name;
    string text;
    string meta, templates, flags, tids, vars, verbatim;
  };
  // NUL is the mark byte. Strings holding it are built with an explicit length, because a string
  // made from a plain literal would end at the first NUL.
  const string N(1, '\0');
  // In the shared template case, "a 1 x" and "a 22 x" both become template 0 and "b 3" becomes
  // template 1, which gives the ids 0, 0, 1. An empty templates stream can mean one empty
  // template, as for the empty file, or no template at all, as when every line is verbatim; the
  // flags tell the two apart.
  const std::vector<Case> cases = {
      {"empty file", "", string("\x01\x00", 2), "", "\x01", N, "", ""},
      {"single newline", "\n", "\x01\x01", "", "\x01", N, "", ""},
      {"shared and new templates", "a 1 x\na 22 x\nb 3\n", "\x03\x01", "a " + N + " x\nb " + N, "\x01\x01\x01",
       string("\x00\x00\x01", 3), "1\n22\n3", ""},
      {"nul line verbatim, no final newline", string("k 1\nz\0 2", 8), string("\x02\x00", 2), "k " + N,
       string("\x01\x00", 2), N, "1", string("z\0 2", 4)},
      {"all verbatim", string("\0\n\0\0", 4), string("\x02\x00", 2), "", string("\x00\x00", 2), "", "",
       string("\0\n\0\0", 4)},
      {"carriage returns stay in templates", "t 1\r\nt 2\r\n", "\x02\x01", "t " + N + "\r", "\x01\x01",
       string("\x00\x00", 2), "1\n2", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = encode_text(c.text);
    std::vector<string> names;
    for (const auto& [k, v] : r.streams) names.push_back(k);
    // Compares the names as a list, so the order of the streams is checked as well as their
    // presence.
    EXPECT_EQ(names, (std::vector<string>{"meta", "templates", "flags", "tids", "vars", "verbatim"}));
    EXPECT_EQ(r.streams.at("meta"), c.meta);
    EXPECT_EQ(r.streams.at("templates"), c.templates);
    EXPECT_EQ(r.streams.at("flags"), c.flags);
    EXPECT_EQ(r.streams.at("tids"), c.tids);
    EXPECT_EQ(r.streams.at("vars"), c.vars);
    EXPECT_EQ(r.streams.at("verbatim"), c.verbatim);
    EXPECT_EQ(AutologCodec().decode(r.streams), c.text);
  }
}

TEST(AutologCodec, StatsAndLineCountVarint) {
  auto r = encode_text("");
  // Even an empty text counts as one empty line, which is templated and brings one empty template.
  EXPECT_EQ(base::repr(r.stats), "{'lines': 1, 'templated': 1, 'verbatim': 0, 'templates': 1}");
  string many;
  for (int i = 0; i < 128; ++i) many += "l " + std::to_string(i) + "\n";
  // 128 is the first count that needs two varint bytes: the low seven bits are 0 with the
  // continuation bit set (0x80), then 0x01. The last byte is the newline flag.
  EXPECT_EQ(encode_text(many).streams.at("meta"), "\x80\x01\x01");
  // The seven bytes are the six of "l 127\n" and the newline before them, so line "l 126" ends the
  // text without one and the flag becomes 0.
  many.erase(many.size() - 7);  // drop "l 127" and the last newline: 127 lines
  EXPECT_EQ(encode_text(many).streams.at("meta"), string("\x7f\x00", 2));
}

TEST(AutologCodec, EncodeFileHonoursLineLimit) {
  base::TempDir dir;
  struct Case {
    string data;
    std::optional<uint64_t> limit;
    string raw;
  };
  // A limit that cuts the file keeps the newline of the last line taken. A limit of 0 takes
  // nothing, and one beyond the end takes the whole file.
  const std::vector<Case> cases = {
      {"1\n2\n3\n4\n5\n", 2, "1\n2\n"},
      {"1\n2\n3\n4\n5", 2, "1\n2\n"},  // as `head -n 2`
      {"1\n2\n3\n", 0, ""},
      {"1\n2\n", 7, "1\n2\n"},
      {"1\n2\n", std::nullopt, "1\n2\n"},
      {"", std::nullopt, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.data);
    auto r = AutologCodec().encode(write_temp(dir, "in.log", c.data), c.limit);
    ASSERT_TRUE(r.raw);
    EXPECT_EQ(*r.raw, c.raw);
    // Decoding has to match the part that was taken, not the whole file.
    EXPECT_EQ(AutologCodec().decode(r.streams), c.raw);
  }
  EXPECT_THROW(AutologCodec().encode(dir.path() + "/missing.log"), base::OSError);
}

TEST(AutologCodec, RoundTripsVariedLogLines) {
  const std::vector<string> samples = {
      "203.0.113.9 - - [10/Oct/2026:13:55:36 +0000] \"GET /a?b=1 HTTP/1.1\" 200 2326 \"-\" \"agent/5.0\"",
      "2026-01-02T03:04:05.678Z INFO  [worker-3] req=9f8e7d ok in 12ms",
      "[ 1234.567890] usb 1-1: new high-speed USB device number 2 using xhci_hcd",
      "\tat com.example.Foo.bar(Foo.java:42)",
      "   ",
      "",
      "caf\xe9 \xa0 na\xefve 1\xb2",
      "trailing space 5 ",
      string("embedded \0 nul 7", 16),
      "crlf line 9\r",
  };
  // The fixed seed makes each run build the same text, so a failure can be repeated.
  std::mt19937 rng(7);
  string text;
  for (int i = 0; i < 3000; ++i) {
    text += samples[rng() % samples.size()];
    if (rng() % 5 == 0) text += " x" + std::to_string(rng() % 1000);
    text += '\n';
  }
  // Without its last newline the same text takes the other value of the newline flag.
  for (bool final_nl : {true, false}) {
    string t = final_nl ? text : text.substr(0, text.size() - 1);
    auto r = encode_text(t);
    ASSERT_EQ(AutologCodec().decode(r.streams), t);
  }
  // Random bytes of every value, newlines included.
  string noise;
  // About one byte in 256 is NUL and as many are newlines, so the noise mixes templated and
  // verbatim lines.
  for (int i = 0; i < 50000; ++i) noise.push_back(static_cast<char>(rng() % 256));
  ASSERT_EQ(AutologCodec().decode(encode_text(noise).streams), noise);
}

TEST(AutologCodec, DecodeRejectsDamagedStreams) {
  // The second line holds a NUL and is verbatim, the other two are templated: flags 1, 0, 1, ids 0
  // and 1, variables 1, 2 and 3. The 13 counts the bytes including that NUL.
  const base::StreamSet good = encode_text(string("a 1\nb\0\nc 2 3\n", 13)).streams;
  struct Case {
    const char* name;
    const char* stream;
    string bytes;  // replacement; "<drop>" removes the stream
    string kind;
  };
  // Each case breaks one stream and leaves the other five intact. With all flags 0, for example,
  // three verbatim lines are wanted but only one is stored. The huge count is a valid varint for
  // 2^63 - 1, so it has to fail on the flags running out, not on its own encoding.
  const std::vector<Case> cases = {
      {"missing stream", "tids", "<drop>", "KeyError"},
      {"truncated line count", "meta", "\x80", "ValueError"},
      {"over-long line count", "meta", string(10, '\x80') + "\x01", "ValueError"},
      {"no newline flag", "meta", "\x03", "IndexError"},
      {"flags shorter than lines", "flags", string("\x01\x00", 2), "IndexError"},
      {"template id beyond list", "tids", string("\x00\x09", 2), "IndexError"},
      {"tids cut short", "tids", string("\x00", 1), "ValueError"},
      {"verbatim runs short", "flags", string("\x00\x00\x00", 3), "IndexError"},
      {"huge declared line count", "meta", string("\xff\xff\xff\xff\xff\xff\xff\xff\x7f\x01"), "IndexError"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new copy for each case keeps the damage from adding up.
    base::StreamSet s = good;
    if (c.bytes == "<drop>") {
      s.erase(c.stream);
    } else {
      s.set(c.stream, c.bytes);
    }
    try {
      AutologCodec().decode(s);
      ADD_FAILURE() << "decoded without error";
    } catch (const base::Error& e) {
      EXPECT_EQ(string(e.kind()), c.kind) << e.what();
      // The kind alone is not enough: the error must also not be a KZ9Error.
      EXPECT_EQ(dynamic_cast<const base::KZ9Error*>(&e), nullptr);
    }
  }
}

TEST(AutologCodec, DecodeToleratesOddFlagsAndShortVariables) {
  // Template "a ? b ?", with ? for the mark, and the variables 1 and 2. The edits below build on
  // one another in the same set.
  base::StreamSet s = encode_text("a 1 b 2").streams;
  s.set("flags", "\x07");  // any non-zero byte means templated
  s.set("meta", string("\x01\x05", 2));  // flag byte other than 1: no final newline
  EXPECT_EQ(AutologCodec().decode(s), "a 1 b 2");
  s.set("vars", "1");  // too few variables: line ends before the unfilled mark
  EXPECT_EQ(AutologCodec().decode(s), "a 1 b ");
}

}  // namespace
}  // namespace autolog_codec

namespace autolog_codec {
namespace {

// Flipped, cut and grown streams end in a result or a plain error, never a
// crash or a runaway allocation.
TEST(AutologCodec, RandomlyDamagedStreamsFailCleanly) {
  // Every seventh line, from 0 to 35, holds a NUL, so 6 lines are verbatim and 34 templated, and
  // damage can hit either path.
  string text;
  for (int i = 0; i < 40; ++i) text += "svc " + std::to_string(i) + (i % 7 ? " ok\n" : string(" \0 bad\n", 7));
  const base::StreamSet good = encode_text(text).streams;
  base::decode_damaged_copies(good, 3000, 5, [](const base::StreamSet& s) { AutologCodec().decode(s); });
}

}  // namespace
}  // namespace autolog_codec

namespace autolog_codec {
namespace {

TEST(AutologCodec, OutputBeyondTheCeilingIsRefused) {
  // One 1,000-byte template repeated by 2,000 flag bytes: 2 MB of output
  // from about 7 KB of streams.
  base::StreamSet s = encode_text(string(1000, 'a')).streams;
  // 0xd0 0x0f is 0x50 + (0x0f << 7) = 80 + 1,920 = 2,000; the last byte says there is no final
  // newline.
  s.set("meta", string("\xd0\x0f\x00", 3));  // 2,000 lines
  s.set("flags", string(2000, '\x01'));
  s.set("tids", string(2000, '\x00'));
  // Each line gives 1,000 bytes and a newline, except the last, which has no newline: 2,001,999
  // bytes in all.
  EXPECT_EQ(AutologCodec().decode(s).size(), 2000u * 1001 - 1);
  const uint64_t saved = base::decode_ceiling(base::DecodeBound::kLogOutput);
  base::set_decode_ceiling(base::DecodeBound::kLogOutput, 1000000);
  // The same streams that just decoded are refused once the ceiling is below their output. EXPECT
  // rather than ASSERT lets the test go on to restore the ceiling when this check fails.
  EXPECT_THROW(AutologCodec().decode(s), base::ValueError);
  base::set_decode_ceiling(base::DecodeBound::kLogOutput, saved);
}

}  // namespace
}  // namespace autolog_codec

namespace autolog_codec {
namespace {

// "vars" or "verbatim" read as they arrive, in pieces that cut entries
// anywhere: the bytes or the error of the whole decode, for intact and
// damaged stream sets alike.
TEST(AutologCodec, ArrivingStreamsDecodeAsWholeOnes) {
  // A factory rather than one codec, so the helper can decode with new instances.
  auto make = [] { return std::make_unique<AutologCodec>(); };
  // The texts cover no variables at all, verbatim lines between templated ones, many variables in
  // one line, and blank lines between lines that have some.
  for (const string& text : {string(""), string("\n"), string("no digits here"), string("a 1\nb\0\nc 2 3\n", 13),
                             string("x 1 2 3 4 5 6 7 8 9\n\n\ny 10\n")}) {
    EXPECT_EQ(kz9::arriving_disagreement(make, encode_text(text).streams), "") << text;
  }
  string text;
  for (int i = 0; i < 40; ++i) text += "svc " + std::to_string(i) + (i % 7 ? " ok\n" : string(" \0 bad\n", 7));
  base::decode_damaged_copies(encode_text(text).streams, 400, 11, [&](const base::StreamSet& s) {
    // An empty string means both ways of decoding agreed, be it on the bytes or on the error.
    const string differs = kz9::arriving_disagreement(make, s);
    if (!differs.empty()) ADD_FAILURE() << differs;
  });
}

}  // namespace
}  // namespace autolog_codec
