#include "core/json.h"

namespace base {

namespace {
Json sorted(const Json& j) {
  if (j.is_object()) {
    std::map<std::string, Json> m;
    for (auto it = j.begin(); it != j.end(); ++it) m[it.key()] = sorted(it.value());
    Json out = Json::object();
    for (auto& [k, v] : m) out[k] = v;
    return out;
  }
  if (j.is_array()) {
    Json out = Json::array();
    for (const auto& e : j) out.push_back(sorted(e));
    return out;
  }
  return j;
}
}  // namespace

std::string compact_json(const Json& j, bool sort_keys) {
  return (sort_keys ? sorted(j) : j).dump(-1, ' ', false, Json::error_handler_t::replace);
}

}  // namespace base
