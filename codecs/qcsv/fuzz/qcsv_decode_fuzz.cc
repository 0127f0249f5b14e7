// Fuzz target: arbitrary stream sets through the qcolumnar decoder, query
// and block decompressor. The input is cut at each "\xff\xfe" into the
// bodies of meta, verbatim, cr, index, bloom and blocks, in this order,
// and, when one more piece follows, ends.
// Every outcome must be a result or one of the system's errors.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "codecs/qcsv/queryable_columnar.h"
#include "core/errors.h"
#include "query/block_codec.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  const char* names[] = {"meta", "verbatim", "cr", "index", "bloom", "blocks"};
  kz9::StreamSet streams;
  for (const char* name : names) {
    size_t cut = in.find("\xff\xfe");
    streams.set(name, std::string(in.substr(0, cut)));
    in = cut == std::string_view::npos ? std::string_view() : in.substr(cut + 2);
  }
  if (!in.empty()) streams.set("ends", std::string(in));
  qcsv_codec::QueryableColumnar codec;
  try {
    codec.decode(streams);
  } catch (const base::Error&) {
  }
  try {
    codec.query(streams, {{0, kz9::Predicate::range(1, 5)}, {1, kz9::Predicate::eq("x")}});
  } catch (const base::Error&) {
  }
  try {
    kz9_query::_block_decompress(streams.at("blocks"));
  } catch (const base::Error&) {
  }
  return 0;
}
