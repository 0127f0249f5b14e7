// The system's version: the text every program's --version prints after
// "KZ-9 ", and the version the MCP server reports.
#pragma once

namespace base {

inline constexpr const char* KZ9_VERSION = "0.2.2";

}  // namespace base
