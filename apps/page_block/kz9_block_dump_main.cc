// kz9_block_dump ARCHIVE: everything the page decoder gives for one
// archive, as one JSON line (cells in hexadecimal, 64-bit values as
// decimal texts), so the WebAssembly build can be compared with the
// native one. {"open": false} when the decoder refuses the file.
#include <cinttypes>
#include <cstdio>
#include <string>
#include <vector>

#include "apps/page_block/kz9_block.h"
#include "core/program.h"
#include "core/text.h"

// Opens one archive through the C exports and builds the whole JSON line in memory before printing
// it: the counts and column types first, then the cells of each column, group by group, with
// integer values and zone bounds added for columns of type 1. A refused file still exits with 0,
// because the refusal is itself a result to compare.
int main(int argc, char** argv) {
  const char* usage = "usage: kz9_block_dump ARCHIVE\n";
  if (auto status = base::answer_usage(argc, argv, 1, usage)) return *status;
  if (argc != 2) {
    std::fputs(usage, stderr);
    return 2;
  }
  const int32_t h = kz9q_open(argv[1]);
  if (h <= 0) {
    std::printf("{\"open\": false}\n");
    return 0;
  }
  const int32_t ncols = kz9q_ncols(h), nrg = kz9q_nrowgroups(h);
  std::string out = "{\"open\": true, \"ncols\": " + std::to_string(ncols) + ", \"nrg\": " + std::to_string(nrg) +
                    ", \"total\": " + std::to_string(kz9q_total_rows(h)) + ", \"types\": [";
  for (int32_t c = 0; c < ncols; ++c) out += (c ? ", " : "") + std::to_string(kz9q_coltype(h, c));
  out += "], \"groups\": [";
  for (int32_t g = 0; g < nrg; ++g) {
    const int32_t n = kz9q_rows_in_group(h, g);
    out += std::string(g ? ", " : "") + "{\"rows\": " + std::to_string(n) + ", \"columns\": [";
    for (int32_t c = 0; c < ncols; ++c) {
      // n values need n + 1 offsets. A row count of -1 is raised to 0 first, so the size cannot
      // wrap around.
      std::vector<int32_t> offsets(static_cast<size_t>(n > 0 ? n : 0) + 1);
      int32_t need = 0;
      // With no room for text, this call asks for the size: -2 means need now holds it. A column
      // of empty cells needs no bytes, so it succeeds here and skips the second call.
      int32_t r = kz9q_decode_text(h, g, c, offsets.data(), n + 1, nullptr, 0, &need);
      std::vector<uint8_t> text;
      if (r == -2) {
        text.resize(static_cast<size_t>(need) + 1);
        r = kz9q_decode_text(h, g, c, offsets.data(), n + 1, text.data(), need, &need);
      }
      out += std::string(c ? ", " : "") + "{\"text\": [";
      // After a failed decode r is -1 and the list stays empty, while the group's row count still
      // shows how many cells were expected.
      for (int32_t i = 0; i < r; ++i)
        out += std::string(i ? ", " : "") + "\"" +
               base::hex({reinterpret_cast<const char*>(text.data()) + offsets[i],
                         static_cast<size_t>(offsets[i + 1] - offsets[i])}) + "\"";
      out += "]";
      if (kz9q_coltype(h, c) == 1) {
        std::vector<int64_t> v(static_cast<size_t>(n > 0 ? n : 0) + 1);
        const int32_t k = kz9q_decode_int(h, g, c, v.data(), n);
        out += ", \"ints\": [";
        for (int32_t i = 0; i < k; ++i) out += std::string(i ? ", " : "") + "\"" + std::to_string(v[i]) + "\"";
        // Starting at 0 keeps the printed bounds defined even if the call answers 0 and stores
        // nothing.
        int64_t lo = 0, hi = 0;
        kz9q_zonemap_int(h, g, c, &lo, &hi);
        out += "], \"zone\": [\"" + std::to_string(lo) + "\", \"" + std::to_string(hi) + "\"]";
      }
      out += "}";
    }
    out += "]}";
  }
  out += "]}\n";
  std::fputs(out.c_str(), stdout);
  return 0;
}
