// Stand-alone framing of the twelve SSH streams into one blob, for the
// benchmark program (no container holds it):
//
//   varint 12, then per stream in STREAM_NAMES order:
//   varint name length, name (ASCII), varint body length, body (one xz
//   stream of the stream's bytes at the chosen preset, CRC64 check).
//
// The reader trusts its input (no size bound): it is meant for blobs made
// by serialize() in the same process.
#pragma once

#include <cstdint>
#include <utility>

#include "core/bytes.h"
#include "core/ordered_map.h"
#include "core/stream_set.h"

namespace sshlog_codec {

// Stream name -> (raw length, compressed length), in stream order.
using SizeMap = base::OrderedMap<std::pair<uint64_t, uint64_t>>;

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
