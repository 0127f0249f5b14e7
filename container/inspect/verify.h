// verify: proves that a domain codec rebuilds a file exactly, writing
// nothing. Prints one summary line on standard output:
//   "[<domain>] <file name>: original=<n>  kz9=<packed + 5>  LOSSLESS=True"
// (kz9 counts MAGIC and the codec id, not the integrity trailer). On a
// mismatch it adds "  first diff @ <i>: <b'...'> vs <b'...'>" for the first
// differing byte (30 bytes either side) when one exists within the shorter
// length, and ends the program with status 2 (base::ExitRequest).
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "container/proof_gate.h"
#include "core/bytes.h"

namespace kz9 {

// Returns true; a mismatch never returns. Codec, container and file errors
// pass unchanged (the summary line is then not printed).
bool verify(const std::string& domain, const std::string& input_path,
            const std::optional<std::string>& template_csv = std::nullopt, int preset = 9,
            std::optional<int64_t> max_lines = std::nullopt, const std::string& delimiter = ",",
            bool quote_aware = false);

// The same with the codecs built by `factory` (tests).
bool verify_with(const CodecFactory& factory, const std::string& domain, const std::string& input_path,
                 const std::optional<std::string>& template_csv, int preset, std::optional<int64_t> max_lines,
                 const std::string& delimiter, bool quote_aware);

}  // namespace kz9
