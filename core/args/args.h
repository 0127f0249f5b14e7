// A small table-driven argument parser for every program of the system.
//
// A program is a Grammar: either a list of subcommands (one of which must be
// given; its name is recorded under `command_dest`) or, with no
// subcommands, one list of arguments of its own. Options may be abbreviated
// to any unique prefix of a long name, take their value as the next word,
// after "=" or (single-dash aliases such as "-C") glued to the option; "--"
// ends option parsing; options and positionals may be interleaved. Help,
// version and usage errors print their text and end the run with an
// ExitRequest (0 or 2): the usage line and "<prog>: error: <message>" on
// standard error for a command line the grammar refuses.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace kz9_args {

enum class ArgKind {
  Positional,          // one required word
  OptionalPositional,  // one word or the default
  OneOrMore,           // one or more words
  Remainder,           // every word from the first non-dash word on
  Text,                // --opt TEXT
  Int,                 // --opt N
  Choice,              // --opt one of `choices` (also for positionals)
  Flag,                // --opt (true when given)
  Repeat,              // --opt TEXT, repeatable; appended to the default list (or none)
  Real,                // --opt X, a real number
  List,                // --opt [WORD ...]: zero or more words up to the next option
};

// None, flag, integer, text, list of texts, real number.
using ArgValue = std::variant<std::monostate, bool, int64_t, std::string, std::vector<std::string>, double>;

struct ArgSpec {
  std::string name;  // "--preset" for options, the destination for positionals
  ArgKind kind;
  ArgValue def;                      // default when not given
  std::vector<std::string> choices = {};  // for Choice (and choice positionals)
  std::string help = {};             // "" when the argument has none
  std::string metavar = {};          // "" = destination in upper case / choices
  bool positional_choice = false;    // a positional restricted to `choices`
  std::vector<std::string> aliases = {};  // more spellings of an option ("-C"); short ones are shown first
  bool hidden = false;               // accepted, but shown neither in the usage line nor in the help
  bool required = false;             // an option that must be given
  std::string env = {};              // environment variable whose value, when set at parse time, is the default
  // Bounds of a number value, each inclusive unless `min_excluded`; a value
  // outside them is a usage error naming the option and the value, in one
  // wording for every bound: "argument --x: must be at least 1, got 0",
  // "must not be negative", "must be positive", "must be 0-65535", "must
  // be at most 1". A Real is a finite number besides ("must be a finite
  // number, got nan"): no option takes NaN or an infinity.
  std::optional<double> min = {};
  std::optional<double> max = {};
  bool min_excluded = false;         // `min` itself is refused too ("must be positive")
  // A Text value that is a number written in a form of the program's own
  // (an age such as "7d"): `reads` gives its number, none for a text not of
  // that form, which is refused as "argument --x: not <form>: '<text>'"
  // (then " (<form_hint>)" when there is one); the number then meets the
  // bounds. The value the program gets stays the text.
  std::function<std::optional<double>(const std::string&)> reads = {};
  std::string form = {};
  std::string form_hint = {};

  bool is_option() const { return name.rfind("-", 0) == 0; }
  std::string dest() const;
  // The option's spellings in display order: short aliases, the name, long aliases.
  std::vector<std::string> spellings() const;
};

struct Subcommand {
  std::string name;
  std::optional<std::string> help;  // none: listed only among the choices
  std::vector<ArgSpec> args;
  bool hidden = false;  // accepted, but offered nowhere: not in the choices, the help or a usage error
};

struct Grammar {
  std::string prog;         // the program name shown in usage and error lines
  std::string description;  // top-level help description ("" = none)
  std::string version;      // text printed by --version ("" = the program has no --version)
  std::vector<Subcommand> commands;  // empty: a program without subcommands
  std::vector<ArgSpec> args;         // the arguments of a program without subcommands
  std::string command_dest = "cmd";  // the name the chosen subcommand is recorded under
};

// The parsed-arguments record: `cmd` (the chosen subcommand, "" for a
// program without subcommands) and one field per argument. Fields of
// arguments the chosen subcommand lacks are absent.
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
  std::optional<double> real(const std::string& dest) const;
  bool flag(const std::string& dest) const;
  std::optional<std::vector<std::string>> list(const std::string& dest) const;
};

// Parses `argv` (without the program name). Help and --version print to
// standard output and throw ExitRequest{0}; usage errors print the usage
// line and "<prog>: error: <message>" to standard error and throw
// ExitRequest{2}. Environment defaults are read here.
Args parse_args(const Grammar& g, const std::vector<std::string>& argv);

// The help text and usage line of the top level (sub == nullptr) or of one
// subcommand.
std::string format_help(const Grammar& g, const Subcommand* sub);
std::string format_usage(const Grammar& g, const Subcommand* sub);

// Ends the run as the parser ends a command line it refuses: the usage
// line of `sub` (or the top level) and "<prog>: error: <msg>" on standard
// error, then ExitRequest{2}. For checks of values the grammar admits.
[[noreturn]] void usage_error(const Grammar& g, const Subcommand* sub, const std::string& msg);

// Reads `text` as the parser reads the value of the number argument `arg`
// (an Int or a Real, or a Text that `reads` a number), bounds and all, for
// a program that finds its number words by position itself: the value, or
// the refusal in the parser's words ("argument I: must not be negative,
// got -1") with the value none.
struct NumberRead {
  ArgValue value;
  std::string refusal;  // "" when the text is a value the argument takes
};
NumberRead read_number(const ArgSpec& arg, const std::string& text);

// Number texts as the parser reads them: an integer with optional sign,
// surrounding white space and single "_" between digits; a real number in
// decimal or exponent notation (same white space, sign and "_" rules), or
// inf, infinity, nan in any letter case. None for any other text.
std::optional<int64_t> parse_int_text(const std::string& s);
// (Both are the one readers of core/text.h: base::try_parse_int, and
// base::try_parse_real with underscores.)
std::optional<double> parse_real_text(const std::string& s);

}  // namespace kz9_args
