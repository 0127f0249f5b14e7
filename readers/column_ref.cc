/*
 * Turns column references, integers or texts, into column indexes, and builds the names and
 * messages that go with them. Two resolvers share the same helpers but differ in order: match_ref
 * reads a text as a number before trying it as a name, while select_column looks up the name first
 * and then checks it against the positions. A reference that finds nothing comes back as an absent
 * value, whereas malformed numbers and ambiguous names throw. The functions keep no state between
 * calls.
 */
#include "readers/column_ref.h"

#include <algorithm>
#include <charconv>
#include <tuple>
#include <utility>

#include "core/errors.h"
#include "core/text.h"
#include "core/utf8.h"

namespace kz9_readers {

// Empty text and text of dashes alone count as not numeric, so a caller may still try them as
// names. The result is not held against any column count: "-3" gives -3 and "007" gives 7.
std::optional<int64_t> numeric_ref(std::string_view text) {
  size_t i = 0;
  while (i < text.size() && text[i] == '-') ++i;
  if (i == text.size()) return std::nullopt;
  for (size_t k = i; k < text.size(); ++k)
    if (text[k] < '0' || text[k] > '9') return std::nullopt;
  // One leading minus sign makes a negative index; more is no integer.
  int64_t v = 0;
  // from_chars reads a single minus sign itself, so with exactly one the parse starts at the sign;
  // otherwise it starts at the first digit.
  const char* first = text.data() + (i == 1 ? 0 : i);
  auto [p, ec] = std::from_chars(first, text.data() + text.size(), v);
  if (i > 1 || ec != std::errc() || p != text.data() + text.size())
    throw base::ValueError("invalid literal for int() with base 10: " + base::text_literal(text));
  return v;
}

namespace {

// A quoted header cell's text without its quotes; any other text as it is.
std::string bare_name(std::string_view s) {
  // The length test keeps a lone quote character from serving as both the opening and the closing
  // quote.
  return s.size() >= 2 && s.front() == '"' && s.back() == '"' ? base::csv_unquote(s) : std::string(s);
}

// "c3 and c7" (last "and") or "c3 or c7"; three or more: "c1, c3 and c7".
std::string listed(const std::vector<int64_t>& cols, const char* last) {
  std::string out;
  for (size_t k = 0; k < cols.size(); ++k)
    out += (k == 0 ? "" : k + 1 == cols.size() ? last : ", ") + ("c" + std::to_string(cols[k]));
  return out;
}

AmbiguousColumn ambiguous(std::string_view ref, const std::vector<int64_t>& cols) {
  return AmbiguousColumn("column name " + base::text_literal(ref) + " is ambiguous: columns " + listed(cols, " and ") +
                        " have it; name the one you mean as " + listed(cols, " or "));
}

}  // namespace

// The caseless pass runs only when the first pass finds nothing. With names "id" and "ID", the
// reference "ID" is column 1, but "Id" matches both and is refused.
std::optional<int64_t> named_column(std::string_view ref, const std::vector<std::string>& names) {
  const std::string want = bare_name(ref);
  std::vector<int64_t> found;
  for (size_t i = 0; i < names.size(); ++i)
    if (names[i] == ref || bare_name(names[i]) == want) found.push_back(static_cast<int64_t>(i));
  // Then the name equal to it without case, as DuckDB takes a name.
  if (found.empty())
    for (size_t i = 0; i < names.size(); ++i)
      if (base::ascii_lower(names[i]) == base::ascii_lower(want)) found.push_back(static_cast<int64_t>(i));
  if (found.empty()) return std::nullopt;
  if (found.size() > 1) throw ambiguous(ref, found);
  return found[0];
}

std::optional<int64_t> match_ref(const ColumnRef& ref, const std::optional<std::vector<std::string>>& names) {
  if (const auto* i = std::get_if<int64_t>(&ref)) return *i;
  const std::string& text = std::get<std::string>(ref);
  // This tests whether a number was found, not its value, so "0" resolves to column 0. A column
  // whose name is all digits can't be reached by that name here.
  if (auto n = numeric_ref(text)) return n;
  if (!names) return std::nullopt;
  return named_column(text, *names);
}

std::optional<int64_t> select_column(std::string_view ref, const std::optional<std::vector<std::string>>& names,
                                     uint64_t ncols) {
  const std::optional<int64_t> named = names ? named_column(ref, *names) : std::nullopt;
  std::optional<int64_t> position;
  try {
    position = numeric_ref(ref);
  } catch (const base::ValueError&) {
    // With a name found, the error is dropped and the position stays absent, so the name decides
    // alone.
    if (!named) throw;  // "--3" is no position, but may be a name
  }
  if (!position) position = positional_ref(ref, ncols);
  // A digit position is returned without a range check, so it may be negative or past the last
  // column.
  if (!named) return position;
  // A position of the table that another column's name also spells.
  if (position && *position >= 0 && static_cast<uint64_t>(*position) < ncols && *position != *named) {
    // For names "2", "x", "y" and the reference "2", the name gives column 0 and the position
    // column 2, so the message offers c0 or c2. With "12" as the name instead, position 12 is
    // outside the three columns and the name wins.
    const std::string a = "c" + std::to_string(*named), b = "c" + std::to_string(*position);
    throw AmbiguousColumn("column " + base::text_literal(ref) + " is ambiguous: " + a + " is named " +
                         base::text_literal(ref) + " and " + b + " is column " + std::to_string(*position) +
                         "; name the one you mean as " + a + " or " + b);
  }
  return named;
}

std::string column_refusal(const base::KeyError& e) {
  // The check needs the exception's dynamic type, so callers must pass the caught object by
  // reference; a copy made as a plain KeyError would get the quoted form.
  if (dynamic_cast<const AmbiguousColumn*>(&e) != nullptr) return e.what();
  return base::text_literal(e.what());
}

// Earlier columns keep their names and later ones give way. Names "a", "A" and "" over four
// columns become "a", "A_1", "c2" and "c3". Entries beyond ncols are ignored.
std::vector<std::string> unique_column_names(const std::optional<std::vector<std::string>>& names, uint64_t ncols) {
  std::vector<std::string> out;
  std::vector<std::string> taken;  // lower-case forms of `out`
  out.reserve(ncols);
  for (uint64_t i = 0; i < ncols; ++i) {
    std::string name = names && i < names->size() ? (*names)[i] : std::string();
    if (!base::is_valid_utf8(name)) name = base::latin1_to_utf8(name);
    if (name.empty()) name = "c" + std::to_string(i);
    std::string unique = name;
    // Each try appends to the original name, and generated names are compared too: "a", "a_1", "a"
    // ends in "a_2".
    for (int k = 1; std::find(taken.begin(), taken.end(), base::ascii_lower(unique)) != taken.end(); ++k)
      unique = name + "_" + std::to_string(k);
    taken.push_back(base::ascii_lower(unique));
    out.push_back(std::move(unique));
  }
  return out;
}

std::optional<int64_t> positional_ref(std::string_view text, uint64_t ncols) {
  if (text.size() < 2 || (text[0] != 'c' && text[0] != 'C') ||
      text.find_first_not_of("0123456789", 1) != std::string_view::npos)
    return std::nullopt;
  const std::string_view digits = text.substr(1);
  const size_t nz = digits.find_first_not_of('0');
  // All zeros, as in "c00", means column 0, which exists only if the table has columns.
  if (nz == std::string_view::npos) return ncols > 0 ? std::optional<int64_t>(0) : std::nullopt;
  // More than 19 significant digits is beyond every column count.
  if (digits.size() - nz > 19) return std::nullopt;
  uint64_t i = 0;
  // At most 19 digits remain, which always fit in 64 unsigned bits, so the parse result needs no
  // check.
  std::from_chars(digits.data() + nz, digits.data() + digits.size(), i);
  if (i >= ncols) return std::nullopt;
  return static_cast<int64_t>(i);
}

std::string quoted_ref(const ColumnRef& ref) {
  if (const auto* i = std::get_if<int64_t>(&ref)) return std::to_string(*i);
  return base::text_literal(std::get<std::string>(ref));
}

// Builds the error but does not throw it; that is left to the caller.
base::KeyError unknown_column(const ColumnRef& ref, const std::optional<std::vector<std::string>>& names) {
  std::string avail = "use integer indices";
  if (names && !names->empty()) {
    avail = "[";
    for (size_t k = 0; k < names->size(); ++k) avail += (k ? ", " : "") + base::text_literal((*names)[k]);
    avail += "]";
  }
  return base::KeyError("unknown column/field " + quoted_ref(ref) + "; available: " + avail);
}

// gcc 12 takes the text alternative of a variant built from an integer for
// possibly uninitialised when the pair is moved (a false positive).
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
RefPredicates as_refs(const kz9::Predicates& where) {
  RefPredicates out;
  out.reserve(where.size());
  for (const auto& [col, pred] : where)
    out.emplace_back(std::piecewise_construct, std::forward_as_tuple(std::in_place_type<int64_t>, col),
                     std::forward_as_tuple(pred));
  return out;
}
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

// An absent projection stays absent, meaning every column, while an empty list stays an empty
// list.
RefProjection as_refs(const kz9::Projection& select) {
  if (!select) return std::nullopt;
  return std::vector<ColumnRef>(select->begin(), select->end());
}

}  // namespace kz9_readers
