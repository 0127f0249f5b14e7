#include <gtest/gtest.h>

#include <cstdlib>
#include <random>

#include "core/errors.h"
#include "core/files.h"
#include "query/block_codec.h"
#include "query/block_pool.h"
#include "query/line_readers.h"
#include "query/number_grammar.h"
#include "query/zone_map.h"

namespace kz9_query {
namespace {

TEST(CellGrammar, IntegersDecimalsAndColumnTypes) {
  struct Case {
    const char* cell;
    bool canonical_int;
    bool decimal;
  };
  const Case cases[] = {
      {"0", true, true},
      {"-12", true, true},
      {"9223372036854775807", true, true},
      {"-9223372036854775808", true, true},
      {"9223372036854775808", false, true},  // beyond int64: a decimal
      {"-0", false, true},
      {"007", false, true},
      {"+1", false, true},
      {"1.5", false, true},
      {".5", false, true},
      {"5.", false, true},
      {"-2.5e+3", false, true},
      {"1e400", false, false},  // overflows to infinity
      {"nan", false, false},
      {"inf", false, false},
      {"1_000", false, false},
      {" 1", false, false},
      {"1 ", false, false},
      {"", false, false},
      {"-", false, false},
      {"1e", false, false},
      {"0x1A", false, false},
      {"\"1\"", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cell);
    EXPECT_EQ(_is_canonical_int(c.cell), c.canonical_int);
    EXPECT_EQ(_parse_decimal(c.cell).has_value(), c.decimal);
    if (!c.decimal) {
      EXPECT_THROW(_as_float(c.cell), base::ValueError);
    }
  }
  EXPECT_EQ(_int_value("-9223372036854775808"), INT64_MIN);
  EXPECT_DOUBLE_EQ(_as_float("-2.5e+3"), -2500.0);

  using V = std::vector<BytesView>;
  EXPECT_EQ(_col_type(V{"1", "-2"}), T_INT);
  EXPECT_EQ(_col_type(V{"1", "2.5"}), T_DEC);
  EXPECT_EQ(_col_type(V{"1", ""}), T_TEXT);  // an empty cell makes the column text
  EXPECT_EQ(_col_type(V{"1", "x"}), T_TEXT);
  EXPECT_EQ(_col_type(V{}), T_TEXT);
}

// A table's cells as DuckDB's CSV reader types them (each case as its
// read_csv of "k,v\na,<cell>\nb,7\n" types the column).
TEST(CellGrammar, NumbersAsTheTypedReadersReadThem) {
  using N = TypedNumber;
  struct Case {
    const char* cell;
    N number;
    bool space_after;
  };
  const Case cases[] = {
      {"5", N::kInt, false},
      {" 5", N::kInt, false},
      {"5 ", N::kInt, true},
      {"\t5\v", N::kInt, true},
      {"-0", N::kInt, false},
      {" -0 ", N::kInt, true},
      {"-00", N::kInt, false},
      {"-05", N::kInt, false},
      {"-9223372036854775808", N::kInt, false},
      {"9223372036854775807", N::kInt, false},
      {"9223372036854775808", N::kDec, false},  // beyond int64: a decimal
      {"-0.0", N::kDec, false},
      {" 1.5", N::kDec, false},
      {"1.5 ", N::kDec, true},
      {"1e3", N::kDec, false},
      {"-007.5", N::kDec, false},
      {".5", N::kDec, false},
      {"5.", N::kDec, false},
      // Written to stay text, white space before it aside.
      {"+0", N::kNone, false},
      {" +5", N::kNone, false},
      {"00", N::kNone, false},
      {" 05", N::kNone, false},
      {"007.5", N::kNone, false},
      // No number.
      {"", N::kNone, false},
      {"  ", N::kNone, false},
      {"- 5", N::kNone, false},
      {"1_000", N::kNone, false},
      {"\xC2\xA0" "5", N::kNone, false},  // a no-break space is no white space here
      {"5\xE3\x80\x80", N::kNone, false},
      {"\xD9\xA5", N::kNone, false},      // a digit of another script
      {"inf", N::kNone, false},
      {"1e400", N::kNone, false},  // no finite double (read as text, not as DuckDB's inf)
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cell);
    bool after = !c.space_after;
    EXPECT_EQ(typed_number(c.cell, &after), c.number);
    if (c.number != N::kNone) {
      EXPECT_EQ(after, c.space_after);
    }
  }

  // A column's type follows its cells in order: a number with white space
  // after it joins decimals only before the first of them.
  struct Column {
    std::vector<BytesView> cells;
    uint8_t type;
  };
  const Column columns[] = {
      {{" 5", "7"}, T_INT},
      {{"-0", "5"}, T_INT},
      {{"5 ", "7.5"}, T_DEC},
      {{"1.5", "7 "}, T_TEXT},
      {{"1.5", " 7"}, T_DEC},
      {{"1.5", "-0"}, T_DEC},
      {{"5", "x", "7"}, T_TEXT},
      {{"5", "+5"}, T_TEXT},
      {{}, T_TEXT},
  };
  for (const auto& col : columns) {
    TypedColType t;
    for (BytesView cell : col.cells) t.add(cell);
    EXPECT_EQ(t.type(), col.type) << ::testing::PrintToString(std::vector<std::string>(col.cells.begin(), col.cells.end()));
  }
}

TEST(ZoneMap, GoldenBytes) {
  Bytes b;
  _encode_zonemap(T_INT, {"-3", "5"}, b);
  EXPECT_EQ(b, Bytes("\x05\x0A"));
  b.clear();
  _encode_zonemap(T_DEC, {"1.5", "2"}, b);
  EXPECT_EQ(b, Bytes("\x00\x00\x00\x00\x00\x00\xF8\x3F\x00\x00\x00\x00\x00\x00\x00\x40", 16));
  b.clear();
  _encode_zonemap(T_TEXT, {"x"}, b);
  EXPECT_TRUE(b.empty());
  // No cells: the empty range INT64_MAX, INT64_MIN.
  b.clear();
  _encode_zonemap(T_INT, {}, b);
  EXPECT_EQ(b, Bytes("\xFE\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\x01\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\x01"));
}

Bytes sample_payload(size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  Bytes p;
  while (p.size() < n) p += std::to_string(rng() % 1000) + "\n";
  p.resize(n);
  return p;
}

TEST(BlockCodec, RoundTripsEveryBackendAndSize) {
  for (const char* backend : {"auto", "zstd"}) {
    for (size_t n : {0, 1, 15, 16, 300, 100000}) {
      SCOPED_TRACE(std::string(backend) + " " + std::to_string(n));
      Bytes p = sample_payload(n, static_cast<unsigned>(n));
      Bytes blk = _block_compress(p, 6, backend);
      if (std::string(backend) == "zstd") {
        EXPECT_EQ(static_cast<uint8_t>(blk[0]), BLOCK_ZSTD);
      }
      EXPECT_EQ(_block_decompress(blk), p);
    }
  }
  Bytes big(200000, 'a');
  EXPECT_EQ(static_cast<uint8_t>(_block_compress(big, 6, "auto")[0]), BLOCK_LZMA2);
}

TEST(BlockCodec, DamagedBlocksRaiseValueError) {
  Bytes p = sample_payload(5000, 7);
  Bytes lz = _block_compress(p, 6, "auto"), zs = _block_compress(p, 6, "zstd");
  std::vector<Bytes> bad = {
      "",                                         // empty
      Bytes("\x07xyz"),                           // unknown method
      lz.substr(0, lz.size() / 2),                // truncated lzma2
      zs.substr(0, zs.size() / 2),                // truncated zstd
      Bytes("\x01\xFF\xFF\xFF\xFF\xFF\x01", 7),   // declared length beyond the limit
  };
  Bytes wrong_len = lz;
  wrong_len[1] = static_cast<char>(static_cast<uint8_t>(wrong_len[1]) ^ 1);
  bad.push_back(wrong_len);
  Bytes zs_extra = zs + "x";
  bad.push_back(zs_extra);
  for (const auto& b : bad) EXPECT_THROW(_block_decompress(b), base::ValueError) << base::BytesView(b).size();
}

TEST(BlockCodec, LengthCutShortIsTheBlocksOwnDamageWhateverTheMethod) {
  // Every method that declares a payload length, with the length varint
  // running past the block's end: the error names the block, as a query
  // reports it, not the varint reader.
  for (uint8_t method : {base::BLOCK_LZMA2, base::BLOCK_ZSTD, base::BLOCK_TYPED_LZMA2,
                         base::BLOCK_LZMA2_UNCHECKED, base::BLOCK_ZSTD_UNCHECKED}) {
    for (const Bytes& tail : {Bytes(), Bytes("\xcf"), Bytes("\xff\xff")}) {
      Bytes block(1, static_cast<char>(method));
      block += tail;
      try {
        (void)_block_decompress(block);
        ADD_FAILURE() << "method " << int(method) << " decoded";
      } catch (const base::ValueError& e) {
        EXPECT_EQ(std::string(e.what()), "corrupt block: cut short") << "method " << int(method);
      }
    }
  }
}

TEST(BlockCodec, NoFlippedBitOfAChecksummedBlockDecodesToOtherBytes) {
  // A stored, an LZMA2, a zstd and a typed block; one flipped bit
  // anywhere (method, length, checksum or data) is refused, never decoded
  // to other bytes.
  Bytes text = sample_payload(400, 3), repetitive(400, 'a'), sequence;
  std::mt19937 rng(9);
  Bytes prose;
  for (int i = 0; i < 80; ++i) prose += static_cast<char>(i % 9 ? 'a' + rng() % 26 : '\n');
  for (int i = 0; i < 80; ++i) sequence += (i ? "\n" : "") + std::to_string(1000 + 6 * i);
  const std::vector<std::pair<Bytes, uint8_t>> blocks = {
      {_block_compress(Bytes("short"), 6, "auto"), BLOCK_STORED},
      {_block_compress(prose.substr(1, 8) + prose.substr(10, 8) + prose.substr(19, 8) + prose.substr(28, 8), 9, "auto"),
       BLOCK_STORED},
      {_block_compress(repetitive, 6, "auto"), BLOCK_LZMA2},
      {_block_compress(prose, 6, "zstd"), BLOCK_ZSTD},
      {_block_compress(sequence, 6, "auto"), base::BLOCK_TYPED_LZMA2},
  };
  for (const auto& [block, method] : blocks) {
    ASSERT_EQ(static_cast<uint8_t>(block[0]), method);
    Bytes payload = _block_decompress(block);
    for (size_t i = 0; i < block.size(); ++i) {
      for (int bit = 0; bit < 8; ++bit) {
        Bytes bad = block;
        bad[i] = static_cast<char>(static_cast<uint8_t>(bad[i]) ^ (1u << bit));
        try {
          // A bit the data does not depend on (a spare header bit) may
          // still give the payload; other bytes never.
          EXPECT_EQ(_block_decompress(bad), payload)
              << "method " << int(method) << ": flip at byte " << i << " bit " << bit;
        } catch (const base::ValueError& e) {
          EXPECT_EQ(std::string(e.what()).rfind("corrupt block: ", 0), 0u) << e.what();
        }
      }
    }
  }
}

TEST(BlockCodec, ChecksumMismatchIsNamedAndBlocksWithoutChecksumsStayReadable) {
  Bytes stored = _block_compress(Bytes("hello"), 6, "auto");
  stored.back() = 'O';
  try {
    _block_decompress(stored);
    FAIL();
  } catch (const base::ValueError& e) {
    EXPECT_STREQ(e.what(), "corrupt block: checksum mismatch");
  }
  try {
    _block_payload(stored, 3, 1, true);
    FAIL();
  } catch (const base::KZ9Error& e) {
    EXPECT_STREQ(e.what(), "corrupt block (row group 3, column 1): checksum mismatch");
  }
  // Blocks of archives written before blocks carried checksums.
  EXPECT_EQ(_block_decompress(Bytes("\0a\nb", 4)), "a\nb");
  Bytes p = sample_payload(300, 5);
  Bytes checked = _block_compress(p, 6, "zstd");
  // The same frame without its checksum: clear the flag, drop the 4 bytes.
  size_t head = 1 + 2;  // method, varint(300)
  Bytes frame = checked.substr(head, checked.size() - head - 4);
  frame[4] = static_cast<char>(static_cast<uint8_t>(frame[4]) & ~0x04);
  Bytes old = Bytes(1, '\x02') + checked.substr(1, 2) + frame;
  EXPECT_EQ(_block_decompress(old), p);
  // The checked method refuses that frame: its flag is gone.
  Bytes downgraded = Bytes(1, static_cast<char>(BLOCK_ZSTD)) + checked.substr(1, 2) + frame;
  EXPECT_THROW(_block_decompress(downgraded), base::ValueError);
}

TEST(BlockCodec, CompressManyEqualsOneByOneWhateverTheWorkers) {
  std::vector<Bytes> payloads;
  for (unsigned i = 0; i < 23; ++i) payloads.push_back(sample_payload(1000 + 997 * i, i));
  std::vector<Bytes> one;
  for (const auto& p : payloads) one.push_back(_block_compress(p, 6, "auto"));
  BlockPool pool(4);
  EXPECT_EQ(_compress_many(payloads, 6, &pool, "auto"), one);
  EXPECT_EQ(_compress_many(payloads, 6, nullptr, "auto"), one);
  EXPECT_THROW(pool.run(3, [](size_t i) { if (i == 1) throw base::ValueError("boom"); }), base::ValueError);
  EXPECT_EQ(_compress_many(payloads, 6, &pool, "auto"), one);  // usable after a failed batch
}

TEST(BlockCodec, OneWorkerRequestedGivesNoPool) {
  setenv("KZ9_ENCODE_WORKERS", "1", 1);
  EXPECT_EQ(_make_pool(100), nullptr);
  setenv("KZ9_ENCODE_WORKERS", "3", 1);
  auto pool = _make_pool(100);
  ASSERT_NE(pool, nullptr);
  EXPECT_EQ(pool->workers(), 3u);
  EXPECT_EQ(_make_pool(1), nullptr);
  unsetenv("KZ9_ENCODE_WORKERS");
}

TEST(StreamLines, PiecesMatchTheSplitConvention) {
  base::TempDir dir;
  struct Case {
    Bytes data;
    std::vector<Bytes> pieces;
  };
  Bytes longline(3u << 20, 'x');  // spans several read chunks
  const Case cases[] = {
      {"", {""}},
      {"\n", {"", ""}},
      {"a\nb\n", {"a", "b", ""}},
      {"a\nb", {"a", "b"}},
      {"a\n\n", {"a", "", ""}},
      {longline + "\nz", {longline, "z"}},
  };
  for (const auto& c : cases) {
    std::string path = dir.path() + "/f";
    base::write_file(path, c.data);
    auto ls = _stream_lines(path);
    std::vector<Bytes> got;
    BytesView piece;
    while (ls->next(piece)) got.emplace_back(piece);
    EXPECT_EQ(got, c.pieces);
  }
  EXPECT_THROW(_stream_lines(dir.path() + "/missing"), base::OSError);
}

}  // namespace
}  // namespace kz9_query
