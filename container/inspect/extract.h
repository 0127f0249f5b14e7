// Row extraction: matching rows written to a new verified queryable
// container ("qcolumnar"), the shared end of query --extract, sql --extract
// and the table's exports, and the explanation printed for a file that is
// not queryable.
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

namespace kz9 {

// Writes `header` and `rows` as a CSV file (CR LF records) to an exclusive
// temporary file and compresses it as "qcolumnar" (quote-aware, keeping the
// queryable encoding, the header record stored as the header, also over no
// row) into `out_path` through the verification gate. The
// temporary file is removed on every path; a refused proof raises
// base::ProofRefused (nothing is written).
void _extract_rows(const std::string& out_path, const std::vector<std::string>& header,
                   const std::vector<std::vector<std::string>>& rows, int backend = B_XZ, int preset = 9);

// The explanation printed when a file that is not queryable reaches the
// command line's handler: the file name and advice for a bundle, or the
// note that only tabular data can be queried.
std::string _friendly_not_queryable(const std::string& path);

// Appends one record of CSV fields (base::append_csv_field) and its CR LF;
// a record of one empty field is '""'.
void append_csv_record(base::Bytes& out, const std::vector<std::string>& cells);

}  // namespace kz9
