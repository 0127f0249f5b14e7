/*
 * Checks the multi-template codec from outside: what encoding writes, what decoding gives back,
 * and what listing and querying one template return. Most tests build a text in memory, write it
 * to a numbered file in the fixture's directory, encode it by path and compare streams, statistics
 * or decoded bytes with values worked out separately. Others hand the reading methods stream sets
 * that were built by hand or changed after a good encode, and compare the error or the result.
 * Expected layouts follow from two rules: a shape needs MIN_ROWS lines to be kept, and kept shapes
 * are numbered by falling count, then by first appearance.
 */
#include "codecs/qndjson_multi/multi_template_json.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "codecs/qndjson/queryable_json.h"
#include "core/errors.h"
#include "core/files.h"
#include "query/meta_head.h"
#include "query/predicate_cases.h"

namespace qndjson_multi_codec {
namespace {

using base::Bytes;
using kz9::StreamSet;

class QJson2 : public ::testing::Test {
 protected:
  // The running number gives each call its own path, so a test may write several inputs without
  // one replacing another.
  std::string write(const Bytes& data) {
    std::string path = dir_.path() + "/in" + std::to_string(files_++);
    base::write_file(path, data);
    return path;
  }
  // The two-argument call reaches the base class overload, because the codec's own takes three
  // arguments without defaults; the row group therefore has to go in through the constructor. The
  // codec dies on return, so a test that inspects stored_streams must hold its own object.
  kz9::EncodeResult encode(const Bytes& data, std::optional<uint64_t> max_lines = std::nullopt,
                           std::optional<uint64_t> row_group = std::nullopt) {
    MultiTemplateJSON codec(row_group);
    return codec.encode(write(data), max_lines);
  }
  base::TempDir dir_{"qjson2-test"};
  int files_ = 0;
};

// Keeps the iteration order, so a comparison with this list checks the order of the streams as
// well as their names.
std::vector<std::string> names(const StreamSet& s) {
  std::vector<std::string> k;
  for (const auto& e : s) k.push_back(e.first);
  return k;
}

std::vector<std::string> template_stream_names(int t) {
  std::vector<std::string> out;
  for (const char* n : {"meta", "template", "paths", "row_modes", "verbatim", "index", "blocks"})
    out.push_back("t" + std::to_string(t) + ":" + n);
  return out;
}

// Event records of several shapes (key sets, key order, nesting, arrays),
// a few odd lines between them (no JSON, high bytes, carriage returns,
// empty lines) and shapes too rare to be kept.
Bytes mixed_records(size_t n, uint32_t seed) {
  // The standard fixes the output sequence of mt19937, so a seed gives the same records on every
  // platform. One draw is used per record, hence a smaller n yields a prefix of the text for a
  // larger one.
  std::mt19937 rng(seed);
  Bytes out;
  for (size_t i = 0; i < n; ++i) {
    // The same draw picks the shape (r % 11) and fills in the values, so the shares are fixed by
    // residue: three of eleven for the first shape, two for the second, one for each other case.
    uint32_t r = rng();
    std::string id = std::to_string(r % 100000);
    switch (r % 11) {
      case 0: case 1: case 2:
        out += "{\"ts\": " + std::to_string(1700000000 + i) + ", \"level\": \"info\", \"msg\": \"req " + id + "\"}";
        break;
      case 3: case 4:
        out += "{\"level\": \"warn\", \"ts\": " + std::to_string(1700000000 + i) + ", \"latency\": " +
               std::to_string(r % 977) + "." + std::to_string(r % 10) + "}";
        break;
      case 5:
        out += "{\"user\": {\"id\": " + id + ", \"name\": \"u\xE9" + id + "\"}, \"tags\": [1, \"a\", " + id + "]}";
        break;
      case 6:
        // Lines end at "\n" only, so this carriage return is part of the line and has to come back
        // in the decoded text.
        out += "{\"ok\": true, \"err\": null, \"code\": -" + id + "}\r";
        break;
      case 7:
        // Bit 8 of the draw splits this case about evenly between an empty line and a line of
        // plain text.
        out += (r & 256) ? "" : "plain text line " + id;
        break;
      case 8:
        // About one record in eleven lands here and is spread over 40 keys. For 1200 records that
        // is some 109 lines, near 3 for each key, where a template needs 8.
        out += "{\"rare" + std::to_string(r % 40) + "\": " + id + "}";
        break;
      case 9:
        out += "{\"bin\": \"\x80\xFF\x01\", \"n\": " + id + "}";
        break;
      default:
        out += "{\"unterminated\": \"" + id;
        break;
    }
    out += "\n";
  }
  return out;
}

// ---- round trips -----------------------------------------------------------

TEST_F(QJson2, RoundTripsByteForByte) {
  Bytes eight_empty(8, '\n');
  Bytes mixed = mixed_records(1200, 1);
  Bytes seven_and_eight;
  // Odd i gives seven "a" lines (1, 3, .. 13) and even i eight "b" lines (0, 2, .. 14), so the two
  // shapes sit on either side of MIN_ROWS: "b" becomes a template while "a" goes to the verbatim
  // stream.
  for (int i = 0; i < 15; ++i) seven_and_eight += i % 2 ? "{\"a\": " + std::to_string(i) + "}\n" : "{\"b\": 1}\n";
  struct Case {
    const char* name;
    Bytes data;
  };
  const std::vector<Case> cases = {
      {"empty_file", ""},
      {"only_newline", "\n"},
      {"letter_then_two_newlines", "a\n\n"},
      {"no_final_newline", mixed.substr(0, mixed.size() - 1)},
      {"eight_empty_lines_form_a_template", eight_empty},
      {"eight_empty_lines_without_final_newline", eight_empty.substr(1)},
      {"seven_and_eight_line_keys", seven_and_eight},
      {"mixed_shapes", mixed},
      {"mixed_shapes_other_seed", mixed_records(500, 2)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (std::optional<uint64_t> rg : {std::optional<uint64_t>{}, std::optional<uint64_t>{16}}) {
      auto res = encode(c.data, std::nullopt, rg);
      ASSERT_TRUE(res.raw);
      EXPECT_EQ(*res.raw, c.data);
      // A fresh codec does the decoding, which shows that the streams alone are enough and that
      // neither the row group nor any other state of the encoder is needed.
      EXPECT_EQ(MultiTemplateJSON().decode(res.streams), c.data);
    }
  }
}

TEST_F(QJson2, MixedShapesSplitIntoTemplatesAndStoreTheirBlocks) {
  Bytes data = mixed_records(3000, 1);
  MultiTemplateJSON codec(64);
  codec.block_backend = "zstd";
  auto res = codec.encode(write(data));
  int64_t nt = res.stats.at("templates").as_int();
  ASSERT_GE(nt, 5);
  std::vector<std::string> want_stored;
  for (int t = 0; t < nt; ++t) want_stored.push_back("t" + std::to_string(t) + ":blocks");
  EXPECT_EQ(codec.stored_streams, want_stored);
  // Every line is counted once; the kept shapes cover most of the file.
  const auto& st = res.stats;
  EXPECT_EQ(st.at("rows").as_int(), 3000);
  EXPECT_GT(st.at("structured").as_int(), 2000);
  // This is a bound and not an equality: "verbatim" counts the lines without a kept template,
  // while "structured" sums what the sub-encoders report. A line that has a template but that its
  // sub-encoder does not count as structured is in neither figure.
  EXPECT_LE(st.at("structured").as_int() + st.at("verbatim").as_int(), 3000);
  EXPECT_EQ(MultiTemplateJSON().decode(res.streams), data);
}

TEST_F(QJson2, ShardFilesAreRemovedAndAFailedEncodeKeepsStoredStreams) {
  const char* old = std::getenv("TMPDIR");
  // The text is copied before setenv runs, since changing the variable may invalidate the pointer
  // from getenv. Afterwards `old` serves only to tell whether the variable was set.
  std::string saved = old ? old : "";
  base::TempDir tmp("qjson2-tmp");
  // Temporary files that honour TMPDIR now land in a directory of their own, where leftovers can
  // be counted at the end.
  setenv("TMPDIR", tmp.path().c_str(), 1);
  MultiTemplateJSON codec;
  auto res = codec.encode(write(mixed_records(300, 3)));
  EXPECT_GT(res.stats.at("templates").as_int(), 1);
  // The same object is used again on purpose: the failed call must leave the names from the first
  // encode in stored_streams, which is compared with the first result's template count below.
  EXPECT_THROW(codec.encode(dir_.path() + "/absent"), base::FileNotFoundError);
  if (old) setenv("TMPDIR", saved.c_str(), 1);
  else unsetenv("TMPDIR");
  EXPECT_EQ(codec.stored_streams.size(), static_cast<size_t>(res.stats.at("templates").as_int()));
  size_t left = 0;
  for (const auto& e : std::filesystem::directory_iterator(tmp.path())) left += e.path().extension() == ".qj2";
  EXPECT_EQ(left, 0u);
}

TEST_F(QJson2, RowGroupOfTheCallWinsOverTheObjectsAndReachesEveryTemplate) {
  std::string path = write(mixed_records(400, 4));
  struct Case {
    std::optional<uint64_t> object, call;
    uint64_t want;
  };
  // A call value of 0 counts as not given, so {100, 0} ends at 100. With neither value set, the
  // sub-codec's default of 16384 shows up in each template's meta.
  for (const auto& c : std::vector<Case>{{100, 5, 5}, {100, 0, 100}, {100, std::nullopt, 100},
                                         {std::nullopt, std::nullopt, 16384}, {std::nullopt, 7, 7}}) {
    MultiTemplateJSON codec(c.object);
    auto res = codec.encode(path, std::nullopt, c.call);
    int64_t nt = res.stats.at("templates").as_int();
    ASSERT_GE(nt, 3);
    for (int64_t t = 0; t < nt; ++t)
      EXPECT_EQ(qndjson_codec::QueryableJSON()._parse_meta(res.streams.at("t" + std::to_string(t) + ":meta")).rg,
                c.want);
  }
}

// A file of 20 lines: 10 of shape A (first on line 3), 8 of shape B (first
// on line 1), 2 others.
TEST_F(QJson2, StreamLayoutAndStatistics) {
  std::vector<std::string> lines;
  std::string map;
  for (int i = 0; i < 20; ++i) {
    // Shape B takes i = 0 and 5 to 11, eight lines; shape A takes the other ten that are not odd.
    // A has more lines and so becomes template 0 with map byte 1, although B appears first; B is
    // template 1 with map byte 2. The comma keeps both appends inside the unbraced branch.
    if (i == 0 || (i >= 5 && i < 12)) lines.push_back("{\"b\": " + std::to_string(i) + "}"), map += '\x02';
    else if (i == 3 || i == 15) lines.push_back("odd " + std::to_string(i)), map += '\x00';
    else lines.push_back("{\"a\": \"" + std::to_string(i) + "\"}"), map += '\x01';
  }
  Bytes data;
  for (const auto& l : lines) data += l + "\n";
  MultiTemplateJSON codec;
  auto res = codec.encode(write(data));
  std::vector<std::string> want = template_stream_names(0);
  for (const auto& n : template_stream_names(1)) want.push_back(n);
  for (const char* n : {"meta", "line_map", "verbatim"}) want.push_back(n);
  EXPECT_EQ(names(res.streams), want);
  // 0x14 is the line count 20, 0x01 the final newline, 0x02 the number of templates.
  EXPECT_EQ(res.streams.at("meta"), Bytes("\x14\x01\x02", 3));
  EXPECT_EQ(res.streams.at("line_map"), map);
  EXPECT_EQ(res.streams.at("verbatim"), "odd 3\nodd 15");
  EXPECT_EQ(codec.stored_streams, (std::vector<std::string>{"t0:blocks", "t1:blocks"}));
  EXPECT_EQ(base::repr(res.stats), "{'rows': 20, 'templates': 2, 'verbatim': 2, 'structured': 18, 'coverage': 0.9}");
  // Each template's sub-encoding decodes to exactly its own lines.
  qndjson_codec::QueryableJSON sub;
  // The text has no final newline, because a shard is its lines joined by "\n" and only an empty
  // last line turns into a trailing one.
  EXPECT_EQ(sub.decode(MultiTemplateJSON::_sub_streams(res.streams, 1)),
            "{\"b\": 0}\n{\"b\": 5}\n{\"b\": 6}\n{\"b\": 7}\n{\"b\": 8}\n{\"b\": 9}\n{\"b\": 10}\n{\"b\": 11}");
}

TEST_F(QJson2, EmptyFileIsOneVerbatimLine) {
  MultiTemplateJSON codec;
  // A successful encode replaces the list even when no template is kept, so this entry has to be
  // gone afterwards.
  codec.stored_streams = {"stale"};
  auto res = codec.encode(write(""));
  EXPECT_EQ(names(res.streams), (std::vector<std::string>{"meta", "line_map", "verbatim"}));
  // One line, no final newline, no templates. The explicit length is needed because a plain
  // literal would end at the first zero byte.
  EXPECT_EQ(res.streams.at("meta"), Bytes("\x01\x00\x00", 3));
  EXPECT_EQ(res.streams.at("line_map"), Bytes(1, '\0'));
  EXPECT_EQ(res.streams.at("verbatim"), "");
  EXPECT_EQ(*res.raw, "");
  EXPECT_TRUE(codec.stored_streams.empty());
  EXPECT_EQ(base::repr(res.stats), "{'rows': 1, 'templates': 0, 'verbatim': 1, 'structured': 0, 'coverage': 0.0}");
}

TEST_F(QJson2, EightEmptyLinesFormATemplateOfSevenNewlines) {
  // The shard holds eight empty lines. The encoder drops the last one and sets the trailing flag
  // instead, so the sub-encoding's text is seven newlines. Decoding still has to draw eight lines
  // from it, one for each map byte.
  auto res = encode(Bytes(8, '\n'));
  EXPECT_EQ(res.streams.at("line_map"), Bytes(8, '\x01'));
  EXPECT_EQ(res.stats.at("templates").as_int(), 1);
  qndjson_codec::QueryableJSON sub;
  EXPECT_EQ(sub.decode(MultiTemplateJSON::_sub_streams(res.streams, 0)), Bytes(7, '\n'));
}

TEST_F(QJson2, LineLimitRebuildsRawAsTheFirstLines) {
  Bytes data;
  for (int i = 0; i < 12; ++i) data += "{\"a\": " + std::to_string(i) + "}\n";
  std::string path = write(data);
  struct Case {
    uint64_t limit;
    Bytes meta;
    Bytes raw;
  };
  std::string nine;
  for (int i = 0; i < 9; ++i) nine += "{\"a\": " + std::to_string(i) + "}\n";
  // Limit 3 leaves too few lines for a template, so the count in meta is 0, while 9 lines reach
  // the minimum and give 1. A limit of 100 exceeds the 12 lines present and keeps them all (0x0c).
  for (const auto& c : std::vector<Case>{{0, Bytes("\x00\x00\x00", 3), ""},
                                         {3, Bytes("\x03\x01\x00", 3), "{\"a\": 0}\n{\"a\": 1}\n{\"a\": 2}\n"},
                                         {9, Bytes("\x09\x01\x01", 3), nine},
                                         {100, Bytes("\x0c\x01\x01", 3), data}}) {
    SCOPED_TRACE(c.limit);
    auto res = MultiTemplateJSON().encode(path, c.limit);
    EXPECT_EQ(res.streams.at("meta"), c.meta);
    EXPECT_EQ(*res.raw, c.raw);
    EXPECT_EQ(MultiTemplateJSON().decode(res.streams), c.raw);
    // With no lines at all the encoder reports full coverage rather than dividing by zero.
    if (c.limit == 0) {
      EXPECT_EQ(res.stats.at("coverage"), base::Value(1.0));
    }
  }
}

// 36 shapes with counts 7..12 spread over the file; the one kept list is
// the first 32 by count (ties: first seen first) holding at least 8 lines.
TEST_F(QJson2, TemplatesAreRankedByCountThenFirstAppearanceAndCapped) {
  const int nkeys = 36;
  std::vector<int> count(nkeys);
  // 5 and 6 share no factor, so the counts run 7, 12, 11, 10, 9, 8 and repeat; over 36 keys each
  // count falls to six of them. This yields many ties and, with 7, keys just below the minimum.
  for (int k = 0; k < nkeys; ++k) count[k] = 7 + (k * 5) % 6;
  std::vector<int> order;
  for (int k = 0; k < nkeys; ++k)
    for (int j = 0; j < count[k]; ++j) order.push_back(k);
  std::mt19937 rng(5);
  std::shuffle(order.begin(), order.end(), rng);
  Bytes data;
  // First positions are read from the shuffled order itself, so the expected ranking holds however
  // the library's shuffle uses the generator.
  std::vector<int> first_seen(nkeys, -1);
  for (size_t i = 0; i < order.size(); ++i) {
    int k = order[i];
    if (first_seen[k] < 0) first_seen[k] = static_cast<int>(i);
    // The value carries its key: there are 342 lines, so i stays below 1000 and dividing by 1000
    // gives k back. The query check at the end relies on this.
    data += "{\"k" + std::to_string(k) + "\": " + std::to_string(k * 1000 + static_cast<int>(i)) + "}\n";
  }
  std::vector<int> ranked(nkeys);
  for (int k = 0; k < nkeys; ++k) ranked[k] = k;
  // std::sort is not stable, so the tie is settled explicitly by first position. No two keys share
  // one, which makes the order unique.
  std::sort(ranked.begin(), ranked.end(), [&](int a, int b) {
    return count[a] != count[b] ? count[a] > count[b] : first_seen[a] < first_seen[b];
  });
  std::vector<TemplateEntry> want;
  for (size_t i = 0; i < ranked.size() && i < MAX_TEMPLATES && count[ranked[i]] >= 8; ++i)
    want.push_back({i, {"k" + std::to_string(ranked[i])}, static_cast<uint64_t>(count[ranked[i]])});
  ASSERT_EQ(want.size(), 30u);  // six keys hold only 7 lines

  auto res = encode(data);
  MultiTemplateJSON codec;
  EXPECT_EQ(codec.templates(res.streams), want);
  EXPECT_EQ(codec.decode(res.streams), data);

  // Template 1's query sees template 1's rows only, never template 10's.
  auto q = codec.query(res.streams, 1);
  ASSERT_EQ(q.rows.size(), want[1].rows);
  for (const auto& row : q.rows) EXPECT_EQ(std::stoi(row.at(0)) / 1000, ranked[1]);
}

// ---- decode ------------------------------------------------------------------

StreamSet container(Bytes meta, Bytes line_map, Bytes verbatim) {
  // Sets only the three top-level streams, so decoding succeeds only with a template count of 0; a
  // higher one fails at the absent sub-encoding.
  StreamSet s;
  s.set("meta", std::move(meta));
  s.set("line_map", std::move(line_map));
  s.set("verbatim", std::move(verbatim));
  return s;
}

TEST(QJson2Decode, HandBuiltContainers) {
  struct Case {
    const char* name;
    StreamSet streams;
    Bytes want;
  };
  // The line count in meta drives the decode. With one line, only the first map byte is read, so
  // the later 5 and 7 do no harm although they name no template, and the unused verbatim lines are
  // dropped. With zero lines, only the trailing byte can produce output.
  const std::vector<Case> cases = {
      {"no_lines", container(Bytes("\x00\x00\x00", 3), "", "x"), ""},
      {"no_lines_final_newline", container(Bytes("\x00\x01\x00", 3), "", ""), "\n"},
      {"empty_verbatim_is_one_empty_line", container(Bytes("\x01\x00\x00", 3), Bytes(1, '\0'), ""), ""},
      {"any_nonzero_trailing_byte", container(Bytes("\x02\x02\x00", 3), Bytes(2, '\0'), "a\nb"), "a\nb\n"},
      {"surplus_is_ignored", container(Bytes("\x01\x00\x00\xff", 4), Bytes("\x00\x05\x07", 3), "a\nb\nc"), "a"},
      {"high_bytes_and_cr_pass", container(Bytes("\x02\x00\x00", 3), Bytes(2, '\0'), "\x80\xff\r\n\r"),
       "\x80\xff\r\n\r"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(MultiTemplateJSON().decode(c.streams), c.want);
  }
}

class QJson2Damaged : public QJson2 {};

TEST_F(QJson2Damaged, MalformedStreamSetsGiveTheirErrors) {
  Bytes data;
  // Ten "a" lines, ten "b" lines and the odd one make 21, or 0x15. The counts tie and "a" comes
  // first, so it is template 0.
  for (int i = 0; i < 10; ++i) data += "{\"a\": " + std::to_string(i) + "}\n{\"b\": \"" + std::to_string(i) + "\"}\n";
  data += "odd\n";
  const StreamSet good = encode(data).streams;
  // The mutations below write meta bytes and map positions that fit this layout, so it is pinned
  // before they run.
  ASSERT_EQ(good.at("meta"), Bytes("\x15\x01\x02", 3));
  using Mutate = std::function<void(StreamSet&)>;
  struct Case {
    const char* name;
    Mutate mutate;
    const char* kind;
    const char* what;
  };
  // A null `what` means that only the kind of error is compared. Some cases fail late: with map
  // byte 0 set to 0, the first line takes the only verbatim line, and the error comes when the
  // last line asks for another. With 21 references to template 0, the eleventh one fails, as it
  // holds ten lines.
  const std::vector<Case> cases = {
      {"meta_missing", [](StreamSet& s) { s.erase("meta"); }, "KeyError", "meta"},
      {"line_map_missing", [](StreamSet& s) { s.erase("line_map"); }, "KeyError", "line_map"},
      {"verbatim_missing", [](StreamSet& s) { s.erase("verbatim"); }, "KeyError", "verbatim"},
      {"meta_empty", [](StreamSet& s) { s.set("meta", ""); }, "ValueError", "truncated varint"},
      {"meta_without_trailing_byte", [](StreamSet& s) { s.set("meta", "\x15"); }, "IndexError", nullptr},
      {"meta_without_template_count", [](StreamSet& s) { s.set("meta", "\x15\x01"); }, "ValueError",
       "truncated varint"},
      {"meta_overlong_varint", [](StreamSet& s) { s.set("meta", Bytes(11, '\xff')); }, "ValueError",
       "varint too long"},
      {"more_templates_than_present", [](StreamSet& s) { s.set("meta", "\x15\x01\x03"); }, "KeyError", "meta"},
      {"huge_template_count", [](StreamSet& s) { s.set("meta", "\x15\x01\xff\xff\xff\xff\x0f"); }, "KeyError",
       "meta"},
      {"sub_stream_missing_passes_through", [](StreamSet& s) { s.erase("t1:template"); }, "KeyError", "template"},
      {"line_map_short", [](StreamSet& s) { s.set("line_map", s.at("line_map").substr(0, 20)); }, "ValueError",
       "truncated varint"},
      {"huge_line_count_small_map", [](StreamSet& s) { s.set("meta", "\xff\xff\xff\xff\xff\xff\xff\xff\x7f\x01\x02"); },
       "ValueError", "truncated varint"},
      {"line_map_names_template_past_count", [](StreamSet& s) { s.at("line_map")[0] = '\x03'; }, "IndexError",
       nullptr},
      {"line_map_overlong_varint", [](StreamSet& s) { s.set("line_map", Bytes(21, '\xff')); }, "ValueError",
       "varint too long"},
      {"too_many_template_refs", [](StreamSet& s) { s.set("line_map", Bytes(21, '\x01')); }, "IndexError", nullptr},
      {"too_many_verbatim_refs", [](StreamSet& s) { s.at("line_map")[0] = '\x00'; }, "IndexError", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from its own copy, so damage does not add up across cases.
    StreamSet s = good;
    c.mutate(s);
    try {
      MultiTemplateJSON().decode(s);
      ADD_FAILURE() << "decoded";
    } catch (const base::Error& e) {
      EXPECT_STREQ(e.kind(), c.kind);
      if (c.what) {
        EXPECT_EQ(std::string(e.what()), c.what);
      }
    }
  }
}

// A template whose meta record misstates its groups' rows (its group
// count still that of its rows): the decode and the template's query both
// refuse it as damage naming the block, as the queryable NDJSON codec does.
TEST_F(QJson2Damaged, ATemplateWhoseMetaMisstatesItsGroupsRowsIsRefused) {
  Bytes data;
  for (int i = 0; i < 10; ++i) data += "{\"a\": " + std::to_string(i) + "}\n{\"b\": \"" + std::to_string(i) + "\"}\n";
  // Four rows per group split the ten rows of each template into groups of 4, 4 and 2.
  StreamSet s = encode(data, std::nullopt, 4).streams;
  const Bytes meta = s.at("t0:meta");
  kz9::MetaRecord m = qndjson_codec::QueryableJSON()._parse_meta(meta);
  ASSERT_EQ(m.n_struct, 10u);
  ASSERT_EQ(m.nrg, 3u);
  Bytes head, edited;
  kz9_query::_append_meta_head(head, m.nlines, m.trailing, m.ncols, m.rg, m.n_struct, m.nrg, m.coltypes);
  // Proves that the rebuilt head equals the stored bytes, so the edited head differs in the row
  // count alone and the rest of the record can be appended unchanged.
  ASSERT_EQ(meta.substr(0, head.size()), head);
  // Eleven rows in groups of four still make three groups, so the group count stays consistent.
  // Only the last group disagrees: it should hold 11 - 8 = 3 rows, but its block has 2 cells.
  kz9_query::_append_meta_head(edited, m.nlines, m.trailing, m.ncols, m.rg, 11, m.nrg, m.coltypes);
  s.set("t0:meta", edited + meta.substr(head.size()));
  const std::string words =
      "corrupt block (row group 2, column 0): row group holds the wrong number of rows (2 cells; the meta says 3)";
  // The third entry passes an empty projection, which differs from none: no column is asked for,
  // yet the wrong row count must still be noticed.
  for (const auto& [door, run] : std::vector<std::pair<std::string, std::function<void()>>>{
           {"decode", [&] { MultiTemplateJSON().decode(s); }},
           {"query", [&] { MultiTemplateJSON().query(s, 0); }},
           {"a count", [&] { MultiTemplateJSON().query(s, 0, {}, std::vector<int64_t>{}); }}}) {
    try {
      run();
      ADD_FAILURE() << door << ": answered";
    } catch (const base::KZ9Error& e) {
      EXPECT_EQ(std::string(e.what()), words) << door;
    }
  }
}

TEST(QJson2SubStreams, PrefixEndsAtTheColon) {
  StreamSet s;
  s.set("t1:meta", "a");
  s.set("t10:meta", "b");
  s.set("t1:blocks", "c");
  s.set("meta", "d");
  s.set("t1", "e");
  // The prefix is "t1:" with its colon, so neither "t10:meta" nor the bare "t1" matches, and the
  // two entries found keep their order.
  StreamSet sub = MultiTemplateJSON::_sub_streams(s, 1);
  EXPECT_EQ(names(sub), (std::vector<std::string>{"meta", "blocks"}));
  EXPECT_EQ(sub.at("meta"), "a");
  EXPECT_TRUE(MultiTemplateJSON::_sub_streams(s, 2).empty());
  // A negative index simply gives the prefix "t-1:", which matches nothing.
  EXPECT_TRUE(MultiTemplateJSON::_sub_streams(s, -1).empty());
}

// ---- listing and query ------------------------------------------------------

using kz9_query::testing::json_case_cells;
using kz9_query::testing::json_case_rows;

// Two shapes over the same typed columns (A flat, B nested, B's rows in
// reverse order), interleaved with lines that would match many predicates
// but belong to no kept template, and a third shape with other columns.
TEST_F(QJson2, PerTemplateQueriesMatchABruteForceFilter) {
  auto a = json_case_rows();
  auto b = a;
  std::reverse(b.begin(), b.end());
  Bytes data;
  for (size_t i = 0; i < a.size(); ++i) {
    const auto& r = a[i];
    const auto& q = b[i];
    data += "{\"id\": " + r[0] + ", \"price\": " + r[1] + ", \"name\": " + r[2] + ", \"delta\": " + r[3] + "}\n";
    data += "{\"ev\": {\"id\": " + q[0] + ", \"price\": " + q[1] + "}, \"name\": " + q[2] + ", \"delta\": " + q[3] +
            "}\n";
    // With 40 rows this adds ten lines (i = 0, 4, .. 36), enough for a third template.
    if (i % 4 == 0) data += "{\"other\": " + std::to_string(i) + "}\n";
    // Only i = 4, 13, 22 and 31 add this line. The extra key makes it a shape of its own, and four
    // lines are too few to keep, so its values must not turn up in the results for template 0.
    if (i % 9 == 4) data += "{\"id\": 12, \"price\": 2.0, \"name\": \"alpha\", \"delta\": 0, \"x\": 1}\n";
  }
  auto res = encode(data, std::nullopt, 4);
  // A query returns strings as quoted fields of their decoded text.
  a = json_case_cells();
  // From here `a` and `b` hold the cells a query returns instead of the JSON text written above;
  // `b` is reversed again to match the order in which its lines were written.
  b = a;
  std::reverse(b.begin(), b.end());
  MultiTemplateJSON codec;
  auto listed = codec.templates(res.streams);
  ASSERT_EQ(listed.size(), 3u);
  EXPECT_EQ(listed[0], (TemplateEntry{0, {"id", "price", "name", "delta"}, 40}));
  EXPECT_EQ(listed[1].rows, 40u);
  EXPECT_EQ(listed[2], (TemplateEntry{2, {"other"}, 10}));
  auto types = kz9_query::testing::case_coltypes();
  for (const auto& c : kz9_query::testing::predicate_cases()) {
    SCOPED_TRACE(c.name);
    for (int t : {0, 1}) {
      auto want = kz9_query::testing::brute_force(t == 0 ? a : b, types, c.where, c.select);
      auto got = codec.query(res.streams, t, c.where, c.select);
      EXPECT_EQ(got.rows, want) << "template " << t;
      EXPECT_EQ(got.stats.at("matched"), base::Value(static_cast<uint64_t>(want.size())));
    }
  }
  // Zone maps skip row groups within a template.
  auto narrow = codec.query(res.streams, 0, {{0, kz9::Predicate::range(0, 3)}});
  EXPECT_EQ(narrow.rows.size(), 4u);
  EXPECT_GT(narrow.stats.at("groups_skipped").as_int(), 0);
}

TEST_F(QJson2, ListingReadsOnlyMetaAndPaths) {
  Bytes data;
  for (int i = 0; i < 9; ++i) data += "{\"x\": " + std::to_string(i) + ", \"y\": \"s\"}\n" + std::string("[1]\n");
  StreamSet s = encode(data).streams;
  MultiTemplateJSON codec;
  const std::vector<TemplateEntry> want = {{0, {"x", "y"}, 9}, {1, {"[0]"}, 9}};
  EXPECT_EQ(codec.templates(s), want);
  // None of these is needed for a listing; if one were read, the second comparison would fail.
  for (const char* n : {"t0:blocks", "t1:blocks", "t0:index", "t0:template", "line_map", "verbatim"}) s.erase(n);
  EXPECT_EQ(codec.templates(s), want);
  // A missing "paths" stream and an empty one both give a template without column names instead of
  // an error.
  s.erase("t0:paths");
  s.set("t1:paths", "");
  for (const auto& e : codec.templates(s)) EXPECT_EQ(e.fields, std::vector<std::string>{});
  // The meta claims five lines while the map is empty. Listing does not read the map, and a
  // template count of 0 gives an empty list.
  EXPECT_TRUE(codec.templates(container(Bytes("\x05\x01\x00", 3), "", "")).empty());
}

TEST_F(QJson2, ListingAndQueryErrors) {
  Bytes data;
  for (int i = 0; i < 8; ++i) data += "{\"x\": " + std::to_string(i) + "}\nverbatim " + std::string(1, static_cast<char>('a' + i)) + "\n";
  const StreamSet s = encode(data).streams;
  MultiTemplateJSON codec;
  auto missing_meta = [](const std::function<void()>& f) {
    try {
      f();
      ADD_FAILURE() << "no error";
    } catch (const base::KeyError& e) {
      EXPECT_EQ(std::string(e.what()), "meta");
    }
  };
  // The file has a single template, so index 1 selects an empty stream set and the sub-codec fails
  // on its "meta"; index -1 ends the same way.
  missing_meta([&] { codec.query(s, 1); });
  missing_meta([&] { codec.query(s, -1); });
  missing_meta([&] { codec.templates(StreamSet{}); });
  StreamSet no_sub = s;
  no_sub.erase("t0:meta");
  missing_meta([&] { codec.templates(no_sub); });
  // The template has one column, so column 5 is out of range.
  EXPECT_THROW(codec.query(s, 0, {{5, kz9::Predicate::range(0, 1)}}), base::IndexError);
  // Verbatim lines never show up in a query.
  EXPECT_EQ(codec.query(s, 0).rows.size(), 8u);
}

}  // namespace
}  // namespace qndjson_multi_codec
