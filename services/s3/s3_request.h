// The request pieces the S3 services and the S3 client read the same way:
// percent-coding of paths and query values, the query map and the
// "max-keys" value.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>


namespace kz9_s3 {

// Percent-decoding of a path or query value: "%" and two hex digits a
// byte, "+" kept, the bytes then read as UTF-8 with U+FFFD for each
// ill-formed sequence (bytes that arrived above 0x7F are latin-1
// characters and pass through as their UTF-8 form).
std::string percent_decode(std::string_view raw);
// True when percent_decode of `raw` replaced nothing: every escape run
// decodes to valid UTF-8. A key that is not (two keys of different bytes
// would read as the same text) is refused where a key is written.
bool percent_decodes_to_utf8(std::string_view raw);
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

}  // namespace kz9_s3
