/*
 * Turns a Range header into an inclusive byte interval, and that into the status, span and
 * Content-Range text of an answer. Parsing splits the value into two ends, clips the last one to
 * the entity and reports trouble by throwing. The answering function calls the parser and maps
 * what it throws to 416 or 400.
 */
#include "services/http/byte_range.h"

#include <limits>
#include <string>

#include "core/text.h"
#include "core/utf8.h"

namespace kz9_http {

namespace {

using Wide = __int128;

// A header value read as latin-1 text, then as an int() literal, clamped to
// the signed 64-bit range: every comparison the range rules make against an
// entity length keeps its outcome under that clamp.
Wide read_number(std::string_view text) {
  std::string utf8 = base::latin1_to_utf8(text);
  return base::parse_int_clamped(utf8, std::numeric_limits<int64_t>::min(),
                                 std::numeric_limits<int64_t>::max());
}

}  // namespace

std::optional<ByteRange> parse_byte_range(std::optional<std::string_view> rng, uint64_t total) {
  if (!rng || rng->empty()) return std::nullopt;
  constexpr std::string_view kPrefix = "bytes=";
  if (rng->substr(0, kPrefix.size()) != kPrefix) return std::nullopt;
  std::string_view spec = rng->substr(kPrefix.size());
  // Only the first dash splits, so a later one is left as a sign: "5--3" gives "5" and "-3".
  size_t dash = spec.find('-');
  std::string_view a = dash == std::string_view::npos ? spec : spec.substr(0, dash);
  std::string_view b = dash == std::string_view::npos ? std::string_view() : spec.substr(dash + 1);
  // Signed and wide, so an empty entity makes size - 1 equal to -1 instead of wrapping.
  const Wide size = static_cast<Wide>(total);
  Wide start, end;
  if (a.empty()) {
    Wide n = read_number(b);
    if (n <= 0) throw base::ValueError("suffix length must be positive");
    // For 1000 bytes, n = 100 starts at 900 and n = 5000 at 0.
    start = size - n < 0 ? 0 : size - n;
    end = size - 1;
  } else {
    start = read_number(a);
    end = b.empty() ? size - 1 : read_number(b);
  }
  if (size - 1 < end) end = size - 1;
  // With total 0 the end is at most -1, so every start fails here and the casts below see no
  // negative value.
  if (start < 0 || start > end || start >= size) throw RangeNotSatisfiable();
  return ByteRange{static_cast<uint64_t>(start), static_cast<uint64_t>(end)};
}

RangeAnswer answer_range(std::optional<std::string_view> rng, uint64_t total) {
  RangeAnswer a;
  try {
    std::optional<ByteRange> r = parse_byte_range(rng, total);
    if (!r) return a;
    a.status = 206;
    a.span = *r;
    a.content_range =
        "bytes " + std::to_string(r->first) + "-" + std::to_string(r->last) + "/" + std::to_string(total);
  } catch (const RangeNotSatisfiable&) {
    a.status = 416;
    a.content_range = "bytes */" + std::to_string(total);
  } catch (const base::ValueError&) {
    a.status = 400;
  }
  return a;
}

}  // namespace kz9_http
