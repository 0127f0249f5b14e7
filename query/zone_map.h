// Zone maps: the value range of one block of cells.
#pragma once

#include <cstdint>
#include <vector>

#include "codecs/qcsv/type_codes.h"
#include "core/bytes.h"

namespace qcsv_codec {

using base::Bytes;
using base::BytesView;

// Appends the zone map of one block's cells to `buf`: two zigzag varints
// (smallest, largest) for T_INT, two little-endian binary64 numbers for
// T_DEC, nothing otherwise. REQUIRES: every cell passes the column type's
// grammar. A block with no cells gets the empty range (max, min):
// INT64_MAX, INT64_MIN or +inf, -inf, which no range admits.
void _encode_zonemap(uint8_t type, const std::vector<BytesView>& cells, Bytes& buf);

}  // namespace qcsv_codec
