// kz9_block: the block decoder of the searchable page. It opens a queryable
// container ("qcolumnar" codec id 7 or "qjson" codec id 8) whose streams
// are zstd-compressed or stored and whose column blocks are zstd or stored
// blocks, and hands the page one column of one row group at a time.
//
// The same source builds natively (this header; the page builder's open
// test and the tests) and to wasm32-wasi (kz9_block.wasm, loaded in the
// page by kz9_block.js). It throws nothing and never aborts on bad input:
// every export answers a failure with its documented value.
//
// What open accepts (layouts in docs/container.md and docs/qcolumnar.md):
//   4B 5A 39 04 (or the unchecked 02), codec id 7 or 8, one packed
//   stream set holding "meta", "index" and a stored "blocks" stream, its
//   count, record heads, meta and index checked against their CRC-32s in
//   the checked form ("corrupt stream directory", "corrupt stream");
//   every stream zstd (backend 01)
//   or stored (02); the set ends exactly at the end of the file or right
//   before the integrity trailer; the stream directory keeps the in-memory
//   reader's limits (count at most the file's size, names valid UTF-8 and
//   inside the file, bodies inside the file, a repeated name keeps its
//   last body); meta and index consistent (row groups = ceil(stored rows /
//   rows per group), index entries inside "blocks"); every block framed
//   as zstd (5A, or the older unchecked 02) or stored (53, or 00). An xz
//   stream or an LZMA2 block is refused: the page carries no xz decoder.
//
// Rows: the header row of a qcolumnar table (meta flag bit 0) is never a
// value; a row group's values are its data rows in stored order, and
// total rows counts the data rows.
#pragma once

#include <cstddef>
#include <cstdint>

extern "C" {

// Opens the file at `path` (the page's in-memory file system in the
// module; the file system natively). Returns a handle > 0, or 0 when the
// file is not an archive this decoder reads. The handle lives until
// kz9q_close.
int32_t kz9q_open(const char* path);
// Opens `size` bytes at `data` without copying them: the caller keeps
// them unchanged while the handle is open. 0 on failure.
int32_t kz9q_open_memory(const uint8_t* data, size_t size);
// Releases a handle (unknown handles are ignored).
void kz9q_close(int32_t handle);

// Column count, row-group count, data rows (capped at INT32_MAX); -1 for an
// unknown handle.
int32_t kz9q_ncols(int32_t handle);
int32_t kz9q_nrowgroups(int32_t handle);
int32_t kz9q_total_rows(int32_t handle);
// Lines of the table that are no stored row (the lines the table keeps
// verbatim, which this decoder does not hand out), capped at INT32_MAX; -1
// for an unknown handle.
int32_t kz9q_unstored_lines(int32_t handle);
// 0 text, 1 integer, 2 decimal (any other stored code reads as text); -1
// for an unknown handle or column.
int32_t kz9q_coltype(int32_t handle, int32_t column);
// Data rows of row group `group`; -1 for an unknown handle or group.
int32_t kz9q_rows_in_group(int32_t handle, int32_t group);

// The cells of (group, column) as text: returns the value count n and
// stores n + 1 offsets (relative to `text`) and the values' bytes; -2 when
// `text_cap` is too small, with the bytes needed stored at `need`; -1 on
// any other failure (bad arguments, `offsets_cap` below n + 1, a damaged
// block). Writes only inside the given capacities.
int32_t kz9q_decode_text(int32_t handle, int32_t group, int32_t column, int32_t* offsets, int32_t offsets_cap,
                         uint8_t* text, int32_t text_cap, int32_t* need);
// The cells of an integer column as signed 64-bit values in row order:
// returns their count, or -1 (not an integer column, `cap` too small, a
// damaged block or a cell that is not a canonical integer).
int32_t kz9q_decode_int(int32_t handle, int32_t group, int32_t column, int64_t* values, int32_t cap);
// 1 and the zone map's bounds when (group, column) is an integer column's
// block, else 0. A group without data cells has min > max.
int32_t kz9q_zonemap_int(int32_t handle, int32_t group, int32_t column, int64_t* min, int64_t* max);

}  // extern "C"

namespace kz9_block {

// The page builder's open test: nullptr when `size` bytes at `data` are an
// archive the page decoder opens and end in an integrity trailer; else the
// reason, a fixed text ("not a qcolumnar or qjson container", "stream
// compressed with xz", "block not compressed with zstd", ...).
const char* open_test(const uint8_t* data, size_t size);

}  // namespace kz9_block
