// Packed stream set: every stream compressed on its own, self-delimiting,
// every byte a reader uses covered by a CRC-32 (zlib's, 4 bytes
// little-endian):
//
//   varint N                     stream count
//   4 bytes                      CRC-32 of the count's varint bytes
//   N records:
//     varint L, L bytes          stream name (UTF-8)
//     1 byte                     backend id
//     varint B                   body length
//     4 bytes                    CRC-32 of the body
//     4 bytes                    CRC-32 of the record head: every byte from
//                                varint L through the body's CRC
//     B bytes                    body (the compressed stream)
//
// No padding, no end mark: readers count N records. Example: {"meta": "abc"}
// with "meta" stored packs to
//   01 1B DF 05 A5  04 6D 65 74 61 02 03 C2 41 24 35 5A 6E 47 EC  61 62 63
// This is the form after the magics MAGIC and MAGIC_STREAM (version bytes
// 04 and 05). The unchecked form after the earlier magics (02, 03) is the
// same without the three checksums; readers take either (`checked`).
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "container/constants.h"
#include "core/bytes.h"
#include "core/entropy.h"
#include "core/ordered_map.h"
#include "core/stream_set.h"

namespace kz9 {

using base::Bytes;
using base::BytesView;
using base::StreamSet;

// Stream name -> (raw length, body length), in stream order; record header
// bytes are counted in neither.
using SizeMap = base::OrderedMap<std::pair<uint64_t, uint64_t>>;

struct Packed {
  Bytes blob;     // the packed stream set
  SizeMap sizes;  // per-stream sizes
};

// Packs `streams` in their order. Streams named in `stored` are written
// with B_STORED, every other with `backend` at `preset`. Streams are
// compressed concurrently (at most KZ9_ENCODE_WORKERS threads when that is
// set, otherwise bounded by cores and available memory); the output is
// byte-identical to a one-thread pack. Compression errors pass unchanged;
// a backend id outside 0..255 is a ValueError.
// `ready` (optional) holds payloads made ahead for some streams: one made
// at settings that give the same payload as (backend, preset)
// (base::same_payloads) is moved into the output instead of
// compressing its stream again; the others are left. `keep` (optional)
// receives every compressed stream's payload as written, with the
// settings it was made at, for a later pack of the same streams. The
// bytes coded count into `tally` too, when given.
Packed pack(const StreamSet& streams, int preset = 9, int backend = B_XZ,
            const std::vector<std::string>& stored = {}, base::ReadyPayloads* ready = nullptr,
            base::ReadyPayloads* keep = nullptr, base::WorkTally* tally = nullptr);

// The input bytes that pack(streams, preset, backend, stored, ready) codes
// itself (neither stored nor taken from `ready`): what it counts towards
// the progress line, those bytes weighted as its coders count them, and
// the parts its coders take one each, in the order they take them.
struct PackInput {
  uint64_t bytes = 0;
  uint64_t weighted = 0;
  std::vector<uint64_t> parts;
};
PackInput pack_input(const StreamSet& streams, int preset, int backend, const std::vector<std::string>& stored,
                     base::ReadyPayloads* ready);

// The head of a checked stream set (the count and its CRC) and the head of
// one record (through the head's CRC), for a writer that writes the bodies
// itself. A backend id outside 0..255 is a ValueError.
Bytes stream_count_head(uint64_t count);
Bytes record_head(const std::string& name, int backend, BytesView body);

// Parses the packed stream set starting at `pos` of `blob` (bytes before
// `pos` and after the last record are ignored) and decodes every body;
// each body must be exactly one backend payload. `checked`: the set
// carries checksums (is_checked_magic of its container), each checked
// before the bytes it covers are used.
// Errors: "truncated varint" / "varint too long" (ValueError), KZ9Error
// "stream count exceeds input size", "stream name out of range",
// "truncated stream header", "stream body out of range", the backend's
// KZ9Error, and UnicodeDecodeError for a name that is not UTF-8; the
// checksum errors of read_stream_directory.
// A repeated name keeps its first position and its last body.
// Reads through the one stream-directory reader (stream_directory.h).
StreamSet unpack(BytesView blob, size_t pos = 0, bool checked = true);

// unpack, where the stream set must end exactly at the end of `blob` (a
// whole container without its trailer, or one frame): other bytes after it
// are KZ9Error TRAILING_BYTES_TEXT.
StreamSet unpack_to_end(BytesView blob, size_t pos, bool checked = true);

// unpack and unpack_to_end, where the stored streams are lent (views into
// `blob`, base::StreamSet::lend) instead of copied: for a reader that
// keeps `blob` alive while it reads the set. Same results and errors.
StreamSet unpack_lent(BytesView blob, size_t pos = 0, bool checked = true);
StreamSet unpack_lent_to_end(BytesView blob, size_t pos, bool checked = true);

inline constexpr const char* TRAILING_BYTES_TEXT = "trailing bytes after the container";

}  // namespace kz9
