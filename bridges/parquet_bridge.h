// Parquet tables to queryable archives and back, value-exactly: DuckDB
// renders the table as a headerless CSV (fixed dialect), the archive
// reproduces that CSV byte for byte, and the schema sidecar keeps the
// column names and Arrow types so the typed table can be read back.
// Nothing is sniffed on the way back: names and types come from the
// sidecar. ORC is not supported.
//
// A Parquet path names one local file, read literally: never as a glob
// pattern or a directory, and without the `key=value` folders on its path
// as extra columns, so every table here holds the file's own columns and
// values.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "bridges/arrow_table.h"

namespace kz9_bridges {

struct ToKz9Result {
  int64_t rows = 0;
  int64_t cols = 0;
  uint64_t source_bytes = 0;
  uint64_t kz9 = 0;
  double ratio = 0;  // source_bytes / kz9, unrounded; 0 when kz9 is 0
  std::string out;
  std::string schema_path;
};

// Converts `src` into `out` (default: src without its extension + ".kz9")
// and its sidecar. ValueError "cluster_by columns not in table: [...]"
// before any file is made; "ORC input is not supported in this build" for
// .orc; "input and output are the same file" when `out` or its sidecar is
// `src` and the errors of base::check_output_folder, before anything is
// read; the OSError kinds of an unreadable, missing or non-regular `src`;
// RuntimeError "cannot read '<src>' as a Parquet table: ..." for a file
// DuckDB cannot read as one. Prints the
// archive writer's report, naming `src`, once the archive is written. The
// archive and its sidecar are published as one, the sidecar first: after
// a failure the pair that stood (or nothing) stands; a kill between the
// two renames leaves the new sidecar beside the archive that stood (a
// pair every reader refuses) or beside none (no table to any reader),
// until the next run. Standard output ("-") or an existing device or pipe
// at `out` takes the archive alone (no sidecar is made beside it;
// `schema_path` is empty).
ToKz9Result to_kz9(const std::string& src, const std::optional<std::string>& out = std::nullopt,
                   std::optional<uint64_t> row_group = std::nullopt,
                   const std::optional<std::vector<std::string>>& cluster_by = std::nullopt);

// Decompresses the archive's exact CSV to `out` (default: archive + ".csv")
// and returns that path. ValueError "input and output are the same file"
// when `out` is the archive or its schema sidecar, before anything is read;
// the framing check's errors, then NotQueryable "'<archive>' is not a
// queryable KZ-9 file; ..." (the table readers' words) for an archive that
// holds no table (of no table codec), then load_schema's (a sidecar
// written for another archive among them), before anything is written.
std::string from_kz9(const std::string& kz9_path, const std::optional<std::string>& out = std::nullopt);
// The typed table: names and restored types from a sidecar that gives
// types (other types as text). Without one, the table read_kz9 gives (the
// rows, cells, names and column types every query door answers; a cell a
// record lacks is NULL, cells past the table's columns are no part of
// it); an archive of the columnar codec is read by the same rules. A CSV
// is left only at a given `out` (refused as from_kz9 refuses it). A
// decode's lines name `out`, or else "table of " + `shown` (default:
// `kz9_path`; a caller reading a staged archive names the archive it
// becomes).
Table from_kz9_table(const std::string& kz9_path, const std::optional<std::string>& out = std::nullopt,
                     const std::optional<std::string>& shown = std::nullopt);

// Writes `table` as Parquet with fixed settings (zstd, fixed row groups,
// one thread, insertion order): the same table gives the same bytes.
void write_parquet(const Table& table, const std::string& path);
// The same from batches as they come (the writer holds a row group, not
// the table); batches of 2048-row multiples give the bytes their table
// gives. An error of the source is raised as it is.
void write_parquet(BatchSource& source, const std::string& path);
// write_parquet(from_kz9_table(kz9_path, nullopt, shown), out) in bounded
// memory: the archive is decoded to a private file (its integrity checked,
// its lines printed) and its table written row group by row group, never
// held whole. The same bytes and errors. `check`, when given, sees the
// table's fields before anything is written and may refuse the table by
// raising.
void kz9_to_parquet(const std::string& kz9_path, const std::string& out,
                    const std::optional<std::string>& shown = std::nullopt,
                    const std::function<void(const std::vector<Field>&)>& check = nullptr);
// The table of the Parquet file at `path` (read literally, as above).
Table read_parquet(const std::string& path);
// Same names, types and row count, and the same multiset of rows.
bool tables_equal(const Table& a, const Table& b);
// Where two tables first differ: the first column (in a's order) whose
// name, type or values (as a multiset) differ, with each table's type text
// ("" for a column the table lacks). Absent when each column holds the
// same values; `column` is empty when only the row counts differ.
struct ColumnDifference {
  std::string column;
  std::string type_a;
  std::string type_b;
};
std::optional<ColumnDifference> first_difference(const Table& a, const Table& b);

// parquet_bridge to SRC [OUT] [--cluster-by A,B] | from SRC [OUT]
int parquet_bridge_main(std::vector<std::string> argv);

}  // namespace kz9_bridges
