/*
 * Runs the ledger verifier over raw bytes in memory.
 */
#include "agents/watch/fuzz/fuzz_entries.h"

#include <sstream>

#include "agents/watch/ledger.h"
#include "core/errors.h"

namespace kz9_watch_fuzz {

void verify_one(base::BytesView data) {
  std::istringstream in{std::string(data)};
  try {
    // The verdict is dropped; exceptions other than base::Error reach the caller.
    kz9_watch::verify_ledger_stream(in);
  } catch (const base::Error&) {
  }
}

}  // namespace kz9_watch_fuzz
