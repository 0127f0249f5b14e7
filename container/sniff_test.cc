#include "container/sniff.h"

#include <gtest/gtest.h>

#include <string>

#include "core/errors.h"
#include "core/files.h"
#include "core/utf8.h"

namespace kz9 {
namespace {

std::string rep(const std::string& s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

std::string dicom_head(size_t total) {
  std::string h(128, '\0');
  h += "DICM";
  h.resize(std::max<size_t>(total, h.size()), 'x');
  return h;
}

struct SniffCase {
  const char* name;
  std::string head;
  Family expect;
};

TEST(DetectFamily, TableOfHeads) {
  const std::string npy = std::string("\x93NUMPY\x01\x00", 8) + "{'descr': '<f4'}";
  const std::vector<SniffCase> cases = {
      {"dicom at exactly 132 bytes", dicom_head(132), {"dicom", std::nullopt}},
      {"DICM in a 131-byte head is not dicom", dicom_head(132).substr(0, 131), {"log", std::nullopt}},
      {"dicom wins over a numpy magic", std::string("\x93NUMPY", 6) + dicom_head(200).substr(6), {"dicom", std::nullopt}},
      {"short numpy file", npy, {"embed", std::nullopt}},
      {"vcf after blank lines", "\n  \n##fileformat=VCFv4.2\n#CHROM\tPOS\n", {"vcf", std::nullopt}},
      {"bom blocks vcf", "\xEF\xBB\xBF##fileformat=VCFv4.2\n", {"log", std::nullopt}},
      {"ndjson", "{\"a\":1}\n{\"a\":2}\n{\"a\":3}\n", {"ndjson", std::nullopt}},
      {"ndjson decided by first five lines", rep("{\"k\": 1}\n", 5) + "[1]\n", {"ndjson", std::nullopt}},
      {"single object is a document", "{\"a\": [1, 2, NaN, -Infinity]}\n", {"jsondoc", std::nullopt}},
      {"pretty object", "{\n  \"name\": \"x\",\n  \"n\": 1\n}\n", {"jsondoc", std::nullopt}},
      {"array of objects", "[\n {\"a\": 1},\n {\"a\": 2}\n]\n", {"jsondoc", std::nullopt}},
      {"empty objects fail both json tests", "{}\n{}\n{}\n", {"log", std::nullopt}},
      {"bracketed log lines are not json", rep("[error] client 10.0.0.1: denied\n", 4), {"log", std::nullopt}},
      {"bom before json", "\xEF\xBB\xBF{\"a\":1}\n{\"a\":2}\n", {"log", std::nullopt}},
      {"comma table", "a,b,c\n1,2,3\n4,5,6\n", {"table", ","}},
      {"tab table", "a\tb\n1\t2\n3\t4\n", {"table", "\t"}},
      {"semicolon table", "a;b;c\n1;2;3\n4;5;6\n", {"table", ";"}},
      {"pipe table", "a|b\n1|2\n3|4\n", {"table", "|"}},
      {"two csv lines are a log", "a,b\n1,2\n", {"log", std::nullopt}},
      {"empty file", "", {"log", std::nullopt}},
      {"plain log", "Jan 1 host sshd[1]: x\nJan 1 host sshd[2]: y\nJan 1 host cron[3]: z\n", {"log", std::nullopt}},
  };
  for (const auto& c : cases) EXPECT_EQ(detect_family_head(c.head), c.expect) << c.name;
}

TEST(DetectFamily, ReadsOnlyTheHeadOfAFile) {
  base::TempDir dir;
  // A JSON document larger than the head: the parse fails on the cut, the
  // quoted-key pattern still finds it.
  std::string doc = "{\n \"items\": [" + rep("{\"id\": 12345, \"name\": \"abcdefgh\"},", 4000) + "{}]\n}\n";
  ASSERT_GT(doc.size(), SNIFF_HEAD);
  base::write_file(dir.path() + "/big.json", doc);
  EXPECT_EQ(detect_family(dir.path() + "/big.json"), (Family{"jsondoc", std::nullopt}));
  EXPECT_THROW(detect_family(dir.path() + "/missing"), base::OSError);
}

TEST(DetectFamily, AnyBytesGiveAFamily) {
  // Arbitrary heads (malformed UTF-8, deep brackets, stray quotes) always
  // classify; nothing throws.
  uint64_t x = 88172645463325252ull;
  const std::string alphabet = std::string("{}[]\",:\n\r\t ;|0-9eE.aN\xff\xc3\xe2\x80\xa8", 27);
  for (int round = 0; round < 300; ++round) {
    std::string head;
    size_t n = 1 + (x % 3000);
    for (size_t i = 0; i < n; ++i) {
      x ^= x << 13;
      x ^= x >> 7;
      x ^= x << 17;
      head.push_back(round % 2 ? alphabet[x % alphabet.size()] : static_cast<char>(x));
    }
    EXPECT_NO_THROW(detect_family_head(head));
  }
}

std::u32string u32(const std::string& s) { return base::decode_utf8_strict(s); }

TEST(LooksLikeJson, ParseRules) {
  struct Case {
    std::string text;
    bool expect;
  };
  const std::vector<Case> cases = {
      {"[1, 2.5e3, -0, true, false, null]", true},
      {"[NaN, Infinity, -Infinity]", true},
      {"{\"a\": \"\\u00e9\\n\"}  \r\n", true},
      {"[01]", false},              // leading zero
      {"[1.]", false},              // fraction without digits
      {"[1,]", false},              // trailing comma
      {"[\"a\tb\"]", false},        // raw control character in a string
      {"[\"\\x41\"]", false},       // unknown escape
      {"{\"a\" 1}", false},         // missing colon, and no quoted key followed by ':'
      {"[1] [2]", false},           // two values
      {"[1]\u00a0", false},         // non-JSON white space after the value
      {rep("[", 1001) + rep("]", 1001), false},  // nested too deep
      {rep("[", 900) + rep("]", 900), true},
      {"[oops \"key\" :", true},      // fails to parse, pattern matches
      {"[\"k\u3000\u3000\":", true},  // Unicode white space inside the key is fine
      {"[\"" + rep("x", 61) + "\": 1", false},  // key longer than 60 characters
      {"[\"a\nb\": 1", false},                  // LF inside the quotes
      {"[\"a\rb\"\u2028:", true},               // CR inside, Unicode space before the colon
  };
  for (const auto& c : cases) EXPECT_EQ(_looks_like_json(u32(c.text)), c.expect) << c.text.substr(0, 40);
  // The pattern looks only at the first 8192 characters.
  EXPECT_FALSE(_looks_like_json(u32("[" + rep(" ", 8190) + "\"key\": 1")));
  EXPECT_TRUE(_looks_like_json(u32("[" + rep(" ", 8180) + "\"key\": 1")));
}

TEST(DetectDelim, ScoresAndTies) {
  struct Case {
    const char* name;
    std::string text;
    std::optional<std::string> expect;
  };
  const std::vector<Case> cases = {
      // 8 lines with three commas, 2 without; every line one tab: 2.4 > 1.0.
      {"consistency times width", rep("a,b,c,d\tx\n", 8) + rep("abcd\tx\n", 2), ","},
      {"equal scores keep the earlier candidate", rep("a,b,c;d;e\n", 4), ","},
      // Commas 2,3,2,3,...: the mode is 2 (first met), scoring 1.0, so the
      // semicolons (2 on five of eight lines, 1.25) win.
      {"mode is first met among equals", rep("a,b,c;x;y\na,b,c,d;x;y\n", 2) + "a,b,c;x;y\na,b,c,d\na,b,c\na,b,c,d\n", ";"},
      {"modal zero disqualifies", rep("abc\n", 5) + "a;;;;;;;;b\n", std::nullopt},
      {"blank lines are skipped", "a|b\n\n  \n1|2\n\n3|4\n", "|"},
      {"fewer than three lines", "a,b\n\n1,2\n", std::nullopt},
      {"CR LF and other boundaries", "a;b\r\n1;2\u20283;4\x0b" "5;6", ";"},
  };
  for (const auto& c : cases) EXPECT_EQ(_detect_delim(u32(c.text)), c.expect) << c.name;
}

// A text known to be a table gets a delimiter from as few as one line: one
// or two lines need the delimiter on each; three or more vote as sniffing.
TEST(TableDelimiter, FromOneLineOn) {
  struct Case {
    const char* name;
    std::string head;
    std::optional<std::string> expect;
  };
  const std::vector<Case> cases = {
      {"a header alone", "id\tname\tv\n", "\t"},
      {"two lines, empty first name", ",a,b\n0,x,1\n", ","},
      {"two lines, a quoted delimiter", "k;v\n\"x\";\"a; b\"\n", ";"},
      {"two lines with blank ones between", "\na|b\n\n \n1|2", "|"},
      {"a line without it", "Hello, world\nbye\n", std::nullopt},
      {"no delimiter", "one\ntwo\n", std::nullopt},
      {"nothing but blanks", "\n  \n", std::nullopt},
      {"three lines vote", "a;b\nc\nd;e\n", ";"},
      {"three lines, modal zero", "a,b\nc\nd\n", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(table_delimiter(c.head), c.expect) << c.name;
}

}  // namespace
}  // namespace kz9
