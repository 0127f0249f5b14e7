// The codec's benchmark: encodes an NDJSON file, frames the stream set,
// decodes the frame again with a fresh codec object, compares byte for
// byte and sets the framed size against plain xz at the same preset.
#pragma once

#include <cstdint>
#include <optional>
#include <ostream>
#include <string>

namespace ndjson_shred_codec {

struct BenchResult {
  bool lossless = false;
  uint64_t packed_size = 0;  // bytes of the framed stream set
  uint64_t plain_size = 0;   // bytes of plain xz of the scope
};

// Runs the benchmark on the file's first `max_lines` lines (all when absent)
// and writes the report to `out` (standard output when null). All work is
// done before the first line is written; errors pass to the caller.
BenchResult run(const std::string& input_path, int64_t preset = 9, std::optional<uint64_t> max_lines = std::nullopt,
                std::ostream* out = nullptr);

// The program: [input] [preset] [line limit, 0 for none]. Returns the exit
// status: 0 when the round trip was exact, 1 when it was not or on an
// error (printed to `err` as "error: ..."), including a preset or limit
// that is not an integer and a negative limit.
int bench_main(int argc, const char* const* argv, std::ostream& out, std::ostream& err);

}  // namespace ndjson_shred_codec
