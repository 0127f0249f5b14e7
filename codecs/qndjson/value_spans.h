// The line model of the queryable NDJSON codec: every line is an
// alternation of literal segments and value spans. Value spans are the
// scalar JSON values of the line (quoted strings that are not keys,
// numbers, true, false, null) and every array taken whole; segments are
// everything between them. The scanner is purely positional: it never
// changes a character, so segments and values always reassemble to the
// line, however well or badly the values were recognised.
//
// Text is bytes read one character per byte (latin-1); a line holds no
// "\n". Nothing here fails on any input.
#pragma once

#include <cstddef>
#include <optional>
#include <utility>
#include <vector>

#include "core/bytes.h"

namespace qndjson_codec {

using base::Bytes;
using base::BytesView;

// [start, end) in bytes from the start of the line. Spans are increasing,
// never overlap and are never empty. An unterminated quoted string's span
// ends one or two past the line length (callers clamp).
using Span = std::pair<size_t, size_t>;

// The value spans of `s` in source order.
std::vector<Span> scan_value_spans(BytesView s);
// Same, into a caller's buffer (cleared first), for hot loops.
void scan_value_spans(BytesView s, std::vector<Span>& spans);

// Index just past the bracket that closes the opening bracket at `i`
// (string-aware; "[" and "{" both open, "]" and "}" both close), or the
// line length when nothing closes it. REQUIRES: s[i] is "[" or "{".
size_t _balanced_end(BytesView s, size_t i);

// A line cut into literal segments and values: one more segment than
// values; segments[0] + values[0] + ... + segments[k] == the line.
// Views into the caller's line.
struct LineSplit {
  std::vector<BytesView> segments;
  std::vector<BytesView> values;
};

LineSplit split_line(BytesView s);
// Same, reusing the caller's buffers (`spans` is scratch space).
void split_line(BytesView s, LineSplit& out, std::vector<Span>& spans);

// The values of a line from its spans, bounds clamped to the line.
void values_from_spans(BytesView s, const std::vector<Span>& spans, std::vector<BytesView>& values);

// The field-name pattern  "((?:[^"\\]|\\.)*)"\s*:\s*$  (no flags), matched
// by hand over the 256 latin-1 characters, where \s is 0x09-0x0D,
// 0x1C-0x1F, 0x20, 0x85 and 0xA0. search() is the leftmost search on one
// segment and returns group 1 (the key between the quotes, escapes as
// written) or nothing: it matches a segment that ends with a quoted key,
// its colon and optional white space, and yields the key nearest the end.
struct KeyPattern {
  std::optional<BytesView> search(BytesView segment) const;
};
inline constexpr KeyPattern KEY_RE{};

}  // namespace qndjson_codec
