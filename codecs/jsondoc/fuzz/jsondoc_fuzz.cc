// libFuzzer target: any bytes encode and decode back exactly, and any bytes
// read as a stream set decode or fail with an Error, never crash.
#include <cstdint>
#include <cstdlib>

#include "codecs/jsondoc/jsondoc.h"
#include "core/errors.h"

namespace {

const char* const kStreams[] = {"meta", "struct", "keys", "columns", "strings", "nfmt", "nval", "nlit", "ws"};

// Splits `in` at every "\xff\xfe" into the streams, in the order above.
base::StreamSet as_streams(base::BytesView in) {
  base::StreamSet ss;
  size_t i = 0;
  for (const char* name : kStreams) {
    size_t cut = in.find("\xff\xfe");
    ss.set(name, base::Bytes(in.substr(0, cut)));
    if (cut == base::BytesView::npos) break;
    in.remove_prefix(cut + 2);
    ++i;
  }
  return ss;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const base::BytesView in(reinterpret_cast<const char*>(data), size);
  auto r = jsondoc_codec::encode_document(in);
  if (jsondoc_codec::decode_document(r.streams) != in) std::abort();
  try {
    jsondoc_codec::decode_document(as_streams(in));
  } catch (const base::Error&) {
  }
  return 0;
}
