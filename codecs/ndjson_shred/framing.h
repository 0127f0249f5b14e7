// The codec's stand-alone compressed form, used by its benchmark: the
// stream-set frame of core/stream_frame.h with UTF-8 names and every
// stream compressed alone as one xz stream (CRC-64), as the streaming xz
// encoder writes it.
#pragma once

#include <cstdint>
#include <utility>

#include "core/bytes.h"
#include "core/stream_frame.h"
#include "core/stream_set.h"

namespace ndjson_shred_codec {

// Per stream name: (raw length, compressed body length), in stream order.
using SizeMap = base::FrameSizes;

// Frames `streams` in their order at the xz `preset` (LZMAError for a
// preset the xz library refuses), compressing streams on as many threads
// as the resource policy allows (KZ9_ENCODE_WORKERS=1: one).
std::pair<base::Bytes, SizeMap> serialize(const base::StreamSet& streams, int64_t preset = 9);

// Reads a framed stream set from offset 0: names in frame order, a repeated
// name keeping its first place and its later body, bytes after the last
// body ignored. Bodies may be xz or lzma-alone, several streams back to
// back, each decoded under the container's decode ceiling. Raises
// ValueError "truncated varint"/"varint too long", UnicodeDecodeError for
// a name that is not UTF-8, LZMAError for a bad body, KZ9Error when a body
// decodes past the ceiling.
base::StreamSet deserialize(base::BytesView blob);

// The plain-xz baseline: `data` as one xz stream at `preset`, in the body
// form of serialize.
base::Bytes xz_compress(base::BytesView data, int64_t preset);

}  // namespace ndjson_shred_codec
