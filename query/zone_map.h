// Zone maps: the value range of one block of cells, written into the
// "index" stream beside each block's length and read back for skipping.
#pragma once

#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include "core/bytes.h"
#include "query/type_codes.h"

namespace kz9 {

// A zone-map bound: absent (text column), an integer (integer column) or a
// binary64 number (decimal column).
using ZoneValue = std::variant<std::monostate, int64_t, double>;

}  // namespace kz9

namespace kz9_query {

using base::Bytes;
using base::BytesView;

// Appends the zone map of one block's cells to `buf`: two zigzag varints
// (smallest, largest) for T_INT, two little-endian binary64 numbers for
// T_DEC, nothing otherwise. REQUIRES: every cell passes the column type's
// grammar. A block with no cells gets the empty range (max, min):
// INT64_MAX, INT64_MIN or +inf, -inf, which no range admits.
void _encode_zonemap(uint8_t type, const std::vector<BytesView>& cells, Bytes& buf);

// Reads at index[p] the zone map _encode_zonemap wrote for a column of
// `type` into zmin/zmax and moves p past it (a text column has none: both
// stay as they are). Raises ValueError "<label> index: zone map out of
// range" for an integer beyond 64 bits and "<label> index: decimal zone map
// truncated", and passes varint errors on.
void _decode_zonemap(uint8_t type, BytesView index, size_t& p, kz9::ZoneValue& zmin, kz9::ZoneValue& zmax,
                     const std::string& label);

}  // namespace kz9_query
