/*
 * Binds the general stream-set framing to the settings the OSM benchmarks use, and supplies their
 * scope label and clock. serialize passes a fixed name list to frame_streams, and deserialize
 * reads the resulting blob back.
 */
#include "codecs/osmxml/osm_frame.h"

#include <chrono>
#include <cstdint>

#include "core/text.h"

namespace osmxml_codec {

namespace {

// The name encoding must stay the same as the one deserialize passes, or the two directions
// disagree.
constexpr base::FrameFormat kFormat{base::NameEncoding::ascii, base::BodyForm::buffer};

}  // namespace

std::pair<base::Bytes, SizeMap> frame_streams(const base::StreamSet& streams, const std::vector<std::string>& names,
                                              int preset) {
  return base::frame_stream_set(streams, kFormat, preset, &names);
}

std::pair<base::Bytes, SizeMap> serialize(const base::StreamSet& streams, int preset) {
  static const std::vector<std::string> kNames = {"meta",  "opcodes", "tag_keys",  "roles",
                                                  "nodes", "ways",    "relations", "verbatim"};
  return frame_streams(streams, kNames, preset);
}

base::StreamSet deserialize(base::BytesView blob) {
  return base::unframe_stream_set(blob, base::NameEncoding::ascii);
}

std::string scope_label(std::optional<int64_t> max_lines) {
  if (!max_lines || *max_lines == 0) return "full file";
  return "first " + base::group(*max_lines) + " lines";
}

// Only differences between two readings are useful as timings; a system clock adjustment in
// between shifts them.
double wall_clock() {
  using namespace std::chrono;
  return duration<double>(system_clock::now().time_since_epoch()).count();
}

}  // namespace osmxml_codec
