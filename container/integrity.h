// Integrity trailer: the last 36 bytes of every whole-file, raw and framed
// container, the SHA-256 of the uncompressed input (32 raw bytes) followed
// by INTEG_MAGIC. Presence is decided by the last four bytes alone.
#pragma once

#include <optional>
#include <string>

#include "container/constants.h"
#include "core/bytes.h"

namespace kz9 {

using base::Bytes;
using base::BytesView;

// `blob` followed by the SHA-256 of `original` and INTEG_MAGIC.
Bytes _append_integrity(BytesView blob, BytesView original);

// The trailer for an already computed 32-byte digest (streaming writers).
Bytes integrity_trailer(BytesView digest);

struct SplitIntegrity {
  BytesView core;                 // the file without its trailer (a view into the input)
  std::optional<Bytes> expected;  // the 32 digest bytes, absent without a trailer
};

// Strips the trailer when the file holds one (at least INTEG_LEN bytes and
// ending in INTEG_MAGIC); otherwise the core is the whole of `blob`.
// REQUIRES: `blob` outlives the returned core.
SplitIntegrity _split_integrity(BytesView blob);

// True when `expected` is absent or equals the SHA-256 of `data`.
bool integrity_matches(BytesView data, const std::optional<Bytes>& expected);

// Prints "  (no integrity hash in file)" when `expected` is absent, or
// "  integrity: SHA-256 verified (decode == original)" when the digest of
// `data` matches. On a mismatch removes `output_path` (ignoring a failure
// to remove it) and raises KZ9Error "INTEGRITY CHECK FAILED -- decoded
// bytes do not match the embedded SHA-256 (corrupt file or tampered
// output); output discarded".
void _verify_integrity(BytesView data, const std::optional<Bytes>& expected, const std::string& output_path);

// The texts above, for callers that check before writing.
inline constexpr const char* INTEGRITY_FAILED_TEXT =
    "INTEGRITY CHECK FAILED -- decoded bytes do not match the embedded SHA-256 "
    "(corrupt file or tampered output); output discarded";
inline constexpr const char* INTEGRITY_VERIFIED_LINE = "  integrity: SHA-256 verified (decode == original)";
inline constexpr const char* INTEGRITY_ABSENT_LINE = "  (no integrity hash in file)";

}  // namespace kz9
