/*
 * Classifies a file from its two ends without decoding it: the magic decides first, then the id
 * byte selects the codec's name and row.
 */
#include "container/inspect/info.h"

#include "container/constants.h"
#include "container/inspect/file_ends.h"
#include "container/registry.h"

namespace kz9 {

FileSummary summarize_file(const std::string& path) {
  const FileEnds ends = read_file_ends(path);
  FileSummary s;
  s.size = ends.size;
  s.digest = ends.digest.has_value();
  const uint64_t core_size = ends.size - (ends.digest ? INTEG_LEN : 0);
  // With a 3-byte core this leaves 3 bytes, so no trailer byte passes for magic or id.
  const base::BytesView head = base::BytesView(ends.head).substr(0, core_size);
  const base::BytesView magic = head.substr(0, 4);
  if (!is_magic(magic)) {
    s.media = is_media_head(ends.head);
    return s;
  }
  s.container = true;
  s.streaming = is_framed_magic(magic);
  // The cast makes byte 0xff 255, distinct from -1 for no id.
  s.codec_id = head.size() > 4 ? static_cast<uint8_t>(head[4]) : -1;
  auto it = ID_DOMAIN.find(s.codec_id);
  s.bundle = !s.streaming && s.codec_id == BUNDLE_ID;
  s.codec = it != ID_DOMAIN.end() ? it->second : s.bundle ? "bundle" : "id" + std::to_string(s.codec_id);
  const CodecRow* row = find_codec(s.codec_id);
  s.queryable = row && row->queryable;
  return s;
}

}  // namespace kz9
