// Shared text formats: byte-string and text literals, grouped integers,
// fixed-width console fields and the shortest round-trip real number text.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/bytes.h"

namespace base {

// b'...' form of a byte string: apostrophes unless the bytes hold an
// apostrophe and no double quote; \\, \t, \n, \r, the quote escaped;
// 20..7E as is; any other byte as \xNN. Empty: b''.
std::string bytes_literal(BytesView b);

// Quoted literal of a UTF-8 text, with the same quote rule and escapes;
// control characters (and 7F..9F) as \xNN, other characters as they are.
std::string text_literal(std::string_view s);

// Decimal with "," between groups of three digits: 1000 -> "1,000".
std::string group(int64_t n);
std::string group_u(uint64_t n);

// Left-aligned text filled with spaces to at least `width` ("12s", "<25s").
std::string pad_left_align(std::string_view s, size_t width);
// Right-aligned text filled on the left to at least `width` (">15s").
std::string pad_right_align(std::string_view s, size_t width);
// ">12," style: grouped integer right-aligned in at least `width`.
std::string grouped_field(int64_t n, size_t width);
// ".1f" / ".2f" style fixed-point text, correctly rounded; with `width`,
// right-aligned (">7.2f").
std::string fixed(double x, int digits, size_t width = 0);

// Shortest text that reads back as the same double, in the usual repr
// form: "1.0", "0.1", "1e-05", "1e+16", "inf", "nan".
std::string float_repr(double d);

// Lower-case hexadecimal of bytes.
std::string hex(BytesView b);

}  // namespace base
