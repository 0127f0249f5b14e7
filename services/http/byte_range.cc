#include "services/http/byte_range.h"

#include <limits>
#include <string>

namespace kz9_http {

namespace {

using Wide = __int128;
constexpr Wide kMin = std::numeric_limits<int64_t>::min();
constexpr Wide kMax = std::numeric_limits<int64_t>::max();

// White space around a number, as a Latin-1 text strip sees it.
bool is_space(unsigned char c) {
  return c == ' ' || (c >= '\t' && c <= '\r') || (c >= 0x1c && c <= 0x1f) || c == 0x85 || c == 0xa0;
}

// A base-10 integer with the integer-literal text rules (surrounding white
// space, one sign, single "_" between digits, any length), clamped to the
// signed 64-bit range: every comparison the range rules make against an
// entity length keeps its outcome under that clamp.
// TODO(move): the integer reader with these rules belongs in core/text;
// switch to it once it is there.
Wide read_number(std::string_view text) {
  auto bad = [&]() -> base::ValueError {
    return base::ValueError("invalid literal for int() with base 10: '" + std::string(text) + "'");
  };
  std::string_view s = text;
  while (!s.empty() && is_space(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && is_space(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  bool negative = false;
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) throw bad();
  Wide v = 0;
  bool prev_digit = false;
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '_') {
      if (!prev_digit || i + 1 == s.size()) throw bad();
      prev_digit = false;
      continue;
    }
    if (c < '0' || c > '9') throw bad();
    prev_digit = true;
    if (v <= kMax) v = v * 10 + (c - '0');  // past the bound it only has to stay past it
  }
  if (negative) v = -v;
  return v < kMin ? kMin : v > kMax ? kMax : v;
}

}  // namespace

std::optional<ByteRange> parse_byte_range(std::optional<std::string_view> rng, uint64_t total) {
  if (!rng || rng->empty()) return std::nullopt;
  constexpr std::string_view kPrefix = "bytes=";
  if (rng->substr(0, kPrefix.size()) != kPrefix) return std::nullopt;
  std::string_view spec = rng->substr(kPrefix.size());
  size_t dash = spec.find('-');
  std::string_view a = dash == std::string_view::npos ? spec : spec.substr(0, dash);
  std::string_view b = dash == std::string_view::npos ? std::string_view() : spec.substr(dash + 1);
  const Wide size = static_cast<Wide>(total);
  Wide start, end;
  if (a.empty()) {
    Wide n = read_number(b);
    if (n <= 0) throw base::ValueError("suffix length must be positive");
    start = size - n < 0 ? 0 : size - n;
    end = size - 1;
  } else {
    start = read_number(a);
    end = b.empty() ? size - 1 : read_number(b);
  }
  if (size - 1 < end) end = size - 1;
  if (start < 0 || start > end || start >= size) throw RangeNotSatisfiable();
  return ByteRange{static_cast<uint64_t>(start), static_cast<uint64_t>(end)};
}

}  // namespace kz9_http
