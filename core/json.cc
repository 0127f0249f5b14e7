/*
 * Turns Json values into text and text into Json values, and builds Json from statistics values
 * and table cells. Writing is one recursion, write_value, which appends to a single string and
 * hands the same JsonForm down while the level grows. Reading starts with a UTF-8 check of the
 * whole text; then Parser moves one cursor through it, recursing for arrays and objects. Both
 * directions share two conventions: a byte that is not UTF-8 travels as a surrogate at
 * kEscapedByteBase plus the byte, and a number kept as text travels as a binary value of
 * kNumberTextSubtype. append_json_string_text is a separate, lenient decoder that does not go
 * through Parser.
 */
#include "core/json.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <optional>
#include <unordered_map>
#include <vector>

#include "core/decimal.h"
#include "core/errors.h"
#include "core/text.h"
#include "core/utf8.h"

namespace base {

namespace {

// The binary subtype of a number kept as its text ('#').
constexpr std::uint64_t kNumberTextSubtype = 0x23;

// Writes one UTF-16 unit, high byte first: 0x2028 gives the hex bytes 20 and 28. `v` must fit 16
// bits, as the casts drop anything above; append_cp_escape splits larger code points first.
void append_u_escape(std::string& out, unsigned v) {
  out += "\\u";
  append_hex_byte(out, static_cast<unsigned char>(v >> 8));
  append_hex_byte(out, static_cast<unsigned char>(v));
}

void append_cp_escape(std::string& out, char32_t cp) {
  if (cp >= 0x10000) {
    // For U+1F600, v is 0xF600: its top ten bits, 0x3D, give D83D and its low ten, 0x200, give
    // DE00. Parser::string joins such a pair again.
    char32_t v = cp - 0x10000;
    append_u_escape(out, 0xD800 + (v >> 10));
    append_u_escape(out, 0xDC00 + (v & 0x3FF));
  } else {
    append_u_escape(out, cp);
  }
}

}  // namespace

bool append_short_escape(std::string& out, unsigned char c) {
  switch (c) {
    case '"': out += "\\\""; return true;
    case '\\': out += "\\\\"; return true;
    case '\n': out += "\\n"; return true;
    case '\r': out += "\\r"; return true;
    case '\t': out += "\\t"; return true;
    case '\b': out += "\\b"; return true;
    case '\f': out += "\\f"; return true;
    default: return false;
  }
}

// The 0 can mean "none" because no two-character escape stands for the NUL character. It is also
// the answer for 'u', whose four digits the caller has to read itself.
char short_escape_value(char e) {
  switch (e) {
    case '"': return '"';
    case '\\': return '\\';
    case '/': return '/';
    case 'b': return '\b';
    case 'f': return '\f';
    case 'n': return '\n';
    case 'r': return '\r';
    case 't': return '\t';
    default: return 0;
  }
}

namespace {

void write_string(std::string& out, std::string_view s, const JsonForm& f) {
  out += '"';
  size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c >= 0x20 && c < 0x7F && c != '"' && c != '\\' &&
        !(f.html_safe && (c == '<' || c == '>' || c == '&'))) {
      out += static_cast<char>(c);
      ++i;
      continue;
    }
    if (c < 0x80) {
      if (!append_short_escape(out, c)) {
        // DEL (0x7F) is legal unescaped in JSON, so it is escaped only when the form asks for pure
        // ASCII.
        if (c == 0x7F && !f.ascii) out += static_cast<char>(c);
        else append_u_escape(out, c);
      }
      ++i;
      continue;
    }
    size_t start = i;
    char32_t cp = next_code_point(s, i);
    // The length test matters: an undecodable byte takes up exactly one byte of input. It is
    // escaped in every form, even with `ascii` off, since copying it raw would make the output
    // invalid UTF-8.
    bool undecodable = cp >= kEscapedByteBase + 0x80 && cp <= kEscapedByteBase + 0xFF && i == start + 1;
    if (undecodable || f.ascii || (f.html_safe && (cp == 0x2028 || cp == 0x2029))) append_cp_escape(out, cp);
    else out.append(s.substr(start, i - start));
  }
  out += '"';
}

// NaN and the infinities are spelled here, before float_repr, in the same three spellings
// Parser::value accepts, so they can be read back.
void write_number_float(std::string& out, double d) {
  if (std::isnan(d)) out += "NaN";
  else if (std::isinf(d)) out += d < 0 ? "-Infinity" : "Infinity";
  else out += float_repr(d);
}

template <class Int>
void write_int(std::string& out, Int v) {
  // The longest 64-bit values, such as -9223372036854775808, take 20 characters, so to_chars
  // cannot run out of room and its error code needs no test. It writes no terminator; r.ptr marks
  // the end.
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

// Call only with an indent of 0 or more: a negative one would turn into a huge count in the cast.
// Indent 2 at level 3 gives 6 blanks.
void newline(std::string& out, const JsonForm& f, int level) {
  out += '\n';
  out.append(static_cast<size_t>(f.indent) * static_cast<size_t>(level), ' ');
}

// `level` is the depth of `j` itself: its items are indented one level deeper, and its closing
// bracket returns to `level`. Empty arrays and objects stay on one line in every form.
void write_value(std::string& out, const Json& j, const JsonForm& f, int level) {
  switch (j.type()) {
    case Json::value_t::null: out += "null"; return;
    case Json::value_t::boolean: out += j.get<bool>() ? "true" : "false"; return;
    case Json::value_t::number_integer: write_int(out, j.get<int64_t>()); return;
    case Json::value_t::number_unsigned: write_int(out, j.get<uint64_t>()); return;
    case Json::value_t::number_float: write_number_float(out, j.get<double>()); return;
    case Json::value_t::string: write_string(out, j.get_ref<const std::string&>(), f); return;
    case Json::value_t::array: {
      if (j.empty()) { out += "[]"; return; }
      out += '[';
      bool first = true;
      for (const auto& e : j) {
        if (!first) out += f.item_sep;
        if (f.indent >= 0) newline(out, f, level + 1);
        first = false;
        write_value(out, e, f, level + 1);
      }
      if (f.indent >= 0) newline(out, f, level);
      out += ']';
      return;
    }
    case Json::value_t::object: {
      if (j.empty()) { out += "{}"; return; }
      // Sorting pointers leaves `j` untouched and copies no key or value. They stay valid because
      // nothing changes `j` during the write.
      std::vector<std::pair<const std::string*, const Json*>> members;
      members.reserve(j.size());
      for (auto it = j.begin(); it != j.end(); ++it) members.emplace_back(&it.key(), &it.value());
      if (f.sort_keys)
        std::stable_sort(members.begin(), members.end(),
                         [](const auto& a, const auto& b) { return code_point_less(*a.first, *b.first); });
      out += '{';
      bool first = true;
      for (const auto& [k, v] : members) {
        if (!first) out += f.item_sep;
        if (f.indent >= 0) newline(out, f, level + 1);
        first = false;
        write_string(out, *k, f);
        out += f.key_sep;
        write_value(out, *v, f, level + 1);
      }
      if (f.indent >= 0) newline(out, f, level);
      out += '}';
      return;
    }
    default:
      // Binary values end up here. One that holds a number's text is written verbatim, without
      // quotes; others have no JSON form and raise.
      if (std::optional<std::string> text = json_number_text(j)) {
        out += *text;
        return;
      }
      throw TypeError("Object of type bytes is not JSON serializable");
  }
}

// ---- reader ----------------------------------------------------------------

constexpr int kMaxDepth = 1000;  // deeper nesting is refused, not recursed into

// Recursive-descent reader over a view it does not own, so the text must outlive it. Each method
// starts with the cursor on the first character of what it reads and leaves it just past the end;
// white space between tokens is skipped by document(), object() and array(), not by value().
class Parser {
 public:
  Parser(std::string_view s, JsonNumbers numbers) : s_(s), numbers_(numbers) {}

  Json document() {
    skip_ws();
    Json v = value(0);
    skip_ws();
    // Catches whatever a value leaves behind: in "01" the number ends after the 0, and the 1 is
    // reported here.
    if (p_ != s_.size()) fail("Extra data", p_);
    return v;
  }

 private:
  [[noreturn]] void fail(const std::string& what, size_t at) const {
    // Line, column and position count characters, not bytes.
    size_t line = 1, col_start = 0, chars = 0;
    for (size_t k = 0; k < at; ++k) {
      unsigned char c = static_cast<unsigned char>(s_[k]);
      // Skips UTF-8 continuation bytes, so a character counts once, at its first byte. This relies
      // on parse_json having checked the text.
      if ((c & 0xC0) == 0x80) continue;
      ++chars;
      if (c == '\n') { ++line; col_start = chars; }
    }
    throw JSONDecodeError(what + ": line " + std::to_string(line) + " column " +
                          std::to_string(chars - col_start + 1) + " (char " + std::to_string(chars) + ")");
  }

  void skip_ws() {
    while (p_ < s_.size() && (s_[p_] == ' ' || s_[p_] == '\t' || s_[p_] == '\n' || s_[p_] == '\r')) ++p_;
  }

  // Moves the cursor only on a match. It does not look at what follows the word: "nullx" gives
  // null, and the x is refused by the caller.
  bool take(std::string_view word) {
    if (s_.substr(p_, word.size()) != word) return false;
    p_ += word.size();
    return true;
  }

  Json value(int depth) {
    if (p_ >= s_.size()) fail("Expecting value", p_);
    char c = s_[p_];
    switch (c) {
      case '"': return Json(string());
      case '{': return object(depth + 1);
      case '[': return array(depth + 1);
      case 'n': if (take("null")) return Json(nullptr); break;
      case 't': if (take("true")) return Json(true); break;
      case 'f': if (take("false")) return Json(false); break;
      case 'N': if (take("NaN")) return Json(std::nan("")); break;
      case 'I': if (take("Infinity")) return Json(HUGE_VAL); break;
      // A minus sign that does not start -Infinity breaks out of the switch and is tried as a
      // number below.
      case '-': if (take("-Infinity")) return Json(-HUGE_VAL); break;
      default: break;
    }
    if (c == '-' || (c >= '0' && c <= '9')) {
      if (auto n = number()) return *n;
    }
    fail("Expecting value", p_);
  }

  // Finds the longest prefix that is a JSON number and only then moves the cursor; on nullopt it
  // has not moved, so value() reports the place where the number should begin.
  std::optional<Json> number() {
    size_t start = p_, q = p_;
    auto digit = [&](size_t k) { return k < s_.size() && s_[k] >= '0' && s_[k] <= '9'; };
    if (s_[q] == '-') ++q;
    if (!digit(q)) return std::nullopt;
    if (s_[q] == '0') ++q;
    else while (digit(q)) ++q;
    bool real = false;
    // A point counts only with a digit after it, and an exponent likewise. "1.e5" is therefore
    // read as 1, and ".e5" is left for the caller to refuse.
    if (q < s_.size() && s_[q] == '.' && digit(q + 1)) {
      real = true;
      ++q;
      while (digit(q)) ++q;
    }
    if (q < s_.size() && (s_[q] == 'e' || s_[q] == 'E')) {
      size_t e = q + 1;
      if (e < s_.size() && (s_[e] == '+' || s_[e] == '-')) ++e;
      if (digit(e)) {
        real = true;
        q = e;
        while (digit(q)) ++q;
      }
    }
    std::string_view text = s_.substr(start, q - start);
    p_ = q;
    if (!real) {
      // Signed is tried first, so an integer becomes unsigned only when it must:
      // 9223372036854775808 overflows int64_t but fits uint64_t. A negative number below the
      // int64_t range fails both, as from_chars takes no minus sign for unsigned types, and goes
      // on as a real number does.
      int64_t i;
      auto r = std::from_chars(text.data(), text.data() + text.size(), i);
      if (r.ec == std::errc() && r.ptr == text.data() + text.size()) return Json(i);
      uint64_t u;
      r = std::from_chars(text.data(), text.data() + text.size(), u);
      if (r.ec == std::errc() && r.ptr == text.data() + text.size()) return Json(u);
    }
    if (numbers_ == JsonNumbers::exact && !survives_double(text)) return number_text_json(text);
    // strtod rounds correctly and gives the infinities and zeros of numbers
    // out of range, as reading the text as a double should.
    std::string copy(text);
    // The copy supplies the terminating NUL that strtod needs and a string_view lacks.
    return Json(std::strtod(copy.c_str(), nullptr));
  }

  // `at` is the first hex digit, so the errors point at the "u" before it.
  unsigned hex4(size_t at) {
    if (at + 4 > s_.size()) fail("Invalid \\uXXXX escape", at - 1);
    unsigned v = 0;
    for (size_t k = at; k < at + 4; ++k) {
      char c = s_[k];
      v <<= 4;
      if (c >= '0' && c <= '9') v |= static_cast<unsigned>(c - '0');
      else if (c >= 'a' && c <= 'f') v |= static_cast<unsigned>(c - 'a' + 10);
      else if (c >= 'A' && c <= 'F') v |= static_cast<unsigned>(c - 'A' + 10);
      else fail("Invalid \\uXXXX escape", at - 1);
    }
    return v;
  }

  std::string string() {
    size_t begin = p_++;
    std::string out;
    for (;;) {
      // Copies a whole run of ordinary bytes at once. The cast to unsigned char keeps bytes from
      // 0x80 up from looking like control characters where char is signed.
      size_t run = p_;
      while (p_ < s_.size() && s_[p_] != '"' && s_[p_] != '\\' && static_cast<unsigned char>(s_[p_]) >= 0x20) ++p_;
      out.append(s_.substr(run, p_ - run));
      if (p_ >= s_.size()) fail("Unterminated string starting at", begin);
      char c = s_[p_];
      if (c == '"') { ++p_; return out; }
      if (c != '\\') fail("Invalid control character at", p_);
      if (p_ + 1 >= s_.size()) fail("Unterminated string starting at", begin);
      char e = s_[p_ + 1];
      switch (e) {
        case '"': out += '"'; break;
        case '\\': out += '\\'; break;
        case '/': out += '/'; break;
        case 'b': out += '\b'; break;
        case 'f': out += '\f'; break;
        case 'n': out += '\n'; break;
        case 'r': out += '\r'; break;
        case 't': out += '\t'; break;
        case 'u': {
          char32_t cp = hex4(p_ + 2);
          size_t esc = p_;
          p_ += 6;
          if (cp >= 0xD800 && cp <= 0xDBFF && p_ + 1 < s_.size() && s_[p_] == '\\' && s_[p_ + 1] == 'u') {
            unsigned lo = hex4(p_ + 2);
            if (lo >= 0xDC00 && lo <= 0xDFFF) {
              // D83D followed by DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600. If the
              // second escape is no low surrogate the cursor stays before it, and the first is
              // refused as a lone surrogate.
              cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
              p_ += 6;
            }
          }
          if (cp >= 0xD800 && cp <= 0xDFFF && !(cp >= kEscapedByteBase + 0x80 && cp <= kEscapedByteBase + 0xFF))
            fail("Lone surrogate", esc);
          // The cursor is already past the escape, so `continue` has to skip the two-byte step
          // below the switch.
          append_utf8_escaped(out, cp);
          continue;
        }
        default: fail("Invalid \\escape", p_);
      }
      p_ += 2;
    }
  }

  Json object(int depth) {
    // The outermost container has depth 1, so 1000 nested levels pass and the next one fails. The
    // limit bounds the recursion and so the stack used by hostile or broken input.
    if (depth > kMaxDepth) fail("Nesting too deep", p_);
    ++p_;
    Json obj = Json::object();
    // Works on the underlying container of the ordered object, so that this method does its own
    // search for repeated keys instead of a linear one for each insertion.
    auto& members = static_cast<Json::object_t::Container&>(obj.get_ref<Json::object_t&>());
    std::unordered_map<std::string, size_t> index;  // filled once an object grows past a few members
    skip_ws();
    if (p_ < s_.size() && s_[p_] == '}') { ++p_; return obj; }
    for (;;) {
      if (p_ >= s_.size() || s_[p_] != '"') fail("Expecting property name enclosed in double quotes", p_);
      std::string key = string();
      skip_ws();
      if (p_ >= s_.size() || s_[p_] != ':') fail("Expecting ':' delimiter", p_);
      ++p_;
      skip_ws();
      Json v = value(depth);
      // Up to eight members a linear search does. When another member arrives the index is built
      // once from those eight, and from then on it holds every key. It stores positions, not
      // pointers, because the member list may move as it grows.
      if (members.size() == 8 && index.empty())
        for (size_t k = 0; k < members.size(); ++k) index.emplace(members[k].first, k);
      size_t found = members.size();
      if (index.empty()) {
        for (size_t k = 0; k < members.size(); ++k)
          if (members[k].first == key) { found = k; break; }
      } else if (auto it = index.find(key); it != index.end()) {
        found = it->second;
      }
      if (found < members.size()) {
        // A repeated key replaces the value in place: {"a":1,"b":2,"a":3} gives a=3, then b=2.
        members[found].second = std::move(v);
      } else {
        // Must come before the emplace_back, which moves `key` away and changes members.size(),
        // the position recorded here.
        if (!index.empty()) index.emplace(key, members.size());
        members.emplace_back(std::move(key), std::move(v));
      }
      skip_ws();
      if (p_ < s_.size() && s_[p_] == '}') { ++p_; return obj; }
      if (p_ >= s_.size() || s_[p_] != ',') fail("Expecting ',' delimiter", p_);
      ++p_;
      // No closing brace is accepted after a comma: the loop demands a quote next, so {"a":1,} is
      // refused.
      skip_ws();
    }
  }

  Json array(int depth) {
    if (depth > kMaxDepth) fail("Nesting too deep", p_);
    ++p_;
    Json arr = Json::array();
    skip_ws();
    if (p_ < s_.size() && s_[p_] == ']') { ++p_; return arr; }
    for (;;) {
      // A trailing comma is refused here, since value() finds the closing bracket where a value
      // must start.
      arr.push_back(value(depth));
      skip_ws();
      if (p_ < s_.size() && s_[p_] == ']') { ++p_; return arr; }
      if (p_ >= s_.size() || s_[p_] != ',') fail("Expecting ',' delimiter", p_);
      ++p_;
      skip_ws();
    }
  }

  std::string_view s_;
  JsonNumbers numbers_;
  // Byte offset of the next unread character; never beyond s_.size().
  size_t p_ = 0;
};

}  // namespace

// Adds to what `out` already holds. If a TypeError is raised midway, the part written before it
// stays in `out`.
void dump_json_to(std::string& out, const Json& j, const JsonForm& form) { write_value(out, j, form, 0); }

std::string dump_json(const Json& j, const JsonForm& form) {
  std::string out;
  write_value(out, j, form, 0);
  return out;
}

std::string compact_json(const Json& j, bool sort_keys) {
  JsonForm f = kCompactJson;
  f.sort_keys = sort_keys;
  return dump_json(j, f);
}

Json parse_json(std::string_view text, JsonNumbers numbers) {
  // Has to come first: Parser copies string bytes without checking them, and its positions count
  // characters by their lead bytes.
  if (!is_valid_utf8(text)) decode_utf8_strict(text);  // raises with the position
  return Parser(text, numbers).document();
}

// The text is not checked here, and write_value later emits it unquoted, so anything but a number
// would corrupt the output.
Json number_text_json(std::string_view text) {
  return Json::binary(Json::binary_t::container_type(text.begin(), text.end()), kNumberTextSubtype);
}

std::optional<std::string> json_number_text(const Json& j) {
  // Tested first because get_binary raises for other types.
  if (!j.is_binary()) return std::nullopt;
  const Json::binary_t& b = j.get_binary();
  if (!b.has_subtype() || b.subtype() != kNumberTextSubtype) return std::nullopt;
  return std::string(b.begin(), b.end());
}

namespace {

// The value of the four hex digits at s[i..i+4); absent when they are not
// four hex digits.
std::optional<char32_t> hex4_at(std::string_view s, size_t i) {
  if (i + 4 > s.size()) return std::nullopt;
  char32_t v = 0;
  for (size_t k = i; k < i + 4; ++k) {
    const int d = hex_value(s[k]);
    if (d < 0) return std::nullopt;
    v = (v << 4) | static_cast<char32_t>(d);
  }
  return v;
}

}  // namespace

bool append_json_string_text(std::string& out, std::string_view literal) {
  // The size test also refuses a single quote character, which would otherwise pass as both the
  // opening and the closing one.
  if (literal.size() < 2 || literal.front() != '"' || literal.back() != '"') return false;
  const std::string_view s = literal.substr(1, literal.size() - 2);
  // One quoted string: every quote inside is escaped (a backslash run of
  // odd length before it), and the closing quote is not.
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\\') {
      ++i;
      // In "a\" the last quote is itself escaped, so the string never closes.
      if (i == s.size()) return false;
    } else if (s[i] == '"') {
      return false;
    }
  }
  // One reservation is enough, as decoding never lengthens the text: two characters become one,
  // six at most three bytes, and a pair of twelve becomes four.
  out.reserve(out.size() + s.size());
  for (size_t i = 0; i < s.size();) {
    const size_t run = s.find('\\', i);
    out.append(s.substr(i, run == std::string_view::npos ? std::string_view::npos : run - i));
    if (run == std::string_view::npos) break;
    i = run;
    const char e = s[i + 1];  // present: a backslash is never last (above)
    if (const char plain = short_escape_value(e)) {
      out += plain;
      i += 2;
      continue;
    }
    std::optional<char32_t> cp = e == 'u' ? hex4_at(s, i + 2) : std::nullopt;
    if (!cp) {  // an escape JSON does not define: kept as written
      out.append(s.substr(i, 2));
      i += 2;
      continue;
    }
    size_t len = 6;
    // The bound covers a complete second escape, which makes s[i + 6] and s[i + 7] safe to read.
    // Without a low surrogate there, len stays 6 and the second escape is decoded on its own.
    if (*cp >= 0xD800 && *cp <= 0xDBFF && i + 12 <= s.size() && s[i + 6] == '\\' && s[i + 7] == 'u') {
      const std::optional<char32_t> lo = hex4_at(s, i + 8);
      if (lo && *lo >= 0xDC00 && *lo <= 0xDFFF) {
        cp = 0x10000 + ((*cp - 0xD800) << 10) + (*lo - 0xDC00);
        len = 12;
      }
    }
    if (*cp >= 0xD800 && *cp <= 0xDFFF && !(*cp >= kEscapedByteBase + 0x80 && *cp <= kEscapedByteBase + 0xFF))
      out.append(s.substr(i, len));  // a lone surrogate: no character, kept as written
    else
      append_utf8_escaped(out, *cp);
    i += len;
  }
  return true;
}

Json cell_json(std::string_view cell, bool empty_is_null) {
  // Tests the raw cell, before unquoting: a cell of two quotes is not empty and stays a string,
  // while one of no characters becomes null.
  if (cell.empty() && empty_is_null) return nullptr;
  return csv_unquote(cell);
}

Json value_json(const Value& v) {
  if (v.is_none()) return nullptr;
  if (v.is_bool()) return v.as_bool();
  if (v.is_int()) return v.as_int();
  if (v.is_double()) return v.as_double();
  if (v.is_str()) return v.as_str();
  // Whatever passed none of the tests above is taken to be a list, so a new kind of Value needs
  // its own test before this point. Lists may nest, as each item goes through the same function.
  Json arr = Json::array();
  for (const Value& x : v.as_list()) arr.push_back(value_json(x));
  return arr;
}

Json stats_json(const Stats& s) {
  Json j = Json::object();
  for (const auto& [k, v] : s) j[k] = value_json(v);
  return j;
}

}  // namespace base
