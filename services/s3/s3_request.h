// The request pieces both S3 services read the same way: percent-coding
// of paths and query values, the query map, the "max-keys" value, the
// server limits for untrusted S3 clients, and the S3 error body of a
// request the HTTP server refuses on its own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "core/bytes.h"
#include "services/http/request.h"

namespace kz9_s3 {

// Percent-decoding of a path or query value: "%" and two hex digits a
// byte, "+" kept, the bytes then read as UTF-8 with U+FFFD for each
// ill-formed sequence (bytes that arrived above 0x7F are latin-1
// characters and pass through as their UTF-8 form).
std::string percent_decode(std::string_view raw);
// "%XX" encoding of every byte but the unreserved characters A-Z a-z 0-9
// - _ . ~ (and "/" when `keep_slash`), hex digits in upper case: the form
// a SigV4 client signs and sends, and the form of keys in a listing asked
// for with encoding-type=url.
std::string uri_encode(std::string_view s, bool keep_slash);
// The query map: pieces split at "&", empties dropped, name before the
// first "=", the last of a repeated name wins; nothing decoded.
std::map<std::string, std::string> query_map(std::string_view raw_query);
// The key limit of "max-keys" (clamped to 0..1000), or nothing.
std::optional<int64_t> max_keys_value(std::string_view raw);

// Connections an S3 service serves at once; more are answered 503 SlowDown.
inline constexpr size_t kS3MaxConnections = 512;

// The HTTP server's limits for an S3 service facing untrusted clients: a
// head of at most 16 KiB and 100 lines, complete within 10 s; a body that
// sends nothing for 30 s; a kept-alive connection idle for 60 s; no
// chunked bodies (411); an all-digit Content-Length too long for 64 bits
// is too large (413), not malformed.
kz9_http::Limits s3_limits();

// The S3 error body of a request the HTTP server refuses itself, from its
// status and reason text (never empty): a malformed Content-Length as
// InvalidArgument "content-length", 408 RequestTimeout, 411
// MissingContentLength, 413 EntityTooLarge with `too_large_message`, 431,
// 501 NotImplemented, 503 SlowDown, 505; anything else BadRequest with the
// reason. Returns the content type and the body.
std::pair<std::string, std::string> s3_refusal(int status, std::string_view reason,
                                               std::string_view too_large_message);

}  // namespace kz9_s3
