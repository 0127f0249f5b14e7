#include "codecs/ndjson_derive/tape_replay.h"

#include <gtest/gtest.h>

#include <limits>

namespace ndjson_derive_codec {
namespace {

base::Bytes varints(std::initializer_list<uint64_t> vs) {
  base::Bytes b;
  for (uint64_t v : vs) base::append_varint(b, v);
  return b;
}

TEST(TapeReplay, ColumnSlicesAreCutAtTheEndAndDamagedLengthsNeverWrapBack) {
  const uint64_t huge = std::numeric_limits<uint64_t>::max();
  struct Case {
    std::initializer_list<uint64_t> index;
    std::vector<std::string> slices;
  } cases[] = {
      {{2, 3, 2}, {"abc", "de"}},
      {{2, 5, 9}, {"abc\nd", ""}},       // the second starts past the end
      {{3, 1, 9, 1}, {"a", "c\nde", ""}},  // the middle one is cut
      {{2, huge, 2}, {"abc\nde", ""}},   // its end does not wrap to the start
      {{3, huge - 1, 1, 1}, {"abc\nde", "", ""}},
  };
  for (const Case& c : cases) {
    const base::Bytes index = varints(c.index);
    const std::vector<base::BytesView> got = column_slices(index, "abc\nde");
    ASSERT_EQ(got.size(), c.slices.size());
    for (size_t i = 0; i < got.size(); ++i) EXPECT_EQ(std::string(got[i]), c.slices[i]) << "column " << i;
  }
  // A length of 2^64 (a ten-byte varint) is read whole, not cut to 0.
  const base::Bytes wide = varints({2}) + base::Bytes(9, '\x80') + '\x02' + varints({2});
  const std::vector<base::BytesView> got = column_slices(wide, "abc\nde");
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(std::string(got[0]), "abc\nde");
  EXPECT_EQ(std::string(got[1]), "");
}

TEST(TapeReplay, RebuildsContainersAndRaisesTheCodecsOwnErrors) {
  const std::vector<base::Bytes> keys = {"\"a\":", "\"b\":"};
  // {"a":[x,x],"b":{}} with x a leaf token (column 0).
  const base::Bytes tape = base::Bytes{char(T_OBJECT)} + varints({2, 0}) + char(T_ARRAY) + varints({2}) +
                           char(T_LEAF) + varints({0}) + char(T_LEAF) + varints({0}) + varints({1}) +
                           char(T_OBJECT) + varints({0});
  auto leaf = [](uint8_t tok, base::Bytes& out, TapeReplay& r) {
    if (tok != T_LEAF) return false;
    r.operand();
    out += "7";
    return true;
  };
  {
    TapeReplay r(tape, keys, 8, {"ended", "too deep"});
    base::Bytes out;
    r.value(out, [&](uint8_t tok, base::Bytes& o) { return leaf(tok, o, r); });
    EXPECT_EQ(out, "{\"a\":[7,7],\"b\":{}}");
  }
  {
    const base::Bytes cut = tape.substr(0, 5);  // ends where a token is due
    TapeReplay r(cut, keys, 8, {"ended", "too deep"});
    base::Bytes out;
    EXPECT_THROW(
        try { r.value(out, [&](uint8_t tok, base::Bytes& o) { return leaf(tok, o, r); }); } catch (
            const base::IndexError& e) {
          EXPECT_STREQ(e.what(), "ended");
          throw;
        },
        base::IndexError);
  }
  {
    TapeReplay r(tape, keys, 1, {"ended", "too deep"});
    base::Bytes out;
    EXPECT_THROW(r.value(out, [&](uint8_t tok, base::Bytes& o) { return leaf(tok, o, r); }), base::ValueError);
  }
  {
    // Key texts are what a tape can repeat at will: held under the ceiling.
    TapeReplay r(tape, keys, 8, {"ended", "too deep"}, 3);
    base::Bytes out;
    EXPECT_THROW(r.value(out, [&](uint8_t tok, base::Bytes& o) { return leaf(tok, o, r); }), base::KZ9Error);
  }
}

}  // namespace
}  // namespace ndjson_derive_codec
