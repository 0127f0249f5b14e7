/*
 * Builds small grammars in memory, runs the argument parser on word lists and compares the
 * resulting record, exit status and exact printed text with what is expected. Most checks go
 * through one helper that captures both output streams and turns an ExitRequest into a status, so
 * a refused command line becomes an ordinary value to compare. The grammars come from two builder
 * functions, or are made inside the test that needs odd ones. The process environment is shared
 * between tests: two variables feed defaults of the program without subcommands, so tests that
 * depend on them set or clear them before parsing. The number readers are also called directly,
 * without a grammar.
 */
#include "core/args/args.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>

#include "core/errors.h"

namespace kz9_args {
namespace {

using K = ArgKind;
// A default-constructed variant holds its first alternative, std::monostate, so this serves both
// as "no default" in a spec and as the expected value where no number was read.
const ArgValue NONE{};

// One run of the parser: the record, or the exit status with what was
// printed on each stream.
struct Outcome {
  // Empty when the run ended with an ExitRequest, so tests assert on it before reading fields; the
  // status then holds 0 or 2, and stays -1 when parsing returned normally.
  std::optional<Args> args;
  int status = -1;
  std::string out, err;
};

// Capturing starts before the parse and is collected after the catch, so text printed ahead of an
// ExitRequest is kept as well as that of a normal return. Fetching the captured text also ends the
// capture; googletest allows one capturer per stream at a time, so the next call depends on both
// fetches.
Outcome run(const Grammar& g, std::vector<std::string> argv) {
  Outcome r;
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  try {
    r.args = parse_args(g, argv);
  } catch (const base::ExitRequest& e) {
    r.status = e.status;
  }
  r.out = testing::internal::GetCapturedStdout();
  r.err = testing::internal::GetCapturedStderr();
  return r;
}

// The braces fill ArgSpec by position: name, kind, default, choices, help. Fields after help keep
// their initializers, so aliases, environment names, bounds and the like are set on the returned
// object. Reordering the first five fields of ArgSpec would break this and pos().
ArgSpec opt(const std::string& name, K kind, ArgValue def = NONE, const std::string& help = "") {
  return {name, kind, std::move(def), {}, help};
}
ArgSpec pos(const std::string& name, K kind = K::Positional) { return {name, kind, NONE, {}, ""}; }

// A program with subcommands, no description and no version; one option
// with a short alias.
Grammar bundle_like() {
  Grammar g;
  g.prog = "bundle_tool";
  g.commands.push_back({"create", std::nullopt, {pos("out"), pos("inputs", K::OneOrMore)}});
  // The value is recorded under "outdir", from the long name, whichever spelling is typed; the
  // alias changes only what is accepted and shown.
  ArgSpec outdir = opt("--outdir", K::Text, std::string("."));
  outdir.aliases = {"-C"};
  g.commands.push_back({"extract", std::nullopt, {pos("bundle"), pos("entry", K::OptionalPositional), outdir}});
  return g;
}

// A program without subcommands: real numbers, a hidden option, a
// required option, repeatable and zero-or-more options, environment
// defaults.
Grammar flat() {
  Grammar g;
  g.prog = "flat_tool";
  // Two names here share the prefix "--b" (--bucket and --batch-secs), which the ambiguity case
  // relies on, while "--no" fits only --now. Renaming an option or adding one can change what
  // those abbreviations mean.
  g.description = "does one thing";
  ArgSpec bucket = opt("--bucket", K::Text);
  bucket.required = true;
  ArgSpec now = opt("--now", K::Real);
  now.hidden = true;
  ArgSpec key = opt("--access-key", K::Text);
  key.env = "FLAT_TOOL_KEY";
  ArgSpec port = opt("--port", K::Int, int64_t{9000});
  port.env = "FLAT_TOOL_PORT";
  // The order matters to the expected texts: options appear in the usage line in this order with
  // the positional moved to the end, whereas the list of missing arguments keeps the declared
  // order, "root, --bucket".
  g.args = {pos("root"),
            bucket,
            opt("--batch-secs", K::Real, 30.0, "seconds per batch"),
            now,
            opt("--where", K::Repeat, std::vector<std::string>{}),
            opt("--columns", K::List),
            key,
            port,
            opt("--once", K::Flag, false)};
  return g;
}

TEST(ArgsLibrary, AliasesTakeTheirValueAnywhere) {
  const Grammar g = bundle_like();
  // The same three values are given in six ways: the alias before, between and after the
  // positionals, glued to its value, joined by "=" (which is not part of the value, so "-C=d"
  // gives "d"), and the long name, once cut to the prefix "--out".
  for (const std::vector<std::string>& argv : {std::vector<std::string>{"extract", "-C", "d", "b.kz9", "e"},
                                               {"extract", "b.kz9", "-C", "d", "e"},
                                               {"extract", "b.kz9", "e", "-Cd"},
                                               {"extract", "b.kz9", "e", "-C=d"},
                                               {"extract", "b.kz9", "e", "--out", "d"},
                                               {"extract", "b.kz9", "e", "--outdir=d"}}) {
    Outcome r = run(g, argv);
    // Stops the test here on a refusal, since the lines below dereference the optional; the
    // parser's own message is printed as the reason.
    ASSERT_TRUE(r.args) << argv[2] << r.err;
    EXPECT_EQ(r.args->cmd, "extract");
    EXPECT_EQ(r.args->text("outdir"), "d");
    EXPECT_EQ(r.args->text("bundle"), "b.kz9");
    EXPECT_EQ(r.args->text("entry"), "e");
  }
  Outcome d = run(g, {"extract", "b.kz9"});
  EXPECT_EQ(d.args->text("outdir"), ".");
  EXPECT_TRUE(d.args->is_none("entry"));

  Outcome help = run(g, {"extract", "-h"});
  EXPECT_EQ(help.status, 0);
  EXPECT_EQ(help.out,
            "usage: bundle_tool extract [-h] [-C OUTDIR] bundle [entry]\n\n"
            "positional arguments:\n  bundle\n  entry\n\n"
            "options:\n  -h, --help            show this help message and exit\n  -C OUTDIR, --outdir OUTDIR\n");
  // The subcommands have no help text, so they appear only inside the braces and get no lines of
  // their own.
  Outcome top = run(g, {"--help"});
  EXPECT_EQ(top.out,
            "usage: bundle_tool [-h] {create,extract} ...\n\n"
            "positional arguments:\n  {create,extract}\n\n"
            "options:\n  -h, --help            show this help message and exit\n");
  // The alias is the last word, so there is nothing to take as its value. The refusal names the
  // option by both spellings, and the program name in it includes the subcommand.
  Outcome missing = run(g, {"extract", "-C"});
  EXPECT_EQ(missing.status, 2);
  EXPECT_EQ(missing.err,
            "usage: bundle_tool extract [-h] [-C OUTDIR] bundle [entry]\n"
            "bundle_tool extract: error: argument -C/--outdir: expected one argument\n");
  // No --version on a program that has none.
  EXPECT_EQ(run(g, {"--version"}).err,
            "usage: bundle_tool [-h] {create,extract} ...\n"
            "bundle_tool: error: unrecognized arguments: --version\n");
}

// An option the parser does not know is named, also when it stands alone
// and something required is missing as well; what is missing is named only
// when every word was understood.
TEST(ArgsLibrary, AnUnknownOptionIsNamedBeforeWhatIsMissing) {
  const Grammar g = bundle_like();
  struct Case {
    std::vector<std::string> argv;
    std::string err;  // the whole of standard error
  };
  const std::string top = "usage: bundle_tool [-h] {create,extract} ...\n";
  const std::string extract = "usage: bundle_tool extract [-h] [-C OUTDIR] bundle [entry]\n";
  // Which usage line is printed depends on how far parsing got: an unknown option ahead of
  // "extract" is refused by the top level, one after it by the subcommand. A lone "--" counts as
  // no subcommand given. With "extract" alone only bundle is missing, because entry may be left
  // out; with "b e f" the two positionals are filled and "f" is left over.
  const std::vector<Case> cases = {
      {{"--bogus"}, top + "bundle_tool: error: unrecognized arguments: --bogus\n"},
      {{"--bogus=1"}, top + "bundle_tool: error: unrecognized arguments: --bogus=1\n"},
      {{"--bogus", "extract", "b.kz9"}, top + "bundle_tool: error: unrecognized arguments: --bogus\n"},
      {{}, top + "bundle_tool: error: the following arguments are required: cmd\n"},
      {{"--"}, top + "bundle_tool: error: the following arguments are required: cmd\n"},
      {{"extract", "--bogus"}, extract + "bundle_tool extract: error: unrecognized arguments: --bogus\n"},
      {{"extract", "-x", "--nope"}, extract + "bundle_tool extract: error: unrecognized arguments: -x --nope\n"},
      {{"extract"}, extract + "bundle_tool extract: error: the following arguments are required: bundle\n"},
      {{"extract", "b", "e", "f"}, extract + "bundle_tool extract: error: unrecognized arguments: f\n"},
  };
  for (const auto& c : cases) {
    Outcome r = run(g, c.argv);
    EXPECT_EQ(r.status, 2) << c.err;
    EXPECT_EQ(r.out, "") << c.err;
    EXPECT_EQ(r.err, c.err);
  }
}

// A hidden subcommand parses, but no help, usage line or refusal offers it.
TEST(ArgsLibrary, HiddenSubcommandsAreAcceptedButNotOffered) {
  Grammar g = bundle_like();
  g.commands.push_back({"legacy", std::string("does what it did"), {pos("rest", K::Remainder)}, /*hidden=*/true});
  // The Remainder argument starts at "a" and from there takes "--b" as a plain word, though the
  // grammar has no such option.
  Outcome r = run(g, {"legacy", "a", "--b"});
  ASSERT_TRUE(r.args) << r.err;
  EXPECT_EQ(r.args->cmd, "legacy");
  EXPECT_EQ(r.args->list("rest"), (std::vector<std::string>{"a", "--b"}));
  // Comparing with the help of the same grammar without the extra subcommand proves that hiding it
  // leaves no trace, even though it has a help text.
  EXPECT_EQ(run(g, {"--help"}).out, run(bundle_like(), {"--help"}).out);
  EXPECT_EQ(run(g, {"nosuch"}).err,
            "usage: bundle_tool [-h] {create,extract} ...\n"
            "bundle_tool: error: argument cmd: invalid choice: 'nosuch' (choose from 'create', 'extract')\n");
}

TEST(ArgsLibrary, ProgramWithoutSubcommands) {
  const Grammar g = flat();
  // The surrounding environment might define these, and they would replace the defaults expected
  // below: none for the key, 9000 for the port.
  unsetenv("FLAT_TOOL_KEY");
  unsetenv("FLAT_TOOL_PORT");
  // "--where=b=2" is split at the first "=" only, leaving "b=2" as the value. The words of
  // --columns end at the next option, --once. The spaces and underscores around and inside the
  // last number are accepted, giving 1700000000.5.
  Outcome r = run(g, {"--bucket", "b", "root", "--batch-secs", "2.5e-1", "--where", "a=1", "--where=b=2",
                  "--columns", "x", "y", "--once", "--now", " 1_700_000_000.5 "});
  ASSERT_TRUE(r.args) << r.err;
  EXPECT_EQ(r.args->cmd, "");
  EXPECT_EQ(r.args->text("root"), "root");
  EXPECT_EQ(r.args->text("bucket"), "b");
  // Fields are looked up by destination: the leading dashes are dropped and inner ones become
  // underscores. 0.25 is exact in binary, so plain equality is sound.
  EXPECT_EQ(r.args->real("batch_secs"), 0.25);
  EXPECT_EQ(r.args->real("now"), 1700000000.5);
  EXPECT_EQ(r.args->list("where"), (std::vector<std::string>{"a=1", "b=2"}));
  EXPECT_EQ(r.args->list("columns"), (std::vector<std::string>{"x", "y"}));
  EXPECT_TRUE(r.args->flag("once"));
  EXPECT_TRUE(r.args->is_none("access_key"));
  EXPECT_EQ(r.args->integer("port"), 9000);

  // Defaults: a repeated option starts from its default list; a list
  // option given with no words is an empty list, left out it is none.
  Outcome d = run(g, {"root", "--bucket", "b", "--columns"});
  ASSERT_TRUE(d.args) << d.err;
  EXPECT_EQ(d.args->list("where"), (std::vector<std::string>{}));
  EXPECT_EQ(d.args->list("columns"), (std::vector<std::string>{}));
  EXPECT_EQ(d.args->real("batch_secs"), 30.0);
  EXPECT_TRUE(d.args->is_none("now"));
  EXPECT_TRUE(run(g, {"root", "--bucket", "b"}).args->is_none("columns"));

  // The hidden option shows nowhere; required options show unbracketed.
  Outcome help = run(g, {"-h"});
  EXPECT_EQ(help.status, 0);
  EXPECT_EQ(help.out.find("--now"), std::string::npos);
  // A reverse search starting at position 0 can match only there, so a result of 0 means the help
  // begins with this text; what follows "options:" is not compared here.
  EXPECT_EQ(help.out.rfind(
                "usage: flat_tool [-h] --bucket BUCKET [--batch-secs BATCH_SECS] [--where WHERE] "
                "[--columns [COLUMNS ...]] [--access-key ACCESS_KEY] [--port PORT] [--once] root\n\n"
                "does one thing\n\npositional arguments:\n  root\n\noptions:\n",
                0),
            0u)
      << help.out;
  // Indented by two, this option and its metavar take 25 characters, past the column 24 where help
  // texts start, so the help goes on a line of its own. The shorter "-h, --help" keeps its help
  // beside it.
  EXPECT_NE(help.out.find("  --batch-secs BATCH_SECS\n                        seconds per batch\n"), std::string::npos);
}

TEST(ArgsLibrary, RefusedCommandLines) {
  const Grammar g = flat();
  struct Case {
    std::vector<std::string> argv;
    std::string error;  // the text after "flat_tool: error: "
  };
  // Rows with --nosuch alone or after "r" also lack required arguments, yet the unknown option is
  // what gets reported. "--once=1" is refused because a flag takes no value, and "1__0" because
  // underscores must be single.
  const std::vector<Case> cases = {
      {{}, "the following arguments are required: root, --bucket"},
      {{"r"}, "the following arguments are required: --bucket"},
      {{"r", "--bucket", "b", "--now", "soon"}, "argument --now: invalid float value: 'soon'"},
      {{"r", "--bucket", "b", "--batch-secs", "1__0"}, "argument --batch-secs: invalid float value: '1__0'"},
      {{"r", "--bucket", "b", "--port", "1.5"}, "argument --port: invalid int value: '1.5'"},
      {{"r", "--bucket", "b", "--once=1"}, "argument --once: ignored explicit argument '1'"},
      {{"r", "--bucket", "b", "extra"}, "unrecognized arguments: extra"},
      {{"r", "--bucket", "b", "--nosuch"}, "unrecognized arguments: --nosuch"},
      {{"--nosuch"}, "unrecognized arguments: --nosuch"},
      {{"r", "--nosuch"}, "unrecognized arguments: --nosuch"},
      {{"r", "--b", "b"}, "ambiguous option: --b could match --bucket, --batch-secs"},
  };
  for (const auto& c : cases) {
    Outcome r = run(g, c.argv);
    EXPECT_EQ(r.status, 2) << c.error;
    // The usage text is a single line, so everything after the first newline must be exactly the
    // error line; comparing to the end also catches extra output.
    size_t nl = r.err.find('\n');
    ASSERT_NE(nl, std::string::npos) << c.error;
    EXPECT_EQ(r.err.substr(0, 7), "usage: ");
    EXPECT_EQ(r.err.substr(nl + 1), "flat_tool: error: " + c.error + "\n");
  }
  // The hidden option still takes part in prefix matching and parses.
  EXPECT_EQ(run(g, {"r", "--bucket", "b", "--no", "-2"}).args->real("now"), -2.0);
}

// Bounds declared with an option: a value outside them is refused naming
// the option and the value, one wording per kind of bound; a real number
// is finite besides, bounded or not; a number in a form of the program's
// own (an age) meets its bounds once read. The edges themselves pass, and
// so does a default the grammar sets.
TEST(ArgsLibrary, NumbersOutsideTheirBoundsAreRefusedNamingTheValue) {
  // "90", "30m", "2h": seconds; none for any other text.
  auto age = [](const std::string& t) -> std::optional<double> {
    // Guards the back() calls below, which need at least one character.
    if (t.empty()) return std::nullopt;
    const double unit = t.back() == 'm' ? 60 : t.back() == 'h' ? 3600 : 1;
    // Only a recognized suffix is cut off: "2h" reads "2" and gives 2 * 3600 = 7200, while "90" is
    // read whole with unit 1. A bare "m" leaves an empty text, which is no number, and so gives
    // none.
    const std::optional<double> v = parse_real_text(unit == 1 ? t : t.substr(0, t.size() - 1));
    return v ? std::optional<double>(*v * unit) : std::nullopt;
  };
  Grammar g;
  g.prog = "bounded_tool";
  // The bounds pick the wording: a minimum of 1 gives "at least 1", of 0 "not be negative", an
  // excluded 0 "be positive", and both ends a range. The default of --count, 0, lies below its own
  // minimum on purpose of the check further down that defaults are not tested against bounds.
  g.args = {{.name = "--count", .kind = K::Int, .def = int64_t{0}, .min = 1},
            {.name = "--level", .kind = K::Int, .def = NONE, .min = 0},
            {.name = "--port", .kind = K::Int, .def = NONE, .min = 0, .max = 65535},
            {.name = "--wait", .kind = K::Real, .def = NONE, .min = 0, .min_excluded = true},
            {.name = "--ratio", .kind = K::Real, .def = NONE, .max = 1},
            {.name = "--shift", .kind = K::Real, .def = NONE},
            {.name = "--older-than",
             .kind = K::Text,
             .def = std::string("2h"),
             .min = 0,
             .reads = age,
             .form = "an age",
             .form_hint = "30m, 2h"}};
  struct Case {
    std::vector<std::string> argv;
    std::string error;  // the text after "bounded_tool: error: "
  };
  // Numbers are echoed as typed but without surrounding spaces: " -5 " shows as -5, and "-0.5h"
  // keeps its form although the bound is checked on -1800. 9223372036854775807 still fits int64_t,
  // so it fails the port's maximum and not the integer reading. "1e400" overflows to infinity and
  // is therefore not finite. "nanm" yields NaN from the reader and is refused as not an age.
  const std::vector<Case> refused = {
      // integer minimum, maximum and both
      {{"--count", "0"}, "argument --count: must be at least 1, got 0"},
      {{"--count", " -5 "}, "argument --count: must be at least 1, got -5"},
      {{"--level", "-1"}, "argument --level: must not be negative, got -1"},
      {{"--port", "-1"}, "argument --port: must be 0-65535, got -1"},
      {{"--port=65536"}, "argument --port: must be 0-65535, got 65536"},
      {{"--port", "9223372036854775807"}, "argument --port: must be 0-65535, got 9223372036854775807"},
      // positive, at most
      {{"--wait", "0"}, "argument --wait: must be positive, got 0"},
      {{"--wait", "-0.5"}, "argument --wait: must be positive, got -0.5"},
      {{"--ratio", "1.5"}, "argument --ratio: must be at most 1, got 1.5"},
      // finite, with bounds and without
      {{"--wait", "nan"}, "argument --wait: must be a finite number, got nan"},
      {{"--wait", "inf"}, "argument --wait: must be a finite number, got inf"},
      {{"--wait", "1e400"}, "argument --wait: must be a finite number, got 1e400"},
      {{"--ratio=-Infinity"}, "argument --ratio: must be a finite number, got -Infinity"},
      {{"--shift", "NaN"}, "argument --shift: must be a finite number, got NaN"},
      // a number in the program's own form
      {{"--older-than", "soon"}, "argument --older-than: not an age: 'soon' (30m, 2h)"},
      {{"--older-than", "nanm"}, "argument --older-than: not an age: 'nanm' (30m, 2h)"},
      {{"--older-than=-1"}, "argument --older-than: must not be negative, got -1"},
      {{"--older-than=-0.5h"}, "argument --older-than: must not be negative, got -0.5h"},
  };
  for (const auto& c : refused) {
    Outcome r = run(g, c.argv);
    EXPECT_EQ(r.status, 2) << c.error;
    EXPECT_EQ(r.out, "") << c.error;
    const size_t nl = r.err.find('\n');
    ASSERT_NE(nl, std::string::npos) << c.error;
    EXPECT_EQ(r.err.substr(nl + 1), "bounded_tool: error: " + c.error + "\n");
  }
  // Most values sit exactly on an inclusive bound; 0.001 lies just above the excluded 0 of --wait,
  // and "0m" reads as 0 * 60 = 0, which the minimum of 0 admits. --shift has no bounds, so any
  // finite number will do.
  Outcome edges = run(g, {"--count", "1", "--level", "0", "--port", "65535", "--wait", "0.001", "--ratio", "1",
                          "--shift=-1e300", "--older-than", "0m"});
  ASSERT_TRUE(edges.args) << edges.err;
  EXPECT_EQ(edges.args->integer("count"), 1);
  EXPECT_EQ(edges.args->integer("port"), 65535);
  EXPECT_EQ(edges.args->real("shift"), -1e300);
  EXPECT_EQ(edges.args->text("older_than"), "0m");  // the program reads its own form
  EXPECT_EQ(run(g, {}).args->integer("count"), 0);  // the grammar's own default is not checked

  // A number word a program finds by position: the same reading and words.
  const ArgSpec frame{.name = "I", .kind = K::Int, .def = NONE, .min = 0};
  // Variants are equal only if they hold the same alternative, so this checks that an Int is
  // stored as int64_t as well as that leading zeros are read in decimal.
  EXPECT_EQ(read_number(frame, "007").value, ArgValue(int64_t{7}));
  EXPECT_EQ(read_number(frame, "007").refusal, "");
  // The name has no leading dash, so the message shows it just as declared. The refused value
  // comes back as none, never as the out-of-range number.
  EXPECT_EQ(read_number(frame, "-1").refusal, "argument I: must not be negative, got -1");
  EXPECT_EQ(read_number(frame, "x").refusal, "argument I: invalid int value: 'x'");
  EXPECT_EQ(read_number(frame, "-1").value, NONE);
  const ArgSpec z{.name = "Z", .kind = K::Real, .def = NONE};
  EXPECT_EQ(read_number(z, " 2 ").value, ArgValue(2.0));
  EXPECT_EQ(read_number(z, "nan").refusal, "argument Z: must be a finite number, got nan");
}

TEST(ArgsLibrary, EnvironmentDefaultsAreReadAtParseTime) {
  const Grammar g = flat();  // built before the variables are set
  // The final 1 makes setenv overwrite a variable that already exists.
  setenv("FLAT_TOOL_KEY", "from-env", 1);
  setenv("FLAT_TOOL_PORT", "9100", 1);
  Outcome r = run(g, {"r", "--bucket", "b"});
  EXPECT_EQ(r.args->text("access_key"), "from-env");
  EXPECT_EQ(r.args->integer("port"), 9100);
  // The command line wins over the environment.
  Outcome c = run(g, {"r", "--bucket", "b", "--access-key", "typed", "--port", "1"});
  EXPECT_EQ(c.args->text("access_key"), "typed");
  EXPECT_EQ(c.args->integer("port"), 1);
  // An empty variable is an empty text, not none; a bad number is refused.
  setenv("FLAT_TOOL_KEY", "", 1);
  setenv("FLAT_TOOL_PORT", "lots", 1);
  // The port's bad text is refused even though --port was not typed: an environment default goes
  // through the same number reading as a typed word.
  Outcome e = run(g, {"r", "--bucket", "b"});
  EXPECT_EQ(e.status, 2);
  EXPECT_NE(e.err.find("argument --port: invalid int value: 'lots'"), std::string::npos);
  // Must come before the next run, which would otherwise be refused for the port and give no
  // record to read the key from.
  unsetenv("FLAT_TOOL_PORT");
  Outcome empty = run(g, {"r", "--bucket", "b"});
  // opt_text is needed to tell the two apart: text() falls back to "" for none, so it would return
  // the same for an empty variable and an unset one.
  EXPECT_EQ(empty.args->opt_text("access_key"), std::string(""));
  unsetenv("FLAT_TOOL_KEY");
}

TEST(ArgsLibrary, NumberTexts) {
  struct IntCase {
    std::string text;
    std::optional<int64_t> value;
  };
  // Both ends of the int64_t range are read exactly, and one past the maximum gives none; the
  // value is neither wrapped nor clamped. Underscores are refused at either end and when doubled,
  // and there is no hexadecimal form.
  const std::vector<IntCase> ints = {
      {"42", 42}, {" -7\n", -7}, {"+1_000", 1000}, {"9223372036854775807", INT64_MAX},
      {"-9223372036854775808", INT64_MIN}, {"9223372036854775808", std::nullopt}, {"1_", std::nullopt},
      {"_1", std::nullopt}, {"1__0", std::nullopt}, {"", std::nullopt}, {"-", std::nullopt}, {"0x10", std::nullopt},
  };
  for (const auto& c : ints) EXPECT_EQ(parse_int_text(c.text), c.value) << c.text;

  struct RealCase {
    std::string text;
    std::optional<double> value;
  };
  // Unlike integers, reals out of range still give a value: "1e999" becomes infinity and "1e-999"
  // becomes 0. Refusing infinities is left to the argument parser's finite check. An underscore
  // needs a digit on both sides, so "1_0.2_5" is 10.25 but "1._5" is none.
  const std::vector<RealCase> reals = {
      {"0.023", 0.023}, {"30", 30.0}, {" -1.5e3 ", -1500.0}, {".5", 0.5}, {"5.", 5.0}, {"1_0.2_5", 10.25},
      {"1e-05", 1e-05}, {"+INF", HUGE_VAL}, {"-Infinity", -HUGE_VAL}, {"1e999", HUGE_VAL}, {"1e-999", 0.0},
      {".", std::nullopt}, {"1e", std::nullopt}, {"1._5", std::nullopt}, {"e5", std::nullopt},
      {"1.5x", std::nullopt}, {"0x1p3", std::nullopt}, {"", std::nullopt}, {"infinit", std::nullopt},
  };
  for (const auto& c : reals) EXPECT_EQ(parse_real_text(c.text), c.value) << c.text;
  // NaN compares unequal even to itself, so it cannot be a row of the table above and needs isnan.
  auto nan = parse_real_text(" NaN");
  ASSERT_TRUE(nan);
  EXPECT_TRUE(std::isnan(*nan));
}

}  // namespace
}  // namespace kz9_args
