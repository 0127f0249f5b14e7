// libFuzzer target: the page decoder's open and every export on arbitrary
// bytes. Besides staying inside memory, it checks the contract the page
// relies on: the open test passes only what opens; a text decode gives the
// group's row count and offsets that rise within the text it wrote; an
// integer decode gives the same count.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "apps/page_block/kz9_block.h"

namespace {

void check(bool ok) {
  if (!ok) abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const bool passes = kz9_block::open_test(data, size) == nullptr;
  const int32_t h = kz9q_open_memory(data, size);
  check(!passes || h > 0);
  if (h <= 0) return 0;
  const int32_t ncols = kz9q_ncols(h), nrg = kz9q_nrowgroups(h);
  check(ncols >= 0 && nrg >= 0);
  for (int32_t g = 0; g < nrg && g < 64; ++g) {
    const int32_t n = kz9q_rows_in_group(h, g);
    check(n >= 0);
    if (n > (1 << 20)) continue;
    for (int32_t c = 0; c < ncols && c < 64; ++c) {
      const int32_t type = kz9q_coltype(h, c);
      check(type >= 0 && type <= 2);
      std::vector<int32_t> offsets(static_cast<size_t>(n) + 1);
      int32_t need = -1;
      int32_t r = kz9q_decode_text(h, g, c, offsets.data(), n + 1, nullptr, 0, &need);
      std::vector<uint8_t> text;
      if (r == -2) {
        check(need > 0);
        if (need > (1 << 26)) continue;
        text.resize(static_cast<size_t>(need));
        r = kz9q_decode_text(h, g, c, offsets.data(), n + 1, text.data(), need, &need);
        check(r != -2);
      }
      if (r >= 0) {
        check(r == n);
        check(offsets[0] == 0);
        for (int32_t i = 0; i < r; ++i) check(offsets[i] <= offsets[i + 1]);
        check(static_cast<size_t>(offsets[r]) == text.size());
      }
      int64_t lo = 0, hi = 0;
      check(kz9q_zonemap_int(h, g, c, &lo, &hi) == (type == 1 ? 1 : 0));
      if (type == 1) {
        std::vector<int64_t> values(static_cast<size_t>(n) + 1);
        const int32_t k = kz9q_decode_int(h, g, c, values.data(), n);
        check(k < 0 || k == n);
      }
    }
  }
  kz9q_close(h);
  return 0;
}
