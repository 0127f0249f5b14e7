// Column type codes of the queryable column stores: one byte per column
// in "meta".
#pragma once

#include <cstdint>

namespace kz9_query {

// Column type codes, one byte per column in "meta".
inline constexpr uint8_t T_TEXT = 0;
inline constexpr uint8_t T_INT = 1;
inline constexpr uint8_t T_DEC = 2;

}  // namespace kz9_query
