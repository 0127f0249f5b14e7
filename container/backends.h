// Entropy backends: every compressed payload in a container is made by
// _backend_compress and restored by _backend_decompress. A payload is the
// bare output of its method (no header of ours); the backend id byte beside
// it names the method. Decoding is bounded by backend_decode_ceiling().
//
//   id 2 (B_STORED)  the bytes unchanged
//   id 1 (B_ZSTD)    one Zstandard frame; level 3 for presets 0..9, the
//                    preset itself from 10 up
//   any other id     one xz stream (LZMA2 at the preset, CRC-64)
#pragma once

#include <cstdint>

#include "container/constants.h"
#include "core/bytes.h"

namespace kz9 {

using base::Bytes;
using base::BytesView;

// Compresses `data` with the backend at the preset. Library failures pass
// unchanged (LZMAError for an xz preset outside 0..9, ZstdError).
Bytes _backend_compress(BytesView data, int backend, int preset);

// Restores a payload. Refusals are KZ9Error:
//   "corrupt zstd stream", "zstd output exceeds decode ceiling",
//   "xz output exceeds decode ceiling",
//   "corrupt backend stream (LZMAError)" (also for an xz stream cut short
//   before its end; an lzma-alone stream of recorded size needs no end
//   marker), "corrupt backend stream (MemoryError)".
// Bytes after the first xz stream or zstd frame are ignored. An empty
// payload decodes to empty bytes for the xz and stored backends.
Bytes _backend_decompress(BytesView data, int backend);

// The decode ceiling in force (default _MAX_BACKEND_OUT). A payload that
// decodes to exactly the ceiling is accepted; one byte more is refused.
uint64_t backend_decode_ceiling();
// Lowers (or restores) the ceiling for tests and the fuzz build.
void set_backend_decode_ceiling(uint64_t ceiling);

// Memory limit handed to the xz decoder (default: none). The fuzz build
// lowers it so a hostile dictionary size cannot reserve gigabytes; a
// payload over the limit is "corrupt backend stream (MemoryError)".
void set_xz_decoder_memlimit(uint64_t bytes);

}  // namespace kz9
