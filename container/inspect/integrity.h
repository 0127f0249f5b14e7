// integrity: proves that a container still decodes to exactly the bytes
// whose SHA-256 its trailer records, by a full decode into a private
// temporary file whose written bytes are hashed. kz9 integrity prints the
// verdict:
//   0  "<path>: integrity OK  (sha256 <16 hex>…, byte-for-byte)"       stdout
//   1  "<path>: no integrity trailer (cannot verify)"                  stdout
//   2  "<path>: INTEGRITY FAIL — file is corrupt or not decodable (KZ9Error)"  stderr
//      ("(cut short)" for a file that ends before its framing does)
//   2  "<path>: INTEGRITY MISMATCH — reconstructed bytes do not match the recorded digest"  stderr
// A bundle, which carries no trailer of its own, is checked entry by
// entry (every entry against the manifest's SHA-256 and its own trailer);
// a media container is named for what it is, with the command that checks
// it.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

namespace kz9 {

struct IntegrityVerdict {
  enum class Outcome { Ok, NoTrailer, Undecodable, Mismatch, Media };
  Outcome outcome = Outcome::Ok;
  std::string digest;   // hex SHA-256 of the reconstruction (Ok, Mismatch; empty for a bundle)
  // Why the file does not decode (Undecodable): "cut short" for a file
  // that ends before its framing does, "not a KZ-9 file" for one that
  // does not begin as an archive, "KZ9Error" for the container layer's
  // own refusals, else the failure in words.
  std::string failure;
  bool bundle = false;   // the file is a bundle, checked entry by entry
  uint64_t entries = 0;  // the bundle's entries (Ok)
};

// Checks `path`: its framing first (container/framing.h: a cut or damaged
// file is Undecodable, whether or not its trailer is left), then its
// trailer and its decode. The decode's own lines are printed as decompress prints
// them, naming "check of <path>" as their output. The temporary file is
// removed on every path. A file that cannot be read raises the file
// system's error before any output; errors that damaged input does not
// produce pass unchanged.
IntegrityVerdict check_integrity(const std::string& path);

// How a bundle is checked: every entry extracted into a private place and
// proven (true and the entry count), or false and the failure in words.
// The bundle module installs it; absent, a bundle has no trailer to check.
struct BundleCheck {
  bool ok = false;
  uint64_t entries = 0;
  std::string failure;
};
using BundleChecker = std::function<BundleCheck(const std::string& path)>;
void set_bundle_checker(BundleChecker checker);

}  // namespace kz9
