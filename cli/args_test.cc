/*
 * Checks the command line grammar and the delimiter escapes from the outside: argv words go in,
 * and either an Args record or an ExitRequest status comes out. Most cases go through parse(),
 * which swallows what the parser prints, and the status table goes through exit_status(), which is
 * built on it. The grammar is built again for each parse.
 */
#include "cli/args.h"

#include <gtest/gtest.h>

#include "cli/delim.h"
#include "cli/grammar.h"
#include "core/errors.h"

namespace kz9_cli {
namespace {

// Both captures are ended on the throwing path too: googletest allows one capture per stream at a
// time, so one left open would abort the next parse. The words start at the subcommand, with no
// program name.
Args parse(std::vector<std::string> argv) {
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  try {
    Args a = parse_args(build_grammar(), argv);
    testing::internal::GetCapturedStdout();
    testing::internal::GetCapturedStderr();
    return a;
  } catch (...) {
    testing::internal::GetCapturedStdout();
    testing::internal::GetCapturedStderr();
    throw;
  }
}

// Status of a run that the parser ends (help, version, usage error).
int exit_status(std::vector<std::string> argv) {
  try {
    parse(argv);
  } catch (const base::ExitRequest& r) {
    return r.status;
  }
  // No expected status is -1, so a command line accepted by mistake fails its case.
  return -1;
}

TEST(Grammar, DefaultsOfTheCompressRecord) {
  Args a = parse({"compress", "auto", "in", "out"});
  EXPECT_EQ(a.cmd, "compress");
  EXPECT_EQ(a.text("domain"), "auto");
  EXPECT_EQ(a.text("optimize"), "size");
  EXPECT_FALSE(a.flag("stream"));
  EXPECT_EQ(a.integer("chunk_lines"), 500000);
  // A declared option without a value is present but none; has() is false only where the
  // subcommand lacks the field.
  EXPECT_TRUE(a.has("row_group") && a.is_none("row_group"));
  EXPECT_EQ(a.text("block_backend"), "auto");
  EXPECT_EQ(a.integer("preset"), 9);
  // No default delimiter: columnar takes ',', qcolumnar the input's own.
  EXPECT_TRUE(a.has("delim") && a.is_none("delim"));
  EXPECT_FALSE(a.flag("quoted"));
  EXPECT_EQ(a.text("backend"), "xz");
  EXPECT_TRUE(a.is_none("templates") && a.is_none("max_lines"));
}

TEST(Grammar, FieldsOfOtherSubcommands) {
  Args f = parse({"fetch", "http://h/x", "out"});
  EXPECT_EQ(f.text("domain"), "auto");
  EXPECT_EQ(f.integer("preset"), 9);
  EXPECT_EQ(f.integer("chunk_lines"), 500000);
  EXPECT_FALSE(f.flag("buffer"));
  EXPECT_FALSE(f.has("templates") || f.has("max_lines") || f.has("quoted"));

  // A repeated option collects its values in order, and one never given has no list at all, unlike
  // the empty list of an absent remainder.
  Args q = parse({"query", "f", "--where", "1:2:3", "--eq=b:x", "--where", "a:1:2"});
  EXPECT_EQ(q.list("where"), (std::vector<std::string>{"1:2:3", "a:1:2"}));
  EXPECT_EQ(q.list("eq"), (std::vector<std::string>{"b:x"}));
  EXPECT_EQ(q.integer("limit"), 50);
  EXPECT_FALSE(parse({"query", "f"}).list("where").has_value());

  Args b = parse({"bundle", "out.kz9", "a", "b"});
  EXPECT_EQ(b.text("output"), "out.kz9");
  EXPECT_EQ(b.list("inputs"), (std::vector<std::string>{"a", "b"}));

  Args ar = parse({"arrow", "f"});
  EXPECT_TRUE(ar.is_none("output"));
  EXPECT_EQ(ar.text("format"), "ipc");
  EXPECT_TRUE(parse({"migrate", "a", "b"}).is_none("workers"));

  // Prefix abbreviations and "=" values.
  Args c = parse({"compress", "json", "in", "out", "--chunk=7", "--keep", "--pre", "3"});
  // A prefix works while one option matches it, and the field keeps the full name with
  // underscores: --chunk fills chunk_lines.
  EXPECT_EQ(c.integer("chunk_lines"), 7);
  EXPECT_TRUE(c.flag("keep_queryable"));
  EXPECT_EQ(c.integer("preset"), 3);
  // After "--" a dash word is a positional.
  EXPECT_EQ(parse({"decompress", "--", "-in", "out"}).text("input"), "-in");
  // A negative number is a value, not an option: its bounds refuse it by
  // value.
  testing::internal::CaptureStderr();
  // Calls parse_args directly because parse() would discard the message that the next check reads.
  EXPECT_THROW(parse_args(build_grammar(), {"compress", "json", "in", "out", "--preset", "-1"}), base::ExitRequest);
  EXPECT_NE(testing::internal::GetCapturedStderr().find("argument --preset: must be 0-9, got -1"), std::string::npos);
}

TEST(Grammar, RemainderWords) {
  EXPECT_EQ(parse({"media", "build", "x", "y"}).list("rest"), (std::vector<std::string>{"build", "x", "y"}));
  EXPECT_EQ(parse({"audit"}).list("rest"), (std::vector<std::string>{}));
  // Once a first plain word has opened the remainder, dash words belong to it; a leading --json is
  // a usage error instead.
  EXPECT_EQ(parse({"audit", "f", "--json"}).list("rest"), (std::vector<std::string>{"f", "--json"}));
  EXPECT_EQ(parse({"media", "info", "-h"}).list("rest"), (std::vector<std::string>{"info", "-h"}));
}

TEST(Grammar, HelpVersionAndUsageErrors) {
  struct Case {
    std::vector<std::string> argv;
    int status;
  };
  // Help and version end with 0, usage errors with 2. The prefix --b is ambiguous because
  // --backend, --bloom and --block-backend all start with it.
  const std::vector<Case> cases = {
      {{}, 2},
      {{"--version"}, 0},
      {{"--vers"}, 0},
      {{"-h"}, 0},
      {{"media", "-h"}, 0},
      {{"compress", "--help"}, 0},
      {{"nosuch"}, 2},
      {{"verify", "auto", "in"}, 2},
      {{"compress", "json", "in", "out", "--chunk-lines", "abc"}, 2},
      {{"compress", "json", "in", "out", "--backend", "gzip"}, 2},
      {{"compress", "json", "in", "out", "--b", "x"}, 2},  // ambiguous prefix
      {{"compress", "json", "in"}, 2},
      {{"compress", "json", "in", "out", "extra"}, 2},
      {{"compress", "json", "in", "out", "--preset"}, 2},
      {{"compress", "json", "in", "out", "--stream=yes"}, 2},
      {{"decompress", "a", "b", "--preset", "3"}, 2},
      {{"fetch", "u", "o", "--templates", "t"}, 2},
      {{"bundle", "out.kz9"}, 2},
      {{"audit", "--json", "f"}, 2},
  };
  for (const auto& c : cases) {
    std::string line;
    for (const auto& w : c.argv) line += w + " ";
    EXPECT_EQ(exit_status(c.argv), c.status) << line;
  }
}

TEST(Grammar, HelpTextsShowPercentOnce) {
  const Grammar g = build_grammar();
  // The first command must stay compress, since the phrase sought below is in its --block-backend
  // help, where the percent sign is written doubled.
  std::string help = format_help(g, &g.commands[0]);
  EXPECT_NE(help.find("costs a few % of ratio"), std::string::npos);
  EXPECT_EQ(help.find("%%"), std::string::npos);
  std::string top = format_help(g, nullptr);
  EXPECT_NE(top.find("KZ-9 structure-aware lossless compression"), std::string::npos);
  EXPECT_NE(top.find("verify the embedded SHA-256 integrity trailer of a .kz9"), std::string::npos);
}

TEST(DelimEscapes, Table) {
  struct Case {
    std::string typed;
    std::string expect;
  };
  // The typed text is what follows C++ unescaping, so the first case is a backslash and a t. Octal
  // \073 is 7*8+3 = 59, the semicolon. The NUL case needs a counted string, as a plain literal
  // would end at the NUL and compare as empty.
  const std::vector<Case> cases = {
      {"\\t", "\t"},
      {"\\\\", "\\"},
      {";", ";"},
      {"\\x7c", "|"},
      {"\\u0009", "\t"},
      {"\\U0000003B", ";"},
      {"\\073", ";"},
      {"\\0", std::string(1, '\0')},
      {"\\N{SEMICOLON}", ";"},
      {"\\N{vertical line}", "|"},
      {"\\q", "\\q"},
      {"a\\\nb", "ab"},
      {"\xc3\xa9", "\xc3\xa9"},  // stays its two UTF-8 bytes
      {"\\xe9", "\xe9"},          // one latin-1 byte
  };
  for (const auto& c : cases) EXPECT_EQ(resolve_delim_escapes(c.typed), c.expect) << c.typed;
  // These are escapes cut short, unknown names, and 0x110000, one past the last Unicode code
  // point, 0x10FFFF.
  for (std::string bad : {"\\", "\\x4", "\\u12", "\\U00110000", "\\N{NO SUCH CHARACTER NAME}", "\\N", "\\N{}"})
    EXPECT_THROW(resolve_delim_escapes(bad), base::UnicodeDecodeError) << bad;
}

}  // namespace
}  // namespace kz9_cli
