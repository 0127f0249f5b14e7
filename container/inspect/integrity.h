// integrity: proves that a container still decodes to exactly the bytes
// whose SHA-256 its trailer records, by a full decode into a private
// temporary file whose written bytes are hashed. kz9 integrity prints the
// verdict:
//   0  "<path>: integrity OK  (sha256 <16 hex>…, byte-for-byte)"       stdout
//   1  "<path>: no integrity trailer (cannot verify)"                  stdout
//   2  "<path>: INTEGRITY FAIL — file is corrupt or not decodable (<kind>)"  stderr
//   2  "<path>: INTEGRITY MISMATCH — reconstructed bytes do not match the recorded digest"  stderr
#pragma once

#include <string>

namespace kz9 {

struct IntegrityVerdict {
  enum class Outcome { Ok, NoTrailer, Undecodable, Mismatch };
  Outcome outcome = Outcome::Ok;
  std::string digest;       // hex SHA-256 of the reconstruction (Ok, Mismatch)
  std::string failed_kind;  // the error kind the decode raised (Undecodable)
};

// Checks `path`. The decode's own lines are printed as decompress prints
// them, naming "check of <path>" as their output. The temporary file is
// removed on every path. A file that cannot be read raises the file
// system's error before any output; errors that damaged input does not
// produce pass unchanged.
IntegrityVerdict check_integrity(const std::string& path);

}  // namespace kz9
