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
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "container/constants.h"
#include "core/bytes.h"

namespace base {
class TempFile;
}  // namespace base

namespace kz9 {

// An extraction written as its rows come, so that no row is held: the
// header, then each row, go to the temporary CSV file (a megabyte at a
// time); finish() compresses it as _extract_rows does. The temporary file
// is removed on every path; nothing is written to `out_path` before
// finish() has passed the verification gate.
class RowExtract {
 public:
  RowExtract(std::string out_path, int backend = B_XZ, int preset = 9);
  ~RowExtract();
  RowExtract(const RowExtract&) = delete;
  RowExtract& operator=(const RowExtract&) = delete;

  // The first record; called once, before any row.
  void header(const std::vector<std::string>& names);
  // The next record. REQUIRES: header() called.
  void row(const std::vector<std::string>& cells);
  // Rows written so far.
  uint64_t rows() const { return rows_; }
  // Compresses the records into `out_path` (base::ProofRefused when the
  // gate refuses the new container; nothing is written then).
  void finish();

 private:
  void flush();

  std::string out_path_;
  int backend_, preset_;
  std::unique_ptr<base::TempFile> csv_;
  base::Bytes buf_;        // records not yet written
  bool one_line_ = false;  // the header is one line: stored as the header
  uint64_t rows_ = 0;
};

// Writes `header` and `rows` as a CSV file (CR LF records) to an exclusive
// temporary file and compresses it as "qcolumnar" (quote-aware, keeping the
// queryable encoding, the header record stored as the header, also over no
// row) into `out_path` through the verification gate. The
// temporary file is removed on every path; a refused proof raises
// base::ProofRefused (nothing is written).
void _extract_rows(const std::string& out_path, const std::vector<std::string>& header,
                   const std::vector<std::vector<std::string>>& rows, int backend = B_XZ, int preset = 9);

// The explanation printed when a file that is not queryable reaches the
// command line's handler: the file name and advice for a bundle, for a
// file stored in its raw form (the raw alternative won; --keep-queryable
// keeps the queryable encoding), or the note that only tabular data can
// be queried.
std::string _friendly_not_queryable(const std::string& path);

// Appends one record of CSV fields (base::append_csv_field) and its CR LF;
// a record of one empty field is '""'.
void append_csv_record(base::Bytes& out, const std::vector<std::string>& cells);

}  // namespace kz9
