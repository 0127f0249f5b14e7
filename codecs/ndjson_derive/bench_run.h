// The module's benchmark: encodes an NDJSON file, frames the stream set,
// decodes it again with a fresh codec object, compares byte for byte and
// sets the framed size against plain xz at the same preset.
#pragma once

#include <cstdint>
#include <optional>
#include <ostream>
#include <string>

namespace ndjson_derive_codec {

struct BenchResult {
  bool lossless = false;
  uint64_t framed_size = 0;  // bytes of the framed stream set
  uint64_t lzma_size = 0;    // bytes of the plain xz baseline
};

// Runs the benchmark and writes the report to `out`. All work is done
// before the first line is written; errors pass to the caller. `preset`
// goes to the xz library as given (LZMAError when it is refused).
BenchResult run(const std::string& input_path, int64_t preset = 9, std::optional<int64_t> max_lines = std::nullopt,
                std::ostream* out = nullptr);

}  // namespace ndjson_derive_codec
