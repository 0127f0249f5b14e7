// Character-level helpers of the OSM XML parser, working on UTF-8 bytes
// that have already been checked to be well-formed.
#pragma once

#include <cstddef>
#include <string_view>

namespace osmxml_codec {

// Decodes the code point at `pos` (well-formed UTF-8 assumed) and stores
// its byte length in `len`.
char32_t code_point_at(std::string_view s, size_t pos, size_t& len);

// Unicode white space: 09-0D, 1C-1F, 20, 85, A0, 1680, 2000-200A, 2028,
// 2029, 202F, 205F, 3000.
std::string_view lstrip_ws(std::string_view s);
std::string_view rstrip_ws(std::string_view s);
inline std::string_view strip_ws(std::string_view s) { return rstrip_ws(lstrip_ws(s)); }

// A word character as the attribute scanner sees it: a letter or a number
// of any script, or the underscore.
bool is_word_char(char32_t c);
// The value of a decimal digit of any script, or -1.
int decimal_digit_value(char32_t c);

}  // namespace osmxml_codec
