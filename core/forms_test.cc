// The JSON forms, the quoted form, the path rules, the int() reader and the
// name order, each checked against a table of expectations that Debian's
// python3 produced (json.dumps/json.loads, repr, os.path, int, sorted):
// core/testdata/make_forms_cases.py writes core/testdata/forms_cases.inc.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <cerrno>
#include <filesystem>
#include <string_view>
#include <vector>

#include "core/errors.h"
#include "core/json.h"
#include "core/text.h"

using namespace base;
using namespace std::literals;

namespace {

// One table row's writer options; html and sort become html_safe and sort_keys of the JsonForm.
struct FormSpec {
  int indent;
  std::string_view item_sep, key_sep;
  bool ascii, html, sort;
};
struct JsonDumpCase {
  std::string_view src;  // the value, as json.dumps wrote it
  FormSpec form;
  std::string_view expected;
};
struct TextCase {
  std::string_view in, expected;
  bool error;  // `expected` is the error's message
};
// For relpath a is the path, b the directory it is measured from and c the result; for splitext a
// is the path, b the root and c the extension.
struct PairCase {
  std::string_view a, b, c;
};

#include "core/testdata/forms_cases.inc"

// Both sides of a comparison go through this, so the tests rely on different bytes giving
// different literals.
std::string show(std::string_view s) { return bytes_literal(s); }

TEST(JsonWriter, EveryFormMatchesPythonDumps) {
  for (const auto& c : kJsonDumpCases) {
    JsonForm f{c.form.indent, c.form.item_sep, c.form.key_sep, c.form.ascii, c.form.html, c.form.sort};
    EXPECT_EQ(show(dump_json(parse_json(c.src), f)), show(c.expected))
        << "src " << show(c.src) << " indent " << f.indent << " sep " << show(f.item_sep) << show(f.key_sep)
        << " ascii " << f.ascii << " html " << f.html_safe << " sort " << f.sort_keys;
  }
}

TEST(JsonWriter, NamedFormsAreThePythonOnes) {
  // In a raw string the escape reaches the reader as six characters. Each form then decides how
  // the letter is written again: the compact one as the bytes C3 A9, the spaced and indented ones
  // as the escape.
  Json j = parse_json(R"({"b": [1, 2.0], "a": "\u00e9"})");
  EXPECT_EQ(dump_json(j, kCompactJson), "{\"b\":[1,2.0],\"a\":\"\xC3\xA9\"}");
  EXPECT_EQ(dump_json(j, kSpacedJson), R"({"b": [1, 2.0], "a": "\u00e9"})");
  EXPECT_EQ(dump_json(j, indented_json(2)), "{\n  \"b\": [\n    1,\n    2.0\n  ],\n  \"a\": \"\\u00e9\"\n}");
  EXPECT_EQ(compact_json(j, true), "{\"a\":\"\xC3\xA9\",\"b\":[1,2.0]}");
}

TEST(JsonWriter, CompactFormKeepsTheBytesOfTheEarlierWriter) {
  // The compact form is what nlohmann's dump gave for ordinary values.
  Json j = Json::parse(R"({"z": [1, -2, 0.5, 2.5, 1e-05, 3.0, 1e+300, 18446744073709551615], "s": "a\"\\\/\u0001\t\u00e9\u007f",
                          "n": null, "t": true, "o": {}, "e": []})");
  // The library's own dump supplies the expectation. 18446744073709551615 is 2^64 - 1, the largest
  // value that an unsigned 64-bit integer holds, so it must come out digit for digit and not as a
  // rounded double.
  EXPECT_EQ(compact_json(j), j.dump());
}

TEST(JsonReader, MatchesPythonLoadsAndItsErrors) {
  for (const auto& c : kJsonLoadCases) {
    SCOPED_TRACE(show(c.in));
    if (c.error) {
      try {
        parse_json(c.in);
        // Reached only when the reader raised nothing; without this line a wrongly accepted text
        // would pass unnoticed.
        ADD_FAILURE() << "accepted";
      } catch (const JSONDecodeError& e) {
        EXPECT_EQ(e.what(), c.expected);
      }
    } else {
      EXPECT_EQ(show(dump_json(parse_json(c.in), kSpacedJson)), show(c.expected));
    }
  }
}

TEST(JsonReader, UndecodableBytesSurviveAWriteAndARead) {
  // ED A0 80 would encode the surrogate U+D800, which UTF-8 does not allow, so its three bytes
  // count as undecodable one by one, like E9, FF and FE.
  const std::string name = "caf\xE9/\xFF\xFE\xED\xA0\x80.txt";
  Json j = Json::object();
  j["name"] = name;
  for (const JsonForm& f : {kCompactJson, kSpacedJson, indented_json(1)}) {
    std::string text = dump_json(j, f);
    EXPECT_NE(text.find("caf\\udce9/\\udcff\\udcfe\\udced\\udca0\\udc80.txt"), std::string::npos) << text;
    EXPECT_EQ(parse_json(text)["name"].get<std::string>(), name);
  }
}

TEST(JsonReader, RefusesWhatItCannotHold) {
  // Lone surrogates other than the carried bytes, raw bytes that are not
  // UTF-8, and nesting beyond a thousand levels are refused, not crashed on.
  EXPECT_THROW(parse_json(R"("\ud800")"), JSONDecodeError);
  // DC7F is one below DC80, the lowest code that stands for a carried byte: bytes up to 7F are
  // ASCII and decode by themselves.
  EXPECT_THROW(parse_json(R"("\udc7f")"), JSONDecodeError);
  EXPECT_THROW(parse_json(R"("\ud800\u0041")"), JSONDecodeError);
  EXPECT_THROW(parse_json("\"\xFF\""), UnicodeDecodeError);
  EXPECT_THROW(parse_json(std::string(100000, '[')), JSONDecodeError);
  EXPECT_NO_THROW(parse_json(std::string(500, '[') + std::string(500, ']')));
  // Numbers past 64 bits become the nearest double.
  EXPECT_EQ(parse_json("123456789012345678901234567890").get<double>(), 1.2345678901234568e+29);
}

TEST(JsonStringText, DecodesWhatJsonDefinesAndKeepsTheRestAsWritten) {
  // Data files are not always strict JSON: what does not decode stays, so
  // no value loses a byte and valid JSON reads as every JSON reader reads it.
  struct Case {
    std::string_view literal;
    std::optional<std::string_view> text;  // absent: not one quoted string
  };
  const Case cases[] = {
      {R"("plain")", "plain"},
      {R"("")", ""},
      {R"("caf\u00e9")", "caf\xC3\xA9"},
      {R"("\u0063af\u00E9")", "caf\xC3\xA9"},
      {R"("a\nb\tc\r\b\f\/\\\"")", "a\nb\tc\r\b\f/\\\""},
      {R"("\ud83d\ude00")", "\xF0\x9F\x98\x80"},
      {R"("\ufeffISO")", "\xEF\xBB\xBFISO"},
      {R"("\u0000")", "\0"sv},
      {R"("\udce9")", "\xE9"},                 // a carried byte, as the JSON reader reads it
      {R"("\ud800x")", "\\ud800x"},            // a lone surrogate stays as written
      {R"("\ud800\u0041")", "\\ud800A"},
      {R"("a\qb\u12")", "a\\qb\\u12"},         // escapes JSON does not define stay
      {"\"caf\xE9 \x01\"", "caf\xE9 \x01"},    // bytes that are not UTF-8, control bytes
      {R"("unclosed)", std::nullopt},
      {R"("a"b")", std::nullopt},              // two strings, not one
      {R"("ends in \")", std::nullopt},        // the last quote is escaped
      {"\"", std::nullopt},
      {"42", std::nullopt},
      {"null", std::nullopt},
  };
  for (const Case& c : cases) {
    // The function appends, so the prefix shows that earlier contents survive. For a refused
    // literal the result must be the bare prefix, with no half-decoded text behind it.
    std::string out = "kept:";
    const bool ok = append_json_string_text(out, c.literal);
    EXPECT_EQ(ok, c.text.has_value()) << show(c.literal);
    EXPECT_EQ(show(out), show("kept:" + std::string(c.text.value_or("")))) << show(c.literal);
  }
  // Every string the JSON writer produces reads back as its text.
  for (const std::string text : {"caf\xC3\xA9 \"q\" \\ \n\t\x01", "\xF0\x9F\x98\x80", ""}) {
    for (const JsonForm& f : {kCompactJson, kSpacedJson}) {
      std::string out;
      ASSERT_TRUE(append_json_string_text(out, dump_json(Json(text), f)));
      EXPECT_EQ(show(out), show(text));
    }
  }
}

TEST(QuotedForm, MatchesPythonRepr) {
  for (const auto& c : kReprCases) EXPECT_EQ(show(text_literal(c.in)), show(c.expected)) << show(c.in);
}

TEST(DisplayName, ShowsUndecodableBytesAsHexEscapes) {
  for (const auto& c : kDisplayCases) EXPECT_EQ(show(display_name(c.in)), show(c.expected)) << show(c.in);
}

// Neither function looks for entities that are already there: the ampersand of an escaped
// ampersand is escaped again, so text must pass through only once. The carriage return becomes a
// character reference in XML because an XML parser turns a raw CR LF into a single LF.
TEST(MarkupForms, HtmlEscapesQuotesAndXmlEscapesCarriageReturns) {
  struct Case {
    std::string_view in, html, xml;
  };
  const Case cases[] = {
      {"", "", ""},
      {"plain \xc3\xa9 text", "plain \xc3\xa9 text", "plain \xc3\xa9 text"},
      {"a&b<c>d", "a&amp;b&lt;c&gt;d", "a&amp;b&lt;c&gt;d"},
      {"&amp;", "&amp;amp;", "&amp;amp;"},
      {"\"q\" 'r'", "&quot;q&quot; &#x27;r&#x27;", "\"q\" 'r'"},
      {"a\r\nb\tc", "a\r\nb\tc", "a&#13;\nb\tc"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(html_escape(c.in), c.html) << show(c.in);
    EXPECT_EQ(xml_escape(c.in), c.xml) << show(c.in);
  }
}

// Plain byte order would differ: the stray byte FF counts as U+DCFF and so sorts before U+FF5E,
// whose UTF-8 form begins with the smaller byte EF.
TEST(NameOrder, IsCodePointOrderWithUndecodableBytesAsSurrogates) {
  std::vector<std::string_view> names(std::begin(kNamesUnsorted), std::end(kNamesUnsorted));
  std::sort(names.begin(), names.end(), code_point_less);
  // ASSERT, because the loop below indexes kNamesSorted by the size of names.
  ASSERT_EQ(names.size(), std::size(kNamesSorted));
  for (size_t k = 0; k < names.size(); ++k) EXPECT_EQ(show(names[k]), show(kNamesSorted[k])) << k;
  EXPECT_EQ(compare_code_points("ab", "ab"), 0);
}

TEST(Paths, NormpathMatchesPosixpath) {
  for (const auto& c : kNormpathCases) EXPECT_EQ(show(normpath(c.in)), show(c.expected)) << show(c.in);
}

TEST(Paths, RelpathMatchesPosixpath) {
  for (const auto& c : kRelpathCases) EXPECT_EQ(relpath(c.a, c.b), c.c) << c.a << " from " << c.b;
  // An empty path is refused here, while abspath takes it as the working directory.
  EXPECT_THROW(relpath(""), ValueError);
}

TEST(Paths, AbspathJoinsTheWorkingDirectory) {
  std::string cwd = std::filesystem::current_path().string();
  EXPECT_EQ(abspath("x/./y/../z"), normpath(cwd + "/x/z"));
  EXPECT_EQ(abspath(""), cwd);
  EXPECT_EQ(abspath("/a/../b//"), "/b");
  EXPECT_EQ(relpath(cwd + "/q/r"), "q/r");
  EXPECT_EQ(relpath("q", "q/r/s"), "../..");
}

TEST(Paths, SplitextMatchesPosixpath) {
  for (const auto& c : kSplitextCases) {
    auto [root, ext] = splitext(c.a);
    EXPECT_EQ(root, c.b) << c.a;
    EXPECT_EQ(ext, c.c) << c.a;
    EXPECT_EQ(extension(c.a), c.c);
  }
}

TEST(IntReader, MatchesPythonInt) {
  for (const auto& c : kIntCases) {
    SCOPED_TRACE(show(c.in));
    if (c.error) {
      try {
        parse_int_text(c.in);
        ADD_FAILURE() << "accepted";
      } catch (const ValueError& e) {
        EXPECT_EQ(show(e.what()), show(c.expected));
      }
      EXPECT_FALSE(try_parse_int(c.in));
    } else {
      // parse_int_text gives back canonical decimal text and not a number, so a row may hold an
      // integer wider than 64 bits.
      EXPECT_EQ(parse_int_text(c.in), c.expected);
    }
  }
}

TEST(IntReader, SixtyFourBitsOverflowOrClamp) {
  // The lowest value has a magnitude of 2^63, one more than INT64_MAX, so it cannot be read as a
  // positive int64_t and then negated. Outer spaces and single underscores between digits are
  // accepted.
  EXPECT_EQ(parse_int(" -9_223_372_036_854_775_808 "), INT64_MIN);
  EXPECT_EQ(parse_int("9223372036854775807"), INT64_MAX);
  EXPECT_THROW(parse_int("9223372036854775808"), OverflowError);
  EXPECT_THROW(parse_int("-9223372036854775809"), OverflowError);
  // Here a value out of range gives an empty result, where parse_int throws OverflowError.
  EXPECT_FALSE(try_parse_int("99999999999999999999999"));
  struct Clamp { std::string text; int64_t lo, hi, want; };
  const Clamp clamps[] = {
      {"5", 0, 10, 5}, {"-5", 0, 10, 0}, {"11", 0, 10, 10}, {"1" + std::string(40, '0'), 0, 10, 10},
      {"-" + std::string(40, '9'), -3, 3, -3}, {"0", 1, 9, 1}, {"-9223372036854775808", INT64_MIN, 0, INT64_MIN},
  };
  // Clamping also covers texts far beyond 64 bits: 1 with forty zeros gives hi = 10, and forty
  // nines with a minus give lo = -3.
  for (const auto& c : clamps) EXPECT_EQ(parse_int_clamped(c.text, c.lo, c.hi), c.want) << c.text;
  // Clamping forgives size, not spelling: the trailing underscore is still refused.
  EXPECT_THROW(parse_int_clamped("1_", 0, 10), ValueError);
}

TEST(ErrorKinds, PrintedNamesAndFamilies) {
  // The flags say which of the four base classes a type must derive from; TypeError, OverflowError
  // and NotQueryable belong to none. A handler for ValueError therefore does not catch the
  // OverflowError that parse_int throws. Lambdas without captures convert to the plain function
  // pointer raise.
  struct Case { const char* name; bool value, lookup, os, runtime; void (*raise)(); };
  const Case cases[] = {
      {"ValueError", true, false, false, false, [] { throw ValueError("m"); }},
      {"KZ9Error", true, false, false, false, [] { throw KZ9Error("m"); }},
      {"JSONDecodeError", true, false, false, false, [] { throw JSONDecodeError("m"); }},
      {"ConversionError", true, false, false, false, [] { throw ConversionError("m"); }},
      {"KeyError", false, true, false, false, [] { throw KeyError("m"); }},
      {"IndexError", false, true, false, false, [] { throw IndexError("m"); }},
      {"FileNotFoundError", false, false, true, false, [] { throw FileNotFoundError("m"); }},
      {"PermissionError", false, false, true, false, [] { throw PermissionError("m"); }},
      {"TimeoutError", false, false, true, false, [] { throw TimeoutError("m"); }},
      {"ConnectionRefusedError", false, false, true, false, [] { throw ConnectionRefusedError("m"); }},
      {"RuntimeError", false, false, false, true, [] { throw RuntimeError("m"); }},
      {"NotImplementedError", false, false, false, true, [] { throw NotImplementedError("m"); }},
      {"TypeError", false, false, false, false, [] { throw TypeError("m"); }},
      {"OverflowError", false, false, false, false, [] { throw OverflowError("m"); }},
      {"NotQueryable", false, false, false, false, [] { throw NotQueryable("m"); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      c.raise();
    } catch (const Error& e) {
      // Catching by reference keeps the thrown object's own type, which kind() and the casts below
      // depend on; catching by value would cut it down to Error.
      EXPECT_STREQ(e.kind(), c.name);
      EXPECT_EQ(dynamic_cast<const ValueError*>(&e) != nullptr, c.value);
      EXPECT_EQ(dynamic_cast<const LookupError*>(&e) != nullptr, c.lookup);
      EXPECT_EQ(dynamic_cast<const OSError*>(&e) != nullptr, c.os);
      EXPECT_EQ(dynamic_cast<const RuntimeError*>(&e) != nullptr, c.runtime);
    }
  }
}

TEST(ErrorKinds, OperatingSystemErrorsByNumber) {
  const std::pair<int, const char*> cases[] = {
      {ENOENT, "FileNotFoundError"}, {EACCES, "PermissionError"}, {EPERM, "PermissionError"},
      {EEXIST, "FileExistsError"},   {EISDIR, "IsADirectoryError"}, {ENOTDIR, "NotADirectoryError"},
      {ETIMEDOUT, "TimeoutError"},   {ECONNREFUSED, "ConnectionRefusedError"}, {ENOSPC, "OSError"},
  };
  for (auto [err, name] : cases) {
    try {
      raise_os_error(err, "a'b.csv");
    } catch (const OSError& e) {
      EXPECT_STREQ(e.kind(), name);
    }
  }
  // The words name the file and say what is wrong, with no number or
  // system-call name; a name with a line break stays on one line.
  EXPECT_EQ(os_error_text(ENOENT, "a.csv"), "cannot open 'a.csv': no such file");
  EXPECT_EQ(os_error_text(EACCES), "permission denied");
  EXPECT_EQ(errno_message(ENOSPC, "out/x.kz9", "write"), "cannot write 'out/x.kz9': no space left on the device");
  // The line break becomes the four characters \x0a, and the b after them is the name's own
  // letter.
  EXPECT_EQ(errno_message(EISDIR, "a\nb"), "cannot open 'a\\x0ab': it is a folder");
  EXPECT_EQ(errno_words(EHOSTUNREACH), "no route to host");
}

}  // namespace

namespace {

// The one real-number reader: what every caller accepts, and the "_" form
// the command line adds; refused texts give nothing, never a partial value.
TEST(RealReader, AcceptsDecimalExponentAndNamedFormsOnly) {
  // plain is the result by default, with_underscores the result when the second argument is true.
  // An underscore counts only between two digits: 1_000.5 gives 1000.5, while 1__0, 1_ and 1._5
  // are refused in both modes. An exponent too large for a double, as in 1e999, gives infinity and
  // is not refused.
  struct Case {
    std::string_view text;
    std::optional<double> plain, with_underscores;
  };
  const double inf = std::numeric_limits<double>::infinity();
  const Case cases[] = {
      {"1.5", 1.5, 1.5},
      {" \t-1.5e2\n", -150.0, -150.0},
      {"+.5", 0.5, 0.5},
      {"5.", 5.0, 5.0},
      {"1E-2", 0.01, 0.01},
      {"inf", inf, inf},
      {"-Infinity", -inf, -inf},
      {"1e999", inf, inf},
      {"1_000.5", std::nullopt, 1000.5},
      {"1__0", std::nullopt, std::nullopt},
      {"1_", std::nullopt, std::nullopt},
      {"1._5", std::nullopt, std::nullopt},
      {"", std::nullopt, std::nullopt},
      {" ", std::nullopt, std::nullopt},
      {".", std::nullopt, std::nullopt},
      {"1e", std::nullopt, std::nullopt},
      {"0x10", std::nullopt, std::nullopt},
      {"0x1p3", std::nullopt, std::nullopt},
      {"nan(1)", std::nullopt, std::nullopt},
      {"1,5", std::nullopt, std::nullopt},
      {"--1", std::nullopt, std::nullopt},
      {"1.5 x", std::nullopt, std::nullopt},
      {"\"1\"", std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(try_parse_real(c.text), c.plain) << c.text;
    EXPECT_EQ(try_parse_real(c.text, true), c.with_underscores) << c.text;
  }
  // NaN is unequal to itself, so it cannot stand in the table and is tested by its class and, for
  // -nan, by its sign bit.
  EXPECT_TRUE(std::isnan(*try_parse_real("NaN")));
  EXPECT_TRUE(std::signbit(*try_parse_real("-nan")));
}

}  // namespace
