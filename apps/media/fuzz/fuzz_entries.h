// Fuzz entry points of the media container, shared by the libFuzzer
// targets and the corpus replay tests. Each returns normally when the input
// is handled or refused with one of the system's own errors; anything else
// (a foreign exception, a crash, a frame that does not round-trip) escapes
// or aborts.
#pragma once

#include "core/bytes.h"

namespace media_fuzz {

// `data` as a container file: the index reader, verify, info, get of the
// first frames and a clip of them.
void index_one(base::BytesView data);

// `data` as a Y4M file read for at most 8 frames.
void y4m_one(base::BytesView data);

// `data` as a PNG packet; a decoded frame must encode and decode to itself.
void png_one(base::BytesView data);

}  // namespace media_fuzz
