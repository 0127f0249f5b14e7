// The proof shared by verify and bench: encode a file with a domain codec,
// pack the streams with xz at a preset (nothing stored), unpack them and
// decode them with a second codec built from the domain and delimiter
// alone, so the decode needs nothing the container does not carry.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "core/bytes.h"

namespace kz9 {

struct RoundTrip {
  base::Bytes encoded;  // exactly the bytes the codec encoded (a prefix with a line limit)
  base::Bytes packed;   // the packed stream set, no magic, no codec id
  base::Bytes decoded;  // what the second codec rebuilt from `packed`
};

// Runs the encode-pack-unpack-decode round trip. Codec, container and file
// errors pass unchanged; a negative `max_lines` is a ValueError.
RoundTrip encode_pack_decode(const std::string& domain, const std::string& input_path,
                             const std::optional<std::string>& template_csv, int preset,
                             std::optional<int64_t> max_lines, const std::string& delimiter, bool quote_aware);

}  // namespace kz9
