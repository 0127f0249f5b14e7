// kz9remote's closing line, as the readers' benchmarks read it.
#pragma once

#include <algorithm>
#include <cstdint>
#include <regex>
#include <string>

#include "core/errors.h"

namespace kz9_bench {

// "... N matched; fetched B B over G range-GETs": what a remote query
// answered and what it says it fetched.
struct TrafficLine {
  int64_t matched = -1;
  uint64_t bytes = 0, gets = 0;
};

// The traffic line in kz9remote's standard output `out`.
inline TrafficLine traffic_line(const std::string& out) {
  static const std::regex summary("\\.\\.\\. ([0-9]+) matched; fetched ([0-9,]+) B over ([0-9]+) range-GETs");
  std::smatch m;
  if (!std::regex_search(out, m, summary)) throw base::OSError("no traffic line in: " + out);
  auto number = [](std::string s) {
    s.erase(std::remove(s.begin(), s.end(), ','), s.end());
    return std::stoull(s);
  };
  return {static_cast<int64_t>(number(m[1])), number(m[2]), number(m[3])};
}

}  // namespace kz9_bench
