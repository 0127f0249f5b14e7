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

// The program name of usage and error lines: "kz9", unless a program
// that is started under a name of its own sets it first (kz9_engines run
// directly; run by kz9 it keeps kz9's name).
void set_program_name(const std::string& name);

}  // namespace kz9_cli
