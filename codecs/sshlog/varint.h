// The shared varint reader (the writer is kz9_core::encode_varint).
#pragma once

#include <utility>

#include "core/varint.h"

namespace sshlog_codec {

using kz9_core::Varint;

// Reads the unsigned varint at `pos`: returns (value, next position).
// Accepts 1 to 10 bytes, redundant groups included; the value may reach
// 2^70 - 1. Raises ValueError "truncated varint" when a byte is needed at
// or past the end, "varint too long" when the tenth byte continues.
std::pair<Varint, size_t> decode_varint(base::BytesView buf, size_t pos);

// Convenience for callers that need a 64-bit count or length: the varint
// at `pos`, refused with ValueError(`what`) when it exceeds `limit`.
uint64_t decode_varint_bounded(base::BytesView buf, size_t& pos, uint64_t limit, const char* what);

}  // namespace sshlog_codec
