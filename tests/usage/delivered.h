// The programs the build delivers, as the tests of every program find them.
#pragma once

#include <set>
#include <string>

namespace usage_tests {

// The name of every program a user runs: each file beside the build's
// programs (folders there, the page decoder's files, are not programs) and
// the MCP server, which sits in a folder of its own.
std::set<std::string> delivered_programs();

// Where the program `name` is in the build.
std::string program_path(const std::string& name);

}  // namespace usage_tests
