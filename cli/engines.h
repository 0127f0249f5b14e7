// The lazily bound entry points of the kz9 program: everything it runs
// from the layer above it. Two kinds:
//
//   engine modules      the engine subcommands (brightfold-ai, audit, media,
//                       condition-monitor, risk-tape, evidence-capsule),
//                       bound by module name; the words after the
//                       subcommand go to the engine whole.
//   command handlers    subcommands whose row (grammar, help, usage errors)
//                       is in the table of cli/ like every other, but whose
//                       handler lives with its program (sql, bundle,
//                       migrate, arrow, page) or needs the HTTP client
//                       (fetch).
//
// Both are compiled into a program and register themselves at start-up
// (an OBJECT library linked into the program); nothing is ever loaded from
// a path an input or the working directory could choose. The large
// libraries (DuckDB, the document libraries, the HTTP client, the media
// engine's video libraries: over a hundred shared objects) are linked only
// into kz9_engines, the same program with those entry points, beside kz9;
// kz9 hands such a subcommand to it whole (delegate_to_engines), so
// compress, decompress, verify, info and the rest start without loading
// them. sql, bundle and migrate are linked into kz9 itself.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "cli/subcommand.h"

namespace kz9_cli {

// An engine's entry point: the words after the subcommand, to a status.
using EngineEntry = std::function<int(const std::vector<std::string>& rest)>;

// Makes `module` bindable (called by an engine library at start-up).
void register_engine(const std::string& module, EngineEntry entry);

// The entry point of `module`, or none with the text that describes why it
// cannot be bound.
struct EngineBinding {
  std::optional<EngineEntry> entry;
  std::string load_error;
};
EngineBinding bind_engine(const std::string& module);

// Makes `run` the handler of subcommand `cmd` (called by the library that
// holds the handler, at start-up).
void register_command(const std::string& cmd, CommandHandler run);

// Hands every engine module and every command without a registered
// handler to `program` (an absolute path): running one replaces this
// process with `program` on `argv` (this process's own arguments, which
// must outlive it), which then runs the subcommand itself. Hands nothing
// when `program` is not an executable file, so those subcommands then read
// as not installed.
void delegate_to_engines(const std::string& program, char** argv);

// Flushes the standard streams and replaces this process with `program`
// on `argv`: how kz9 hands a subcommand to kz9_engines. Returns only when
// the exec failed, with errno telling why.
void exec_program(const std::string& program, char** argv);

// Runs the engine subcommand `cmd` with `rest`: its status, or 1 after the
// not-installed line when the engine cannot be bound. Returns none when
// `cmd` is not an engine subcommand.
std::optional<int> run_engine_subcommand(const std::string& cmd, const std::vector<std::string>& rest);

// The row handler of a subcommand whose handler is registered
// (register_command): runs it; else replaces this process with the
// program given to delegate_to_engines; else prints "error: the <cmd>
// subcommand is not installed in this build (...)" and returns the
// subcommand's failure status (page 3, fetch 4, the others 1).
int run_bound_command(Args& a, const CommonSetup& setup);

}  // namespace kz9_cli
