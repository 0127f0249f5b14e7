// Stand-alone framing of the twelve SSH streams into one blob, for the
// benchmark program: the stream-set frame of core/stream_frame.h with
// ASCII names, in STREAM_NAMES order, bodies from the buffer xz encoder.
#pragma once

#include <cstdint>
#include <utility>

#include "core/bytes.h"
#include "core/ordered_map.h"
#include "core/stream_frame.h"
#include "core/stream_set.h"

namespace sshlog_codec {

// Stream name -> (raw length, compressed length), in stream order.
using SizeMap = base::FrameSizes;

// Frames the twelve SSH streams of `streams` (other names are ignored).
// Raises KeyError for the first missing stream, LZMAError for a preset
// the xz encoder refuses.
std::pair<base::Bytes, SizeMap> serialize(const base::StreamSet& streams, int preset = 9);

// Reads a blob back into a stream set, in blob order (a repeated name
// keeps its first position and the later bytes). Raises ValueError
// "truncated varint" / "varint too long", UnicodeDecodeError for a
// non-ASCII name, LZMAError for a body that is not a complete xz or
// lzma-alone stream.
base::StreamSet deserialize(base::BytesView blob);

}  // namespace sshlog_codec
