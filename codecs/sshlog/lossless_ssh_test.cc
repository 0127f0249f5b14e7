#include "codecs/sshlog/lossless_ssh.h"

#include <gtest/gtest.h>

#include <memory>

#include "codecs/arriving_check.h"
#include "core/errors.h"
#include "core/files.h"
#include "core/lines.h"
#include "core/testing/test_util.h"
#include "core/text.h"

namespace sshlog_codec {
namespace {

using namespace std::string_literals;

const std::string kShippedTemplates = std::string(KZ9_SOURCE_DIR) + "/codecs/sshlog/templates/sshd_templates.csv";

kz9::LinesResult encode_bytes(LosslessSSH& codec, const Bytes& data) {
  base::SplitLines s = base::split_lines(data);
  return codec.encode_lines(s.lines, s.trailing_nl);
}

std::vector<int64_t> counts(const base::Stats& st) {
  return {st.at("lines").as_int(), st.at("templated").as_int(), st.at("structured_raw").as_int(),
          st.at("verbatim").as_int()};
}

TEST(LosslessSSH, RoundTripsRealisticAndHostileInput) {
  struct Case {
    const char* name;
    Bytes data;
    std::vector<int64_t> stats;  // lines, templated, structured_raw, verbatim
  };
  const Bytes longline = "Dec 10 06:55:46 h sshd[7]: " + Bytes(100000, 'x');
  const Case cases[] = {
      {"realistic sshd lines",
       "Dec 10 06:55:46 LabSZ sshd[24200]: Invalid user webmaster from 173.234.31.186 port 38926\n"
       "Dec 10 06:55:46 LabSZ sshd[24200]: input_userauth_request: invalid user webmaster [preauth]\n"
       "Dec 10 06:55:48 LabSZ sshd[24200]: Failed password for invalid user webmaster from 173.234.31.186 port 38926 ssh2\n"
       "Dec 10 06:55:48 LabSZ sshd[24200]: Connection closed by 173.234.31.186 port 38926 [preauth]\n"
       "Dec  1 07:02:47 LabSZ sshd[24203]: Accepted publickey for bob from 10.0.0.5 port 5022 ssh2: RSA SHA256:abc\n"
       "Dec  1 07:02:47 LabSZ sshd[24203]: subsystem request for sftp by user bob\n"
       "Dec  1 07:02:48 LabSZ CRON[1]: pam_unix(cron:session): session opened for user root by (uid=0)\n",
       {7, 5, 1, 1}},
      {"empty file", "", {1, 0, 0, 1}},
      {"one newline", "\n", {1, 0, 0, 1}},
      {"blank lines", "\n\n\n", {3, 0, 0, 3}},
      {"no trailing newline", "Dec 10 06:55:46 h sshd[1]: Server listening on 0.0.0.0 port 22.", {1, 1, 0, 0}},
      {"CRLF line ends", "Dec 10 06:55:46 h sshd[1]: Server listening on :: port 22.\r\nplain\r\n", {2, 0, 1, 1}},
      {"NUL inside a variable goes verbatim", ("Dec 10 06:55:46 h sshd[1]: Invalid user a\0b from 1.2.3.4 port 2\n"s),
       {1, 0, 0, 1}},
      {"NUL in host and raw message", ("Dec 10 06:55:46 a\0b sshd[1]: x\0y\n"s), {1, 0, 1, 0}},
      {"largest 64-bit pid", "Dec 10 06:55:46 h sshd[18446744073709551615]: m\n", {1, 0, 1, 0}},
      {"pid beyond 64 bits", "Dec 10 06:55:46 h sshd[18446744073709551616]: m\n", {1, 0, 0, 1}},
      {"very long pid", "Dec 10 06:55:46 h sshd[" + Bytes(300, '7') + "]: m\n", {1, 0, 0, 1}},
      {"pid with leading zero", "Dec 10 06:55:46 h sshd[0042]: m\n", {1, 0, 0, 1}},
      {"pid zero", "Dec 10 06:55:46 h sshd[0]: m\n", {1, 0, 1, 0}},
      {"non-ASCII bytes", "Dec 10 06:55:46 h\xe9 sshd[5]: Invalid user \xff\xfe\xc3 from ::1 port 1\n\xa0\x85\n",
       {2, 1, 0, 1}},
      {"host ending in A0 goes verbatim", "Dec 10 06:55:46 h\xa0 sshd[5]: m\n", {1, 0, 0, 1}},
      {"empty message", "Dec 10 06:55:46 h sshd[5]: \n", {1, 0, 1, 0}},
      {"very long line", longline, {1, 0, 1, 0}},
  };
  LosslessSSH enc(kShippedTemplates);
  for (const auto& c : cases) {
    kz9::LinesResult r = encode_bytes(enc, c.data);
    EXPECT_EQ(counts(r.stats), c.stats) << c.name;
    ASSERT_EQ(r.streams.size(), 12u) << c.name;
    size_t i = 0;
    for (const auto& kv : r.streams) EXPECT_EQ(kv.first, STREAM_NAMES[i++]) << c.name;
    LosslessSSH dec;  // decoding needs no template file
    EXPECT_EQ(dec.decode(r.streams), c.data) << c.name;
  }
}

TEST(LosslessSSH, GoldenStreams) {
  base::TempDir dir;
  const std::string csv = dir.path() + "/t.csv";
  base::write_file(csv, "E1,Accepted password for <*> from <*> port <*> ssh2\nE2,Connection closed by <*> [preauth]\n");
  LosslessSSH codec(csv);
  const Bytes data =
      "Dec 10 06:55:46 LabSZ sshd[24200]: Accepted password for bob from 1.2.3.4 port 22 ssh2\n"
      "Dec  5 07:00:01 gw sshd[300]: Server listening\n"
      "kernel: boot\n"
      "Dec 10 06:55:47 LabSZ sshd[24200]: Connection closed by 5.6.7.8 [preauth]";
  kz9::LinesResult r = encode_bytes(codec, data);
  const base::StreamSet want = {
      {"meta", ("\x04\x00"s)},
      {"templates", "Accepted password for <*> from <*> port <*> ssh2\nConnection closed by <*> [preauth]"},
      {"flags", ("\x02\x01\x00\x02"s)},
      {"months", "Dec\nDec\nDec"},
      {"days", "10\n 5\n10"},
      {"times", "06:55:46\n07:00:01\n06:55:47"},
      {"hosts", "LabSZ\ngw\nLabSZ"},
      {"pids", "\x88\xbd\x01\xac\x02\x88\xbd\x01"},
      {"template_ids", ("\x00\x01"s)},
      {"vars", ("bob\0" "1.2.3.4\0" "22\n5.6.7.8"s)},
      {"rawmsgs", "Server listening"},
      {"verbatim", "kernel: boot"},
  };
  for (const auto& [name, bytes] : want) EXPECT_EQ(base::bytes_literal(r.streams.at(name)), base::bytes_literal(bytes)) << name;
  EXPECT_TRUE(r.streams == encode_bytes(codec, data).streams) << "encoding is deterministic";

  // Empty input and a lone newline.
  kz9::LinesResult e = encode_bytes(codec, "");
  EXPECT_EQ(e.streams.at("meta"), ("\x01\x00"s));
  EXPECT_EQ(e.streams.at("flags"), Bytes(1, '\0'));
  for (const char* name : {"months", "days", "times", "hosts", "pids", "template_ids", "vars", "rawmsgs", "verbatim"})
    EXPECT_EQ(e.streams.at(name), "") << name;
  EXPECT_EQ(encode_bytes(codec, "\n").streams.at("meta"), ("\x01\x01"s));
}

TEST(LosslessSSH, EncodeHonoursMaxLines) {
  base::TempDir dir;
  struct Case {
    Bytes file;
    std::optional<uint64_t> max_lines;
    Bytes raw;
    Bytes meta;
  };
  const Case cases[] = {
      {"a\nb\nc\n", std::nullopt, "a\nb\nc\n", ("\x03\x01"s)},
      {"a\nb\nc\n", 0, "", ("\x00\x00"s)},
      {"a\nb\nc\n", 2, "a\nb\n", ("\x02\x01"s)},
      {"a\nb\nc", 2, "a\nb\n", ("\x02\x01"s)},  // as `head -n 2`: line 2 keeps its newline
      {"a\nb\nc", 3, "a\nb\nc", ("\x03\x00"s)},
      {"a\nb\nc\n", 10, "a\nb\nc\n", ("\x03\x01"s)},
  };
  LosslessSSH codec;
  for (const auto& c : cases) {
    const std::string p = dir.path() + "/in.log";
    base::write_file(p, c.file);
    kz9::EncodeResult r = codec.encode(p, c.max_lines);
    EXPECT_EQ(*r.raw, c.raw);
    EXPECT_EQ(r.streams.at("meta"), c.meta);
    EXPECT_EQ(LosslessSSH().decode(r.streams), c.raw);
  }
  EXPECT_THROW(codec.encode(dir.path() + "/missing.log"), base::OSError);
}

TEST(LosslessSSH, RefusesLinesHoldingALineFeed) {
  LosslessSSH codec(kShippedTemplates);
  for (BytesView line : {"plain\nline", "Dec 10 06:55:46 h sshd[1]: a\nb"}) {
    std::vector<BytesView> lines{line};
    EXPECT_THROW(codec.encode_lines(lines, false), base::ValueError) << line;
  }
}

TEST(LosslessSSH, TemplateBeyondLatin1FailsEncoding) {
  base::TempDir dir;
  const std::string csv = dir.path() + "/t.csv";
  base::write_file(csv, "E1,\xc4\x80 <*>\n");
  LosslessSSH codec(csv);
  EXPECT_THROW(encode_bytes(codec, "x\n"), base::UnicodeEncodeError);
}

TEST(LosslessSSH, DecodeErrors) {
  LosslessSSH codec(kShippedTemplates);
  const Bytes data =
      "Dec 10 06:55:46 h sshd[1]: Server listening on 0.0.0.0 port 22.\n"
      "Dec 10 06:55:46 h sshd[2]: free text\n"
      "plain\n";
  const base::StreamSet good = encode_bytes(codec, data).streams;
  auto with = [&](const char* name, Bytes bytes) {
    base::StreamSet s = good;
    s.set(name, std::move(bytes));
    return s;
  };

  for (const char* name : STREAM_NAMES) {
    base::StreamSet s = good;
    s.erase(name);
    if (std::string(name) == "templates") {
      EXPECT_EQ(LosslessSSH(kShippedTemplates).decode(s), data) << "own templates serve";
      continue;
    }
    try {
      LosslessSSH().decode(s);
      ADD_FAILURE() << name;
    } catch (const base::KeyError& e) {
      EXPECT_EQ(std::string(e.what()), name);
    }
  }

  struct Bad {
    const char* name;
    base::StreamSet streams;
    const char* kind;
    const char* message;  // checked when not null
  };
  const Bad cases[] = {
      {"meta varint cut", with("meta", "\x80"), "ValueError", "truncated varint"},
      {"meta varint too long", with("meta", Bytes(10, '\xff')), "ValueError", "varint too long"},
      {"meta without flag byte", with("meta", "\x03"), "IndexError", nullptr},
      {"flags short", with("flags", good.at("flags").substr(0, 2)), "IndexError", nullptr},
      {"huge line count", with("meta", ("\xff\xff\xff\xff\xff\xff\xff\xff\x7f\x00"s)), "IndexError", nullptr},
      {"months short", with("months", "Dec"), "IndexError", nullptr},
      {"verbatim runs short", with("flags", "\x00\x00\x00"s), "IndexError", nullptr},
      {"pids cut", with("pids", "\x01"), "ValueError", "truncated varint"},
      {"template index beyond list", with("template_ids", "\x7f"), "IndexError", nullptr},
      {"template ids empty", with("template_ids", ""), "ValueError", "truncated varint"},
  };
  for (const auto& c : cases) {
    try {
      LosslessSSH().decode(c.streams);
      ADD_FAILURE() << c.name << ": no error";
    } catch (const base::Error& e) {
      EXPECT_STREQ(e.kind(), c.kind) << c.name;
      if (c.message) {
        EXPECT_STREQ(e.what(), c.message) << c.name;
      }
    }
  }
}

TEST(LosslessSSH, DecodeReadsOddButValidStreams) {
  LosslessSSH codec;
  base::StreamSet s;
  for (const char* name : STREAM_NAMES) s.set(name, "");
  s.set("meta", ("\x02\x01"s));
  s.set("flags", ("\x03\x01"s));  // an unknown kind reads as structured raw
  s.set("months", "Jan\nFeb");
  s.set("days", " 1\n02");
  s.set("times", "00:00:00\n11:11:11");
  s.set("hosts", "h\ng");
  s.set("pids", Bytes(9, '\xff') + "\x7f" + "\x05");  // 2^70 - 1 prints exactly
  s.set("rawmsgs", "a\nb");
  s.set("surplus", "ignored");
  EXPECT_EQ(codec.decode(s),
            "Jan  1 00:00:00 h sshd[1180591620717411303423]: a\nFeb 02 11:11:11 g sshd[5]: b\n");
}

}  // namespace
}  // namespace sshlog_codec

namespace sshlog_codec {
namespace {

// Any line-entry stream read as it arrives, in pieces that cut entries
// anywhere: the bytes or the error of the whole decode, for intact and
// damaged stream sets alike.
TEST(LosslessSSH, ArrivingStreamsDecodeAsWholeOnes) {
  LosslessSSH encoder(kShippedTemplates);
  const Bytes data =
      "Dec 10 06:55:46 h sshd[1]: Server listening on 0.0.0.0 port 22.\n"
      "Dec 10 06:55:47 h sshd[2]: free text\n"
      "plain\n"
      "Dec 10 06:55:48 host2 sshd[77]: Accepted publickey for bob from 10.1.2.3 port 5000 ssh2\n"
      "Dec 10 06:55:49 h sshd[3]: \n";
  auto make = [] { return std::make_unique<LosslessSSH>(); };
  for (const Bytes& text : {Bytes(""), Bytes("\n"), Bytes("plain"), data, data.substr(0, data.size() - 1)})
    EXPECT_EQ(kz9::arriving_disagreement(make, encode_bytes(encoder, text).streams), "") << text;
  base::decode_damaged_copies(encode_bytes(encoder, data).streams, 300, 13, [&](const base::StreamSet& s) {
    const std::string differs = kz9::arriving_disagreement(make, s);
    if (!differs.empty()) ADD_FAILURE() << differs;
  });
}

}  // namespace
}  // namespace sshlog_codec
