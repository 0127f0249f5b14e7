// ndjson_shred_codec [input] [xz preset] [line limit]: encodes the input
// with the path-shredding codec, frames and decodes it again, and reports
// sizes against plain xz. Exits 1 when the round trip is not byte-exact.
#include <iostream>

#include "codecs/ndjson_shred/bench.h"

int main(int argc, char** argv) { return ndjson_shred_codec::bench_main(argc, argv, std::cout, std::cerr); }
