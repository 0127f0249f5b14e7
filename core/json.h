// Compact JSON text: "," and ":" separators, non-ASCII unescaped,
// optionally sorted keys. One writer for manifests, ledgers and reports.
#pragma once

#include <nlohmann/json.hpp>
#include <string>

namespace base {

using Json = nlohmann::ordered_json;  // keeps member order

// Compact text of `j`; with `sort_keys`, object members sorted by key.
std::string compact_json(const Json& j, bool sort_keys = false);

}  // namespace base
