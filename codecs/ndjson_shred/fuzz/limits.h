// Limits of the fuzz runs: decoders stop at a small output ceiling and the
// xz decoder at a modest memory limit, so a hostile length or dictionary
// size is refused instead of exhausting the fuzzer's memory.
#pragma once

#include "core/entropy.h"

namespace ndjson_shred_fuzz {

inline void set_fuzz_limits() {
  base::set_backend_decode_ceiling(uint64_t{64} << 20);
  base::set_xz_decoder_memlimit(uint64_t{256} << 20);
}

}  // namespace ndjson_shred_fuzz
