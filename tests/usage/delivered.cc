/*
 * Finds the build's programs by listing its folder at run time, and turns names into paths.
 */
#include "tests/usage/delivered.h"

#include <filesystem>

namespace usage_tests {

namespace fs = std::filesystem;

std::set<std::string> delivered_programs() {
  std::set<std::string> built;
  for (const auto& e : fs::directory_iterator(KZ9_BIN_DIR))
    if (e.is_regular_file()) built.insert(e.path().filename().string());
  built.insert("kz9_mcp");
  return built;
}

std::string program_path(const std::string& name) {
  // With KZ9_BIN_DIR as /b/bin this gives /b/mcp_server/kz9_mcp; a trailing slash there would keep
  // bin in the path.
  if (name == "kz9_mcp") return fs::path(KZ9_BIN_DIR).parent_path().string() + "/mcp_server/kz9_mcp";
  return std::string(KZ9_BIN_DIR) + "/" + name;
}

}  // namespace usage_tests
