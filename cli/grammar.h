// The kz9 argument grammar: nineteen subcommands with their arguments,
// defaults, choices and help texts, as one table.
#pragma once

#include "cli/args.h"

namespace kz9_cli {

// Version text printed by --version after "KZ-9 ". (The container module
// has no version constant of its own yet; this is the one place.)
inline constexpr const char* KZ9_VERSION = "0.2.2";

// Builds the grammar; the domain choices come from the codec registry.
Grammar build_grammar();

}  // namespace kz9_cli
