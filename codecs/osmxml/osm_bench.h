// The benchmark of the row-major OSM codec: encode, frame, read back,
// decode, compare byte for byte and report sizes and timings.
#pragma once

#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>

#include "core/bytes.h"

namespace osmxml_codec {

// Runs the round trip on `input_path` and prints the report to `out`.
// Returns (lossless, framed size). Errors of any step propagate before
// anything is printed.
std::pair<bool, size_t> run(const std::string& input_path, int preset = 9,
                            std::optional<int64_t> max_lines = std::nullopt,
                            std::optional<int64_t> pbf_size = std::nullopt, std::ostream* out = nullptr);

// Benchmark report pieces shared by both OSM codecs.
// The text after the last "/" of a path.
std::string final_component(std::string_view path);
// "x.x%" line of the size comparison with a PBF baseline.
std::string pbf_comparison(size_t blob, int64_t pbf, std::string_view ours);
// Writes the "PBF baseline:" size line and the comparison line.
void write_pbf_baseline(std::ostream& out, size_t blob, int64_t pbf, std::string_view ours);
// Offset of the first byte at which `a` and `b` differ within their common
// length; absent when one is a prefix of the other.
std::optional<size_t> first_difference(std::string_view a, std::string_view b);
// Bytes literal of `b` from 40 bytes before offset `i` to 40 bytes after
// it (clipped to `b`), to show a difference at `i`.
std::string diff_window(std::string_view b, size_t i);

// Runs a benchmark program's main: reads the four positional arguments
// (input path, preset, line limit with 0 for none, PBF size), calls `run`
// and returns the exit status: 0 when lossless, 1 when not, 2 on a bad
// argument or an error (reported on standard error).
using RunFn = std::pair<bool, size_t> (*)(const std::string&, int, std::optional<int64_t>, std::optional<int64_t>,
                                          std::ostream*);
int bench_main(int argc, char** argv, RunFn run_fn);

}  // namespace osmxml_codec
