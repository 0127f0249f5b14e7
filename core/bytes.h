// The project's one byte-string type. std::string holds any bytes
// (including NUL); BytesView borrows them.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace base {

using Bytes = std::string;
using BytesView = std::string_view;

inline uint8_t byte_at(BytesView b, size_t i) { return static_cast<uint8_t>(b[i]); }

}  // namespace base
