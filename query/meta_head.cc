#include "query/meta_head.h"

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

}  // namespace kz9_query
