// UTF-8 decoding (strict and replacing), latin-1 conversion and the
// Unicode white-space set.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/bytes.h"

namespace base {

// True when the bytes are well-formed UTF-8 (no surrogates, no overlongs).
bool is_valid_utf8(BytesView b);

// Decodes strictly into code points; raises UnicodeDecodeError.
std::u32string decode_utf8_strict(BytesView b);

// Re-encodes `b` replacing each maximal malformed subpart with U+FFFD
// (one replacement character per malformed sequence).
std::string utf8_replace(BytesView b);

// Undecodable bytes carried through text: a byte b that starts no
// well-formed sequence stands for the lone surrogate U+DC00+b, the form in
// which file names that are not UTF-8 travel through JSON and messages.
inline constexpr char32_t kEscapedByteBase = 0xDC00;

// The code point at s[i], advancing `i` past it; a byte that starts no
// well-formed sequence gives U+DC00 plus the byte and advances by one.
// REQUIRES: i < s.size().
char32_t next_code_point(BytesView s, size_t& i);

// Appends `cp` as UTF-8, except that U+DC80..U+DCFF are written back as the
// single byte they carry (the reverse of next_code_point).
void append_utf8_escaped(std::string& out, char32_t cp);

// UTF-8 encoding of one code point / a sequence of code points.
void append_utf8(std::string& out, char32_t cp);
std::string encode_utf8(const std::u32string& s);

// Text (UTF-8) to latin-1 bytes; raises UnicodeEncodeError when a
// character lies above U+00FF.
Bytes to_latin1(std::string_view utf8_text);
// Latin-1 bytes to UTF-8 text (never fails).
std::string latin1_to_utf8(BytesView b);

// Unicode white space (the character database's White_Space property):
// 09-0D, 1C-1F, 20, 85, A0, 1680, 2000-200A, 2028, 2029, 202F, 205F, 3000.
bool is_unicode_space(char32_t c);

// Strips Unicode white space from both ends of a code-point string.
std::u32string strip_unicode_space(const std::u32string& s);

}  // namespace base
