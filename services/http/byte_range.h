// The system's one parser of HTTP Range request headers: a single range in
// the bytes unit, explicit (bytes=a-b), open-ended (bytes=a- or bytes=a)
// or a suffix (bytes=-n), turned into an inclusive interval of an entity
// of known length.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/errors.h"

namespace kz9_http {

// A well-formed range that lies outside the entity (HTTP 416). Not a
// ValueError, so a handler for malformed headers never catches it.
class RangeNotSatisfiable : public base::Error {
 public:
  RangeNotSatisfiable() : base::Error("") {}
  const char* kind() const noexcept override { return "RangeNotSatisfiable"; }
  static constexpr const char* kDoc = "The range is syntactically valid but lies outside the entity (HTTP 416).";
};

// Inclusive byte offsets: 0 <= first <= last <= total - 1.
struct ByteRange {
  uint64_t first;
  uint64_t last;
  uint64_t size() const { return last - first + 1; }
  bool operator==(const ByteRange&) const = default;
};

// The range `rng` asks for in an entity of `total` bytes; nullopt (serve
// the whole entity) for an absent or empty header or another unit than
// "bytes=" (case-sensitive). Numbers are base-10 integers of any length,
// with white space around them, one sign, leading zeros and single "_"
// between digits allowed. Raises base::ValueError for a malformed header
// ("suffix length must be positive" for a suffix of zero or less) and
// RangeNotSatisfiable for a range outside the entity.
std::optional<ByteRange> parse_byte_range(std::optional<std::string_view> rng, uint64_t total);

// How a GET or HEAD of an entity of `total` bytes answers its Range
// header, as every service that serves objects answers it.
struct RangeAnswer {
  int status = 200;           // 200 whole, 206 one range, 416 outside the entity, 400 malformed
  ByteRange span{0, 0};       // 206: the bytes sent
  std::string content_range;  // 206: "bytes a-b/total"; 416: "bytes */total"; else ""
};
RangeAnswer answer_range(std::optional<std::string_view> rng, uint64_t total);

}  // namespace kz9_http
