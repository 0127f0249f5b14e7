// Value codecs of the OSM XML codecs: timestamps as epoch seconds and
// coordinates as integer counts of 10^-7 degree, in both directions, plus
// the wide-integer helpers the decoders print with.
//
// Only the canonical text forms come back unchanged from a conversion and
// its inverse: fmt_ts writes "YYYY-MM-DDTHH:MM:SSZ" and fmt_coord writes a
// fixed-point number with at most seven decimals and no trailing zeros.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "codecs/osmxml/varint_readers.h"

namespace osmxml_codec {

// Integers of the OSM streams (ids, references, timestamps, coordinates and
// the running sums of their deltas). Decoded varints reach 2^70, so 64 bits
// are not enough on the reading side.
using BigInt = __int128;

// The timestamp format that parse_ts reads and fmt_ts writes.
inline constexpr std::string_view EPOCH_FMT = "%Y-%m-%dT%H:%M:%SZ";

// Reads timestamp text in the EPOCH_FMT shape as UTC seconds since
// 1970-01-01T00:00:00Z. Accepts one- or two-digit month, day, hour, minute
// and second fields (day also as a space and one digit), "T"/"t" and
// "Z"/"z"; nothing may stand before or after. Raises ValueError for any
// other text and for dates or times that do not exist (second 60 included).
int64_t parse_ts(std::string_view ts);
// As parse_ts, but absent instead of raising.
std::optional<int64_t> try_parse_ts(std::string_view ts);

// Writes epoch seconds in the canonical EPOCH_FMT form (years below 1000
// zero-padded to four digits, so every written text reads back). Raises
// ValueError outside the years 1 to 9999.
std::string fmt_ts(BigInt epoch);

// Reads coordinate text as a decimal floating-point literal (surrounding
// white space, sign, fraction, exponent, single underscores between digits,
// inf/infinity/nan in any case), multiplies the nearest double by 1e7 in
// double arithmetic and rounds half to even. Raises ValueError for text
// that is no literal, for NaN, for infinity and for a result beyond 2^127.
BigInt quant(std::string_view s);
// As quant, but absent instead of raising.
std::optional<BigInt> try_quant(std::string_view s);

// Writes q / 1e7 with seven decimals (correctly rounded from the double
// quotient), then drops trailing zeros and a trailing point: 0 -> "0",
// 495000000 -> "49.5", -1 -> "-0.0000001".
std::string fmt_coord(BigInt q);

// Plain decimal text of a wide integer ("-" for negatives).
std::string int_text(BigInt v);
// Appends the same text to `out`.
void append_int(std::string& out, BigInt v);

// The integer whose plain decimal text is exactly `s` ("0", "-12"; no
// sign on zero, no leading zeros, no "+", no spaces), if it lies within
// [-limit, limit]; absent otherwise.
std::optional<int64_t> canonical_int(std::string_view s, int64_t limit);

}  // namespace osmxml_codec
