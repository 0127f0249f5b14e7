// Any bytes as a Delta log: the input is split at each "\n---\n" into
// commit files 0, 1, 2, ... of a scratch table, and both resolvers replay
// it. Each either lists paths below or beside the table or refuses with
// one of the system's errors; both agree when neither refuses and no
// checkpoint is involved.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string>

#include "agents/delta_kz9/delta_log.h"
#include "core/errors.h"
#include "core/files.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::string table = base::temp_dir() + "/kz9_delta_fuzz_" + std::to_string(::getpid());
  std::filesystem::remove_all(table);
  std::filesystem::create_directories(table + "/_delta_log");
  std::string text(reinterpret_cast<const char*>(data), size);
  size_t start = 0;
  for (int version = 0;; ++version) {
    size_t cut = text.find("\n---\n", start);
    char name[64];
    std::snprintf(name, sizeof name, "/_delta_log/%020d.json", version);
    base::write_file(table + name, text.substr(start, cut == std::string::npos ? std::string::npos : cut - start));
    if (cut == std::string::npos) break;
    start = cut + 5;
  }
  std::vector<std::string> a, b;
  bool a_ok = true, b_ok = true;
  try {
    a = delta_kz9::resolve_active(table, [](const std::vector<std::string>&) -> delta_kz9::CheckpointContent {
      std::abort();  // the scratch log has no checkpoint
    });
  } catch (const base::Error&) {
    a_ok = false;
  }
  std::ostringstream warn;
  try {
    b = delta_kz9::active_from_log(table, warn);
  } catch (const base::Error&) {
    b_ok = false;
  }
  if (!warn.str().empty()) std::abort();
  for (const auto& p : a)
    if (p.empty() || p[0] != '/') std::abort();
  // The table resolver refuses more (protocol), never less.
  if (a_ok && (!b_ok || a != b)) std::abort();
  std::filesystem::remove_all(table);
  return 0;
}
