// libFuzzer target: any bytes encode and decode back exactly, and any bytes
// read as a stream set decode or fail with an Error, never crash.
#include <algorithm>
#include <cstdint>
#include <cstdlib>

#include "codecs/embed/lossless_embed.h"
#include "core/errors.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const base::BytesView in(reinterpret_cast<const char*>(data), size);
  auto r = embed_codec::encode_array(in);
  if (embed_codec::decode_array(r.streams) != in) std::abort();
  embed_codec::incompressible_planes(r.streams);
  // The same bytes as the planes of a stream set with a fuzzed meta.
  base::StreamSet ss;
  ss.set("meta", base::Bytes(in.substr(0, 4)));
  ss.set("header", "");
  ss.set("tail", "");
  const size_t plane = size > 12 ? (size - 12) / 8 : 0;
  for (size_t b = 0; b < 8; ++b) ss.set("p" + std::to_string(b), base::Bytes(in.substr(std::min(size, 4 + b), plane)));
  try {
    embed_codec::decode_array(ss);
  } catch (const base::Error&) {
  }
  return 0;
}
