/*
 * Exercises the columnar OSM codec from outside: a text goes to a temporary file, encode turns it
 * into named byte columns, and decode has to give back the same bytes. Most tests share one small
 * worked document, whose columns are pinned byte by byte and then erased, cut or altered to see
 * which error decode raises. Others feed mutated, very repetitive or generated documents, or run
 * the built programs as child processes. Decoding is done with a fresh codec object, so nothing
 * remembered from encoding can help it.
 */
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cstdlib>
#include <sstream>

#include "codecs/osmxml_columns/columnar_osm_bench.h"
#include "core/errors.h"
#include "core/files.h"
#include "core/testing/test_util.h"
#include "core/text.h"

namespace osmxml_columns_codec {
namespace {

using base::Bytes;

class ColumnarOsmTest : public ::testing::Test {
 protected:
  // The running number gives each call its own file, so a test can encode several texts without
  // overwriting an earlier one.
  std::string write(const Bytes& text) {
    std::string path = dir_.path() + "/in" + std::to_string(files_++) + ".osm";
    base::write_file(path, text);
    return path;
  }
  base::TempDir dir_{"osmcol_test"};
  int files_ = 0;
};

// The seven items of the worked example: two nodes, two ways, a relation
// between an opening and a closing verbatim line.
const char* kWorked =
    "<osm>\n"
    "  <node id=\"5\" version=\"2\" timestamp=\"2020-01-01T00:00:00Z\" lat=\"49.6\" lon=\"6.1\">\n"
    "    <tag k=\"name\" v=\"\xc3\x84\"/>\n"
    "  </node>\n"
    "  <node id=\"3\" version=\"1\" timestamp=\"2019-12-31T23:59:59Z\" lat=\"49.5\" lon=\"6.2\"/>\n"
    "  <way id=\"10\" version=\"1\" timestamp=\"2020-01-01T00:00:00Z\">\n"
    "    <nd ref=\"5\"/>\n    <nd ref=\"3\"/>\n  </way>\n"
    "  <way id=\"11\" version=\"1\" timestamp=\"2020-01-01T00:00:00Z\">\n"
    "    <nd ref=\"3\"/>\n    <nd ref=\"8\"/>\n    <tag k=\"name\" v=\"B\"/>\n  </way>\n"
    "  <relation id=\"7\" version=\"1\" timestamp=\"2020-01-01T00:00:00Z\">\n"
    "    <member type=\"way\" ref=\"10\" role=\"outer\"/>\n    <member type=\"node\" ref=\"5\" role=\"\"/>\n"
    "  </relation>\n"
    "</osm>\n";

TEST_F(ColumnarOsmTest, WorkedExampleGivesTheDocumentedColumns) {
  auto r = ColumnarOSM().encode(write(kWorked));
  // Ids, timestamps, coordinates and references are zigzag varints of the difference from the
  // previous value in the same column. Node ids 5, 3 give +5 and -2, stored as 0a 03; latitudes
  // 49.6, 49.5 count in units of 1e-7, so the second is -1000000, zigzag 1999999, bytes ff 88 7a.
  // The difference runs on across elements: w_ndref holds 5, 3, 3, 8 as 0a 03 00 0a although the
  // second way starts at the third value. Versions, counts and vocabulary ids are plain varints.
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"meta", "01"},
      {"opcodes", "00010102020300"},
      {"tag_keys", "016e616d6500"},
      {"roles", "026f7574657200" "00"},
      {"verbatim", "053c6f736d3e063c2f6f736d3e"},
      {"n_id", "0a03"},
      {"n_ver", "0201"},
      {"n_ts", "8084dfe00b01"},
      {"n_lat", "80f082d903ff887a"},
      {"n_lon", "80a5963a80897a"},
      {"n_tagcnt", "0100"},
      {"n_tagkey", "00"},
      {"n_tagval", "02c384"},
      {"w_id", "1402"},
      {"w_ver", "0101"},
      {"w_ts", "8084dfe00b00"},
      {"w_ndcnt", "0202"},
      {"w_ndref", "0a03000a"},
      {"w_tagcnt", "0001"},
      {"w_tagkey", "00"},
      {"w_tagval", "0142"},
      {"r_id", "0e"},
      {"r_ver", "01"},
      {"r_ts", "8084dfe00b"},
      {"r_memcnt", "02"},
      {"r_memtype", "0100"},
      {"r_memref", "1409"},
      {"r_memrole", "0001"},
      {"r_tagcnt", "00"},
      {"r_tagkey", ""},
      {"r_tagval", ""},
  };
  // Fatal on purpose, because the loop below indexes expected by position. That loop also pins the
  // order of the columns, not just their contents.
  ASSERT_EQ(r.streams.size(), expected.size());
  size_t i = 0;
  for (const auto& [name, bytes] : r.streams) {
    EXPECT_EQ(name, expected[i].first);
    EXPECT_EQ(base::hex(bytes), expected[i].second) << name;
    ++i;
  }
  EXPECT_EQ(base::repr(r.stats), "{'verbatim': 2, 'nodes': 2, 'ways': 2, 'relations': 1}");
  EXPECT_EQ(ColumnarOSM().decode(r.streams), kWorked);
}

TEST_F(ColumnarOsmTest, DecodeLooksUpElementColumnsOnlyWhenAnElementReadsThem) {
  auto r = ColumnarOSM().encode(write(kWorked));
  // Verbatim-only input: the element columns are never needed.
  auto v = ColumnarOSM().encode(write("<osm>\n</osm>\n"));
  // The set is rebuilt from nothing rather than erased from, so a lookup of any other column would
  // raise KeyError.
  base::StreamSet only_five;
  for (const char* n : {"meta", "opcodes", "tag_keys", "roles", "verbatim"}) only_five.set(n, v.streams.at(n));
  EXPECT_EQ(ColumnarOSM().decode(only_five), "<osm>\n</osm>\n");
  // Nodes without tags never read the tag key or value columns.
  std::string plain = "  <node id=\"1\" version=\"1\" timestamp=\"2020-01-01T00:00:00Z\" lat=\"1\" lon=\"2\"/>\n";
  auto p = ColumnarOSM().encode(write(plain));
  // The single node has a tag count of 0, which is enough for decode to skip both tag columns. The
  // way and relation columns erased next go unread because no op code asks for them.
  p.streams.erase("n_tagkey");
  p.streams.erase("n_tagval");
  for (const char* n : {"w_id", "r_id", "r_memrole"}) p.streams.erase(n);
  EXPECT_EQ(ColumnarOSM().decode(p.streams), plain);
  // A missing column is reported by name when the first reader needs it.
  for (const char* missing : {"w_ndref", "r_memrole", "n_tagval"}) {
    // A fresh copy for each name keeps the removals independent; r.streams itself stays whole.
    auto s = r.streams;
    s.erase(missing);
    try {
      ColumnarOSM().decode(s);
      ADD_FAILURE() << missing;
    } catch (const base::KeyError& e) {
      EXPECT_EQ(std::string(e.what()), missing);
    }
  }
}

// Consecutive node references cost a byte each in the columns and about
// twenty in the text: the output outgrows the buffer reserved from the
// streams' size and must still come back exactly, from both decoders.
TEST_F(ColumnarOsmTest, OutputFarLargerThanTheStreamsDecodesExactly) {
  Bytes text = "<osm>\n";
  for (int w = 0; w < 3; ++w) {
    text += "  <way id=\"" + std::to_string(w + 1) + "\" version=\"1\" timestamp=\"2020-01-01T00:00:00Z\">\n";
    // A step of +1 is zigzag 2, one byte, against 24 bytes for the text line. Only the jump back
    // from 1039999 to 1000000 at the start of a later way needs three bytes.
    for (int k = 0; k < 40000; ++k) text += "    <nd ref=\"" + std::to_string(1000000 + k) + "\"/>\n";
    text += "  </way>\n";
  }
  text += "</osm>\n";
  const std::string path = write(text);
  auto r = ColumnarOSM().encode(path);
  uint64_t stored = 0;
  for (const auto& kv : r.streams) stored += kv.second.size();
  // Guards the premise of the test: if the columns were not far smaller than the text, the decodes
  // below would no longer force the output buffer to grow.
  ASSERT_GT(text.size(), 8 * stored);
  EXPECT_EQ(ColumnarOSM().decode(r.streams), text);
  auto rows = osmxml_codec::LosslessOSM().encode(path);
  EXPECT_EQ(osmxml_codec::LosslessOSM().decode(rows.streams), text);
}

TEST_F(ColumnarOsmTest, DecodeReportsEachKindOfDamage) {
  auto base_set = ColumnarOSM().encode(write(kWorked)).streams;
  // An empty msg means that only the kind of error is compared. An exception outside base::Error
  // is not caught here and fails the test.
  auto expect_error = [&](const std::string& what, const base::StreamSet& s, const std::string& kind,
                          const std::string& msg = "") {
    SCOPED_TRACE(what);
    try {
      ColumnarOSM().decode(s);
      ADD_FAILURE() << "no error";
    } catch (const base::Error& e) {
      EXPECT_EQ(std::string(e.kind()), kind) << e.what();
      if (!msg.empty()) {
        EXPECT_EQ(std::string(e.what()), msg);
      }
    }
  };
  // Both helpers change a copy, so every case below starts from undamaged streams and has one
  // known cause of failure.
  auto with = [&](const std::string& name, const Bytes& bytes) {
    auto s = base_set;
    s.set(name, bytes);
    return s;
  };
  auto without = [&](std::initializer_list<const char*> names) {
    auto s = base_set;
    for (const char* n : names) s.erase(n);
    return s;
  };
  expect_error("missing meta", without({"meta"}), "KeyError", "meta");
  // Two faults at once pin the order of reading: the key vocabulary announces two entries but
  // holds one unterminated byte, and that ValueError has to win over the KeyError for the absent
  // roles.
  expect_error("bad tag_keys before missing roles", [&] {
    auto s = with("tag_keys", "\x02x");
    s.erase("roles");
    return s;
  }(), "ValueError");
  expect_error("missing verbatim", without({"verbatim"}), "KeyError", "verbatim");
  expect_error("empty meta", with("meta", ""), "IndexError");
  // One id is left for two nodes, so the first node decodes and the second finds the column at its
  // end.
  expect_error("truncated id column", with("n_id", "\x0a"), "ValueError", "truncated varint");
  expect_error("overlong varint", with("n_ver", Bytes(10, '\xff')), "ValueError", "varint too long");
  expect_error("tag value not UTF-8", with("n_tagval", "\x01\xff"), "UnicodeDecodeError");
  expect_error("tag key id past the vocabulary", with("n_tagkey", "\x05"), "IndexError");
  // The explicit length is needed because a plain literal would stop at the leading zero byte.
  // Role 0 is valid for the first member; 7 fails on the second, since the vocabulary holds just
  // ids 0 and 1.
  expect_error("role id past the vocabulary", with("r_memrole", Bytes("\x00\x07", 2)), "IndexError");
  expect_error("member type code 3", with("r_memtype", Bytes("\x03\x00", 2)), "KeyError", "3");
  // The varint is 2^50 - 2, which zigzag turns into 2^49 - 1 seconds, millions of years past the
  // last four-digit year.
  expect_error("timestamp beyond year 9999", with("r_ts", "\xfe\xff\xff\xff\xff\xff\xff\x01"), "ValueError");
  expect_error("verbatim item not UTF-8", with("verbatim", "\x01\xc3"), "UnicodeDecodeError");
  // Op codes above 3 decode as relations; counts larger than the data end
  // in "truncated varint" rather than in an allocation.
  auto s = with("opcodes", Bytes("\x00\xff\x00", 3));
  EXPECT_EQ(ColumnarOSM().decode(s),
            "<osm>\n  <relation id=\"7\" version=\"1\" timestamp=\"2020-01-01T00:00:00Z\">\n"
            "    <member type=\"way\" ref=\"10\" role=\"outer\"/>\n    <member type=\"node\" ref=\"5\" role=\"\"/>\n"
            "  </relation>\n</osm>\n");
  // The count decodes to 2^63 - 1, while the member columns hold two entries.
  expect_error("huge member count", with("r_memcnt", "\xff\xff\xff\xff\xff\xff\xff\xff\x7f"), "ValueError",
               "truncated varint");
}

TEST_F(ColumnarOsmTest, DamagedStreamsFailWithAnErrorNeverACrash) {
  const auto good = ColumnarOSM().encode(write(kWorked)).streams;
  int failures = 0;
  // The decoded text is not compared, because many altered bytes, such as a changed id, still form
  // a valid document. What counts is that decode either returns or throws a base::Error.
  auto attempt = [&](const base::StreamSet& s) {
    try {
      ColumnarOSM().decode(s);
    } catch (const base::Error&) {
      ++failures;  // any other exception escapes and fails the test
    }
  };
  for (const auto& [name, bytes] : good) {
    // Every proper prefix of every column is tried, including the empty one. With 102 bytes in all
    // columns together that makes 102 cuts, and the four masks below add 408 altered sets. Mask
    // 0x80 flips the continuation bit of a varint, so it joins or splits neighbouring values.
    for (size_t cut = 0; cut < bytes.size(); ++cut) {
      auto s = good;
      s.set(name, bytes.substr(0, cut));
      attempt(s);
    }
    for (size_t i = 0; i < bytes.size(); ++i) {
      for (unsigned char x : {0x01, 0x40, 0x80, 0xff}) {
        auto s = good;
        Bytes b = bytes;
        b[i] = static_cast<char>(b[i] ^ x);
        s.set(name, b);
        attempt(s);
      }
    }
  }
  EXPECT_GT(failures, 100);
}

TEST_F(ColumnarOsmTest, MutatedDocumentsAlwaysRoundTrip) {
  // Single-character edits of a canonical document: every result must
  // encode without error and decode to exactly its own bytes.
  const std::string alphabet = "0123456789.-+e\"<>/ \t\r\n_aZT:x";
  const std::string doc = kWorked;
  // A fixed seed makes all 400 rounds the same on every run, so a failure can be repeated. The
  // seed must not be zero, because the shift-and-xor steps would then yield zero forever.
  uint64_t state = 0x9E3779B97F4A7C15ull;
  auto next = [&] {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    return state;
  };
  for (int round = 0; round < 400; ++round) {
    std::string text = doc;
    for (int edits = 1 + static_cast<int>(next() % 3); edits > 0; --edits) {
      size_t at = next() % text.size();
      // A skipped position still uses up one of the one to three edits, so a round may leave the
      // text unchanged.
      if ((static_cast<unsigned char>(text[at]) & 0x80) != 0) continue;  // keep the text UTF-8
      text[at] = alphabet[next() % alphabet.size()];
    }
    auto r = ColumnarOSM().encode(write(text));
    ASSERT_EQ(ColumnarOSM().decode(r.streams), text) << text;
  }
}

TEST_F(ColumnarOsmTest, SharesTheStructuredTestOfTheRowMajorCodec) {
  std::string ts = "2020-01-01T00:00:00Z";
  Bytes text = "  <node id=\"1\" version=\"1\" timestamp=\"" + ts + "\" lat=\"49.6100000\" lon=\"6\"/>\n" +
               "  <node id=\"2\" version=\"01\" timestamp=\"" + ts + "\" lat=\"1\" lon=\"6\"/>\n" +
               "  <node id=\"x\" version=\"1\" timestamp=\"" + ts + "\" lat=\"1\" lon=\"6\"/>\n" +
               "  <node id=\"3\" version=\"1\" timestamp=\"" + ts + "\" lat=\"nan\" lon=\"6\"/>\n" +
               "  <node id=\"4\" version=\"1\" timestamp=\"" + ts + "\" lat=\"1\" lon=\"6\"/>\n";
  auto r = ColumnarOSM().encode(write(text));
  // The first four lines would not be rebuilt exactly from numbers: trailing zeros in 49.6100000,
  // the leading zero in version 01, an id that is not a number, and nan. They are kept as verbatim
  // items, op code 0, and the plain fifth line alone becomes a node.
  EXPECT_EQ(r.streams.at("opcodes"), Bytes("\x00\x00\x00\x00\x01", 5));
  EXPECT_EQ(ColumnarOSM().decode(r.streams), text);
}

TEST_F(ColumnarOsmTest, RealisticExtractRoundTripsAndReportsLossless) {
  std::string path = std::string(KZ9_SOURCE_DIR) + "/codecs/osmxml/testdata/extract.osm";
  ColumnarOSM codec;
  auto r = codec.encode(path);
  EXPECT_EQ(ColumnarOSM().decode(deserialize(serialize(r.streams, 1).first)), base::read_file(path));
  std::ostringstream out;
  // Without a line limit the title says "full file". A PBF size of one byte is smaller than any
  // framed result, which makes the "PBF beats" line certain.
  auto [lossless, size] = run(path, 1, std::nullopt, 1, &out);
  EXPECT_TRUE(lossless);
  EXPECT_GT(size, 0u);
  std::string report = out.str();
  EXPECT_NE(report.find("=== Columnar OSM v2: extract.osm (full file) ==="), std::string::npos) << report;
  EXPECT_NE(report.find("\nStreams (lzma), grouped:\n  n "), std::string::npos) << report;
  EXPECT_NE(report.find("  PBF beats KZ-9 v2 by "), std::string::npos);
  EXPECT_NE(report.find("LOSSLESS (byte-for-byte): True"), std::string::npos);
}

// A city block of canonical elements, large enough that the structured
// encoding beats compressing the text as a whole.
Bytes generated_extract() {
  std::string s = "<?xml version='1.0' encoding='UTF-8'?>\n<osm version=\"0.6\">\n";
  for (int i = 0; i < 6000; ++i) {
    // The modulo terms keep each timestamp a real date: months 01 to 09, days 10 to 19, hours 10
    // to 19, minutes 20 to 26.
    s += "  <node id=\"" + std::to_string(1000 + i * 3) + "\" version=\"" + std::to_string(1 + i % 4) +
         "\" timestamp=\"2021-0" + std::to_string(1 + i % 9) + "-1" + std::to_string(i % 10) + "T1" +
         std::to_string(i % 10) + ":2" + std::to_string(i % 7) + ":0" + std::to_string(i % 10) + "Z\" lat=\"49.6" +
         std::to_string(100000 + (i * 7919) % 90000) + "\" lon=\"6.1" + std::to_string(200000 + (i * 104729) % 90000) +
         "\"";
    if (i % 9 == 0) s += ">\n    <tag k=\"amenity\" v=\"bench\"/>\n  </node>\n";
    else s += "/>\n";
  }
  for (int w = 0; w < 800; ++w) {
    s += "  <way id=\"" + std::to_string(500 + w) + "\" version=\"1\" timestamp=\"2022-05-05T05:05:05Z\">\n";
    // The references run through the node ids in steps of 3. The last is 1000 + 4799 * 3 = 15397,
    // below the largest node id 18997, so each one names an existing node.
    for (int k = 0; k < 6; ++k) s += "    <nd ref=\"" + std::to_string(1000 + (w * 6 + k) * 3) + "\"/>\n";
    s += "    <tag k=\"highway\" v=\"residential\"/>\n  </way>\n";
  }
  return s + "</osm>\n";
}

TEST_F(ColumnarOsmTest, WholeFileCompressAndDecompressThroughTheProgram) {
  std::string kz9 = std::string(KZ9_BIN_DIR) + "/kz9";
  if (!base::path_exists(kz9)) GTEST_SKIP() << "kz9 program not built";
  Bytes text = generated_extract();
  std::string in = write(text), packed = dir_.path() + "/x.kz9", back = dir_.path() + "/back.osm";
  auto sh = [](const std::string& cmd) { return base::run_status(cmd + " >/dev/null 2>&1"); };
  ASSERT_EQ(sh(kz9 + " compress osm " + in + " " + packed), 0);
  Bytes container = base::read_file(packed);
  ASSERT_GE(container.size(), 5u);
  // The round trip below would also pass if the program had fallen back to compressing the text as
  // a whole, so the header is checked to prove that the columnar codec was used.
  EXPECT_EQ(container.substr(0, 5), Bytes("KZ9\x04", 4) + Bytes(1, '\x02'));  // structured, codec id 2
  ASSERT_EQ(sh(kz9 + " decompress " + packed + " " + back), 0);
  EXPECT_EQ(base::read_file(back), text);
}

TEST_F(ColumnarOsmTest, BenchmarkProgramExitStatusFollowsTheVerdict) {
  std::string bench = std::string(KZ9_BENCH_BIN_DIR) + "/osmxml_columns_codec_bench";
  if (!base::path_exists(bench)) GTEST_SKIP() << "benchmark program not built";
  std::string extract = std::string(KZ9_SOURCE_DIR) + "/codecs/osmxml/testdata/extract.osm";
  std::string out = dir_.path() + "/report.txt";
  auto run_bench = [&](const std::string& args) {
    // The shell empties the report file before each run, so the empty reports expected below show
    // that a refused run printed nothing, not that an old report was left.
    return base::run_status(bench + " " + args + " >" + out + " 2>/dev/null");
  };
  EXPECT_EQ(run_bench(extract + " 0 0 123456"), 0);
  EXPECT_NE(base::read_file(out).find("PBF baseline:        "), std::string::npos);
  EXPECT_EQ(run_bench(extract + " abc"), 2);  // refused before the input is read
  EXPECT_EQ(base::read_file(out), "");
  EXPECT_EQ(run_bench(dir_.path() + "/missing.osm"), 2);
  EXPECT_EQ(base::read_file(out), "");
}

}  // namespace
}  // namespace osmxml_columns_codec
