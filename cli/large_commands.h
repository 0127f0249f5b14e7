// The subcommands whose handlers need the large libraries: arrow (DuckDB),
// page (poppler, libzip, libxml2) and fetch (the HTTP client, and through
// it TLS, Kerberos, LDAP, SSH ...). Their rows (grammar, help, usage
// errors) are in kz9 like every other row; their handlers are linked only
// into kz9_engines, the full program beside kz9 (kz9_cli_full), which
// binds them at start. kz9 hands a parsed run of one of them to that
// program whole, as it does with the engine subcommands (engines.h), so
// compress, decompress, verify, info and the rest start without loading
// those libraries.
#pragma once

#include <string>

#include "cli/subcommand.h"

namespace kz9_cli {

// The row handler of a large subcommand (a.cmd): runs its bound handler;
// else replaces this process with the program given to
// delegate_large_commands; else prints "error: the <cmd> subcommand is not
// installed in this build (...)" and returns the subcommand's failure
// status (arrow 1, page 3, fetch 4).
int run_large_command(Args& a, const CommonSetup& setup);

// Makes `run` the handler of the large subcommand `cmd`.
void bind_large_command(const std::string& cmd, CommandHandler run);

// Hands every unbound large subcommand to `program` (an absolute path),
// which is exec'd on `argv` (this process's own arguments, which must
// outlive it). Hands nothing when `program` is not an executable file.
void delegate_large_commands(const std::string& program, char** argv);

// Binds the handlers of arrow, page and fetch (kz9_cli_full only).
void bind_large_commands();

}  // namespace kz9_cli
