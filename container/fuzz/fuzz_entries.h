// Fuzz entry points shared by the libFuzzer targets and the corpus replay
// test: each takes one input and returns normally when the input decodes
// or is refused with one of the system's own errors; anything else (a
// foreign exception, a crash) escapes or aborts.
#pragma once

#include "core/bytes.h"

namespace kz9_fuzz {

// Settings of every fuzz run: a low decode ceiling and xz memory limit, so
// a run stays within its RSS limit however the input declares its sizes.
void configure_limits();

// The whole container reader (decompress of a file held in memory).
void decompress_one(base::BytesView data);

// The packed stream-set reader at position 0.
void unpack_one(base::BytesView data);

// The stream-directory reader on arbitrary bytes, three ways: straight
// from memory, through a read-ahead window of a few bytes (as the seek and
// HTTP readers read), and with "blocks" only located. The first two must
// agree exactly (same streams, or the same error), and the third must
// agree with them on every other stream.
void stream_directory_one(base::BytesView data);

}  // namespace kz9_fuzz
