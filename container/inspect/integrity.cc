#include "container/inspect/integrity.h"

#include <iostream>
#include <new>
#include <optional>

#include "container/decompress.h"
#include "container/inspect/file_ends.h"
#include "core/errors.h"
#include "core/files.h"
#include "core/text.h"

namespace kz9 {
namespace {

// SHA-256 (hex) of a file, read in pieces.
std::string file_digest(const std::string& path) {
  try {
    return base::sha256_file(path);
  } catch (const base::OSError&) {
    throw base::OSError("cannot read " + path);
  }
}

// The kinds that damaged or unreadable input produces; anything else is a
// fault of another sort and is not turned into a verdict.
bool is_input_failure(const base::Error& e) {
  return dynamic_cast<const base::ValueError*>(&e) || dynamic_cast<const base::LZMAError*>(&e) ||
         dynamic_cast<const base::ZstdError*>(&e) || dynamic_cast<const base::IndexError*>(&e) ||
         dynamic_cast<const base::KeyError*>(&e) || dynamic_cast<const base::OSError*>(&e);
}

[[noreturn]] void end_with(int status) {
  std::cout.flush();
  std::cerr.flush();
  throw base::ExitRequest{status};
}

}  // namespace

void _cli_integrity(const std::string& path) {
  const std::optional<base::Bytes> expected = read_file_ends(path).digest;
  if (!expected) {
    std::cout << path << ": no integrity trailer (cannot verify)\n";
    end_with(1);
  }

  std::string got;  // hex
  std::optional<std::string> failed_kind;
  {
    // A private directory (0700) holds the decoded file, so the
    // reconstruction is never readable by other users, whatever mode the
    // decoder gives the file it renames into place.
    base::TempDir dir("kz9-integrity");
    base::TempFile decoded(dir.path(), ".out");
    decoded.close();
    try {
      // The decode's lines name the user's container, not the private file.
      decompress(path, decoded.path(), "check of " + path);
      got = file_digest(decoded.path());
    } catch (const base::Error& e) {
      if (!is_input_failure(e)) throw;
      failed_kind = e.kind();
    }
  }  // the temporary file and its directory are gone here, on every path
  if (failed_kind) {
    std::cout.flush();
    std::cerr << path << ": INTEGRITY FAIL \u2014 file is corrupt or not decodable (" << *failed_kind << ")\n";
    end_with(2);
  }
  if (got != base::hex(*expected)) {
    std::cout.flush();
    std::cerr << path << ": INTEGRITY MISMATCH \u2014 reconstructed bytes do not match the recorded digest\n";
    end_with(2);
  }
  std::cout << path << ": integrity OK  (sha256 " << got.substr(0, 16) << "\u2026, byte-for-byte)\n";
  std::cout.flush();
}

}  // namespace kz9
