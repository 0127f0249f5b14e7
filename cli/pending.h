// Callees of the subcommands whose modules are not part of this build yet
// (page builder). Each has the parameters its branch passes and raises
// NotImplementedError naming the feature, so the branch ends with status 1
// and one "error: " line. When a module lands, its branch calls the real
// function in place of the one here, and the stub is deleted.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace kz9_cli::pending {

using OptText = std::optional<std::string>;
using OptList = std::optional<std::vector<std::string>>;

void page(const std::string& input, const OptText& output, const OptText& title, const OptText& subtitle);

}  // namespace kz9_cli::pending
