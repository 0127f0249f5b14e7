// The head of "meta" that both queryable codecs write.
#pragma once

#include <cstdint>
#include <vector>

#include "core/bytes.h"

namespace kz9_query {

using base::Bytes;
using base::BytesView;

// Appends the head of "meta" that both queryable codecs write: varints of
// the line count, one trailing-newline byte (0 or 1), varints of the column
// count, row-group size, structured-line count and row-group count, then
// one type code byte per column.
void _append_meta_head(Bytes& meta, uint64_t nlines, bool trailing, uint64_t ncols, uint64_t rg, uint64_t n_struct,
                       uint64_t nrg, const std::vector<uint8_t>& coltypes);

}  // namespace kz9_query
