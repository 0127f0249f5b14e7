// Varint writers and vocabularies: the byte encodings every structured
// stream rests on.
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

// Frequency-ranked vocabulary: items seen at least `min_count` times, most
// frequent first, ties in first-seen order. Returns (item -> id, list).
std::pair<std::unordered_map<std::string, uint64_t>, std::vector<std::string>> build_vocab(
    const std::vector<std::string>& items, uint64_t min_count = 1);

// Count, then each entry's bytes followed by 0x00. Raises ValueError when
// an entry is not valid UTF-8.
Bytes encode_vocab(const std::vector<std::string>& vocab_list);

}  // namespace kz9_core
