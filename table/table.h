// AppendableTable: a directory of immutable queryable segments plus one
// manifest, `_manifest.json`, that lists the live segments and keeps a
// hash-chained log of every append and compaction.
//
// Directory layout:
//   _manifest.json         {"created", "segments", "events", "next_id"}, indented
//   _manifest.lock         the writer lock (flock), empty
//   seg_000000.kz9 ...     one verified qcolumnar container per batch
//
// Event chain: chain = sha256_hex(prev "|" op "|" detail "|" at), starting
// from prev = "genesis"; an append's detail is "file:sha256", a
// compaction's "file:sha256:from=[id, id, ...]".
//
// One writer at a time: the first write (or lock_writer()) takes an
// exclusive flock on `_manifest.lock` for the object's lifetime, and every
// write first checks that the manifest on disk is still the one this object
// loaded or saved. Readers take no lock: the manifest is replaced whole and
// durably, and a segment file exists before any manifest names it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/json.h"
#include "core/value.h"
#include "readers/catalog.h"
#include "readers/column_ref.h"
#include "table/manifest_access.h"

namespace kz9_table {

using base::Json;
using kz9_readers::ColumnRef;
using kz9_readers::RefPredicates;
using kz9_readers::RefProjection;

inline constexpr const char* MANIFEST = "_manifest.json";
inline constexpr const char* LOCK_FILE = "_manifest.lock";

// "seg_" + the id zero-padded to six digits (more when needed) + ".kz9".
std::string segment_name(int64_t id);
// True for "seg_" + six or more decimal digits + ".kz9": the only names a
// table joins to its directory.
bool is_segment_name(std::string_view name);
// Lines of the file: every "\n" ends one, bytes after the last one form one
// more; an empty file has 0. Streams the file in fixed-size chunks.
uint64_t _count_rows(const std::string& csv_path);
// Current UTC time as "%Y-%m-%dT%H:%M:%SZ".
std::string utc_now();

// "record <index> '<file>'": how a difference names a segment record.
std::string record_label(size_t index, const std::string& file);
// Differences as one text: the first few joined by "; ", then how many
// more there are.
std::string fault_list(const std::vector<std::string>& faults);
// What the segment file says against its record, each naming the record
// and field: `bytes` against the file's size, `rows` against the lines of
// its decoded text (each when given).
std::vector<std::string> record_file_faults(size_t index, const Json& record, std::optional<uint64_t> file_size,
                                            std::optional<uint64_t> counted_rows = std::nullopt);

// Rows and statistics of a table scan.
struct TableScan {
  std::vector<std::vector<std::string>> rows;
  base::Stats stats;
};

// `extract`'s projection: absent, one text of comma-separated references,
// or a list of references.
using ExtractSelect = std::variant<std::monostate, std::string, std::vector<ColumnRef>>;

// The column index `ref` names in a table whose live segments are
// `segments` (catalog order): an index, a digit text, or a name of the
// table's header (its first segment with a header row; without one the
// first segment's first row), then "c<digits>". One index serves every
// segment, those without a header row included. KeyError for a reference
// that names no column, and for a name whose column a later segment's own
// header names otherwise.
int64_t column_index(const std::vector<kz9_readers::CatalogEntry>& segments, const ColumnRef& ref);

// Its manifest is read through ManifestAccess: a member missing or of the
// wrong kind is an error naming the table and the member.
class AppendableTable : private ManifestAccess {
 public:
  // Creates the directory (with its parents) and loads the manifest, or
  // starts a new one in memory. Writes nothing else; takes no lock.
  explicit AppendableTable(std::string directory, std::optional<int64_t> row_group = std::nullopt);
  ~AppendableTable();
  AppendableTable(const AppendableTable&) = delete;
  AppendableTable& operator=(const AppendableTable&) = delete;

  const std::string& dir() const { return dir_; }
  const std::optional<int64_t>& row_group() const { return row_group_; }
  const std::string& mpath() const { return mpath_; }
  const Json& manifest() const { return manifest_; }
  Json& manifest() { return manifest_; }
  // Typed reads of this table's manifest (errors name the table).
  const ManifestAccess& manifest_access() const { return *this; }

  // The `kz9` program that appends start; by default the one beside the
  // running program.
  void set_program(std::string path) { program_ = std::move(path); }
  const std::string& program() const { return program_; }

  // Takes the writer lock now (it is otherwise taken at the first write)
  // and removes what killed writers left: stale ".part" files. Raises
  // RuntimeError naming the directory when another writer holds it, and
  // RuntimeError "'<dir>' holds segments but no _manifest.json", before
  // anything is written, for a folder without a manifest that holds
  // segment files.
  void lock_writer();

  // The manifest file parsed, or a new manifest; records the file's digest.
  Json _load();
  // Writes the manifest durably (temporary file, flush, rename, flush the
  // directory). REQUIRES: the writer lock (taken here when missing).
  void _save();
  // Hands out the next segment id: the larger of `next_id` and one more
  // than the highest id any record or event names; advances `next_id`.
  int64_t _next_id();
  // The id _next_id would hand out, reserving nothing; raises what it
  // would raise, naming the table: a `next_id` that is not an integer
  // (TypeError) or beyond a signed 64-bit one (ValueError), ids exhausted
  // (ValueError). A writer that must not take input it cannot store asks
  // before it takes any.
  int64_t next_free_id() const;
  void _chain(const std::string& op, const std::string& detail);
  // True when the event log recomputes (chain_recomputes) and the segment
  // list is the one its events made (history_faults is empty).
  bool verify_chain() const;
  // The event log recomputes from "genesis": every event's `prev` is the
  // chain value before it and its `chain` the hash of its joined text.
  bool chain_recomputes() const;
  // Replays the event log into the live segment list it made (an append
  // adds its segment at the end; a compaction replaces the first live
  // segments, the ones it merged, by its segment, placed first) and
  // compares `segments` with it record by record: order, count, and each
  // field an event carries (`file` with the `id` it spells, `sha256`,
  // `compacted_from`). One text per difference, naming the record and the
  // field; empty when the list is the history's. `rows`, `bytes` and
  // `added` are carried by no event (see record_file_faults).
  std::vector<std::string> history_faults() const;
  // Why the chain check fails ("" when it passes): the log does not
  // recompute, or the differences history_faults names.
  std::string chain_failure() const;
  // The listed segment files against their records, reading no segment
  // body: each present, of its record's `bytes` (a file swapped for one of
  // another size). One text per difference, naming the record; empty when
  // every file is there. A name that is no segment name is refused
  // (RuntimeError) before any file is looked at; other errors of the file
  // system pass on.
  std::vector<std::string> file_faults() const;
  // Why the table is refused ("" when it is not): chain_failure, else the
  // differences file_faults names.
  std::string check_failure() const;
  // Refuses (RuntimeError "table '<dir>' fails its chain check, so nothing
  // was written: " + check_failure) a table whose check fails. Every scan
  // calls it before it opens a segment, so no answer comes from a segment
  // list that is not the history's.
  void require_sound() const;
  // require_sound for the writers: every append and compaction calls it
  // before it writes anything. Checked once per object: its own writes
  // keep the segment list the history's and the files its records'.
  void require_chain();

  // Turns one CSV file into a new segment through the `kz9` program and
  // records it; returns the segment record. `header`: whether the file's
  // first row names the columns (false: it is data, as the later lines of
  // a stream are); absent: batch_header decides, and the table codec
  // guesses for the table's first columns. RuntimeError
  // "segment compress failed: <stdout>\n<stderr>" when the child fails.
  Json append_csv(const std::string& csv_path, std::optional<bool> header = std::nullopt);
  // Whether the first line of the batch at `csv_path` is the table's
  // header, for a table that has its columns: the first live segment that
  // holds a record decides. Without a header row there, every later first
  // line is data (false); with one, the line is a header exactly when it
  // equals that row (the same bytes up to its line end), else data.
  // Absent while no live segment holds a record, and for a batch that
  // cannot be read (the compress then says why). Reads the segment's head and
  // the first block of each column; its errors pass.
  std::optional<bool> batch_header(const std::string& csv_path) const;

  std::vector<std::string> segment_paths() const;
  std::vector<std::string> segments_as_of(int64_t event_idx) const;
  TableScan scan_as_of(int64_t event_idx, const RefPredicates& where = {},
                       const RefProjection& select = std::nullopt) const;
  TableScan scan(const RefPredicates& where = {}, const RefProjection& select = std::nullopt) const;
  // Writes the matching rows to a new queryable archive; returns
  // {"out", "rows", "matched"}.
  base::Stats extract(const std::string& out_kz9, const RefPredicates& where = {},
                      const ExtractSelect& select = std::monostate{},
                      std::optional<int64_t> as_of = std::nullopt) const;
  // Merges the first `upto` live segments (all when absent) into one
  // verified segment placed first; absent when there is nothing to merge.
  std::optional<Json> compact(std::optional<int64_t> upto = std::nullopt);
  // True when every live segment file is the one recorded: present, of
  // the recorded `bytes` and `sha256`.
  bool verify_immutable() const;
  // {"segments", "rows", "bytes"} of the live segments.
  base::Stats stats() const;

 private:
  // Lock, and refuse when the manifest on disk is not the one we hold.
  void begin_write();
  // Writes `manifest` durably as the manifest file and records its digest
  // as the one on disk. REQUIRES: the writer lock.
  void write_manifest(const Json& manifest);
  std::string join(const std::string& name) const;
  // `name` joined to the directory; RuntimeError for any other name.
  std::string segment_path(const std::string& name) const;
  TableScan catalog_scan(const std::vector<std::string>& paths, const RefPredicates& where,
                         const RefProjection& select) const;

  std::string dir_;                    // as given
  std::optional<int64_t> row_group_;   // rows per row group for new segments
  std::string mpath_;                  // dir_ + "/_manifest.json"
  Json manifest_;                      // in memory; written whole by _save
  std::string program_;                // the kz9 program appends run
  std::optional<std::string> disk_digest_;  // sha256 of the manifest file as loaded/saved; absent: no file
  int lock_fd_ = -1;                   // flock'ed _manifest.lock while writing
  bool chain_checked_ = false;         // require_chain passed; our own writes keep it
};

}  // namespace kz9_table
