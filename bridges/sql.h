// The SQL subset: SELECT columns [WHERE conditions] over one queryable
// archive, compiled into the seek reader's projection and pushdown
// predicates. Grammar (keywords in any case):
//
//   SELECT ( * | ref [, ref ...] ) [ WHERE cond [AND cond ...] [AND] ]
//   cond := ref BETWEEN v AND v | ref (>= | > | <= | <) v | ref = v
//
// A ref is an index in digits, a column name as DuckDB names the columns
// (the schema sidecar's names, else the header row's or the JSON field
// names, made unique: a repeated "r" is "r_1"; compared as written, else
// without case), or "c"/"C" plus an index.
// Values are numbers or quoted texts (no escapes: a literal cannot hold
// its own quote). There is no OR, no FROM, no ORDER BY or LIMIT: anything
// left over after the conditions is refused rather than ignored, so a
// query never silently means less than it says.
//
// Numbers are written as the cells spell them, -?(D+(.D*)?|.D+)([eE][+-]?D+)?
// (5, 5., .5, 1e3, 2.5E-4), and compared by their exact value, whatever
// their length.
// Conditions on one column (also when written with two references to it)
// all hold: ranges intersect, and an equality with other conditions keeps
// the cells that meet them all (two different equalities keep none). Strict bounds stay strict; a missing bound stays open; a
// fractional bound on an integer column keeps the integers within it
// (qty >= 2.5 is qty >= 3). An equality with an unquoted number compares
// by value on every column (v = 42 matches 42 and 42.0); an equality with
// a quoted text, and a quoted bound on a text column, compare text
// (query/predicate.h).
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "query/queryable_codec.h"
#include "readers/range_reader.h"

namespace kz9_bridges {

// A value as written: kind "str" (a quoted literal, quotes removed) or
// "num" (any unquoted token, converted only when a bound needs a number).
struct Literal {
  std::string kind;
  std::string text;
  bool operator==(const Literal&) const = default;
};

// One side of a range: its value and whether it is strict (">" or "<").
struct Bound {
  Literal value;
  bool excl = false;
  bool operator==(const Bound&) const = default;
};

// The conditions on one column reference, in the order written; all of
// them hold. The bounds are intersected once the column's type is known.
struct Condition {
  std::vector<Literal> eq;  // "="
  std::vector<Bound> lo;      // BETWEEN's first value, >=, >
  std::vector<Bound> hi;      // BETWEEN's second value, <=, <
  bool operator==(const Condition&) const = default;
};

struct CompiledQuery {
  std::optional<std::vector<std::string>> select;  // absent: "*" (all columns)
  // Reference as written -> its condition, in order of first appearance.
  std::vector<std::pair<std::string, Condition>> conds;
};

// Tokens of a query. ValueError "parse error near <quoted snippet>" at a
// character that starts no token (the snippet: up to 24 characters from
// where the previous token ended).
std::vector<std::string> _tokenize(std::string_view query);

// ("str", text without quotes) for a quoted token, else ("num", token).
Literal _litval(const std::string& token);

// Parses a query. ValueError for the grammar's faults ("query must start
// with SELECT", "BETWEEN expects AND", "unsupported operator 'LIKE'",
// "unexpected token 'OR'"); IndexError when the query ends where a
// column, operator or value is required.
CompiledQuery compile_sql(std::string_view query);

// The reader's predicates for `conds`, all of which hold (references
// resolved by _ref against `names`, the archive's typed names when absent;
// two references to one column are one column), built by the query
// library's SQL builder. KeyError for a reference that names no column;
// ConversionError for a bound that spells no number (any bound of a
// numeric column, an unquoted bound of a text column).
kz9_readers::RefPredicates _build_where(const kz9_readers::RangeReader& reader,
                                        const std::vector<std::pair<std::string, Condition>>& conds,
                                        const std::optional<std::vector<std::string>>& names = std::nullopt);

// The column a reference names, the columns being named as DuckDB names
// them (`names`: the reader's typed names, over the schema sidecar's when
// there is one): a reference of digits is a position ("2"); then a name as
// written, or the one name equal to it without case ("ID" is "id" where
// the header "id,ID" names the second column "ID_1"); then "c" or "C" and a
// position below `ncols`. KeyError "unknown column/field 'x'" otherwise.
int64_t _ref(const std::string& ref, const std::vector<std::string>& names, uint64_t ncols);

struct SqlResult {
  kz9::QueryResult scan;                              // rows and the reader's statistics
  std::unique_ptr<kz9_readers::RangeReader> reader;   // still open; the caller owns it
};

// Compiles the query and runs one pushdown scan over `reader`, the archive
// at `kz9_path`. Names are the schema sidecar's when the archive has one,
// then the reader's. An empty select list gives one empty row per matching
// row. With `max_rows` only that many rows are kept (every match is still
// counted in "matched"); with `sink` the kept rows go to it a row group
// at a time and the result holds none.
kz9::QueryResult query_sql(const kz9_readers::RangeReader& reader, const std::string& kz9_path,
                           const std::string& query, std::optional<uint64_t> max_rows = std::nullopt,
                           const kz9::RowsSink& sink = nullptr);

// Opens the archive (NotQueryable and file errors come first, before the
// query is parsed) and runs query_sql.
SqlResult run_sql(const std::string& kz9_path, const std::string& query,
                  std::optional<uint64_t> max_rows = std::nullopt);

}  // namespace kz9_bridges
