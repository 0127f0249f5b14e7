// Typed cell forms: a payload of cells joined by "\n" recoded by what its
// cells hold, so the entropy coder of a block sees numbers as small integers
// and repeated values as indices. Every form decodes to the exact payload;
// a cell that its form cannot write back exactly is kept as an exception
// with its bytes. The block framing (core/entropy.h) carries which form a
// block uses.
//
// Every form starts with its kind byte and the cell count n (varint, the
// number of "\n"-separated pieces, so >= 1):
//
//   01 NUMBER   n, mode (0 delta, 1 frame of reference), [base: zigzag
//               varint, frame of reference only], scales, mantissas,
//               exceptions.
//               A number cell is -?(0|[1-9][0-9]*)(.[0-9]+)? with at most
//               18 digits, not a negative zero; it is its digits read as
//               one integer (the mantissa) and its count of fraction digits
//               (the scale, 0..18): "-12.50" is mantissa -1250, scale 2.
//               scales: one byte s; s <= 18 means every cell is a number of
//               scale s; s = FF means n bytes follow, one per cell: the
//               scale, or FF for an exception.
//               mantissas, one varint per number cell in order: delta mode
//               zigzag(m - previous m) (the first against 0), frame of
//               reference m - base; both in wrapping 64-bit arithmetic.
//   02 PATTERN  n, k (1..16 fields), k+1 literals (varint length, bytes),
//               k widths (1..18), flags, fields, exceptions.
//               A pattern cell is literal 0, field 0 (exactly width 0
//               decimal digits, leading zeros included), literal 1, ...,
//               literal k: "2024-03-01" is "" 4 "-" 2 "-" 2 "".
//               flags: one byte: 00 every cell matches; FF: n bytes follow,
//               00 for a matching cell, 01 for an exception.
//               fields: for field j = 0..k-1, one zigzag varint per matching
//               cell: its value minus the previous matching cell's (the
//               first against 0).
//   03 DICT     n, d (distinct values, >= 1), d entries (varint length,
//               bytes) in order of first use, then n indices: one byte each
//               when d <= 256, else varints.
//
// exceptions: one per exception cell in order: varint length, bytes.
#pragma once

#include <cstdint>
#include <vector>

#include "core/bytes.h"

namespace base {

inline constexpr uint8_t CELLS_NUMBER = 1;
inline constexpr uint8_t CELLS_PATTERN = 2;
inline constexpr uint8_t CELLS_DICT = 3;

// The typed forms that suit `payload` (none for free text), each already
// checked to decode back to `payload`. Deterministic.
std::vector<base::Bytes> typed_cell_forms(base::BytesView payload);

// The payload of a typed form. `want` is the payload length the block
// declares: output never grows past it. Raises ValueError "corrupt block:
// <reason>" for a form that is damaged or does not give `want` bytes.
base::Bytes decode_typed_cells(base::BytesView form, uint64_t want);

}  // namespace base
