// The one cell grammar of the queryable column stores: canonical integers,
// strict decimals, and the column type they imply.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "core/bytes.h"
#include "query/type_codes.h"

namespace kz9_query {

using base::Bytes;
using base::BytesView;

// True for "0" or an optional "-" followed by a non-zero digit and more
// digits, within the signed 64-bit range ("-0", "+1", "007", " 1" are not).
bool _is_canonical_int(BytesView cell);
// The canonical integer's value. REQUIRES: _is_canonical_int(cell).
int64_t _int_value(BytesView cell);

// The strict decimal grammar: [+-]? (D+ ("." D*)? | "." D+) ([eE] [+-]? D+)?
// with ASCII digits only, whose value is a finite binary64 number (no nan,
// inf, underscores, spaces, hexadecimal, overflow to infinity). Returns the
// value or nothing.
std::optional<double> _parse_decimal(BytesView cell);
// True when `cell` is written in that grammar, whatever its value (also
// beyond binary64).
bool _decimal_syntax(BytesView cell);
// The same, raising ValueError "not a decimal: '<cell>'" for a non-decimal.
double _as_float(BytesView cell);

// T_INT when every cell is a canonical integer, else T_DEC when every cell
// is a decimal, else T_TEXT. No cells, or any empty cell, give T_TEXT.
uint8_t _col_type(const std::vector<BytesView>& cells);

// Incremental form of _col_type for writers that see a column cell by cell.
struct ColTypeTracker {
  bool any = false;     // received at least one cell
  bool int_ok = true;   // every cell so far is a canonical integer
  bool dec_ok = true;   // every cell so far is a decimal
  void add(BytesView cell);
  uint8_t type() const;
};

// ---- numbers as the typed readers read a table's cells ----------------------
//
// The typed doors (DuckDB, Arrow, Parquet, the schema report) and the
// header guess read a delimited table's cell text (a quoted cell without
// its quotes) as DuckDB's CSV reader does:
//   - an integer: an optional "-" and digits within the signed 64-bit
//     range, white space (blank, tab, line feed, vertical tab, form feed,
//     carriage return) allowed before and after it ("-0" is 0, "-05" is -5,
//     " 5 " is 5);
//   - else a decimal: the strict decimal grammar (_parse_decimal), white
//     space allowed before it (" 1.5"; "1.5 " is a decimal only to a
//     column already read as decimals, see TypedColType);
//   - neither (text) when written to stay text, white space before it
//     aside: a leading "+", or a leading zero before another digit
//     ("+5", "00501", "007.5"; "-05" is no such number).
enum class TypedNumber : uint8_t { kNone, kInt, kDec };
// How `text` reads; `space_after` (when given) tells whether white space
// follows the number.
TypedNumber typed_number(BytesView text, bool* space_after = nullptr);
// A number written to stay text (see above), white space before it aside.
bool number_kept_as_text(BytesView text);

// The type a typed reader gives a column of a delimited table, told from
// its non-empty cells in table order as DuckDB's CSV reader tells it: T_INT
// while every cell is an integer; T_DEC once a decimal came and every cell
// is an integer or a decimal, where a number with white space after it
// counts only before the first decimal ("5 " over "7.5" is a column of
// decimals, "1.5" over "7 " one of text); T_TEXT from the first other cell
// on, and for a column of no cell.
class TypedColType {
 public:
  void add(BytesView text);
  uint8_t type() const { return any_ ? type_ : T_TEXT; }
  // The column is text whatever follows.
  bool is_text() const { return any_ && type_ == T_TEXT; }

 private:
  bool any_ = false;     // received a cell
  uint8_t type_ = T_INT;  // the type of the cells so far
};

}  // namespace kz9_query
