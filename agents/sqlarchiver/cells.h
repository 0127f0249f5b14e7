// How the archiver writes a source value as a CSV cell, and how a cell of
// a decoded archive reads back, so that every value an archive holds comes
// back with its NULL-ness and its kind.
//
// The cell form (a reader of the archive needs nothing else):
//   - NULL is the empty, unquoted cell;
//   - a quoted cell is always text: '' is "", the text 1 is "1";
//   - an unquoted cell is read by its spelling: an integer in its decimal
//     form ("-12", no sign "+", no leading zero), a real in its shortest
//     round-trip form ("52.0", "1e+300", "inf", "nan"), a blob as SQLite
//     writes its literal ("X'00FF'"), and anything else text.
// So a text is quoted when it is empty, when its unquoted spelling would
// read as another kind, or when it holds a comma, a quote or a line break.
// Values of other types that the server renders as text (decimals, dates,
// time stamps) are written unquoted, like the numbers they may spell: in
// PostgreSQL and MariaDB the column's type decides their kind, and one
// column holds one type.
//
// Archives written before this form wrote NULL and '' alike as an empty
// cell and never quoted a text that spells a number; they decode and
// answer queries as they always did.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "agents/sqlarchiver/connection.h"
#include "core/sha256.h"
#include "core/text.h"

namespace sqlarchiver {

// Appends the cell of `v` (the form above) to `out`.
void append_cell(std::string& out, const SqlValue& v);

// What an unquoted cell spelling `text` reads as: 'N' NULL (the empty
// cell), 'I' integer, 'R' real, 'B' blob, 'T' text.
char unquoted_kind(std::string_view text);

// A digest of typed values, row by row: the same values give the same
// digest whether they are taken from the source or read from an archive.
// Where each value carries its own type (SQLite's storage classes), every
// kind counts; where a column's type decides it (PostgreSQL, MariaDB),
// only NULL against any value does, besides the value's text.
class TypedDigest {
 public:
  explicit TypedDigest(bool per_value_types) : per_value_(per_value_types) {}
  // One value from the source, in its text form.
  void value(const SqlValue& v);
  // One cell read back: its kind ('N', 'I', 'R', 'B', 'T') and its text
  // (for a blob, the cell's spelling).
  void cell(char kind, std::string_view text);
  void end_row();
  uint64_t rows() const { return rows_; }
  std::string hex_digest() { return base::hex(sha_.digest()); }

 private:
  void add(char kind, std::string_view text);

  bool per_value_;
  base::Sha256 sha_;
  uint64_t rows_ = 0;
};

// Reads the headerless CSV file at `path` (records as the archiver writes
// them: a line break inside quotes belongs to the cell) into `digest`,
// cell by cell. An empty line is a record of one NULL cell.
void digest_cells_of_file(const std::string& path, TypedDigest& digest);

}  // namespace sqlarchiver
