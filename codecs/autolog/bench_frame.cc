#include "codecs/autolog/bench_frame.h"

#include <lzma.h>

#include <algorithm>
#include <iostream>
#include <vector>

#include "codecs/autolog/autolog_codec.h"
#include "codecs/sshlog/varint.h"
#include "core/component.h"
#include "core/errors.h"
#include "core/files.h"
#include "core/text.h"
#include "core/utf8.h"
#include "core/value.h"
#include "core/varint.h"

namespace autolog_codec {

namespace {

// Length field of the frame: the reader trusts it, so a field that runs
// past the end is cut there and the next read reports the damage.
uint64_t read_length(base::BytesView blob, size_t& pos) {
  auto [v, next] = sshlog_codec::decode_varint(blob, pos);
  pos = next;
  return v > blob.size() ? blob.size() : static_cast<uint64_t>(v);
}

base::BytesView take(base::BytesView blob, size_t& pos, uint64_t n) {
  size_t len = static_cast<size_t>(std::min<uint64_t>(n, blob.size() - pos));
  base::BytesView piece = blob.substr(pos, len);
  pos += len;
  return piece;
}

std::string percent(uint64_t size, uint64_t ref) {
  if (ref == 0) return "n/a";
  return base::fixed(static_cast<double>(size) / static_cast<double>(ref) * 100.0, 2) + "%";
}

}  // namespace

base::Bytes xz_compress(base::BytesView data, uint32_t preset) {
  if (preset > 9) throw base::LZMAError("invalid xz preset " + std::to_string(preset));
  return kz9_core::compress_stream(data, static_cast<int>(preset));
}

base::Bytes xz_decompress(base::BytesView data) {
  lzma_stream strm = LZMA_STREAM_INIT;
  if (lzma_stream_decoder(&strm, UINT64_MAX, 0) != LZMA_OK) throw base::LZMAError("cannot start xz decoder");
  base::Bytes out;
  std::vector<uint8_t> buf(1 << 16);
  strm.next_in = reinterpret_cast<const uint8_t*>(data.data());
  strm.avail_in = data.size();
  lzma_ret rc;
  do {
    strm.next_out = buf.data();
    strm.avail_out = buf.size();
    rc = lzma_code(&strm, LZMA_FINISH);
    out.append(reinterpret_cast<const char*>(buf.data()), buf.size() - strm.avail_out);
  } while (rc == LZMA_OK);
  lzma_end(&strm);
  if (rc != LZMA_STREAM_END) {
    throw base::LZMAError(rc == LZMA_BUF_ERROR ? "compressed data ended before the end-of-stream marker"
                                               : "corrupt xz data (code " + std::to_string(rc) + ")");
  }
  return out;
}

std::pair<base::Bytes, SizeTable> serialize(const base::StreamSet& streams, uint32_t preset) {
  base::Bytes frame = kz9_core::encode_varint(streams.size());
  SizeTable sizes;
  for (const auto& [name, data] : streams) {
    base::Bytes body = xz_compress(data, preset);
    sizes.set(name, {data.size(), body.size()});
    kz9_core::append_varint(frame, name.size());
    frame.append(name);
    kz9_core::append_varint(frame, body.size());
    frame.append(body);
  }
  return {std::move(frame), std::move(sizes)};
}

base::StreamSet deserialize(base::BytesView blob) {
  base::StreamSet out;
  size_t pos = 0;
  auto [count, next] = sshlog_codec::decode_varint(blob, 0);
  pos = next;
  // Each stream needs at least two length bytes, so the loop is bounded by
  // the frame size whatever the declared count.
  for (kz9_core::Varint i = 0; i < count; ++i) {
    base::BytesView name = take(blob, pos, read_length(blob, pos));
    base::decode_utf8_strict(name);  // raises UnicodeDecodeError on a bad name
    std::string text(name);
    base::BytesView body = take(blob, pos, read_length(blob, pos));
    out.set(text, xz_decompress(body));
  }
  return out;
}

RunResult run(const std::string& input_path, uint32_t preset, std::optional<uint64_t> max_lines,
              std::ostream* out) {
  std::ostream& os = out ? *out : std::cout;
  AutologCodec codec;
  kz9::EncodeResult enc = codec.encode(input_path, max_lines);
  const base::Bytes& ref = *enc.raw;
  auto [frame, sizes] = serialize(enc.streams, preset);
  AutologCodec fresh;
  base::Bytes decoded = fresh.decode(deserialize(frame));

  RunResult r;
  r.lossless = decoded == ref;
  r.frame_size = frame.size();
  r.xz_size = xz_compress(ref, preset).size();

  os << "\n=== Generic log: " << base::base_name(input_path) << " ===\n";
  os << "Original: " << base::group_u(ref.size()) << "  | " << base::repr(enc.stats) << "\n";
  std::vector<const SizeTable::Entry*> order;
  for (const auto& e : sizes) order.push_back(&e);
  std::stable_sort(order.begin(), order.end(),
                   [](const auto* a, const auto* b) { return a->second.second > b->second.second; });
  for (const auto* e : order) {
    os << "  " << base::pad_left_align(e->first, 10) << " "
       << base::grouped_field(static_cast<int64_t>(e->second.first), 12) << " -> "
       << base::grouped_field(static_cast<int64_t>(e->second.second), 10) << "\n";
  }
  os << "KZ-9 generic-log: " << base::group_u(r.frame_size) << "  (" << percent(r.frame_size, ref.size()) << ")\n";
  os << "plain LZMA:       " << base::group_u(r.xz_size) << "  (" << percent(r.xz_size, ref.size()) << ")\n";
  os << "LOSSLESS: " << (r.lossless ? "True" : "False") << "\n";
  return r;
}

}  // namespace autolog_codec
