#include "bridges/sql.h"

#include <unicode/uchar.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include "core/errors.h"
#include "core/text.h"
#include "core/utf8.h"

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
  size_t j = i;
  if (s[j] == '-') ++j;
  size_t digits = j;
  while (j < n && is_digit(s[j])) ++j;
  if (j == digits) return 0;
  if (j + 1 < n && s[j] == '.' && is_digit(s[j + 1])) {
    j += 1;
    while (j < n && is_digit(s[j])) ++j;
  }
  return j - i;
}

std::string upper(std::string_view t) {
  std::string u(t);
  for (char& ch : u)
    if (ch >= 'a' && ch <= 'z') ch = static_cast<char>(ch - 'a' + 'A');
  return u;
}

// An integer by the int() rules; beyond 64 bits is a conversion error too.
int64_t to_integer(const std::string& text) {
  try {
    return base::parse_int(text);
  } catch (const base::OverflowError&) {
    throw base::ConversionError("integer literal out of the 64-bit range: " + base::text_literal(text));
  } catch (const base::ValueError& e) {
    throw base::ConversionError(e.what());
  }
}

// A number in the usual decimal and exponent forms (also inf and nan).
double to_number(const std::string& text) {
  const std::optional<double> d = base::try_parse_real(text);
  if (!d) throw base::ConversionError("could not convert literal to a number: " + base::text_literal(text));
  return *d;
}

std::string equality_conflict(const std::string& ref) {
  return "an equality cannot be combined with another condition on " + base::text_literal(ref);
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
        c.eq = _litval(take("a value"));
      } else {
        throw ValueError("unsupported operator " + base::text_literal(op));
      }
      Condition& rec = cond_for(ref);
      bool had_any = rec.eq || !rec.lo.empty() || !rec.hi.empty();
      if (had_any && (rec.eq || c.eq)) throw ValueError(equality_conflict(ref));
      if (c.eq) rec.eq = c.eq;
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

kz9_readers::RefPredicates _build_where(const kz9_readers::RangeReader& reader,
                                        const std::vector<std::pair<std::string, Condition>>& conds) {
  // Per column index: the references that reach it merge into one predicate.
  struct Merged {
    std::string first_ref;           // shown in messages
    std::optional<std::string> eq;   // equality text
    bool ranged = false;
    bool dec = false;
    __int128 ilo = 0, ihi = 0;       // integer bounds (open: beyond 64 bits)
    double dlo = 0, dhi = 0;         // decimal bounds (open: infinite)
    bool lo_open = true, hi_open = true;
  };
  std::vector<std::pair<int64_t, Merged>> merged;
  for (const auto& [ref, cond] : conds) {
    kz9_readers::ColumnRef cref = ref;
    uint8_t type = reader.coltype(cref);
    int64_t col = reader.resolve(cref);
    auto it = std::find_if(merged.begin(), merged.end(), [&](const auto& e) { return e.first == col; });
    if (it == merged.end()) {
      merged.emplace_back(col, Merged{});
      it = merged.end() - 1;
      it->second.first_ref = ref;
    }
    Merged& m = it->second;
    bool has_range = !cond.lo.empty() || !cond.hi.empty();
    if ((cond.eq && (m.eq || m.ranged)) || (has_range && m.eq)) throw ValueError(equality_conflict(ref));
    if (cond.eq) {
      m.eq = cond.eq->text;
      continue;
    }
    m.ranged = true;
    m.dec = type == 2;
    for (const Bound& b : cond.lo) {
      if (m.dec) {
        double v = to_number(b.value.text);
        m.dlo = m.lo_open ? v : std::max(m.dlo, v);
      } else {
        __int128 v = static_cast<__int128>(to_integer(b.value.text)) + (b.excl ? 1 : 0);
        m.ilo = m.lo_open ? v : std::max(m.ilo, v);
      }
      m.lo_open = false;
    }
    for (const Bound& b : cond.hi) {
      if (m.dec) {
        double v = to_number(b.value.text);
        m.dhi = m.hi_open ? v : std::min(m.dhi, v);
      } else {
        __int128 v = static_cast<__int128>(to_integer(b.value.text)) - (b.excl ? 1 : 0);
        m.ihi = m.hi_open ? v : std::min(m.ihi, v);
      }
      m.hi_open = false;
    }
  }
  kz9_readers::RefPredicates where;
  constexpr __int128 kMin = std::numeric_limits<int64_t>::min(), kMax = std::numeric_limits<int64_t>::max();
  for (auto& [col, m] : merged) {
    if (m.eq) {
      kz9::Predicate p = kz9::Predicate::eq(*m.eq);
      p.exact = true;  // the scan's rows are the answer: no filter runs after it
      where.emplace_back(col, std::move(p));
      continue;
    }
    base::Json lo, hi;  // null: open end
    if (m.dec) {
      if (!m.lo_open) lo = m.dlo;
      if (!m.hi_open) hi = m.dhi;
    } else if ((!m.lo_open && m.ilo > kMax) || (!m.hi_open && m.ihi < kMin)) {
      lo = static_cast<int64_t>(kMax);  // a strict bound past the 64-bit range: nothing matches
      hi = static_cast<int64_t>(kMin);
    } else {
      if (!m.lo_open) lo = static_cast<int64_t>(std::max(m.ilo, kMin));
      if (!m.hi_open) hi = static_cast<int64_t>(std::min(m.ihi, kMax));
    }
    kz9::Predicate p = kz9::Predicate::range(std::move(lo), std::move(hi));
    p.exact = true;
    where.emplace_back(col, std::move(p));
  }
  return where;
}

SqlResult run_sql(const std::string& kz9_path, const std::string& query) {
  SqlResult r;
  r.reader = std::make_unique<kz9_readers::RangeReader>(kz9_path);
  CompiledQuery q = compile_sql(query);
  kz9_readers::RefPredicates where = _build_where(*r.reader, q.conds);
  kz9_readers::RefProjection select;
  if (q.select) {
    select.emplace();
    for (const auto& s : *q.select) select->push_back(kz9_readers::ColumnRef(s));
  }
  r.scan = r.reader->scan(where, select);
  return r;
}

}  // namespace kz9_bridges
