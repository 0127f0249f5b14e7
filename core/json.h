// The one JSON writer and reader of the system.
//
// The writer produces every form the system prints or hashes, chosen by a
// JsonForm: the compact form ("," and ":", non-ASCII as it is), the spaced
// one-line form (", " and ": ", everything outside printable ASCII as
// \uXXXX), the indented forms, sorted keys and an HTML-safe variant.
// Real numbers are written in their shortest round-trip form (3.0, 1e-05),
// NaN and the infinities as NaN, Infinity and -Infinity.
//
// Text that is not UTF-8 (file names above all) travels through JSON with
// each undecodable byte b as the escape \udcXX (the lone surrogate
// U+DC00+b); the reader turns such an escape back into the byte, so a name
// survives a write and a read unchanged.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "core/value.h"

namespace base {

using Json = nlohmann::ordered_json;  // keeps member order

struct JsonForm {
  int indent = -1;               // < 0: one line; n >= 0: one item per line,
                                 // n blanks per level (0: lines, no indent)
  std::string_view item_sep = ",";  // between items; with an indent it ends
                                    // the line (the line break follows it)
  std::string_view key_sep = ":";   // after each key
  bool ascii = false;      // every character outside 20..7E as \uXXXX
                           // (lower-case; surrogate pairs above U+FFFF)
  bool html_safe = false;  // also "<", ">", "&", U+2028, U+2029 as \uXXXX
  bool sort_keys = false;  // object members in code-point order of their keys
};

// "," and ":", non-ASCII unescaped, insertion order.
inline constexpr JsonForm kCompactJson{};
// ", " and ": " on one line, everything outside printable ASCII escaped.
inline constexpr JsonForm kSpacedJson{-1, ", ", ": ", true};
// One item per line indented by `n` blanks per level, "," at line ends,
// ": " after keys, everything outside printable ASCII escaped.
constexpr JsonForm indented_json(int n) { return JsonForm{n, ",", ": ", true}; }

// Appends the two-character escape JSON has for the byte `c` (\" \\ \n
// \r \t \b \f) and returns true; false, with nothing appended, for any
// other byte.
bool append_short_escape(std::string& out, unsigned char c);
// The character the two-character JSON escape "\e" stands for (e one of
// " \ / b f n r t), or 0 for any other `e`.
char short_escape_value(char e);

// Text of `j` in `form`. No line break at the end. Raises TypeError for a
// binary value other than a number kept as its text, which JSON cannot hold.
std::string dump_json(const Json& j, const JsonForm& form);
// Appends the text of `j` in `form` to `out`.
void dump_json_to(std::string& out, const Json& j, const JsonForm& form);

// Compact text of `j`; with `sort_keys`, object members sorted by key.
std::string compact_json(const Json& j, bool sort_keys = false);

// How the reader gives numbers that are not 64-bit integers: as doubles
// (the nearest), or `exact`: as doubles where the double is the number
// written (in its shortest form: 0.1, 2.50, 1e300) and as the number's
// text (number_text_json) where it would be another number
// (18446744073709551617, 0.10000000000000000001, 1e400).
enum class JsonNumbers { doubles, exact };

// Reads one JSON text: white space (blank, tab, line feed, carriage return)
// around one value, NaN, Infinity and -Infinity accepted, a repeated key
// keeps its first place and its last value. Integers that fit 64 bits stay
// integers, others are read as `numbers` says. \udc80..\udcff alone become
// the byte they carry; any other lone surrogate is refused. Raises
// JSONDecodeError with the position ("Expecting value: line 1 column 1
// (char 0)") and UnicodeDecodeError for bytes that are not UTF-8.
Json parse_json(std::string_view text, JsonNumbers numbers = JsonNumbers::doubles);

// A number kept as its text (a binary value of its own subtype, which no
// JSON text reads as anything else); the writer writes the text as it is.
// REQUIRES: `text` is a JSON number.
Json number_text_json(std::string_view text);
// The text of a number kept by number_text_json; absent for any other value.
std::optional<std::string> json_number_text(const Json& j);

// The text a JSON string literal spells (`literal` with its enclosing
// quotes), appended to `out`; false, with nothing appended, when `literal`
// is not one quoted string. Lenient where data is not strict JSON: bytes
// that are not UTF-8 and raw control characters are kept as they are, and
// an escape JSON does not define (\q, a \u without four hex digits, a lone
// surrogate other than \udc80..\udcff, which become the byte they carry)
// stays as written, so nothing of the value is lost.
bool append_json_string_text(std::string& out, std::string_view literal);

// A cell of a queryable archive's rows as the JSON value answers carry: the
// text inside a quoted field (inner quotes undoubled; a JSON-lines string
// arrives as one, holding its decoded text), any other cell as it is; with
// `empty_is_null` (the rows of a JSON-lines archive) an empty cell is null,
// as it holds no value there (a JSON null, or a field the line lacks).
Json cell_json(std::string_view cell, bool empty_is_null);

// A statistics value as JSON (none as null, a list as an array), and a
// statistics map as an object in its own order.
Json value_json(const Value& v);
Json stats_json(const Stats& s);

}  // namespace base
