// Readers of the signed varint and the vocabulary stream, shared by the
// OSM, VCF and queryable NDJSON codecs.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "core/bytes.h"

namespace osmxml_codec {

// A zigzag-decoded value: the unsigned reader yields up to 2^70 - 1, so
// the signed result spans about +-2^69; keep it wide, never narrow first.
using SignedVarint = __int128;

// Reads a zigzag signed varint at `pos`: (value, next position). Errors
// are those of decode_varint.
std::pair<SignedVarint, size_t> decode_signed_varint(base::BytesView buf, size_t pos);

// Reads the vocabulary that starts at offset 0 of `buf`: entries in id
// order (strict UTF-8; UnicodeDecodeError otherwise). An entry without its
// terminating 0x00 raises ValueError.
std::vector<std::string> decode_vocab(base::BytesView buf);

}  // namespace osmxml_codec
