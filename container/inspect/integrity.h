// integrity: proves that a container still decodes to exactly the bytes
// whose SHA-256 its trailer records, by a full decode into a private
// temporary file whose written bytes are hashed. Verdicts:
//   0  "<path>: integrity OK  (sha256 <16 hex>…, byte-for-byte)"       stdout
//   1  "<path>: no integrity trailer (cannot verify)"                  stdout
//   2  "<path>: INTEGRITY FAIL — file is corrupt or not decodable (<kind>)"  stderr
//   2  "<path>: INTEGRITY MISMATCH — reconstructed bytes do not match the recorded digest"  stderr
#pragma once

#include <string>

namespace kz9 {

// Returns when the container verifies; every other verdict ends the
// program through base::ExitRequest after its line. The decode's own lines
// come first, naming "check of <path>" as their output. The temporary file is removed on every path. A file that
// cannot be read raises the file system's error before any output.
void _cli_integrity(const std::string& path);

}  // namespace kz9
