#include "readers/remote_reader.h"

#include "container/kz9.h"
#include "core/utf8.h"
#include "readers/column_ref.h"
#include "readers/kz9_reader.h"
#include "core/varint.h"

namespace kz9_readers {

// The most bytes a stream name may declare (names are a few bytes long).
static constexpr uint64_t MAX_NAME_LEN = 4096;

RemoteKZ9::RemoteKZ9(std::string url, HttpHeaders headers, uint64_t header_chunk, HttpOptions options)
    : url_(std::move(url)), shown_(redact_url(url_)), headers_(std::move(headers)), options_(options) {
  if (header_chunk == 0) throw base::ValueError("header_chunk must be at least 1");
  base::Bytes head = _fetch(0, header_chunk);
  if (head.size() < 4 || base::BytesView(head).substr(0, 4) != kz9::MAGIC)
    throw kz9::KZ9Error(shown_ + ": not an KZ-9 file");
  parse_header(std::move(head), header_chunk);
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

void RemoteKZ9::parse_header(base::Bytes buf, uint64_t chunk) {
  // Makes `buf` hold at least n bytes of the object from offset 0. `hard`:
  // the bytes are needed; otherwise they are a read-ahead margin that the
  // end of the object may cut.
  auto ensure = [&](kz9_core::Varint n, bool hard) {
    while (buf.size() < n) {
      std::optional<uint64_t> size = file_size();
      if (size && (buf.size() >= *size || n > *size)) {
        if (hard) throw kz9::KZ9Error("truncated container");
        if (buf.size() >= *size) return;
        n = *size;
        continue;
      }
      kz9_core::Varint missing = n - buf.size();
      uint64_t want = missing > chunk ? static_cast<uint64_t>(std::min<kz9_core::Varint>(missing, UINT64_MAX)) : chunk;
      base::Bytes more = _fetch(buf.size(), want);
      // An empty answer would repeat forever: the object ends here.
      if (more.empty()) {
        if (hard) throw kz9::KZ9Error("truncated container");
        return;
      }
      buf += more;
    }
  };

  // A varint that the end of the object cuts is a truncated container.
  auto varint = [&](size_t at) {
    if (at >= buf.size()) ensure(at + 1, true);
    try {
      return kz9_core::decode_varint(buf, at);
    } catch (const base::ValueError&) {
      std::optional<uint64_t> size = file_size();
      if (size && buf.size() >= *size) throw kz9::KZ9Error("truncated container");
      throw;
    }
  };

  ensure(5, true);
  std::optional<std::string> kind = queryable_kind(static_cast<unsigned char>(buf[4]));
  if (!kind)
    throw kz9::KZ9Error(shown_ + ": codec " + std::to_string(static_cast<unsigned char>(buf[4])) +
                        " is not queryable (qcolumnar/qjson only)");
  kind_ = *kind;
  codec_ = make_query_codec(kind_);

  size_t pos = 5;
  ensure(pos + 10, false);
  auto [count, p1] = varint(pos);
  pos = p1;
  if (count > MAX_REMOTE_STREAMS) throw kz9::KZ9Error("bad stream count");
  std::optional<uint64_t> blocks_at;
  for (kz9_core::Varint k = 0; k < count; ++k) {
    ensure(pos + 20, false);
    auto [nl, p2] = varint(pos);
    pos = p2;
    if (nl > MAX_NAME_LEN) throw kz9::KZ9Error("stream name out of range");
    ensure(pos + nl, true);
    ensure(pos + nl + 11, false);
    base::Bytes name = buf.substr(pos, static_cast<size_t>(nl));
    base::decode_utf8_strict(name);
    pos += static_cast<size_t>(nl);
    ensure(pos + 1, true);
    int backend = static_cast<unsigned char>(buf[pos]);
    pos += 1;
    auto [cl, p3] = varint(pos);
    pos = p3;
    if (name == BLOCKS_STREAM) {
      blocks_at = pos;
      // Nothing of the payload is fetched; only streams after it (never
      // written so) would need the buffer to pass it.
      if (k + 1 == count) break;
    }
    if (name != BLOCKS_STREAM) {
      ensure(pos + cl, true);
      streams_.set(name, kz9::_backend_decompress(base::BytesView(buf).substr(pos, static_cast<size_t>(cl)), backend));
    }
    // A body length beyond 64 bits was refused by ensure() above, or is a
    // trailing blocks body handled by the break.
    if (cl > static_cast<kz9_core::Varint>(SIZE_MAX - pos)) throw kz9::KZ9Error("truncated container");
    pos += static_cast<size_t>(cl);
  }
  if (!blocks_at || !streams_.contains("meta") || !streams_.contains("index"))
    throw kz9::KZ9Error("not a queryable container (missing meta/index/blocks)");
  blocks_abs_ = *blocks_at;
  streams_.set(BLOCKS_STREAM, base::Bytes());
}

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
  kz9::QueryResult r = codec_->query(streams_, predicates, select, read_block);
  r.stats.set("http_bytes_fetched", bytes);
  r.stats.set("http_requests", requests);
  std::optional<uint64_t> size = file_size();
  r.stats.set("file_bytes", size ? base::Value(*size) : base::Value());
  return r;
}

}  // namespace kz9_readers
