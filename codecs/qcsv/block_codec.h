// The block codec of the queryable stream sets: the entropy module's
// self-describing blocks, one at a time or many on a pool.
//
// Block framing (every block of every queryable stream set):
//   00                       stored: the payload is the rest of the block
//   01 varint(len) lzma2     raw LZMA2 stream (no container); dictionary
//                            size = max(4 KiB, next power of two >= len),
//                            capped at the preset's dictionary size
//   02 varint(len) zstd      one zstd frame
// `len` is the payload length; the decoders check it.
#pragma once

#include <string>
#include <vector>

#include "codecs/qcsv/block_pool.h"
#include "core/bytes.h"
#include "core/entropy.h"

namespace qcsv_codec {

using base::Bytes;
using base::BytesView;

// Block framing method bytes and the payload bound (the entropy module's
// table).
using kz9_core::BLOCK_STORED;
using kz9_core::BLOCK_LZMA2;
using kz9_core::BLOCK_ZSTD;
using kz9_core::MAX_BLOCK_PAYLOAD;

// Self-describing blocks (framing above): the entropy module's codec.
using kz9_core::_block_compress;
using kz9_core::_block_decompress;

// Blocks of every payload, in payload order, each byte-identical to
// _block_compress of that payload; uses the pool's workers when given.
std::vector<Bytes> _compress_many(const std::vector<Bytes>& payloads, int preset, BlockPool* pool,
                                  const std::string& backend);

}  // namespace qcsv_codec
