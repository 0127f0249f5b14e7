/*
 * Checks the OSM XML codec from both sides: exact stream bytes for small documents, and the text
 * the decoder rebuilds from them. Encoder tests go through a fixture that writes the input to a
 * temporary file, encodes it with one shared codec and decodes the streams with a fresh one, so
 * only the streams can carry information across. Decoder tests skip the encoder and start from a
 * small hand-made stream set that they damage one stream at a time. The rest cover the line
 * parser, the rendering templates, the framing into one blob, the benchmark report and a larger
 * sample extract.
 */
#include <gtest/gtest.h>

#include <sstream>

#include "codecs/osmxml/lossless_osm.h"
#include "codecs/osmxml/osm_bench.h"
#include "codecs/osmxml/osm_frame.h"
#include "core/errors.h"
#include "core/files.h"
#include "core/text.h"

namespace osmxml_codec {
namespace {

using base::Bytes;

// GoogleTest builds a new fixture for each test, so the key and role counters of codec_ start
// empty in each test but add up over the encodes within one.
class LosslessOsmTest : public ::testing::Test {
 protected:
  // The counter gives each call its own file name, so a test that encodes twice does not overwrite
  // its earlier input.
  std::string write(const Bytes& text) {
    std::string path = dir_.path() + "/in" + std::to_string(files_++) + ".osm";
    base::write_file(path, text);
    return path;
  }
  kz9::EncodeResult encode(const Bytes& text, std::optional<int64_t> max_lines = std::nullopt) {
    return codec_.encode_slice(write(text), max_lines);
  }
  // Encodes, checks the round trip, returns the op codes.
  Bytes roundtrip_ops(const Bytes& text) {
    auto r = encode(text);
    // A new object decodes, so a vocabulary left in codec_ by the encoder cannot hide a stream
    // that lacks something.
    EXPECT_EQ(LosslessOSM().decode(r.streams), *r.raw);
    EXPECT_EQ(*r.raw, text);
    return r.streams.at("opcodes");
  }
  base::TempDir dir_{"osmxml_test"};
  int files_ = 0;
  LosslessOSM codec_;
};

// Already in canonical form and without a line feed; callers add their own, and a changed space or
// attribute order here would turn the record into a verbatim line.
const char* kNode = "  <node id=\"5\" version=\"1\" timestamp=\"2020-01-01T00:00:00Z\" lat=\"49.61\" lon=\"6.13\"/>";

TEST_F(LosslessOsmTest, NodeRecordMatchesTheWorkedBytes) {
  Bytes text = std::string(kNode) + "\n" +
               "  <node id=\"7\" version=\"1\" timestamp=\"2020-01-01T00:01:00Z\" lat=\"49.61\" lon=\"6.13\"/>\n";
  auto r = encode(text);
  const Bytes& nodes = r.streams.at("nodes");
  // Field by field: id 5 zigzags to 0a, version 01, 1577836800 s doubles to 3155673600 (80 84 df
  // e0 0b), lat 496100000 doubles to 992200000 (c0 8a 8f d9 03), lon 61300000 doubles to 122600000
  // (c0 f4 ba 3a), and 00 is the tag count. The explicit length keeps that last zero byte.
  Bytes first("\x0a\x01\x80\x84\xdf\xe0\x0b\xc0\x8a\x8f\xd9\x03\xc0\xf4\xba\x3a\x00", 17);
  // Must stop the test when it fails, because substr throws if its start lies past the end.
  ASSERT_GE(nodes.size(), 20u);
  EXPECT_EQ(base::hex(nodes.substr(0, 17)), base::hex(first));
  // The second node is coded against the first: id +2 gives 04, the version is stored whole as 01,
  // and 60 seconds later gives 120, which is 78.
  EXPECT_EQ(base::hex(nodes.substr(17, 3)), "040178");
  EXPECT_EQ(r.streams.at("opcodes"), Bytes("\x01\x01", 2));
  EXPECT_EQ(LosslessOSM().decode(r.streams), text);
}

TEST_F(LosslessOsmTest, SmallDocumentGivesTheDocumentedStreamSet) {
  Bytes text = "<?xml version=\"1.0\"?>\n<osm>\n" + std::string(kNode) + "\n</osm>\n";
  auto r = encode(text);
  const auto& s = r.streams;
  std::vector<std::string> names;
  for (const auto& [name, bytes] : s) names.push_back(name);
  // Comparing vectors fixes the order as well as the names, and shows that the empty ways and
  // relations streams are still present.
  EXPECT_EQ(names, (std::vector<std::string>{"meta", "opcodes", "tag_keys", "roles", "nodes", "ways", "relations",
                                             "verbatim"}));
  EXPECT_EQ(s.at("opcodes"), Bytes("\x00\x00\x01\x00", 4));
  EXPECT_EQ(s.at("meta"), "\x01");
  // Each unstructured line is an item of its own, with its byte length in front: 21 (hex 15), 5
  // and 6.
  EXPECT_EQ(s.at("verbatim"), Bytes("\x15<?xml version=\"1.0\"?>\x05<osm>\x06</osm>"));
  // An empty vocabulary still writes its count, so the stream is one zero byte and not empty.
  EXPECT_EQ(s.at("tag_keys"), Bytes(1, '\0'));
  // Kinds that do not occur are left out of the counts instead of being listed as zero.
  EXPECT_EQ(base::repr(r.stats), "{'verbatim': 3, 'nodes': 1}");
}

// The node with id 3 sits between the two ways on purpose: with one id chain for all kinds, way 4
// would be stored as +1 and not as -6. Likewise the first member ref is stored as the full 10,
// although the last nd ref was 103.
TEST_F(LosslessOsmTest, DeltaChainsRunPerKindAndAcrossElements) {
  Bytes text =
      "  <way id=\"10\" version=\"1\" timestamp=\"2020-01-01T00:00:00Z\">\n    <nd ref=\"100\"/>\n"
      "    <nd ref=\"105\"/>\n  </way>\n"
      "  <node id=\"3\" version=\"1\" timestamp=\"1970-01-01T00:00:00Z\" lat=\"0\" lon=\"0\"/>\n"
      "  <way id=\"4\" version=\"1\" timestamp=\"2020-01-01T00:00:00Z\">\n    <nd ref=\"103\"/>\n  </way>\n"
      "  <relation id=\"1\" version=\"1\" timestamp=\"1970-01-01T00:00:00Z\">\n"
      "    <member type=\"way\" ref=\"10\" role=\"outer\"/>\n    <member type=\"node\" ref=\"4\" role=\"\"/>\n"
      "  </relation>\n";
  auto r = encode(text);
  // Ways: id 10 (14), v1, ts, 2 refs: 100 (c8 01), +5 (0a), no tags; then id
  // 4 (-6 -> 0b), v1, ts +0, 1 ref: -2 (03).
  EXPECT_EQ(base::hex(r.streams.at("ways")), "1401" "8084dfe00b" "02c8010a00" "0b0100" "010300");
  // Members: way 10 (14) then node 4 (-6 -> 0b), one chain; roles ranked
  // "outer" 0, "" 1.
  EXPECT_EQ(base::hex(r.streams.at("relations")), "020100" "02" "011400" "000b01" "00");
  // Both roles occur once, so first-seen order decides. The empty role is a real entry made of its
  // terminator alone, hence two zero bytes at the end.
  EXPECT_EQ(r.streams.at("roles"), Bytes("\x02outer\x00\x00", 8));
  EXPECT_EQ(LosslessOSM().decode(r.streams), text);
}

TEST_F(LosslessOsmTest, TagKeysRankByCountThenFirstSeenAcrossEncodes) {
  auto node = [](int id, const std::vector<std::string>& keys) {
    std::string s = "  <node id=\"" + std::to_string(id) +
                    "\" version=\"1\" timestamp=\"2020-01-01T00:00:00Z\" lat=\"1\" lon=\"2\">\n";
    for (auto& k : keys) s += "    <tag k=\"" + k + "\" v=\"x\"/>\n";
    return s + "  </node>\n";
  };
  // The counts are c 3, b 2 and a 2. The repeated c in the last node counts twice, and b comes
  // before a because it was seen first.
  auto r = encode(node(1, {"b", "a"}) + node(2, {"c", "b"}) + node(3, {"a", "c", "c"}));
  // The count is a separate literal because c is a hex digit: written together, the escape would
  // swallow it and give the single byte 3c.
  EXPECT_EQ(r.streams.at("tag_keys"), Bytes("\x03" "c\0b\0a\0", 7));
  EXPECT_EQ(codec_.tag_key_counter["c"], 3u);
  // The same object counts on: "d" joins the vocabulary with the old keys.
  auto r2 = encode(node(4, {"d"}));
  EXPECT_EQ(r2.streams.at("tag_keys"), Bytes("\x04" "c\0b\0a\0d\0", 9));
  EXPECT_EQ(LosslessOSM().decode(r2.streams), node(4, {"d"}));
}

TEST_F(LosslessOsmTest, ElementsThatCannotRenderBackGoVerbatim) {
  const std::string good_head = "  <node id=\"5\" version=\"1\" timestamp=\"2020-01-01T00:00:00Z\" lat=\"49.61\" lon=\"6.13\"";
  // A control: the unaltered head must become a record, otherwise the cases below could go
  // verbatim for a reason they share and prove nothing.
  ASSERT_EQ(roundtrip_ops(good_head + "/>\n"), Bytes("\x01", 1));
  auto node_with = [](const std::string& id, const std::string& ver, const std::string& ts, const std::string& lat) {
    return "  <node id=\"" + id + "\" version=\"" + ver + "\" timestamp=\"" + ts + "\" lat=\"" + lat +
           "\" lon=\"6.13\"/>\n";
  };
  const std::string ts = "2020-01-01T00:00:00Z";
  // Each case has one feature that a record could not give back. For example 49.6100000 and 49.61
  // are the same number in 1e-7 degrees, so the zeros would be lost; an eighth decimal does not
  // fit that unit; and a NUL in a key or role would end its vocabulary entry early. The NULs are
  // added as Bytes(1, '\0') since a C string literal would stop at them.
  std::vector<std::pair<std::string, Bytes>> cases = {
      {"coordinate with trailing zeros", node_with("5", "1", ts, "49.6100000")},
      {"coordinate with plus sign", node_with("5", "1", ts, "+49.61")},
      {"coordinate in exponent form", node_with("5", "1", ts, "4.961e1")},
      {"coordinate with eight decimals", node_with("5", "1", ts, "49.61162345")},
      {"NaN coordinate", node_with("5", "1", ts, "nan")},
      {"infinite coordinate", node_with("5", "1", ts, "inf")},
      {"huge coordinate", node_with("5", "1", ts, "123456789012345678901234567890")},
      {"non-numeric coordinate", node_with("5", "1", ts, "north")},
      {"version with leading zero", node_with("5", "01", ts, "49.61")},
      {"negative version", node_with("5", "-1", ts, "49.61")},
      {"empty id", node_with("", "1", ts, "49.61")},
      {"non-numeric id", node_with("abc", "1", ts, "49.61")},
      {"id with leading zero", node_with("007", "1", ts, "49.61")},
      {"id beyond the varints", node_with("123456789012345678901234567890", "1", ts, "49.61")},
      {"one-digit timestamp fields", node_with("5", "1", "2020-1-1T0:0:0Z", "49.61")},
      {"impossible date", node_with("5", "1", "2020-02-30T00:00:00Z", "49.61")},
      {"timestamp text", node_with("5", "1", "yesterday", "49.61")},
      {"NUL in a tag key",
       good_head + ">\n    <tag k=\"a" + Bytes(1, '\0') + "b\" v=\"x\"/>\n  </node>\n"},
      {"carriage return line end", good_head + "/>\r\n"},
      {"extra attribute", "  <node id=\"5\" version=\"1\" timestamp=\"2020-01-01T00:00:00Z\" lat=\"49.61\" lon=\"6.13\" user=\"x\"/>\n"},
      {"other indent", " " + good_head + "/>\n"},
      {"empty element with a close tag", good_head + ">\n  </node>\n"},
      {"tag before nd", "  <way id=\"1\" version=\"1\" timestamp=\"" + ts +
                            "\">\n    <tag k=\"a\" v=\"b\"/>\n    <nd ref=\"1\"/>\n  </way>\n"},
      {"reference with leading zero",
       "  <way id=\"1\" version=\"1\" timestamp=\"" + ts + "\">\n    <nd ref=\"007\"/>\n  </way>\n"},
      {"reference beyond the varints", "  <way id=\"1\" version=\"1\" timestamp=\"" + ts +
                                           "\">\n    <nd ref=\"123456789012345678901234567890\"/>\n  </way>\n"},
      {"NUL in a role", "  <relation id=\"1\" version=\"1\" timestamp=\"" + ts + "\">\n    <member type=\"node\" ref=\"1\" role=\"a" +
                            Bytes(1, '\0') + "\"/>\n  </relation>\n"},
      {"unclosed element", good_head + ">\n    <tag k=\"a\" v=\"b\"/>\n"},
  };
  for (const auto& [what, text] : cases) {
    SCOPED_TRACE(what);
    Bytes ops = roundtrip_ops(text);
    // Requires op 0 throughout but leaves the number of items open, as a rejected element may be
    // stored as a block or line by line.
    EXPECT_EQ(ops.find_first_not_of('\0'), Bytes::npos) << base::hex(ops);
  }
}

TEST_F(LosslessOsmTest, ParserFollowsTheLinePatterns) {
  LosslessOSM c;
  ElementRecord rec;
  // The vector is gone once the call returns, but its views point at string literals, so rec can
  // still be inspected afterwards.
  auto parse = [&](std::vector<std::string_view> lines) { return c.parse_block(lines, rec); };
  EXPECT_EQ(parse({"\t<node id=\"1\" id=\"2\" user=\"x\" lat='3'/>"}), OP_NODE);
  EXPECT_EQ(rec.id, "2");  // a repeated attribute keeps its later value
  EXPECT_FALSE(rec.lat);   // single quotes are no attribute
  EXPECT_FALSE(rec.version);
  EXPECT_EQ(parse({"<nodes id=\"1\">", "anything"}), OP_NODE);  // prefix test only; last line unread
  // The parser is looser than the encoder: it accepts nd and tag lines in mixed order and reads
  // 007 as 7. Such elements are only turned away later, when the rebuilt lines or numbers differ
  // from the text. Values are kept raw, so the entity stays undecoded.
  EXPECT_EQ(parse({"<way>", "    <nd ref=\"007\"/>", "    <tag k=\"\" v=\"&amp;\"/>", "    <nd ref=\"9\"/>", "x"}), OP_WAY);
  ASSERT_EQ(rec.nds.size(), 2u);
  EXPECT_TRUE(rec.nds[0] == 7 && rec.nds[1] == 9);
  EXPECT_EQ(rec.tags[0], (Tag{"", "&amp;"}));
  EXPECT_EQ(parse({"<relation>", "    <member type=\"way\" ref=\"1\" role=\"\"/>", "</relation>"}), OP_REL);
  EXPECT_EQ(rec.members[0].type, "way");
  // Each list breaks one rule: a known element name, child lines indented by exactly four spaces
  // (three and five both fail) with nothing after the tag, children that belong to their parent,
  // refs made of one or more digits, and a known member type.
  for (std::vector<std::string_view> bad : std::vector<std::vector<std::string_view>>{
           {"<changeset id=\"1\"/>"},
           {"<node>", "    <nd ref=\"1\"/>", "</node>"},
           {"<way>", "    <member type=\"node\" ref=\"1\" role=\"\"/>", "</way>"},
           {"<relation>", "    <nd ref=\"1\"/>", "</relation>"},
           {"<node>", "   <tag k=\"a\" v=\"b\"/>", "</node>"},
           {"<node>", "     <tag k=\"a\" v=\"b\"/>", "</node>"},
           {"<node>", "    <tag k=\"a\" v=\"b\"/>\r", "</node>"},
           {"<way>", "    <nd ref=\"-1\"/>", "</way>"},
           {"<way>", "    <nd ref=\"\"/>", "</way>"},
           {"<relation>", "    <member type=\"area\" ref=\"1\" role=\"\"/>", "</relation>"}}) {
    EXPECT_FALSE(parse(bad)) << bad[0] << " / " << bad[1];
  }
  Lines out;
  // With no template for the op this returns false, unlike render, which treats an unknown op as a
  // relation.
  EXPECT_FALSE(c._reconstruct(OP_VERBATIM, rec, out));
  EXPECT_FALSE(c._reconstruct(7, rec, out));
}

// The decoders write each element as one piece; it must read exactly as
// the template lines the encoder compares against, joined by line feeds.
TEST_F(LosslessOsmTest, RenderedElementsEqualTheTemplateLines) {
  // Carries coordinates, refs and members all at once, so the same record can be put through all
  // three templates.
  ElementRecord full;
  full.id = "7";
  full.version = "2";
  full.ts = "2020-01-01T00:00:00Z";
  full.lat = "1.5";
  full.lon = "-0.25";
  // The bare ampersand and the empty key and value show that both paths write tag text in the same
  // way, including any treatment of special characters.
  full.tags = {{"name", "A & B"}, {"", ""}};
  full.nds = {1, 22};
  full.members = {{"node", 5, "outer"}, {"relation", 6, ""}};
  ElementRecord bare;  // absent attributes print as None
  for (const ElementRecord* rec : {&full, &bare}) {
    for (int op : {OP_NODE, OP_WAY, OP_REL}) {
      // A copy, since the passes below clear the children and the next op needs them again.
      ElementRecord r = *rec;
      for (int pass = 0; pass < 2; ++pass) {  // with children, then without
        Lines lines;
        ASSERT_TRUE(LosslessOSM()._reconstruct(op, r, lines));
        // Starting with text in the string proves that render appends and does not overwrite.
        std::string rendered = "prefix";
        LosslessOSM::render(op, r, rendered);
        std::string joined = "prefix";
        for (size_t i = 0; i < lines.size(); ++i) joined += (i ? "\n" : "") + lines[i];
        EXPECT_EQ(rendered, joined) << op;
        r.tags.clear();
        r.nds.clear();
        r.members.clear();
      }
    }
  }
}

TEST_F(LosslessOsmTest, LineLimitAndEmptyInputs) {
  struct Case {
    Bytes text;
    std::optional<int64_t> limit;
    Bytes ops, verbatim, meta, raw;
  };
  // Empty text still counts as one empty line, giving one op and a zero length, whereas a limit of
  // 0 keeps no lines and leaves both streams empty; both decode to nothing. A lone line feed
  // differs from empty text only in meta. A limit of -2 on three lines keeps the first, and a
  // limit of 9 on two lines keeps them all.
  for (const Case& c : std::vector<Case>{
           {"", std::nullopt, Bytes(1, '\0'), Bytes(1, '\0'), Bytes(1, '\0'), ""},
           {"\n", std::nullopt, Bytes(1, '\0'), Bytes(1, '\0'), "\x01", "\n"},
           {"a\nb\n", 0, "", "", Bytes(1, '\0'), ""},
           {"a\nb\nc", 2, Bytes(2, '\0'), "\x01" "a\x01" "b", "\x01", "a\nb\n"},  // as `head -n 2`
           {"a\nb\nc\n", -2, Bytes(1, '\0'), "\x01" "a", "\x01", "a\n"},
           {"a\nb\n", 9, Bytes(2, '\0'), "\x01" "a\x01" "b", "\x01", "a\nb\n"}}) {
    auto r = encode(c.text, c.limit);
    EXPECT_EQ(r.streams.at("opcodes"), c.ops);
    EXPECT_EQ(r.streams.at("verbatim"), c.verbatim);
    EXPECT_EQ(r.streams.at("meta"), c.meta);
    // raw is the input after the line limit, and that is what decoding must reproduce, not the
    // whole file.
    EXPECT_EQ(*r.raw, c.raw);
    EXPECT_EQ(LosslessOSM().decode(r.streams), c.raw);
  }
}

TEST_F(LosslessOsmTest, InputThatIsNotUtf8KeepsTheDecodingError) {
  // The byte ff cannot occur anywhere in UTF-8, so the input is refused instead of being stored
  // verbatim.
  EXPECT_THROW(encode("<osm>\xff</osm>\n"), base::UnicodeDecodeError);
  EXPECT_THROW(codec_.encode_slice(dir_.path() + "/missing.osm", std::nullopt), base::OSError);
}

// A stream set of one node and one verbatim line, to damage stream by stream.
base::StreamSet sample_streams() {
  base::StreamSet s;
  s.set("meta", "\x01");
  s.set("opcodes", Bytes("\x00\x01", 2));
  s.set("tag_keys", Bytes("\x01k\x00", 3));
  s.set("roles", Bytes(1, '\0'));
  // Reads as id +1 (02), version 1, then zero for time, lat and lon, one tag, key id 0, value
  // length 1 and the value v.
  s.set("nodes", Bytes("\x02\x01\x00\x00\x00\x01\x00\x01v", 9));
  s.set("ways", "");
  s.set("relations", "");
  s.set("verbatim", "\x01x");
  return s;
}

TEST(LosslessOsmDecode, RebuildsAndReportsEachKindOfDamage) {
  LosslessOSM c;
  EXPECT_EQ(c.decode(sample_streams()),
            "x\n  <node id=\"1\" version=\"1\" timestamp=\"1970-01-01T00:00:00Z\" lat=\"0\" lon=\"0\">\n"
            "    <tag k=\"k\" v=\"v\"/>\n  </node>\n");
  auto damaged = [](const std::string& name, const Bytes& bytes) {
    auto s = sample_streams();
    s.set(name, bytes);
    return s;
  };
  // Compares the kind, and the message too unless msg is empty. An exception not derived from
  // base::Error is not caught here and fails the test.
  auto expect_error = [&](const base::StreamSet& s, const std::string& kind, const std::string& msg) {
    try {
      c.decode(s);
      ADD_FAILURE() << "no error, expected " << kind;
    } catch (const base::Error& e) {
      EXPECT_EQ(std::string(e.kind()), kind) << e.what();
      if (!msg.empty()) {
        EXPECT_EQ(std::string(e.what()), msg);
      }
    }
  };
  auto without = sample_streams();
  without.erase("relations");
  expect_error(without, "KeyError", "relations");
  expect_error(damaged("meta", ""), "IndexError", "the meta stream is empty");
  // Stops after the version, so the read of the timestamp finds no byte.
  expect_error(damaged("nodes", Bytes("\x02\x01", 2)), "ValueError", "truncated varint");
  // A 64-bit varint needs at most ten bytes, and here all ten say that more follow. The length
  // error must win although the stream ends at the same point.
  expect_error(damaged("nodes", Bytes(10, '\x80')), "ValueError", "varint too long");
  // The count promises two keys, but only one is there.
  expect_error(damaged("tag_keys", Bytes("\x02k\x00", 3)), "ValueError", "");
  expect_error(damaged("verbatim", "\x01\xff"), "UnicodeDecodeError", "");
  // The tag refers to key id 5 while the vocabulary holds only id 0.
  expect_error(damaged("nodes", Bytes("\x02\x01\x00\x00\x00\x01\x05\x01v", 9)), "IndexError",
               "a vocabulary id past the end of its vocabulary (1 entry)");
  // The seven-byte varint is 2^43 - 2, which unzigzags to 2^42 - 1 seconds, roughly 139,000 years
  // after 1970.
  expect_error(damaged("nodes", Bytes("\x02\x01\xfe\xff\xff\xff\xff\xff\x01\x00\x00\x00", 12)), "ValueError", "year is out of range");
  auto rel = damaged("opcodes", "\x03");
  // One member with type code 3, which names no member type; the error carries the code itself.
  rel.set("relations", Bytes("\x02\x01\x00\x01\x03\x02\x00\x00", 8));
  expect_error(rel, "KeyError", "3");
  // Now the type is valid (0, node), but role id 1 points into a role vocabulary that has no
  // entries.
  rel.set("relations", Bytes("\x02\x01\x00\x01\x00\x02\x01\x00", 8));
  expect_error(rel, "IndexError", "");
  // Any op code above 3 is a relation; a value length past the end is cut.
  rel.set("opcodes", "\xff");
  rel.set("roles", Bytes("\x02r\x00\x00", 4));
  // Role id 1 is the empty second role. The tag then claims a value of 9 bytes with one left, so
  // the value becomes just v.
  rel.set("relations", Bytes("\x02\x01\x00\x01\x00\x02\x01\x01\x00\x09v", 11));
  // The sample's node and verbatim bytes are still in the set, but no op asks for them, so they
  // leave no trace in the output.
  EXPECT_EQ(c.decode(rel),
            "  <relation id=\"1\" version=\"1\" timestamp=\"1970-01-01T00:00:00Z\">\n"
            "    <member type=\"node\" ref=\"1\" role=\"\"/>\n    <tag k=\"k\" v=\"v\"/>\n  </relation>\n");
}

TEST(LosslessOsmDecode, DamagedStreamsFailWithAnErrorNeverACrash) {
  const auto good = sample_streams();
  for (const auto& [name, bytes] : good) {
    // Runs through every prefix of the stream, from empty to complete.
    for (size_t cut = 0; cut <= bytes.size(); ++cut) {
      // Changes the last kept byte: 00 leaves a plain cut, 01 flips the lowest bit, 80 flips the
      // varint continuation bit and ff inverts the whole byte.
      for (unsigned char x : {0x00, 0x01, 0x80, 0xff}) {
        auto s = good;
        Bytes b = bytes.substr(0, cut);
        if (!b.empty()) b.back() = static_cast<char>(b.back() ^ x);
        s.set(name, b);
        try {
          // Succeeding is allowed, since some variants are still readable; the full length with
          // mask 00 is the undamaged stream. Only an exception of another type, or a crash, fails
          // the test.
          LosslessOSM().decode(s);
        } catch (const base::Error&) {
        }
      }
    }
  }
}

TEST(LosslessOsmFrame, FramesTheEightStreamsAndReadsThemBack) {
  auto s = sample_streams();
  s.set("extra", "ignored");
  auto [blob, sizes] = serialize(s, 6);
  // The blob opens with the number of streams, 8, so the extra one is not counted; then comes the
  // first name with its length, 4.
  EXPECT_EQ(blob.substr(0, 6), Bytes("\x08\x04meta", 6));
  EXPECT_EQ(sizes.size(), 8u);
  // The first figure is the stream's own length, 9 bytes for nodes. The second, checked further
  // down, is 32 even for an empty stream.
  EXPECT_EQ(sizes.at("nodes").first, 9u);
  base::StreamSet back = deserialize(blob);
  s.erase("extra");
  EXPECT_EQ(back, s);
  base::StreamSet empty;
  for (const char* n : {"meta", "opcodes", "tag_keys", "roles", "nodes", "ways", "relations", "verbatim"}) empty.set(n, "");
  auto [eblob, esizes] = serialize(empty);
  EXPECT_EQ(esizes.at("verbatim").second, 32u);
  EXPECT_EQ(deserialize(eblob), empty);
  // A count of zero ends the reading at once, so the bytes after it are ignored, while an empty
  // blob lacks even the count and is an error.
  EXPECT_TRUE(deserialize(Bytes("\x00junk", 5)).empty());
  EXPECT_THROW(deserialize(""), base::ValueError);
  EXPECT_THROW(deserialize(blob.substr(0, blob.size() / 2)), base::Error);
  s.erase("verbatim");
  // Extra streams are dropped quietly, but a missing one of the eight is an error.
  EXPECT_THROW(serialize(s), base::KeyError);
}

TEST_F(LosslessOsmTest, BenchmarkReportsALosslessRoundTrip) {
  std::string path = write("<osm>\n" + std::string(kNode) + "\n</osm>\n");
  std::ostringstream out;
  // The third argument is the line limit: with 1, only the opening osm line is read, hence the
  // single verbatim item in the report and no node.
  auto [lossless, size] = run(path, 6, 1, 1000000, &out);
  EXPECT_TRUE(lossless);
  std::string report = out.str();
  EXPECT_NE(report.find("(first 1 lines) ==="), std::string::npos) << report;
  EXPECT_NE(report.find("Counts: {'verbatim': 1}"), std::string::npos);
  EXPECT_NE(report.find("LOSSLESS (byte-for-byte): True"), std::string::npos);
  EXPECT_NE(report.find("  KZ-9 beats PBF by "), std::string::npos);
  // Equal sizes count as a win for PBF, by 0.0%. In the next check the gap of 1000 is measured
  // against the first size, 1000, which gives 100%.
  EXPECT_EQ(pbf_comparison(1000, 1000, "KZ-9"), "  PBF beats KZ-9 by 0.0%");
  EXPECT_EQ(pbf_comparison(1000, 2000, "KZ-9"), "  KZ-9 beats PBF by 100.0%");
  EXPECT_EQ(first_difference("abcd", "abXd"), std::optional<size_t>(2));
  // When one text is a prefix of the other there is no differing position, so the result is absent
  // although the lengths differ.
  EXPECT_EQ(first_difference("ab", "abc"), std::nullopt);
  // The window takes 40 bytes before the position and 40 from it on: offsets 60 to 139, with Z at
  // 100.
  EXPECT_EQ(diff_window(std::string(100, 'a') + "Z" + std::string(100, 'b'), 100),
            "b'" + std::string(40, 'a') + "Z" + std::string(39, 'b') + "'");
  // Number parsing allows surrounding spaces and single underscores between digits, but not two in
  // a row.
  EXPECT_EQ(base::try_parse_int(" 1_5 "), 15);
  EXPECT_FALSE(base::try_parse_int("abc"));
  EXPECT_FALSE(base::try_parse_int("1__5"));
}

}  // namespace
}  // namespace osmxml_codec

namespace osmxml_codec {
namespace {

TEST(LosslessOsmExtract, RealisticExtractRoundTripsThroughTheFraming) {
  std::string path = std::string(KZ9_SOURCE_DIR) + "/codecs/osmxml/testdata/extract.osm";
  LosslessOSM codec;
  auto r = codec.encode(path);
  EXPECT_EQ(*r.raw, base::read_file(path));
  const auto& st = r.stats;
  // Lower bounds, not exact counts: they make sure that the sample reaches each record kind, so
  // the round trip below exercises them all.
  EXPECT_GT(st.at("nodes").as_int(), 100);
  EXPECT_GT(st.at("ways").as_int(), 10);
  EXPECT_GT(st.at("relations").as_int(), 0);
  EXPECT_GE(st.at("verbatim").as_int(), 4);  // header lines and the elements with user metadata
  // Takes the whole path, from framing and unframing to a decoder that has never seen the input.
  EXPECT_EQ(LosslessOSM().decode(deserialize(serialize(r.streams, 1).first)), *r.raw);
}

}  // namespace
}  // namespace osmxml_codec
