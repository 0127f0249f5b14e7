/*
 * Turns JsonValue trees into compact JSON text, and stored leaf text back into its content. cdump
 * walks a tree, passing strings and keys to append_json_string and floats to append_float_text;
 * integers are copied as they stand, because JsonValue::integer has already normalised them. In
 * the other direction append_leaf_content first tries a plain copy and falls back to scan_literal,
 * which both checks and decodes. The append functions write at the end of the caller's buffer and
 * keep no state between calls.
 */
#include "codecs/ndjson_derive/compact_json.h"

#include <charconv>
#include <cmath>
#include <cstring>

#include "core/errors.h"
#include "core/json.h"
#include "core/text.h"

namespace ndjson_derive_codec {

JsonValue JsonValue::boolean(bool b) {
  JsonValue v;
  v.kind = b ? Kind::True : Kind::False;
  return v;
}

JsonValue JsonValue::integer(std::string_view decimal) {
  JsonValue v;
  v.kind = Kind::Integer;
  bool neg = !decimal.empty() && decimal[0] == '-';
  if (neg) decimal.remove_prefix(1);
  // Normalises the digits: "-007" becomes "-7", while "000" has no nonzero digit and becomes "0".
  // The sign is added back only for a nonzero value, so "-0" becomes "0".
  size_t nz = decimal.find_first_not_of('0');
  std::string_view digits = nz == std::string_view::npos ? std::string_view("0") : decimal.substr(nz);
  if (neg && digits != "0") v.text = "-";
  v.text += digits;
  return v;
}

JsonValue JsonValue::floating(double d) {
  JsonValue v;
  v.kind = Kind::Float;
  v.number = d;
  return v;
}

JsonValue JsonValue::string(Bytes s) {
  JsonValue v;
  v.kind = Kind::String;
  v.text = std::move(s);
  return v;
}

JsonValue JsonValue::array(std::vector<JsonValue> items) {
  JsonValue v;
  v.kind = Kind::Array;
  v.items = std::move(items);
  return v;
}

JsonValue JsonValue::object(std::vector<JsonMember> members) {
  JsonValue v;
  v.kind = Kind::Object;
  v.members = std::move(members);
  return v;
}

void append_json_string(Bytes& out, BytesView s) {
  out += '"';
  size_t run = 0;  // start of the pending run of plain characters
  for (size_t i = 0; i < s.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    // Flushes the plain characters before this one in a single append; the next run then starts
    // just after the escaped character.
    out.append(s.data() + run, i - run);
    run = i + 1;
    if (!base::append_short_escape(out, c)) {
      out += "\\u00";
      base::append_hex_byte(out, c);
    }
  }
  out.append(s.data() + run, s.size() - run);
  out += '"';
}

void append_float_text(Bytes& out, double d) {
  if (std::isnan(d)) {
    out += "NaN";
    return;
  }
  if (std::isinf(d)) {
    out += d < 0 ? "-Infinity" : "Infinity";
    return;
  }
  // Shortest round-trip digits come from to_chars in scientific form:
  // [-]D[.DDD]e(+|-)XX; the layout is then rearranged.
  char buf[40];
  // The longest result, such as -1.7976931348623157e+308, has 24 characters, so buf cannot
  // overflow, and its 17 significant digits fit in digits.
  auto res = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  const char* p = buf;
  if (*p == '-') {
    out += '-';
    ++p;
  }
  char digits[24];
  int n = 0;
  while (*p != 'e') {
    if (*p != '.') digits[n++] = *p;
    ++p;
  }
  ++p;  // past 'e'
  int e = 0;
  // from_chars does not accept a leading '+', so it is skipped; a '-' is parsed as part of the
  // number.
  std::from_chars(*p == '+' ? p + 1 : p, res.ptr, e);
  // e is the decimal exponent of the first digit, and digits holds the n significant digits
  // without the point. 0.00123 gives "123" with e = -3, so two zeros follow "0.".
  if (e >= -4 && e <= 15) {
    if (e < 0) {
      out += "0.";
      out.append(static_cast<size_t>(-e - 1), '0');
      out.append(digits, static_cast<size_t>(n));
    } else if (e >= n - 1) {
      // All digits lie left of the point. 100.0 gives "1" with e = 2, so two zeros are added, then
      // ".0" to keep the text a float.
      out.append(digits, static_cast<size_t>(n));
      out.append(static_cast<size_t>(e - n + 1), '0');
      out += ".0";
    } else {
      // The point falls inside the digits: 123.45 gives "12345" with e = 2, so three digits go
      // before it and "45" after.
      out.append(digits, static_cast<size_t>(e + 1));
      out += '.';
      out.append(digits + e + 1, static_cast<size_t>(n - e - 1));
    }
    return;
  }
  out += digits[0];
  if (n > 1) {
    out += '.';
    out.append(digits + 1, static_cast<size_t>(n - 1));
  }
  out += 'e';
  out += e < 0 ? '-' : '+';
  int mag = e < 0 ? -e : e;
  // The exponent has at least two digits, as in 1e-05; three-digit exponents are written unpadded.
  if (mag < 10) out += '0';
  out += std::to_string(mag);
}

Bytes cdump(const JsonValue& value) {
  Bytes out;
  // Explicit stack of open containers: (container, index of the next child).
  std::vector<std::pair<const JsonValue*, size_t>> stack;
  const JsonValue* v = &value;
  while (true) {
    switch (v->kind) {
      case JsonValue::Kind::Null: out += "null"; break;
      case JsonValue::Kind::False: out += "false"; break;
      case JsonValue::Kind::True: out += "true"; break;
      case JsonValue::Kind::Integer: out += v->text; break;
      case JsonValue::Kind::Float: append_float_text(out, v->number); break;
      case JsonValue::Kind::String: append_json_string(out, v->text); break;
      case JsonValue::Kind::Array: out += '['; stack.emplace_back(v, 0); break;
      case JsonValue::Kind::Object: out += '{'; stack.emplace_back(v, 0); break;
    }
    // Find the next value to write, closing finished containers.
    v = nullptr;
    while (!stack.empty()) {
      // Both names refer into the top stack entry. They are used only until the next push or pop,
      // since either may invalidate them.
      auto& [c, i] = stack.back();
      bool is_obj = c->kind == JsonValue::Kind::Object;
      size_t n = is_obj ? c->members.size() : c->items.size();
      if (i == n) {
        out += is_obj ? '}' : ']';
        stack.pop_back();
        continue;
      }
      if (i > 0) out += ',';
      if (is_obj) {
        append_json_string(out, c->members[i].first);
        out += ':';
        v = &c->members[i].second;
      } else {
        v = &c->items[i];
      }
      // Advances the parent's stored index before the child is visited, so the walk resumes at the
      // next sibling once the child's container has been popped.
      ++i;
      break;
    }
    // A null v means the stack ran empty and the root is complete; a scalar root gets here after
    // one pass.
    if (!v) return out;
  }
}

namespace {

// Reads `text` as exactly one JSON string literal. With `out`, appends the
// code points (UnicodeEncodeError beyond U+00FF); without, only checks.
void scan_literal(BytesView text, Bytes* out) {
  if (text.empty() || text[0] != '"') throw base::ValueError("Expecting string literal");
  size_t i = 1;
  size_t n = text.size();
  while (true) {
    if (i >= n) throw base::ValueError("Unterminated string starting at: line 1 column 1 (char 0)");
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c == '"') break;
    if (c < 0x20) throw base::ValueError("Invalid control character at: char " + std::to_string(i));
    if (c != '\\') {
      if (out) *out += static_cast<char>(c);
      ++i;
      continue;
    }
    if (i + 1 >= n) throw base::ValueError("Unterminated string starting at: line 1 column 1 (char 0)");
    const char e = text[i + 1];
    if (e == 'u') {
      if (i + 6 > n) throw base::ValueError("Invalid \\uXXXX escape at: char " + std::to_string(i));
      unsigned cp = 0;
      for (size_t k = i + 2; k < i + 6; ++k) {
        int h = base::hex_value(text[k]);
        if (h < 0) throw base::ValueError("Invalid \\uXXXX escape at: char " + std::to_string(i));
        cp = cp * 16 + static_cast<unsigned>(h);
      }
      if (out) {
        if (cp > 0xFF) throw base::UnicodeEncodeError("character beyond latin-1 in leaf content");
        *out += static_cast<char>(cp);
      }
      i += 6;
      continue;
    }
    const char r = base::short_escape_value(e);
    if (!r) throw base::ValueError("Invalid \\escape at: char " + std::to_string(i));
    if (out) *out += r;
    i += 2;
  }
  // i stands on the closing quote here, which must be the last byte.
  if (i + 1 != n) throw base::ValueError("Extra data at: char " + std::to_string(i + 1));
}

}  // namespace

void check_string_literal(BytesView text) { scan_literal(text, nullptr); }

void append_leaf_content(Bytes& out, BytesView text) {
  if (text.empty() || text[0] != '"') {
    out.append(text);
    return;
  }
  // Fast path: no escapes, so the content is the text between the quotes.
  if (text.size() >= 2 && text.back() == '"' && text.find('\\') == BytesView::npos) {
    BytesView inner = text.substr(1, text.size() - 2);
    bool plain = true;
    for (unsigned char c : inner)
      if (c < 0x20 || c == '"') { plain = false; break; }
    if (plain) {
      out.append(inner);
      return;
    }
  }
  scan_literal(text, nullptr);  // malformed text fails before any encoding error
  // Decoding goes into a temporary, so out is unchanged when an escape names a code point above
  // U+00FF and the scan throws.
  Bytes tmp;
  scan_literal(text, &tmp);
  out += tmp;
}

Bytes leaf_content(BytesView text) {
  Bytes out;
  append_leaf_content(out, text);
  return out;
}

}  // namespace ndjson_derive_codec
