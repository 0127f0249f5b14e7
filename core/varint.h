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

namespace kz9_core {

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

// Reads the unsigned varint at `pos`: returns (value, next position).
// Accepts 1 to 10 bytes, redundant groups included; the value may reach
// 2^70 - 1. Raises ValueError "truncated varint" when a byte is needed at
// or past the end, "varint too long" when the tenth byte continues.
std::pair<Varint, size_t> decode_varint(BytesView buf, size_t pos);

// Convenience for callers that need a 64-bit count or length: the varint
// at `pos`, refused with ValueError(`what`) when it exceeds `limit`.
uint64_t decode_varint_bounded(BytesView buf, size_t& pos, uint64_t limit, const char* what);

// A zigzag-decoded value: the unsigned reader yields up to 2^70 - 1, so
// the signed result spans about +-2^69; keep it wide, never narrow first.
using SignedVarint = __int128;

// Reads a zigzag signed varint at `pos`: (value, next position). Errors
// are those of decode_varint.
std::pair<SignedVarint, size_t> decode_signed_varint(BytesView buf, size_t pos);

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

}  // namespace kz9_core
