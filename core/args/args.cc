/*
 * Turns a command line into an Args value as a Grammar describes it, and words the usage, help and
 * refusals that go with it. parse_args finds the subcommand (or takes the program itself as the
 * scope) and parse_scope walks that scope's words once, storing options as they come and setting
 * positionals aside. Positionals are bound, choices checked and environment defaults filled in
 * after the walk, in that order. Values are stored in Args::fields under ArgSpec::dest(), where
 * the typed getters at the end look them up. Help, version and usage errors do not return: they
 * print, flush and throw base::ExitRequest, with 0 for the first two and 2 for an error.
 */
#include "core/args/args.h"

#include <locale.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <iostream>
#include <limits>
#include <set>
#include <sstream>

#include "core/errors.h"
#include "core/program.h"
#include "core/text.h"

namespace kz9_args {
namespace {

// The cast to unsigned char is needed because std::toupper is undefined for the negative values a
// plain char can hold.
std::string upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

std::string join(const std::vector<std::string>& v, const std::string& sep) {
  std::string out;
  for (size_t i = 0; i < v.size(); ++i) out += (i ? sep : "") + v[i];
  return out;
}

// "%%" in a help text shows as one percent sign.
std::string unescape_percent(const std::string& s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    out += s[i];
    // The first sign of a pair is already copied, so the second is skipped: "100%%" gives "100%"
    // and "%%%" gives "%%". A lone sign stays as it is.
    if (s[i] == '%' && i + 1 < s.size() && s[i + 1] == '%') ++i;
  }
  return out;
}

// A word that the parser reads as an option: starts with "-", is not a lone
// dash and not a negative number (one rule with the programs that read
// their words by position).
bool is_dash_word(const std::string& w) { return base::is_option_word(w); }

std::string choices_text(const std::vector<std::string>& c) {
  std::vector<std::string> q;
  for (auto& s : c) q.push_back("'" + s + "'");
  return join(q, ", ");
}

// The subcommands a user is offered, in order (hidden ones left out).
std::vector<std::string> offered_names(const Grammar& g) {
  std::vector<std::string> names;
  for (const auto& c : g.commands)
    if (!c.hidden) names.push_back(c.name);
  return names;
}

// An explicit metavar wins, then the choices in braces, then the destination name, in capitals for
// an option: "--out-dir" shows as OUT_DIR.
std::string metavar_of(const ArgSpec& a) {
  if (!a.metavar.empty()) return a.metavar;
  if (!a.choices.empty()) return "{" + join(a.choices, ",") + "}";
  return a.is_option() ? upper(a.dest()) : a.dest();
}

bool takes_value(const ArgSpec& a) { return a.kind != ArgKind::Flag; }

// "OUTDIR" or "[COLUMNS ...]" after an option's spelling.
std::string value_shape(const ArgSpec& a) {
  std::string mv = metavar_of(a);
  if (a.kind == ArgKind::List) return "[" + mv + " ...]";
  return mv;
}

// Brackets mark what may be left out, so a required option stands bare. An option shows its first
// spelling, which is a short one when it has any (see ArgSpec::spellings). A OneOrMore positional
// with metavar FILE reads "FILE [FILE ...]".
std::string usage_piece(const ArgSpec& a) {
  std::string mv = metavar_of(a);
  if (a.is_option()) {
    std::string inv = a.spellings().front();
    if (takes_value(a)) inv += " " + value_shape(a);
    return a.required ? inv : "[" + inv + "]";
  }
  switch (a.kind) {
    case ArgKind::OptionalPositional: return "[" + mv + "]";
    case ArgKind::OneOrMore: return mv + " [" + mv + " ...]";
    case ArgKind::Remainder: return "...";
    default: return mv;
  }
}

std::string help_row(const std::string& invocation, const std::string& help) {
  std::string row = "  " + invocation;
  if (help.empty()) return row + "\n";
  // Help texts start at column 24. An invocation of up to 22 characters, indent included, leaves
  // at least two spaces before the help: "-h, --help" makes a row of 12 and gets 12 spaces. A
  // longer one puts its help on the next line at the same column.
  if (row.size() <= 22) return row + std::string(24 - row.size(), ' ') + unescape_percent(help) + "\n";
  return row + "\n" + std::string(24, ' ') + unescape_percent(help) + "\n";
}

// The arguments and the name shown in messages of one parsing scope: a
// subcommand, or the program itself when it has no subcommands.
const std::vector<ArgSpec>& specs_of(const Grammar& g, const Subcommand* sub) { return sub ? sub->args : g.args; }
std::string prog_of(const Grammar& g, const Subcommand* sub) { return sub ? g.prog + " " + sub->name : g.prog; }


[[noreturn]] void show_help(const Grammar& g, const Subcommand* sub) {
  std::cout << format_help(g, sub);
  std::cout.flush();
  throw base::ExitRequest{0};
}

[[noreturn]] void show_version(const Grammar& g) {
  std::cout << g.version << "\n";
  std::cout.flush();
  throw base::ExitRequest{0};
}

// Built-in options of a scope besides the grammar's own.
enum class Builtin { None, Help, Version };

// The outcome of a lookup: a grammar option, a built-in, or neither when both members keep their
// defaults. The pointer refers into the grammar's own argument list, so it is valid as long as the
// grammar is.
struct Found {
  const ArgSpec* arg = nullptr;
  Builtin builtin = Builtin::None;
};

// The option spelled `name` (exact spelling first, then a unique prefix of
// a long spelling); nothing found when neither matches.
Found find_option(const Grammar& g, const Subcommand* sub, const std::string& name) {
  // "--version" exists at the program's level alone, and there only when the grammar has a version
  // text; inside a subcommand it is looked up like any other word.
  const bool version = !sub && !g.version.empty();
  for (const auto& a : specs_of(g, sub)) {
    if (!a.is_option()) continue;
    for (const auto& s : a.spellings())
      if (s == name) return {&a, Builtin::None};
  }
  // The grammar's options were tried first, so one that spells itself "--help" takes precedence
  // over the built-in here.
  if (name == "--help") return {nullptr, Builtin::Help};
  if (version && name == "--version") return {nullptr, Builtin::Version};
  // Prefixes are tried for long names with at least one character after the dashes. A bare "--"
  // would be a prefix of every long spelling.
  if (name.rfind("--", 0) != 0 || name.size() <= 2) return {};
  // Spellings are counted, not options, so two long aliases of one option that share the prefix
  // also make it ambiguous. The built-ins compete on equal terms: with a "--verbose" option,
  // "--ver" matches both that and "--version" where a version is offered. `hit` keeps the last
  // match, which is why it is used only when there is a single one.
  std::vector<std::string> hits;
  Found hit;
  for (const auto& a : specs_of(g, sub)) {
    if (!a.is_option()) continue;
    for (const auto& s : a.spellings()) {
      if (s.rfind("--", 0) == 0 && s.rfind(name, 0) == 0) {
        hits.push_back(s);
        hit = {&a, Builtin::None};
      }
    }
  }
  if (std::string("--help").rfind(name, 0) == 0) {
    hits.push_back("--help");
    hit = {nullptr, Builtin::Help};
  }
  if (version && std::string("--version").rfind(name, 0) == 0) {
    hits.push_back("--version");
    hit = {nullptr, Builtin::Version};
  }
  if (hits.size() > 1) usage_error(g, sub, "ambiguous option: " + name + " could match " + join(hits, ", "));
  return hits.empty() ? Found{} : hit;
}

// A bound as the refusal shows it: a whole number without a point.
std::string bound_text(double b) {
  // The limit of 1e15 keeps the cast to int64_t in range and exact, so 4096.0 shows as "4096".
  // Fractions and larger magnitudes go through the stream's default format, 0.5 as "0.5".
  if (b == std::floor(b) && std::fabs(b) < 1e15) return std::to_string(static_cast<int64_t>(b));
  std::ostringstream out;
  out << b;
  return out.str();
}

// What `a`'s bounds require, as the refusal words it ("must be at least 1").
std::string bounds_rule(const ArgSpec& a) {
  // At least one bound must be set, since the last line dereferences max without a test;
  // bounds_refusal makes sure of it. A minimum of 1 with a maximum of 9 reads "must be 1-9".
  if (a.min && a.min_excluded) return *a.min == 0 ? "must be positive" : "must be more than " + bound_text(*a.min);
  if (a.min && a.max) return "must be " + bound_text(*a.min) + "-" + bound_text(*a.max);
  if (a.min) return *a.min == 0 ? "must not be negative" : "must be at least " + bound_text(*a.min);
  return "must be at most " + bound_text(*a.max);
}

// The refusal of the number `v`, given as `text`, by `a`'s bounds; "" when
// `a` takes it.
std::string bounds_refusal(const ArgSpec& a, double v, const std::string& text) {
  const std::string got = ", got " + std::string(base::trim(text));
  // Comes before the test for missing bounds, so a real option without any bounds refuses
  // infinities and NaN too.
  if (a.kind == ArgKind::Real && !std::isfinite(v)) return "must be a finite number" + got;
  if (!a.min && !a.max) return "";
  // The comparisons are negated so that a NaN would count as out of bounds; written directly, both
  // would be false for it and let it pass.
  const bool low = a.min && (a.min_excluded ? !(v > *a.min) : !(v >= *a.min));
  const bool high = a.max && !(v <= *a.max);
  return low || high ? bounds_rule(a) + got : "";
}

// Reads `text` as the kind of `a` reads it into `value`; returns the
// refusal, without the argument's name ("" when `a` takes the value).
std::string read_value(const ArgSpec& a, const std::string& text, ArgValue& value) {
  // The value as a double, used for the bounds check at the end. Cases that have no number to
  // check return before reaching it.
  double number = 0;
  switch (a.kind) {
    case ArgKind::Int: {
      const std::optional<int64_t> v = parse_int_text(text);
      if (!v) return "invalid int value: '" + text + "'";
      // Stored before the bounds are checked, so `value` may be filled although a refusal is
      // returned. Callers must look at the refusal first.
      value = *v;
      number = static_cast<double>(*v);
      break;
    }
    case ArgKind::Real: {
      const std::optional<double> v = parse_real_text(text);
      if (!v) return "invalid float value: '" + text + "'";
      value = *v;
      number = *v;
      break;
    }
    case ArgKind::Choice:
      if (std::find(a.choices.begin(), a.choices.end(), text) == a.choices.end())
        return "invalid choice: '" + text + "' (choose from " + choices_text(a.choices) + ")";
      value = text;
      return "";
    default: {
      // The stored value stays the text as typed, even when `reads` turns it into a number; that
      // number serves the bounds check. Without a `reads` function, any text is accepted.
      value = text;
      if (!a.reads) return "";
      const std::optional<double> v = a.reads(text);
      if (!v || !std::isfinite(*v))
        return "not " + a.form + ": '" + text + "'" + (a.form_hint.empty() ? "" : " (" + a.form_hint + ")");
      number = *v;
      break;
    }
  }
  return bounds_refusal(a, number, text);
}

// Names an option by all its spellings, as in "argument -o/--output: ", so a refusal reads the
// same whichever one was typed.
std::string label_of(const ArgSpec& a) { return "argument " + join(a.spellings(), "/") + ": "; }

// The value text `text` as the kind of `a` reads it, or a usage error.
ArgValue convert(const Grammar& g, const Subcommand* sub, const ArgSpec& a, const std::string& text) {
  ArgValue value;
  const std::string refusal = read_value(a, text, value);
  if (!refusal.empty()) usage_error(g, sub, label_of(a) + refusal);
  return value;
}

// The option a dash word names, and a value given with it ("--x=v", "-Cv").
struct OptionWord {
  std::optional<std::string> inline_value;
  Found found;
};

// Tries the whole word first, then the part before the first "=", and for a single-dash word
// without "=" its first two characters. The word must be one that is_dash_word accepts, so it has
// a second character to look at. When nothing is found `inline_value` may still be set, so the
// caller tests `found` first.
OptionWord find_option_word(const Grammar& g, const Subcommand* sub, const std::string& w) {
  OptionWord o{std::nullopt, find_option(g, sub, w)};
  if (o.found.arg || o.found.builtin != Builtin::None) return o;
  size_t eq = w.find('=');
  if (eq != std::string::npos) {
    o.inline_value = w.substr(eq + 1);
    o.found = find_option(g, sub, w.substr(0, eq));
  } else if (w[1] != '-' && w.size() > 2) {
    Found s = find_option(g, sub, w.substr(0, 2));
    // Only an option that takes a value may have text attached: "-Cv" gives "-C" the value "v".
    // Flags are not bundled, so "-ab" is not read as "-a" and "-b".
    if (s.arg && takes_value(*s.arg)) {
      o.inline_value = w.substr(2);
      o.found = s;
    }
  }
  return o;
}

// Stores what option `opt`, spelt by words[i], is given: its inline value
// or the words after it (i then points at the last word taken).
void take_option(const Grammar& g, const Subcommand* sub, const ArgSpec& opt,
                 const std::optional<std::string>& inline_value, const std::vector<std::string>& words, size_t& i,
                 Args& out) {
  if (opt.kind == ArgKind::Flag) {
    if (inline_value) usage_error(g, sub, label_of(opt) + "ignored explicit argument '" + *inline_value + "'");
    out.fields[opt.dest()] = true;
    return;
  }
  // A dash word or "--" ends the search for values, so a value that looks like an option has to be
  // given inline, as in "--x=-y".
  auto is_value_word = [&](size_t k) { return k < words.size() && !is_dash_word(words[k]) && words[k] != "--"; };
  // A list takes every value word that follows, up to the next dash word or "--", including words
  // meant as positionals. It may end up empty, and a second occurrence replaces the first. An
  // inline value makes a list of exactly one item.
  if (opt.kind == ArgKind::List) {
    std::vector<std::string> items;
    if (inline_value) {
      items.push_back(*inline_value);
    } else {
      while (is_value_word(i + 1)) items.push_back(words[++i]);
    }
    out.fields[opt.dest()] = std::move(items);
    return;
  }
  std::string value;
  if (inline_value) {
    value = *inline_value;
  } else {
    if (!is_value_word(i + 1)) usage_error(g, sub, label_of(opt) + "expected one argument");
    value = words[++i];
  }
  // Each occurrence adds one item, stored as text without conversion. A default that is not a list
  // is replaced by an empty one first, while a default that is a list is kept and added to.
  if (opt.kind == ArgKind::Repeat) {
    auto& field = out.fields[opt.dest()];
    if (!std::holds_alternative<std::vector<std::string>>(field)) field = std::vector<std::string>{};
    std::get<std::vector<std::string>>(field).push_back(value);
  } else {
    // A later occurrence overwrites an earlier one, but each is checked: a bad first value is
    // refused even if a good one follows.
    out.fields[opt.dest()] = convert(g, sub, opt, value);
  }
}

// Binds the positionals in order and the remainder; returns the missing
// required arguments in declaration order. Positionals left over join
// `extras`.
std::vector<std::string> bind_positionals(const std::vector<ArgSpec>& specs,
                                          const std::vector<std::string>& positionals,
                                          const std::vector<std::string>& rest,
                                          const std::set<const ArgSpec*>& given, std::vector<std::string>& extras,
                                          Args& out) {
  // Index of the first positional not yet bound; each case advances it by what it takes.
  size_t next = 0;
  std::vector<std::string> missing;
  for (const auto& a : specs) {
    if (a.is_option()) {
      // Only options seen on the command line count here. Environment defaults are applied after
      // this check, so a variable does not satisfy a required option.
      if (a.required && !given.count(&a)) missing.push_back(join(a.spellings(), "/"));
      continue;
    }
    switch (a.kind) {
      case ArgKind::Remainder:
        // Takes no positionals: in a scope with a remainder, parse_scope sends every non-option
        // word to `rest` and leaves `positionals` empty.
        out.fields[a.dest()] = rest;
        break;
      case ArgKind::OneOrMore:
        if (next >= positionals.size()) {
          missing.push_back(a.dest());
        } else {
          out.fields[a.dest()] =
              std::vector<std::string>(positionals.begin() + static_cast<long>(next), positionals.end());
          // Takes everything left, so it has to be declared last: a required positional after it
          // would be reported as missing.
          next = positionals.size();
        }
        break;
      case ArgKind::OptionalPositional:
        out.fields[a.dest()] = next < positionals.size() ? ArgValue(positionals[next++]) : a.def;
        break;
      default:
        if (next >= positionals.size()) {
          missing.push_back(a.dest());
        } else {
          out.fields[a.dest()] = positionals[next++];
        }
        break;
    }
  }
  for (size_t k = next; k < positionals.size(); ++k) extras.push_back(positionals[k]);
  return missing;
}

// Checks positionals, which bind_positionals stores without conversion; options are skipped. An
// optional positional that is absent and has no text default holds no string and passes, while a
// text default is checked like a typed word.
void check_choices(const Grammar& g, const Subcommand* sub, const std::vector<ArgSpec>& specs, Args& out) {
  for (const auto& a : specs) {
    if (a.is_option() || a.choices.empty()) continue;
    const auto& v = out.fields[a.dest()];
    if (!std::holds_alternative<std::string>(v)) continue;
    const auto& s = std::get<std::string>(v);
    if (std::find(a.choices.begin(), a.choices.end(), s) == a.choices.end())
      usage_error(g, sub,
                  "argument " + a.dest() + ": invalid choice: '" + s + "' (choose from " + choices_text(a.choices) + ")");
  }
}

// Defaults from the environment, read now, for options not given.
void apply_environment(const Grammar& g, const Subcommand* sub, const std::vector<ArgSpec>& specs,
                       const std::set<const ArgSpec*>& given, Args& out) {
  // Must run after the walk has filled `given`, because a variable may replace a default but not a
  // value from the command line.
  for (const auto& a : specs) {
    if (!a.is_option() || a.env.empty() || given.count(&a)) continue;
    const char* v = std::getenv(a.env.c_str());
    if (!v) continue;
    switch (a.kind) {
      // Any non-empty text turns the flag on, "0" included; an empty variable turns it off even if
      // its default is on.
      case ArgKind::Flag: out.fields[a.dest()] = *v != '\0'; break;
      case ArgKind::Repeat:
      // The whole variable becomes one item: "a,b" is not split.
      case ArgKind::List: out.fields[a.dest()] = std::vector<std::string>{v}; break;
      case ArgKind::Int:
      // Goes through the same conversion as a typed value, so a bad number in the environment is a
      // usage error naming the option.
      case ArgKind::Real: out.fields[a.dest()] = convert(g, sub, a, v); break;
      default: out.fields[a.dest()] = std::string(v); break;
    }
  }
}

Args parse_scope(const Grammar& g, const Subcommand* sub, const std::vector<std::string>& words) {
  const std::vector<ArgSpec>& specs = specs_of(g, sub);
  Args out;
  out.cmd = sub ? sub->name : "";
  std::vector<std::string> positionals, extras;
  // With a remainder, the first word that is not an option starts it, and all later words go to it
  // untouched, dash words and "--" included: "-v run -x" gives the option "-v" and the remainder
  // "run", "-x".
  const bool has_remainder =
      std::any_of(specs.begin(), specs.end(), [](const ArgSpec& a) { return a.kind == ArgKind::Remainder; });
  std::vector<std::string> rest;
  bool rest_started = false, opts_done = false;
  std::set<const ArgSpec*> given;

  // Every option gets its field before the walk, so one that is not given reads as its default.
  // Positionals get theirs in bind_positionals.
  for (const auto& a : specs) {
    if (a.is_option()) out.fields[a.dest()] = a.def;
  }

  for (size_t i = 0; i < words.size(); ++i) {
    const std::string& w = words[i];
    if (rest_started) {
      rest.push_back(w);
      continue;
    }
    // Only the first "--" is dropped. Words after it are taken as they are, so a second "--" is
    // itself a positional or starts the remainder.
    if (!opts_done && w == "--") {
      opts_done = true;
      continue;
    }
    if (opts_done || !is_dash_word(w)) {
      if (has_remainder) {
        rest_started = true;
        rest.push_back(w);
      } else {
        positionals.push_back(w);
      }
      continue;
    }
    // Matched here because find_option knows only the long form of help.
    if (w == "-h") show_help(g, sub);
    const OptionWord o = find_option_word(g, sub, w);
    if (o.found.builtin == Builtin::Help) show_help(g, sub);
    if (o.found.builtin == Builtin::Version) show_version(g);
    if (!o.found.arg) {
      // Collected rather than refused at once, so a help option later in the line still works and
      // the error can name all unknown words together.
      extras.push_back(w);
      continue;
    }
    // Kept by address, so the later steps must loop over this same `specs` vector; a copy of it
    // would make every option look as if it had not been given.
    given.insert(o.found.arg);
    take_option(g, sub, *o.found.arg, o.inline_value, words, i, out);
  }

  // A word the parser does not know is named before what is missing: a
  // lone "--bogus" is that option's fault, not a missing argument's.
  const std::vector<std::string> missing = bind_positionals(specs, positionals, rest, given, extras, out);
  if (!extras.empty()) usage_error(g, sub, "unrecognized arguments: " + join(extras, " "));
  if (!missing.empty()) usage_error(g, sub, "the following arguments are required: " + join(missing, ", "));
  check_choices(g, sub, specs, out);
  // Comes last, so faults in what was typed are reported before faults in the environment.
  apply_environment(g, sub, specs, given, out);
  return out;
}

}  // namespace

// The key in Args::fields. For an option it is the first long spelling without its dashes and with
// "-" turned into "_", so "-o" with "--out-dir" gives "out_dir". With short spellings alone, the
// name loses its leading dashes: "-j" gives "j". A positional keeps its name unchanged.
std::string ArgSpec::dest() const {
  if (!is_option()) return name;
  std::string d;
  for (const auto& s : spellings())
    if (s.rfind("--", 0) == 0) {
      d = s.substr(2);
      break;
    }
  if (d.empty()) d = name.substr(name.find_first_not_of('-'));
  std::replace(d.begin(), d.end(), '-', '_');
  return d;
}

// Short aliases come first, then the name, then long aliases: the name "--output" with the alias
// "-o" gives "-o", "--output". Usage shows the front of this list and dest() takes its first long
// entry, so the order matters to both. The name is included in any case, so the list is not empty.
std::vector<std::string> ArgSpec::spellings() const {
  std::vector<std::string> out;
  for (const auto& s : aliases)
    if (s.rfind("--", 0) != 0) out.push_back(s);
  out.push_back(name);
  for (const auto& s : aliases)
    if (s.rfind("--", 0) == 0) out.push_back(s);
  return out;
}

// True both for a destination that was not stored and for one stored without a value.
bool Args::is_none(const std::string& dest) const {
  auto it = fields.find(dest);
  return it == fields.end() || std::holds_alternative<std::monostate>(it->second);
}

// Falls back when the field is absent and also when it holds another type; a number is not turned
// into text.
std::string Args::text(const std::string& dest, const std::string& fallback) const {
  auto it = fields.find(dest);
  if (it == fields.end() || !std::holds_alternative<std::string>(it->second)) return fallback;
  return std::get<std::string>(it->second);
}

std::optional<std::string> Args::opt_text(const std::string& dest) const {
  auto it = fields.find(dest);
  if (it == fields.end() || !std::holds_alternative<std::string>(it->second)) return std::nullopt;
  return std::get<std::string>(it->second);
}

// A field holding a real number gives nothing rather than a truncated integer.
std::optional<int64_t> Args::integer(const std::string& dest) const {
  auto it = fields.find(dest);
  if (it == fields.end() || !std::holds_alternative<int64_t>(it->second)) return std::nullopt;
  return std::get<int64_t>(it->second);
}

std::optional<double> Args::real(const std::string& dest) const {
  auto it = fields.find(dest);
  if (it == fields.end()) return std::nullopt;
  if (std::holds_alternative<double>(it->second)) return std::get<double>(it->second);
  // A whole-number default of a real option reads as a real number.
  if (std::holds_alternative<int64_t>(it->second)) return static_cast<double>(std::get<int64_t>(it->second));
  return std::nullopt;
}

bool Args::flag(const std::string& dest) const {
  auto it = fields.find(dest);
  return it != fields.end() && std::holds_alternative<bool>(it->second) && std::get<bool>(it->second);
}

// Returns a copy. An option given without items yields an empty list, which differs from nullopt
// for a field that holds no list.
std::optional<std::vector<std::string>> Args::list(const std::string& dest) const {
  auto it = fields.find(dest);
  if (it == fields.end() || !std::holds_alternative<std::vector<std::string>>(it->second)) return std::nullopt;
  return std::get<std::vector<std::string>>(it->second);
}

// Applies the same reading and bounds as the command line, but hands the refusal back instead of
// printing it and ending the program.
NumberRead read_number(const ArgSpec& arg, const std::string& text) {
  NumberRead r;
  const std::string refusal = read_value(arg, text, r.value);
  // read_value may have stored a number before its bounds refused it, so the value is cleared
  // along with setting the error.
  if (!refusal.empty()) r = {ArgValue{}, label_of(arg) + refusal};
  return r;
}

std::optional<int64_t> parse_int_text(const std::string& text) { return base::try_parse_int(text); }

std::optional<double> parse_real_text(const std::string& text) { return base::try_parse_real(text, true); }

std::string format_usage(const Grammar& g, const Subcommand* sub) {
  // The top level of a program with subcommands lists their names alone; each subcommand's
  // arguments appear in its own usage.
  if (!sub && !g.commands.empty()) {
    const std::vector<std::string> names = offered_names(g);
    return "usage: " + g.prog + " [-h]" + (g.version.empty() ? "" : " [--version]") + " {" + join(names, ",") +
           "} ...\n";
  }
  std::string u = "usage: " + prog_of(g, sub) + " [-h]";
  if (!sub && !g.version.empty()) u += " [--version]";
  // Options are listed before positionals whatever their order in the grammar, which takes two
  // passes.
  for (const auto& a : specs_of(g, sub))
    if (a.is_option() && !a.hidden) u += " " + usage_piece(a);
  for (const auto& a : specs_of(g, sub))
    if (!a.is_option() && !a.hidden) u += " " + usage_piece(a);
  return u + "\n";
}

std::string format_help(const Grammar& g, const Subcommand* sub) {
  std::string h = format_usage(g, sub) + "\n";
  if (!sub && !g.commands.empty()) {
    if (!g.description.empty()) h += g.description + "\n\n";
    h += "positional arguments:\n";
    h += "  {" + join(offered_names(g), ",") + "}\n";
    // A subcommand without a help text gets no row here, though it is still named in the braces
    // above.
    for (const auto& c : g.commands)
      if (c.help && !c.hidden) h += help_row("  " + c.name, *c.help);
    h += "\noptions:\n";
    h += help_row("-h, --help", "show this help message and exit");
    if (!g.version.empty()) h += help_row("--version", "show program's version number and exit");
    return h;
  }
  if (sub && sub->help) h += unescape_percent(*sub->help) + "\n\n";
  if (!sub && !g.description.empty()) h += g.description + "\n\n";
  bool any_pos = false;
  for (const auto& a : specs_of(g, sub)) {
    if (a.is_option() || a.hidden) continue;
    // The heading waits for the first visible positional, so a scope that has none prints no empty
    // section.
    if (!any_pos) h += "positional arguments:\n";
    any_pos = true;
    // A remainder appears in the usage line as "...", so its row is labelled with its destination.
    h += help_row(a.kind == ArgKind::Remainder ? a.dest() : metavar_of(a), a.help);
  }
  if (any_pos) h += "\n";
  h += "options:\n";
  h += help_row("-h, --help", "show this help message and exit");
  if (!sub && !g.version.empty()) h += help_row("--version", "show program's version number and exit");
  for (const auto& a : specs_of(g, sub)) {
    if (!a.is_option() || a.hidden) continue;
    std::vector<std::string> spelled;
    // The value is repeated after each spelling, as in "-o DIR, --output DIR".
    for (const auto& s : a.spellings()) spelled.push_back(takes_value(a) ? s + " " + value_shape(a) : s);
    h += help_row(join(spelled, ", "), a.help);
  }
  return h;
}

// Without subcommands all words belong to the program's own scope. Otherwise the first word other
// than "--" decides: the loop moves on past "--" alone, and any other word ends in help, version,
// a subcommand or an error.
Args parse_args(const Grammar& g, const std::vector<std::string>& argv) {
  if (g.commands.empty()) return parse_scope(g, nullptr, argv);
  for (size_t i = 0; i < argv.size(); ++i) {
    const std::string& w = argv[i];
    if (w == "-h") show_help(g, nullptr);
    // The length test leaves out a bare "--". Prefixes work here as well, so "--he" shows the
    // help.
    if (w.rfind("--", 0) == 0 && w.size() > 2) {
      Found f = find_option(g, nullptr, w);
      if (f.builtin == Builtin::Help) show_help(g, nullptr);
      if (f.builtin == Builtin::Version) show_version(g);
    }
    if (w == "--") continue;
    // The top level has no options but help and version: any other is
    // named, whether a subcommand follows or not.
    if (is_dash_word(w)) usage_error(g, nullptr, "unrecognized arguments: " + w);
    // Names must match exactly; abbreviations are for options. A hidden subcommand can still be
    // run, but the error below does not list it.
    for (const auto& c : g.commands) {
      if (c.name == w)
        return parse_scope(g, &c, std::vector<std::string>(argv.begin() + static_cast<long>(i) + 1, argv.end()));
    }
    usage_error(g, nullptr,
                "argument " + g.command_dest + ": invalid choice: '" + w + "' (choose from " +
                    choices_text(offered_names(g)) + ")");
  }
  // Reached when there are no words at all, or nothing but "--".
  usage_error(g, nullptr, "the following arguments are required: " + g.command_dest);
}

// Prints the usage of the scope at fault and then the message, both to standard error, so standard
// output stays free for results. Callers rely on it not returning: they go on to use values that
// this call has ruled out as bad.
void usage_error(const Grammar& g, const Subcommand* sub, const std::string& msg) {
  std::cerr << format_usage(g, sub) << prog_of(g, sub) << ": error: " << msg << "\n";
  std::cerr.flush();
  throw base::ExitRequest{2};
}

}  // namespace kz9_args
