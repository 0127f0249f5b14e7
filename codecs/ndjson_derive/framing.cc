#include "codecs/ndjson_derive/framing.h"

#include "core/component.h"
#include "core/entropy.h"

namespace ndjson_derive_codec {

using base::Bytes;
using base::BytesView;

Bytes xz_compress(BytesView data, uint32_t preset) {
  return kz9_core::xz_compress_streamed(data, static_cast<int>(std::min<uint32_t>(preset, 1000)));
}

Bytes xz_decompress(BytesView data) { return kz9_core::decompress_streams(data, UINT64_MAX - 1); }

std::pair<Bytes, SizeMap> serialize(const base::StreamSet& streams, uint32_t preset) {
  return kz9_core::frame_stream_set(streams, {kz9_core::NameEncoding::latin1, kz9_core::BodyForm::streamed},
                                    static_cast<int>(std::min<uint32_t>(preset, 1000)));
}

base::StreamSet deserialize(BytesView blob) {
  return kz9_core::unframe_stream_set(blob, kz9_core::NameEncoding::latin1);
}

}  // namespace ndjson_derive_codec
