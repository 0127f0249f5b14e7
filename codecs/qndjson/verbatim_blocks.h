// Verbatim lines in blocks: when a file's lines are mostly verbatim (they
// outnumber the rows), the qjson writer stores them in groups of their own
// inside "blocks", after the column blocks, instead of one "verbatim"
// stream. Each line is cut into literal segments and values (value_spans.h);
// a group is then one skeleton block and one block per value name:
//
//   skeleton  the group's lines joined by "\n", each line's segments joined
//             by 00 (in a segment, 01 is written 01 01 and 00 as 01 00)
//   column j  the values of the j-th distinct name of the group (in order of
//             first use) joined by "\n"; a value's name is the key that ends
//             the segment before it (value_spans.h KEY_RE), or empty. From
//             the kMaxNames-th distinct name on, values share the last
//             column.
//
// Every block is a self-describing block (core/entropy.h), so a column of
// numbers or codes gets its typed form. The layout sits in "meta" after the
// type bytes, behind a flags byte (bit 0, kVerbatimInBlocks, says that the
// layout follows; bit 1, kCheckedBlocks, that every block of the archive
// carries a checksum):
//
//   flags varint(ngroups), per group: varint(lines), varint(k columns),
//      k + 1 varint block lengths (skeleton first)
//
// An archive whose flags byte lacks bit 0 (or that has no flags byte, as
// those written before blocks were flagged) keeps its verbatim lines in
// "verbatim".
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/bytes.h"
#include "query/block_pool.h"

namespace qndjson_codec {

using base::Bytes;
using base::BytesView;

// Bits of the flags byte in "meta" after the type bytes (older archives
// have either no such byte or the byte 01).
inline constexpr uint8_t kVerbatimInBlocks = 1;  // the verbatim lines' layout follows
inline constexpr uint8_t kCheckedBlocks = 2;     // every block carries a checksum

struct VerbatimBlocks {
  Bytes meta_tail;  // the layout bytes, from the flags byte (kVerbatimInBlocks) on
  Bytes blocks;     // the groups' blocks back to back
};

// The verbatim lines `verbatim` (joined by "\n", `nlines` of them, at least
// one) as groups of blocks; `verbatim` is released on the way. `pool` may
// be null (blocks are then compressed on this thread); the bytes are the
// same either way.
VerbatimBlocks encode_verbatim_blocks(Bytes&& verbatim, uint64_t nlines, int preset, const std::string& backend,
                                      kz9_query::BlockPool* pool);

// The verbatim lines of the layout `tail` (what follows the type bytes in
// "meta") and the blocks region `blocks` (what follows the column blocks),
// one group at a time, so a reader holds one group's lines, not all of
// them. The errors, and the order in which they are met, are those of
// decode_verbatim_blocks.
class VerbatimGroups {
 public:
  // Reads the flags byte and the group count; an empty `tail` has no
  // groups. A flags byte without kVerbatimInBlocks, or with a bit of no
  // meaning, is damage. With kCheckedBlocks a block framed by an unchecked
  // method is damage too. REQUIRES: `tail` and `blocks` outlive the object.
  VerbatimGroups(BytesView tail, BytesView blocks, uint64_t expect_lines);
  // The next group's lines joined by "\n" into `out`; false (and `out`
  // empty) when every group has been read. After the last group the layout
  // must have been used up exactly: every byte, line and block.
  bool next(Bytes& out);

 private:
  void close() const;

  BytesView tail_, blocks_;
  uint64_t lines_left_;     // lines the groups not yet read may hold
  uint64_t ngroups_ = 0;
  uint64_t next_group_ = 0;
  bool checked_ = false;    // every block carries a checksum
  size_t p_ = 0;            // next layout byte
  size_t off_ = 0;          // next block byte
};

// The same groups of blocks built one line at a time, so a writer that
// reads its input again need not hold the verbatim lines: lines added in
// order give the bytes of encode_verbatim_blocks on those lines joined.
class VerbatimBlockWriter {
 public:
  // `pool` may be null; `backend` must outlive the object.
  VerbatimBlockWriter(int preset, const std::string& backend, kz9_query::BlockPool* pool);
  ~VerbatimBlockWriter();
  VerbatimBlockWriter(const VerbatimBlockWriter&) = delete;
  VerbatimBlockWriter& operator=(const VerbatimBlockWriter&) = delete;
  // Adds the next line; a full group is compressed at once.
  void add(BytesView line);
  // The blocks and the layout. REQUIRES: at least one line added; called
  // once.
  VerbatimBlocks finish();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The verbatim lines joined by "\n", from the layout `tail` (what follows
// the type bytes in "meta") and the blocks region `blocks` (what follows
// the column blocks). Returns false when `tail` is empty (the old layout:
// the lines are in "verbatim"). Raises ValueError "qjson: damaged verbatim
// blocks" for a layout or a group that does not fit, and the block
// decoder's error for a damaged block.
bool decode_verbatim_blocks(BytesView tail, BytesView blocks, uint64_t expect_lines, Bytes& out);

}  // namespace qndjson_codec
