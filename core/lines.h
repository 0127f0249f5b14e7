// The line-text convention of the line codecs: bytes read as latin-1 text
// (one character per byte), split at every 0x0A and nowhere else. A final
// newline leaves an empty last piece that is dropped and sets the
// trailing-newline flag. An empty input is one empty line, flag clear.
#pragma once

#include <string>
#include <vector>

#include "core/bytes.h"

namespace base {

struct SplitLines {
  std::vector<BytesView> lines;  // views into the caller's buffer
  bool trailing_nl = false;
};

// REQUIRES: `data` outlives the returned views.
SplitLines split_lines(BytesView data);

// Lines joined by "\n", plus one "\n" when `trailing_nl`.
Bytes join_lines(const std::vector<BytesView>& lines, bool trailing_nl);

// Pieces of `data` between `sep` bytes (empty input gives one empty piece).
std::vector<BytesView> split_on(BytesView data, char sep);

}  // namespace base
