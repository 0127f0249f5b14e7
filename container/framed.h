// Framed streaming container: independently decodable frames, one per
// chunk of whole input lines.
//
//   MAGIC_STREAM, codec id (a STREAMABLE domain)
//   varint chunk_lines           writer's chunk size; readers skip it
//   frames, back to back:
//     varint n (>= 1), n bytes   kind byte, payload
//       0x00 structured          packed stream set of encode_lines(chunk)
//       0x01 raw                 backend id, _backend_compress(chunk)
//   SHA-256 of the whole input, INTEG_MAGIC
//
// Readers treat any kind byte but 0x01 as structured.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "container/constants.h"
#include "core/bytes.h"

namespace kz9 {

using base::Bytes;
using base::BytesView;

inline constexpr uint8_t FRAME_STRUCTURED = 0x00;
inline constexpr uint8_t FRAME_RAW = 0x01;

// ---- writer side -----------------------------------------------------------

// MAGIC_STREAM, the codec id byte, varint chunk_lines.
Bytes framed_header(int codec_id, uint64_t chunk_lines);
// A structured frame record: varint(1 + size), 0x00, the packed stream set.
Bytes structured_frame(BytesView packed);
// A raw frame record: varint(2 + size), 0x01, the backend byte, the payload.
Bytes raw_frame(int backend, BytesView payload);
// The trailer after the last frame is integrity_trailer(digest) (integrity.h).

// ---- reader side -----------------------------------------------------------

// Decodes the framed container `blob` (without its trailer) into
// `output_path`, frame by frame, with one codec object of the header's
// domain, comparing a running SHA-256 with `expected` at the end. Prints
// "[<domain>/stream] decompressed -> <output_path>" and, when `expected`
// is given and matches, the integrity-verified line. Output appears at
// `output_path` only after the check (see decompress.h); on any failure
// nothing is left there. Errors: KZ9Error "unknown codec id N", "frame
// length out of range", "truncated raw frame", "INTEGRITY CHECK FAILED --
// decoded stream does not match the embedded SHA-256; output discarded",
// the varint, unpack, backend and codec errors. `shown_output`, when
// given, is named in the line in place of `output_path`, and
// `written_as` by a failed write.
void decompress_stream(BytesView blob, const std::string& output_path,
                       const std::optional<Bytes>& expected = std::nullopt,
                       const std::optional<std::string>& shown_output = std::nullopt,
                       const std::optional<std::string>& written_as = std::nullopt);

// The framed payload decoded whole in memory (no printing, no digest check).
Bytes decode_framed(BytesView blob);
// The same handed to `sink` a frame's chunk at a time, so that no more
// than one chunk is held (no printing, no digest check).
void decode_framed_into(BytesView blob, const std::function<void(BytesView)>& sink);

// A framed file that does not end in its trailer: cut (at a frame boundary
// or inside the trailer), or followed by other bytes.
inline constexpr const char* FRAMED_NO_TRAILER_TEXT =
    "framed container does not end in its integrity trailer (truncated or padded file?)";

inline constexpr const char* STREAM_INTEGRITY_FAILED_TEXT =
    "INTEGRITY CHECK FAILED -- decoded stream does not match the embedded SHA-256; output discarded";

}  // namespace kz9
