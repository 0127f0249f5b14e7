// info: a short fixed-format report on one file, every line a 12-character
// label, ": " and the value:
//   file        : data.kz9  (1,036 bytes)
//   format      : container | framed/streaming
//   codec       : qcolumnar (7)          (unassigned ids: id255 (255), id-1 (-1))
//   integrity   : SHA-256 trailer present | none
//   queryable   : no (decompress to reconstruct the original)
// A queryable container gets its schema in place of the last line
// (queryable, rows, columns / row-groups, coltypes). Apart from the schema,
// only the size, magic, codec id byte and tail are looked at.
#pragma once

#include <string>

namespace kz9 {

// Prints the report on standard output. A file that is not a container:
// "<path>: not an KZ-9 file" on standard error and base::ExitRequest{2},
// nothing on standard output. A schema that cannot be read ends the report
// with "queryable   : yes, but schema read failed (<kind>: <message>)".
// An unreadable file raises the file system's error before any output.
void _cli_info(const std::string& path);

}  // namespace kz9
