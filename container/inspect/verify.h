// verify: proves that a domain codec rebuilds a file exactly, writing
// nothing. kz9 verify prints the result as one summary line on standard
// output:
//   "[<domain>] <file name>: original=<n>  kz9=<packed + 5>  LOSSLESS=True"
// (kz9 counts MAGIC and the codec id, not the integrity trailer). On a
// mismatch it adds "  first diff @ <i>: <b'...'> vs <b'...'>" for the first
// differing byte (30 bytes either side) when one exists within the shorter
// length, and ends with status 2.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "container/proof_gate.h"
#include "core/bytes.h"

namespace kz9 {

struct VerifyResult {
  uint64_t original = 0;                  // bytes the codec encoded
  uint64_t kz9 = 0;                       // packed streams plus MAGIC and the codec id
  bool lossless = false;                  // the decode rebuilt exactly those bytes
  std::optional<std::string> first_diff;  // the first-diff line of a mismatch, when there is one
};

// Runs the round trip. Codec, container and file errors pass unchanged.
VerifyResult verify(const std::string& domain, const std::string& input_path,
                    const std::optional<std::string>& template_csv = std::nullopt, int preset = 9,
                    std::optional<int64_t> max_lines = std::nullopt, const std::string& delimiter = ",",
                    bool quote_aware = false);

// The same with the codecs built by `factory` (tests).
VerifyResult verify_with(const CodecFactory& factory, const std::string& domain, const std::string& input_path,
                         const std::optional<std::string>& template_csv, int preset,
                         std::optional<int64_t> max_lines, const std::string& delimiter, bool quote_aware);

}  // namespace kz9
