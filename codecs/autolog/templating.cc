/*
 * Splits log lines into a template and its variable tokens, and joins them again. One table gives
 * the class of each byte; templatize_into scans with it, and fill_impl puts the tokens back in the
 * order they were found. The join is exact only for lines without a MARK of their own, since the
 * template cannot tell such a byte from a token's place.
 */
#include "codecs/autolog/templating.h"

#include <array>
#include <cstring>

namespace autolog_codec {

namespace {

enum : unsigned char { kSpace = 1, kDigit = 2 };

constexpr std::array<unsigned char, 256> make_classes() {
  std::array<unsigned char, 256> t{};
  for (int c = 0x09; c <= 0x0D; ++c) t[c] = kSpace;
  for (int c = 0x1C; c <= 0x1F; ++c) t[c] = kSpace;
  t[0x20] = t[0x85] = t[0xA0] = kSpace;
  for (int c = '0'; c <= '9'; ++c) t[c] = kDigit;
  t[0xB2] = t[0xB3] = t[0xB9] = kDigit;
  return t;
}

constexpr std::array<unsigned char, 256> kClass = make_classes();

// Serves both token types. Template "a ? b ?", with ? for MARK, and the single token 1 give "a 1 b
// ". Only the template is searched for marks, so a MARK inside a token is plain data.
template <typename Vars>
Bytes fill_impl(BytesView tmpl, const Vars& vars) {
  Bytes out;
  size_t start = 0;
  size_t vi = 0;
  while (true) {
    size_t mark = tmpl.find(MARK, start);
    if (mark == BytesView::npos) {
      out.append(tmpl.substr(start));
      return out;
    }
    out.append(tmpl.substr(start, mark - start));
    if (vi == vars.size()) return out;  // first unfilled mark: stop here
    out.append(vars[vi++]);
    start = mark + 1;
  }
}

}  // namespace

bool is_log_space(unsigned char c) { return kClass[c] == kSpace; }
bool is_log_digit(unsigned char c) { return kClass[c] == kDigit; }

// "ok in 12ms" gives "ok in " plus a MARK, and the token "12ms". An empty line gives an empty
// template and no tokens.
void templatize_into(BytesView line, Bytes& tmpl, std::vector<BytesView>& vars) {
  tmpl.clear();
  vars.clear();
  const size_t n = line.size();
  size_t i = 0;
  while (i < n) {
    const size_t start = i;
    if (kClass[static_cast<unsigned char>(line[i])] == kSpace) {
      while (i < n && kClass[static_cast<unsigned char>(line[i])] == kSpace) ++i;
      tmpl.append(line.data() + start, i - start);
      continue;
    }
    bool digit = false;
    while (i < n) {
      // The cast keeps bytes from 0x80 up from becoming negative indexes.
      unsigned char k = kClass[static_cast<unsigned char>(line[i])];
      if (k == kSpace) break;
      digit |= (k == kDigit);
      ++i;
    }
    if (digit) {
      tmpl.push_back(MARK);
      // A view, so the line must outlive vars.
      vars.push_back(line.substr(start, i - start));
    } else {
      tmpl.append(line.data() + start, i - start);
    }
  }
}

std::pair<Bytes, std::vector<Bytes>> templatize(BytesView line) {
  Bytes tmpl;
  std::vector<BytesView> views;
  templatize_into(line, tmpl, views);
  return {std::move(tmpl), std::vector<Bytes>(views.begin(), views.end())};
}

Bytes fill(BytesView tmpl, const std::vector<Bytes>& vars) { return fill_impl(tmpl, vars); }
Bytes fill(BytesView tmpl, const std::vector<BytesView>& vars) { return fill_impl(tmpl, vars); }

}  // namespace autolog_codec
