#include "codecs/ndjson_derive/framing.h"

#include <lzma.h>

#include <string>

#include "codecs/sshlog/varint.h"
#include "core/errors.h"
#include "core/utf8.h"
#include "core/varint.h"

namespace ndjson_derive_codec {

using base::Bytes;
using base::BytesView;

Bytes xz_compress(BytesView data, uint32_t preset) {
  lzma_stream strm = LZMA_STREAM_INIT;
  lzma_ret ret = lzma_easy_encoder(&strm, preset, LZMA_CHECK_CRC64);
  if (ret != LZMA_OK) {
    lzma_end(&strm);
    throw base::LZMAError(ret == LZMA_OPTIONS_ERROR ? "Invalid or unsupported options"
                                                     : "Failed to initialize encoder");
  }
  Bytes out;
  out.resize(lzma_stream_buffer_bound(data.size()));
  strm.next_in = reinterpret_cast<const uint8_t*>(data.data());
  strm.avail_in = data.size();
  strm.next_out = reinterpret_cast<uint8_t*>(out.data());
  strm.avail_out = out.size();
  ret = lzma_code(&strm, LZMA_FINISH);
  size_t produced = out.size() - strm.avail_out;
  lzma_end(&strm);
  if (ret != LZMA_STREAM_END) throw base::LZMAError("Internal error");
  out.resize(produced);
  return out;
}

namespace {

enum class StreamEnd { Complete, Rejected, Cut };

// Decodes one stream from the front of `data`, appending to `out`; sets
// `used` to the bytes it consumed.
StreamEnd decode_one(BytesView data, Bytes& out, size_t& used) {
  lzma_stream strm = LZMA_STREAM_INIT;
  if (lzma_auto_decoder(&strm, UINT64_MAX, 0) != LZMA_OK) {
    lzma_end(&strm);
    throw base::LZMAError("Failed to initialize decoder");
  }
  strm.next_in = reinterpret_cast<const uint8_t*>(data.data());
  strm.avail_in = data.size();
  uint8_t buf[1 << 16];
  StreamEnd end = StreamEnd::Cut;
  while (true) {
    strm.next_out = buf;
    strm.avail_out = sizeof buf;
    lzma_ret ret = lzma_code(&strm, LZMA_RUN);
    out.append(reinterpret_cast<const char*>(buf), sizeof buf - strm.avail_out);
    if (ret == LZMA_STREAM_END) {
      end = StreamEnd::Complete;
      break;
    }
    if (ret != LZMA_OK && ret != LZMA_BUF_ERROR) {
      end = StreamEnd::Rejected;
      break;
    }
    if (strm.avail_in == 0 && strm.avail_out != 0) break;  // input ran out mid-stream
    if (ret == LZMA_BUF_ERROR) break;
  }
  used = data.size() - strm.avail_in;
  lzma_end(&strm);
  return end;
}

}  // namespace

Bytes xz_decompress(BytesView data) {
  Bytes out;
  bool any = false;
  while (true) {
    size_t used = 0;
    size_t before = out.size();
    StreamEnd end = decode_one(data, out, used);
    if (end == StreamEnd::Rejected) {
      if (!any) throw base::LZMAError("Input format not supported by decoder");
      out.resize(before);  // trailing bytes that are not a stream are ignored
      return out;
    }
    if (end == StreamEnd::Cut) throw base::LZMAError("Compressed data ended before the end-of-stream marker was reached");
    any = true;
    data.remove_prefix(used);
    if (data.empty()) return out;
  }
}

std::pair<Bytes, SizeMap> serialize(const base::StreamSet& streams, uint32_t preset) {
  Bytes blob;
  SizeMap sizes;
  kz9_core::append_varint(blob, streams.size());
  for (const auto& [name, data] : streams) {
    Bytes body = xz_compress(data, preset);
    sizes.set(name, {data.size(), body.size()});
    Bytes lname = base::to_latin1(name);
    kz9_core::append_varint(blob, lname.size());
    blob += lname;
    kz9_core::append_varint(blob, body.size());
    blob += body;
  }
  return {std::move(blob), std::move(sizes)};
}

base::StreamSet deserialize(BytesView blob) {
  using sshlog_codec::decode_varint;
  // Takes up to `len` bytes at `pos`, cut at the end of the blob; the
  // position moves on by `len` all the same.
  auto take = [&](kz9_core::Varint len, kz9_core::Varint& pos) {
    if (pos >= blob.size()) {
      pos += len;
      return BytesView();
    }
    size_t p = static_cast<size_t>(pos);
    size_t n = len > blob.size() - p ? blob.size() - p : static_cast<size_t>(len);
    pos += len;
    return blob.substr(p, n);
  };
  // Varint reads past the end fail as "truncated varint".
  auto varint_at = [&](kz9_core::Varint& pos) {
    size_t p = pos >= blob.size() ? blob.size() : static_cast<size_t>(pos);
    auto [v, next] = decode_varint(blob, p);
    pos = next;
    return v;
  };
  base::StreamSet out;
  kz9_core::Varint pos = 0;
  for (kz9_core::Varint n = varint_at(pos); n > 0; --n) {
    kz9_core::Varint nl = varint_at(pos);
    std::string name = base::latin1_to_utf8(take(nl, pos));
    kz9_core::Varint cl = varint_at(pos);
    BytesView body = take(cl, pos);
    out.set(name, xz_decompress(body));
  }
  return out;
}

}  // namespace ndjson_derive_codec
