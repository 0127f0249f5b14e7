// Header sniffing of delimited text tables: does the first line hold column
// labels? It does when it splits into at least two fields that are all
// non-empty after trimming and none of which is numeric text, and the file
// has a second line.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kz9_page {

// True when `s` (UTF-8; malformed bytes count as U+FFFD) is numeric text:
// White_Space around it ignored (the information separators U+001C..U+001F
// are not white space here), an optional sign, then inf, infinity or nan in
// any case, or a decimal number whose digit runs are digits of category Nd
// with single underscores between digits, an optional fraction and an
// optional exponent. The value's size does not matter.
bool _is_number(std::string_view s);

// The first line's labels, trimmed, when the file at `path` has a header by
// the rule above; none otherwise, also when the file cannot be opened or
// read, or when its first line is longer than 1 MiB. Raises ValueError
// "empty separator" for an empty `delim`.
std::optional<std::vector<std::string>> _sniff_header(const std::string& path, const std::string& delim);

// The longest first line that sniffing reads.
inline constexpr size_t kSniffLineLimit = 1 << 20;

}  // namespace kz9_page
