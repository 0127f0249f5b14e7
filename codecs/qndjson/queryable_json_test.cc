/*
 * Checks the queryable NDJSON codec from two sides: text goes through a temporary file into an
 * encoder and must come back byte for byte, and hand-built stream sets must decode to known output
 * or fail with a known error. Query tests work out the expected rows with a separate brute-force
 * filter, then ask the codec twice, once with the blocks in the stream set and once with "blocks"
 * erased and a callback serving the byte ranges. Decoding and querying often go through a fresh
 * codec object, so whatever they need must come from the streams. Tests that set
 * KZ9_ENCODE_WORKERS change state shared by the whole process and clear it again.
 */
#include "codecs/qndjson/queryable_json.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/errors.h"
#include "core/files.h"
#include "core/json.h"
#include "core/testing/test_util.h"
#include "core/varint.h"
#include "query/predicate_cases.h"
#include "query/type_codes.h"

namespace qndjson_codec {
namespace {

using base::Bytes;
using kz9::StreamSet;

// googletest builds a new fixture object for each test, so each test gets its own temporary
// directory and file names need to differ only within one test.
class QJson : public ::testing::Test {
 protected:
  // Returns the path so that a call can stand directly inside encode().
  std::string write(const std::string& name, const Bytes& data) {
    std::string path = dir_.path() + "/" + name;
    base::write_file(path, data);
    return path;
  }
  base::TempDir dir_{"qjson-test"};
};

// Keeps the set's own iteration order, so comparing the result with a list checks the order of the
// streams as well as their presence.
std::vector<std::string> keys(const StreamSet& s) {
  std::vector<std::string> k;
  for (const auto& e : s) k.push_back(e.first);
  return k;
}

using base::hex_bytes;

// Inputs that must come back byte for byte from both writers at several
// row-group sizes.
struct RoundTrip {
  // Also used as the file name in the temporary directory, so it must be valid as one and differ
  // from the other cases.
  const char* name;
  Bytes data;
};

std::vector<RoundTrip> round_trips() {
  std::string many;
  // std::to_string writes a double with six decimals, so the second line holds 0.250000 and the
  // exact spelling must survive. Fifty rows in groups of 3 make 17 groups, the last with only 2
  // rows.
  for (int i = 0; i < 50; ++i) many += "{\"id\": " + std::to_string(i) + ", \"v\": " + std::to_string(i * 0.25) + "}\n";
  return {
      {"empty_file", ""},
      {"only_newline", "\n"},
      {"no_final_newline", "{\"a\": 1}\n{\"a\": 2}"},
      {"blank_lines", "{\"a\": 1}\n\n\n{\"a\": 2}\n"},
      {"modal_and_verbatim_mixed",
       "{\"a\": 1, \"b\": \"x\"}\nnot json\n{\"a\": 2, \"b\": \"y\"}\n{\"a\": [1,2], \"c\": 3}\n{\"a\": 3, \"b\": \"z\"}\n"},
      {"escapes_and_high_bytes",
       "{\"s\": \"tab\\t\\\"q\\\" \\\\ \\u00e9\", \"k\\\"x\": \"\xE9\xFF\"}\n{\"s\": \"\\n\", \"k\\\"x\": \"\x80\"}\n"},
      {"crlf_line_ends", "{\"a\": 1}\r\n{\"a\": 2}\r\n"},
      {"unterminated_strings", "{\"a\": \"abc\n{\"a\": \"x\\\n{\"a\": \"ok\"}\n"},
      {"no_value_lines_all_verbatim", "{}\n{}\n{}\n{\"a\": 1}\n"},
      {"single_row", "{\"x\": -0}\n"},
      {"many_rows", many},
      {"empty_string_cells", "{\"a\": \"\"}\n{\"a\": \"\"}\n"},
  };
}

TEST_F(QJson, BothWritersRoundTripAndAgreeByteForByte) {
  for (const auto& rt : round_trips()) {
    // The sizes cover a group per row, groups that usually end in a short one, and one group
    // larger than any of these inputs.
    for (uint64_t rg : {1ull, 3ull, 16384ull}) {
      SCOPED_TRACE(std::string(rt.name) + " rg=" + std::to_string(rg));
      std::string path = write(rt.name, rt.data);
      QueryableJSON codec(rg);
      kz9::EncodeResult mem = codec.encode(path);
      // The absent row group leaves the object's own size in force. With another size the meta,
      // index and blocks could not equal those of the in-memory writer above.
      kz9::EncodeResult str = codec.encode_streaming(path, std::nullopt);
      ASSERT_EQ(keys(mem.streams), (std::vector<std::string>{"meta", "template", "paths", "row_modes", "verbatim",
                                                             "index", "blocks"}));
      EXPECT_TRUE(mem.streams == str.streams);
      ASSERT_TRUE(mem.raw.has_value());
      EXPECT_EQ(*mem.raw, rt.data);
      EXPECT_FALSE(str.raw.has_value());
      // A codec with the default row group reads streams cut at 1 or 3 rows, so the decoder has to
      // take the group size from the meta stream and not from its own object.
      EXPECT_EQ(QueryableJSON().decode(mem.streams), rt.data);
      Bytes pieces;
      QueryableJSON().decode_into(mem.streams, [&pieces](base::BytesView p) { pieces.append(p); });
      EXPECT_EQ(pieces, rt.data);
      EXPECT_EQ(str.stats.at("streaming"), base::Value(true));
    }
  }
}

TEST_F(QJson, DecodeIntoHandsOnBoundedPiecesCutAtLineEnds) {
  Bytes data;
  // 5 << 19 is 2,621,440 bytes, two and a half times a piece of about a megabyte, which is why at
  // least two pieces can be demanded below.
  for (int i = 0; data.size() < (5u << 19); ++i) {
    data += "{\"id\": " + std::to_string(i) + ", \"user\": \"u" + std::to_string(i * 7919 % 5000) + "\"}\n";
    // Mixes verbatim lines among the rows, so that pieces are assembled from both sources.
    if (i % 1000 == 0) data += "not json " + std::to_string(i) + "\n";
  }
  kz9::EncodeResult enc = QueryableJSON(4096).encode(write("pieces", data));
  std::vector<Bytes> pieces;
  QueryableJSON().decode_into(enc.streams, [&pieces](base::BytesView p) { pieces.emplace_back(p); });
  ASSERT_GE(pieces.size(), 2u);
  Bytes joined;
  for (size_t i = 0; i < pieces.size(); ++i) {
    joined += pieces[i];
    if (i + 1 < pieces.size()) {
      // The newline between two lines travels with the later piece: a piece stops right after a
      // line's last byte and the next one opens with the separator. The final piece has no
      // successor to check.
      EXPECT_EQ(pieces[i + 1].front(), '\n') << "piece " << i << " does not end at a line end";
    }
  }
  EXPECT_EQ(joined, data);
}

TEST_F(QJson, PoolSizeDoesNotChangeTheOutput) {
  std::string data;
  // 300 rows in groups of 16 make 19 groups, and with two columns 38 blocks, enough for four
  // workers to finish them out of order. The blocks must still be stored in group and column
  // order.
  for (int i = 0; i < 300; ++i) data += "{\"n\": " + std::to_string(i * 7919 % 1000) + ", \"t\": \"w" + std::to_string(i % 9) + "\"}\n";
  std::string path = write("pool", data);
  setenv("KZ9_ENCODE_WORKERS", "1", 1);
  StreamSet one = QueryableJSON(16).encode(path).streams;
  setenv("KZ9_ENCODE_WORKERS", "4", 1);
  StreamSet four = QueryableJSON(16).encode(path).streams;
  // Cleared so that later tests in this process do not inherit the worker count.
  unsetenv("KZ9_ENCODE_WORKERS");
  EXPECT_TRUE(one == four);
}

// Row groups decode ahead on worker threads: the output, the pieces handed
// on before an error and the error itself must be those of decoding group
// by group on one thread.
TEST_F(QJson, DecodeWithOneOrManyWorkersAgrees) {
  // 3000 rows in groups of 100 give 30 groups of three columns. A verbatim line follows every row
  // whose number is a multiple of 97, 31 in all, so groups and verbatim lines interleave
  // throughout.
  Bytes data;
  for (int i = 0; i < 3000; ++i) {
    data += "{\"id\": " + std::to_string(i * 7) + ", \"p\": " + std::to_string(i % 89) + ".25, \"u\": \"n" +
            std::to_string(i % 31) + "\"}\n";
    if (i % 97 == 0) data += "not json " + std::to_string(i) + "\n";
  }
  const StreamSet good = QueryableJSON(100).encode(write("ahead", data)).streams;
  // Runs decode() and decode_into() with the given worker count and folds both outcomes into one
  // string. A failure in the second keeps the pieces received so far, as in
  // "error:M|pieces:P|error:M", so comparing two such strings compares the messages and also how
  // much output came before the fault.
  auto decode_with = [](const char* workers, const StreamSet& s) -> std::string {
    setenv("KZ9_ENCODE_WORKERS", workers, 1);
    std::string result;
    try {
      result = "ok:" + QueryableJSON().decode(s);
    } catch (const base::Error& e) {
      result = std::string("error:") + e.what();
    }
    Bytes pieces;
    try {
      QueryableJSON().decode_into(s, [&pieces](base::BytesView p) { pieces.append(p); });
    } catch (const base::Error& e) {
      pieces += std::string("|error:") + e.what();
    }
    unsetenv("KZ9_ENCODE_WORKERS");
    return result + "|pieces:" + pieces;
  };
  EXPECT_EQ(decode_with("1", good), "ok:" + data + "|pieces:" + data);
  EXPECT_EQ(decode_with("4", good), "ok:" + data + "|pieces:" + data);
  // Damage in an early and in a late group, in two groups at once, and a
  // row-mode list that runs out of verbatim lines while groups are in
  // flight: the first fault in line order names the error.
  const Bytes& blocks = good.at("blocks");
  std::vector<StreamSet> bad;
  for (std::vector<size_t> at : std::vector<std::vector<size_t>>{{blocks.size() / 10}, {blocks.size() - 3},
                                                                  {blocks.size() / 3, blocks.size() / 2}}) {
    Bytes b = blocks;
    // XOR with a nonzero mask changes the byte whatever its value was, so the damage is real at
    // each chosen offset.
    for (size_t k : at) b[k] = static_cast<char>(b[k] ^ 0x21);
    bad.push_back(good);
    bad.back().set("blocks", b);
  }
  bad.push_back(good);
  Bytes modes = good.at("row_modes");
  // Turns the row at mode index 1515 into a request for a verbatim line. The modes then ask for 32
  // verbatim lines where 31 are stored, and the list runs out at index 2941, far behind the
  // altered byte, when the last row group is already being used.
  modes[modes.size() / 2] = '\x00';
  bad.back().set("row_modes", modes);
  for (size_t k = 0; k < bad.size(); ++k) {
    SCOPED_TRACE(k);
    const std::string one = decode_with("1", bad[k]);
    // Finding the prefix at position 0 means the string starts with it. Without this check, damage
    // that went unnoticed with both worker counts would pass as agreement.
    EXPECT_EQ(one.rfind("error:", 0), 0u) << one.substr(0, 60);
    EXPECT_EQ(decode_with("4", bad[k]), one);
  }
}

TEST_F(QJson, EmptyFileHasTheDocumentedStreams) {
  // Both inputs hold one empty line and differ only in the trailing newline, so just the second
  // meta byte changes between the two runs.
  for (const auto& [data, trailing] : {std::pair<Bytes, int>{"", 0}, {"\n", 1}}) {
    auto res = QueryableJSON().encode(write("e", data));
    const StreamSet& s = res.streams;
    // In order: 1 line, the trailing byte, 0 columns, the row group, 0 rows, 0 groups, flags. The
    // row group 16384 is 2 to the 14th, so its varint has two groups of seven zero bits, 0x80
    // 0x80, and then 1.
    EXPECT_EQ(s.at("meta"), hex_bytes({1, trailing, 0, 0x80, 0x80, 1, 0, 0, 2}));  // flags: every block checked
    // One segment of length zero: the segment count is the column count plus one even when there
    // are no columns.
    EXPECT_EQ(s.at("template"), hex_bytes({1, 0}));
    EXPECT_EQ(s.at("paths"), hex_bytes({0}));
    EXPECT_EQ(s.at("row_modes"), hex_bytes({0}));
    EXPECT_EQ(s.at("verbatim"), "");
    EXPECT_EQ(s.at("index"), "");
    EXPECT_EQ(s.at("blocks"), "");
    EXPECT_EQ(base::repr(res.stats),
              "{'rows': 1, 'structured': 0, 'verbatim': 1, 'columns': 0, 'row_groups': 0, 'row_group': 16384, "
              "'fields': []}");
  }
}

TEST_F(QJson, ColumnsGetNamesTypesAndZoneMaps) {
  // The nested key yields the name "id" alone, without its parent "a". In the second column 1.5
  // next to 2 makes the whole column decimal, so the 2 is indexed as a double.
  std::string path = write("t", "{\"a\": {\"id\": -3}, \"k\\\"q\": 1.5, \"\": \"x\"}\n"
                                "{\"a\": {\"id\": 5}, \"k\\\"q\": 2, \"\": \"y\"}\n");
  QueryableJSON codec;
  auto res = codec.encode(path, std::nullopt, 2);
  // A name is its key as JSON readers read it (escapes decoded).
  EXPECT_EQ(codec.field_names(res.streams), (std::vector<std::string>{"id", "k\"q", ""}));
  kz9::MetaRecord m = codec._parse_meta(res.streams.at("meta"));
  EXPECT_EQ(m.coltypes, (std::vector<uint8_t>{kz9_query::T_INT, kz9_query::T_DEC, kz9_query::T_TEXT}));
  EXPECT_EQ(m.rg, 2u);
  // The index: clen, then 05 0A for the int column (-3, 5); clen then
  // 1.5 and 2.0 as little-endian binary64 for the dec column; clen only
  // for the text column.
  Bytes index = res.streams.at("index");
  auto entries = codec._parse_index(index, m);
  ASSERT_EQ(entries.size(), 3u);
  // Each index entry opens with the block length as a varint of variable size. Encoding the parsed
  // length again tells how many bytes to step over to reach the zone map.
  size_t p = base::encode_varint(entries[0].clen).size();
  EXPECT_EQ(index.substr(p, 2), hex_bytes({0x05, 0x0A}));
  p += 2 + base::encode_varint(entries[1].clen).size();
  EXPECT_EQ(index.substr(p, 16),
            hex_bytes({0, 0, 0, 0, 0, 0, 0xF8, 0x3F, 0, 0, 0, 0, 0, 0, 0, 0x40}));
  EXPECT_EQ(std::get<int64_t>(entries[0].zmin), -3);
  EXPECT_EQ(std::get<double>(entries[1].zmax), 2.0);
  // Offsets are not stored in the index; they are the running sum of the block lengths before an
  // entry, so the third block starts after the first two.
  EXPECT_EQ(entries[2].off, entries[0].clen + entries[1].clen);
  // A bare scalar line is named by its position.
  auto bare = codec.encode(write("b", "1\n2\n"));
  EXPECT_EQ(codec.field_names(bare.streams), (std::vector<std::string>{"[0]"}));
  // Without a "paths" stream there are simply no names, and no KeyError.
  EXPECT_TRUE(codec.field_names(StreamSet{}).empty());
  EXPECT_EQ(codec.stored_streams, (std::vector<std::string>{"blocks"}));
}

TEST_F(QJson, ModalTemplateTiesGoToTheEarlierLineAndRowGroupsCutExactly) {
  auto res = QueryableJSON().encode(write("tie", "{\"b\": 1}\n{\"a\": 1}\n{\"a\": 2}\n{\"b\": 2}\n"));
  EXPECT_EQ(QueryableJSON::_parse_template(res.streams.at("template"))[0], "{\"b\": ");
  EXPECT_EQ(res.streams.at("row_modes"), hex_bytes({1, 0, 0, 1}));
  EXPECT_EQ(res.streams.at("verbatim"), "{\"a\": 1}\n{\"a\": 2}");

  std::string rows;
  for (int i = 0; i < 6; ++i) rows += "{\"a\": " + std::to_string(i) + "}\n";
  auto six = QueryableJSON(3).encode(write("six", rows));
  // Six rows fill two groups of 3 exactly, and no empty third group may follow. The seventh row
  // below opens a third group holding just that row.
  EXPECT_EQ(six.stats.at("row_groups"), base::Value(2));
  auto seven = QueryableJSON(3).encode(write("seven", rows + "{\"a\": 6}\n"));
  EXPECT_EQ(seven.stats.at("row_groups"), base::Value(3));
  // Projects the only column without a predicate and looks at the last row, which proves that the
  // short final group is read too.
  auto r = QueryableJSON().query(seven.streams, {}, std::vector<int64_t>{0});
  EXPECT_EQ(r.rows.back(), (std::vector<std::string>{"6"}));
}

TEST_F(QJson, LineLimitCutsTheEncodedBytes) {
  std::string path = write("lim", "{\"a\": 1}\n{\"a\": 2}\n{\"a\": 3}\n");
  struct Case {
    uint64_t limit;
    Bytes raw;
  };
  // A limit of 0 means no lines at all, unlike a row group of 0, which selects the default. A
  // limit of 2 keeps the newline after the second line, and 9 goes past the end and takes the
  // whole file.
  for (const auto& c : std::vector<Case>{{0, ""}, {2, "{\"a\": 1}\n{\"a\": 2}\n"}, {9, "{\"a\": 1}\n{\"a\": 2}\n{\"a\": 3}\n"}}) {
    auto res = QueryableJSON().encode(path, c.limit);
    EXPECT_EQ(*res.raw, c.raw);
    EXPECT_EQ(QueryableJSON().decode(res.streams), c.raw);
  }
}

// ---- queries -------------------------------------------------------------

using kz9_query::testing::json_case_cells;
using kz9_query::testing::json_case_rows;

// The rows of json_case_rows() as NDJSON lines, with lines off the template
// among them; the records a JSON reader sees go to `records` as a query
// returns them (json_case_cells(); fields in column order, a missing field
// cut off the end or left out).
Bytes json_table(kz9_query::testing::Rows* records = nullptr) {
  // The two lists run in parallel: entry i of the cells is what a query returns for the line
  // written from entry i of the rows.
  const kz9_query::testing::Rows rows = json_case_rows(), cells = json_case_cells();
  Bytes out;
  for (size_t i = 0; i < rows.size(); ++i) {
    const auto& r = rows[i];
    out += "{\"id\": " + r[0] + ", \"price\": " + r[1] + ", \"name\": " + r[2] + ", \"delta\": " + r[3] + "}\n";
    // Records are added in the same order as the lines are written, because the results are later
    // compared as ordered lists.
    if (records) records->push_back(cells[i]);
    // Off the template: a missing key, keys in another order, a blank line.
    if (i % 9 == 4) {
      out += "{\"id\": 12, \"price\": 2.0, \"name\": \"alpha\"}\n";
      if (records) records->push_back({"12", "2.0", "\"alpha\""});
    }
    if (i % 9 == 7) {
      // The "id" inside "more" must not be taken for the id column, and the record lists the
      // fields in column order although the line does not. The second newline adds a blank line,
      // which gives no record.
      out += "{\"delta\": -2500, \"name\":\"beta\", \"id\": 3, \"price\": 0.5, \"more\": [1, {\"id\": 9}]}\n\n";
      if (records) records->push_back({"3", "0.5", "\"beta\"", "-2500"});
    }
  }
  return out;
}

TEST_F(QJson, QueriesMatchABruteForceFilterWithAndWithoutReadBlock) {
  kz9_query::testing::Rows rows;
  QueryableJSON codec(8);
  StreamSet s = codec.encode(write("q", json_table(&rows))).streams;
  auto types = kz9_query::testing::case_coltypes();
  // The brute force compares cells by these types, so its answers only count if the codec settled
  // on the same ones.
  ASSERT_EQ(codec._parse_meta(s.at("meta")).coltypes, types);
  StreamSet small = s;
  // With the blocks gone, a read that bypassed the callback could not find its data.
  small.erase("blocks");
  const Bytes& blocks = s.at("blocks");
  for (const auto& c : kz9_query::testing::predicate_cases()) {
    SCOPED_TRACE(c.name);
    auto want = kz9_query::testing::brute_force(rows, types, c.where, c.select);
    kz9::QueryResult mem = codec.query(s, c.where, c.select);
    EXPECT_EQ(mem.rows, want);
    uint64_t fetched = 0;
    // The offset counts from the start of the blocks stream, so a plain substr serves the request.
    // The summed lengths must equal the bytes_read the query reports.
    kz9::QueryResult via = QueryableJSON().query(small, c.where, c.select, [&](uint64_t off, uint64_t clen) {
      fetched += clen;
      return blocks.substr(off, clen);
    });
    EXPECT_EQ(via.rows, want);
    EXPECT_EQ(fetched, static_cast<uint64_t>(via.stats.at("bytes_read").as_int()));
    EXPECT_EQ(via.stats.at("blocks_read"), mem.stats.at("blocks_read"));
    // The total is taken from the blocks stream in the set, so it is 0 when that stream is absent,
    // while blocks_read is the same both ways.
    EXPECT_EQ(via.stats.at("total_block_bytes"), base::Value(0));
    EXPECT_EQ(mem.stats.at("matched"), base::Value(static_cast<uint64_t>(want.size())));
  }
}

TEST_F(QJson, StatisticsCountSkippedGroupsAndFetchedBlocks) {
  QueryableJSON codec(8);
  StreamSet s = codec.encode(write("q", json_table())).streams;
  const int64_t total = static_cast<int64_t>(s.at("blocks").size());
  struct Case {
    const char* name;
    kz9::Predicates where;
    kz9::Projection select;
    int scanned, blocks;  // of 5 groups, 4 columns
  };
  using kz9::Predicate;
  // Blocks read are the scanned groups times the distinct columns needed. The id range scans 2
  // groups, so all four columns cost 8 blocks, and the predicate column plus one projected column
  // cost 4. In the equality case the id zone maps leave 1 group and 2 columns. Text has no zone
  // map, so its equality scans all 5 groups. An empty projection without predicates still reads
  // one column per group to count the rows.
  const std::vector<Case> cases = {
      {"ids_10_to_20_touch_two_groups", {{0, Predicate::range(10, 20)}}, std::nullopt, 2, 8},
      {"predicate_column_outside_projection_is_fetched", {{0, Predicate::range(10, 20)}}, std::vector<int64_t>{2}, 2, 4},
      {"equality_never_skips", {{0, Predicate::eq("7")}, {2, Predicate::eq("x")}}, std::vector<int64_t>{2}, 1, 2},
      {"text_equality_scans_every_group", {{2, Predicate::eq("beta")}}, std::vector<int64_t>{}, 5, 5},
      {"empty_projection_counts_rows_by_one_column", {}, std::vector<int64_t>{}, 5, 5},
      {"repeated_column_fetched_once", {}, std::vector<int64_t>{1, 1}, 5, 5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = codec.query(s, c.where, c.select);
    std::vector<std::string> k;
    for (const auto& e : r.stats) k.push_back(e.first);
    EXPECT_EQ(k, (std::vector<std::string>{"groups_scanned", "total_groups", "groups_skipped", "blocks_read",
                                           "bytes_read", "total_block_bytes", "matched"}));
    EXPECT_EQ(r.stats.at("groups_scanned"), base::Value(c.scanned));
    EXPECT_EQ(r.stats.at("groups_skipped"), base::Value(5 - c.scanned));
    EXPECT_EQ(r.stats.at("blocks_read"), base::Value(c.blocks));
    EXPECT_EQ(r.stats.at("total_block_bytes"), base::Value(total));
    // 20 is every block, 5 groups by 4 columns; a query that reads fewer must also report fewer
    // bytes than the whole stream.
    if (c.blocks < 20) {
      EXPECT_LT(r.stats.at("bytes_read").as_int(), total);
    }
  }
}

TEST_F(QJson, QueryRefusesColumnsOutsideTheTable) {
  QueryableJSON codec;
  StreamSet s = codec.encode(write("q", "{\"a\": 1, \"b\": 2}\n")).streams;
  using kz9::Predicate;
  EXPECT_THROW(codec.query(s, {{2, Predicate::eq("1")}}), base::IndexError);
  // Column numbers are signed, and -1 is refused; it does not count back from the last column.
  EXPECT_THROW(codec.query(s, {{-1, Predicate::range(0, 1)}}), base::IndexError);
  EXPECT_THROW(codec.query(s, {}, std::vector<int64_t>{0, 5}), base::IndexError);
  EXPECT_THROW(codec.query(StreamSet{{"meta", s.at("meta")}}), base::KeyError);
}

// ---- damaged stream sets -----------------------------------------------------

Bytes varint(uint64_t v) { return base::encode_varint(v); }

// Two text columns, one row group of `rows` rows by the meta, blocks
// stored as "00" + payload.
StreamSet two_columns(const Bytes& payload0, const Bytes& payload1, const Bytes& modes, uint64_t rows = 2) {
  // The leading zero byte belongs to the block, so the lengths in the index below include it: the
  // payload "a\nb" makes a block of 4 bytes.
  Bytes b0 = Bytes(1, '\0') + payload0, b1 = Bytes(1, '\0') + payload1;
  // The meta reads 1 line, no trailing newline, 2 columns, groups of 4, `rows` rows, 1 group, two
  // text types. It ends without a flags byte, as the format allows. The line count stays 1
  // whatever `modes` holds, since the decoder is expected to follow the modes.
  return StreamSet{{"meta", varint(1) + Bytes(1, '\0') + varint(2) + varint(4) + varint(rows) + varint(1) +
                               Bytes(2, '\0')},
                   {"template", varint(3) + varint(1) + "<" + varint(1) + "|" + varint(1) + ">"},
                   {"paths", varint(0)},
                   {"row_modes", modes},
                   {"verbatim", "v0\nv1"},
                   {"index", varint(b0.size()) + varint(b1.size())},
                   {"blocks", b0 + b1}};
}

TEST(QJsonDecode, RebuildsRowsAndVerbatimInModeOrder) {
  // The mode 2 asks for a verbatim line just as 0 does. The cells of a row sit between the
  // segments "<", "|" and ">", so the first row comes out as "<a|c>".
  StreamSet s = two_columns("a\nb", "c\nd", hex_bytes({1, 0, 2, 1}));
  EXPECT_EQ(QueryableJSON().decode(s), "<a|c>\nv0\nv1\n<b|d>");
  s.set("meta", varint(1) + Bytes(1, '\x02') + varint(2) + varint(4) + varint(2) + varint(1) + Bytes(2, '\0'));
  s.set("row_modes", "");
  EXPECT_EQ(QueryableJSON().decode(s), "\n");  // a trailing byte of 2 counts as set
}

TEST(QJsonDecode, DamagedStreamSetsGiveTheirErrors) {
  // The first block of a group is checked against the rows the meta
  // record gives the group, the others against it.
  const std::string rows0 = "corrupt block (row group 0, column 0): row group holds the wrong number of rows ";
  const std::string cells = "corrupt block (row group 0, column 1): inconsistent cell counts within a row group ";
  struct Case {
    const char* name;
    StreamSet streams;
    std::string message;  // empty: only the kind is checked
  };
  // Takes the set by value, so `good` stays intact for the cases that follow; calls can be nested
  // to damage two streams.
  auto with = [](StreamSet s, const std::string& k, const Bytes& v) {
    s.set(k, v);
    return s;
  };
  auto without = [](StreamSet s, const std::string& k) {
    s.erase(k);
    return s;
  };
  StreamSet good = two_columns("a\nb", "c\nd", hex_bytes({1, 1}));
  // Two segments can frame only one cell, while the two columns need three segments.
  const Bytes short_template = varint(2) + varint(1) + "<" + varint(1) + "|";
  const std::string few_segments = "qjson template: fewer segments than columns + 1";
  // One decimal column, one row, one group. Its index entry needs a length byte and 16 bytes of
  // zone map; the case using it supplies 15 of the 16.
  Bytes dec_meta = varint(1) + Bytes(1, '\0') + varint(1) + varint(4) + varint(1) + varint(1) + Bytes(1, '\x02');
  // Some cases fix which check comes first. A group that no line uses is still checked for equal
  // cell counts, and a short template is reported ahead of a damaged block. Cases with an empty
  // message accept any base::Error.
  const std::vector<Case> cases = {
      {"cell_counts_differ", two_columns("a\nb", "c", hex_bytes({1, 1})), cells + "(1 cell; column 0 has 2)"},
      {"rows_other_than_the_meta_gives", two_columns("a\nb", "c\nd", hex_bytes({1, 1}), 1),
       rows0 + "(2 cells; the meta says 1)"},
      {"fewer_rows_than_the_meta_gives", two_columns("a\nb", "c\nd", hex_bytes({1, 1}), 3),
       rows0 + "(2 cells; the meta says 3)"},
      {"cell_counts_differ_in_an_unused_group", two_columns("a\nb", "c\nd\ne", hex_bytes({0})),
       cells + "(3 cells; column 0 has 2)"},
      {"empty_meta", with(good, "meta", ""), "truncated varint"},
      {"meta_ends_before_trailing", with(good, "meta", varint(1)), ""},
      {"empty_template", with(good, "template", ""), "truncated varint"},
      {"template_frames_fewer_cells", with(good, "template", short_template), few_segments},
      {"template_frames_fewer_cells_and_a_damaged_block",
       with(with(good, "template", short_template), "blocks", Bytes(1, '\x07') + "xx"), few_segments},
      {"index_shorter_than_promised", with(good, "index", ""), "truncated varint"},
      {"decimal_zone_map_truncated", with(with(good, "meta", dec_meta), "index", varint(1) + Bytes(15, '\0')),
       "qjson index: decimal zone map truncated"},
      {"more_rows_asked_than_stored", with(good, "row_modes", hex_bytes({1, 1, 1})), ""},
      {"more_verbatim_lines_asked_than_stored", with(good, "row_modes", hex_bytes({0, 0, 0})), ""},
      {"missing_blocks", without(good, "blocks"), ""},
      {"missing_row_modes", without(good, "row_modes"), ""},
      {"damaged_block", with(good, "blocks", Bytes(1, '\x07') + "xx"), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      QueryableJSON().decode(c.streams);
      // Records the failure without leaving the loop, so the remaining cases still run.
      ADD_FAILURE() << "decoded";
    } catch (const base::Error& e) {
      if (!c.message.empty()) {
        EXPECT_EQ(std::string(e.what()), c.message);
      }
    }
  }
  EXPECT_THROW(QueryableJSON().decode(without(good, "meta")), base::KeyError);
  EXPECT_THROW(QueryableJSON().decode(with(good, "meta", varint(1))), base::IndexError);
  EXPECT_THROW(QueryableJSON().decode(with(good, "row_modes", hex_bytes({1, 1, 1}))), base::IndexError);
  // A query reads the template for the fields of the verbatim lines.
  try {
    // The second mode is 0, so one line is verbatim and its fields have to be found through the
    // template; that is what brings out the short template here.
    StreamSet one_verbatim = with(two_columns("a", "c", hex_bytes({1, 0})), "template", short_template);
    one_verbatim.set("meta", varint(2) + Bytes(1, '\0') + varint(2) + varint(4) + varint(1) + varint(1) + Bytes(2, '\0'));
    QueryableJSON().query(one_verbatim);
    ADD_FAILURE() << "queried";
  } catch (const base::IndexError& e) {
    EXPECT_EQ(std::string(e.what()), few_segments);
  }
  // A query reads them as the decoder does.
  for (const auto& [streams, message] :
       {std::pair{two_columns("a\nb", "c", ""), cells + "(1 cell; column 0 has 2)"},
        std::pair{two_columns("a\nb", "c\nd", "", 3), rows0 + "(2 cells; the meta says 3)"}}) {
    try {
      QueryableJSON().query(streams);
      ADD_FAILURE() << "queried: " << message;
    } catch (const base::KZ9Error& e) {
      EXPECT_EQ(std::string(e.what()), message);
    }
  }
}

TEST(QJsonDecode, DeclaredCountsBeyondTheDataAllocateNothing) {
  // Huge column and group counts with no data behind them: the readers fail
  // or answer from the data alone instead of allocating from the counts.
  const uint64_t huge = uint64_t{1} << 60;
  // 2 to the 60th columns but no rows, no groups and no type bytes.
  Bytes meta = varint(0) + Bytes(1, '\0') + varint(huge) + varint(4) + varint(0) + varint(0);
  StreamSet s{{"meta", meta}, {"template", varint(huge)}, {"paths", varint(huge)}, {"row_modes", ""},
              {"verbatim", ""}, {"index", ""}, {"blocks", ""}};
  QueryableJSON codec;
  EXPECT_THROW(codec.decode(s), base::ValueError);  // the template runs out: truncated varint
  EXPECT_THROW(codec.field_names(s), base::ValueError);
  // One empty segment is enough to parse, and with no rows to frame the decoder returns an empty
  // text in spite of the column count.
  s.set("template", varint(1) + varint(0));
  EXPECT_EQ(codec.decode(s), "");
  for (const auto& where : {kz9::Predicates{}, kz9::Predicates{{0, kz9::Predicate::eq("x")}}}) {
    // Column 0 lies inside the declared table, so the column check passes and the query has to
    // finish with no groups. The call below without a projection asks for every column, 2 to the
    // 60th of them, and must not build a list of that length.
    auto r = codec.query(s, where, std::vector<int64_t>{0, 0});
    EXPECT_TRUE(r.rows.empty());
    EXPECT_EQ(r.stats.at("total_groups"), base::Value(0));
    EXPECT_TRUE(codec.query(s, where).rows.empty());
  }
  // Two columns by 2 to the 60th groups call for 2 to the 61st index entries of at least one byte
  // each, while the index is empty.
  s.set("meta", varint(0) + Bytes(1, '\0') + varint(2) + varint(4) + varint(0) + varint(huge) + Bytes(2, '\0'));
  EXPECT_THROW(codec.decode(s), base::ValueError);  // the index cannot hold nrg * ncols entries
  EXPECT_THROW(codec.query(s), base::ValueError);
}

}  // namespace
}  // namespace qndjson_codec

namespace qndjson_codec {
namespace {

// Connection-log lines with nested keys; every `off`-th line is off the
// template in one of several ways a real export has. The brute force reads
// every line with the JSON library, finds each column's field by its path
// and filters with the predicate rules; the codec must answer the same
// records, in file order.
// `text` as a quoted field: between double quotes, a quote inside doubled.
std::string quoted_field(const std::string& text) {
  std::string out = "\"";
  // The text say "hi" becomes "say ""hi""": the inner quotes are doubled and one more is put at
  // each end.
  for (char c : text) out += c == '"' ? std::string("\"\"") : std::string(1, c);
  return out + "\"";
}

TEST_F(QJson, LinesOffTheTemplateAnswerByTheirFieldsAsAJsonReaderSees) {
  // Key paths in column order. The last key of each is the name the codec reports, and the
  // predicates below refer to columns by their position here.
  const std::vector<std::vector<std::string>> paths = {{"ts"}, {"id", "orig_h"}, {"id", "resp_p"}, {"proto"}};
  auto line_of = [](int i, int off) -> std::string {
    std::string ts = std::to_string(1000 + i), host = "\"10.0.0." + std::to_string(i % 7) + "\"";
    // Multiples of 3 use port 80, the others 443 to 447, so the range 440 to 445 takes some of
    // them and leaves 446 and 447 out.
    std::string port = std::to_string(i % 3 == 0 ? 80 : 443 + i % 5);
    // The template's proto: mostly "tcp", also written with an escape, a
    // null, the text "null", an empty text and a text of escapes.
    const char* protos[] = {"\"tcp\"", "\"t\\u0063p\"", "null", "\"null\"", "\"\"", "\"tab\\there \\\"q\\\" caf\\u00e9\""};
    std::string proto = i % 3 == 0 ? protos[(i / 3) % 6] : "\"tcp\"";
    if (off == 0) return "{\"ts\": " + ts + ", \"id\": {\"orig_h\": " + host + ", \"resp_p\": " + port + "}, \"proto\": " + proto + "}";
    switch (i % 6) {
      case 0: return "{\"ts\": " + ts + ", \"id\": {\"orig_h\": " + host + ", \"resp_p\": " + port + "}}";  // no proto
      // Other key order, a closing brace inside a string, and a key whose escape has to be decoded
      // before it reads as proto.
      case 1: return "{\"id\": {\"resp_p\": " + port + ", \"orig_h\": " + host + ", \"x\": [1, \"}\"]}, \"ts\": " + ts + ", \"pr\\u006fto\": \"udp\"}";
      case 2: return "{\"ts\": " + ts + ", \"id\": {\"orig_h\": \"say \\\"hi\\\"\", \"resp_p\": \"80\"}, \"proto\": \"tcp\", \"service\": \"http\"}";
      case 3: return "{\"ts\": " + ts + ", \"id\": null, \"proto\": \"tcp\"}";  // the path leads through null
      // The key "ts" occurs twice; keeping the first would put 1 in the cell where the later value
      // belongs.
      case 4: return "{\"ts\": 1, \"ts\": " + ts + ", \"id\": {\"orig_h\": " + host + ", \"resp_p\": 80}, \"proto\": \"icmp\"}";
      // Blank lines give no record, but text that is not JSON gives a record with all fields
      // missing.
      default: return i % 12 == 5 ? "   " : "not json at all";
    }
  };
  for (int share : {20, 2}) {  // about 5 % off the template; most lines off it (kept in blocks)
    SCOPED_TRACE("one line in " + std::to_string(share) + " off the template");
    Bytes text;
    std::vector<std::optional<std::vector<std::optional<std::string>>>> records;  // absent: no record
    for (int i = 0; i < 400; ++i) {
      int off = share == 2 ? (i % 5 != 0) : (i % share == 7);
      std::string line = line_of(i, off);
      text += line + "\n";
      base::Json j;
      bool ok = true;
      try {
        j = base::parse_json(line);
      } catch (const std::exception&) {
        ok = false;
      }
      if (line.find_first_not_of(' ') == std::string::npos) continue;  // a blank line is no record
      std::vector<std::optional<std::string>> cells;
      for (const auto& path : paths) {
        // A line that fails to parse starts with a null pointer, so each path below ends as a
        // missing cell.
        const base::Json* at = ok && j.is_object() ? &j : nullptr;
        // The walk stops at null as soon as a step is not an object or lacks the key, so a null
        // "id" leaves both of its fields missing.
        for (const auto& k : path) at = at && at->is_object() && at->contains(k) ? &(*at)[k] : nullptr;
        // As a query returns it: a string as a quoted field of its text,
        // null no value (like a missing field), anything else as written.
        if (!at || at->is_null())
          cells.push_back(std::nullopt);
        else if (at->is_string())
          cells.push_back(quoted_field(at->get<std::string>()));
        else
          cells.push_back(at->dump());
      }
      records.push_back(cells);
    }
    QueryableJSON codec(64);
    StreamSet s = codec.encode(write("conn", text)).streams;
    ASSERT_EQ(codec.decode(s), text);
    ASSERT_EQ(codec.field_names(s), (std::vector<std::string>{"ts", "orig_h", "resp_p", "proto"}));
    // An empty verbatim stream here means that the lines off the template went into blocks, which
    // must happen only when they are most of the file.
    const bool in_blocks = s.at("verbatim").empty();
    EXPECT_EQ(in_blocks, share == 2);
    // Records in the brute force's terms: a missing field is a short row
    // only at the end, so give missing fields a marker no predicate takes.
    using kz9::Predicate;
    const std::vector<std::pair<const char*, kz9::Predicates>> preds = {
        {"none", {}},
        {"port_80", {{2, Predicate::eq(80)}}},
        {"port_range", {{2, Predicate::range(440, 445)}}},
        {"proto_tcp", {{3, Predicate::eq("tcp")}}},
        {"ts_and_host", {{0, Predicate::range(1100, 1300)}, {1, Predicate::range("10.0.0.2", "10.0.0.4")}}},
        {"quoted_text", {{1, Predicate::eq("say \"hi\"")}}},
        {"escaped_text_is_not_the_text", {{1, Predicate::eq("say \\\"hi\\\"")}}},
        {"decoded_text", {{3, Predicate::eq("tab\there \"q\" caf\u00e9")}}},
        {"null_is_not_the_text_null", {{3, Predicate::eq("null")}}},
        {"null_is_not_empty", {{3, Predicate::eq("")}}},
        {"null_is_in_no_text_range", {{3, Predicate::range(nullptr, "u")}}},
    };
    const Bytes& blocks = s.at("blocks");
    StreamSet small = s;
    small.erase("blocks");
    for (const auto& [name, where] : preds) {
      SCOPED_TRACE(name);
      kz9_query::testing::Rows want;
      for (const auto& rec : records) {
        // Blank lines were skipped before anything was added, so each entry holds a value here.
        const auto& cells = *rec;
        bool keep = true;
        for (const auto& [c, p] : where) {
          // A missing or null cell satisfies no predicate, not even equality with the empty text.
          if (!cells[c]) {
            keep = false;
            break;
          }
          // Tries one predicate at a time on a table of one text cell, which is why it is
          // renumbered to column 0. A record stays only if every predicate leaves its row
          // standing.
          kz9_query::testing::Rows one = kz9_query::testing::brute_force({{*cells[c]}}, {kz9_query::T_TEXT}, {{0, p}},
                                                                         std::nullopt);
          keep = !one.empty();
          if (!keep) break;
        }
        if (!keep) continue;
        std::vector<std::string> row;
        // Missing and null both appear as an empty cell, while an empty JSON string keeps its two
        // quotes, so the two remain distinct in the result.
        for (const auto& cell : cells) row.push_back(cell.value_or(""));
        want.push_back(row);
      }
      auto mem = codec.query(s, where);
      uint64_t fetched = 0;
      auto via = QueryableJSON().query(small, where, std::nullopt, [&](uint64_t off, uint64_t clen) {
        fetched += clen;
        return blocks.substr(off, clen);
      });
      for (auto* got : {&mem, &via}) {
        EXPECT_EQ(got->rows, want);
        EXPECT_EQ(got->stats.at("matched").as_int(), static_cast<int64_t>(want.size()));
      }
      EXPECT_EQ(fetched, static_cast<uint64_t>(via.stats.at("bytes_read").as_int()));
      if (in_blocks) {
        // A scanned group has at most four column blocks, so any number above that must include
        // blocks of verbatim lines.
        EXPECT_GT(via.stats.at("blocks_read").as_int(), mem.stats.at("groups_scanned").as_int() * 4);
      }
    }
  }
}

}  // namespace
}  // namespace qndjson_codec
