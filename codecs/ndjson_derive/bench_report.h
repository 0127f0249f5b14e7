// The size report of the NDJSON codecs' benchmark programs: banner, scope
// size, the codec's counts line, the per-stream table sorted by compressed
// size, the framed and plain-xz sizes, the winner and the round-trip
// verdict, with the first difference and both lengths on a mismatch.
#pragma once

#include <cstdint>
#include <optional>
#include <ostream>
#include <string>

#include "core/bytes.h"
#include "core/stream_frame.h"

namespace ndjson_derive_codec {

// What differs between the codecs' reports.
struct ReportStyle {
  std::string codec;    // banner name, e.g. "ndjson_derive_codec (shred+derive)"
  std::string version;  // format label on the size lines, e.g. "v3"
};

struct ReportFigures {
  std::string input_path;             // its last component goes in the banner
  std::optional<int64_t> max_lines;   // the line limit; absent or 0: "full file"
  std::string counts;                 // the counts line, without newline
  base::FrameSizes sizes;         // per stream: (raw, compressed) lengths
  uint64_t framed_size = 0;           // bytes of the framed stream set
  uint64_t lzma_size = 0;             // bytes of plain xz of the scope
  int64_t preset = 9;
};

// Writes the report; the verdict is `original` == `decoded`. An empty
// scope shows 0.00 for both percentages.
void write_bench_report(std::ostream& os, const ReportStyle& style, const ReportFigures& f,
                        base::BytesView original, base::BytesView decoded);

}  // namespace ndjson_derive_codec
