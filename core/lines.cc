/*
 * Splits a byte buffer into views at newline bytes, counts or cuts its lines, and joins pieces
 * back. The views point into the caller's buffer, so nothing is copied until join_lines builds a
 * new one. Counting and cutting scan for newlines without building a list, yet follow the same
 * rule as split_lines. LinePrefix owns a file's bytes with the views into them: limits shrink the
 * view list first, and take_raw trims the bytes to match.
 */
#include "core/lines.h"

#include <algorithm>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "core/errors.h"
#include "core/files.h"

namespace base {

std::vector<BytesView> split_on(BytesView data, char sep) {
  std::vector<BytesView> out;
  size_t start = 0;
  while (true) {
    // When the separator is the last byte, start equals the size: the search is skipped and an
    // empty final piece is pushed, so "a\n" gives "a" and "".
    const void* hit = data.size() > start ? std::memchr(data.data() + start, sep, data.size() - start) : nullptr;
    if (!hit) {
      out.push_back(data.substr(start));
      return out;
    }
    size_t pos = static_cast<size_t>(static_cast<const char*>(hit) - data.data());
    out.push_back(data.substr(start, pos - start));
    start = pos + 1;
  }
}

SplitLines split_lines(BytesView data) {
  SplitLines out;
  out.lines = split_on(data, '\n');
  if (out.lines.size() > 1 && out.lines.back().empty()) {
    out.lines.pop_back();
    out.trailing_nl = true;
  }
  return out;
}

Bytes join_lines(const std::vector<BytesView>& lines, bool trailing_nl) {
  size_t total = lines.size() + (trailing_nl ? 1 : 0);
  for (auto l : lines) total += l.size();
  Bytes out;
  out.reserve(total);
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i) out += '\n';
    out.append(lines[i]);
  }
  if (trailing_nl) out += '\n';
  return out;
}

bool LineCursor::next(BytesView& piece) {
  if (done_) return false;
  size_t nl = data_.find('\n', pos_);
  if (nl == BytesView::npos) {
    piece = data_.substr(pos_);
    // A separate flag is needed because pos_ may equal the size while an empty last piece is still
    // due.
    done_ = true;
  } else {
    piece = data_.substr(pos_, nl - pos_);
    pos_ = nl + 1;
  }
  return true;
}

BytesView LineCursor::next(const char* missing) {
  BytesView piece;
  if (!next(piece)) throw IndexError(missing);
  return piece;
}

size_t lines_kept(size_t n, int64_t limit) {
  int64_t count = static_cast<int64_t>(n);
  // With n = 5, a limit of -2 keeps 3 and -7 keeps 0.
  return static_cast<size_t>(limit >= 0 ? std::min(limit, count) : std::max<int64_t>(0, count + limit));
}

size_t first_lines_end(BytesView data, uint64_t n) {
  size_t pos = 0;
  for (uint64_t i = 0; i < n && pos < data.size(); ++i) {
    size_t nl = data.find('\n', pos);
    pos = nl == BytesView::npos ? data.size() : nl + 1;
  }
  return pos;
}

size_t count_byte(BytesView data, char c) {
  const char* p = data.data();
  const char* end = p + data.size();
  size_t n = 0;
#if defined(__SSE2__)
  // Each match subtracts -1 from its byte lane; the lanes are summed every
  // 255 rounds, before one can wrap.
  const __m128i want = _mm_set1_epi8(c);
  while (end - p >= 16) {
    __m128i lanes = _mm_setzero_si128();
    for (int round = 0; round < 255 && end - p >= 16; ++round, p += 16)
      lanes = _mm_sub_epi8(lanes, _mm_cmpeq_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)), want));
    // Adds each half's eight lanes; a sum is at most 8 * 255 = 2040, so reading 16 bits of the
    // upper half loses nothing.
    const __m128i sums = _mm_sad_epu8(lanes, _mm_setzero_si128());
    n += static_cast<size_t>(_mm_cvtsi128_si32(sums)) + static_cast<size_t>(_mm_extract_epi16(sums, 4));
  }
#endif
  for (; p < end; ++p) n += *p == c;
  return n;
}

size_t count_split_lines(BytesView data) {
  const size_t newlines = count_byte(data, '\n');
  // "a\nb" gives 1 + 1 = 2, "a\n" gives 1 + 1 - 1 = 1. Testing newlines first keeps back() off
  // empty data.
  return newlines + 1 - (newlines > 0 && data.back() == '\n' ? 1 : 0);
}

BytesView line_prefix(BytesView data, uint64_t n) {
  // The n-th line of a cut is followed by a newline: more lines come after
  // it. Without a cut this is all of `data`.
  return data.substr(0, first_lines_end(data, n));
}

LinePrefix::LinePrefix(const std::string& path, std::optional<uint64_t> max_lines)
    : data_(read_file(path)), split_(split_lines(data_)), file_size_(data_.size()) {
  if (max_lines) keep_first(*max_lines);
}

void LinePrefix::keep_first(uint64_t n) {
  // When n equals the line count nothing is cut, so the file's own trailing flag stands.
  if (n < split_.lines.size()) {
    split_.lines.resize(static_cast<size_t>(n));
    split_.trailing_nl = n > 0;  // every kept line had its newline
    cut_ = true;
  }
}

void LinePrefix::keep_signed(int64_t limit) { keep_first(lines_kept(split_.lines.size(), limit)); }

Bytes LinePrefix::take_raw() {
  if (cut_) {
    // The kept lines are a prefix of the file: cut there, after the last
    // kept line's newline.
    const auto& kept = split_.lines;
    // Keeping 2 lines of "a\nb\nc", the last view starts at 2 with size 1, so end is 3 and the
    // result is "a\nb\n".
    size_t end = kept.empty() ? 0 : static_cast<size_t>(kept.back().data() - data_.data()) + kept.back().size();
    data_.resize(end);
    if (split_.trailing_nl) data_.push_back('\n');
    split_.lines.clear();
  }
  return std::move(data_);
}

}  // namespace base
