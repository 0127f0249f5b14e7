// The subcommands of the kz9 program as one table: a row per subcommand
// holds its grammar and its handler, and each row is written in a file of
// its own (cli/cmd_<name>.cc). A subsystem that lands replaces its row's
// handler; a new subcommand adds a file and one line to command_table().
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "cli/args.h"

namespace kz9_cli {

// The values of the shared setup step: delimiter with its escapes
// resolved (and whether --delim gave it), quote-aware flag, backend id.
struct CommonSetup {
  std::string delimiter = ",";
  bool delimiter_given = false;
  bool quote_aware = false;
  int backend = 0;
};
CommonSetup shared_setup(const Args& args);

// Runs a parsed subcommand; returns the process status. Errors pass.
using CommandHandler = int (*)(Args& args, const CommonSetup& setup);

struct CommandRow {
  Subcommand grammar;  // name, help, arguments
  CommandHandler run;  // the handler
  // Whether the shared setup step runs first (its --delim escapes may
  // fail); the engine subcommands and fetch come before it.
  bool setup = true;
};

// Every subcommand, in the order the help lists them.
const std::vector<CommandRow>& command_table();

// The row of `name`, or null.
const CommandRow* find_command(const std::string& name);

// One row per subcommand file.
CommandRow compress_command();
CommandRow decompress_command();
CommandRow verify_command();
CommandRow bench_command();
CommandRow query_command();
CommandRow sql_command();
CommandRow info_command();
CommandRow arrow_command();
CommandRow integrity_command();
CommandRow page_command();
CommandRow bundle_command();
CommandRow migrate_command();
CommandRow fetch_command();
// An engine subcommand: the words after it go to the engine (engines.h).
CommandRow engine_command(const std::string& name, const std::string& help, const std::string& rest_help);
// An engine subcommand of an outside engine that no build of ours
// provides: hidden from the help and the choices, and every run of it
// answers that the engine is not installed (kz9_main).
CommandRow outside_engine_command(const std::string& name, const std::string& help, const std::string& rest_help);

// ---- pieces the subcommand files share --------------------------------------

// Ends the run with a usage error of subcommand `command`: its usage line
// and "kz9 <command>: error: <message>" on standard error, status 2.
[[noreturn]] void command_usage_error(const std::string& command, const std::string& message);

// Argument declarations.
ArgSpec pos(const std::string& name, const std::string& help = "");
ArgSpec choice_pos(const std::string& name, std::vector<std::string> choices, const std::string& help = "");
ArgSpec opt_pos(const std::string& name);
ArgSpec rest(const std::string& help);
ArgSpec text(const std::string& name, ArgValue def = ArgValue{}, const std::string& help = "",
             const std::string& metavar = "");
ArgSpec integer(const std::string& name, ArgValue def = ArgValue{}, const std::string& help = "");
// `a` with the bounds of its number: at least `min`, and at most `max` when
// given; the parser refuses a value outside them.
ArgSpec within(ArgSpec a, double min, std::optional<double> max = std::nullopt);
ArgSpec choice(const std::string& name, std::vector<std::string> choices, const std::string& def,
               const std::string& help = "");
ArgSpec flag(const std::string& name, const std::string& help = "");
ArgSpec repeat(const std::string& name, const std::string& metavar, const std::string& help);

// --templates, --preset, --max-lines, --delim, --quoted, --backend.
void add_common(std::vector<ArgSpec>& args);

// The codec table's domain names in id order, with "auto" last when asked.
std::vector<std::string> domain_choices(bool with_auto);

// The backend id of a --backend choice ("zstd" or "xz").
int backend_id(const std::string& name);

// Runs a command's `body` that reads the container `input`; a damaged
// container met on the way (KZ9Error, LZMAError, ZstdError: the readers
// and the container layer raise every damage as one of these) is a decode
// failure: "error: '<input>' is damaged: <what>" on standard error and
// status 2 ("error: '<input>': not a KZ-9 file (...)" for a file that is
// no container at all).
int reading(const std::string& input, const std::function<int()>& body);
// Refuses, as a usage error of `command`, a field delimiter no table can
// have: an empty one, or one holding a line break (`typed` as the user
// typed it, `delimiter` with its escapes resolved).
void check_delimiter(const std::string& command, const std::string& typed, const std::string& delimiter);
// --preset, 9 by default.
int preset_of(const Args& a);
// A count option: absent stays absent; negative is a ValueError.
std::optional<uint64_t> positive_count(std::optional<int64_t> v);

}  // namespace kz9_cli
