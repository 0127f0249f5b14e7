/*
 * Pins the bytes that the varint and vocabulary writers produce, using golden tables, and checks
 * what the readers make of such bytes: value, next position and error text. The reader test sets
 * each encoding at offset 2 of a larger buffer and puts the plain, signed and bounded readers
 * through the same input, so that they must agree. The vocabulary tests cover ranking and the
 * serialized layout.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "core/errors.h"
#include "core/testing/test_util.h"
#include "core/varint.h"

using namespace base;

using base::hex_bytes;

namespace {

// The message of the ValueError that fn raises ("" when it raises none).
template <typename Fn>
std::string value_error(Fn&& fn) {
  try {
    // Another exception type is not caught here, so it fails the test instead of passing for the
    // expected message.
    fn();
  } catch (const base::ValueError& e) {
    return e.what();
  }
  return "";
}

std::string hex(BytesView b) {
  std::string out;
  // High nibble first: 0xAC gives "ac". The unsigned loop variable keeps bytes above 0x7F from
  // becoming negative indexes.
  for (unsigned char c : b) out += "0123456789abcdef"[c >> 4], out += "0123456789abcdef"[c & 15];
  return out;
}

}  // namespace

TEST(VarintWriters, UnsignedGoldenTable) {
  struct Case { uint64_t value; Bytes bytes; };
  // Seven bits a byte, lowest group first, the top bit set on all but the last. 300 is 2 * 128 +
  // 44, so 0x2C with the top bit gives AC, then 02. The rows sit on both sides of the points where
  // a byte is added.
  const Case cases[] = {
      {0, hex_bytes({0x00})},
      {1, hex_bytes({0x01})},
      {127, hex_bytes({0x7F})},
      {128, hex_bytes({0x80, 0x01})},
      {255, hex_bytes({0xFF, 0x01})},
      {300, hex_bytes({0xAC, 0x02})},
      {16383, hex_bytes({0xFF, 0x7F})},
      {16384, hex_bytes({0x80, 0x80, 0x01})},
      {4294967295u, hex_bytes({0xFF, 0xFF, 0xFF, 0xFF, 0x0F})},
      {INT64_MAX, hex_bytes({0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x7F})},
      {1ull << 63, hex_bytes({0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x01})},
      {UINT64_MAX, hex_bytes({0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01})},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(encode_varint(c.value), c.bytes) << c.value;
    // The leading "x" shows that appending keeps what the buffer already held.
    Bytes appended = "x";
    append_varint(appended, c.value);
    EXPECT_EQ(appended, "x" + c.bytes) << c.value;
  }
}

TEST(VarintWriters, SignedGoldenTable) {
  struct Case { int64_t value; uint64_t zz; Bytes bytes; };
  // Zigzag maps n >= 0 to 2n and n < 0 to -2n - 1, so small magnitudes stay short: -64 gives 127
  // and fits one byte, 64 gives 128 and needs two.
  const Case cases[] = {
      {0, 0, hex_bytes({0x00})},
      {-1, 1, hex_bytes({0x01})},
      {1, 2, hex_bytes({0x02})},
      {-2, 3, hex_bytes({0x03})},
      {63, 126, hex_bytes({0x7E})},
      {-64, 127, hex_bytes({0x7F})},
      {64, 128, hex_bytes({0x80, 0x01})},
      {-65, 129, hex_bytes({0x81, 0x01})},
      {INT64_MAX, UINT64_MAX - 1, hex_bytes({0xFE, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01})},
      {INT64_MIN, UINT64_MAX, hex_bytes({0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01})},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(zigzag(c.value), c.zz) << c.value;
    EXPECT_EQ(encode_signed_varint(c.value), c.bytes) << c.value;
  }
}

// The reader takes the same bytes, and refuses the same ones, whether the
// varint sits near the end of its buffer or has ten bytes or more after it.
TEST(VarintReaders, SameValuesAndErrorsNearTheEndAndInsideTheBuffer) {
  // Ten groups carry 70 bits, so the last row, 2^70 - 1, needs a type wider than uint64_t.
  struct Case { Bytes bytes; Varint value; };
  const Case cases[] = {
      {hex_bytes({0x00}), 0},
      {hex_bytes({0x7F}), 127},
      {hex_bytes({0x80, 0x01}), 128},
      {hex_bytes({0x80, 0x00}), 0},  // redundant group
      {hex_bytes({0xAC, 0x02}), 300},
      {hex_bytes({0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01}), UINT64_MAX},
      {hex_bytes({0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x7F}), (Varint(1) << 70) - 1},
  };
  for (const auto& c : cases) {
    // The 0xFF tail looks like more continuing groups; a reader that ran past the last byte would
    // return another value or position.
    for (const Bytes& after : {Bytes(), Bytes(3, '\xFF'), Bytes(16, '\x05')}) {
      const Bytes buf = "ab" + c.bytes + after;
      auto [v, next] = decode_varint(buf, 2);
      EXPECT_TRUE(v == c.value) << hex(c.bytes) << " + " << after.size();
      // The returned position is an index into the whole buffer, not a length.
      EXPECT_EQ(next, 2 + c.bytes.size());
      auto [sv, snext] = decode_signed_varint(buf, 2);
      // Undoes zigzag by hand: odd 127 gives -(128 >> 1) = -64, even 128 gives 64.
      EXPECT_TRUE(sv == ((c.value & 1) ? -SignedVarint((c.value + 1) >> 1) : SignedVarint(c.value >> 1)));
      EXPECT_EQ(snext, next);
      size_t pos = 2;
      // The bound is inclusive: the row holding exactly 300 must be accepted.
      if (c.value <= 300) {
        EXPECT_EQ(decode_varint_bounded(buf, pos, 300, "too big"), static_cast<uint64_t>(c.value));
        EXPECT_EQ(pos, next);
      } else {
        EXPECT_EQ(value_error([&] { (void)decode_varint_bounded(buf, pos, 300, "too big"); }), "too big");
        EXPECT_EQ(pos, 2u);  // left where it was
      }
      // Every cut short of the last byte is truncated.
      for (size_t cut = 2; cut < 2 + c.bytes.size(); ++cut)
        EXPECT_EQ(value_error([&] { (void)decode_varint(BytesView(buf).substr(0, cut), 2); }), "truncated varint");
    }
  }
  // Ten continuing bytes are too long wherever they end; nine at the end
  // of the buffer are truncated.
  const Bytes ten(10, '\x80');
  for (const Bytes& buf : {ten, ten + "\x01", ten + Bytes(20, '\x01')})
    EXPECT_EQ(value_error([&] { (void)decode_varint(buf, 0); }), "varint too long");
  EXPECT_EQ(value_error([&] { (void)decode_varint(Bytes(9, '\x80'), 0); }), "truncated varint");
  EXPECT_EQ(value_error([&] { (void)decode_varint(Bytes(), 0); }), "truncated varint");
  EXPECT_EQ(value_error([&] { (void)decode_varint(Bytes("x"), 5); }), "truncated varint");  // past the end
}

TEST(Vocabulary, RankedByCountThenFirstSeen) {
  // "b" and "a" both occur twice, so first appearance decides between them; "c" and "d" tie in the
  // same way.
  const std::vector<std::string> items = {"b", "a", "b", "c", "a", "d"};
  auto [dict, list] = build_vocab(items);
  EXPECT_EQ(list, (std::vector<std::string>{"b", "a", "c", "d"}));
  ASSERT_EQ(dict.size(), 4u);
  EXPECT_EQ(dict.at("b"), 0u);
  EXPECT_EQ(dict.at("a"), 1u);
  EXPECT_EQ(dict.at("c"), 2u);
  EXPECT_EQ(dict.at("d"), 3u);

  // The second argument is the least count kept, which drops "c" and "d" and leaves the order
  // alone.
  auto [dict2, list2] = build_vocab(items, 2);
  EXPECT_EQ(list2, (std::vector<std::string>{"b", "a"}));
  EXPECT_EQ(dict2.size(), 2u);

  auto [dict0, list0] = build_vocab({});
  EXPECT_TRUE(dict0.empty());
  EXPECT_TRUE(list0.empty());
}

TEST(Vocabulary, EncodedBytes) {
  struct Case { std::vector<std::string> list; Bytes bytes; };
  // The layout is the entry count as a varint, then each string closed by a zero byte. An empty
  // list is therefore 00, and a list of one empty string 01 00.
  const Case cases[] = {
      {{"way", "node", "\xC3\xA9"},
       hex_bytes({0x03, 0x77, 0x61, 0x79, 0x00, 0x6E, 0x6F, 0x64, 0x65, 0x00, 0xC3, 0xA9, 0x00})},
      {{}, hex_bytes({0x00})},
      {{""}, hex_bytes({0x01, 0x00})},
  };
  for (const auto& c : cases) EXPECT_EQ(encode_vocab(c.list), c.bytes);
  // 128 entries: the count takes two bytes.
  EXPECT_EQ(encode_vocab(std::vector<std::string>(128, "")).substr(0, 3), hex_bytes({0x80, 0x01, 0x00}));
  EXPECT_THROW(encode_vocab({"ok", "\xED\xA0\x80"}), base::ValueError);  // encoded surrogate
}
