#include "codecs/qndjson/value_spans.h"

#include <array>

namespace qndjson_codec {

namespace {

enum : uint8_t {
  C_DIGIT = 1,      // ASCII digits and the superscripts two, three and one
  C_NUM_CONT = 2,   // a digit or one of "+-.eE"
  C_PAT_SPACE = 4,  // white space of the field-name pattern
};

constexpr std::array<uint8_t, 256> make_classes() {
  std::array<uint8_t, 256> t{};
  for (int c = '0'; c <= '9'; ++c) t[c] |= C_DIGIT | C_NUM_CONT;
  for (int c : {0xB2, 0xB3, 0xB9}) t[c] |= C_DIGIT | C_NUM_CONT;
  for (char c : {'+', '-', '.', 'e', 'E'}) t[static_cast<unsigned char>(c)] |= C_NUM_CONT;
  for (int c = 0x09; c <= 0x0D; ++c) t[c] |= C_PAT_SPACE;
  for (int c = 0x1C; c <= 0x1F; ++c) t[c] |= C_PAT_SPACE;
  for (int c : {0x20, 0x85, 0xA0}) t[c] |= C_PAT_SPACE;
  return t;
}

constexpr std::array<uint8_t, 256> kClass = make_classes();

inline uint8_t cls(char c) { return kClass[static_cast<unsigned char>(c)]; }

// Index just past the closing quote of the string whose opening quote is
// at `i` (escapes skip the next character); may exceed the length by one
// or two when the string is unterminated.
inline size_t string_end(BytesView s, size_t i) {
  size_t j = i + 1, n = s.size();
  while (j < n) {
    char c = s[j];
    if (c == '\\') {
      j += 2;
    } else if (c == '"') {
      break;
    } else {
      ++j;
    }
  }
  return j + 1;
}

inline BytesView clamp_sub(BytesView s, size_t a, size_t b) {
  if (a >= s.size()) return BytesView();
  if (b > s.size()) b = s.size();
  return s.substr(a, b - a);
}

}  // namespace

size_t _balanced_end(BytesView s, size_t i) {
  size_t depth = 0, n = s.size();
  while (i < n) {
    char c = s[i];
    if (c == '"') {
      i = string_end(s, i);
    } else if (c == '[' || c == '{') {
      ++depth;
      ++i;
    } else if (c == ']' || c == '}') {
      // Depth is at least 1 here when the call starts on an opening bracket.
      if (depth > 0 && --depth == 0) return i + 1;
      ++i;
    } else {
      ++i;
    }
  }
  return n;
}

void scan_value_spans(BytesView s, std::vector<Span>& spans) {
  spans.clear();
  const size_t n = s.size();
  size_t i = 0;
  while (i < n) {
    char ch = s[i];
    if (ch == '"') {
      size_t end = string_end(s, i);
      size_t k = end;
      while (k < n && (s[k] == ' ' || s[k] == '\t')) ++k;
      if (!(k < n && s[k] == ':')) spans.emplace_back(i, end);
      i = end;
    } else if (ch == '[') {
      size_t end = _balanced_end(s, i);
      spans.emplace_back(i, end);
      i = end;
    } else if (ch == '-' || (cls(ch) & C_DIGIT)) {
      size_t j = i + 1;
      while (j < n && (cls(s[j]) & C_NUM_CONT)) ++j;
      spans.emplace_back(i, j);
      i = j;
    } else if (s.compare(i, 4, "true") == 0 || s.compare(i, 4, "null") == 0) {
      spans.emplace_back(i, i + 4);
      i += 4;
    } else if (s.compare(i, 5, "false") == 0) {
      spans.emplace_back(i, i + 5);
      i += 5;
    } else {
      ++i;
    }
  }
}

std::vector<Span> scan_value_spans(BytesView s) {
  std::vector<Span> spans;
  scan_value_spans(s, spans);
  return spans;
}

void values_from_spans(BytesView s, const std::vector<Span>& spans, std::vector<BytesView>& values) {
  values.clear();
  for (const Span& sp : spans) values.push_back(clamp_sub(s, sp.first, sp.second));
}

void split_line(BytesView s, LineSplit& out, std::vector<Span>& spans) {
  scan_value_spans(s, spans);
  out.segments.clear();
  out.values.clear();
  size_t prev = 0;
  for (const Span& sp : spans) {
    out.segments.push_back(clamp_sub(s, prev, sp.first));
    out.values.push_back(clamp_sub(s, sp.first, sp.second));
    prev = sp.second;
  }
  out.segments.push_back(clamp_sub(s, prev, s.size()));
}

LineSplit split_line(BytesView s) {
  LineSplit out;
  std::vector<Span> spans;
  split_line(s, out, spans);
  return out;
}

std::optional<BytesView> KeyPattern::search(BytesView seg) const {
  // The tail must read: quote q, white space, colon, white space, end.
  size_t e = seg.size();
  while (e > 0 && (cls(seg[e - 1]) & C_PAT_SPACE)) --e;
  if (e == 0 || seg[e - 1] != ':') return std::nullopt;
  --e;
  while (e > 0 && (cls(seg[e - 1]) & C_PAT_SPACE)) --e;
  if (e == 0 || seg[e - 1] != '"') return std::nullopt;
  const size_t q = e - 1;  // the only quote the key can close on
  // From an opening quote at p the key runs to the first quote that no
  // escape covers, scanning from p + 1 with escapes taking the next
  // character. first_quote[i]: that closing quote when scanning from i
  // (npos when none, or when a final escape has nothing to take).
  constexpr size_t npos = BytesView::npos;
  std::vector<size_t> first_quote(q + 2, npos);
  first_quote[q] = q;
  for (size_t i = q; i-- > 0;) {
    char c = seg[i];
    if (c == '"') {
      first_quote[i] = i;
    } else if (c == '\\') {
      first_quote[i] = i + 2 <= q ? first_quote[i + 2] : npos;
    } else {
      first_quote[i] = first_quote[i + 1];
    }
  }
  for (size_t p = 0; p < q; ++p)
    if (seg[p] == '"' && first_quote[p + 1] == q) return seg.substr(p + 1, q - p - 1);
  return std::nullopt;
}

}  // namespace qndjson_codec
