/*
 * Checks the codec from both ends: encoding fixed inputs must give exact stream bytes and counts,
 * and decoding hand-built stream sets must give exact output or the expected kind of error. The
 * encoder tests go through encode_text() and mostly decode the result with a second object, which
 * shows that the streams alone are enough. The decoder tests assemble their sets with make_set(),
 * B() and rules_stream(), so they can hold tapes the encoder would not write. The last test
 * damages a good set at random and accepts either output or one of the base errors.
 */
#include "codecs/ndjson_derive/shred_derive_json.h"

#include <gtest/gtest.h>

#include "core/errors.h"
#include "core/files.h"
#include "core/lines.h"
#include "core/varint.h"

namespace ndjson_derive_codec {
namespace {

using base::StreamSet;

const std::string API = std::string(API_BASE);
const std::string AVATAR = std::string(AVATAR_BASE);

// Rules stream with every source column id given by `cols` (rule -> ids).
Bytes rules_stream(const std::vector<std::vector<uint64_t>>& cols = {}) {
  // Follows the layout that build_streams() writes, so a change to the rules stream must be made
  // in both places.
  Bytes s;
  base::append_varint(s, RULES.size());
  for (size_t i = 0; i < RULES.size(); ++i) {
    base::append_varint(s, RULES[i].literals.size());
    for (const auto& l : RULES[i].literals) {
      base::append_varint(s, l.size());
      s += l;
    }
    base::append_varint(s, RULES[i].sources.size());
    // Ids that are not given become 0, as the encoder writes for a source without a column. With
    // {{1}} only the first source of rule 0 gets id 1.
    for (size_t k = 0; k < RULES[i].sources.size(); ++k)
      base::append_varint(s, i < cols.size() && k < cols[i].size() ? cols[i][k] : 0);
  }
  return s;
}

kz9::LinesResult encode_text(ShredDeriveJSON& c, const Bytes& text) {
  // The split lines point into text, which therefore has to live until encode_lines() returns.
  auto split = base::split_lines(text);
  return c.encode_lines(split.lines, split.trailing_nl);
}

Bytes roundtrip(const Bytes& text) {
  ShredDeriveJSON enc;
  auto r = encode_text(enc, text);
  // A second object, so that state left in the encoder cannot help the decoder.
  ShredDeriveJSON dec;
  return dec.decode(r.streams);
}

TEST(ShredDeriveJSON, FourLineExampleGivesGoldenStreams) {
  ShredDeriveJSON c;
  auto r = encode_text(c, "{\"a\":1,\"b\":\"x\"}\nnot json\n{\"a\":2}\n{\"a\": 3}\n");
  const StreamSet& s = r.streams;
  std::vector<std::string> names;
  for (const auto& e : s) names.push_back(e.first);
  EXPECT_EQ(names, (std::vector<std::string>{"meta", "flags", "tape", "keyvocab", "rules", "value_index", "values",
                                              "verbatim"}));
  // Four lines and a final newline. The fourth line has a space after its colon, so it is not
  // compact and is flagged 00 like the second.
  EXPECT_EQ(s.at("meta"), Bytes("\x04\x01", 2));
  EXPECT_EQ(s.at("flags"), Bytes("\x01\x00\x01\x00", 4));
  // The first line is 01 02, then key 0 with a leaf of column 0, then key 1 with a leaf of column
  // 1: eight bytes. The third line is 01 01, key 0 and a leaf of column 0: five more.
  EXPECT_EQ(s.at("tape"), Bytes("\x01\x02\x00\x00\x00\x01\x00\x01\x01\x01\x00\x00\x00", 13));
  EXPECT_EQ(s.at("keyvocab"), "\"a\"\n\"b\"");
  EXPECT_EQ(s.at("rules"), rules_stream());
  EXPECT_EQ(s.at("rules")[0], '\x0f');
  // Two columns of 3 bytes each: 1, newline, 2 for /a, and the quoted x for /b. The 00 between the
  // blobs is not counted in either length.
  EXPECT_EQ(s.at("value_index"), Bytes("\x02\x03\x03", 3));
  EXPECT_EQ(s.at("values"), Bytes("1\n2\x00\"x\"", 7));
  EXPECT_EQ(s.at("verbatim"), "not json\n{\"a\": 3}");
  EXPECT_EQ(base::repr(r.stats), "{'lines': 4, 'structured': 2, 'verbatim': 2, 'columns': 2, 'keys': 2, 'derived': 0}");
}

TEST(ShredDeriveJSON, RepoExampleDerivesUrlIntoOneToken) {
  ShredDeriveJSON c;
  auto r = encode_text(c, "{\"repo\":{\"id\":7,\"name\":\"o/r\",\"url\":\"" + API + "/repos/o/r\"}}");
  // Keys are numbered as they appear: repo 0, id 1, name 2, url 3. After the two leaves for id and
  // name, the url is key 3 followed by 03 00, a derived token for rule 0.
  EXPECT_EQ(r.streams.at("tape"), Bytes("\x01\x01\x00\x01\x03\x01\x00\x00\x02\x00\x01\x03\x03\x00", 14));
  EXPECT_EQ(r.stats.at("derived").as_int(), 1);
  // Only id and name have columns; the url gets none because it was never stored.
  EXPECT_EQ(r.stats.at("columns").as_int(), 2);
  // The rules stream names the source column of "/repo/name" (1).
  EXPECT_EQ(r.streams.at("rules"), rules_stream({{1}, {}, {}, {}, {}, {}, {1}, {1}, {1}, {1}, {1}, {1}, {1}, {1}, {1}}));
}

TEST(ShredDeriveJSON, TargetBeforeSourceIsStoredAndSourceColumnComesFirst) {
  ShredDeriveJSON c;
  auto r = encode_text(c, "{\"repo\":{\"id\":7,\"url\":\"" + API + "/repos/o/r\",\"name\":\"o/r\"}}");
  // The url comes as key 2 when no name has been stored, so it does not match and becomes a leaf.
  // Its column is 2 and not 1, because offering it to the rule registered the name column first.
  EXPECT_EQ(r.streams.at("tape"), Bytes("\x01\x01\x00\x01\x03\x01\x00\x00\x02\x00\x02\x03\x00\x01", 14));
  EXPECT_EQ(r.stats.at("derived").as_int(), 0);
  EXPECT_EQ(r.streams.at("values"), Bytes("7\x00\"o/r\"\x00\"", 9) + API + "/repos/o/r\"");
}

// Derivation hits and misses: how many leaves each input derives.
TEST(ShredDeriveJSON, DerivesOnlyExactTexts) {
  // In the case with two commits, the second url is met while the latest sha is still s1, so the
  // rule gives an address ending in s1 and the one ending in s2 is stored.
  const std::string commits = API + "/repos/o/r/commits/";
  const struct {
    std::string text;
    int64_t derived;
  } cases[] = {
      // source on an earlier line serves a later one
      {"{\"repo\":{\"name\":\"o/r\"}}\n{\"repo\":{\"url\":\"" + API + "/repos/o/r\"}}", 1},
      // a number, null or other text under a target path is stored
      {"{\"repo\":{\"name\":\"o/r\",\"url\":null}}", 0},
      {"{\"repo\":{\"name\":\"o/r\",\"url\":\"" + API + "/repos/o/x\"}}", 0},
      {"{\"actor\":{\"id\":5,\"avatar_url\":\"" + AVATAR + "/u/5?\"}}", 1},
      // derived leaves leave the latest content untouched: both derive
      {"{\"actor\":{\"login\":\"al\",\"display_login\":\"al\",\"url\":\"" + API + "/users/al\"}}", 2},
      // each commit's url uses the sha stored before it
      {"{\"repo\":{\"name\":\"o/r\"},\"payload\":{\"commits\":[{\"sha\":\"s1\",\"url\":\"" + commits +
           "s1\"},{\"url\":\"" + commits + "s2\",\"sha\":\"s2\"}]}}",
       1},
      // an escaped quote in the source cannot be spliced unescaped
      {"{\"repo\":{\"name\":\"a\\\"b\",\"url\":\"" + API + "/repos/a\\\"b\"}}", 0},
      {"{\"pull_request\":1}", 0},
  };
  for (const auto& tc : cases) {
    // A new codec for each case keeps contents stored by one case from serving as sources in the
    // next.
    ShredDeriveJSON c;
    auto r = encode_text(c, tc.text);
    EXPECT_EQ(r.stats.at("derived").as_int(), tc.derived) << tc.text;
    ShredDeriveJSON d;
    // A wrong derivation would show up here even if the count happened to be right.
    EXPECT_EQ(d.decode(r.streams), tc.text);
  }
}

// Mixes lines that are stored as tokens with lines that must stay verbatim: a carriage return
// after the object, a repeated key, bytes that are no JSON value, and a raw control character in a
// string.
TEST(ShredDeriveJSON, RoundTripsEveryKindOfLine) {
  const Bytes texts[] = {
      "",
      "\n",
      "\n\n",
      "{}",
      "{}\n",
      "{\"a\":1}\r\n{\"a\":1}\n",
      "{\"a\":[[1,2],[3]],\"b\":{},\"c\":[]}\nplain\n\n{\"a\":\"caf\xc3\xa9\"}",
      "{\"a\":\"\\u0000\\t\",\"k\\n\":NaN}\n{\"a\":1,\"a\":2}\n{\"x\":\xff\xfe}\n",
      Bytes("{\"a\":\"\x00\"}\n\x00\x01\x02", 14),
  };
  for (const Bytes& t : texts) EXPECT_EQ(roundtrip(t), t) << t;
}

TEST(ShredDeriveJSON, EmptyInputIsOneEmptyVerbatimLine) {
  ShredDeriveJSON c;
  auto r = encode_text(c, "");
  const StreamSet& s = r.streams;
  // One line and no final newline. The single empty line is kept verbatim, so the flags stream has
  // one byte while the verbatim stream is empty.
  EXPECT_EQ(s.at("meta"), Bytes("\x01\x00", 2));
  EXPECT_EQ(s.at("flags"), Bytes("\x00", 1));
  EXPECT_EQ(s.at("value_index"), Bytes("\x00", 1));
  for (const char* n : {"tape", "keyvocab", "values", "verbatim"}) EXPECT_EQ(s.at(n), "") << n;
  EXPECT_EQ(base::repr(r.stats), "{'lines': 1, 'structured': 0, 'verbatim': 1, 'columns': 0, 'keys': 0, 'derived': 0}");
}

TEST(ShredDeriveJSON, CallsAreIndependent) {
  ShredDeriveJSON c;
  auto a = encode_text(c, "{\"x\":1,\"y\":2}\n");
  auto b = encode_text(c, "{\"z\":3}\n");
  // Repeats the first input after another one on the same object. Equal streams mean that the call
  // in between left nothing behind.
  auto a2 = encode_text(c, "{\"x\":1,\"y\":2}\n");
  EXPECT_EQ(a.streams, a2.streams);
  // z gets key id 0 and column 0, so numbering starts again and does not continue after x and y.
  EXPECT_EQ(b.streams.at("tape"), Bytes("\x01\x01\x00\x00\x00", 5));
  EXPECT_EQ(b.streams.at("keyvocab"), "\"z\"");
}

TEST(ShredDeriveJSON, EncodeHonoursLineLimit) {
  base::TempDir dir;
  // The two files differ only in the final newline, which decides whether the output ends in one
  // when all lines are kept. With a limit of 2 both give the same bytes, since the second line has
  // its newline in either file.
  const std::string nl = dir.path() + "/nl.json", bare = dir.path() + "/bare.json";
  base::write_file(nl, "{\"a\":1}\n{\"a\":2}\n{\"a\":3}\n");
  base::write_file(bare, "{\"a\":1}\n{\"a\":2}\n{\"a\":3}");
  const struct {
    const std::string& path;
    std::optional<int64_t> limit;
    Bytes raw;
  } cases[] = {
      {nl, std::nullopt, "{\"a\":1}\n{\"a\":2}\n{\"a\":3}\n"},
      {nl, 0, ""},
      {bare, 0, ""},
      {bare, 2, "{\"a\":1}\n{\"a\":2}\n"},  // as `head -n 2`
      {nl, 2, "{\"a\":1}\n{\"a\":2}\n"},
      {nl, -1, "{\"a\":1}\n{\"a\":2}\n"},
      {nl, -5, ""},
      {bare, 10, "{\"a\":1}\n{\"a\":2}\n{\"a\":3}"},
  };
  // A limit of -5 on three lines drops more than there are and must give empty output, the same as
  // a limit of 0.
  for (const auto& tc : cases) {
    ShredDeriveJSON c;
    auto r = c.encode_limited(tc.path, tc.limit);
    EXPECT_EQ(*r.raw, tc.raw);
    ShredDeriveJSON d;
    EXPECT_EQ(d.decode(r.streams), tc.raw);
  }
  ShredDeriveJSON c;
  // A limit of 0 gives a count of zero lines, whereas encoding an empty text gives one empty line.
  // Both decode to nothing.
  EXPECT_EQ(c.encode(nl, 0).streams.at("meta"), Bytes("\x00\x00", 2));
  EXPECT_THROW(c.encode(dir.path() + "/missing.json"), base::OSError);
}

TEST(ShredDeriveJSON, DeepNestingRoundTripsOrGoesVerbatim) {
  // With the root object the first line is 200001 levels deep and must still be stored as tokens,
  // which needs a recognizer and a replay that cope with such depth.
  const size_t deep = 200000;
  Bytes shallow = "{\"a\":" + std::string(deep, '[') + std::string(deep, ']') + "}";
  Bytes too_deep = "{\"a\":" + std::string(MAX_DEPTH, '{') + "}";
  too_deep += std::string(MAX_DEPTH, '}');
  Bytes text = shallow + "\n" + too_deep + "\n";
  ShredDeriveJSON c;
  auto r = encode_text(c, text);
  EXPECT_EQ(r.stats.at("structured").as_int(), 1);
  EXPECT_EQ(r.stats.at("verbatim").as_int(), 1);
  ShredDeriveJSON d;
  EXPECT_EQ(d.decode(r.streams), text);
}

// ---- Decoder ----------------------------------------------------------------

StreamSet make_set(Bytes meta, Bytes flags, Bytes tape, Bytes keyvocab = "", Bytes verbatim = "",
                   Bytes rules = rules_stream(), Bytes value_index = Bytes(1, '\0'), Bytes values = "") {
  // The defaults make a set without keys, verbatim text or columns: the single zero byte of
  // value_index is a column count of 0. The rules default to the full table with source ids of 0.
  StreamSet s;
  s.set("meta", meta);
  s.set("flags", flags);
  s.set("tape", tape);
  s.set("keyvocab", keyvocab);
  s.set("rules", rules);
  s.set("value_index", value_index);
  s.set("values", values);
  s.set("verbatim", verbatim);
  return s;
}

Bytes B(std::initializer_list<int> bytes) {
  Bytes b;
  // Takes ints so that values above 127, such as 200, can be listed without a cast.
  for (int x : bytes) b += static_cast<char>(x);
  return b;
}

TEST(ShredDeriveJSONDecode, ReadsTokensAsTheFormatSays) {
  // One-column set with column 0 = ["\"o/r\"", "5"], key 0 = "\"k\"".
  Bytes vi = B({1, 9}), vals = "\"o/r\"\n5\"";
  vals.pop_back();
  // In the rule 0 case the tape is an array of 3: derived, leaf, derived. The first derived text
  // is made before column 0 has been read and so holds U+0000; the leaf then makes o/r the latest
  // content and the last one uses it. The tape starting with 7 shows that tokens other than 0, 1
  // and 3 are read as arrays, and the object with k twice that the decoder does not check for
  // repeated keys.
  const struct {
    StreamSet set;
    Bytes out;
  } cases[] = {
      {make_set(B({0, 0}), "", ""), ""},
      {make_set(B({0, 1}), "", ""), "\n"},
      {make_set(B({0, 2}), "", ""), ""},
      {make_set(B({2, 1}), B({1, 2}), B({1, 0, 2, 0})), "{}\n[]\n"},
      {make_set(B({1, 0}), B({1}), B({7, 2, 1, 0, 200, 0})), "[{},[]]"},
      {make_set(B({1, 0}), B({1}), B({1, 2, 0, 0, 0, 0, 0, 0}), "\"k\"", "", rules_stream(), vi, vals), "{\"k\":\"o/r\",\"k\":5}"},
      // rule 0 splices the latest content of its source column, or U+0000
      {make_set(B({1, 0}), B({1}), B({2, 3, 3, 0, 0, 0, 3, 0}), "", "", rules_stream({{0}}), vi, vals),
       "[\"" + API + "/repos/" + Bytes(1, '\0') + "\",\"o/r\",\"" + API + "/repos/o/r\"]"},
      // latest contents carry across lines
      {make_set(B({2, 0}), B({1, 1}), B({0, 0, 3, 1}), "", "", rules_stream({{}, {0}}), vi, vals),
       "\"o/r\"\n\"" + API + "/users/o/r\""},
      // bytes after the last position read are ignored
      {make_set(B({1, 0, 9}), B({0, 1}), B({9}), "", "v\nw", rules_stream() + "zz", B({0, 4}), "zz"), "v"},
  };
  for (const auto& tc : cases) {
    ShredDeriveJSON d;
    EXPECT_EQ(d.decode(tc.set), tc.out);
  }
}

TEST(ShredDeriveJSONDecode, FaultsGiveTheirErrors) {
  Bytes vi = B({1, 3}), vals = "\"a\"";
  // Starts from a set that decodes to empty output, so the absent stream is the one thing that can
  // cause the error.
  auto missing = [](const char* name) {
    StreamSet s = make_set(B({0, 0}), "", "");
    StreamSet t;
    for (const auto& [k, v] : s)
      if (k != name) t.set(k, v);
    return t;
  };
  Bytes bad_rule = B({1, 0, 1, 0});  // one rule, no literals, one source
  Bytes deep;  // arrays of one element, one level deeper than allowed
  // The loop runs MAX_DEPTH + 1 times and the tape stops after the last opening. The depth error
  // has to come at that opening, since reading on would report an exhausted tape, which is an
  // IndexError.
  for (uint64_t i = 0; i <= MAX_DEPTH; ++i) deep += "\x02\x01";
  // One value for each handler below; an error that arrives in a different handler fails the
  // comparison there.
  enum Kind { Key, Value, Index, Encode };
  const struct {
    const char* what;
    StreamSet set;
    Kind kind;
    // Null where only the kind of error is checked and not its text.
    const char* message;
  } cases[] = {
      {"missing meta", missing("meta"), Key, "meta"},
      {"missing values", missing("values"), Key, "values"},
      {"empty meta", make_set("", "", ""), Value, "truncated varint"},
      {"long varint", make_set(Bytes(10, '\x80') + B({0, 0}), "", ""), Value, "varint too long"},
      {"no newline flag", make_set(B({0}), "", ""), Index, nullptr},
      {"empty rules", make_set(B({0, 0}), "", "", "", "", ""), Value, "truncated varint"},
      {"cut literal", make_set(B({0, 0}), "", "", "", "", B({1, 1, 5, 'a'})), Value, "truncated varint"},
      {"empty value_index", make_set(B({0, 0}), "", "", "", "", rules_stream(), ""), Value, "truncated varint"},
      {"flags short", make_set(B({2, 0}), B({0}), "", "", "a\nb"), Index, nullptr},
      {"tape short", make_set(B({1, 0}), B({1}), ""), Index, nullptr},
      {"tape count cut", make_set(B({1, 0}), B({1}), B({1})), Value, "truncated varint"},
      {"verbatim short", make_set(B({3, 0}), B({0, 0, 0}), "", "", "a\nb"), Index, nullptr},
      {"column id", make_set(B({1, 0}), B({1}), B({0, 1}), "", "", rules_stream(), vi, vals), Index, nullptr},
      {"column exhausted", make_set(B({1, 0}), B({1}), B({2, 2, 0, 0, 0, 0}), "", "", rules_stream(), vi, vals), Index, nullptr},
      {"key id", make_set(B({1, 0}), B({1}), B({1, 1, 1, 1, 0}), "\"k\""), Index, nullptr},
      {"rule id", make_set(B({1, 0}), B({1}), B({3, 15})), Index, nullptr},
      {"too few literals", make_set(B({1, 0}), B({1}), B({3, 0}), "", "", bad_rule), Index, nullptr},
      {"bad leaf text", make_set(B({1, 0}), B({1}), B({0, 0}), "", "", rules_stream(), B({1, 2}), "\"a"), Value, nullptr},
      {"beyond latin-1", make_set(B({1, 0}), B({1}), B({2, 2, 0, 0, 3, 0}), "", "", rules_stream(), B({1, 8}), "\"\\u0100\""),
       Encode, nullptr},
      {"too deep", make_set(B({1, 0}), B({1}), deep), Value, nullptr},
  };
  // Several cases sit just past a limit: rule id 15 where the ids are 0 to 14, key id 1 where only
  // key 0 exists, and a second leaf from a column with one text.
  for (const auto& tc : cases) {
    ShredDeriveJSON d;
    try {
      d.decode(tc.set);
      // Reached only if decode() returns, so a fault that goes unnoticed fails the test too.
      ADD_FAILURE() << tc.what << ": no error";
    } catch (const base::KeyError& e) {
      EXPECT_EQ(tc.kind, Key) << tc.what;
      if (tc.message) {
        EXPECT_STREQ(e.what(), tc.message) << tc.what;
      }
    } catch (const base::UnicodeEncodeError& e) {
      EXPECT_EQ(tc.kind, Encode) << tc.what;
    } catch (const base::ValueError& e) {
      EXPECT_EQ(tc.kind, Value) << tc.what << ": " << e.what();
      if (tc.message) {
        EXPECT_STREQ(e.what(), tc.message) << tc.what;
      }
    } catch (const base::IndexError& e) {
      EXPECT_EQ(tc.kind, Index) << tc.what << ": " << e.what();
    }
  }
}

// Damaged stream sets must end in one of the system's errors, never in a
// crash, a hang or a runaway allocation.
TEST(ShredDeriveJSONDecode, DamagedStreamsFailCleanly) {
  const std::string api = API;
  // Covers the parts a damaged byte can hit: nested containers, an escape, an empty array, a
  // verbatim line, and a url derived both on the line of its source and on a later one.
  Bytes text = "{\"repo\":{\"id\":7,\"name\":\"o/r\",\"url\":\"" + api + "/repos/o/r\"},\"a\":[1,{\"b\":\"x\\ty\"},[]]}\n"
               "verbatim line\n{\"repo\":{\"url\":\"" + api + "/repos/o/r\"},\"n\":-1.5e-07}\n";
  ShredDeriveJSON enc;
  const StreamSet good = encode_text(enc, text).streams;
  // The fixed seed lets a failing round be repeated with the same build.
  uint64_t seed = 12345;
  // The product wraps modulo 2^64. The top 31 bits are used because the low bits of such a
  // generator repeat after short periods.
  auto next = [&]() { return seed = seed * 6364136223846793005ULL + 1442695040888963407ULL, seed >> 33; };
  for (int round = 0; round < 3000; ++round) {
    // Each round starts from the good set again, so damage does not add up and a failure comes
    // from one change.
    StreamSet s = good;
    const std::string name = s.entries()[next() % s.size()].first;
    Bytes& b = s.at(name);
    switch (next() % 3) {
      case 0:
        if (!b.empty()) b[next() % b.size()] = static_cast<char>(next());
        break;
      case 1:
        // The remainder is smaller than the size, so a stream that is not empty loses at least one
        // byte.
        b.resize(b.empty() ? 0 : next() % b.size());
        break;
      default:
        // Setting the high bit makes the new byte a continuation byte where it lands in a varint,
        // which lengthens that number or joins it to the next.
        b.insert(b.empty() ? 0 : next() % b.size(), 1, static_cast<char>(next() | 0x80));
    }
    ShredDeriveJSON dec;
    try {
      // The result is not compared, because a damaged set may still be readable and give other
      // bytes. An exception that is not a base::Error is not caught here and fails the test.
      dec.decode(s);
    } catch (const base::Error&) {
    }
  }
}

}  // namespace
}  // namespace ndjson_derive_codec
