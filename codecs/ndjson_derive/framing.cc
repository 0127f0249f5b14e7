/*
 * Binds the shared stream-set frame and xz helpers to this codec's choices: latin-1 names and
 * streamed bodies. serialize and deserialize must agree on the name encoding.
 */
#include "codecs/ndjson_derive/framing.h"

#include "core/fields/component.h"
#include "core/entropy.h"

namespace ndjson_derive_codec {

using base::Bytes;
using base::BytesView;

Bytes xz_compress(BytesView data, uint32_t preset) {
  // The cap keeps the cast to int from turning negative; 1000 is still beyond xz's levels 0 to 9.
  return base::xz_compress_streamed(data, static_cast<int>(std::min<uint32_t>(preset, 1000)));
}

Bytes xz_decompress(BytesView data) { return base::decompress_streams(data, UINT64_MAX - 1); }

std::pair<Bytes, SizeMap> serialize(const base::StreamSet& streams, uint32_t preset) {
  return base::frame_stream_set(streams, {base::NameEncoding::latin1, base::BodyForm::streamed},
                                    static_cast<int>(std::min<uint32_t>(preset, 1000)));
}

base::StreamSet deserialize(BytesView blob) {
  return base::unframe_stream_set(blob, base::NameEncoding::latin1);
}

}  // namespace ndjson_derive_codec
