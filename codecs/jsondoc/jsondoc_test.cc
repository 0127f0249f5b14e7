/*
 * Checks that encoding and then decoding gives back exactly the input bytes, whatever they are.
 * Most tests push text through encode_document and decode_document directly, while the last goes
 * through a JSONDoc object and a file. Since input that is not JSON also round-trips, as verbatim
 * bytes, the tests that care about structure read the encoder's stats or the streams themselves.
 * Damaged streams are covered apart, where an error is an accepted outcome.
 */
#include "codecs/jsondoc/jsondoc.h"

#include <gtest/gtest.h>

#include <random>
#include <string>

#include "core/errors.h"
#include "core/files.h"

using namespace jsondoc_codec;

namespace {

// Several tests depend on the exact bytes: the final newline, the first three lines and what lies
// at byte 300. Check those expectations when editing this text.
const char kSample[] =
    "{\n"
    "  \"type\": \"FeatureCollection\",\n"
    "  \"features\": [\n"
    "    {\n"
    "      \"type\": \"Feature\",\n"
    "      \"properties\": {\"name\": \"caf\\u00e9 \\\"x\\\"\", \"pop\": 1200, \"ok\": true, \"n\": null},\n"
    "      \"geometry\": {\"type\": \"Point\", \"coordinates\": [-73.98765, 40.75, -0.0, 1e-7]}\n"
    "    },\n"
    "    {\n"
    "      \"type\": \"Feature\",\n"
    "      \"properties\": {},\n"
    "      \"geometry\": {\"type\": \"Point\", \"coordinates\": [-73.9871, 40.7512, 2.5E+10, []]}\n"
    "    }\n"
    "  ]\n"
    "}\n";

Bytes round_trip(BytesView doc) { return decode_document(encode_document(doc).streams); }

// A round trip alone can't show that parsing worked, as text kept whole in the tail passes too.
// This count tells the two apart.
int64_t verbatim(BytesView doc) { return encode_document(doc).stats.at("verbatim_bytes").as_int(); }

}  // namespace

TEST(JsonDoc, AwkwardInputsRoundTrip) {
  std::string deep = std::string(100000, '[') + std::string(100000, ']');
  // The second brace is already a fault, since an object member must start with a key, so this
  // exercises a huge tail rather than deep nesting.
  std::string deep_cut = std::string(200000, '{') ;
  // 600 distinct keys need ids larger than one byte can hold. The case that joins the text to
  // itself then meets each key again in a second top-level value.
  std::string many_keys = "{";
  for (int i = 0; i < 600; ++i) many_keys += "\"k" + std::to_string(i) + "\": [" + std::to_string(i * 7) + ", \"v\"], ";
  many_keys += "\"end\": 1.5}";
  std::string deep_objects;
  for (int i = 0; i < 50000; ++i) deep_objects += "{\"a\":";
  deep_objects += "1" + std::string(50000, '}');
  // The case with an embedded NUL passes its length, 17, because a plain literal would end at that
  // byte.
  const Bytes cases[] = {
      "",
      " \n\t ",
      "{}",
      "[]",
      "{\"a\":1,\"b\":[true,false,null],\"c\":{\"d\":\"e\"}}",
      "{\"a\": 1, \"b\": [1, 2, 3]}\n",                         // separators with spaces
      "{\r\n\t\"a\": [\r\n\t\t1,\r\n\t\t2\r\n\t]\r\n}\r\n",     // tabs and CRLF
      "{\n    \"a\" :  1 ,\"b\":\n[ ]}",                      // irregular white space
      "{\"a\":1}\n{\"a\":2}\n{\"b\":[3]}\n",                     // NDJSON
      "[1] [2]\n\n[3]",
      "123456789012345678901234567890",                        // beyond 64 bits
      "[1e400, -1E-400, 0.1e1, 123456789.123456789, 99999999999999999999.5]",
      "[NaN, Infinity, -Infinity, -0, -0.000, 0.000, 0, 10, 1.50]",
      "[18446744073709551616, -9223372036854775809, 999999999999999999, -999999999999999999]",
      "{\"k\xff\xfe\": \"\xc3\x28 bad utf-8 \xed\xa0\x80\"}",
      std::string("[\"nul\0inside\", 1]", 17),
      "[\"unterminated",
      "{\"a\": [1, 2,",
      "{\"a\" 1}",
      "[01, 2]",
      "[1.]",
      "tru",
      "12abc",
      "[2023-01-01 12:00:00] GET /index.html 200\n",
      "plain text, not JSON at all\nsecond line\n",
      "{\"a\":1}}}}",
      deep,
      deep_cut,
      deep_objects,
      many_keys,
      many_keys + many_keys,
  };
  for (const auto& c : cases) EXPECT_EQ(round_trip(c), c) << c.substr(0, 60);

  // The fixed seed gives the same inputs on each run, so a failure can be repeated.
  std::mt19937 rng(7);
  for (int i = 0; i < 50; ++i) {
    Bytes noise(rng() % 300, '\0');
    for (auto& ch : noise) ch = static_cast<char>("{}[],:\"\\ 0123456789.eE-+tfnaul\n\x80x"[rng() % 36]);
    EXPECT_EQ(round_trip(noise), noise);
  }
}

TEST(JsonDoc, ManyContextsAndDeepIndentationRoundTrip) {
  // Thousands of keys make contexts past the few thousand found by index;
  // each object comes twice, so the later values depend on the state kept
  // for contexts of both kinds (repeated strings, number deltas across
  // changing fraction digits).
  const char* nums[] = {"1.5", "2.125", "-3", "0", "-0.0", "17.25", "4e3", "12345678901234567890"};
  std::string doc = "[\n";
  for (int round = 0; round < 2; ++round) {
    doc += round ? ",\n  {\n" : "  {\n";
    for (int k = 0; k < 5000; ++k) {
      doc += "    \"key" + std::to_string(k) + "\": ";
      // Multiples of 3 get the same string in both rounds. Other keys move one place along nums:
      // key1 is 2.125 and then -3, so its fraction digits drop from three to none.
      doc += k % 3 ? nums[(k + round) % 8] : "\"s" + std::to_string(k % 7) + "\"";
      doc += k + 1 < 5000 ? ",\n" : "\n";
    }
    doc += "  }";
  }
  doc += "\n]\n";
  EXPECT_EQ(round_trip(doc), doc);
  EXPECT_EQ(verbatim(doc), 1);  // the final newline

  // Pretty layout nested deeper than the indentation predicted, with
  // elements at every level.
  std::string deep = "{\n";
  const int levels = 300;
  // Each level opens an array and an object but indents by only one unit, so at "end" 601
  // containers are open over 301 units of indentation.
  for (int d = 1; d <= levels; ++d) deep += std::string(2 * d, ' ') + "\"a\": [" + std::to_string(d) + ", {\n";
  deep += std::string(2 * levels + 2, ' ') + "\"end\": true\n";
  for (int d = levels; d >= 1; --d) deep += std::string(2 * d, ' ') + "}]\n";
  deep += "}\n";
  EXPECT_EQ(round_trip(deep), deep);
}

TEST(JsonDoc, EveryCutOfADocumentRoundTrips) {
  const Bytes doc = kSample;
  // Runs from the empty text to the whole one, and a failure prints the length of the cut.
  for (size_t n = 0; n <= doc.size(); ++n) ASSERT_EQ(round_trip(doc.substr(0, n)), doc.substr(0, n)) << n;
}

TEST(JsonDoc, WellFormedDocumentsLeaveNothingVerbatim) {
  EXPECT_EQ(verbatim(kSample), 1);  // the final newline only
  EXPECT_EQ(verbatim("{\"a\":[1,2,{\"b\":null}]}"), 0);
  // The newline between the two values has a token after it, so it isn't part of the tail.
  EXPECT_EQ(verbatim("{\"a\":1}\n{\"a\":2}"), 0);
  // A cut document is structured up to the cut: only the broken token stays.
  const Bytes cut = Bytes(kSample).substr(0, 300);
  // The cut falls inside the second "properties" key, leaving a newline, six spaces and eight
  // bytes of the key: 15 bytes, or 16 with the comma before them.
  EXPECT_LT(verbatim(cut), 20);
  // Pretty layout is predicted: no white space exceptions at all.
  auto r = encode_document("{\n  \"a\": [\n    1,\n    {}\n  ],\n  \"b\": \"x\"\n}");
  EXPECT_FALSE(r.streams.contains("ws"));
  EXPECT_EQ(r.stats.at("layout").as_str(), "pretty");
}

TEST(JsonDoc, GoldenStreams) {
  // The example of docs/jsondoc.md.
  auto r = encode_document("{\"id\":7,\"s\":\"a\"}\n{\"id\":8,\"s\":\"a\"}\n");
  const StreamSet& s = r.streams;
  // nlit and ws would be empty here, so they are absent.
  ASSERT_EQ(s.size(), 7u);
  EXPECT_EQ(s.at("meta"), Bytes("\x01\x00\x01\n\x00\x00\x00\x22\n", 9));
  // Six codes per object, differing only in the fifth: 3 for the first "a", 8 for its repeat,
  // which adds nothing to strings.
  EXPECT_EQ(s.at("struct"), Bytes("\x01\x01\x04\x02\x03\x00\x01\x01\x04\x02\x08\x00", 12));
  EXPECT_EQ(s.at("keys"), Bytes("id\0s\0", 5));
  // Three lengths per column, for strings, nfmt and nval: "id" has 0, 2, 2 and "s" has 2, 0, 0.
  EXPECT_EQ(s.at("columns"), Bytes("\x00\x02\x02\x02\x00\x00", 6));
  EXPECT_EQ(s.at("strings"), Bytes("a\0", 2));
  EXPECT_EQ(s.at("nfmt"), Bytes("\x00\x00", 2));
  // Signed deltas are stored doubled when positive: 7 from a start of 0 gives 14, then 8 - 7 = 1
  // gives 2.
  EXPECT_EQ(s.at("nval"), Bytes("\x0e\x02", 2));
}

TEST(JsonDoc, DamagedStreamSetsRaiseErrors) {
  const auto good = encode_document(kSample).streams;
  EXPECT_THROW(decode_document(StreamSet{}), base::KeyError);
  // A declared length of about 26 GB over a few bytes: refused, nothing
  // reserved up front (found by the fuzz target).
  EXPECT_THROW(decode_document(StreamSet{{"meta", Bytes("\x01\0\0\0\0\0\x9e\x9c\x9c\x9c" "cccccc\0\x0f", 18)}}),
               base::ValueError);
  int errors = 0;
  for (const auto& [name, bytes] : good) {
    // The step keeps this to at most 40 positions per stream, however long the stream is.
    for (size_t cut = 0; cut < bytes.size(); cut += 1 + bytes.size() / 40) {
      for (int variant = 0; variant < 3; ++variant) {
        StreamSet damaged = good;
        Bytes& b = damaged.at(name);
        if (variant == 0) b.resize(cut);
        if (variant == 1) b[cut] = static_cast<char>(b[cut] ^ 0x41);
        if (variant == 2) b.insert(cut, 1, '\x7f');
        try {
          // Damage may decode to different bytes without an error, so the result isn't compared.
          // An exception of another type would escape the catch and fail the test.
          decode_document(damaged);
        } catch (const base::Error&) {
          ++errors;
        }
      }
    }
  }
  EXPECT_GT(errors, 0);
}

TEST(JsonDoc, CodecObjectReadsTheFileAndHonoursMaxLines) {
  base::TempDir dir;
  const std::string path = dir.path() + "/doc.json";
  base::write_file(path, kSample);
  JSONDoc codec;
  auto whole = codec.encode(path);
  EXPECT_EQ(*whole.raw, kSample);
  // A fresh object decodes, so the streams must carry everything needed.
  EXPECT_EQ(JSONDoc().decode(whole.streams), kSample);
  auto three = codec.encode(path, 3);
  EXPECT_EQ(*three.raw, "{\n  \"type\": \"FeatureCollection\",\n  \"features\": [\n");
  EXPECT_EQ(JSONDoc().decode(three.streams), *three.raw);
}
