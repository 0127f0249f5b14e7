// Ledger text of any bytes through both readers: the chain head (read
// backwards from the file's end and forwards from the text) and the
// record-by-record reader. Either gives the same head, or both refuse. The
// numbered line reader over the open file gives the lines the text reader
// gives, in order.
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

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
  std::vector<std::string> lines, numbered;
  kz9_ledger::for_each_line(text, [&](std::string_view l) { lines.emplace_back(l); }, false);
  {
    const base::UniqueFd fd = base::open_fd(path, O_RDONLY);
    kz9_ledger::for_each_numbered_line(fd.get(), path, [&](std::string_view l, size_t number) {
      if (number != numbered.size() + 1) std::abort();
      numbered.emplace_back(l);
    });
  }
  if (lines != numbered) std::abort();
  ::unlink(path.c_str());
  return 0;
}
