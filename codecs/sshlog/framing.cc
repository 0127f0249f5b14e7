/*
 * Hands the shared stream-set framing a fixed stream order for writing, and uses the same ASCII
 * name encoding in both directions so that a written blob reads back.
 */
#include "codecs/sshlog/framing.h"

#include <string>
#include <vector>

#include "codecs/sshlog/lossless_ssh.h"

namespace sshlog_codec {

std::pair<base::Bytes, SizeMap> serialize(const base::StreamSet& streams, int preset) {
  static const std::vector<std::string> kOrder(STREAM_NAMES.begin(), STREAM_NAMES.end());
  return base::frame_stream_set(streams, {base::NameEncoding::ascii, base::BodyForm::buffer}, preset,
                                    &kOrder);
}

base::StreamSet deserialize(base::BytesView blob) {
  return base::unframe_stream_set(blob, base::NameEncoding::ascii);
}

}  // namespace sshlog_codec
