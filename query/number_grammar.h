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

}  // namespace kz9_query
