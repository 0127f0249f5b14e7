/*
 * Pins down the varint reader: exact values and end positions, the error message for each kind of
 * bad input, and reading back what the writer in core produced. Positions are absolute offsets
 * into the buffer, not lengths.
 */
#include "codecs/sshlog/varint.h"

#include <gtest/gtest.h>

#include "core/errors.h"

namespace sshlog_codec {
namespace {

using namespace std::string_literals;

using V = base::Varint;

struct Golden {
  const char* name;
  base::Bytes buf;
  size_t pos;
  V value;
  size_t next;
};

// For 300, AC gives 44 and 02 adds 2 * 128. The large rows show that ten bytes can carry 70 bits
// and that the result is not cut to 64.
TEST(SshVarint, GoldenValues) {
  const V two64 = V(1) << 64;
  const Golden cases[] = {
      {"zero", ("\x00"s), 0, 0, 1},
      {"max one byte", "\x7f", 0, 127, 1},
      {"two bytes", "\x80\x01", 0, 128, 2},
      {"300", "\xac\x02", 0, 300, 2},
      {"from the middle", "\x05\x96\x01", 1, 150, 3},
      {"redundant group accepted", ("\x80\x00"s), 0, 0, 2},
      {"2^64-1", base::Bytes(9, '\xff') + "\x01", 0, two64 - 1, 10},
      {"2^70-1 not narrowed", base::Bytes(9, '\xff') + "\x7f", 0, (V(1) << 70) - 1, 10},
      {"2^64 not wrapped to 0", base::Bytes(9, '\x80') + "\x02", 0, two64, 10},
      {"trailing bytes not read", "\x01\xff", 0, 1, 1},
  };
  for (const auto& c : cases) {
    auto [value, next] = decode_varint(c.buf, c.pos);
    EXPECT_TRUE(value == c.value) << c.name;
    EXPECT_EQ(next, c.next) << c.name;
  }
}

TEST(SshVarint, FailuresCarryTheirMessage) {
  struct Bad {
    const char* name;
    base::Bytes buf;
    size_t pos;
    const char* message;
  };
  const Bad cases[] = {
      {"empty buffer", "", 0, "truncated varint"},
      {"start at the end", "\x01", 1, "truncated varint"},
      {"start past the end", "\x01", 7, "truncated varint"},
      {"continuation then end", "\x80", 0, "truncated varint"},
      {"nine continuation bytes", base::Bytes(9, '\xff'), 0, "truncated varint"},
      {"ten continuation bytes", base::Bytes(10, '\xff'), 0, "varint too long"},
      {"eleventh byte never read", base::Bytes(10, '\x80') + base::Bytes(1, '\0'), 0, "varint too long"},
  };
  for (const auto& c : cases) {
    try {
      decode_varint(c.buf, c.pos);
      // Without this, a call that returned normally would let the row pass unnoticed.
      ADD_FAILURE() << c.name << ": no error";
    } catch (const base::ValueError& e) {
      EXPECT_STREQ(e.what(), c.message) << c.name;
      EXPECT_STREQ(e.kind(), "ValueError") << c.name;
    }
  }
}

// The values sit around changes in length: in shortest form they take 1, 1, 1, 2, 3 and 10 bytes.
// Each read starts where the previous one ended, so a wrong end position upsets the values after
// it.
TEST(SshVarint, ReadsConsecutiveValues) {
  const uint64_t kValues[] = {0, 1, 127, 128, 16384, UINT64_MAX};
  base::Bytes buf;
  for (uint64_t v : kValues) base::append_varint(buf, v);
  size_t pos = 0;
  for (uint64_t v : kValues) {
    auto [got, next] = decode_varint(buf, pos);
    EXPECT_TRUE(got == v);
    pos = next;
  }
  EXPECT_EQ(pos, buf.size());
}

}  // namespace
}  // namespace sshlog_codec
