// Container payloads decoded with their output handed on in pieces as it is
// produced, so whoever takes the pieces (the digest, the writer) works
// beside the decode and the output is never held whole.
#pragma once

#include <cstddef>

#include "codecs/codec.h"
#include "core/bytes.h"

namespace kz9 {

// The payload of a raw container (backend id `backend`), handed to `sink`
// in pieces; with more than one decoder allowed (the resource policy) the
// payload is decoded on a thread of its own while `sink` takes the pieces.
// Errors are _backend_decompress's, raised after the pieces decoded before
// them were handed on.
void raw_decode_into(BytesView payload, int backend, const Codec::DecodeSink& sink);

// The stream set at `pos` of `blob` (checked or not, as in unpack), which must end exactly at the end of
// `blob`, decoded by `codec` and handed to `sink` in pieces. When the codec
// takes some streams as they arrive and more than one decoder is allowed,
// the largest of those is decoded on a thread of its own while the codec
// renders from it (the other streams are decoded beside it, before the
// rendering starts); otherwise the streams are unpacked whole first. The
// error raised is the one unpack_to_end followed by the codec's decode
// raises, whichever thread meets its fault first: a stream's error (the
// first in stream order), then the directory's, then the codec's.
// A failure of the codec itself (not of the directory or a stream's
// backend) is raised as damage: KZ9Error codec_damage_text(domain) + ": "
// and its words (base::decoding).
void unpack_decode_into(BytesView blob, size_t pos, bool checked, const std::string& domain, Codec& codec,
                        const Codec::DecodeSink& sink);

// What a codec's failure on damaged streams says, before its words: "the
// ssh streams do not decode".
std::string codec_damage_text(const std::string& domain);

}  // namespace kz9
