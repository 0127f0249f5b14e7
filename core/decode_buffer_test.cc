#include "core/decode_buffer.h"

#include <gtest/gtest.h>

#include "core/entropy.h"

namespace kz9_core {
namespace {

// Restores the decode ceiling a test lowered.
struct CeilingGuard {
  uint64_t saved = backend_decode_ceiling();
  ~CeilingGuard() { set_backend_decode_ceiling(saved); }
};

TEST(DecodeBuffer, ReservesTheGuessWithinTheCeilingAndKeepsTheBytes) {
  CeilingGuard guard;
  set_backend_decode_ceiling(uint64_t{64} << 20);
  base::Bytes out = "head";
  reserve_decoded(out, uint64_t{8} << 20);  // large enough for the huge-page advice
  EXPECT_GE(out.capacity(), (uint64_t{8} << 20) + 4);
  EXPECT_EQ(out, "head");
  const char* before = out.data();
  out.append(uint64_t{8} << 20, 'x');  // fills the room without moving
  EXPECT_EQ(out.data(), before);

  // A guess past the ceiling reserves the ceiling at most: a damaged
  // stream set cannot claim more than a decode may produce.
  set_backend_decode_ceiling(1000);
  base::Bytes small;
  reserve_decoded(small, uint64_t{1} << 40);
  EXPECT_LT(small.capacity(), 4096u);
  EXPECT_GE(small.capacity(), 1000u);
  base::Bytes huge_guess = "abc";
  reserve_decoded(huge_guess, UINT64_MAX);  // no overflow in the sum
  EXPECT_EQ(huge_guess, "abc");

  // Writing past the guess grows the buffer as usual.
  base::Bytes grown;
  reserve_decoded(grown, 10);
  for (int i = 0; i < 100000; ++i) grown += static_cast<char>('a' + i % 26);
  ASSERT_EQ(grown.size(), 100000u);
  EXPECT_EQ(grown[99999], static_cast<char>('a' + 99999 % 26));

  resize_decoded(grown, 5);
  EXPECT_EQ(grown, "abcde");
  resize_decoded(grown, 8);
  EXPECT_EQ(grown, base::Bytes("abcde\0\0\0", 8));
}

TEST(DecodeBuffer, HugePageAdviceIgnoresRangesWithoutAWholePage) {
  // Unaligned and short ranges are left alone; the call never fails.
  base::Bytes b(uint64_t{6} << 20, 'q');
  advise_huge_pages(b.data() + 1, b.size() - 1);
  advise_huge_pages(b.data(), 100);
  EXPECT_EQ(b[b.size() - 1], 'q');
}

}  // namespace
}  // namespace kz9_core
