// QueryableArchive: what a service needs of a queryable container (or a
// set of them), wherever its bytes lie: in memory (KZ9Reader), in a file
// read by positioned reads (RangeReader), behind HTTP ranges (RemoteKZ9),
// or many files as one data set (KZ9Catalog). Each reads its container's
// directory with the one stream-directory reader over its random-access
// source and answers queries with the codec's block-skipping scan.
//
// Column keys here are integer indices; a reader that also takes names has
// its own richer call. One archive may answer several threads at once.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "codecs/codec.h"

namespace kz9_readers {

class QueryableArchive {
 public:
  virtual ~QueryableArchive() = default;

  // "qcolumnar" or "qjson" (a catalog: its first file's kind; empty
  // without files).
  virtual std::string archive_kind() const = 0;
  // Rows of the encoded input (a catalog: of every file).
  virtual uint64_t row_count() const = 0;
  // qjson: the field names; qcolumnar: the first cell of each column (the
  // header when the table has one); absent when there is none. May read.
  virtual std::optional<std::vector<std::string>> column_names() const = 0;
  // The rows where every predicate holds, projected, in stored order, with
  // the codec's statistics and the reader's own ("file_bytes_read",
  // "http_bytes_fetched", ..., as each reader documents). Damaged blocks
  // raise the container's and codec's errors.
  virtual kz9::QueryResult query(const kz9::Predicates& where = {},
                                 const kz9::Projection& select = std::nullopt) const = 0;
};

}  // namespace kz9_readers
