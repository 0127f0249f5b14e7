// Compact JSON text of the NDJSON codecs: the tape tokens, the exact
// compact writer (`cdump`), the content of a stored leaf (`leaf_content`)
// and the canonical float text.
//
// All text here is bytes: one character per byte, so a std::string holds
// code points U+0000..U+00FF and a line's bytes are its characters. Bytes
// above 0x7F pass through unchanged, so on text already checked as UTF-8
// every answer is also the answer for the UTF-8 characters.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "core/bytes.h"

namespace ndjson_derive_codec {

using base::Bytes;
using base::BytesView;

// Tape tokens, one byte each on the tape.
constexpr uint8_t T_LEAF = 0;     // varint column id follows
constexpr uint8_t T_OBJECT = 1;   // varint member count, then (key id, value) pairs
constexpr uint8_t T_ARRAY = 2;    // varint element count, then the elements

// The json codec's deepest nesting of objects and arrays a line may have to
// be stored structured, and that its decoder accepts on the tape (the root
// object is level 1); the recognizer's default limit. The json codec keeps
// deeper lines verbatim.
constexpr uint64_t MAX_DEPTH = 1000000;

struct JsonMember;

// A parsed JSON value as the line reader sees it. Strings and keys hold
// latin-1 code points; integers keep every digit.
struct JsonValue {
  enum class Kind : uint8_t { Null, False, True, Integer, Float, String, Array, Object };
  Kind kind = Kind::Null;
  Bytes text;                                      // Integer: "-"? digits; String: the code points
  double number = 0;                               // Float
  std::vector<JsonValue> items;                    // Array elements
  std::vector<JsonMember> members;                 // Object members, in order

  static JsonValue null();
  static JsonValue boolean(bool b);
  // REQUIRES: `decimal` is an optional "-" and at least one digit; leading
  // zeros and the sign of zero are dropped.
  static JsonValue integer(std::string_view decimal);
  static JsonValue floating(double d);
  static JsonValue string(Bytes s);
  static JsonValue array(std::vector<JsonValue> items);
  static JsonValue object(std::vector<JsonMember> members);
};

// One object member. A struct of its own rather than a pair, because a
// pair may not hold the still-incomplete JsonValue inside JsonValue.
struct JsonMember {
  Bytes first;        // the key's code points
  JsonValue second;   // the value
};

inline JsonValue JsonValue::null() { return {}; }

// The compact JSON text of a value: no whitespace, "," and ":" separators,
// members in order, the string escapes below and the float text of
// append_float_text. Iterative: any nesting depth works.
Bytes cdump(const JsonValue& value);

// Appends the quoted compact form of a string: \" \\ \n \r \t \b \f, other
// code points below 0x20 as \u00xx (lower-case hex), everything else
// (including "/", 0x7F and 0x80..0xFF) as itself.
void append_json_string(Bytes& out, BytesView code_points);

// Appends the float text: NaN, Infinity, -Infinity; otherwise the shortest
// round-trip digits, positional for decimal exponents -4..15 (always with
// a fraction: 1.0, 0.0001), exponent form beyond (1e+16, 1.5e-07).
void append_float_text(Bytes& out, double d);

// Content of a leaf's compact text: for a string literal its code points
// (escapes resolved, either hex case), else the text unchanged. Raises
// ValueError when the text starts with a quote but is not exactly one JSON
// string literal, UnicodeEncodeError when an escape names a code point
// above U+00FF (it cannot be part of a latin-1 line).
Bytes leaf_content(BytesView text);
// Same, appended to `out`.
void append_leaf_content(Bytes& out, BytesView text);
// Raises ValueError unless `text` is exactly one JSON string literal.
void check_string_literal(BytesView text);

}  // namespace ndjson_derive_codec
