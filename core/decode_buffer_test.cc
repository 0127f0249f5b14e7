#include "core/decode_buffer.h"

#include <gtest/gtest.h>

#include <new>
#include <vector>

#include "core/entropy.h"
#include "core/testing/test_util.h"

namespace base {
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

// The cursor's output equals the same appends to a plain string, whatever
// the guess (none, short, ample) and across the steps its room grows by.
TEST(DecodeBuffer, DecodedOutputKeepsEveryAppendAcrossGrowth) {
  for (uint64_t guess : {uint64_t{0}, uint64_t{100}, uint64_t{4} << 20}) {
    DecodedOutput out(guess);
    base::Bytes want;
    base::Xorshift64 rng(7);
    while (want.size() < (size_t{3} << 20)) {
      switch (rng.next() % 4) {
        case 0: {
          const char c = static_cast<char>(rng.next());  // NUL bytes too
          out.push(c);
          want += c;
          break;
        }
        case 1: {
          const base::Bytes piece = base::noise_bytes(rng.next() % 300, rng.next() | 1);
          out += piece;
          want += piece;
          break;
        }
        case 2: {
          // One piece larger than a whole step of growth.
          const base::Bytes big = base::noise_bytes(rng.next() % 2 ? 700000 : 0, 3);
          out.append(big.data(), big.size());
          want += big;
          break;
        }
        default: {
          const size_t n = rng.next() % 40;
          char* at = out.extend(n);
          for (size_t i = 0; i < n; ++i) at[i] = static_cast<char>('a' + i % 26);
          for (size_t i = 0; i < n; ++i) want += static_cast<char>('a' + i % 26);
        }
      }
      ASSERT_EQ(out.size(), want.size());
    }
    const base::Bytes got = out.finish();
    EXPECT_TRUE(got == want) << "guess " << guess;
    EXPECT_EQ(out.size(), 0u);
    out += "again";  // usable after finish, starting empty
    EXPECT_EQ(out.finish(), "again");
  }
}

// Cells cut out of a payload one after another, each straight to the
// output: every cell comes out whole, whatever its length against the
// 16-byte steps and the room left (the small guess makes the room grow
// mid-cell), and the last one without its stop byte too.
TEST(DecodeBuffer, AppendUntilCopiesEachCellAndStepsPastItsStop) {
  base::Xorshift64 rng(11);
  for (size_t n : {size_t{0}, size_t{1}, size_t{15}, size_t{16}, size_t{17}, size_t{31}, size_t{33}, size_t{200}}) {
    for (const bool final_stop : {false, true}) {
      std::vector<base::Bytes> cells;
      base::Bytes payload;
      for (size_t i = 0; i < 40; ++i) {
        base::Bytes cell = base::noise_bytes(i % 3 == 0 ? n : rng.next() % (n + 1), rng.next() | 1);
        for (char& c : cell)
          if (c == '\n') c = 'x';
        if (i) payload += '\n';
        payload += cell;
        cells.push_back(cell);
      }
      if (final_stop) payload += '\n', cells.emplace_back();
      DecodedOutput out(8);
      const char* p = payload.data();
      const char* end = p + payload.size();
      base::Bytes want;
      for (size_t i = 0; i < cells.size(); ++i) {
        ASSERT_TRUE(p < end || (i + 1 == cells.size() && cells[i].empty())) << n << " cell " << i;
        p = out.append_until(p, end, '\n');
        want += cells[i];
        want += '|';
        out.push('|');
      }
      EXPECT_EQ(p, end) << n;
      EXPECT_TRUE(out.finish() == want) << n << (final_stop ? " with a final stop" : "");
    }
  }
}

TEST(DecodeBuffer, DecodedOutputFilledToItsGuessNeverMoves) {
  // Filling the reserved room exactly, in pieces, keeps the first byte
  // where it was written: no copy to a larger buffer.
  const size_t guess = size_t{3} << 20;
  DecodedOutput out(guess);
  char* first = out.extend(1);
  *first = 'x';
  const base::Bytes piece(999, 'y');
  while (out.size() + piece.size() <= guess) out += piece;
  while (out.size() < guess) out.push('z');
  const base::Bytes got = out.finish();
  EXPECT_EQ(got.size(), guess);
  EXPECT_EQ(got.data(), first);
}

// Output handed on piece by piece: each piece is a view of the bytes
// written, clear() starts the next piece in the same room, and a late
// reservation keeps what was written.
TEST(DecodeBuffer, DecodedOutputClearedReusesItsRoomAndReserveKeepsTheBytes) {
  CeilingGuard guard;
  set_backend_decode_ceiling(uint64_t{64} << 20);
  DecodedOutput out;
  base::Bytes joined, want;
  const char* first = nullptr;
  for (int piece = 0; piece < 5; ++piece) {
    while (out.size() < 300000) {
      const base::Bytes line = base::noise_bytes(100 + piece, static_cast<uint64_t>(piece) * 77 + out.size() + 1);
      out += line;
      want += line;
    }
    EXPECT_EQ(out.view().size(), out.size());
    // Later pieces never move: the room made for the first one is enough.
    if (piece == 0) first = out.view().data();
    EXPECT_EQ(out.view().data(), first) << "piece " << piece;
    joined += out.view();
    out.clear();
    EXPECT_EQ(out.size(), 0u);
  }
  EXPECT_TRUE(joined == want);

  out += "kept";
  out.reserve(uint64_t{8} << 20);
  const char* after_reserve = out.view().data();
  out.reserve(10);  // room already there: nothing moves
  EXPECT_EQ(out.view().data(), after_reserve);
  out.append(base::Bytes((size_t{8} << 20) - 4, 'r'));
  EXPECT_EQ(out.view().data(), after_reserve);  // the reservation counted from the bytes written
  const base::Bytes got = out.finish();
  ASSERT_EQ(got.size(), size_t{8} << 20);
  EXPECT_EQ(got.substr(0, 6), "keptrr");
}

// Room the system refuses raises bad_alloc, and the bytes written and the
// cursor stay usable.
TEST(DecodeBuffer, DecodedOutputRefusedReservationLeavesTheBytes) {
  CeilingGuard guard;
  set_backend_decode_ceiling(UINT64_MAX);
  DecodedOutput out;
  out += "before";
  EXPECT_THROW(out.reserve(uint64_t{1} << 50), std::bad_alloc);  // beyond any address space
  out += " after";
  EXPECT_EQ(out.finish(), "before after");
}

TEST(DecodeBuffer, HugePageAdviceIgnoresRangesWithoutAWholePage) {
  // Unaligned and short ranges are left alone; the call never fails.
  base::Bytes b(uint64_t{6} << 20, 'q');
  advise_huge_pages(b.data() + 1, b.size() - 1);
  advise_huge_pages(b.data(), 100);
  EXPECT_EQ(b[b.size() - 1], 'q');
}

}  // namespace
}  // namespace base
