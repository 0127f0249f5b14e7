/*
 * Checks the steps that take an sshd line apart and put its message back together. Prefix, pid and
 * CSV parsing run over literal inputs, mostly as tables whose row name is printed on a mismatch.
 * The template file tests write small CSV files into a temporary directory and load them. The
 * match and fill tests build a TemplateLibrary directly from texts, so they need no file, and the
 * last one gives a library texts that differ from its patterns.
 */
#include "codecs/sshlog/templates.h"

#include <gtest/gtest.h>

#include "codecs/sshlog/lossless_ssh.h"
#include "core/errors.h"
#include "core/files.h"

namespace sshlog_codec {
namespace {

using namespace std::string_literals;

using Rows = std::vector<std::vector<std::string>>;

// The rejected rows mostly differ from a fitting line in one detail, so a failure points at one
// part of the pattern. Host bytes 84 and 85 form a boundary pair: 84 is accepted as part of the
// host, while 85 counts as white space and ends it.
TEST(SshPrefix, FieldsAndRejections) {
  struct Case {
    const char* name;
    base::Bytes line;
    bool match;
    // Rows that must not match leave these at their empty defaults, which are never compared.
    const char *month = "", *day = "", *time = "", *host = "", *pid = "", *message = "";
  };
  const Case cases[] = {
      {"plain line", "Dec 10 06:55:46 LabSZ sshd[24200]: Invalid user x", true, "Dec", "10", "06:55:46", "LabSZ",
       "24200", "Invalid user x"},
      {"one-digit day keeps its space", "Dec  5 06:55:46 h sshd[1]: m", true, "Dec", " 5", "06:55:46", "h", "1", "m"},
      {"leading zero day", "Dec 05 06:55:46 h sshd[1]: m", true, "Dec", "05", "06:55:46", "h", "1", "m"},
      {"any three letters", "Foo 10 99:99:99 h sshd[1]: m", true, "Foo", "10", "99:99:99", "h", "1", "m"},
      {"empty message", "Dec 10 06:55:46 h sshd[1]: ", true, "Dec", "10", "06:55:46", "h", "1", ""},
      {"carriage return stays in message", "Dec 10 06:55:46 h sshd[1]: m\r", true, "Dec", "10", "06:55:46", "h", "1",
       "m\r"},
      {"host byte 84 is not space", "Dec 10 06:55:46 a\x84z sshd[1]: m", true, "Dec", "10", "06:55:46", "a\x84z", "1",
       "m"},
      {"one-digit day with one space", "Dec 5 06:55:46 h sshd[1]: m", false},
      {"capital month", "DEC 10 06:55:46 h sshd[1]: m", false},
      {"small month", "dec 10 06:55:46 h sshd[1]: m", false},
      {"other process sshd2", "Dec 10 06:55:46 h sshd2[1]: m", false},
      {"other process ssh", "Dec 10 06:55:46 h ssh[1]: m", false},
      {"no space after colon", "Dec 10 06:55:46 h sshd[1]:", false},
      {"empty pid", "Dec 10 06:55:46 h sshd[]: m", false},
      {"short time", "Dec 10 6:55:46 h sshd[1]: m", false},
      {"empty host", "Dec 10 06:55:46  sshd[1]: m", false},
      {"host ends at space", "Dec 10 06:55:46 a b sshd[1]: m", false},
      {"host ends at A0", "Dec 10 06:55:46 a\xa0z sshd[1]: m", false},
      {"host ends at 85", "Dec 10 06:55:46 a\x85z sshd[1]: m", false},
      {"host ends at 1C", "Dec 10 06:55:46 a\x1cz sshd[1]: m", false},
      {"host ends at tab", "Dec 10 06:55:46 h\tsshd[1]: m", false},
      {"line feed in message", "Dec 10 06:55:46 h sshd[1]: a\nb", false},
      {"kernel line", "Dec 10 06:55:46 h kernel: [1.0] x", false},
      {"too short", "Dec 10", false},
  };
  for (const auto& c : cases) {
    auto m = match_prefix(c.line);
    // ASSERT rather than EXPECT, because the lines below dereference `m` and a row that wrongly
    // fails to match would leave it empty.
    ASSERT_EQ(m.has_value(), c.match) << c.name;
    if (!m) continue;
    EXPECT_EQ(m->month, c.month) << c.name;
    EXPECT_EQ(m->day, c.day) << c.name;
    EXPECT_EQ(m->time, c.time) << c.name;
    EXPECT_EQ(m->host, c.host) << c.name;
    EXPECT_EQ(m->pid, c.pid) << c.name;
    EXPECT_EQ(m->message, c.message) << c.name;
  }
}

// The limit is tested from both sides: 2^64 - 1 is the last value accepted and the next integer is
// absent. Forty nines overflow many times over, which an overflow check that looks only at the
// final digit could miss.
TEST(SshPid, RejectsValuesBeyond64Bits) {
  EXPECT_EQ(parse_pid("0"), 0u);
  EXPECT_EQ(parse_pid("18446744073709551615"), UINT64_MAX);
  EXPECT_FALSE(parse_pid("18446744073709551616").has_value());
  EXPECT_FALSE(parse_pid(std::string(40, '9')).has_value());
}

TEST(SshCsv, CellRules) {
  struct Case {
    const char* name;
    base::Bytes data;
    Rows rows;
  };
  const Case cases[] = {
      {"two cells", "a,b\n", {{"a", "b"}}},
      {"no final line end", "a,b", {{"a", "b"}}},
      {"empty line is a row without cells", "\n\na\n", {{}, {}, {"a"}}},
      {"quoted comma", "a,\"x,y\"\n", {{"a", "x,y"}}},
      {"doubled quote", "\"say \"\"hi\"\"\",z", {{"say \"hi\"", "z"}}},
      {"CR LF and lone CR end lines", "a\r\nb\rc\n", {{"a"}, {"b"}, {"c"}}},
      {"line break inside quotes read as LF", "\"one\r\ntwo\",x\n", {{"one\ntwo", "x"}}},
      {"white space belongs to the cell", " a , b \n", {{" a ", " b "}}},
      {"quote inside unquoted cell", "ab\"c,d\n", {{"ab\"c", "d"}}},
      {"text after closing quote", "\"ab\"cd,e\n", {{"abcd", "e"}}},
      {"unclosed quote runs to the end", "x,\"open\nmore", {{"x", "open\nmore"}}},
      {"trailing comma", "a,\n", {{"a", ""}}},
      {"BOM stays in the first cell", "\xef\xbb\xbf" "E1,x\n", {{"\xef\xbb\xbf" "E1", "x"}}},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_csv(c.data), c.rows) << c.name;
  // FF cannot occur in UTF-8 at any position, so the whole parse must fail rather than pass the
  // byte through.
  EXPECT_THROW(parse_csv("E1,\xff\n"), base::UnicodeDecodeError);
}

class SshTemplateFile : public ::testing::Test {
 protected:
  // Each call writes to a new path, numbered by `n_`, so one test can load several files without
  // overwriting an earlier one.
  std::string write(const base::Bytes& data) {
    std::string p = dir_.path() + "/t" + std::to_string(n_++) + ".csv";
    base::write_file(p, data);
    return p;
  }
  base::TempDir dir_;
  int n_ = 0;
};

// The header row is kept as template 0 because "EventId" also begins with "E". Gone are e2 (small
// letter), E3 (leading space in the id), the empty id, E4 (one cell) and E5 (line feed in the
// text). Five texts remain, so index 1 is the "Accepted" text and index 4 the wide one.
TEST_F(SshTemplateFile, KeepsRowsByTheFirstCell) {
  std::string p = write(
      "EventId,EventTemplate\n"
      "E1,  Accepted <*> for <*> \t\n"
      "e2,small e\n"
      " E3,leading space\n"
      ",empty id\n"
      "E4\n"
      "E5,\"line one\nline two\"\n"
      "E6,Failed <*>,extra,cells\n"
      "E7,\"\xc2\xa0nbsp and ideographic space\xe3\x80\x80\"\n"
      "E8,\"\xc4\x80 wide\"\n");
  std::vector<Template> t = load_templates(p);
  std::vector<std::string> texts;
  for (auto& x : t) texts.push_back(x.text);
  EXPECT_EQ(texts, (std::vector<std::string>{"EventTemplate", "Accepted <*> for <*>", "Failed <*>",
                                             "nbsp and ideographic space", "\xc4\x80 wide"}));
  EXPECT_TRUE(t[1].latin1);
  // C4 80 is U+0100, the first character beyond latin-1.
  EXPECT_FALSE(t[4].latin1);

  // The BOM bytes stay in the first cell, which then no longer begins with "E", so only E2 is
  // left. The literal is split because "E1" would otherwise be read as further hex digits of the
  // \xbf escape.
  EXPECT_TRUE(load_templates(write("\xef\xbb\xbf" "E1,skipped\nE2,kept\n")).size() == 1);
  EXPECT_TRUE(load_templates(write("")).empty());
  EXPECT_THROW(load_templates(dir_.path() + "/missing.csv"), base::OSError);
  EXPECT_THROW(LosslessSSH(dir_.path() + "/missing.csv"), base::OSError);
  // C3 opens a two-byte sequence, but a line feed follows instead of a continuation byte.
  EXPECT_THROW(load_templates(write("E1,\xc3\n")), base::UnicodeDecodeError);
}

TEST_F(SshTemplateFile, EmptyPathMeansNoTemplates) {
  // The braces matter: with `std::string()` this would declare a function named `a` instead of an
  // object.
  LosslessSSH a(std::string{}), b;
  EXPECT_TRUE(a.templates().empty());
  EXPECT_TRUE(b.templates().empty());
  EXPECT_FALSE(b.match_template("anything").has_value());
}

// In "a<*>b<*>c" against "aXbYbZc" the first group stops at the first "b" and gives "X"; the
// second must reach the closing "c", so it passes over the later "b" and gives "YbZ".
TEST(SshMatchTemplate, LazyGroupsLeftToRight) {
  struct Case {
    const char* name;
    std::vector<std::string> templates;  // UTF-8 texts
    // Template texts are UTF-8 but messages are single bytes, so a template spelled C3 A9 has to
    // match a message holding E9. A message whose bytes equal the UTF-8 form of a wide template
    // must still not match it.
    base::Bytes msg;                     // latin-1
    int index;                           // -1: no match
    std::vector<std::string> vars;
  };
  const Case cases[] = {
      {"second group takes the rest", {"<*> <*>"}, "a b c", 0, {"a", "b c"}},
      {"whole message", {"<*>"}, "any text", 0, {"any text"}},
      {"empty message has no variable", {"<*>"}, "", -1, {}},
      {"no placeholder matches only itself", {"exact"}, "exact", 0, {}},
      {"no placeholder, other text", {"exact"}, "exact2", -1, {}},
      {"variable needs one character", {"user <*>"}, "user ", -1, {}},
      {"first group shortest", {"a<*>b<*>c"}, "aXbYbZc", 0, {"X", "YbZ"}},
      {"first and last literal share no byte", {"a<*>a"}, "aa", -1, {}},
      {"adjacent groups", {"<*><*>"}, "abc", 0, {"a", "bc"}},
      {"later colon stays in the second group", {"<*>:<*>x"}, "a:b:x", 0, {"a", "b:"}},
      {"ports and addresses", {"from <*> port <*>"}, "from 1.2.3.4 port 22", 0, {"1.2.3.4", "22"}},
      {"pattern characters are literal", {"x.y (<*>) [z]*"}, "x.y (1) [z]*", 0, {"1"}},
      {"dot is not a wildcard", {"x.y <*>"}, "xzy 1", -1, {}},
      {"groups never take a line feed", {"a <*>"}, "a b\nc", -1, {}},
      {"latin-1 template text", {"caf\xc3\xa9 <*>"}, "caf\xe9 x", 0, {"x"}},
      {"text beyond latin-1 never matches", {"\xc4\x80 <*>", "<*>"}, "\xc4\x80 x", 1, {"\xc4\x80 x"}},
      {"earlier template wins", {"x <*>", "<*>"}, "x y", 0, {"y"}},
      {"order kept across first bytes", {"<*> b", "a b"}, "a b", 0, {"a"}},
      {"later template when earlier fails", {"z <*>", "a <*>"}, "a q", 1, {"q"}},
      {"NUL inside a variable", {"k=<*>"}, ("k=a\0b"s), 0, {("a\0b"s)}},
  };
  for (const auto& c : cases) {
    std::vector<Template> t;
    for (auto& s : c.templates) t.push_back(make_template(s));
    TemplateLibrary lib(std::move(t));
    std::vector<BytesView> vars;
    std::optional<size_t> got = lib.match(c.msg, vars);
    if (c.index < 0) {
      EXPECT_FALSE(got.has_value()) << c.name;
      continue;
    }
    ASSERT_TRUE(got.has_value()) << c.name;
    EXPECT_EQ(*got, static_cast<size_t>(c.index)) << c.name;
    // `vars` are views into `c.msg`, which outlives them here; they are copied to strings for the
    // comparison.
    EXPECT_EQ(std::vector<std::string>(vars.begin(), vars.end()), c.vars) << c.name;
  }
}

// "a<*>b<*>c" has the pieces "a", "b" and "c". One variable gives "a" + "x" + "b" and stops there,
// and none gives just "a". The empty text has a single empty piece, so its variable is surplus.
TEST(SshFillTemplate, PairsPiecesWithVariables) {
  TemplateLibrary lib({make_template("a<*>b<*>c"), make_template("")});
  auto fill = [&](size_t i, std::vector<BytesView> v) {
    Bytes out;
    lib.fill(out, i, v);
    return out;
  };
  EXPECT_EQ(fill(0, {"x", "y"}), "axbyc");
  EXPECT_EQ(fill(0, {"x"}), "axb");
  EXPECT_EQ(fill(0, {"x", "y", "z"}), "axbyc");
  EXPECT_EQ(fill(0, {}), "a");
  EXPECT_EQ(fill(1, {"x"}), "");
  EXPECT_THROW(fill(2, {}), base::IndexError);
  Bytes out;
  // Called directly because the lambda's size_t could not carry 2^64. Narrowed to 64 bits the
  // index would become 0 and wrongly select the first text.
  EXPECT_THROW(lib.fill(out, base::Varint(1) << 64, {}), base::IndexError);
}

TEST(SshFillTemplate, ReplacedTextsDecideTheRefillCheck) {
  TemplateLibrary lib({make_template("a <*>"), make_template("<*>")});
  // Only the texts change. For "a q" the first pattern still yields "q", but its refill is now "b
  // q".
  lib.replace_texts("b <*>\n<*>");
  std::vector<BytesView> vars;
  // The first pattern still matches, but its new text does not give the
  // message back, so the second template is taken.
  EXPECT_EQ(lib.match("a q", vars), std::optional<size_t>(1));
  EXPECT_EQ(lib.template_strs(), (std::vector<Bytes>{"b <*>", "<*>"}));
  // An empty stream leaves one text although the library still has two patterns, so the two counts
  // may differ.
  lib.replace_texts("");
  EXPECT_EQ(lib.template_strs(), (std::vector<Bytes>{""}));
}

}  // namespace
}  // namespace sshlog_codec
