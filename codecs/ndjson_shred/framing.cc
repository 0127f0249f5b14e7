#include "codecs/ndjson_shred/framing.h"

#include <algorithm>

#include "core/entropy.h"
#include "core/resources.h"

namespace ndjson_shred_codec {

namespace {

constexpr base::FrameFormat kFormat{base::NameEncoding::utf8, base::BodyForm::streamed};

// The preset as the entropy module takes it; values beyond int stay out of
// range there, so the xz library's refusal is what the caller sees.
int checked_preset(int64_t preset) { return static_cast<int>(std::clamp<int64_t>(preset, -1, 1000)); }

}  // namespace

std::pair<base::Bytes, SizeMap> serialize(const base::StreamSet& streams, int64_t preset) {
  // Streams compress on parallel workers under the resource policy; the
  // bytes are the same for any count.
  const int p = checked_preset(preset);
  const unsigned workers = base::encode_workers(streams.size(), base::encoder_memory(base::B_XZ, p));
  return base::frame_stream_set(streams, kFormat, p, nullptr, workers);
}

base::StreamSet deserialize(base::BytesView blob) {
  return base::unframe_stream_set(blob, kFormat.names, base::backend_decode_ceiling());
}

base::Bytes xz_compress(base::BytesView data, int64_t preset) {
  return base::xz_compress_streamed(data, checked_preset(preset));
}

}  // namespace ndjson_shred_codec
