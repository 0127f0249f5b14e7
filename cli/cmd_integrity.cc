// kz9 integrity INPUT: check the SHA-256 trailer of a container by a full
// decode, and print the verdict (container/inspect/integrity.h): status 0
// when it verifies, 1 without a trailer, 2 when the file does not decode or
// decodes to other bytes.
#include <iostream>

#include "cli/subcommand.h"
#include "container/inspect/integrity.h"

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
    case Outcome::Undecodable:
      std::cout.flush();
      std::cerr << path << ": INTEGRITY FAIL \u2014 file is corrupt or not decodable (" << v.failed_kind << ")\n";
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
  std::cout << path << ": integrity OK  (sha256 " << v.digest.substr(0, 16) << "\u2026, byte-for-byte)\n";
  std::cout.flush();
  return 0;
}

}  // namespace

CommandRow integrity_command() {
  return {{"integrity", "verify the embedded SHA-256 integrity trailer of a .kz9", {pos("input")}}, run};
}

}  // namespace kz9_cli
