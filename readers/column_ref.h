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

#include "core/errors.h"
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

// The refusal of a reference that more than one column answers to: a key
// error whose message is a whole sentence naming the columns and the forms
// that tell them apart.
class AmbiguousColumn : public base::KeyError {
 public:
  using base::KeyError::KeyError;
};

// The one column of `names` that `ref` is the name of (a quoted name, as a
// CSV header writes it, also answers to its text without the quotes, and
// the other way round), else the one whose name equals it without case;
// absent when no column has that name. An archive's names are unique
// without case (QueryableArchive::column_names); in a list that repeats a
// name, the name is refused with AmbiguousColumn "column name 'r' is
// ambiguous: columns c3 and c7 have it; name the one you mean as c3 or
// c7": taking the first would answer from a column the caller may not mean.
std::optional<int64_t> named_column(std::string_view ref, const std::vector<std::string>& names);

// The index of `ref` in the numeric form, then as the name of one column of
// `names` (named_column: a shared name is refused); absent when neither
// gives one (ValueError for a malformed numeric text).
std::optional<int64_t> match_ref(const ColumnRef& ref, const std::optional<std::vector<std::string>>& names);

// How the selects and /sql read a text reference: the name of one column
// of `names` is that column, also a name made of digits ("12" is the
// column named 12 when there is one); otherwise a position, digits ("2")
// or "c" and digits ("c2", below `ncols`). Absent when it is neither. A
// shared name is refused as named_column refuses it, and so is a
// reference that is the name of one column and the position of another
// (a first row "2,x,y" and the reference "2"), since either reading could
// be the one meant. ValueError for a malformed numeric text.
std::optional<int64_t> select_column(std::string_view ref, const std::optional<std::vector<std::string>>& names,
                                     uint64_t ncols);

// The text the selects and /sql answer for a reference select_column
// refused: an ambiguous reference's sentence as it is, any other key error
// (an unknown column) in the quoted form the selects have always answered.
std::string column_refusal(const base::KeyError& e);

// The names every door gives the `ncols` columns of a table: `names` (a
// schema sidecar's, else the table's own header names) where present; "c"
// and the index for a column without a name or with an empty one; a name
// that repeats an earlier one, compared without case as DuckDB compares
// names, gets "_1", "_2", ... until it is new. Every name is valid UTF-8.
std::vector<std::string> unique_column_names(const std::optional<std::vector<std::string>>& names, uint64_t ncols);

// The column a positional name ("c" or "C" then decimal digits, as answers
// name the columns of a table without names) stands for, when that column
// exists in a table of `ncols` columns; absent otherwise.
std::optional<int64_t> positional_ref(std::string_view text, uint64_t ncols);

// The reference as shown in messages: an index in decimal, a text quoted.
std::string quoted_ref(const ColumnRef& ref);

// The refusal of a reference that names no column: KeyError "unknown
// column/field 'x'; available: ['a', 'b']" listing `names`, or ending in
// "use integer indices" when there are none.
base::KeyError unknown_column(const ColumnRef& ref, const std::optional<std::vector<std::string>>& names);

}  // namespace kz9_readers
