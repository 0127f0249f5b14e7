// bench: the size of a KZ-9 container of one file against what the
// general-purpose compressors make of the same bytes, as one table ranked
// by size. The codec's round trip is proven first; nothing is written.
//
//   === KZ-9 bench: <domain> / <file> (<n lines | full>) ===
//   original: <n> bytes   |   KZ-9 lossless verified: True
//   method                              size    ratio   vs KZ-9
//   --------------------------------------------------------------
//   KZ-9 (structure-aware)            45,678    4.57%        --
//   gzip -9                          123,456   12.35%     2.70x
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/bytes.h"

namespace kz9 {

// One ranked line of the table.
struct BenchRow {
  std::string label;  // "KZ-9 (structure-aware)", "gzip -9", ...
  uint64_t size;      // bytes
};

// The comparison compressors, each over the whole input at once; library
// failures raise base::Error kinds (LZMAError, ZstdError, ValueError).
base::Bytes gzip9(base::BytesView data);     // one gzip member, deflate level 9, window 32 KiB, memory level 8
base::Bytes bzip2_9(base::BytesView data);   // 900 kB blocks, default work factor
base::Bytes xz_tool(base::BytesView data, int preset);  // xz container, CRC64, as the xz tool writes it single-threaded
base::Bytes zstd19(base::BytesView data);    // one frame, content size, no checksum
base::Bytes brotli11(base::BytesView data);  // quality 11, 22-bit window, generic mode

// The comparison rows in list order (gzip, bzip2, xz, zstd, brotli).
std::vector<BenchRow> comparison_rows(base::BytesView data);

// The KZ-9 row first, then `others`, stably sorted by size.
std::vector<BenchRow> rank_rows(uint64_t kz9_size, const std::vector<BenchRow>& others);

// The whole report text (every line ends in "\n"); `n` is the input size.
std::string bench_report(const std::string& domain, const std::string& input_path,
                         std::optional<int64_t> max_lines, uint64_t n, const std::vector<BenchRow>& ranked);

// Encodes, proves the round trip (otherwise AssertionError "KZ-9 not
// lossless -- aborting bench", before any output), runs every compressor,
// and returns the report (kz9 bench prints it). Other errors pass unchanged.
std::string bench(const std::string& domain, const std::string& input_path,
                  const std::optional<std::string>& template_csv = std::nullopt, int preset = 9,
                  std::optional<int64_t> max_lines = std::nullopt, const std::string& delimiter = ",",
                  bool quote_aware = false);

}  // namespace kz9
