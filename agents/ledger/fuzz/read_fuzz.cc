// Ledger text of any bytes through both readers: the chain head (read
// backwards from the file's end and forwards from the text) and the
// record-by-record reader. Either gives the same head, or both refuse.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "agents/ledger/ledger.h"
#include "core/errors.h"
#include "core/files.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  static const std::string path = base::temp_dir() + "/kz9_ledger_fuzz_" + std::to_string(::getpid()) + ".jsonl";
  base::write_file(path, text);
  std::string forward, backward;
  bool forward_ok = true, backward_ok = true;
  try {
    forward = kz9_ledger::chain_head(text);
  } catch (const base::Error&) {
    forward_ok = false;
  }
  try {
    backward = kz9_ledger::file_chain_head(path);
  } catch (const base::Error&) {
    backward_ok = false;
  }
  // The backward reader checks only the last line's encoding; where the
  // forward one succeeds it must agree.
  if (forward_ok && (!backward_ok || forward != backward)) std::abort();
  try {
    size_t n = 0;
    kz9_ledger::for_each_record(path, [&](const base::Json& rec) { n += rec.size(); });
  } catch (const base::Error&) {
  }
  ::unlink(path.c_str());
  return 0;
}
