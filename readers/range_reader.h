// RangeReader: one queryable container in a file, queried without loading
// it. Opening walks the stream directory, decodes every stream except
// "blocks" and remembers where the blocks body lies; each query then reads
// exactly the blocks the codec asks for, each with one positioned read
// (pread), and reports how many bytes of the file it needed.
//
// Reads are positioned and the per-scan counters live in the call, so
// several threads may scan one open reader at once; close() must not race
// with them.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "codecs/codec.h"
#include "readers/column_ref.h"
#include "readers/kz9_reader.h"
#include "readers/queryable_archive.h"

namespace kz9_readers {

class RangeReader final : public QueryableArchive {
 public:
  // Opens the file and reads its head. Raises NotQueryable ("'<path>' is
  // not an KZ-9 file", "'<path>' is not a queryable (qcolumnar/qjson)
  // file"), the file system's errors, and the container's and codec's
  // errors for a damaged head. A blocks body declared past the end of the
  // file is accepted here; the blocks it cuts short fail when read.
  explicit RangeReader(const std::string& path);
  ~RangeReader();
  RangeReader(const RangeReader&) = delete;
  RangeReader& operator=(const RangeReader&) = delete;

  const std::string& path() const { return path_; }
  const std::string& kind() const { return kind_; }
  uint64_t file_size() const { return file_size_; }
  const kz9::MetaRecord& meta() const { return meta_; }
  const std::vector<kz9::IndexEntry>& entries() const { return entries_; }
  // Every stream but "blocks", decoded.
  const base::StreamSet& streams() const { return streams_; }
  std::optional<uint64_t> blocks_off() const { return blocks_off_; }
  uint64_t blocks_len() const { return blocks_len_; }
  // Bytes of the file outside the blocks body (never negative).
  uint64_t header_bytes() const { return header_bytes_; }

  // qjson: the field names; qcolumnar: absent.
  std::optional<std::vector<std::string>> fields() const;
  // qjson: the field names; qcolumnar: the first cell of each column read
  // from the file (absent without row groups).
  std::optional<std::vector<std::string>> column_names() const override;
  // Index, digit text, name, then "c<digits>"/"C<digits>" below ncols;
  // otherwise KeyError "unknown column/field '<ref>'".
  int64_t resolve(const ColumnRef& col) const;
  // The type code of the referenced column; IndexError outside the table.
  uint8_t coltype(const ColumnRef& col) const;
  // The `clen` bytes at `off` of the blocks body. ValueError "block range
  // [a,b) outside blocks region (len n)" outside it; KZ9Error when the file
  // ends inside the block.
  base::Bytes _read_block(uint64_t off, uint64_t clen) const;
  // One query, references resolved here. Adds "file_size",
  // "file_bytes_read" and "block_bytes_read" and sets "total_block_bytes"
  // to the blocks body's length.
  kz9::QueryResult scan(const RefPredicates& where = {}, const RefProjection& select = std::nullopt) const;
  // QueryableArchive: query is scan with integer keys.
  std::string archive_kind() const override { return kind_; }
  uint64_t row_count() const override { return meta_.nlines; }
  kz9::QueryResult query(const kz9::Predicates& where = {},
                         const kz9::Projection& select = std::nullopt) const override;
  // Closes the file; later calls do nothing.
  void close();

 private:
  int64_t resolve_with(const ColumnRef& col, std::optional<std::vector<std::string>>& names, bool& loaded) const;

  std::string path_;                                  // as given
  uint64_t file_size_ = 0;                            // from the file system, before opening
  std::atomic<int> fd_{-1};                           // the open file; -1 after close
  std::string kind_;                                  // "qcolumnar" or "qjson"
  base::StreamSet streams_;                           // every stream but "blocks"
  std::optional<uint64_t> blocks_off_;                // absolute offset of the blocks body
  uint64_t blocks_len_ = 0;                           // declared length of the blocks body
  std::unique_ptr<const kz9::QueryableCodec> codec_;  // parses and queries the kind
  kz9::MetaRecord meta_;                              // parsed "meta"
  std::vector<kz9::IndexEntry> entries_;              // parsed "index"
  uint64_t header_bytes_ = 0;                         // file_size_ minus the blocks body present
};

}  // namespace kz9_readers
