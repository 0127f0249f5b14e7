// An archive in the Arrow world: the table itself (with the scan's
// statistics if asked), a data frame, lazily produced record batches, an
// Arrow IPC stream file or a Feather (IPC file format) file. Every shape
// starts from read_kz9's whole table.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "bridges/duckdb_bridge.h"

namespace kz9_bridges {

inline constexpr int64_t DEFAULT_MAX_CHUNKSIZE = 65536;

Table to_arrow(const std::string& path, const ReadOptions& options = {});
ReadResult to_arrow_with_stats(const std::string& path, const ReadOptions& options = {});

// The data-frame stand-in both conversions return: the table and its text
// rendering (a header line of names, then one line per row, cells aligned).
struct DataFrame {
  Table table;
  std::string to_string(int64_t max_rows = 20) const;
};
DataFrame to_pandas(const std::string& path, const ReadOptions& options = {});
DataFrame to_polars(const std::string& path, const ReadOptions& options = {});

// Record batches of at most `max_chunksize` rows, slices of one table that
// is built when the first batch is asked for (errors surface there).
class Batches {
 public:
  Batches(std::string path, int64_t max_chunksize, ReadOptions options);
  // The next batch, or absent after the last.
  std::optional<RecordBatch> next();

 private:
  std::string path_;
  int64_t max_chunksize_;
  ReadOptions options_;
  std::optional<Table> table_;
  size_t batch_ = 0;     // batch of the table being cut
  int64_t row_ = 0;      // next row within it
};
Batches batches(const std::string& path, int64_t max_chunksize = DEFAULT_MAX_CHUNKSIZE, const ReadOptions& options = {});

// Write the table to `out_path` (through a temporary file beside it, renamed
// in when complete: a failure leaves an existing file untouched) and return
// the file's size. An `out_path` that is the archive, or whose folder
// cannot take a new file, is refused before anything is read
// (base::refuse_same_file, base::check_output_folder).
uint64_t write_ipc(const std::string& path, const std::string& out_path, const ReadOptions& options = {});
uint64_t write_feather(const std::string& path, const std::string& out_path, const ReadOptions& options = {});

}  // namespace kz9_bridges
