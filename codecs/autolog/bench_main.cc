// autolog_codec_bench INPUT [PRESET [MAX_LINES]]
// Encodes INPUT with the generic log codec, proves the round trip through
// the stand-alone frame, and prints sizes against plain xz. Exit status: 0
// when the round trip is lossless, 1 when it is not, 2 on bad arguments or
// a failed run.
#include <cstdint>
#include <iostream>
#include <optional>
#include <string>

#include "codecs/autolog/bench_frame.h"
#include "core/errors.h"
#include "core/program.h"

namespace {

// A whole decimal integer, or nothing.
std::optional<uint64_t> parse_decimal(const std::string& s) {
  if (s.empty() || s.size() > 19) return std::nullopt;
  uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<uint64_t>(c - '0');
  }
  return v;
}

}  // namespace

int main(int argc, char** argv) {
  const char* usage = "usage: autolog_codec_bench INPUT [PRESET [MAX_LINES]]\n";
  if (auto status = base::answer_usage(argc, argv, 0, usage)) return *status;
  if (argc < 2) {
    std::cerr << "error: missing input path\n";
    return 2;
  }
  uint32_t preset = 9;
  std::optional<uint64_t> max_lines;
  if (argc > 2) {
    auto p = parse_decimal(argv[2]);
    if (!p) {
      std::cerr << "error: preset is not a decimal integer: " << argv[2] << "\n";
      return 2;
    }
    preset = *p > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<uint32_t>(*p);
  }
  if (argc > 3) {
    auto n = parse_decimal(argv[3]);
    if (!n) {
      std::cerr << "error: line limit is not a decimal integer: " << argv[3] << "\n";
      return 2;
    }
    if (*n != 0) max_lines = n;
  }
  try {
    autolog_codec::RunResult r = autolog_codec::run(argv[1], preset, max_lines);
    return r.lossless ? 0 : 1;
  } catch (const base::Error& e) {
    std::cerr << "error: " << e.display() << "\n";
    return 2;
  }
}
