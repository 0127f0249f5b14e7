// Fuzz target: arbitrary stream sets through the columnar decoder. The
// input is cut at each "\xff\xfe" into the bodies of meta, verbatim, cr,
// layout, g0, g0.vocab, g0.scale, g0.exc, g1, g1.exc, in this order. Every
// outcome must be a result or one of the system's errors.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "codecs/csv/columnar_delimited.h"
#include "core/errors.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  const char* names[] = {"meta", "verbatim", "cr", "layout", "g0", "g0.vocab", "g0.scale", "g0.exc", "g1", "g1.exc"};
  kz9::StreamSet streams;
  for (const char* name : names) {
    size_t cut = in.find("\xff\xfe");
    streams.set(name, std::string(in.substr(0, cut)));
    in = cut == std::string_view::npos ? std::string_view() : in.substr(cut + 2);
  }
  csv_codec::ColumnarDelimited codec;
  try {
    codec.decode(streams);
  } catch (const base::Error&) {
  }
  return 0;
}
