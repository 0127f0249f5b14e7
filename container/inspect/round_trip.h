// The proof shared by verify and bench: encode a file with a domain codec,
// pack the streams with xz at a preset (nothing stored), and decode them
// through the proof gate, as decompress will (a codec built from the domain
// alone), so verify passes exactly the files decompress restores.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "container/proof_gate.h"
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

// The same with the codecs built by `factory` (tests).
RoundTrip encode_pack_decode_with(const CodecFactory& factory, const std::string& domain,
                                  const std::string& input_path, const std::optional<std::string>& template_csv,
                                  int preset, std::optional<int64_t> max_lines, const std::string& delimiter,
                                  bool quote_aware);

}  // namespace kz9
