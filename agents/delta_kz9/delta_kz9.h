// The Delta agent: stores the active Parquet data files of a Delta Lake
// table as verified archives beside them (data file name + ".kz9", with
// the schema sidecar), optionally removes the Parquet files, writes missing
// Parquet files back from their archives, and lists the active files. The
// table's `_delta_log` is only read, never written.
//
// Publication order of one data file, so that no kill leaves an archive a
// later run would skip without it being verified or recorded, and no
// partial Parquet file at a data path:
//   convert in the run's working folder in the table, verify (the table
//   read back equals the Parquet file, and the Parquet file that
//   rehydration would write has the same schema), write
//   the record beside the staged archive, rename the sidecar then the
//   archive into place (each flushed with its directory), remove the
//   Parquet file when asked (only while its name still holds the very
//   file that was verified and its path still leads to the folder it was
//   read in; the removal takes that very file by one rename into a folder
//   of the run's own and checks it there: a file or link put at the name
//   meanwhile goes back under it, and a file whose folder moved meanwhile
//   is put back and kept), append the record to the table's chained
//   ledger (LEDGER_NAME) and only then drop the waiting record.
// A run that was killed leaves its working folders (".kz9_delta_work-<pid>-
// XXXXXX" in the table, "kz9delta-<pid>-XXXXXX" in the temporary folder;
// rehydration's is ".kz9_delta_rehydrate-<pid>-XXXXXX"); the next run of
// the same kind appends the records waiting there, records any archive in
// place that the ledger does not name once it reads back as its data file
// (naming, and not recording, one that does not or leads out of the
// table), and removes those folders.
// A data file that cannot be converted is reported, recorded as
// "convert_failed" and left as it is; the run goes on.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"

namespace delta_kz9 {

inline constexpr const char* KZ9_SUFFIX = ".kz9";
inline constexpr const char* LEDGER_NAME = ".kz9_delta_ledger.jsonl";

// One progress or summary line, without its line end.
using Log = std::function<void(const std::string&)>;
// The default log: the line and a line feed on standard output.
void print_line(const std::string& line);
// Called at named points of a run (the kill tests stop the process there,
// the link tests change a link there): "listed" (the active files known,
// nothing looked at yet), then per data file "data_opened", "converted",
// "verified", "sidecar_renamed", "archive_renamed",
// "before_parquet_removal", "parquet_taking" (after every check, just
// before the rename that takes the Parquet file's name), "parquet_taken"
// (the name taken, before the checks after it), "parquet_removed" (tier)
// and
// "rehydrate_opened", "rehydrate_written" (rehydrate).
using StopHook = std::function<void(std::string_view)>;

// The table's active data files, absolute and normalised, in log order,
// through the table resolver (checkpoints read through DuckDB).
std::vector<std::string> active_data_files(const std::string& table_path);
// The plain JSON replay (no checkpoints; warns on standard error when the
// log holds one).
std::vector<std::string> _active_from_log(const std::string& table_path);

// The ledger file of the table: its absolute normalised path + LEDGER_NAME.
std::string _ledger_path(const std::string& table_path);
// Appends the records, chained, to the table's ledger (nothing for none).
void _append_ledger(const std::string& table_path, const std::vector<base::Json>& recs);
// SHA-256 of a file's bytes (1 MiB reads), lower-case hex.
std::string _sha256_file(const std::string& path);

struct TierOptions {
  bool delete_original = false;         // remove each Parquet file once its archive is verified
  bool dry_run = false;                 // report only; write, remove and record nothing
  std::optional<uint64_t> row_group;    // rows per row group of the archives (none: the codec's choice)
  Log log = print_line;
  StopHook at_point;
};
// Tiers every active data file that has no archive yet and returns one
// record per file acted on ("tiered", "would_tier", "verify_failed",
// "convert_failed", and "not_recorded" for one beside an archive the
// ledger does not name and may not record). Every file is reached from the
// table's folder (see core/folder_fd.h); the table's ledger must be its own
// file: one that leads out of the table, or a line of it that is no
// record, stops the run before anything is converted.
std::vector<base::Json> tier_table(const std::string& table_path, const TierOptions& options = {});

// Writes back every active data file whose Parquet file is missing and
// whose archive exists; returns how many were written. An archive without
// its schema sidecar ends the run with FileNotFoundError naming the
// sidecar (the files before it stay written).
int64_t rehydrate(const std::string& table_path, const Log& log = print_line, const StopHook& at_point = {});

// The delta_kz9 command line (arguments without the program name); returns
// the exit status: 0, 1 for an error (diagnostic on standard error), 2 for
// a usage error or a refused encode, 3 when `tier` left a data file untiered
// (a failed verification, a file it could not convert, an archive at its
// name it may not record).
int main(const std::vector<std::string>& argv, const StopHook& at_point = {});

}  // namespace delta_kz9
