// Fuzz target: a request target and a Range header value as a client
// sends them (first line: target; the rest: the Range value), through the
// gateway's key derivation and the Range parser for a 1000-byte object.
// A key that is let through never leaves the root (its segments are plain
// names); a range always lies inside the object.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "services/lakehouse_gate/lakehouse_gate.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  size_t nl = in.find('\n');
  std::string_view target = in.substr(0, nl);
  std::string_view range = nl == std::string_view::npos ? std::string_view() : in.substr(nl + 1);
  if (std::optional<std::string> key = lakehouse_gate::object_key(target)) {
    if (key->find("..") != std::string::npos || key->find('\\') != std::string::npos ||
        key->find(':') != std::string::npos || key->find("//") != std::string::npos ||
        key->starts_with('/') || (key->find('/') != std::string::npos && key->ends_with('/')) ||
        key->starts_with("./") || key->ends_with("/.") || key->find("/./") != std::string::npos)
      std::abort();
  }
  for (uint64_t total : {uint64_t{0}, uint64_t{1000}}) {
    try {
      auto r = lakehouse_gate::parse_byte_range(range, total);
      if (r && (r->first > r->last || r->last >= total)) std::abort();
    } catch (const base::ValueError&) {
    } catch (const lakehouse_gate::RangeNotSatisfiable&) {
    }
  }
  return 0;
}
