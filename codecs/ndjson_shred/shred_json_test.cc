// The path-shredding codec: its streams for known inputs, which lines it
// shreds, its round trips, and what its decoder reads, tolerates and
// refuses.
#include "codecs/ndjson_shred/shred_json.h"

#include <gtest/gtest.h>

#include <random>

#include "core/entropy.h"
#include "core/errors.h"
#include "core/files.h"
#include "core/lines.h"
#include "core/testing/test_util.h"
#include "core/value.h"
#include "core/varint.h"

namespace ndjson_shred_codec {
namespace {

using base::StreamSet;

// Takes ints so that byte values above 7F, such as 0x80, can be listed without a narrowing error;
// the cast keeps the low eight bits.
Bytes B(std::initializer_list<int> bytes) {
  Bytes b;
  for (int x : bytes) b += static_cast<char>(x);
  return b;
}

// encode_lines wants lines without their line feeds plus a flag for the final one, so the split is
// done here. A new codec object per call keeps one test's keys and columns out of the next.
kz9::LinesResult encode_text(const Bytes& text) {
  auto split = base::split_lines(text);
  return ShredJSON().encode_lines(split.lines, split.trailing_nl);
}

// Encoder and decoder are two separate objects, so the decoder has nothing but the streams to work
// from.
Bytes roundtrip(const Bytes& text) { return ShredJSON().decode(encode_text(text).streams); }

// Encodes `text` from a file, as the benchmark does.
kz9::EncodeResult encode_file(const Bytes& text, std::optional<uint64_t> max_lines = std::nullopt) {
  base::TempDir dir;
  std::string path = dir.path() + "/in.json";
  base::write_file(path, text);
  return ShredJSON().encode(path, max_lines);
}

// Compares the whole flags stream with a single 01, so `line` must be one line: with a line feed
// in the middle there would be two flags and the answer would be false.
bool structured(const Bytes& line) { return encode_text(line).streams.at("flags") == B({1}); }

const Bytes kExample =
    "{\"id\":1,\"tags\":[\"x\",\"y\"]}\n"
    "not json\n"
    "{\"id\":2,\"tags\":[]}\n";

TEST(ShredJSON, WorkedExampleGivesGoldenStreamsAndStatistics) {
  // The three lines take 26, 9 and 19 bytes with their line feeds.
  ASSERT_EQ(kExample.size(), 54u);
  kz9::EncodeResult r = encode_file(kExample);
  const StreamSet& s = r.streams;
  std::vector<std::string> names;
  for (const auto& e : s) names.push_back(e.first);
  EXPECT_EQ(names, (std::vector<std::string>(std::begin(STREAM_NAMES), std::end(STREAM_NAMES))));
  EXPECT_EQ(s.at("meta"), B({3, 1}));
  EXPECT_EQ(s.at("flags"), B({1, 0, 1}));
  // First record: object of 2 members (1,2), key 0 with a leaf of column 0 (0,0,0), then key 1
  // with an array of 2 leaves of column 1 (1,2,2,0,1,0,1). The second record ends in 2,0, the
  // empty array, which takes no text from column 1.
  EXPECT_EQ(s.at("tape"), B({1, 2, 0, 0, 0, 1, 2, 2, 0, 1, 0, 1, 1, 2, 0, 0, 0, 1, 2, 0}));
  EXPECT_EQ(s.at("keyvocab"), "\"id\"\n\"tags\"");
  // Two columns: "1\n2" is 3 bytes, and the two quoted strings with their line feed are 7.
  EXPECT_EQ(s.at("value_index"), B({2, 3, 7}));
  // The length is given because the literal holds a 00 byte, at which a plain C string would end:
  // 3 + 1 + 7 = 11.
  EXPECT_EQ(s.at("values"), Bytes("1\n2\0\"x\"\n\"y\"", 11));
  EXPECT_EQ(s.at("verbatim"), "not json");
  EXPECT_EQ(base::repr(r.stats), "{'lines': 3, 'structured': 2, 'verbatim': 1, 'columns': 2, 'keys': 2}");
  EXPECT_EQ(*r.raw, kExample);
  EXPECT_EQ(ShredJSON().decode(s), kExample);
}

TEST(ShredJSON, EmptyInputsAndLineLimits) {
  struct Case {
    Bytes text;
    std::optional<uint64_t> limit;
    Bytes meta, flags, raw;
  };
  // Empty text still counts as one empty verbatim line, while a limit of 0 gives no lines at all.
  // A limit that cuts the text keeps the line feed of its last line, so "a\nb\nc" cut to 2 has
  // meta 2,1 although the file itself has no final line feed.
  const Case cases[] = {
      {"", std::nullopt, B({1, 0}), B({0}), ""},
      {"\n", std::nullopt, B({1, 1}), B({0}), "\n"},
      {"{\"a\":1}\nx\n", 0, B({0, 0}), "", ""},
      {"{\"a\":1}\nx", 0, B({0, 0}), "", ""},
      {"a\nb\nc", 2, B({2, 1}), B({0, 0}), "a\nb\n"},  // as `head -n 2`
      {"a\nb\nc\n", 2, B({2, 1}), B({0, 0}), "a\nb\n"},
      {"a\nb\nc\n", 9, B({3, 1}), B({0, 0, 0}), "a\nb\nc\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    kz9::EncodeResult r = encode_file(c.text, c.limit);
    EXPECT_EQ(r.streams.at("meta"), c.meta);
    EXPECT_EQ(r.streams.at("flags"), c.flags);
    EXPECT_EQ(*r.raw, c.raw);
    EXPECT_EQ(ShredJSON().decode(r.streams), c.raw);
    // Picks the first two cases, whose one line is empty. Joining a single empty verbatim line
    // gives an empty stream, so only the flag records that the line exists; value_index still
    // holds its column count of 0.
    if (c.text.size() <= 1) {
      for (const char* empty : {"tape", "keyvocab", "values", "verbatim"}) EXPECT_EQ(r.streams.at(empty), "") << empty;
      EXPECT_EQ(r.streams.at("value_index"), B({0}));
    }
  }
}

TEST(ShredJSON, ShredsExactlyTheCanonicalObjects) {
  // Each of these equals its own compact dump. Floats stand in Python's repr form (1e+16, 1e-07),
  // integers may have any length, text past ASCII stays raw, and control characters use the short
  // escape or lowercase hex.
  const char* shredded[] = {
      "{}",
      "{\"a\":1.0}",
      "{\"a\":NaN}",
      "{\"a\":Infinity,\"b\":-Infinity,\"c\":-0.0,\"d\":1e+16,\"e\":1e-07}",
      "{\"a\":123456789012345678901234567890}",
      "{\"a\":\"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80\"}",
      "{\"\xc3\xa9\":\"\x7f\"}",
      "{\"a\":\"\\u001f\\\"\\\\\\n\\t\"}",
      "{\"a\":\"/\"}",
      "{\"m\":[[1,2]],\"e\":{},\"n\":null,\"t\":true,\"f\":false}",
      "{\"\":1}",
  };
  for (const char* line : shredded) EXPECT_TRUE(structured(line)) << line;
  // Each of these would come back changed or is no JSON object: 1.50 dumps as 1.5, 1e5 as
  // 100000.0, -0 as 0 and 1e400 as Infinity, an escaped slash loses its backslash, and a repeated
  // key collapses to one member. Shredding such a line would lose its exact bytes.
  const char* verbatim[] = {
      "{\"a\":1.50}",
      "{\"a\":1e5}",
      "{\"a\":1e-7}",
      "{\"a\":-0}",
      "{\"a\":1e400}",
      "{ \"a\":1}",
      "{\"a\": 1}",
      "{\"a\":1, \"b\":2}",
      "{\"a\":\"\\u00e9\"}",
      "{\"a\":\"\\u001F\"}",
      "{\"a\":\"\\/\"}",
      "{\"a\":1,\"a\":2}",
      "{\"a\":\"\t\"}",
      "[1]",
      "{\"a\":1}x",
      "{",
      "{\"a\":1}\r",
      "\xef\xbb\xbf{\"a\":1}",
  };
  for (const char* line : verbatim) EXPECT_FALSE(structured(line)) << line;
  // A leaf keeps every character of its text.
  EXPECT_EQ(encode_text("{\"a\":123456789012345678901234567890}").streams.at("values"),
            "123456789012345678901234567890");
}

TEST(ShredJSON, RoundTripsEveryKindOfLine) {
  // The fourth text holds keys that would collide if a path were spelled as joined text: "a/b"
  // against b inside a, "*" against an array element, and empty keys. The fifth puts a number, a
  // string and an array under the same key.
  const Bytes texts[] = {
      kExample,
      "{\"a\":1}\r\n{\"a\":2}\r\n",
      "\n\n{\"x\":1}\n\n",
      "{\"a/b\":1}\n{\"a\":{\"b\":2}}\n{\"*\":[3]}\n{\"\":{\"\":[]}}",
      "{\"x\":1}\n{\"x\":\"s\"}\n{\"x\":[true,null,{\"x\":2.5}]}\n",
      "{\"k\":\"\xe4\xb8\xad\\\"\\\\\"}\nplain \xc3\xa9\n",
  };
  for (const auto& t : texts) EXPECT_EQ(roundtrip(t), t) << t;
  // Shared keys and paths reuse their ids across lines.
  auto r = encode_text("{\"x\":1}\n{\"x\":2}");
  // The second line adds no key and no column, only a text: one column whose blob "1\n2" is 3
  // bytes long.
  EXPECT_EQ(r.streams.at("keyvocab"), "\"x\"");
  EXPECT_EQ(r.streams.at("value_index"), B({1, 3}));
  EXPECT_EQ(r.streams.at("values"), "1\n2");
}

TEST(ShredJSON, InvalidUtf8FailsTheEncode) {
  // Puts the bad sequence at offset 23, between stretches of plain ASCII, so it is neither at the
  // start nor on an 8-byte boundary. The inputs cover a byte that no UTF-8 text has, sequences cut
  // short at the end or by ASCII, a surrogate, an overlong form and a code point above U+10FFFF.
  const Bytes long_ascii(23, 'a');
  for (const Bytes& text : {Bytes("{\"a\":\"\xff\"}\n"), Bytes("ok\n\xc3"), Bytes("\xed\xa0\x80"), Bytes("x\n\xc0\xaf"),
                            long_ascii + "\xe2\x82" + long_ascii, long_ascii + "\xf4\x90\x80\x80"}) {
    EXPECT_THROW(encode_file(text), base::UnicodeDecodeError) << text;
    // The check covers the whole file, also past a line limit.
    EXPECT_THROW(encode_file("ok\n" + text, 1), base::UnicodeDecodeError) << text;
  }
}

TEST(ShredJSON, NestingLimitEndsTheEncodeAndTheDecode) {
  // A depth of 3 gives {"a":[[]]}, the object and two arrays. `depth` must be at least 2, since
  // with 1 the member has no value and the line is not JSON.
  auto nested = [](uint64_t depth) {  // the root object counts as one level
    return "{\"a\":" + Bytes(depth - 1, '[') + Bytes(depth - 1, ']') + "}";
  };
  Bytes ok = nested(MAX_NESTING);
  EXPECT_EQ(roundtrip(ok + "\n"), ok + "\n");
  try {
    encode_text("x\n" + nested(MAX_NESTING + 1));
    FAIL() << "a line past the limit was encoded";
  } catch (const base::ValueError& e) {
    EXPECT_STREQ(e.what(), "line 2 nested deeper than 100000 levels");
  }
  // A too-deep line that is no object is simply verbatim.
  EXPECT_EQ(roundtrip("[" + Bytes(MAX_NESTING * 2, '[')), "[" + Bytes(MAX_NESTING * 2, '['));

  // The decoder walks a tape one level past the limit to an error, not a crash.
  StreamSet s = encode_text("{}").streams;
  // One object, MAX_NESTING - 1 arrays of one element and a last empty array add up to 100001
  // levels, one more than the decoder walks.
  Bytes tape = B({1, 1, 0});
  for (uint64_t i = 1; i < MAX_NESTING; ++i) tape += B({2, 1});
  tape += B({2, 0});
  // The tape names key id 0, but the encode of "{}" met no key, so the vocabulary has to be
  // supplied for the nesting error to be the one reached.
  s.set("keyvocab", "\"k\"");
  s.set("tape", tape);
  try {
    ShredJSON().decode(s);
    FAIL() << "a tape past the limit was decoded";
  } catch (const base::ValueError& e) {
    EXPECT_STREQ(e.what(), "tape nested deeper than 100000 levels");
  }
}

TEST(ShredJSON, SecondEncodeStartsFromEmptyState) {
  // One object serves all the calls here, unlike encode_text, so anything left over from an
  // earlier call would show up in a later one.
  ShredJSON c;
  auto one = [&](const Bytes& text) {
    auto split = base::split_lines(text);
    return c.encode_lines(split.lines, split.trailing_nl);
  };
  one("{\"first\":{\"deep\":[1,2]}}");
  auto r = one("{\"a\":1}");
  EXPECT_EQ(r.streams.at("keyvocab"), "\"a\"");
  // One column with a 1-byte blob; the column of the first call's array is gone.
  EXPECT_EQ(r.streams.at("value_index"), B({1, 1}));
  EXPECT_EQ(base::repr(r.stats), "{'lines': 1, 'structured': 1, 'verbatim': 0, 'columns': 1, 'keys': 1}");
  // A failed encode leaves nothing behind either.
  EXPECT_THROW(one("{\"z\":1}\n{\"a\":" + Bytes(MAX_NESTING, '[') + Bytes(MAX_NESTING, ']') + "}"), base::ValueError);
  // The failed call had a well-formed line with key "z" ahead of the line that was too deep, so
  // state kept from it would show "z" in this vocabulary.
  EXPECT_EQ(one("{\"a\":1}").streams.at("keyvocab"), "\"a\"");
}

// ---- Decoder ----------------------------------------------------------------

// The worked example's stream set with some streams replaced.
StreamSet example_with(std::initializer_list<std::pair<const char*, Bytes>> changes) {
  // The streams not named in `changes` keep the example's content, so a case must alter every
  // stream that its change affects. A new name adds a stream.
  StreamSet s = encode_text(kExample).streams;
  for (const auto& [name, value] : changes) s.set(name, value);
  return s;
}

TEST(ShredJSONDecode, LenientWhereTheFormatAllows) {
  struct Case {
    const char* what;
    StreamSet streams;
    Bytes expected;
  };
  const Bytes ex_no_nl = kExample.substr(0, kExample.size() - 1);
  // In the last case the second column should span 7 bytes from offset 4, but `values` has only 3
  // bytes, so the column reads as one empty text. The first record takes it and gives {"id":}; the
  // second takes the first text of column 0 and gives {"id":1}.
  const Case cases[] = {
      {"meta byte 2 adds no final line feed", example_with({{"meta", B({3, 2})}}), ex_no_nl},
      {"bytes after the meta byte", example_with({{"meta", B({3, 1, 9, 9})}}), kExample},
      {"flag 7 is structured", example_with({{"flags", B({7, 0, 1})}}), kExample},
      {"flags beyond N", example_with({{"flags", B({1, 0, 1, 1, 1})}}), kExample},
      {"token 5 is an array",
       example_with({{"tape", B({1, 2, 0, 0, 0, 1, 5, 2, 0, 1, 0, 1, 1, 2, 0, 0, 0, 1, 9, 0})}}), kExample},
      {"tape bytes after the last record",
       example_with({{"tape", B({1, 2, 0, 0, 0, 1, 2, 2, 0, 1, 0, 1, 1, 2, 0, 0, 0, 1, 2, 0, 7, 7})}}), kExample},
      {"extra keys and verbatim lines", example_with({{"keyvocab", "\"id\"\n\"tags\"\n\"x\""}, {"verbatim", "not json\nmore"}}),
       kExample},
      {"separator byte other than 00", example_with({{"values", "1\n2\x01\"x\"\n\"y\"trailing"}}), kExample},
      {"values bytes after the last blob", example_with({{"values", Bytes("1\n2\0\"x\"\n\"y\"\0zz", 14)}}), kExample},
      {"extra streams ignored", example_with({{"other", "zz"}}), kExample},
      {"N = 0 with final line feed", example_with({{"meta", B({0, 1})}}), "\n"},
      {"N = 0", example_with({{"meta", B({0, 0})}}), ""},
      {"two empty verbatim lines", example_with({{"meta", B({2, 0})}, {"flags", B({0, 0})}, {"verbatim", "\n"}}), "\n"},
      {"the only verbatim line empty", example_with({{"meta", B({1, 1})}, {"flags", B({0})}, {"verbatim", ""}}), "\n"},
      {"column slice past the end is one empty text",
       example_with({{"value_index", B({2, 3, 7})}, {"values", "1\n2"}, {"tape", B({1, 1, 0, 0, 1, 1, 1, 0, 0, 0})},
                     {"flags", B({1, 0, 1})}}),
       "{\"id\":}\nnot json\n{\"id\":1}\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(ShredJSON().decode(c.streams), c.expected);
  }
}

TEST(ShredJSONDecode, FaultsGiveTheirErrors) {
  // Gives the error as "Kind: message". A stream set that decodes without a fault yields "no
  // error", so the comparison fails instead of passing unnoticed.
  auto fails = [](const StreamSet& s) -> std::string {
    try {
      ShredJSON().decode(s);
    } catch (const base::Error& e) {
      return std::string(e.kind()) + ": " + e.what();
    }
    return "no error";
  };
  // A missing stream is named; the first missing one in reading order.
  StreamSet none = encode_text(kExample).streams;
  StreamSet s;
  for (const char* name : {"values", "value_index", "verbatim", "keyvocab", "tape", "flags"}) s.set(name, none.at(name));
  EXPECT_EQ(fails(s), "KeyError: meta");
  // Both streams are left out to pin the lookup order: verbatim is asked for before value_index,
  // although it stands after it in the stream set.
  StreamSet missing_two;
  for (const auto& [name, value] : none)
    if (name != "verbatim" && name != "value_index") missing_two.set(name, value);
  EXPECT_EQ(fails(missing_two), "KeyError: verbatim");

  struct Case {
    const char* what;
    StreamSet streams;
    const char* error;
  };
  // The ids that are out of range are 2, one past the two keys and two columns of the example. In
  // "column runs out of texts" the first record uses both texts of column 0 and the second asks
  // for a third. The long varint has ten continuation bytes, whose 70 bits are more than 64.
  const Case cases[] = {
      {"empty meta", example_with({{"meta", ""}}), "ValueError: truncated varint"},
      {"meta without its byte", example_with({{"meta", B({3})}}), "IndexError: meta has no trailing-newline byte"},
      {"long varint", example_with({{"meta", Bytes(10, '\x80') + B({1, 1})}}), "ValueError: varint too long"},
      {"flags too short", example_with({{"flags", B({1, 0})}}), "IndexError: flags shorter than the line count"},
      {"verbatim lines run out", example_with({{"flags", B({1, 0, 0})}}),
       "IndexError: fewer verbatim lines than verbatim flags"},
      {"tape runs out", example_with({{"tape", B({1, 2, 0, 0, 0, 1, 2, 2, 0, 1, 0, 1})}}),
       "IndexError: tape ended where a token was due"},
      {"tape varint cut", example_with({{"tape", B({1, 0x80})}}), "ValueError: truncated varint"},
      {"key id out of range", example_with({{"tape", B({1, 1, 2, 0, 0})}}), "IndexError: key id out of range"},
      {"column id out of range", example_with({{"tape", B({1, 1, 0, 0, 2})}}), "IndexError: column id out of range"},
      {"column runs out of texts", example_with({{"tape", B({1, 2, 0, 0, 0, 0, 0, 0, 1, 1, 0, 0, 0})}}),
       "IndexError: column has no more values"},
      {"value_index cut", example_with({{"value_index", B({2, 3})}}), "ValueError: truncated varint"},
      {"keyvocab not UTF-8", example_with({{"keyvocab", "\"id\"\n\"\xff\""}}), "UnicodeDecodeError"},
      {"verbatim not UTF-8", example_with({{"verbatim", "\xc3"}}), "UnicodeDecodeError"},
      {"column blob not UTF-8", example_with({{"values", Bytes("1\n2\0\"\xe2\x82\"\n\"y\"", 11)}}), "UnicodeDecodeError"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A prefix test, so the UTF-8 cases can name the kind of error alone and leave its message
    // open.
    EXPECT_EQ(fails(c.streams).rfind(c.error, 0), 0u) << fails(c.streams);
  }
}

TEST(ShredJSONDecode, RepeatedKeysStayUnderTheDecodeCeiling) {
  // One 1 KiB key repeated by a tape of a few bytes per member.
  StreamSet s = example_with({{"meta", B({1, 0})}, {"flags", B({1})}, {"keyvocab", "\"" + Bytes(1024, 'k') + "\""}});
  // Each member is three bytes: key id 0, then an object with no members. About 12,000 tape bytes
  // thus stand for more than 4,096,000 bytes of text, and no column is read.
  Bytes tape = B({1});
  base::append_varint(tape, 4000);
  for (int i = 0; i < 4000; ++i) tape += B({0, 1, 0});
  s.set("tape", tape);
  EXPECT_GT(ShredJSON().decode(s).size(), 4000u * 1024);
  // The ceiling is a setting outside the codec object, so it is put back for later tests.
  // EXPECT_THROW, unlike ASSERT_THROW, carries on after a failure and so still reaches the line
  // that restores it.
  const uint64_t saved = base::backend_decode_ceiling();
  // 1 MiB lies well under the 4 MB or so that this tape expands to.
  base::set_backend_decode_ceiling(1 << 20);
  EXPECT_THROW(ShredJSON().decode(s), base::KZ9Error);
  base::set_backend_decode_ceiling(saved);
}

// ---- Differential check against Python's json module -------------------------

// Generated lines, some canonical and most nearly so.
std::vector<Bytes> generated_lines(size_t n) {
  // The fixed seed gives the same sample on each run of a build, so a line that fails can be
  // reproduced.
  std::mt19937 rng(20240101);
  // Gives 0 to k - 1; k must not be 0.
  auto pick = [&](size_t k) { return static_cast<size_t>(rng() % k); };
  const char* const atoms[] = {
      "1",      "-1",      "0",        "-0",      "1.0",     "1.5",    "1.50",    "1e5",    "1e+16",      "1E5",
      "0.0001", "1e-05",   "1e-7",     "-0.0",    "NaN",     "Infinity", "-Infinity", "1e400", "12345678901234567890123",
      "true",   "false",   "null",     "\"s\"",   "\"\"",    "\"\\u001f\"", "\"\\u001F\"", "\"\\/\"", "\"\\u00e9\"",
      "\"\xc3\xa9\"", "\"\\n\"", "\"\x7f\"", "\"a\\\"b\"", "\"\\ud83d\\ude00\"", "\"\xf0\x9f\x98\x80\"", "01", "1.",
      "tru", "[]", "{}", "\"\t\"", "\"\\\\\"",
  };
  const char* const keys[] = {"\"a\"", "\"b\"", "\"\"", "\"a/b\"", "\"*\"", "\"\xc3\xa9\"", "\"\\n\""};
  // Four of the six are the compact comma, so lines with several members still have a fair chance
  // of being canonical.
  const char* const seps[] = {",", ",", ",", ",", ", ", " ,"};
  std::function<Bytes(int)> value = [&](int depth) -> Bytes {
    // Of ten draws, 0 to 7 give an atom, 8 an array and 9 an object. Past depth 3 only atoms are
    // drawn, which ends the recursion.
    size_t k = depth > 3 ? 0 : pick(10);
    if (k == 8) {
      Bytes s = "[";
      for (size_t i = 0, m = pick(4); i < m; ++i) s += (i ? seps[pick(6)] : "") + value(depth + 1);
      return s + "]";
    }
    if (k == 9) {
      Bytes s = "{";
      // Keys are drawn with repeats from a set of seven, so some objects hold a duplicate key,
      // which both sides must treat as not canonical.
      for (size_t i = 0, m = pick(4); i < m; ++i)
        s += Bytes(i ? seps[pick(6)] : "") + keys[pick(7)] + (pick(15) ? ":" : ": ") + value(depth + 1);
      return s + "}";
    }
    return atoms[pick(sizeof atoms / sizeof *atoms)];
  };
  std::vector<Bytes> lines;
  for (size_t i = 0; i < n; ++i) {
    Bytes s = "{";
    // The root is built here and not by value(), so each line starts as an object, with 0 to 3
    // members.
    for (size_t j = 0, m = pick(4); j < m; ++j)
      s += Bytes(j ? seps[pick(6)] : "") + keys[pick(7)] + (pick(20) ? ":" : ": ") + value(1);
    s += "}";
    if (pick(30) == 0) s += " ";
    lines.push_back(s);
  }
  return lines;
}

TEST(ShredJSON, AgreesWithPythonJsonOnWhichLinesAreCanonical) {
  // Without a working python3 there is nothing to compare with, so the test is skipped, not
  // failed.
  if (base::run_status("python3 -c 'import json' > /dev/null 2>&1") != 0) GTEST_SKIP() << "python3 is not installed";
  base::TempDir dir;
  std::vector<Bytes> lines = generated_lines(4000);
  Bytes text;
  for (const auto& l : lines) text += l + "\n";
  // Each line ends in a line feed, so the script drops the empty piece after the last one and
  // writes one digit per line.
  base::write_file(dir.path() + "/in.json", text);
  // Structured iff the line loads as an object and re-dumps compactly to itself.
  base::write_file(dir.path() + "/oracle.py",
                   "import json, sys\n"
                   "sys.set_int_max_str_digits(0) if hasattr(sys, 'set_int_max_str_digits') else None\n"
                   "out = []\n"
                   "for l in open(sys.argv[1], encoding='utf-8').read().split('\\n')[:-1]:\n"
                   "    try:\n"
                   "        v = json.loads(l)\n"
                   "        ok = isinstance(v, dict) and l.startswith('{') and "
                   "json.dumps(v, separators=(',', ':'), ensure_ascii=False) == l\n"
                   "    except Exception:\n"
                   "        ok = False\n"
                   "    out.append('1' if ok else '0')\n"
                   "open(sys.argv[2], 'w').write(''.join(out))\n");
  // An assertion, because the result file read next exists only if the script succeeded.
  ASSERT_EQ(base::run_status("python3 " + dir.path() + "/oracle.py " + dir.path() + "/in.json " + dir.path() + "/out.txt"), 0);
  Bytes expected = base::read_file(dir.path() + "/out.txt");
  kz9::EncodeResult r = ShredJSON().encode(dir.path() + "/in.json");
  Bytes flags = r.streams.at("flags");
  // Stops here on a wrong count, since the loop below indexes the flags by line number.
  ASSERT_EQ(flags.size(), lines.size());
  size_t n_struct = 0;
  for (size_t i = 0; i < lines.size(); ++i) {
    EXPECT_EQ(flags[i] == 1, expected[i] == '1') << lines[i];
    n_struct += flags[i] == 1;
  }
  // For 4000 lines this asks for more than 200 and fewer than 3800 structured ones, so agreement
  // cannot come from a sample that is all of one kind.
  EXPECT_GT(n_struct, lines.size() / 20);  // the sample holds both kinds
  EXPECT_LT(n_struct, lines.size() * 19 / 20);
  EXPECT_EQ(ShredJSON().decode(r.streams), text);
}

}  // namespace
}  // namespace ndjson_shred_codec
