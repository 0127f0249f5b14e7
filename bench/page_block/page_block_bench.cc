// page_block_bench ARCHIVE [ROUNDS]: decodes every block of the archive
// through the native page decoder (system libzstd) and prints one JSON
// line: payload bytes, best seconds of the rounds and MB/s. run.sh runs the
// WebAssembly module over the same archive (wasm_bench.mjs).
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "apps/page_block/kz9_block.h"
#include "core/program.h"

int main(int argc, char** argv) {
  if (auto status = base::answer_usage(argc, argv, 1, "usage: page_block_bench ARCHIVE [ROUNDS]\n")) return *status;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 5;
  const int32_t h = kz9q_open(argv[1]);
  if (h <= 0) {
    std::fprintf(stderr, "page_block_bench: the decoder does not open %s\n", argv[1]);
    return 1;
  }
  double best = 1e30;
  long long bytes = 0;
  for (int r = 0; r < rounds; ++r) {
    bytes = 0;
    const auto t0 = std::chrono::steady_clock::now();
    for (int32_t g = 0; g < kz9q_nrowgroups(h); ++g) {
      const int32_t n = kz9q_rows_in_group(h, g);
      std::vector<int32_t> offsets(static_cast<size_t>(n) + 1);
      for (int32_t c = 0; c < kz9q_ncols(h); ++c) {
        int32_t need = 0;
        int32_t got = kz9q_decode_text(h, g, c, offsets.data(), n + 1, nullptr, 0, &need);
        if (got == -2) {
          std::vector<uint8_t> text(static_cast<size_t>(need) + 1);
          got = kz9q_decode_text(h, g, c, offsets.data(), n + 1, text.data(), need, &need);
          bytes += need;
        }
        if (got < 0) {
          std::fprintf(stderr, "page_block_bench: block (%d, %d) fails\n", g, c);
          return 1;
        }
      }
    }
    const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    if (s < best) best = s;
  }
  std::printf("{\"bytes\": %lld, \"seconds\": %.6f, \"mb_per_s\": %.1f}\n", bytes, best, bytes / best / 1e6);
  return 0;
}
