#include "services/lakehouse_gate/lakehouse_gate.h"

namespace lakehouse_gate {

std::optional<std::string> object_key(std::string_view target) {
  target.remove_prefix(std::min(target.find_first_not_of('/'), target.size()));
  std::string key(target.substr(0, target.find('?')));
  if (key.find('/') != std::string::npos || key.find("..") != std::string::npos ||
      key.find('\\') != std::string::npos || key.find(':') != std::string::npos)
    return std::nullopt;
  return key;
}

}  // namespace lakehouse_gate
