// RemoteKZ9: a queryable container behind an HTTP(S) URL, read with ranged
// GETs only. The constructor fetches the head (magic, codec id and every
// stream but "blocks", which the writers put last); each query then fetches
// exactly the column blocks the codec asks for, one GET per block. Column
// keys are passed to the codec unresolved (integer indices).
//
// Each query counts its own traffic in the call, so several threads may
// query one reader at once; http_bytes()/http_requests() are running totals.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "codecs/codec.h"
#include "readers/http_range.h"
#include "readers/queryable_archive.h"

namespace kz9_readers {

// Size of the first head fetch and least size of every further one.
inline constexpr uint64_t HEADER_CHUNK = 65536;
// The most streams a queryable head may declare.
inline constexpr uint64_t MAX_REMOTE_STREAMS = 64;

class RemoteKZ9 final : public QueryableArchive {
 public:
  // Fetches and parses the head. Raises KZ9Error ("<url>: not an KZ-9
  // file", "<url>: codec N is not queryable (qcolumnar/qjson only)", "bad
  // stream count", "truncated container", "not a queryable container
  // (missing meta/index/blocks)"), the HTTP errors of fetch_range and the
  // container's and codec's errors. <url> never shows credentials or query.
  explicit RemoteKZ9(std::string url, HttpHeaders headers = {}, uint64_t header_chunk = HEADER_CHUNK,
                     HttpOptions options = {});
  RemoteKZ9(const RemoteKZ9&) = delete;
  RemoteKZ9& operator=(const RemoteKZ9&) = delete;

  const std::string& url() const { return url_; }
  const std::string& kind() const { return kind_; }
  const kz9::MetaRecord& meta() const { return meta_; }
  // Absolute offset of the blocks payload in the object.
  uint64_t blocks_abs() const { return blocks_abs_; }
  // Body bytes and requests of every completed fetch so far (head included).
  uint64_t http_bytes() const { return http_bytes_.load(); }
  uint64_t http_requests() const { return http_requests_.load(); }
  // The object's size as last reported by a response, if any.
  std::optional<uint64_t> file_size() const;

  // One checked ranged GET (fetch_range) that updates the totals and the size.
  base::Bytes _fetch(uint64_t start, uint64_t length) const;
  // rows, structured, columns, row_groups, row_group.
  base::Stats schema() const;
  // The codec's query with blocks fetched by range; adds
  // "http_bytes_fetched", "http_requests" (this query's traffic) and
  // "file_bytes" (the object size or None).
  kz9::QueryResult query(const kz9::Predicates& predicates = {},
                         const kz9::Projection& select = std::nullopt) const override;
  // query with a row cap: rows past `max_rows` are counted in "matched" but
  // not kept.
  kz9::QueryResult scan(const kz9::Predicates& predicates = {}, const kz9::Projection& select = std::nullopt,
                        std::optional<uint64_t> max_rows = std::nullopt) const;

  // QueryableArchive.
  std::string archive_kind() const override { return kind_; }
  uint64_t row_count() const override { return meta_.nlines; }
  // qjson: the field names; qcolumnar: the first cell of each column, one
  // ranged GET per column block of the first row group (counted in the
  // totals); absent without row groups.
  std::optional<std::vector<std::string>> column_names() const override;

 private:
  struct Fetched {
    base::Bytes body;
    uint64_t received;
  };
  class Source;  // the object as a ByteSource, read through _fetch
  Fetched fetch_counted(uint64_t start, uint64_t length) const;

  std::string url_;                                   // as given; used for every request
  std::string shown_;                                 // url_ without credentials, query or fragment
  HttpHeaders headers_;                               // the caller's extra headers
  HttpOptions options_;                               // time-outs and redirects
  mutable std::atomic<uint64_t> http_bytes_{0};       // body bytes of all completed fetches
  mutable std::atomic<uint64_t> http_requests_{0};    // completed fetches
  mutable std::atomic<int64_t> file_size_{-1};        // object size, -1 while unknown
  std::string kind_;                                  // "qcolumnar" or "qjson"
  std::unique_ptr<const kz9::QueryableCodec> codec_;  // parses and queries the kind
  base::StreamSet streams_;                           // every stream but blocks, plus an empty "blocks"
  uint64_t blocks_abs_ = 0;                           // offset of the blocks payload
  kz9::MetaRecord meta_;                              // parsed "meta"
};

}  // namespace kz9_readers
