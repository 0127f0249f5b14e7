#include "services/lakehouse_gate/lakehouse_gate.h"

namespace lakehouse_gate {

std::optional<std::string> object_key(std::string_view target) {
  target.remove_prefix(std::min(target.find_first_not_of('/'), target.size()));
  std::string key(target.substr(0, target.find('?')));
  if (key.find("..") != std::string::npos || key.find('\\') != std::string::npos ||
      key.find(':') != std::string::npos)
    return std::nullopt;
  // A folder below the root is named by plain segments only: no empty
  // segment ("a//b", "a/"), no "." (".." is refused above).
  if (key.find('/') != std::string::npos) {
    for (size_t start = 0;;) {
      const size_t end = key.find('/', start);
      const std::string_view segment = std::string_view(key).substr(start, end - start);
      if (segment.empty() || segment == ".") return std::nullopt;
      if (end == std::string::npos) break;
      start = end + 1;
    }
  }
  return key;
}

}  // namespace lakehouse_gate
