/*
 * Writes the fixed-order head of "meta" and checks a row-group count against the row count and
 * group size that should produce it.
 */
#include "query/meta_head.h"

#include <string>

#include "core/errors.h"
#include "core/varint.h"

namespace kz9_query {

void _append_meta_head(Bytes& meta, uint64_t nlines, bool trailing, uint64_t ncols, uint64_t rg, uint64_t n_struct,
                       uint64_t nrg, const std::vector<uint8_t>& coltypes) {
  base::append_varint(meta, nlines);
  meta += static_cast<char>(trailing ? 1 : 0);
  base::append_varint(meta, ncols);
  base::append_varint(meta, rg);
  base::append_varint(meta, n_struct);
  base::append_varint(meta, nrg);
  for (uint8_t t : coltypes) meta += static_cast<char>(t);
}

void _check_row_groups(const char* codec, uint64_t nrg, uint64_t rows, uint64_t rg) {
  // Zero rows are tested first because rows - 1 would wrap, and a zero rg before the division. 10
  // rows in groups of 4 need 9 / 4 + 1 = 3.
  const bool fits = rows == 0 ? nrg == 0 : rg != 0 && nrg == (rows - 1) / rg + 1;
  if (!fits)
    throw base::ValueError(std::string(codec) + " meta: row group count " + std::to_string(nrg) + " does not match " +
                           std::to_string(rows) + " rows in groups of " + std::to_string(rg));
}

}  // namespace kz9_query
