#include "container/inspect/integrity.h"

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

}  // namespace

IntegrityVerdict check_integrity(const std::string& path) {
  IntegrityVerdict v;
  const std::optional<base::Bytes> expected = read_file_ends(path).digest;
  if (!expected) {
    v.outcome = IntegrityVerdict::Outcome::NoTrailer;
    return v;
  }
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
      v.digest = file_digest(decoded.path());
    } catch (const base::Error& e) {
      if (!is_input_failure(e)) throw;
      v.outcome = IntegrityVerdict::Outcome::Undecodable;
      v.failed_kind = e.kind();
      return v;
    }
  }  // the temporary file and its directory are gone here, on every path
  if (v.digest != base::hex(*expected)) v.outcome = IntegrityVerdict::Outcome::Mismatch;
  return v;
}

}  // namespace kz9
