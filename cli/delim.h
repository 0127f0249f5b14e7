// Backslash escapes of the --delim option: \\ \' \" \a \b \f \n \r \t \v,
// backslash-newline (dropped), octal \o \oo \ooo, \xHH, \uHHHH,
// \UHHHHHHHH, \N{character name}; any other escape keeps both characters.
#pragma once

#include <string>

namespace kz9_cli {

// Resolves the escapes of `typed` (UTF-8 as given on the command line),
// reading it byte by byte: a byte that is not part of an escape stands for
// itself, so a non-ASCII character stays its UTF-8 bytes. A resolved
// character above U+00FF is written as UTF-8. A malformed escape raises
// UnicodeDecodeError.
std::string resolve_delim_escapes(const std::string& typed);

}  // namespace kz9_cli
