// The output buffer of a decoder: room reserved once for the whole decoded
// text, sized from what the streams hold and never past the decode ceiling,
// with its pages backed by huge pages where the kernel offers them (a
// fresh buffer of many megabytes otherwise costs one page fault per 4 KiB
// as it fills).
#pragma once

#include <cstdint>

#include "core/bytes.h"

namespace kz9_core {

// Reserves room for `guess` bytes in `out` (which may already hold bytes),
// at most backend_decode_ceiling() in all. The guess is a hint from bytes
// actually present, never a declared length alone: writing past it still
// works, the buffer grows as usual.
void reserve_decoded(base::Bytes& out, uint64_t guess);

// As reserve_decoded, then sets the size to `size` (which must be at most
// the ceiling: callers check first); the new bytes are zero.
void resize_decoded(base::Bytes& out, uint64_t size);

// Asks for huge pages on the whole 2 MiB pages inside `size` bytes at
// `data` (a no-op below a few MiB, and where the kernel has none).
void advise_huge_pages(void* data, uint64_t size);

}  // namespace kz9_core
