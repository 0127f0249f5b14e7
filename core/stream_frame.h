// Stand-alone framing of a stream set, for the codecs' benchmark programs
// (no container holds it; no magic, no trailer):
//
//   varint stream count, then per stream: varint name length, name bytes
//   in the frame's name encoding, varint body length, body (the stream
//   compressed alone as one xz stream, CRC-64 check).
//
// The formats differ only in how names are written and which of the two
// xz encoder forms makes the bodies; both are parameters here. Reading
// trusts its input as far as sizes go (it is meant for blobs made in the
// same process): names and bodies that run past the end are cut there and
// the next varint read fails. A repeated name keeps its first position and
// the later body; bytes after the last entry are ignored.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "core/bytes.h"
#include "core/ordered_map.h"
#include "core/stream_set.h"

namespace base {

// How a frame writes stream names.
enum class NameEncoding {
  ascii,   // ASCII only: UnicodeEncodeError / UnicodeDecodeError otherwise
  latin1,  // UTF-8 text written as latin-1 (UnicodeEncodeError past U+00FF)
  utf8,    // UTF-8 as is; the reader refuses invalid UTF-8
};

// Which xz encoder form makes the bodies (core/entropy.h): one-shot
// buffer (sizes in the block header) or streamed (as `xz -z` writes).
enum class BodyForm { buffer, streamed };

struct FrameFormat {
  NameEncoding names = NameEncoding::ascii;
  BodyForm body = BodyForm::buffer;
};

// Stream name -> (raw length, compressed body length), in frame order.
using FrameSizes = base::OrderedMap<std::pair<uint64_t, uint64_t>>;

// Frames the streams named in `order`, in that order (KeyError for a
// missing one), or every stream in set order when `order` is null; bodies
// at xz `preset` (LZMAError for a preset outside 0..9). Up to `workers`
// bodies are compressed at once; the bytes do not depend on it.
std::pair<base::Bytes, FrameSizes> frame_stream_set(const base::StreamSet& streams, FrameFormat format, int preset,
                                                    const std::vector<std::string>* order = nullptr,
                                                    unsigned workers = 1);

// Reads a frame back. Raises ValueError "truncated varint" / "varint too
// long" for a bad length field, UnicodeDecodeError for a name the
// encoding refuses, LZMAError for a body that is not a complete xz or
// lzma-alone stream. A body that decodes to more than `max_output` bytes
// raises KZ9Error "xz output exceeds decode ceiling".
base::StreamSet unframe_stream_set(base::BytesView blob, NameEncoding names, uint64_t max_output = UINT64_MAX - 1);

}  // namespace base
