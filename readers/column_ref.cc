#include "readers/column_ref.h"

#include <tuple>
#include <utility>

#include <charconv>

#include "core/errors.h"
#include "core/text.h"

namespace kz9_readers {

std::optional<int64_t> numeric_ref(std::string_view text) {
  size_t i = 0;
  while (i < text.size() && text[i] == '-') ++i;
  if (i == text.size()) return std::nullopt;
  for (size_t k = i; k < text.size(); ++k)
    if (text[k] < '0' || text[k] > '9') return std::nullopt;
  // One leading minus sign makes a negative index; more is no integer.
  int64_t v = 0;
  const char* first = text.data() + (i == 1 ? 0 : i);
  auto [p, ec] = std::from_chars(first, text.data() + text.size(), v);
  if (i > 1 || ec != std::errc() || p != text.data() + text.size())
    throw base::ValueError("invalid literal for int() with base 10: " + base::text_literal(text));
  return v;
}

std::optional<int64_t> match_ref(const ColumnRef& ref, const std::optional<std::vector<std::string>>& names) {
  if (const auto* i = std::get_if<int64_t>(&ref)) return *i;
  const std::string& text = std::get<std::string>(ref);
  if (auto n = numeric_ref(text)) return n;
  if (!names) return std::nullopt;
  for (size_t k = 0; k < names->size(); ++k)
    if ((*names)[k] == text) return static_cast<int64_t>(k);
  // A quoted header matches with or without its quotes.
  auto bare = [](const std::string& s) {
    return s.size() >= 2 && s.front() == '"' && s.back() == '"' ? base::csv_unquote(s) : s;
  };
  const std::string want = bare(text);
  for (size_t k = 0; k < names->size(); ++k)
    if (bare((*names)[k]) == want) return static_cast<int64_t>(k);
  return std::nullopt;
}

std::optional<int64_t> positional_ref(std::string_view text, uint64_t ncols) {
  if (text.size() < 2 || (text[0] != 'c' && text[0] != 'C') ||
      text.find_first_not_of("0123456789", 1) != std::string_view::npos)
    return std::nullopt;
  const std::string_view digits = text.substr(1);
  const size_t nz = digits.find_first_not_of('0');
  if (nz == std::string_view::npos) return ncols > 0 ? std::optional<int64_t>(0) : std::nullopt;
  // More than 19 significant digits is beyond every column count.
  if (digits.size() - nz > 19) return std::nullopt;
  uint64_t i = 0;
  std::from_chars(digits.data() + nz, digits.data() + digits.size(), i);
  if (i >= ncols) return std::nullopt;
  return static_cast<int64_t>(i);
}

std::string quoted_ref(const ColumnRef& ref) {
  if (const auto* i = std::get_if<int64_t>(&ref)) return std::to_string(*i);
  return base::text_literal(std::get<std::string>(ref));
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

RefProjection as_refs(const kz9::Projection& select) {
  if (!select) return std::nullopt;
  return std::vector<ColumnRef>(select->begin(), select->end());
}

}  // namespace kz9_readers
