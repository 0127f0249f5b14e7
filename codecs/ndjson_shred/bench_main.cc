// ndjson_shred_codec [input] [xz preset] [line limit]: encodes the input
// with the path-shredding codec, frames and decodes it again, and reports
// sizes against plain xz. Exits 1 when the round trip is not byte-exact.
#include <iostream>

#include "codecs/ndjson_shred/bench.h"
#include "core/program.h"

int main(int argc, char** argv) {
  const char* usage = "usage: ndjson_shred_codec [INPUT] [XZ_PRESET] [LINE_LIMIT]\n";
  if (auto status = base::answer_usage(argc, argv, 0, usage)) return *status;
  return ndjson_shred_codec::bench_main(argc, argv, std::cout, std::cerr);
}
