// The SSH benchmark: encode a log with LosslessSSH, frame the streams with
// serialize(), read them back, decode, compare with the input, and report
// sizes against xz of the whole file at the same preset.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <string>

namespace sshlog_codec {

struct BenchResult {
  bool lossless = false;  // decoded bytes equal the input
  uint64_t blob_size = 0;  // serialize() blob length
  uint64_t lzma_size = 0;  // the whole input as one xz stream
};

// Runs the benchmark and prints the report to `out` (nothing is printed
// when a step fails; the error propagates). An empty input prints the
// report without percentages.
BenchResult run(const std::string& input_path, const std::string& template_csv, int preset, std::ostream& out);

// Prints the report's difference lines for decoded bytes that differ from
// the original: the first differing byte with 40-byte windows (when one
// exists within the shorter length), then both lengths.
void print_mismatch(const std::string& original, const std::string& decoded, std::ostream& out);

}  // namespace sshlog_codec
