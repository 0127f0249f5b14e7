// sqlarchiver: moves cold rows of a database table into verified,
// queryable KZ-9 archives, one archive per run, and answers queries over
// a table's archives by column name.
//
// A run selects the rows whose watermark lies above the table's last
// archived high-watermark and below a bound, in one transaction; streams
// them as headerless CSV (cells.h: NULL, '' and the kinds of values kept
// apart) into an export file while hashing it; compresses it with the
// queryable table codec (first row always data); decodes the archive
// again and compares its bytes and every value read back (NULL-ness and
// kind); writes the schema sidecar; deletes exactly the exported rows on
// request (any other count rolls back); publishes archive and sidecar;
// appends and flushes the ledger record; and only then commits. A run that
// deletes records its archive as "deleting" before the COMMIT and as
// "archived" after it; the next run finishes a "deleting" record that has
// no "archived" one (it deletes the rows still in the table once its
// archive is checked to give back exactly those rows, or records the
// COMMIT that was made). Until it publishes, every file of the run lives in
// a private, locked folder in the archive directory
// (".sqlarchiver-run-XXXXXX"); the next run removes the folders of killed
// runs and takes back an archive that such a run published but never
// recorded. After a crash at any point and the next run, every row is in
// the table or in one recorded archive, never in both.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agents/sqlarchiver/connection.h"
#include "core/errors.h"
#include "core/json.h"
#include "query/predicate.h"

namespace sqlarchiver {

// The ledger's file name in an archive directory.
inline constexpr const char* LEDGER = ".sqlarchiver_ledger.jsonl";

// out_dir + "/" + LEDGER (no separator added to "" or to a trailing "/").
std::string _ledger_path(const std::string& out_dir);

// The wm_high of the last "archived" record of `table` and `watermark` in
// ledger order, or absent. Runs continue above their predecessor, so that
// value is the highest archived one in the database's own order. Raises
// the ledger reader's errors, and KeyError "wm_high" for a counted record
// without it.
std::optional<base::Json> last_watermark(const std::string& out_dir, const std::string& table,
                                         const std::string& watermark);

// The reason of a failed system call in words ("no space left on
// device"), without the call's path: it may be a temporary of the run.
std::string os_reason(const base::Error& e);
std::string lower_first(std::string s);

// One line on a ledger that cannot be read: its path (and the line, when
// known), what is wrong in words, and what to do.
std::string ledger_problem(const std::string& path, const base::Error& e, std::optional<size_t> line = std::nullopt);

// Appends `rec` with its chain link to the directory's ledger and flushes
// it to the disk. `rec` is left unchanged.
void _append_ledger(const std::string& out_dir, const base::Json& rec);

// Raises ValueError when `table` cannot name an archive file: it holds "/"
// or NUL, or is "." or "..".
void check_table_name(const std::string& table);

struct ArchiveOptions {
  bool delete_rows = false;  // delete the archived rows from the source
  int64_t batch = 100000;    // rows written to the export per write
  // Rows per row group of the archive. Larger groups compress far better
  // (each column block sees more of its column) at a coarser skip
  // granularity; cold archives are read rarely and mostly by range.
  uint64_t row_group = 65536;
  // Receives the run's progress line; default: standard output.
  std::function<void(const std::string&)> log = nullptr;
  // Called at the named points of a run ("compress" inside the compress
  // step, "verified" after the archive's check, "deleted" after the
  // DELETE, "published" between publishing and the ledger, "ledger"
  // between ledger and COMMIT, "committed" between the COMMIT and the
  // record of it); for tests that stop a run there.
  std::function<void(std::string_view point)> at_point = nullptr;
};

// One archive run. Returns the ledger record (14 members: table,
// watermark, action, rows, wm_low, wm_high, before, csv_bytes, kz9_bytes,
// ratio, kz9, deleted_from_source, sha256, ts), or {table, action "noop",
// rows 0} when no row qualifies. Errors roll the transaction back and pass
// unchanged; a refused encode (base::ProofRefused) too.
base::Json archive(Connection& conn, const std::string& table, const std::string& watermark,
                   const SqlValue& before, const std::string& out_dir, const ArchiveOptions& options = {});

// Query predicates by column name, in clause order (query/predicate.h);
// all of them hold, several on one column included.
using NamedPredicates = std::vector<std::pair<std::string, kz9::Predicate>>;

struct QueryOutput {
  std::vector<std::vector<std::string>> rows;
  std::vector<std::string> columns;
  std::vector<base::Json> files;  // {file, matched, bytes_read, total_block_bytes} per archive
};

// A name in a query's predicates or projection that an archive lacks: a
// KeyError whose text is the name, with the archive and its columns.
class UnknownColumn : public base::KeyError {
 public:
  UnknownColumn(const std::string& name, std::string archive, std::vector<std::string> columns)
      : base::KeyError(name), archive_(std::move(archive)), columns_(std::move(columns)) {}
  // "no column 'x' in archive 'events__0a1b2c3d4e5f.kz9' (its columns:
  // id, lvl)"
  std::string sentence() const;

 private:
  std::string archive_;
  std::vector<std::string> columns_;
};

// The archives of `table` in `out_dir` (exactly <table>__<12 hex>.kz9), in
// name order.
std::vector<std::string> list_archives(const std::string& out_dir, const std::string& table);

// Scans the table's archives with pushdown until `limit` rows (at least
// one row when any matches): where `out_dir` holds a ledger, only the
// archives it records (a killed run's unrecorded archive duplicates rows
// still in the table); without one, every archive. Raises UnknownColumn for a name an archive
// lacks; NotQueryable for a file that is no queryable archive; ValueError
// naming the archive or its sidecar for one that cannot be read.
QueryOutput query(const std::string& out_dir, const std::string& table, const NamedPredicates& where = {},
                  const std::optional<std::vector<std::string>>& select = std::nullopt, int64_t limit = 1000);

// The command line; returns the exit status. `at_point` reaches the
// archive run (ArchiveOptions::at_point).
int main(const std::vector<std::string>& argv,
         const std::function<void(std::string_view point)>& at_point = nullptr);

}  // namespace sqlarchiver
