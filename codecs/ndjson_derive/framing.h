// Stand-alone framing of a stream set, used by the module's benchmark: the
// stream-set frame of core/stream_frame.h with latin-1 names and bodies
// from the streamed xz encoder.
#pragma once

#include <algorithm>
#include <cstdint>
#include <utility>

#include "core/bytes.h"
#include "core/ordered_map.h"
#include "core/stream_frame.h"
#include "core/stream_set.h"

namespace ndjson_derive_codec {

// Per stream name: (raw length, compressed body length), in stream order.
using SizeMap = base::FrameSizes;

// Frames `streams` at the xz `preset`. Names are UTF-8 text written as
// latin-1 (UnicodeEncodeError beyond U+00FF); LZMAError for a preset the
// xz library refuses.
std::pair<base::Bytes, SizeMap> serialize(const base::StreamSet& streams, uint32_t preset = 9);

// Reads a framed stream set from offset 0. A repeated name keeps its first
// position and the later body; bytes after the last entry are ignored;
// lengths reaching past the end take what remains. Raises ValueError
// "truncated varint"/"varint too long" and LZMAError for a bad body.
base::StreamSet deserialize(base::BytesView blob);

// One xz stream (CRC64) of `data` at `preset`; LZMAError when refused.
base::Bytes xz_compress(base::BytesView data, uint32_t preset);
// Decodes xz or lzma-alone data, stream after stream: the first stream must
// be complete; after a complete stream, bytes the decoder rejects are
// ignored, while a stream cut before its end marker is an error.
base::Bytes xz_decompress(base::BytesView data);

}  // namespace ndjson_derive_codec
