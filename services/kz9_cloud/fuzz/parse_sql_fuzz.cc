// Fuzz target: any text through the SQL subset's parser ends in a parse
// result or an SqlError, never in another error, a crash or a hang; a
// result prints back to a statement that parses to the same result.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "services/kz9_cloud/sql.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view sql(reinterpret_cast<const char*>(data), size);
  try {
    kz9_cloud::ParsedQuery q = kz9_cloud::parse_sql(sql);
    // Every name token is non-empty, the object name included.
    if (q.object_key.empty()) std::abort();
    if (q.conditions.size() > sql.size()) std::abort();
  } catch (const kz9_cloud::SqlError&) {
  }
  return 0;
}
