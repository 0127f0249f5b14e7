// RangeReader: one queryable container in a file, queried without loading
// it: the QueryableArchive over positioned reads (pread) of the file.
// Opening reads the head through a 64 KiB window; each query then reads
// exactly the blocks the codec asks for, each with one positioned read, and
// reports how many bytes of the file it needed. Column references may be
// indices, digit texts or names.
//
// Reads are positioned and the per-scan counters live in the call, so
// several threads may scan one open reader at once; close() must not race
// with them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "readers/column_ref.h"
#include "readers/kz9_reader.h"
#include "readers/queryable_archive.h"

namespace kz9_readers {

class RangeReader final : public QueryableArchive {
 public:
  // Opens the file and reads its framing (container/framing.h: a file that
  // is no archive, or is cut or damaged, raises its base::FramingDamage)
  // and its head. Raises NotQueryable "'<path>' is not a queryable
  // (qcolumnar/qjson) file" for an archive of another kind (a framed one
  // among them), the file system's errors (a folder as KZ9Reader names
  // it), and the archive's errors for a damaged head. A blocks body
  // declared past the end of the file is accepted here; the blocks it cuts
  // short fail when read.
  explicit RangeReader(const std::string& path);

  const std::string& path() const { return path_; }
  uint64_t file_size() const { return file_size_; }
  // Bytes of the file outside the blocks body (never negative).
  uint64_t header_bytes() const { return header_bytes_; }

  // Index, digit text, name, then "c<digits>"/"C<digits>" below ncols;
  // otherwise KeyError "unknown column/field '<ref>'; available: [...]".
  int64_t resolve(const ColumnRef& col) const;
  // The type code of the referenced column; IndexError outside the table.
  uint8_t coltype(const ColumnRef& col) const;
  // read_block (the blocks body's range check, then one positioned read).
  base::Bytes _read_block(uint64_t off, uint64_t clen) const { return read_block(off, clen); }
  // One query, references resolved here. Adds "file_size",
  // "file_bytes_read" and "block_bytes_read" and sets "total_block_bytes"
  // to the blocks body's length. `max_rows` and `sink` as for query().
  kz9::QueryResult scan(const RefPredicates& where = {}, const RefProjection& select = std::nullopt,
                        std::optional<uint64_t> max_rows = std::nullopt, const kz9::RowsSink& sink = nullptr) const;
  // Closes the file; later reads fail with ValueError "I/O operation on
  // closed file"; closing again does nothing.
  void close();

 protected:
  void add_stats(base::Stats& stats, const Traffic& traffic) const override;

 private:

  std::string path_;           // as given
  uint64_t file_size_ = 0;     // from the file system, before opening
  uint64_t header_bytes_ = 0;  // file_size_ minus the blocks body present
};

}  // namespace kz9_readers
