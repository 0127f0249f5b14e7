/*
 * Checks that a column of cells, held as one newline-joined byte string, survives being packed and
 * unpacked. Small builders turn a per-index function into such a payload, and cases() gathers
 * payloads of many shapes. The tests send them down two paths: straight through the typed forms
 * and their decoder, and through whole compressed blocks, whose first byte tells the method
 * chosen. Later tests damage blocks, pin exact form bytes and feed malformed forms, expecting
 * ValueError. Random data comes from generators with fixed seeds, local to the function using
 * them, so runs repeat and tests do not depend on each other.
 */
#include "core/cell_block.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "core/entropy.h"
#include "core/errors.h"

namespace {

using base::Bytes;
using namespace base;

// The newline goes between cells, never after the last: n cells give n - 1 newlines. An empty last
// cell therefore shows only as a trailing newline, and no cells at all looks the same as one empty
// cell.
Bytes join(const std::vector<std::string>& cells) {
  Bytes out;
  for (size_t i = 0; i < cells.size(); ++i) {
    if (i) out += '\n';
    out += cells[i];
  }
  return out;
}

// Calls `cell` exactly once per index, in ascending order, before returning. Callers with a
// generator or a running total captured by reference depend on that order.
Bytes repeat_join(size_t n, const std::function<std::string(size_t)>& cell) {
  std::vector<std::string> cells;
  for (size_t i = 0; i < n; ++i) cells.push_back(cell(i));
  return join(cells);
}

// The block must not be empty. The cast keeps a byte of 0x80 or more from turning negative where
// char is signed.
uint8_t method_of(const Bytes& block) { return static_cast<uint8_t>(block[0]); }

struct Case {
  const char* name;
  Bytes payload;
  int kind;  // the typed form it must offer (0: none required)
};

// One generator feeds several cases, so adding, removing or reordering a case that draws from it
// changes the random payloads after it.
std::vector<Case> cases() {
  std::mt19937 rng(5);
  std::vector<Case> out;
  out.push_back({"ints ascending", repeat_join(2000, [](size_t i) { return std::to_string(100000 + i * 3); }),
                 CELLS_NUMBER});
  out.push_back({"ints random with empties and words",
                 repeat_join(1500,
                             [&](size_t i) {
                               // Tested before the "n/a" rule, so index 493 (17 * 29) is empty, as
                               // is index 0.
                               if (i % 17 == 0) return std::string();
                               if (i % 29 == 0) return std::string("n/a");
                               // The cast comes before the subtraction because rng() is unsigned:
                               // a draw of 5 must give -9995, not wrap round. Values run from
                               // -10000 to 9999.
                               return std::to_string(static_cast<int>(rng() % 20000) - 10000);
                             }),
                 CELLS_NUMBER});
  out.push_back({"decimals of mixed scales and signs",
                 repeat_join(1500,
                             [&](size_t i) {
                               static const char* forms[] = {"51.5074", "-0.1278", "0.5", "-12.50", "3", "0.000"};
                               // The extra digit varies the scale within one spelling: index 0
                               // gives "51.50741", index 6 "51.5074", and index 10 turns "3" into
                               // "31".
                               return std::string(forms[i % 6]) + (i % 5 == 0 ? "1" : "");
                             }),
                 CELLS_NUMBER});
  out.push_back({"numbers that do not write back",
                 repeat_join(800,
                             [](size_t i) {
                               // Printing the parsed value would lose these spellings: "007" would
                               // come back as "7", and the twenty-digit one exceeds int64. No form
                               // is required here, but one that is offered must still restore the
                               // exact text.
                               static const char* forms[] = {"007", "-0", "+1", "1.", ".5", "1e5", "-0.00",
                                                             "12345678901234567890", "1_000", " 1", "9"};
                               return std::string(forms[i % 11]);
                             }),
                 0});
  out.push_back({"dates and times",
                 repeat_join(1200,
                             [](size_t i) {
                               char b[40];
                               // Days stop at 28, so the date exists in every month; index 13
                               // gives 2024-02-14T13:13:00Z.
                               snprintf(b, sizeof b, "2024-%02zu-%02zuT%02zu:%02zu:00Z", 1 + i % 12, 1 + i % 28,
                                        i % 24, i % 60);
                               return std::string(b);
                             }),
                 CELLS_PATTERN});
  out.push_back({"codes with leading zeros and a few odd ones",
                 repeat_join(1000,
                             [](size_t i) {
                               // Twenty of the 1000 cells break the shape, yet the pattern form
                               // must still be offered.
                               if (i % 50 == 0) return std::string("INC-pending");
                               char b[20];
                               snprintf(b, sizeof b, "INC-%07zu", i * 7);
                               return std::string(b);
                             }),
                 CELLS_PATTERN});
  out.push_back({"categories", repeat_join(3000,
                                           [&](size_t) {
                                             static const char* v[] = {"Open", "Closed", "Pending review", "",
                                                                       "\"Escalated, tier 2\""};
                                             return std::string(v[rng() % 5]);
                                           }),
                 CELLS_DICT});
  out.push_back({"more than 256 distinct values", repeat_join(5000, [&](size_t) {
                   // Up to 700 values can occur, more than a one-byte index could tell apart.
                   return "code" + std::to_string(rng() % 700) + "x";
                 }),
                 CELLS_DICT});
  out.push_back({"one distinct value", repeat_join(500, [](size_t) { return std::string("same"); }), CELLS_DICT});
  // The index at the end keeps cells distinct even if the generator repeats a number.
  out.push_back({"all distinct text",
                 repeat_join(300, [&](size_t i) { return "note " + std::to_string(rng()) + " about " +
                                                         std::to_string(i); }),
                 0});
  out.push_back({"CR in cells and very long cells",
                 repeat_join(40,
                             [](size_t i) {
                               // The CR belongs to the cell and must come back, though with the
                               // joining newline it looks like a CRLF line end.
                               return i % 3 ? std::string(5000 + i, 'x') + "\r" : std::to_string(i) + "\r";
                             }),
                 0});
  // A hundred newlines separate 101 empty cells.
  out.push_back({"empty cells only", Bytes(100, '\n'), CELLS_DICT});
  out.push_back({"one row", Bytes("12345678901234567"), 0});
  // The explicit length 3 keeps the NUL; without it the string would stop after "a".
  out.push_back({"zeros and NUL bytes",
                 repeat_join(400, [](size_t i) { return std::string("a\0b", 3) + std::to_string(i % 10); }),
                 CELLS_PATTERN});
  out.push_back({"int64 extremes",
                 repeat_join(200,
                             [](size_t i) {
                               // Eighteen nines fit in int64, and so does the step between
                               // neighbours, 1999999999999999998.
                               return i % 2 ? std::string("999999999999999999") : std::string("-999999999999999999");
                             }),
                 CELLS_NUMBER});
  return out;
}

TEST(CellBlock, EveryFormAndBlockRoundTrips) {
  for (const Case& c : cases()) {
    SCOPED_TRACE(c.name);
    std::vector<Bytes> forms = typed_cell_forms(c.payload);
    // Starts out true for kind 0, so such a case passes even when no form is offered.
    bool offered = c.kind == 0;
    for (const Bytes& f : forms) {
      // Each form offered is decoded, not just the expected kind, since any of them must restore
      // the payload.
      EXPECT_EQ(decode_typed_cells(f, c.payload.size()), c.payload);
      offered |= static_cast<uint8_t>(f[0]) == c.kind;
    }
    EXPECT_TRUE(offered) << "expected form " << c.kind;
    for (const char* backend : {"auto", "zstd"}) {
      Bytes block = _block_compress(c.payload, 6, backend);
      EXPECT_EQ(_block_decompress(block), c.payload) << backend;
    }
  }
}

TEST(CellBlock, TypedBlocksAreChosenAndSmallerForTypedColumns) {
  Bytes ints = repeat_join(5000, [](size_t i) { return std::to_string(1700000000 + i * 60); });
  Bytes block = _block_compress(ints, 6, "auto");
  EXPECT_EQ(method_of(block), BLOCK_TYPED_LZMA2);
  // Backend "zstd" keeps plain zstd blocks (the page's decoder reads those).
  EXPECT_EQ(method_of(_block_compress(ints, 6, "zstd")), BLOCK_ZSTD);
  // Free text keeps the plain methods, so its blocks read as before.
  std::mt19937 rng(1);
  Bytes text = repeat_join(300, [&](size_t) {
    std::string s;
    for (int k = 0; k < 12; ++k) s += static_cast<char>('a' + rng() % 26);
    return s;
  });
  EXPECT_EQ(method_of(_block_compress(text, 6, "auto")), BLOCK_LZMA2);
}

TEST(CellBlock, DamagedTypedBlocksFailNeverDecodeWrong) {
  std::mt19937 rng(3);
  uint64_t t = 1700000000;
  // Steps of 0 to 99 keep the numbers from falling, and repeats can occur.
  Bytes payload = repeat_join(400, [&](size_t) { return std::to_string(t += rng() % 100); });
  {
    Bytes block = _block_compress(payload, 6, "auto");
    // Stops here if another method was chosen, as the damage below is meant for a typed block.
    ASSERT_EQ(method_of(block), BLOCK_TYPED_LZMA2);
    for (size_t i = 0; i < block.size(); ++i) {
      // Flips bits 0, 3 and 6 of each byte, one at a time on a fresh copy.
      for (int bit = 0; bit < 8; bit += 3) {
        Bytes bad = block;
        bad[i] = static_cast<char>(static_cast<uint8_t>(bad[i]) ^ (1u << bit));
        try {
          // A flip may go unnoticed only if the payload still comes out unchanged. Any exception
          // other than ValueError escapes the catch and fails the test.
          EXPECT_EQ(_block_decompress(bad), payload) << i;
        } catch (const base::ValueError& e) {
          // rfind with position 0 matches only at the start, so this is a prefix test.
          EXPECT_EQ(std::string(e.what()).rfind("corrupt block: ", 0), 0u) << e.what();
        }
      }
    }
    // Covers every proper prefix, the empty one included.
    for (size_t cut = 0; cut < block.size(); ++cut)
      EXPECT_THROW(_block_decompress(block.substr(0, cut)), base::ValueError) << cut;
  }
}

// The byte examples of the format's documentation.
TEST(CellBlock, DocumentedFormBytes) {
  const Bytes dates = "2024-01-05\n2024-01-06\n2024-01-09";
  // The length is given because the bytes contain NULs; a bare literal would end after three
  // bytes.
  const Bytes pattern("\x02\x03\x03\x00\x01-\x01-\x00\x04\x02\x02\x00\xD0\x1F\x00\x00\x02\x00\x00\x0A\x02\x06", 23);
  std::vector<Bytes> forms = typed_cell_forms(dates);
  // Several forms may be offered, so the documented one only has to be among them.
  EXPECT_NE(std::find(forms.begin(), forms.end(), pattern), forms.end());
  // The literal is split before "blue" because b is a hex digit: "\x04b" would be read as the
  // single byte 0x4B.
  const std::vector<std::pair<Bytes, Bytes>> examples = {
      {pattern, dates},
      {Bytes("\x01\x03\x00\xFF\x01\x00\x02\xD2\x01\xBB\x01\xD7\x03", 13), "10.5\n11\n-2.25"},
      {Bytes("\x01\x03\x00\xFF\x00\xFF\xFF\x0A\x00\x03n/a", 13), "5\n\nn/a"},
      {Bytes("\x03\x04\x02\x03red\x04" "blue\x00\x01\x00\x00", 16), "red\nblue\nred\nred"},
  };
  for (const auto& [form, payload] : examples) EXPECT_EQ(decode_typed_cells(form, payload.size()), payload);
  Bytes block = _block_compress(dates, 6, "auto");
  // The method is not pinned for so short a payload; the second byte is checked only when the
  // typed one wins, the round trip either way.
  if (static_cast<uint8_t>(block[0]) == BLOCK_TYPED_LZMA2) {
    EXPECT_EQ(block.substr(1, 1), "\x20");
  }
  EXPECT_EQ(_block_decompress(block), dates);
}

TEST(CellBlock, HostileFormsAreRefused) {
  // Each form is paired with the payload size passed to the decoder, since some are wrong only
  // against that size.
  const std::vector<std::pair<Bytes, uint64_t>> bad = {
      {Bytes("\x09\x01", 2), 1},                               // unknown kind
      {Bytes("\x03\x02\x01\x01x\x00\x01", 7), 3},              // index past the dictionary
      {Bytes("\x03\x05\x01\x01x\x00\x00\x00\x00\x00", 10), 4},  // fewer bytes than declared cells give
      {Bytes("\x01\x01\x00\x13\x05", 5), 2},                   // scale out of range
      {Bytes("\x02\x01\x01\x00\x00\x01\x00\xF4\x03", 9), 1},   // field value wider than its width
      {Bytes("\x03\xFF\xFF\xFF\xFF\x0F\x01\x00", 8), 100},     // more cells than the length allows
      {Bytes("\x03\x01\x01\x01x\x00\x00", 7), 1},              // trailing bytes
  };
  for (const auto& [form, want] : bad) EXPECT_THROW(decode_typed_cells(form, want), base::ValueError);
}

}  // namespace
