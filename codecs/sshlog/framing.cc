#include "codecs/sshlog/framing.h"

#include <string>
#include <vector>

#include "codecs/sshlog/lossless_ssh.h"

namespace sshlog_codec {

std::pair<base::Bytes, SizeMap> serialize(const base::StreamSet& streams, int preset) {
  static const std::vector<std::string> kOrder(STREAM_NAMES.begin(), STREAM_NAMES.end());
  return kz9_core::frame_stream_set(streams, {kz9_core::NameEncoding::ascii, kz9_core::BodyForm::buffer}, preset,
                                    &kOrder);
}

base::StreamSet deserialize(base::BytesView blob) {
  return kz9_core::unframe_stream_set(blob, kz9_core::NameEncoding::ascii);
}

}  // namespace sshlog_codec
