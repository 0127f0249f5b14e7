// Fuzz target: any bytes as a table, in both quote modes and with two
// delimiters, must decode to themselves.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "codecs/csv/columnar_delimited.h"
#include "core/lines.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  base::SplitLines sl = base::split_lines(text);
  for (const char* delim : {",", ";"}) {
    for (bool quoted : {false, true}) {
      csv_codec::ColumnarDelimited enc(delim, quoted), dec;
      if (dec.decode(enc.encode_lines(sl.lines, sl.trailing_nl).streams) != text) std::abort();
    }
  }
  return 0;
}
