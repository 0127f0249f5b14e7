// query: predicate and projection pushdown on a queryable container
// ("qcolumnar" or "qjson"), printing the matching rows or extracting them to
// a new verified queryable container, then one statistics line on standard
// error:
//   "# matched 12 rows | scanned 1/4 row-groups (skipped 3) | read 1,024/8,192
//    block bytes (8x less I/O than full decode)"
//
// Row extraction keeps every byte of every cell. A cell goes into the
// temporary CSV unchanged when it already is a well-formed field (a complete
// RFC 4180 quoted field, or free of ",", '"', CR and LF); any other cell is
// RFC 4180-quoted. The new container is compressed quote-aware, so each
// extracted row scans back as the cells it had (quoted cells in quoted form).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "container/constants.h"
#include "core/bytes.h"
#include "query/queryable_codec.h"

namespace kz9 {

// Runs one scan. `where` holds "COL:LO:HI" range filters, `eq` "COL:VALUE"
// equality filters (split at the first ":"; "COL=VALUE" when there is no
// ":"), `select` "C0,C1,..."; COL is an index or a field/header name. A later
// filter on a column replaces an earlier one, and an equality filter beats
// every range filter on its column. Without `extract` prints at most `limit`
// rows (cells joined by ",") and a "... (N rows total; showing L)" line when
// more matched; with it writes every matched row through _extract_rows.
// Ends the program with status 2 (base::ExitRequest, message on standard
// error) for a file that is not queryable and for a column that names no
// column; a malformed filter text is a ValueError; other errors pass.
QueryResult query(const std::string& input_path, const std::optional<std::vector<std::string>>& where = std::nullopt,
                  const std::optional<std::vector<std::string>>& eq = std::nullopt,
                  const std::optional<std::string>& select = std::nullopt, int64_t limit = 50,
                  const std::optional<std::string>& extract = std::nullopt, int backend = B_XZ);

// Writes `header` and `rows` as a CSV file (CR LF records) to an exclusive
// temporary file and compresses it as "qcolumnar" (quote-aware, keeping the
// queryable encoding) into `out_path` through the verification gate. The
// temporary file is removed on every path; a refused verification ends the
// program with status 2 inside compress.
void _extract_rows(const std::string& out_path, const std::vector<std::string>& header,
                   const std::vector<std::vector<std::string>>& rows, int backend = B_XZ, int preset = 9);

// The explanation printed when a file that is not queryable reaches the
// command line's handler: the file name and advice for a bundle, or the
// note that only tabular data can be queried.
std::string _friendly_not_queryable(const std::string& path);

// True when `cell` is a complete RFC 4180 quoted field: '"' at both ends and
// every '"' between them doubled.
bool is_quoted_field(base::BytesView cell);
// Appends `cell` as one CSV field: unchanged when already well-formed,
// otherwise quoted with each '"' doubled.
void append_csv_field(base::Bytes& out, base::BytesView cell);
// Appends one record and its CR LF; a record of one empty field is '""'.
void append_csv_record(base::Bytes& out, const std::vector<std::string>& cells);

}  // namespace kz9
