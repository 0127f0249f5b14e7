// Engine modules of the engine subcommands (brightfold-ai, audit, media,
// condition-monitor, risk-tape, evidence-capsule). An engine is bound by
// its module name when its subcommand runs. Engines are compiled into the
// program and register themselves; nothing is ever loaded from a path, so
// no input and no working directory can choose the code that runs.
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

// Runs the engine subcommand `cmd` with `rest`: its status, or 1 after the
// not-installed line when the engine cannot be bound. Returns none when
// `cmd` is not an engine subcommand.
std::optional<int> run_engine_subcommand(const std::string& cmd, const std::vector<std::string>& rest);

}  // namespace kz9_cli
