#include "bridges/sql.h"

#include <unicode/uchar.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include "bridges/schema_sidecar.h"
#include "core/errors.h"
#include "core/text.h"
#include "core/utf8.h"
#include "query/predicate.h"
#include "query/type_codes.h"

namespace kz9_bridges {
namespace {

using base::IndexError;
using base::ValueError;

constexpr size_t SNIPPET_CHARS = 24;  // characters shown after "parse error near "

bool is_ascii_letter(char32_t c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
// Decimal digit of any script.
bool is_digit(char32_t c) { return u_charType(static_cast<UChar32>(c)) == U_DECIMAL_DIGIT_NUMBER; }
// A word character: letter or numeric character of any script, or "_".
bool is_word(char32_t c) {
  UChar32 u = static_cast<UChar32>(c);
  return c == '_' || u_isalpha(u) || u_getIntPropertyValue(u, UCHAR_NUMERIC_TYPE) != U_NT_NONE;
}
bool is_space(char32_t c) {
  UChar32 u = static_cast<UChar32>(c);
  if (base::is_unicode_space(c) || u_charType(u) == U_SPACE_SEPARATOR) return true;
  auto bidi = static_cast<UCharDirection>(u_charDirection(u));
  return bidi == U_WHITE_SPACE_NEUTRAL || bidi == U_BLOCK_SEPARATOR || bidi == U_SEGMENT_SEPARATOR;
}

// Length of the token starting at `i`, or 0 when none starts there. The
// alternatives are tried in a fixed order and the first that matches wins.
size_t token_at(const std::u32string& s, size_t i) {
  size_t n = s.size();
  char32_t c = s[i];
  auto next_is = [&](char32_t d) { return i + 1 < n && s[i + 1] == d; };
  if ((c == '>' || c == '<') && next_is('=')) return 2;
  if (c == '=' || c == '>' || c == '<' || c == ',' || c == '*') return 1;
  if (c == '\'' || c == '"') {
    size_t close = s.find(c, i + 1);
    if (close != std::u32string::npos) return close - i + 1;
  }
  if (is_ascii_letter(c) || c == '_') {
    size_t j = i + 1;
    while (j < n && (is_word(s[j]) || s[j] == '.')) ++j;
    return j - i;
  }
  // A number as the cells spell one: digits with an optional fraction
  // ("5", "5.", "5.25") or a fraction alone (".5"), after an optional "-".
  size_t j = i;
  if (s[j] == '-') ++j;
  const size_t digits = j;
  while (j < n && is_digit(s[j])) ++j;
  const bool whole = j > digits;
  if (j < n && s[j] == '.') {
    size_t k = j + 1;
    while (k < n && is_digit(s[k])) ++k;
    if (whole || k > j + 1) j = k;
  }
  if (j == digits) return 0;
  // An exponent: "e" or "E", an optional sign, digits.
  if (j < n && (s[j] == 'e' || s[j] == 'E')) {
    size_t k = j + 1;
    if (k < n && (s[k] == '+' || s[k] == '-')) ++k;
    if (k < n && is_digit(s[k])) {
      j = k;
      while (j < n && is_digit(s[j])) ++j;
    }
  }
  return j - i;
}

std::string upper(std::string_view t) {
  std::string u(t);
  for (char& ch : u)
    if (ch >= 'a' && ch <= 'z') ch = static_cast<char>(ch - 'a' + 'A');
  return u;
}

// The text with every decimal digit of any script as its ASCII digit.
std::string ascii_digits(std::string_view text) {
  std::string out;
  size_t i = 0;
  while (i < text.size()) {
    const size_t start = i;
    const char32_t cp = base::next_code_point(text, i);
    if (cp >= 0x80 && is_digit(cp))
      out += static_cast<char>('0' + u_charDigitValue(static_cast<UChar32>(cp)));
    else
      out.append(text.substr(start, i - start));
  }
  return out;
}

// The number a literal spells (white space around a quoted one allowed),
// held exactly; absent when it spells none.
std::optional<base::Json> literal_number(const Literal& lit) {
  return kz9_query::number_value(base::trim(ascii_digits(lit.text)));
}

// A range bound: a quoted text on a text column compares text; any other
// bound is the number it spells, ConversionError when it spells none.
base::Json bound_value(const Literal& lit, uint8_t type) {
  if (type == kz9_query::T_TEXT && lit.kind == "str") return lit.text;
  if (std::optional<base::Json> n = literal_number(lit)) return *n;
  throw base::ConversionError("could not convert literal to a number: " + base::text_literal(lit.text));
}

// An equality's value: an unquoted literal that spells a number compares
// by value on every column (42 matches 42 and 42.0); anything else is the
// literal's text, compared as text.
base::Json equality_value(const Literal& lit) {
  if (lit.kind == "num")
    if (std::optional<base::Json> n = literal_number(lit)) return *n;
  return lit.text;
}

}  // namespace

std::vector<std::string> _tokenize(std::string_view query) {
  std::u32string s = base::decode_utf8_strict(base::BytesView(base::utf8_replace(base::BytesView(query))));
  std::vector<std::string> tokens;
  size_t pos = 0;
  while (pos < s.size()) {
    size_t i = pos;
    while (i < s.size() && is_space(s[i])) ++i;
    if (i == s.size()) break;
    size_t len = token_at(s, i);
    if (len == 0) {
      std::u32string snippet = s.substr(pos, SNIPPET_CHARS);
      throw ValueError("parse error near " + base::text_literal(base::encode_utf8(snippet)));
    }
    tokens.push_back(base::encode_utf8(s.substr(i, len)));
    pos = i + len;
  }
  return tokens;
}

Literal _litval(const std::string& token) {
  if (!token.empty() && (token[0] == '\'' || token[0] == '"'))
    return {"str", token.substr(1, token.size() >= 2 ? token.size() - 2 : 0)};
  return {"num", token};
}

CompiledQuery compile_sql(std::string_view query) {
  std::vector<std::string> tok = _tokenize(query);
  size_t i = 0;
  auto take = [&](const char* what) -> const std::string& {
    if (i >= tok.size()) throw IndexError(std::string("query ends where ") + what + " is required");
    return tok[i++];
  };
  if (tok.empty() || upper(tok[0]) != "SELECT") throw ValueError("query must start with SELECT");
  ++i;
  CompiledQuery q;
  if (i < tok.size() && tok[i] == "*") {
    ++i;
  } else {
    q.select.emplace();
    for (; i < tok.size() && upper(tok[i]) != "WHERE"; ++i)
      if (tok[i] != ",") q.select->push_back(tok[i]);
  }
  auto cond_for = [&](const std::string& ref) -> Condition& {
    for (auto& [k, c] : q.conds)
      if (k == ref) return c;
    return q.conds.emplace_back(ref, Condition{}).second;
  };
  if (i < tok.size() && upper(tok[i]) == "WHERE") {
    ++i;
    while (i < tok.size()) {
      std::string ref = take("a column");
      std::string op = upper(take("an operator"));
      Condition c;
      if (op == "BETWEEN") {
        c.lo.push_back({_litval(take("a value")), false});
        if (upper(take("AND")) != "AND") throw ValueError("BETWEEN expects AND");
        c.hi.push_back({_litval(take("a value")), false});
      } else if (op == ">=" || op == ">") {
        c.lo.push_back({_litval(take("a value")), op == ">"});
      } else if (op == "<=" || op == "<") {
        c.hi.push_back({_litval(take("a value")), op == "<"});
      } else if (op == "=") {
        c.eq.push_back(_litval(take("a value")));
      } else {
        throw ValueError("unsupported operator " + base::text_literal(op));
      }
      Condition& rec = cond_for(ref);
      rec.eq.insert(rec.eq.end(), c.eq.begin(), c.eq.end());
      rec.lo.insert(rec.lo.end(), c.lo.begin(), c.lo.end());
      rec.hi.insert(rec.hi.end(), c.hi.begin(), c.hi.end());
      if (i < tok.size() && upper(tok[i]) == "AND") {
        ++i;
        continue;
      }
      break;
    }
  }
  if (i < tok.size()) throw ValueError("unexpected token " + base::text_literal(tok[i]));
  return q;
}

int64_t _ref(const std::string& ref, const std::vector<std::string>& names, uint64_t ncols) {
  if (std::optional<int64_t> n = kz9_readers::numeric_ref(ref)) return *n;
  if (std::optional<int64_t> i = kz9_readers::named_column(ref, names)) return *i;
  if (std::optional<int64_t> i = kz9_readers::positional_ref(ref, ncols)) return *i;
  throw base::KeyError("unknown column/field " + base::text_literal(ref));
}

kz9_readers::RefPredicates _build_where(const kz9_readers::RangeReader& reader,
                                        const std::vector<std::pair<std::string, Condition>>& conds,
                                        const std::optional<std::vector<std::string>>& given) {
  const std::vector<std::string> names = given ? *given : reader.typed_names();
  const uint64_t ncols = reader.meta().ncols;
  std::vector<kz9_query::Comparison> comparisons;
  for (const auto& [ref, cond] : conds) {
    const int64_t col = _ref(ref, names, ncols);
    uint8_t type = reader.coltype(col);
    for (const Literal& v : cond.eq) comparisons.push_back({col, "=", equality_value(v)});
    for (const Bound& b : cond.lo) comparisons.push_back({col, b.excl ? ">" : ">=", bound_value(b.value, type)});
    for (const Bound& b : cond.hi) comparisons.push_back({col, b.excl ? "<" : "<=", bound_value(b.value, type)});
  }
  kz9_readers::RefPredicates where;
  for (auto& [col, pred] : kz9_query::predicates_from_sql(comparisons)) where.emplace_back(col, std::move(pred));
  return where;
}

kz9::QueryResult query_sql(const kz9_readers::RangeReader& reader, const std::string& kz9_path,
                           const std::string& query, std::optional<uint64_t> max_rows, const kz9::RowsSink& sink) {
  CompiledQuery q = compile_sql(query);
  const uint64_t ncols = reader.meta().ncols;
  const std::vector<std::string> names = reader.typed_names(sidecar_names(kz9_path, ncols));
  kz9_readers::RefPredicates where = _build_where(reader, q.conds, names);
  kz9_readers::RefProjection select;
  if (q.select) {
    select.emplace();
    for (const auto& s : *q.select) select->emplace_back(std::in_place_type<int64_t>, _ref(s, names, ncols));
  }
  // With no column to show and none to test the reader would read nothing
  // and count nothing: one column is read to count the rows, then dropped.
  const bool count_only = select && select->empty() && where.empty() && ncols > 0;
  const kz9_readers::RefProjection asked =
      count_only ? kz9_readers::as_refs(kz9::Projection(std::vector<int64_t>{0})) : select;
  if (!count_only) return reader.scan(where, asked, max_rows, sink);
  kz9::RowsSink dropped;
  if (sink)
    dropped = [&sink](std::vector<std::vector<std::string>>& rows, std::vector<std::pair<uint64_t, uint64_t>>& lacking) {
      for (auto& row : rows) row.clear();
      lacking.clear();
      sink(rows, lacking);
    };
  kz9::QueryResult r = reader.scan(where, asked, max_rows, dropped);
  for (auto& row : r.rows) row.clear();
  return r;
}

SqlResult run_sql(const std::string& kz9_path, const std::string& query, std::optional<uint64_t> max_rows) {
  SqlResult r;
  r.reader = std::make_unique<kz9_readers::RangeReader>(kz9_path);
  r.scan = query_sql(*r.reader, kz9_path, query, max_rows);
  return r;
}

}  // namespace kz9_bridges
