// The head of "meta" that both queryable codecs write, and the check of its
// row-group count that both make on reading it.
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

// Refuses a head whose row-group count is not that of the `rows` its row
// groups hold cut into groups of `rg`: ceil(rows / rg), and 0 for none.
// ValueError "<codec> meta: row group count N does not match M rows in
// groups of R".
void _check_row_groups(const char* codec, uint64_t nrg, uint64_t rows, uint64_t rg);

}  // namespace kz9_query
