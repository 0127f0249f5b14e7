// Verbatim lines kept in blocks of their own: both writers, the old layout
// beside it, queries alike over both, damage, and the guards against lines
// of too many values.
#include "codecs/qndjson/verbatim_blocks.h"

#include <gtest/gtest.h>

#include <string>

#include "codecs/qndjson/queryable_json.h"
#include "core/errors.h"
#include "core/files.h"
#include "core/varint.h"

namespace qndjson_codec {
namespace {

using base::Bytes;
using kz9::StreamSet;

class VerbatimBlocksTest : public ::testing::Test {
 protected:
  std::string write(const std::string& name, const Bytes& data) {
    std::string path = dir_.path() + "/" + name;
    base::write_file(path, data);
    return path;
  }
  base::TempDir dir_{"qjson-vblocks"};
};

// Event lines of several shapes, so most lines are verbatim; every
// `row_every`-th line has the modal shape.
Bytes mixed_lines(int n) {
  Bytes out;
  for (int i = 0; i < n; ++i) {
    out += "{\"ts\": " + std::to_string(1700000000 + i * 7) + ", \"level\": \"" + (i % 3 ? "info" : "warn") + "\"";
    if (i % 2) out += ", \"user\": " + std::to_string(100 + i % 17);
    if (i % 5 == 1) out += ", \"tags\": [\"a\", " + std::to_string(i) + "]";
    out += ", \"msg\": \"message number " + std::to_string(i % 40) + "\"}\n";
  }
  return out;
}

// Lines that exercise the skeleton's escapes, keyless values, value-less
// lines and more than 256 distinct names in one group.
Bytes awkward_lines() {
  Bytes out = mixed_lines(200);
  out += Bytes("seg\x00with\x01zero: 5 \x01\x00", 20) + "\n";
  out += "\n";
  out += "plain text, no values\n";
  out += "[1, 2] 3 \"bare\" true\n";
  for (int i = 0; i < 300; ++i) out += "{\"k" + std::to_string(i) + "\": " + std::to_string(i) + "}\n";
  out += "{\"unterminated\": \"abc";
  return out;
}

TEST_F(VerbatimBlocksTest, MostlyVerbatimFilesKeepTheirLinesInBlocksAndRoundTrip) {
  for (const auto& [name, data] : {std::pair<const char*, Bytes>{"mixed", mixed_lines(600)},
                                  {"awkward", awkward_lines()}}) {
    for (uint64_t rg : {7ull, 16384ull}) {
      SCOPED_TRACE(std::string(name) + " rg=" + std::to_string(rg));
      std::string path = write(name, data);
      QueryableJSON codec(rg);
      kz9::EncodeResult mem = codec.encode(path);
      kz9::EncodeResult str = codec.encode_streaming(path, std::nullopt);
      EXPECT_TRUE(mem.streams == str.streams);
      EXPECT_EQ(mem.streams.at("verbatim"), "");
      kz9::MetaRecord m = codec._parse_meta(mem.streams.at("meta"));
      EXPECT_LT(m.n_struct * 2, m.nlines);
      EXPECT_EQ(QueryableJSON().decode(mem.streams), data);
    }
  }
}

TEST_F(VerbatimBlocksTest, PoolSizeDoesNotChangeTheVerbatimBlocks) {
  std::string path = write("pool", awkward_lines());
  setenv("KZ9_ENCODE_WORKERS", "1", 1);
  StreamSet one = QueryableJSON().encode(path).streams;
  setenv("KZ9_ENCODE_WORKERS", "4", 1);
  StreamSet four = QueryableJSON().encode(path).streams;
  unsetenv("KZ9_ENCODE_WORKERS");
  EXPECT_TRUE(one == four);
}

// Where the meta head (count, trailing byte, four counts, type bytes)
// ends: the verbatim layout starts there.
size_t meta_head_size(const Bytes& meta) {
  size_t p = 0;
  for (int i = 0; i < 6; ++i) {
    if (i == 1) {
      ++p;
      continue;
    }
    p = base::decode_varint(meta, p).second;
  }
  return p + QueryableJSON()._parse_meta(meta).coltypes.size();
}

// The same lines in the layout before verbatim blocks: the meta head
// alone, the column blocks alone, the lines in "verbatim".
StreamSet old_layout(const StreamSet& s, const Bytes& verbatim) {
  QueryableJSON codec;
  kz9::MetaRecord m = codec._parse_meta(s.at("meta"));
  auto entries = codec._parse_index(s.at("index"), m);
  uint64_t col_bytes = entries.empty() ? 0 : entries.back().off + entries.back().clen;
  StreamSet old = s;
  old.set("meta", s.at("meta").substr(0, meta_head_size(s.at("meta"))));
  old.set("blocks", s.at("blocks").substr(0, col_bytes));
  old.set("verbatim", verbatim);
  return old;
}

TEST_F(VerbatimBlocksTest, OldLayoutStillDecodesAndQueriesAnswerAlikeOverBoth) {
  Bytes data = mixed_lines(600);
  QueryableJSON codec;
  StreamSet now = codec.encode(write("q", data)).streams;
  Bytes verbatim;
  uint64_t n = 0;
  size_t pos = 0;
  for (char mode : now.at("row_modes")) {
    size_t nl = data.find('\n', pos);
    if (mode != '\x01') verbatim += (n++ ? "\n" : "") + data.substr(pos, nl - pos);
    pos = nl + 1;
  }
  StreamSet old = old_layout(now, verbatim);
  EXPECT_EQ(codec.decode(old), data);
  EXPECT_EQ(codec.decode(now), data);
  const kz9::Predicates wheres[] = {
      {},
      {{0, kz9::Predicate::range(1700000100, 1700000900)}},
      {{1, kz9::Predicate::eq("warn")}},
  };
  for (const auto& where : wheres) {
    auto a = codec.query(now, where, std::vector<int64_t>{0, 1, 2});
    auto b = codec.query(old, where, std::vector<int64_t>{0, 1, 2});
    EXPECT_EQ(a.rows, b.rows);
    EXPECT_EQ(a.stats.at("matched"), b.stats.at("matched"));
    // The lines off the template are tested too: from their blocks they
    // cost what those blocks hold.
    EXPECT_EQ(a.stats.at("bytes_read").as_int(),
              b.stats.at("bytes_read").as_int() +
                  static_cast<int64_t>(now.at("blocks").size() - old.at("blocks").size()));
  }
}

TEST_F(VerbatimBlocksTest, DamagedLayoutsFailWithTheirError) {
  QueryableJSON codec;
  StreamSet good = codec.encode(write("d", mixed_lines(300))).streams;
  const Bytes meta = good.at("meta");
  const Bytes blocks = good.at("blocks");
  const size_t head = meta_head_size(meta);
  ASSERT_EQ(meta[head], static_cast<char>(kVerbatimInBlocks | kCheckedBlocks));
  auto with = [&](const std::string& k, const Bytes& v) {
    StreamSet s = good;
    s.set(k, v);
    return s;
  };
  const std::string damaged = "qjson: damaged verbatim blocks";
  struct Case {
    const char* name;
    StreamSet streams;
    std::string message;  // empty: a block decoder error
  };
  const std::vector<Case> cases = {
      {"flags_without_the_layout_before_it", with("meta", meta.substr(0, head) + "\x02" + meta.substr(head + 1)),
       "qjson meta: damaged flags byte 2"},
      {"unknown_flag", with("meta", meta.substr(0, head) + "\x07" + meta.substr(head + 1)),
       "qjson meta: damaged flags byte 7"},
      {"layout_cut_short", with("meta", meta.substr(0, meta.size() - 1)), damaged},
      {"layout_with_extra_byte", with("meta", meta + Bytes(1, '\0')), damaged},
      {"no_groups", with("meta", meta.substr(0, head) + Bytes("\x01\x00", 2)), damaged},
      {"blocks_cut_short", with("blocks", blocks.substr(0, blocks.size() - 3)), ""},
      {"blocks_with_extra_bytes", with("blocks", blocks + "xyz"), damaged},
      {"flipped_block_byte", with("blocks", blocks.substr(0, blocks.size() - 20) + "\xff" + blocks.substr(blocks.size() - 19)), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string whole_error;
    try {
      codec.decode(c.streams);
      ADD_FAILURE() << "decoded";
    } catch (const base::Error& e) {
      whole_error = e.what();
      if (!c.message.empty()) {
        EXPECT_EQ(std::string(e.what()), c.message);
      }
    }
    // Decoding piece by piece meets the same error before any line.
    size_t pieces = 0;
    try {
      codec.decode_into(c.streams, [&pieces](base::BytesView) { ++pieces; });
      ADD_FAILURE() << "decoded piece by piece";
    } catch (const base::Error& e) {
      EXPECT_EQ(std::string(e.what()), whole_error);
    }
    EXPECT_EQ(pieces, 0u);
  }
}

// More verbatim lines than one group holds: both writers give the same
// groups; piece by piece, the groups are taken one at a time as the rows
// ask for them; the output is the whole decode's, and damage in a later
// group still fails before any line.
TEST_F(VerbatimBlocksTest, ManyGroupsDecodePieceByPieceAsTheWholeDecodeDoes) {
  Bytes data;
  // Five shapes in turn: the modal one makes a fifth of the lines rows.
  for (int i = 0; i < 150000; ++i) {
    data += "{\"n\": " + std::to_string(i * 7);
    for (int k = 0; k < i % 5; ++k) data += ", \"k" + std::to_string(k) + "\": " + std::to_string(i % (13 + k));
    data += "}\n";
  }
  QueryableJSON codec(4096);
  const std::string path = write("many", data);
  const StreamSet good = codec.encode(path).streams;
  // The streaming writer builds the groups line by line as it reads.
  EXPECT_TRUE(good == codec.encode_streaming(path, std::nullopt).streams);
  const Bytes meta = good.at("meta");
  const size_t head = meta_head_size(meta);
  ASSERT_EQ(meta[head], static_cast<char>(kVerbatimInBlocks | kCheckedBlocks));
  size_t p = head + 1;
  ASSERT_GE(base::decode_varint(meta, p).first, 2u) << "the lines fit fewer groups than the test needs";

  auto whole = [&](const StreamSet& s) -> std::string {
    try {
      return "ok:" + codec.decode(s);
    } catch (const base::Error& e) {
      return std::string("error:") + e.what();
    }
  };
  auto in_pieces = [&](const StreamSet& s) -> std::string {
    Bytes joined;
    try {
      codec.decode_into(s, [&joined](base::BytesView piece) { joined.append(piece); });
      return "ok:" + joined;
    } catch (const base::Error& e) {
      return std::string("error:") + e.what() + " after " + std::to_string(joined.size()) + " bytes";
    }
  };
  EXPECT_EQ(whole(good), "ok:" + data);
  EXPECT_EQ(in_pieces(good), "ok:" + data);
  const Bytes& blocks = good.at("blocks");
  for (size_t at : {blocks.size() - 5, blocks.size() - 200}) {
    SCOPED_TRACE(at);
    StreamSet bad = good;
    Bytes b = blocks;
    b[at] = static_cast<char>(b[at] ^ 0x5a);
    bad.set("blocks", b);
    const std::string error = whole(bad);
    ASSERT_EQ(error.rfind("error:", 0), 0u);
    EXPECT_EQ(in_pieces(bad), error + " after 0 bytes");
  }
}

TEST_F(VerbatimBlocksTest, LinesOfTooManyValuesStayVerbatimAndStatisticsStayShort) {
  // One line of 5,000 values (a whole document on one line), then rows.
  Bytes doc = "{";
  for (int i = 0; i < 5000; ++i) doc += (i ? ",\"k" : "\"k") + std::to_string(i % 50) + "\":" + std::to_string(i);
  doc += "}\n";
  std::string path = write("doc", doc);
  QueryableJSON codec;
  kz9::EncodeResult res = codec.encode(path);
  EXPECT_EQ(res.stats.at("columns"), base::Value(0));
  EXPECT_EQ(res.stats.at("verbatim"), base::Value(1));
  EXPECT_EQ(res.streams.at("template"), Bytes("\x01\x00", 2));  // not the line again
  EXPECT_EQ(codec.decode(res.streams), doc);
  EXPECT_TRUE(res.streams == codec.encode_streaming(path, std::nullopt).streams);

  // A table of 100 columns lists 64 names and counts the rest.
  Bytes wide;
  for (int r = 0; r < 3; ++r) {
    wide += "{";
    for (int c = 0; c < 100; ++c) wide += (c ? ",\"c" : "\"c") + std::to_string(c) + "\":" + std::to_string(r);
    wide += "}\n";
  }
  res = codec.encode(write("wide", wide));
  EXPECT_EQ(res.stats.at("columns"), base::Value(100));
  const std::string shown = base::repr(res.stats.at("fields"));
  EXPECT_NE(shown.find("'c63', '... 36 more']"), std::string::npos) << shown;
  EXPECT_EQ(codec.field_names(res.streams).size(), 100u);
}

}  // namespace
}  // namespace qndjson_codec
