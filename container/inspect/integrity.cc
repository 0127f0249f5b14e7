#include "container/inspect/integrity.h"

#include <new>
#include <optional>

#include "container/constants.h"
#include "container/decompress.h"
#include "container/framing.h"
#include "container/inspect/file_ends.h"
#include "core/errors.h"
#include "core/files.h"
#include "core/text.h"

namespace kz9 {
namespace {

BundleChecker& bundle_checker() {
  static BundleChecker checker;
  return checker;
}

// The kinds that damaged or unreadable input produces; anything else is a
// fault of another sort and is not turned into a verdict.
bool is_input_failure(const base::Error& e) {
  return dynamic_cast<const base::ValueError*>(&e) || dynamic_cast<const base::LZMAError*>(&e) ||
         dynamic_cast<const base::ZstdError*>(&e) || dynamic_cast<const base::IndexError*>(&e) ||
         dynamic_cast<const base::KeyError*>(&e) || dynamic_cast<const base::OSError*>(&e);
}

// What the FAIL line says in its parentheses: the container layer's own
// refusal by its name, a failure to write or read the private copy as
// such (its name is no concern of the user's), any other in words.
std::string failure_words(const base::Error& e) {
  if (dynamic_cast<const KZ9Error*>(&e)) return e.kind();
  if (dynamic_cast<const base::OSError*>(&e)) return "the decoded copy could not be written or read back";
  return e.display();
}

}  // namespace

void set_bundle_checker(BundleChecker checker) { bundle_checker() = std::move(checker); }

IntegrityVerdict check_integrity(const std::string& path) {
  IntegrityVerdict v;
  const FileEnds ends = read_file_ends(path);
  const base::BytesView head(ends.head);
  if (is_media_head(head)) {
    v.outcome = IntegrityVerdict::Outcome::Media;
    return v;
  }
  try {
    check_file_framing(path);
  } catch (const base::FramingDamage& e) {  // cut, or a damaged header or directory: nothing to decode
    v.outcome = IntegrityVerdict::Outcome::Undecodable;
    v.failure = e.cut_short() ? "cut short" : dynamic_cast<const base::NotKZ9File*>(&e) ? e.display() : e.kind();
    return v;
  }
  if (head.size() > 4 && is_whole_magic(head.substr(0, 4)) && base::byte_at(head, 4) == BUNDLE_ID &&
      bundle_checker()) {
    v.bundle = true;
    const BundleCheck check = bundle_checker()(path);
    v.outcome = check.ok ? IntegrityVerdict::Outcome::Ok : IntegrityVerdict::Outcome::Undecodable;
    v.entries = check.entries;
    v.failure = check.failure;
    return v;
  }
  const std::optional<base::Bytes>& expected = ends.digest;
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
      v.digest = base::sha256_file(decoded.path());
    } catch (const base::Error& e) {
      if (!is_input_failure(e)) throw;
      v.outcome = IntegrityVerdict::Outcome::Undecodable;
      v.failure = failure_words(e);
      return v;
    }
  }  // the temporary file and its directory are gone here, on every path
  if (v.digest != base::hex(*expected)) v.outcome = IntegrityVerdict::Outcome::Mismatch;
  return v;
}

}  // namespace kz9
