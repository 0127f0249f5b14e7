// RemoteKZ9: a queryable container behind an HTTP(S) URL, read with ranged
// GETs only: the QueryableArchive over HTTP ranges. The constructor fetches
// the head (magic, codec id and every stream but "blocks", which the
// writers put last) through a window of `header_chunk` bytes; each query
// then fetches the column blocks the codec asks for, one GET per block.
// No byte is fetched twice by one reader: the bytes the head's reads
// brought past the start of the blocks (the first window holds the first
// blocks of most archives, and the whole of a small one) and the blocks
// read for the column names are kept, a block is cut from them where they
// hold it, and only the part of a block they lack is fetched. A reader's
// whole traffic so never exceeds the object's size. Column keys are passed
// to the codec unresolved (integer indices).
//
// A server that ignores Range answers a range with the whole object (a
// 200): that answer is read to its end, held in a temporary file, and
// serves every later read, so such a server costs one request and the
// object's size. Where no answer states the object's size ("bytes
// 0-65535/*"), a request for its last bytes learns it (its span's end),
// and the object is refused as unreadable when that fails too: the
// framing check always sees the object's end before a row is answered.
//
// Every answer must come from the version of the object the first answer
// showed: its strong ETag goes out as If-Match, and an answer with another
// ETag, Last-Modified date or size, without an ETag or Last-Modified date
// the first answer had, or a 412, ends the read with KZ9Error
// "<url>: the object changed during the read (...)". An object cut short
// since its head was read makes the lost blocks "cut short".
//
// Each query counts its own traffic in the call, so several threads may
// query one reader at once; http_bytes()/http_requests() are running totals.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "readers/http_range.h"
#include "readers/queryable_archive.h"

namespace kz9_readers {

// A server's answer that is not the object's bytes as asked: a range it
// ignored or misanswered, an object that changed during the read (another
// ETag, date or size, a 412, fewer bytes than the first answer's size
// promises). Of kind KZ9Error, but no damage of the object: kz9remote ends
// 1 on it, 2 on damage.
class AnswerError : public base::KZ9Error {
 public:
  using KZ9Error::KZ9Error;
};

// Size of the first head fetch and least size of every further one.
inline constexpr uint64_t HEADER_CHUNK = 65536;
// The most streams a queryable head may declare.
inline constexpr uint64_t MAX_REMOTE_STREAMS = 64;

class RemoteKZ9 final : public QueryableArchive {
 public:
  // Fetches and parses the head, then checks the object's framing as every
  // command checks a file's (container/framing.h; one more request, for
  // its last bytes, unless the head's reads reached them): an object cut
  // short raises base::CutShort, a damaged head, directory or framing
  // base::FramingDamage, also when they are what made the head unreadable;
  // an object that is no archive base::NotKZ9File. A sound archive of a
  // form no reader queries (framed, a bundle, another codec's) raises
  // NotQueryable "'<url>' is not a queryable KZ-9 file; re-compress with
  // ..." (not_queryable_container); a framed one or a bundle the head's reads
  // did not bring whole is judged from its head and last bytes
  // (kz9::check_framing_ends): its frames or entries are not read. An
  // object whose size no answer tells raises AnswerError "<url>: the
  // object's size is unknown: ...". Raises besides
  // KZ9Error ("bad stream count", "truncated
  // container", "not a queryable container (missing meta/index/blocks)",
  // "<url>: the object changed during the read (...)"), the HTTP errors of
  // fetch_range and the archive's errors (queryable_archive.h). <url>
  // never shows credentials or query.
  explicit RemoteKZ9(std::string url, HttpHeaders headers = {}, uint64_t header_chunk = HEADER_CHUNK,
                     HttpOptions options = {});

  const std::string& url() const;
  // Absolute offset of the blocks payload in the object.
  uint64_t blocks_abs() const { return *blocks_off(); }
  // Body bytes and requests of every completed fetch so far (head included).
  uint64_t http_bytes() const;
  uint64_t http_requests() const;
  // The object's size as last reported by a response, if any.
  std::optional<uint64_t> file_size() const;

  // One checked ranged GET (fetch_range) that updates the totals and the size.
  base::Bytes _fetch(uint64_t start, uint64_t length) const;
  // rows, structured, columns, row_groups, row_group.
  base::Stats schema() const;
  // The archive's query with blocks fetched by range; adds
  // "http_bytes_fetched", "http_requests" (this query's traffic) and
  // "file_bytes" (the object size or None).
  kz9::QueryResult scan(const kz9::Predicates& predicates = {}, const kz9::Projection& select = std::nullopt,
                        std::optional<uint64_t> max_rows = std::nullopt) const {
    return query(predicates, select, max_rows);
  }

 protected:
  void add_stats(base::Stats& stats, const Traffic& traffic) const override;

 private:
  class Object;  // the object behind the URL as an archive source
  const Object& object() const;
};

}  // namespace kz9_readers
