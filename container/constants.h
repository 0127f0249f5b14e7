// Container constants: magics, the integrity marker, codec and backend ids,
// the decode ceiling of one backend payload, and the streamable domains.
// Every byte string is compared byte for byte; ids are single bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <set>
#include <string>
#include <string_view>

#include "core/bytes.h"
#include "core/entropy.h"
#include "core/errors.h"

namespace kz9 {

// Malformed or untrusted container input, rejected cleanly. A kind of
// ValueError: a handler of value errors also catches it.
using KZ9Error = base::KZ9Error;

// First four bytes of a whole-file, raw-fallback or bundle container. The
// fourth byte is the version: 04 is written, and its stream sets carry
// checksums (pack.h); 02, the form before them, is still read.
inline constexpr base::BytesView MAGIC{"KZ9\x04", 4};
// First four bytes of a framed streaming container: 05 is written (checked
// stream sets), 03 still read.
inline constexpr base::BytesView MAGIC_STREAM{"KZ9\x05", 4};
// The unchecked forms of the same two kinds.
inline constexpr base::BytesView MAGIC_UNCHECKED{"KZ9\x02", 4};
inline constexpr base::BytesView MAGIC_STREAM_UNCHECKED{"KZ9\x03", 4};

// What the first four bytes of a file say, when they are a magic.
inline bool is_whole_magic(base::BytesView m) { return m == MAGIC || m == MAGIC_UNCHECKED; }
inline bool is_framed_magic(base::BytesView m) { return m == MAGIC_STREAM || m == MAGIC_STREAM_UNCHECKED; }
inline bool is_magic(base::BytesView m) { return is_whole_magic(m) || is_framed_magic(m); }
// Whether the stream sets after this magic carry checksums.
inline bool is_checked_magic(base::BytesView m) { return m == MAGIC || m == MAGIC_STREAM; }
// Marker ending the integrity trailer (the last four bytes of the file).
inline constexpr base::BytesView INTEG_MAGIC{"\xa1S6\x01", 4};
// Raw SHA-256 digest length.
inline constexpr size_t DIGEST_LEN = 32;
// Whole trailer: digest then marker.
inline constexpr size_t INTEG_LEN = INTEG_MAGIC.size() + DIGEST_LEN;

// Codec id byte of the raw-fallback container.
inline constexpr int RAW_ID = 255;
// Codec id byte of a bundle (many files in one container).
inline constexpr int BUNDLE_ID = 12;
// The first bytes of a media frame container (apps/media, docs/media.md):
// no container of this layer, but a file the commands name for what it is
// when they meet one ("a media container: use kz9 media").
inline constexpr base::BytesView MAGIC_MEDIA{"KZ9VID01", 8};
inline bool is_media_head(base::BytesView head) { return head.substr(0, MAGIC_MEDIA.size()) == MAGIC_MEDIA; }

// Backend ids and the decode ceiling of one backend payload (the entropy
// module's table).
using base::B_XZ;
using base::B_ZSTD;
using base::B_STORED;
using base::MAX_BACKEND_OUT;

// The streamable domains of the codec table (registry.cc).
std::set<std::string, std::less<>> streamable_domains();

// Domains whose codecs encode a list of lines (encode_lines); the framed
// container carries only these.
inline const std::set<std::string, std::less<>> STREAMABLE = streamable_domains();

// Membership in STREAMABLE (usable during static initialisation).
bool is_streamable(std::string_view domain);

}  // namespace kz9
