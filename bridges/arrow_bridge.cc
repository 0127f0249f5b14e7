/*
 * Reads an archive into a table and hands it on whole, as aligned text, in bounded slices or as an
 * Arrow file. The conversions all go through to_arrow, which keeps only the table of read_kz9's
 * result. The two file writers check their paths, read the table completely and then let publish()
 * write it to a temporary file that takes the output's name at the end. Batches keeps its table
 * between calls and walks it with a batch index and a row position.
 */
#include "bridges/arrow_bridge.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <filesystem>

#include "bridges/ipc_writer.h"
#include "core/errors.h"
#include "core/files.h"

namespace kz9_bridges {
namespace {

// Runs `write` on a stdio stream over the temporary file and returns the size. The order matters:
// the stream is closed and checked, then the file is closed and measured, and only then committed.
// An exception before commit() means the output is never put in place.
template <typename Write>
uint64_t publish(const std::string& out_path, const Table& table, Write write) {
  base::TempFile tmp(base::temp_dir_for(out_path), ".arrowtmp", out_path);
  // fclose() closes the descriptor under its stream, so the stream gets a duplicate and tmp keeps
  // its own.
  int fd = ::dup(tmp.fd());
  std::FILE* f = fd < 0 ? nullptr : ::fdopen(fd, "wb");
  if (f == nullptr) {
    if (fd >= 0) ::close(fd);
    throw base::OSError("cannot write '" + out_path + "'");
  }
  try {
    write(table, f);
  } catch (const base::OSError& e) {
    std::fclose(f);
    // The writer speaks of its stream: the failure is the output's.
    const std::string head = "cannot write the Arrow output", what = e.what();
    // Swaps the generic head for the path and keeps the rest: "cannot write the Arrow output: X"
    // becomes "cannot write 'out.arrow': X". Other messages pass unchanged.
    if (!what.starts_with(head)) throw;
    throw base::OSError("cannot write '" + out_path + "'" + what.substr(head.size()));
  } catch (...) {
    std::fclose(f);
    throw;
  }
  // The last buffered bytes are written here, so a full disk may show up only now; it must stop
  // the commit.
  if (std::fclose(f) != 0) base::raise_errno(errno, out_path, "write");
  tmp.close();
  const uint64_t size = base::file_size(tmp.path());  // also for a device target, which has no size
  tmp.commit(out_path);
  return size;
}

}  // namespace

Table to_arrow(const std::string& path, const ReadOptions& options) { return read_kz9(path, options).table; }
ReadResult to_arrow_with_stats(const std::string& path, const ReadOptions& options) {
  return read_kz9(path, options);
}

std::string DataFrame::to_string(int64_t max_rows) const {
  std::vector<std::vector<std::string>> cells;
  cells.push_back(table.column_names());
  int64_t shown = 0;
  for (const RecordBatch& b : table.batches())
    for (int64_t r = 0; r < b.num_rows() && shown < max_rows; ++r, ++shown) {
      std::vector<std::string> row;
      for (size_t c = 0; c < b.num_columns(); ++c) row.push_back(cell_text(b, c, r));
      cells.push_back(std::move(row));
    }
  // Widths are in bytes and include the header: a column "id" with cells 7 and 120 gets width 3,
  // and the padding goes on the left.
  std::vector<size_t> width(table.num_columns(), 0);
  for (const auto& row : cells)
    for (size_t c = 0; c < row.size(); ++c) width[c] = std::max(width[c], row[c].size());
  std::string out;
  for (const auto& row : cells) {
    for (size_t c = 0; c < row.size(); ++c) {
      if (c) out += "  ";
      out += std::string(width[c] - row[c].size(), ' ') + row[c];
    }
    out += "\n";
  }
  // With 25 rows and a limit of 20, the dots mark the cut while the last line still counts 25.
  if (table.num_rows() > shown) out += "...\n";
  out += "[" + std::to_string(table.num_rows()) + " rows x " + std::to_string(table.num_columns()) + " columns]";
  return out;
}

DataFrame to_pandas(const std::string& path, const ReadOptions& options) { return {to_arrow(path, options)}; }
DataFrame to_polars(const std::string& path, const ReadOptions& options) { return {to_arrow(path, options)}; }

Batches::Batches(std::string path, int64_t max_chunksize, ReadOptions options)
    : path_(std::move(path)), max_chunksize_(max_chunksize), options_(std::move(options)) {
  // A size of 0 would make next() return empty slices forever without advancing.
  if (max_chunksize_ < 1) throw base::ValueError("max_chunksize must be at least 1");
}

// Slices never span two batches of the table: 100 and 30 rows at a chunk size of 64 come out as
// 64, 36 and 30. Once the end is reached, further calls keep returning absent.
std::optional<RecordBatch> Batches::next() {
  if (!table_) table_ = to_arrow(path_, options_);
  const auto& all = table_->batches();
  // A loop rather than a single step, so that empty batches are passed over too.
  while (batch_ < all.size() && row_ >= all[batch_].num_rows()) {
    ++batch_;
    row_ = 0;
  }
  if (batch_ >= all.size()) return std::nullopt;
  int64_t n = std::min(max_chunksize_, all[batch_].num_rows() - row_);
  RecordBatch b = all[batch_].slice(row_, n);
  row_ += n;
  return b;
}

Batches batches(const std::string& path, int64_t max_chunksize, const ReadOptions& options) {
  return Batches(path, max_chunksize, options);
}

uint64_t write_ipc(const std::string& path, const std::string& out_path, const ReadOptions& options) {
  base::refuse_same_file(path, out_path);
  base::check_output_folder(out_path);
  // Read in full before publish() starts, so a read error leaves no temporary output behind.
  Table t = to_arrow(path, options);
  return publish(out_path, t, write_ipc_stream);
}

uint64_t write_feather(const std::string& path, const std::string& out_path, const ReadOptions& options) {
  base::refuse_same_file(path, out_path);
  base::check_output_folder(out_path);
  Table t = to_arrow(path, options);
  return publish(out_path, t, write_ipc_file);
}

}  // namespace kz9_bridges
