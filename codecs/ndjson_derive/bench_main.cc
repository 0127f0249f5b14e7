// ndjson_derive_bench [input] [xz preset] [line limit]: encodes the input
// with the json codec, frames and decodes it again, and reports sizes
// against plain xz. Exits 1 when the round trip is not byte-exact.
#include <iostream>

#include "codecs/ndjson_derive/bench_run.h"
#include "core/errors.h"
#include "core/program.h"
#include "core/text.h"

int main(int argc, char** argv) {
  const char* usage = "usage: ndjson_derive_bench [INPUT] [XZ_PRESET] [LINE_LIMIT]\n";
  if (auto status = base::answer_usage(argc, argv, 0, usage)) return *status;
  try {
    std::string input = argc > 1 ? argv[1] : "2024-01-01-12.json/2024-01-01-12.json";
    int64_t preset = argc > 2 ? base::parse_int(argv[2]) : 9;
    std::optional<int64_t> max_lines;
    if (argc > 3) {
      int64_t n = base::parse_int(argv[3]);
      if (n != 0) max_lines = n;
    }
    auto r = ndjson_derive_codec::run(input, preset, max_lines);
    return r.lossless ? 0 : 1;
  } catch (const base::Error& e) {
    std::cerr << "error: " << e.display() << "\n";
    return 1;
  }
}
