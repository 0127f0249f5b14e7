/*
 * Gathers the rows of the subcommands into one table and supplies the helpers those rows and their
 * handlers build on. The builders such as `text` and `within` produce the argument declarations of
 * a grammar, and `add_common` appends the shared options that `shared_setup` and `preset_of` later
 * read back from the parsed arguments by name, without the dashes. A name is turned into a row by
 * `find_command`, and a handler can wrap its container work in `reading` to turn damage into a
 * status. The one piece of shared state is the table itself, which is const once built.
 */
#include "cli/subcommand.h"

#include <iostream>

#include "cli/delim.h"
#include "container/constants.h"
#include "container/registry.h"
#include "core/errors.h"
#include "core/program.h"
#include "core/text.h"

namespace kz9_cli {

using K = ArgKind;

// Built on the first call and kept until the program ends, so references and row pointers taken
// from it stay valid.
const std::vector<CommandRow>& command_table() {
  static const std::vector<CommandRow> table = {
      compress_command(),
      decompress_command(),
      verify_command(),
      bench_command(),
      query_command(),
      sql_command(),
      info_command(),
      arrow_command(),
      integrity_command(),
      page_command(),
      bundle_command(),
      migrate_command(),
      outside_engine_command("brightfold-ai",
                             "build/query a tiny on-device \"Brightfold AI\" from a knowledge folder, packed in one "
                             "verified .kz9m (offline, generative)",
                             "build <kb_dir> <out.kz9m> | ask <file.kz9m> \"question\""),
      outside_engine_command("audit",
                             "honest compressibility report for any file (classification, Shannon floor, KZ-9 edge, "
                             "STRONG/CAPABILITY/PASS verdict)",
                             "<file> [<file> ...] [--json]"),
      engine_command("media",
                     "queryable, verified media container: address any frame, query by time/motion/content, "
                     "pull a clip out, prove integrity \u2014 no pixel re-encode",
                     "<op> ...  build|info|query|get|clip|export|redact|verify"),
      fetch_command(),
      outside_engine_command("condition-monitor",
                             "label-free condition monitoring: a free degradation health index from the compression "
                             "residual for any multi-sensor asset (validated on NASA C-MAPSS)",
                             "<op> ...  validate | report <csv> [window]"),
      outside_engine_command("risk-tape",
                             "model-free market-stress index (Compression-VIX) + order-flow structure from the "
                             "compressed market-data tape \u2014 a risk/correlation gauge, not alpha",
                             "<op> ...  validate [panel.parquet]"),
      outside_engine_command("evidence-capsule",
                             "notarized, reproducible receipt for an AI inference: tiny per-inference capsule + "
                             "verified weight store -> byte-exact offline replay + tamper-detect",
                             "<op> ...  demo [model_id]"),
  };
  return table;
}

// The match is exact and case-sensitive, with no prefixes accepted; if two rows shared a name, the
// earlier one would win.
const CommandRow* find_command(const std::string& name) {
  for (const CommandRow& row : command_table())
    if (row.grammar.name == name) return &row;
  return nullptr;
}

// Without --delim the struct keeps "," and `delimiter_given` stays false, so a caller can tell a
// typed "," from the default.
CommonSetup shared_setup(const Args& a) {
  CommonSetup s;
  if (a.has("delim") && !a.is_none("delim")) {
    try {
      s.delimiter = resolve_delim_escapes(a.text("delim"));
    } catch (const base::UnicodeDecodeError& e) {
      // Does not return, so the code below sees only a delimiter whose escapes were resolved.
      command_usage_error(a.cmd, e.display());  // "argument --delim: <what is wrong>: <the escape>"
    }
    // Runs on the resolved text because an escape holds no newline until it is resolved.
    check_delimiter(a.cmd, a.text("delim"), s.delimiter);
    s.delimiter_given = true;
  }
  s.quote_aware = a.flag("quoted");
  s.backend = backend_id(a.text("backend", "xz"));
  return s;
}

ArgSpec pos(const std::string& name, const std::string& help) { return {name, K::Positional, ArgValue{}, {}, help, ""}; }
ArgSpec choice_pos(const std::string& name, std::vector<std::string> choices, const std::string& help) {
  // The kind stays Positional although choices are present; `positional_choice` is what marks the
  // difference.
  ArgSpec a{name, K::Positional, ArgValue{}, std::move(choices), help, ""};
  a.positional_choice = true;
  return a;
}
ArgSpec opt_pos(const std::string& name) { return {name, K::OptionalPositional, ArgValue{}, {}, "", ""}; }
ArgSpec rest(const std::string& help) { return {"rest", K::Remainder, std::vector<std::string>{}, {}, help, ""}; }
ArgSpec text(const std::string& name, ArgValue def, const std::string& help, const std::string& metavar) {
  return {name, K::Text, std::move(def), {}, help, metavar};
}
ArgSpec integer(const std::string& name, ArgValue def, const std::string& help) {
  return {name, K::Int, std::move(def), {}, help, ""};
}
// Takes the spec by value and returns it, so it can wrap a builder call directly; without `max`
// the upper end stays open.
ArgSpec within(ArgSpec a, double min, std::optional<double> max) {
  a.min = min;
  a.max = max;
  return a;
}
ArgSpec choice(const std::string& name, std::vector<std::string> choices, const std::string& def,
               const std::string& help) {
  return {name, K::Choice, def, std::move(choices), help, ""};
}
ArgSpec flag(const std::string& name, const std::string& help) { return {name, K::Flag, false, {}, help, ""}; }
ArgSpec repeat(const std::string& name, const std::string& metavar, const std::string& help) {
  return {name, K::Repeat, ArgValue{}, {}, help, metavar};
}

// Appends only, so arguments already in `p` keep their places ahead of the shared ones.
void add_common(std::vector<ArgSpec>& p) {
  p.push_back(text("--templates"));
  p.push_back(within(integer("--preset", int64_t{9}), 0, 9));
  p.push_back(within(integer("--max-lines"), 0));
  // The default is left empty rather than ",", since `shared_setup` has to see whether the option
  // was given.
  p.push_back(text("--delim", ArgValue{},
                   "field delimiter for 'columnar' and 'qcolumnar' (e.g. ',', '\\t', ';', '|'; default ','); "
                   "without it qcolumnar reads the input's own delimiter (',', tab, ';' or '|') as auto does"));
  p.push_back(flag("--quoted", "RFC-4180 quote-aware parsing for 'columnar' CSV ('qcolumnar' reads quoted line "
                              "breaks without it)"));
  p.push_back(choice("--backend", {"xz", "zstd"}, "xz",
                     "entropy backend: xz (max ratio, default) or zstd (fast / high-throughput)"));
}

std::vector<std::string> domain_choices(bool with_auto) {
  std::vector<std::string> domains;
  for (const kz9::CodecRow& row : kz9::codec_table()) domains.push_back(row.domain);
  if (with_auto) domains.push_back("auto");
  return domains;
}

// Every name other than "zstd" yields the xz id, so refusing unknown names is left to the choices
// declared in `add_common`.
int backend_id(const std::string& name) { return name == "zstd" ? kz9::B_ZSTD : kz9::B_XZ; }

// On success the status of `body` is passed through unchanged; exceptions not derived from
// base::Error are not caught here.
int reading(const std::string& input, const std::function<int()>& body) {
  try {
    return body();
  } catch (const base::Error& e) {
    const bool foreign = e.no_container();  // another kind of file: not damage
    // A bare `throw` passes on the original exception with its full type, so errors that are
    // neither foreign nor damage reach the caller intact.
    if (!foreign && !base::is_damage(e)) throw;
    // Pushes out what `body` already printed, so that it comes before the error line when both
    // streams share a terminal.
    std::cout.flush();
    std::cerr << (foreign ? "error: " + base::quoted_name(input) + ": " + e.display() : base::verdict_line(input, e))
              << "\n";
    return 2;
  }
}

// Length is not limited, so "||" passes; the message quotes `typed` so that users see their own
// spelling.
void check_delimiter(const std::string& command, const std::string& typed, const std::string& delimiter) {
  if (delimiter.empty() || delimiter.find('\n') != std::string::npos)
    command_usage_error(command, "argument --delim: must be non-empty and hold no newline, got " + base::text_literal(typed));
}

// The narrowing cast loses nothing for a --preset declared by `add_common`, which bounds it to 0
// through 9.
int preset_of(const Args& a) { return static_cast<int>(a.integer("preset").value_or(9)); }

std::optional<uint64_t> positive_count(std::optional<int64_t> v) {
  if (!v) return std::nullopt;
  // Must come before the cast, which would turn -1 into 18446744073709551615; zero is let through
  // despite the function's name.
  if (*v < 0) throw base::ValueError("a count must not be negative: " + std::to_string(*v));
  return static_cast<uint64_t>(*v);
}

}  // namespace kz9_cli
