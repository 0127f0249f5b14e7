// The component file: a flat sequence of named streams, each compressed on
// its own with xz, behind a 7-byte magic. All integers are unsigned 32-bit
// little-endian.
//
//   "KZ9FRM1"  count N
//   N records: name length L, name (UTF-8), compressed length C,
//              C bytes of xz payload, raw length R
//
// An empty list is the 11 bytes 4B 5A 39 46 52 4D 31 00 00 00 00.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/bytes.h"
#include "core/fields/component.h"

namespace base {

inline constexpr std::string_view MAGIC = "KZ9FRM1";

// Writes the components (every one already compressed) to `output_path`.
// Everything is checked first: a component never compressed (ValueError),
// a count or length that does not fit 32 bits (FieldError) or a name that
// is not UTF-8 (UnicodeEncodeError) writes nothing and leaves an existing
// file untouched. The file appears complete or not at all.
void write_kz9_file(const std::string& output_path, const std::vector<Component>& components);

// Reads a component file back as (name, decompressed bytes) pairs in file
// order. Raises AssertionError "Bad magic: b'...'" or "<name>: size
// mismatch", FieldError when a 32-bit field is cut short, a ValueError for
// a name that is not UTF-8, LZMAError for a payload that does not decode,
// OSError when the file cannot be read. Bytes after the last record are
// ignored.
std::vector<std::pair<std::string, Bytes>> read_kz9_file(const std::string& input_path);

}  // namespace base
