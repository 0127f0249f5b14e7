/*
 * Turns a word list into typed fields by a declarative grammar, and prints usage and help from
 * that same grammar. The top-level parser settles help, version and the command name, then hands
 * the remaining words to the subcommand parser. That one first sorts words into options, plain
 * words and unknowns, and afterwards deals the plain words out to the declared positionals. Help,
 * version and usage errors leave by throwing an exit request with a status, so a returned result
 * has passed each check. Callers then read fields through typed accessors, which answer with a
 * fallback or nothing when the type differs.
 */
#include "cli/args.h"

#include <algorithm>
#include <iostream>

#include "core/errors.h"

namespace kz9_cli {
namespace {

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
    // Skips the second sign of a pair, so "100%%" gives "100%", while a single or trailing sign is
    // kept as it is.
    if (s[i] == '%' && i + 1 < s.size() && s[i + 1] == '%') ++i;
  }
  return out;
}

// Accepts "-5", "-1.5" and "-.5", but not "-5." or "-1e3". Words accepted here can serve as option
// values or positionals; the rejected ones that start with a dash are read as options.
bool is_negative_number(const std::string& w) {
  if (w.size() < 2 || w[0] != '-') return false;
  size_t i = 1, digits = 0;
  while (i < w.size() && std::isdigit(static_cast<unsigned char>(w[i]))) ++i, ++digits;
  if (i == w.size()) return digits > 0;
  if (w[i] != '.') return false;
  ++i;
  size_t frac = 0;
  while (i < w.size() && std::isdigit(static_cast<unsigned char>(w[i]))) ++i, ++frac;
  return i == w.size() && frac > 0;
}

// A word that the parser reads as an option: starts with "-", is not a lone
// dash and not a negative number.
bool is_dash_word(const std::string& w) { return w.size() > 1 && w[0] == '-' && !is_negative_number(w); }

// Integer text as the grammar accepts it: surrounding white space, an
// optional sign, digits with single underscores between them.
std::optional<int64_t> parse_int(const std::string& s) {
  size_t b = 0, e = s.size();
  while (b < e && std::isspace(static_cast<unsigned char>(s[b]))) ++b;
  while (e > b && std::isspace(static_cast<unsigned char>(s[e - 1]))) --e;
  if (b == e) return std::nullopt;
  bool neg = false;
  if (s[b] == '+' || s[b] == '-') neg = s[b++] == '-';
  if (b == e) return std::nullopt;
  unsigned __int128 v = 0;
  bool last_digit = false;
  for (size_t i = b; i < e; ++i) {
    char c = s[i];
    if (c == '_') {
      // An underscore needs a digit just before it and may not come last: "1_000" passes, while
      // "_1", "1__0" and "1_" fail.
      if (!last_digit || i + 1 == e) return std::nullopt;
      last_digit = false;
      continue;
    }
    if (!std::isdigit(static_cast<unsigned char>(c))) return std::nullopt;
    v = v * 10 + static_cast<unsigned>(c - '0');
    // Checked after each digit, so the 128-bit accumulator can't overflow however long the text
    // is. The limit is one above INT64_MAX because that magnitude is valid with a minus sign.
    if (v > static_cast<unsigned __int128>(INT64_MAX) + 1) return std::nullopt;
    last_digit = true;
  }
  if (!last_digit) return std::nullopt;
  // Negated in 128 bits, since the magnitude of INT64_MIN doesn't fit in int64_t before the sign
  // is applied.
  if (neg) return static_cast<int64_t>(-static_cast<__int128>(v));
  if (v > static_cast<unsigned __int128>(INT64_MAX)) return std::nullopt;
  return static_cast<int64_t>(v);
}

std::string choices_text(const std::vector<std::string>& c) {
  std::vector<std::string> q;
  for (auto& s : c) q.push_back("'" + s + "'");
  return join(q, ", ");
}

// An explicit metavar wins over the choice list, which wins over the field name. An option's field
// name is upper-cased, so "--out-dir" shows as OUT_DIR; a positional keeps its case.
std::string metavar_of(const ArgSpec& a) {
  if (!a.metavar.empty()) return a.metavar;
  if (!a.choices.empty()) return "{" + join(a.choices, ",") + "}";
  return a.is_option() ? upper(a.dest()) : a.dest();
}

std::string usage_piece(const ArgSpec& a) {
  std::string mv = metavar_of(a);
  switch (a.kind) {
    case ArgKind::Flag: return "[" + a.name + "]";
    case ArgKind::Text: case ArgKind::Int: case ArgKind::Choice: case ArgKind::Repeat:
      if (a.is_option()) return "[" + a.name + " " + mv + "]";
      return mv;
    case ArgKind::Positional: return mv;
    case ArgKind::OptionalPositional: return "[" + mv + "]";
    // Shows the name twice, as in "file [file ...]", to say that the first is required and more
    // may follow.
    case ArgKind::OneOrMore: return mv + " [" + mv + " ...]";
    case ArgKind::Remainder: return "...";
  }
  return mv;
}

std::string help_row(const std::string& invocation, const std::string& help) {
  std::string row = "  " + invocation;
  if (help.empty()) return row + "\n";
  // Help text starts at column 24, and the limit of 22 keeps at least two spaces before it. "  -h,
  // --help" has 12 characters and gets 12 spaces; a longer row puts its help on the next line.
  if (row.size() <= 22) return row + std::string(24 - row.size(), ' ') + unescape_percent(help) + "\n";
  return row + "\n" + std::string(24, ' ') + unescape_percent(help) + "\n";
}

// Ends the run with a usage error of the parser concerned.
[[noreturn]] void usage_error(const Grammar& g, const Subcommand* sub, const std::string& msg) {
  std::cerr << format_usage(g, sub) << (sub ? g.prog + " " + sub->name : g.prog) << ": error: " << msg << "\n";
  std::cerr.flush();
  // Thrown, not returned, so callers may rely on nothing after a usage error being run.
  throw base::ExitRequest{2};
}

[[noreturn]] void show_help(const Grammar& g, const Subcommand* sub) {
  std::cout << format_help(g, sub);
  std::cout.flush();
  throw base::ExitRequest{0};
}

// The option named by `word` (exact name first, then a unique prefix);
// nullptr when none. "--help" is looked up by the caller.
const ArgSpec* find_option(const Grammar& g, const Subcommand& sub, const std::string& name, bool& is_help) {
  is_help = false;
  std::vector<std::string> hits;
  const ArgSpec* hit = nullptr;
  for (const auto& a : sub.args) {
    if (!a.is_option()) continue;
    // An exact name ends the search at once, even after prefix hits were collected, so "--out" is
    // usable beside "--out-dir" in either declaration order.
    if (a.name == name) return &a;
    if (a.name.rfind(name, 0) == 0) {
      hits.push_back(a.name);
      hit = &a;
    }
  }
  if (name == "--help") {
    is_help = true;
    return nullptr;
  }
  // "--help" competes with the declared options for abbreviations: with a "--height" option,
  // "--he" is ambiguous. The size test keeps a bare "--", as left over from "--=x", from counting
  // as help.
  if (std::string("--help").rfind(name, 0) == 0 && name.size() > 2) hits.push_back("--help");
  if (hits.size() > 1) {
    usage_error(g, &sub, "ambiguous option: " + name + " could match " + join(hits, ", "));
  }
  if (hits.size() == 1 && hits[0] == "--help") {
    is_help = true;
    return nullptr;
  }
  return hit;
}

// Works in two passes, because options may stand between positionals and the plain words can only
// be assigned once all are known. Unknown words are gathered instead of refused on sight, so
// missing arguments are reported before unrecognized ones.
Args parse_sub(const Grammar& g, const Subcommand& sub, const std::vector<std::string>& words) {
  Args out;
  out.cmd = sub.name;
  std::vector<std::string> positionals, extras;
  const bool has_remainder = std::any_of(sub.args.begin(), sub.args.end(),
                                         [](const ArgSpec& a) { return a.kind == ArgKind::Remainder; });
  std::vector<std::string> rest;
  bool rest_started = false, opts_done = false;

  for (const auto& a : sub.args) {
    // Seeds each option with its default, so options that are not given still have a field.
    if (a.is_option()) out.fields[a.dest()] = a.def;
  }

  for (size_t i = 0; i < words.size(); ++i) {
    const std::string& w = words[i];
    // Once the remainder has begun, words are passed on untouched, including "--", "-h" and names
    // of this subcommand's own options.
    if (rest_started) {
      rest.push_back(w);
      continue;
    }
    if (!opts_done && w == "--") {
      // Only the first "--" is dropped; a later one counts as a plain word.
      opts_done = true;
      continue;
    }
    if (opts_done || !is_dash_word(w)) {
      if (has_remainder) {
        // The first plain word starts the remainder, so options of this subcommand must come
        // before it.
        rest_started = true;
        rest.push_back(w);
      } else {
        positionals.push_back(w);
      }
      continue;
    }
    // Takes effect as soon as it is reached: errors in earlier words win over help, and later
    // words are never examined.
    if (w == "-h") show_help(g, &sub);
    if (w.rfind("--", 0) != 0) {
      extras.push_back(w);
      continue;
    }
    // Splits at the first equals sign, so "--sep=a=b" gives the value "a=b". "--sep=" gives an
    // empty value, which still counts as given.
    size_t eq = w.find('=');
    std::string name = eq == std::string::npos ? w : w.substr(0, eq);
    std::optional<std::string> inline_value;
    if (eq != std::string::npos) inline_value = w.substr(eq + 1);
    bool is_help = false;
    const ArgSpec* opt = find_option(g, sub, name, is_help);
    if (is_help) show_help(g, &sub);
    if (!opt) {
      extras.push_back(w);
      continue;
    }
    const std::string label = "argument " + opt->name + ": ";
    if (opt->kind == ArgKind::Flag) {
      if (inline_value) usage_error(g, &sub, label + "ignored explicit argument '" + *inline_value + "'");
      out.fields[opt->dest()] = true;
      continue;
    }
    std::string value;
    if (inline_value) {
      value = *inline_value;
    } else {
      if (i + 1 >= words.size() || is_dash_word(words[i + 1]) || words[i + 1] == "--")
        usage_error(g, &sub, label + "expected one argument");
      // Consumes the next word as the value. A lone "-" or a negative number is accepted here, but
      // a value such as "-x" must be written in the "--name=-x" form.
      value = words[++i];
    }
    switch (opt->kind) {
      case ArgKind::Int: {
        auto v = parse_int(value);
        if (!v) usage_error(g, &sub, label + "invalid int value: '" + value + "'");
        // Assignment replaces the default or an earlier value, so the last occurrence wins; only
        // the repeat kind accumulates.
        out.fields[opt->dest()] = *v;
        break;
      }
      case ArgKind::Choice:
        if (std::find(opt->choices.begin(), opt->choices.end(), value) == opt->choices.end())
          usage_error(g, &sub, label + "invalid choice: '" + value + "' (choose from " + choices_text(opt->choices) + ")");
        out.fields[opt->dest()] = value;
        break;
      case ArgKind::Repeat: {
        auto& f = out.fields[opt->dest()];
        // A default that is not a list is replaced at the first occurrence; a default that is a
        // list is kept, and the given values are appended to it.
        if (!std::holds_alternative<std::vector<std::string>>(f)) f = std::vector<std::string>{};
        std::get<std::vector<std::string>>(f).push_back(value);
        break;
      }
      default:
        out.fields[opt->dest()] = value;
        break;
    }
  }

  // Positionals, in order.
  size_t next = 0;
  // Collected over the whole loop so that one message names all the missing arguments.
  std::vector<std::string> missing;
  for (const auto& a : sub.args) {
    if (a.is_option()) continue;
    switch (a.kind) {
      case ArgKind::Remainder:
        out.fields[a.dest()] = rest;
        break;
      case ArgKind::OneOrMore:
        if (next >= positionals.size()) {
          missing.push_back(a.dest());
        } else {
          // Takes all plain words that are left, so a required positional declared after this one
          // would be reported as missing.
          out.fields[a.dest()] = std::vector<std::string>(positionals.begin() + static_cast<long>(next), positionals.end());
          next = positionals.size();
        }
        break;
      case ArgKind::OptionalPositional:
        // Without a word left, the field holds the declared default and nothing is reported.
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
  if (!missing.empty()) usage_error(g, &sub, "the following arguments are required: " + join(missing, ", "));
  // Surplus plain words are listed after the unknown options, whatever their order on the command
  // line.
  for (size_t k = next; k < positionals.size(); ++k) extras.push_back(positionals[k]);
  if (!extras.empty()) usage_error(g, &sub, "unrecognized arguments: " + join(extras, " "));
  for (const auto& a : sub.args) {
    // Option choices were already checked as their values were read. The check below covers
    // single-string positionals, including a string default, and passes over lists.
    if (a.is_option() || a.choices.empty()) continue;
    const auto& v = out.fields[a.dest()];
    if (!std::holds_alternative<std::string>(v)) continue;
    const auto& s = std::get<std::string>(v);
    if (std::find(a.choices.begin(), a.choices.end(), s) == a.choices.end())
      usage_error(g, &sub, "argument " + a.dest() + ": invalid choice: '" + s + "' (choose from " + choices_text(a.choices) + ")");
  }
  return out;
}

}  // namespace

// Drops the two leading dashes and turns the others into underscores: "--dry-run" is stored and
// looked up as "dry_run". A positional's name is used unchanged.
std::string ArgSpec::dest() const {
  if (!is_option()) return name;
  std::string d = name.substr(2);
  std::replace(d.begin(), d.end(), '-', '_');
  return d;
}

// An absent field and one holding the empty alternative are both none, so a misspelt name also
// answers true.
bool Args::is_none(const std::string& dest) const {
  auto it = fields.find(dest);
  return it == fields.end() || std::holds_alternative<std::monostate>(it->second);
}

// The fallback also covers a field of another type, such as an integer or a list, not just an
// absent one. An empty string is returned as it is.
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

std::optional<int64_t> Args::integer(const std::string& dest) const {
  auto it = fields.find(dest);
  if (it == fields.end() || !std::holds_alternative<int64_t>(it->second)) return std::nullopt;
  return std::get<int64_t>(it->second);
}

// True only for a stored boolean true; absent fields and other types read as false instead of
// throwing.
bool Args::flag(const std::string& dest) const {
  auto it = fields.find(dest);
  return it != fields.end() && std::holds_alternative<bool>(it->second) && std::get<bool>(it->second);
}

std::optional<std::vector<std::string>> Args::list(const std::string& dest) const {
  auto it = fields.find(dest);
  if (it == fields.end() || !std::holds_alternative<std::vector<std::string>>(it->second)) return std::nullopt;
  return std::get<std::vector<std::string>>(it->second);
}

// A null subcommand selects the program-level line. For a subcommand, options are listed before
// positionals whatever the order of declaration.
std::string format_usage(const Grammar& g, const Subcommand* sub) {
  if (!sub) {
    std::vector<std::string> names;
    for (const auto& c : g.commands) names.push_back(c.name);
    return "usage: " + g.prog + " [-h] [--version] {" + join(names, ",") + "} ...\n";
  }
  std::string u = "usage: " + g.prog + " " + sub->name + " [-h]";
  for (const auto& a : sub->args)
    if (a.is_option()) u += " " + usage_piece(a);
  for (const auto& a : sub->args)
    if (!a.is_option()) u += " " + usage_piece(a);
  return u + "\n";
}

std::string format_help(const Grammar& g, const Subcommand* sub) {
  std::string h = format_usage(g, sub) + "\n";
  if (!sub) {
    h += g.description + "\n\npositional arguments:\n";
    std::vector<std::string> names;
    for (const auto& c : g.commands) names.push_back(c.name);
    h += "  {" + join(names, ",") + "}\n";
    for (const auto& c : g.commands)
      if (c.help) h += help_row("  " + c.name, *c.help);
    h += "\noptions:\n";
    h += help_row("-h, --help", "show this help message and exit");
    h += help_row("--version", "show program's version number and exit");
    return h;
  }
  if (sub->help) h += unescape_percent(*sub->help) + "\n\n";
  bool any_pos = false;
  for (const auto& a : sub->args) {
    if (a.is_option()) continue;
    if (!any_pos) h += "positional arguments:\n";
    any_pos = true;
    // A remainder shows as "..." in the usage line, so its row uses the field name to tell the
    // reader what it is.
    h += help_row(a.kind == ArgKind::Remainder ? a.dest() : metavar_of(a), a.help);
  }
  if (any_pos) h += "\n";
  h += "options:\n";
  h += help_row("-h, --help", "show this help message and exit");
  for (const auto& a : sub->args) {
    if (!a.is_option()) continue;
    std::string inv = a.name;
    if (a.kind != ArgKind::Flag) inv += " " + metavar_of(a);
    h += help_row(inv, a.help);
  }
  return h;
}

// Each pass of the loop either skips a "--" or ends the parse, so the first other word decides: it
// is a help or version request, a command, or an error.
Args parse_args(const Grammar& g, const std::vector<std::string>& argv) {
  for (size_t i = 0; i < argv.size(); ++i) {
    const std::string& w = argv[i];
    if (w == "-h") show_help(g, nullptr);
    // Abbreviations such as "--ver" work too. The size test is needed because "--" alone is a
    // prefix of both names.
    if (w.rfind("--", 0) == 0 && w.size() > 2) {
      bool help = std::string("--help").rfind(w, 0) == 0;
      bool version = std::string("--version").rfind(w, 0) == 0;
      if (help && version) usage_error(g, nullptr, "ambiguous option: " + w + " could match --help, --version");
      if (help) show_help(g, nullptr);
      if (version) {
        std::cout << g.version << "\n";
        std::cout.flush();
        throw base::ExitRequest{0};
      }
    }
    if (is_dash_word(w) || w == "--") {
      if (w == "--") continue;
      // An unknown top-level option; report it once the subcommand is known
      // to be missing or after it has been parsed.
      bool has_cmd = false;
      for (size_t k = i + 1; k < argv.size(); ++k)
        if (!is_dash_word(argv[k])) has_cmd = true;
      if (!has_cmd) usage_error(g, nullptr, "the following arguments are required: cmd");
      usage_error(g, nullptr, "unrecognized arguments: " + w);
    }
    for (const auto& c : g.commands) {
      // Command names must match exactly, with no abbreviations. The words after the name go to
      // the subcommand parser, which gives "-h" its own meaning there.
      if (c.name == w) return parse_sub(g, c, std::vector<std::string>(argv.begin() + static_cast<long>(i) + 1, argv.end()));
    }
    std::vector<std::string> names;
    for (const auto& c : g.commands) names.push_back(c.name);
    usage_error(g, nullptr, "argument cmd: invalid choice: '" + w + "' (choose from " + choices_text(names) + ")");
  }
  // Reached only when the list is empty or holds nothing but "--".
  usage_error(g, nullptr, "the following arguments are required: cmd");
}

}  // namespace kz9_cli
