/*
 * Turns a small SQL SELECT into a ParsedQuery, and its WHERE conditions into predicates for a
 * scan. The text is decoded to code points and cut into tokens that keep their original bytes;
 * parse_sql then walks these left to right, looking one token ahead. Quotes, escapes and non-ASCII
 * digits stay in the tokens until the parser consumes them through _literal, _unquote_ident or
 * ascii_number. _compile_pushdown is a separate later step on the parsed conditions, with column
 * names mapped to numbers by the caller's callback. Malformed queries end in SqlError, not in a
 * partial result.
 */
#include "services/kz9_cloud/sql.h"

#include <unicode/uchar.h>

#include <cmath>
#include <limits>

#include "core/text.h"
#include "core/utf8.h"
#include "query/predicate.h"
#include "services/s3/s3_wire.h"

namespace kz9_cloud {
namespace {

// The text decoded into code points with the byte offset of each (and one
// past the end), so that tokens keep their exact bytes and positions count
// characters.
struct CodePoints {
  std::u32string cps;
  // Holds one entry more than cps, so offsets[end] is valid even when a token ends at the last
  // character.
  std::vector<size_t> offsets;
};

CodePoints decode(std::string_view s) {
  CodePoints out;
  size_t i = 0;
  while (i < s.size()) {
    out.offsets.push_back(i);
    out.cps.push_back(base::next_code_point(s, i));
  }
  out.offsets.push_back(s.size());
  return out;
}

// Accepts decimal digits of any script, while is_name_char takes only ASCII ones. Number tokens
// therefore need ascii_number before they are parsed.
bool is_digit(char32_t c) { return u_charType(static_cast<UChar32>(c)) == U_DECIMAL_DIGIT_NUMBER; }
bool is_ascii_alpha(char32_t c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_name_start(char32_t c) { return is_ascii_alpha(c) || c == '_'; }
// Dots, slashes and hyphens let an object path such as logs/a-1.csv stand unquoted as one token.
// For the same reason x-1 is one name, not a name and a number.
bool is_name_char(char32_t c) {
  return is_ascii_alpha(c) || (c >= '0' && c <= '9') || c == '_' || c == '.' || c == '/' || c == '-';
}

// The end (code-point index) of the token alternative `kind` matching at
// `p`, or 0 when that alternative does not match there (a token is never
// empty, so 0 past `p` cannot be a real end).
size_t match_str(const std::u32string& c, size_t p) {
  if (c[p] != '\'') return 0;
  // '(?:[^']|'')*' with backtracking: the greedy run may swallow a doubled
  // apostrophe that was the closing one; when no closing apostrophe
  // follows, the match ends at the last such pair's first apostrophe.
  size_t last_pair = 0;
  size_t i = p + 1;
  while (i < c.size()) {
    if (c[i] != '\'') {
      ++i;
    } else if (i + 1 < c.size() && c[i + 1] == '\'') {
      last_pair = i + 1;
      i += 2;
    } else {
      return i + 1;
    }
  }
  // For 'a'' the pair at indices 2 and 3 sets last_pair to 3, so the token is 'a' and scanning
  // resumes at the second apostrophe. Without any pair this is still 0, meaning no match.
  return last_pair;
}

// Takes an optional minus, digits and an optional fraction. There is no exponent form: 1e5 gives
// the number 1 and then the name e5.
size_t match_num(const std::u32string& c, size_t p) {
  size_t i = p;
  if (c[i] == '-') ++i;
  size_t digits = i;
  while (i < c.size() && is_digit(c[i])) ++i;
  if (i == digits) return 0;
  // A dot belongs to the number only when a digit follows. In "1." the token ends before the dot,
  // which then fails in _tokenize because no token starts with one.
  if (i + 1 < c.size() && c[i] == '.' && is_digit(c[i + 1])) {
    i += 2;
    while (i < c.size() && is_digit(c[i])) ++i;
  }
  return i;
}

size_t match_op(const std::u32string& c, size_t p) {
  char32_t a = c[p];
  char32_t b = p + 1 < c.size() ? c[p + 1] : 0;
  // Two-character operators are tried first; otherwise <= would split into < and =. A lone !
  // matches nothing.
  if ((a == '<' && (b == '=' || b == '>')) || (a == '>' && b == '=') || (a == '!' && b == '=')) return p + 2;
  if (a == '=' || a == '<' || a == '>') return p + 1;
  return 0;
}

size_t match_punc(const std::u32string& c, size_t p) {
  char32_t a = c[p];
  return (a == '(' || a == ')' || a == ',' || a == '*') ? p + 1 : 0;
}

size_t match_ident(const std::u32string& c, size_t p) {
  char32_t a = c[p];
  // The closing quote must be the same character as the opening one, so a backtick may appear
  // inside double quotes. Doubling a quote does not escape it: the name ends at the first match.
  if (a == '"' || a == '`') {
    size_t i = p + 1;
    while (i < c.size() && c[i] != a) ++i;
    if (i >= c.size() || i == p + 1) return 0;  // unterminated or empty
    return i + 1;
  }
  if (!is_name_start(a)) return 0;
  size_t i = p + 1;
  while (i < c.size() && is_name_char(c[i])) ++i;
  return i;
}

std::string quote_text(std::string_view s) { return base::text_literal(s); }

// The decimal text of a number token with every digit as its ASCII value.
std::string ascii_number(std::string_view val) {
  std::string out;
  size_t i = 0;
  while (i < val.size()) {
    char32_t cp = base::next_code_point(val, i);
    if (cp == '-' || cp == '.') {
      out.push_back(static_cast<char>(cp));
    } else {
      // In a number token everything but the sign and dot passed is_digit, so the digit value is 0
      // to 9 and the sum stays an ASCII digit.
      out.push_back(static_cast<char>('0' + u_charDigitValue(static_cast<UChar32>(cp))));
    }
  }
  return out;
}

// A number's ASCII text to its value, held exactly.
SqlValue number_literal(const std::string& text) {
  const base::Json v = *kz9_query::number_value(text);
  // Integers and doubles get native types; any other number keeps its decimal text in SqlNumber,
  // so no digits are lost to rounding.
  if (v.is_number_integer()) return v.get<int64_t>();
  if (v.is_number_float()) return v.get<double>();
  return SqlNumber{*base::json_number_text(v)};
}

}  // namespace

std::vector<Token> _tokenize(std::string_view sql) {
  CodePoints cp = decode(sql);
  const std::u32string& c = cp.cps;
  std::vector<Token> toks;
  size_t p = 0;
  while (p < c.size()) {
    if (base::is_unicode_space(c[p])) {
      ++p;
      continue;
    }
    // The alternatives start with different characters, so at most one can match at a given
    // position.
    static constexpr struct {
      const char* kind;
      size_t (*match)(const std::u32string&, size_t);
    } kAlternatives[] = {{"str", match_str}, {"num", match_num}, {"op", match_op},
                         {"punc", match_punc}, {"ident", match_ident}};
    bool matched = false;
    for (const auto& alt : kAlternatives) {
      size_t end = alt.match(c, p);
      if (end == 0) continue;
      toks.push_back(Token{alt.kind, std::string(sql.substr(cp.offsets[p], cp.offsets[end] - cp.offsets[p]))});
      p = end;
      matched = true;
      break;
    }
    if (!matched) {
      std::string ch(sql.substr(cp.offsets[p], cp.offsets[p + 1] - cp.offsets[p]));
      // The position counts characters of the text passed in. parse_sql passes trimmed text, so
      // for "  select #" it reports 7, not 9.
      throw SqlError("unexpected character at " + std::to_string(p) + ": " + quote_text(ch));
    }
  }
  return toks;
}

std::string _unquote_ident(std::string_view t) {
  if (!t.empty() && (t[0] == '"' || t[0] == '`')) {
    if (t.size() < 2) return "";
    return std::string(t.substr(1, t.size() - 2));
  }
  return std::string(t);
}

SqlValue _literal(const std::optional<Token>& tok) {
  if (tok && tok->kind == "str") {
    // A str token from match_str has at least its two apostrophes, so the size minus 2 cannot wrap
    // around.
    std::string_view inner = std::string_view(tok->val).substr(1, tok->val.size() - 2);
    std::string out;
    out.reserve(inner.size());
    for (size_t i = 0; i < inner.size(); ++i) {
      out.push_back(inner[i]);
      // Skips the second apostrophe of a doubled pair: 'it''s' becomes it's. Working on bytes is
      // fine, as no byte of a multi-byte UTF-8 character equals an apostrophe.
      if (inner[i] == '\'' && i + 1 < inner.size() && inner[i + 1] == '\'') ++i;
    }
    return out;
  }
  if (tok && tok->kind == "num") return number_literal(ascii_number(tok->val));
  throw SqlError("expected a literal, got " + (tok ? quote_text(tok->val) : std::string("None")));
}

ParsedQuery parse_sql(std::string_view sql) {
  // Strip Unicode white space at both ends, then the run of ";" at the end.
  CodePoints cp = decode(sql);
  size_t b = 0, e = cp.cps.size();
  while (b < e && base::is_unicode_space(cp.cps[b])) ++b;
  while (e > b && base::is_unicode_space(cp.cps[e - 1])) --e;
  while (e > b && cp.cps[e - 1] == ';') --e;
  const std::vector<Token> toks = _tokenize(sql.substr(cp.offsets[b], cp.offsets[e] - cp.offsets[b]));

  size_t pos = 0;
  auto peek = [&]() -> std::optional<Token> {
    if (pos < toks.size()) return toks[pos];
    return std::nullopt;
  };
  auto take = [&]() -> std::optional<Token> {
    std::optional<Token> t = peek();
    // Advances even past the end, so pos can exceed toks.size(); later checks must compare with <
    // rather than equality.
    ++pos;
    return t;
  };
  auto lower = [](std::string s) {
    for (char& ch : s)
      if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
    return s;
  };
  // Compares the raw token, quotes included, so "from" in quotes is never a keyword. Keywords are
  // not reserved either: wherever a name is expected, take() accepts any ident, and SELECT limit
  // FROM t reads a column called limit.
  auto kw = [&](const char* word) {
    std::optional<Token> t = peek();
    return t && t->kind == "ident" && lower(t->val) == word;
  };
  auto is_punc = [&](const char* p) {
    std::optional<Token> t = peek();
    return t && t->kind == "punc" && t->val == p;
  };

  ParsedQuery q;
  if (!kw("select")) throw SqlError("query must start with SELECT");
  take();
  if (is_punc("*")) {
    take();
  } else {
    // Only a column list fills select_list; for * it stays unset, which is how the two forms are
    // told apart.
    q.select_list.emplace();
    while (true) {
      std::optional<Token> t = take();
      if (!t || t->kind != "ident") throw SqlError("expected a column name in the SELECT list");
      q.select_list->push_back(_unquote_ident(t->val));
      if (!is_punc(",")) break;
      take();
    }
  }
  if (!kw("from")) throw SqlError("expected FROM");
  take();
  std::optional<Token> obj = take();
  if (!obj || obj->kind != "ident") throw SqlError("expected an object name after FROM");
  q.object_key = _unquote_ident(obj->val);

  if (kw("where")) {
    take();
    while (true) {
      std::optional<Token> col = take();
      if (!col || col->kind != "ident") throw SqlError("expected a column name in WHERE");
      std::string column = _unquote_ident(col->val);
      std::optional<Token> op = take();
      if (op && op->kind == "ident" && lower(op->val) == "between") {
        SqlValue lo = _literal(take());
        // This AND belongs to BETWEEN and must be consumed here, before the loop's own check for
        // AND. x BETWEEN 1 AND 5 AND y = 2 thus yields x >= 1, x <= 5 and y = 2, with both bounds
        // inclusive.
        if (!kw("and")) throw SqlError("BETWEEN requires AND");
        take();
        SqlValue hi = _literal(take());
        q.conditions.push_back(Condition{column, ">=", std::move(lo)});
        q.conditions.push_back(Condition{column, "<=", std::move(hi)});
      } else if (op && op->kind == "op") {
        // Both spellings are tokenized as operators so that they can be refused here with a
        // specific message instead of as an unexpected character.
        if (op->val == "<>" || op->val == "!=") throw SqlError("the <> / != operator is not supported in v1");
        q.conditions.push_back(Condition{column, op->val, _literal(take())});
      } else {
        throw SqlError("expected an operator after " + quote_text(column));
      }
      if (!kw("and")) break;
      take();
    }
  }
  if (kw("limit")) {
    take();
    std::optional<Token> t = take();
    // Any fraction is refused, even a zero one: LIMIT 10.0 fails although its value is whole.
    if (!t || t->kind != "num" || t->val.find('.') != std::string::npos) throw SqlError("LIMIT requires an integer");
    q.limit = base::parse_int_clamped(ascii_number(t->val), std::numeric_limits<int64_t>::min(),
                                      std::numeric_limits<int64_t>::max());
  }
  // Clauses are accepted only in the fixed order FROM, WHERE, LIMIT, so anything left over, such
  // as the x in SELECT * FROM t x, is an error.
  if (pos < toks.size()) throw SqlError("unexpected trailing tokens near " + quote_text(toks[pos].val));
  return q;
}

namespace {

base::Json to_json(const SqlValue& v) {
  if (const std::string* s = std::get_if<std::string>(&v)) return *s;
  if (const int64_t* i = std::get_if<int64_t>(&v)) return *i;
  if (const SqlNumber* n = std::get_if<SqlNumber>(&v)) return base::number_text_json(n->text);
  // Reached once the other three kinds are ruled out. A new alternative in SqlValue needs its own
  // branch above, or std::get throws at run time.
  return std::get<double>(v);
}

}  // namespace

kz9::Predicates _compile_pushdown(const std::vector<Condition>& conditions,
                                  const std::function<int64_t(const std::string&)>& resolve) {
  std::vector<kz9_query::Comparison> comparisons;
  // Runs outside the try block, so whatever resolve throws for a column reaches the caller
  // unchanged. It is called once per condition, hence twice for a BETWEEN column.
  for (const Condition& c : conditions) comparisons.push_back({resolve(c.column), c.op, to_json(c.value)});
  try {
    return kz9_query::predicates_from_sql(comparisons);
  } catch (const base::ValueError& e) {
    // Callers see a rejected comparison as the same error type that parsing raises, with the
    // message kept.
    throw SqlError(e.what());
  }
}

}  // namespace kz9_cloud
