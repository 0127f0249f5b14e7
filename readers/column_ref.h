// Column references and the reference-keyed query arguments shared by the
// local readers. A reference is an integer column index or a text: a digit
// text (optionally led by "-") that spells an index, or a column name.
// The in-memory and HTTP readers take integer keys (kz9::Predicates); the
// seek reader and the catalog take references and resolve them per file.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "query/predicate.h"

namespace kz9_readers {

using ColumnRef = std::variant<int64_t, std::string>;
// Reference to predicate, tested in this order.
using RefPredicates = std::vector<std::pair<ColumnRef, kz9::Predicate>>;
// References of the projected columns, or absent for every column.
using RefProjection = std::optional<std::vector<ColumnRef>>;

// Integer keys as references (the catalog's query with integer keys).
RefPredicates as_refs(const kz9::Predicates& where);
RefProjection as_refs(const kz9::Projection& select);

// The numeric form of a reference text: when the text with all leading "-"
// removed is non-empty and all decimal digits, its integer value; absent
// otherwise. A text that passes that test but is no integer ("--3", or a
// value beyond 64 bits) raises ValueError.
std::optional<int64_t> numeric_ref(std::string_view text);

// The index of `ref` in the numeric form, then among `names` (a quoted name
// also matches without its quotes, and the other way round); absent when
// neither gives one (ValueError for a malformed numeric text).
std::optional<int64_t> match_ref(const ColumnRef& ref, const std::optional<std::vector<std::string>>& names);

// The column a positional name ("c" or "C" then decimal digits, as answers
// name the columns of a table without names) stands for, when that column
// exists in a table of `ncols` columns; absent otherwise.
std::optional<int64_t> positional_ref(std::string_view text, uint64_t ncols);

// The reference as shown in messages: an index in decimal, a text quoted.
std::string quoted_ref(const ColumnRef& ref);

}  // namespace kz9_readers
