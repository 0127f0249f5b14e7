// kz9 integrity INPUT: check the SHA-256 trailer of a container by a full
// decode, and print the verdict (container/inspect/integrity.h): status 0
// when it verifies, 1 without a trailer (and for a media container, which
// kz9 media verify checks), 2 when the file does not decode or decodes to
// other bytes. A bundle is checked entry by entry.
#include <iostream>

#include "cli/subcommand.h"
#include "container/inspect/integrity.h"
#include "core/text.h"

namespace kz9_cli {
namespace {

int run(Args& a, const CommonSetup&) {
  using Outcome = kz9::IntegrityVerdict::Outcome;
  const std::string path = a.text("input");
  const kz9::IntegrityVerdict v = kz9::check_integrity(path);
  switch (v.outcome) {
    case Outcome::NoTrailer:
      std::cout << path << ": no integrity trailer (cannot verify)\n";
      std::cout.flush();
      return 1;
    case Outcome::Media:
      std::cout.flush();
      std::cerr << path << ": a media container, checked by its own command: kz9 media verify " << path << "\n";
      std::cerr.flush();
      return 1;
    case Outcome::Undecodable:
      std::cout.flush();
      std::cerr << path << ": INTEGRITY FAIL \u2014 file is corrupt or not decodable (" << v.failure << ")\n";
      std::cerr.flush();
      return 2;
    case Outcome::Mismatch:
      std::cout.flush();
      std::cerr << path << ": INTEGRITY MISMATCH \u2014 reconstructed bytes do not match the recorded digest\n";
      std::cerr.flush();
      return 2;
    case Outcome::Ok:
      break;
  }
  if (v.bundle) {
    std::cout << path << ": integrity OK  (bundle of " << base::group_u(v.entries)
              << (v.entries == 1 ? " entry" : " entries") << ", each byte-for-byte against its SHA-256)\n";
    std::cout.flush();
    return 0;
  }
  std::cout << path << ": integrity OK  (sha256 " << v.digest.substr(0, 16) << "\u2026, byte-for-byte)\n";
  std::cout.flush();
  return 0;
}

}  // namespace

CommandRow integrity_command() {
  return {{"integrity", "verify the embedded SHA-256 integrity trailer of a .kz9", {pos("input")}}, run};
}

}  // namespace kz9_cli
