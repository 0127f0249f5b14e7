// A small table-driven argument parser: one top-level parser with a
// required subcommand, each subcommand a list of argument specs. Options
// may be abbreviated to any unique prefix, take their value as the next
// word or after "=", and "--" ends option parsing. Help, version and usage
// errors print their text and end the run with an ExitRequest (0 or 2).
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace kz9_cli {

enum class ArgKind {
  Positional,          // one required word
  OptionalPositional,  // one word or the default
  OneOrMore,           // one or more words
  Remainder,           // every word from the first non-dash word on
  Text,                // --opt TEXT
  Int,                 // --opt N
  Choice,              // --opt one of `choices` (also for positionals)
  Flag,                // --opt (true when given)
  Repeat,              // --opt TEXT, repeatable; list or none
};

// None, flag, integer, text, list of texts.
using ArgValue = std::variant<std::monostate, bool, int64_t, std::string, std::vector<std::string>>;

struct ArgSpec {
  std::string name;  // "--preset" for options, the destination for positionals
  ArgKind kind;
  ArgValue def;                      // default when not given
  std::vector<std::string> choices;  // for Choice (and choice positionals)
  std::string help;                  // "" when the argument has none
  std::string metavar;               // "" = destination in upper case / choices
  bool positional_choice = false;    // a positional restricted to `choices`

  bool is_option() const { return name.rfind("--", 0) == 0; }
  std::string dest() const;
};

struct Subcommand {
  std::string name;
  std::optional<std::string> help;  // none: listed only among the choices
  std::vector<ArgSpec> args;
};

struct Grammar {
  std::string prog;         // "kz9"
  std::string description;  // top-level help description
  std::string version;      // text printed by --version
  std::vector<Subcommand> commands;
};

// The parsed-arguments record: `cmd` and one field per argument of the
// chosen subcommand. Fields of arguments the subcommand lacks are absent.
class Args {
 public:
  std::string cmd;
  std::map<std::string, ArgValue> fields;

  bool has(const std::string& dest) const { return fields.count(dest) != 0; }
  bool is_none(const std::string& dest) const;
  // Typed reads; `fallback` is used when the field is absent or none.
  std::string text(const std::string& dest, const std::string& fallback = "") const;
  std::optional<std::string> opt_text(const std::string& dest) const;
  std::optional<int64_t> integer(const std::string& dest) const;
  bool flag(const std::string& dest) const;
  std::optional<std::vector<std::string>> list(const std::string& dest) const;
};

// Parses `argv` (without the program name). Help and --version print to
// standard output and throw ExitRequest{0}; usage errors print the usage
// line and "<prog>: error: <message>" to standard error and throw
// ExitRequest{2}.
Args parse_args(const Grammar& g, const std::vector<std::string>& argv);

// The help text of the top level or of one subcommand (for tests).
std::string format_help(const Grammar& g, const Subcommand* sub);
std::string format_usage(const Grammar& g, const Subcommand* sub);

}  // namespace kz9_cli
