#include "readers/remote_reader.h"

#include "container/kz9.h"
#include "container/stream_directory.h"
#include "core/byte_source.h"
#include "core/utf8.h"
#include "readers/column_ref.h"
#include "readers/kz9_reader.h"

namespace kz9_readers {

namespace {

// The most bytes a stream name may declare (names are a few bytes long).
constexpr uint64_t MAX_NAME_LEN = 4096;

// The remote reader's texts for a damaged directory: a cut is a truncated
// container, whatever it cuts.
[[noreturn]] void remote_fault(kz9::DirectoryFault fault) {
  switch (fault) {
    case kz9::DirectoryFault::kCountTooLarge:
      throw kz9::KZ9Error("bad stream count");
    case kz9::DirectoryFault::kNameTooLong:
      throw kz9::KZ9Error("stream name out of range");
    default:
      throw kz9::KZ9Error("truncated container");
  }
}

}  // namespace

// The object as a random-access source: every read is one counted ranged
// GET; nothing is asked at or past the end once a response told the size.
class RemoteKZ9::Source final : public kz9_core::ByteSource {
 public:
  explicit Source(const RemoteKZ9& owner) : owner_(owner) {}
  base::BytesView read(uint64_t off, uint64_t n, base::Bytes& scratch) const override {
    std::optional<uint64_t> size = owner_.file_size();
    if (n == 0 || (size && off >= *size)) return {};
    scratch = owner_._fetch(off, n);
    return scratch;
  }
  std::optional<uint64_t> size() const override { return owner_.file_size(); }

 private:
  const RemoteKZ9& owner_;
};

RemoteKZ9::RemoteKZ9(std::string url, HttpHeaders headers, uint64_t header_chunk, HttpOptions options)
    : url_(std::move(url)), shown_(redact_url(url_)), headers_(std::move(headers)), options_(options) {
  if (header_chunk == 0) throw base::ValueError("header_chunk must be at least 1");
  Source object(*this);
  kz9_core::WindowedSource head(object, header_chunk);
  base::Bytes scratch;
  base::BytesView opening = head.read(0, 5, scratch);
  if (opening.size() < 4 || opening.substr(0, 4) != kz9::MAGIC) throw kz9::KZ9Error(shown_ + ": not an KZ-9 file");
  if (opening.size() < 5) throw kz9::KZ9Error("truncated container");
  const int id = base::byte_at(opening, 4);
  std::optional<std::string> kind = queryable_kind(id);
  if (!kind)
    throw kz9::KZ9Error(shown_ + ": codec " + std::to_string(id) + " is not queryable (qcolumnar/qjson only)");
  kind_ = *kind;
  codec_ = make_query_codec(kind_);
  kz9::DirectoryRules rules;
  rules.max_streams = MAX_REMOTE_STREAMS;
  rules.max_name_len = MAX_NAME_LEN;
  rules.located = BLOCKS_STREAM;
  rules.fault = remote_fault;
  kz9::StreamDirectory dir = kz9::read_stream_directory(head, 5, rules);
  streams_ = std::move(dir.streams);
  if (!dir.located || !streams_.contains("meta") || !streams_.contains("index"))
    throw kz9::KZ9Error("not a queryable container (missing meta/index/blocks)");
  blocks_abs_ = dir.located->offset;
  streams_.set(BLOCKS_STREAM, base::Bytes());
  meta_ = codec_->_parse_meta(streams_.at("meta"));
}

std::optional<uint64_t> RemoteKZ9::file_size() const {
  int64_t s = file_size_.load();
  if (s < 0) return std::nullopt;
  return static_cast<uint64_t>(s);
}

RemoteKZ9::Fetched RemoteKZ9::fetch_counted(uint64_t start, uint64_t length) const {
  RangeBody r = fetch_range(url_, headers_, start, length, options_);
  if (r.total && *r.total <= static_cast<uint64_t>(INT64_MAX)) file_size_.store(static_cast<int64_t>(*r.total));
  http_bytes_ += r.received;
  http_requests_ += 1;
  return {std::move(r.body), r.received};
}

base::Bytes RemoteKZ9::_fetch(uint64_t start, uint64_t length) const { return fetch_counted(start, length).body; }

base::Stats RemoteKZ9::schema() const {
  base::Stats s;
  s.set("rows", meta_.nlines);
  s.set("structured", meta_.n_struct);
  s.set("columns", meta_.ncols);
  s.set("row_groups", meta_.nrg);
  s.set("row_group", meta_.rg);
  return s;
}

kz9::QueryResult RemoteKZ9::query(const kz9::Predicates& predicates, const kz9::Projection& select) const {
  return scan(predicates, select);
}

kz9::QueryResult RemoteKZ9::scan(const kz9::Predicates& predicates, const kz9::Projection& select,
                                 std::optional<uint64_t> max_rows) const {
  uint64_t bytes = 0, requests = 0;  // this query's traffic
  kz9::ReadBlock read_block = [&](uint64_t off, uint64_t clen) -> base::Bytes {
    if (clen == 0) return {};
    if (off > UINT64_MAX - blocks_abs_) throw kz9::KZ9Error("block offset out of range");
    Fetched f = fetch_counted(blocks_abs_ + off, clen);
    bytes += f.received;
    requests += 1;
    // The object ended inside the block: a damaged or truncated file.
    if (f.body.size() != clen)
      throw kz9::KZ9Error("block at offset " + std::to_string(off) + " cut short: " + std::to_string(f.body.size()) +
                          " of " + std::to_string(clen) + " bytes in the object");
    return std::move(f.body);
  };
  kz9::QueryResult r = codec_->query(streams_, predicates, select, read_block, max_rows);
  r.stats.set("http_bytes_fetched", bytes);
  r.stats.set("http_requests", requests);
  std::optional<uint64_t> size = file_size();
  r.stats.set("file_bytes", size ? base::Value(*size) : base::Value());
  return r;
}

std::optional<std::vector<std::string>> RemoteKZ9::column_names() const {
  if (kind_ == "qjson") return codec_->field_names(streams_);
  if (meta_.nrg == 0) return std::nullopt;
  std::vector<kz9::IndexEntry> entries = codec_->_parse_index(streams_.at("index"), meta_);
  std::vector<std::string> names;
  for (uint64_t c = 0; c < meta_.ncols; ++c) {
    const kz9::IndexEntry& e = entries.at(c);
    if (e.off > UINT64_MAX - blocks_abs_) throw kz9::KZ9Error("block offset out of range");
    base::Bytes block = e.clen ? _fetch(blocks_abs_ + e.off, e.clen) : base::Bytes();
    if (block.size() != e.clen)
      throw kz9::KZ9Error("block at offset " + std::to_string(e.off) + " cut short: " + std::to_string(block.size()) +
                          " of " + std::to_string(e.clen) + " bytes in the object");
    names.push_back(first_cell(block, c));
  }
  return names;
}

}  // namespace kz9_readers
