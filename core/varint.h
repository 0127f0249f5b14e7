// Varint writers and readers and vocabularies: the byte encodings every
// structured stream rests on.
//
//   unsigned varint  LEB128: 7 bits a byte, low group first, 0x80 on every
//                    byte but the last; 1 to 10 bytes for 64-bit values.
//   signed varint    zigzag (0,-1,1,-2 -> 0,1,2,3), then unsigned varint.
//   vocabulary       varint count, then each entry's UTF-8 bytes + 0x00.
#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/bytes.h"

namespace base {

using base::Bytes;
using base::BytesView;

// A value read back from a varint: up to 2^70 - 1, so it is wider than 64
// bits. Compare against bounds in this type; never narrow it first.
using Varint = unsigned __int128;

Bytes encode_varint(uint64_t value);
void append_varint(Bytes& out, uint64_t value);  // same bytes, appended
Bytes encode_signed_varint(int64_t value);
void append_signed_varint(Bytes& out, int64_t value);
uint64_t zigzag(int64_t n);

// The reader of every varint longer than one byte (decode_varint's slow
// path): same result and errors as decode_varint.
std::pair<Varint, size_t> decode_long_varint(BytesView buf, size_t pos);

// Reads the unsigned varint at `pos`: returns (value, next position).
// Accepts 1 to 10 bytes, redundant groups included; the value may reach
// 2^70 - 1. Raises ValueError "truncated varint" when a byte is needed at
// or past the end, "varint too long" when the tenth byte continues.
// Decoders read most of their varints here, so the one-byte case, the
// commonest, is read in line.
inline std::pair<Varint, size_t> decode_varint(BytesView buf, size_t pos) {
  if (pos < buf.size()) {
    const auto b = static_cast<unsigned char>(buf[pos]);
    if (b < 0x80) return {b, pos + 1};
  }
  return decode_long_varint(buf, pos);
}

// Raises ValueError(`what`): the refusal of decode_varint_bounded.
[[noreturn]] void throw_varint_over_limit(const char* what);

// Convenience for callers that need a 64-bit count or length: the varint
// at `pos`, refused with ValueError(`what`) when it exceeds `limit`.
inline uint64_t decode_varint_bounded(BytesView buf, size_t& pos, uint64_t limit, const char* what) {
  auto [v, next] = decode_varint(buf, pos);
  if (v > limit) throw_varint_over_limit(what);
  pos = next;
  return static_cast<uint64_t>(v);
}

// A zigzag-decoded value: the unsigned reader yields up to 2^70 - 1, so
// the signed result spans about +-2^69; keep it wide, never narrow first.
using SignedVarint = __int128;

// Reads a zigzag signed varint at `pos`: (value, next position). Errors
// are those of decode_varint.
inline std::pair<SignedVarint, size_t> decode_signed_varint(BytesView buf, size_t pos) {
  auto [v, next] = decode_varint(buf, pos);
  SignedVarint value = (v & 1) ? -static_cast<SignedVarint>((v + 1) >> 1) : static_cast<SignedVarint>(v >> 1);
  return {value, next};
}

// Frequency-ranked vocabulary: items seen at least `min_count` times, most
// frequent first, ties in first-seen order. Returns (item -> id, list).
std::pair<std::unordered_map<std::string, uint64_t>, std::vector<std::string>> build_vocab(
    const std::vector<std::string>& items, uint64_t min_count = 1);

// Count, then each entry's bytes followed by 0x00. Raises ValueError when
// an entry is not valid UTF-8.
Bytes encode_vocab(const std::vector<std::string>& vocab_list);

// Reads the vocabulary that starts at offset 0 of `buf`: entries in id
// order (strict UTF-8; UnicodeDecodeError otherwise). An entry without its
// terminating 0x00 raises ValueError.
std::vector<std::string> decode_vocab(BytesView buf);

}  // namespace base
