// The block codec of the queryable stream sets: the entropy module's
// self-describing blocks, one at a time or many on a pool.
//
// Block framing: see core/entropy.h (every block carries a checksum of its
// payload that the decoder checks).
#pragma once

#include <string>
#include <vector>

#include "core/bytes.h"
#include "core/entropy.h"
#include "query/block_pool.h"
#include "query/queryable_codec.h"

namespace kz9_query {

using base::Bytes;
using base::BytesView;

// Block framing method bytes and the payload bound (the entropy module's
// table).
using base::BLOCK_STORED;
using base::BLOCK_LZMA2;
using base::BLOCK_ZSTD;
using base::MAX_BLOCK_PAYLOAD;

// Self-describing blocks (framing above): the entropy module's codec.
using base::_block_compress;
using base::_block_decompress;

// The payload of block (`group`, `column`), checked. Raises KZ9Error
// "corrupt block (row group G, column C): <reason>" for a block that is
// damaged or fails its checksum. With `checked` (the archive says every
// block carries a checksum) a block framed by an unchecked method is such
// damage too ("an unchecked block in an archive of checked blocks"): a
// method byte changed to one of those would take the checksum for data.
Bytes _block_payload(BytesView block, uint64_t group, uint64_t column, bool checked);

// Raises KZ9Error "corrupt block (row group G, column C): row group holds
// the wrong number of rows (N cells; the meta says M)" unless block
// (`group`, `column`), of `cells` cells, holds exactly the rows of its row
// group by the meta record `m`: groups of `m.rg` rows over its stored rows
// (a table's header row among them), the last group the rest. Every
// reader that decodes a row group's block checks the first it reads of the
// group so, and compares the others with that one (cell_count_mismatch):
// what a reader answers is then what the blocks hold, whatever the meta
// record says.
void check_group_rows(const kz9::MetaRecord& m, uint64_t group, uint64_t column, uint64_t cells);

// Raises KZ9Error "corrupt block (row group G, column C): inconsistent cell
// counts within a row group (N cells; column C0 has N0)" for block (G, C),
// of `cells` cells, that disagrees with block (G, C0) of `other_cells`, the
// group's block checked against the meta record.
[[noreturn]] void cell_count_mismatch(uint64_t group, uint64_t column, uint64_t cells, uint64_t other_column,
                                      uint64_t other_cells);

// Blocks of every payload, in payload order, each byte-identical to
// _block_compress of that payload; uses the pool's workers when given.
std::vector<Bytes> _compress_many(const std::vector<Bytes>& payloads, int preset, BlockPool* pool,
                                  const std::string& backend);

}  // namespace kz9_query
