#include "container/fuzz/fuzz_entries.h"

#include <cstdio>
#include <cstdlib>

#include "codecs/autolog/autolog_codec.h"
#include "codecs/vcf/lossless_vcf.h"
#include "container/backends.h"
#include "container/decompress.h"
#include "container/pack.h"
#include "core/errors.h"

namespace kz9_fuzz {

void configure_limits() {
  kz9::set_backend_decode_ceiling(uint64_t{64} << 20);
  kz9::set_xz_decoder_memlimit(uint64_t{256} << 20);
  // Line codecs can expand a few template bytes into much output; keep
  // their ceilings as low as the backends' so a fuzz run stays in memory.
  autolog_codec::set_decode_ceiling(uint64_t{64} << 20);
  vcf_codec::set_decode_ceiling(uint64_t{64} << 20);
}

void decompress_one(base::BytesView data) {
  try {
    (void)kz9::decompress_bytes(data);
  } catch (const base::Error&) {
    // KZ9Error for a malformed container, varint and UTF-8 value errors,
    // and whatever error kind a codec's decode raises: all clean refusals.
  }
}

void unpack_one(base::BytesView data) {
  try {
    (void)kz9::unpack(data);
  } catch (const base::ValueError&) {
    // KZ9Error, the varint reader's errors, a name that is not UTF-8.
  } catch (const base::Error& e) {
    std::fprintf(stderr, "unpack raised %s: %s\n", e.kind(), e.what());
    std::abort();
  }
}

}  // namespace kz9_fuzz
