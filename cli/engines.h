// Engine modules of the engine subcommands (brightfold-ai, audit, media,
// condition-monitor, risk-tape, evidence-capsule). An engine is bound by
// its module name when its subcommand runs. Engines are compiled into a
// program and register themselves; nothing is ever loaded from a path an
// input or the working directory could choose. The engines' libraries
// (the media engine's video libraries are over a hundred shared objects)
// are linked into kz9_engines, the same program with its engines, beside
// kz9; kz9 hands an engine subcommand to it whole (see
// delegate_engines), so every other subcommand starts without loading them.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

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

// Binds every engine module to `program` (an absolute path): running the
// engine replaces this process with `program` on `argv` (this process's
// own arguments, which must outlive it), which then runs the subcommand
// itself. Binds nothing when `program` is not an executable file, so the
// engines then read as not installed.
void delegate_engines(const std::string& program, char** argv);

// Flushes the standard streams and replaces this process with `program`
// on `argv`: how kz9 hands a subcommand to kz9_engines. Returns only when
// the exec failed, with errno telling why.
void exec_program(const std::string& program, char** argv);

// Runs the engine subcommand `cmd` with `rest`: its status, or 1 after the
// not-installed line when the engine cannot be bound. Returns none when
// `cmd` is not an engine subcommand.
std::optional<int> run_engine_subcommand(const std::string& cmd, const std::vector<std::string>& rest);

}  // namespace kz9_cli
