// The kz9 argument grammar: the grammar of every row of the command table
// (subcommand.h), in its order.
#pragma once

#include "cli/args.h"

namespace kz9_cli {

// Version text printed by --version after "KZ-9 ". (The container module
// has no version constant of its own yet; this is the one place.)
inline constexpr const char* KZ9_VERSION = "0.2.2";

// Builds the grammar; the domain choices come from the codec table.
Grammar build_grammar();

}  // namespace kz9_cli
