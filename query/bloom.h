// Bloom filters of text blocks: one filter per block of a text column, over
// every cell and the unquoted form of every quoted cell, so that a text
// equality skips the blocks that certainly hold no matching cell.
//
// Filter layout: a bit array of max(64, 10 * distinct forms) bits rounded
// up to whole bytes (bit b is bit b % 8 of byte b / 8); a form sets 7 bits
// h1 + i * h2 (mod the bit count), i = 0..6, where h1 and h2 are the low
// and high halves (the high half with its lowest bit set) of the 64-bit
// FNV-1a hash of the form's bytes.
#pragma once

#include <vector>

#include "core/bytes.h"

namespace kz9_query {

// The filter of one block's cells.
base::Bytes make_bloom(const std::vector<base::BytesView>& cells);

// False when the block whose filter is `filter` certainly holds no cell
// whose text or unquoted text is `value`; true when it may. An empty
// filter (none written) may hold anything.
bool bloom_may_contain(base::BytesView filter, base::BytesView value);

}  // namespace kz9_query
