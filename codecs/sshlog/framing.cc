#include "codecs/sshlog/framing.h"

#include "codecs/sshlog/lossless_ssh.h"
#include "codecs/sshlog/varint.h"
#include "core/component.h"
#include "core/errors.h"
#include "core/text.h"
#include "core/varint.h"

namespace sshlog_codec {

namespace {

// Takes up to `len` bytes at `pos` (fewer when the blob ends first) and
// moves `pos` by the full declared length; a length beyond the blob leaves
// `pos` past the end, never wrapped round to a small offset.
BytesView take(BytesView blob, size_t& pos, kz9_core::Varint len) {
  const size_t start = std::min(pos, blob.size());
  const size_t avail = blob.size() - start;
  const size_t n = len < avail ? static_cast<size_t>(len) : avail;
  pos = len > avail ? blob.size() + 1 : start + n;
  return blob.substr(start, n);
}

}  // namespace

std::pair<base::Bytes, SizeMap> serialize(const base::StreamSet& streams, int preset) {
  base::Bytes out;
  SizeMap sizes;
  kz9_core::append_varint(out, STREAM_NAMES.size());
  for (const char* name : STREAM_NAMES) {
    const base::Bytes& raw = streams.at(name);
    base::Bytes body = kz9_core::compress_stream(raw, preset);
    sizes.set(name, {raw.size(), body.size()});
    const BytesView n(name);
    kz9_core::append_varint(out, n.size());
    out += n;
    kz9_core::append_varint(out, body.size());
    out += body;
  }
  return {std::move(out), std::move(sizes)};
}

base::StreamSet deserialize(base::BytesView blob) {
  base::StreamSet out;
  auto [count, pos] = decode_varint(blob, 0);
  for (kz9_core::Varint i = 0; i < count; ++i) {
    auto [name_len, p1] = decode_varint(blob, pos);
    pos = p1;
    BytesView name = take(blob, pos, name_len);
    for (size_t k = 0; k < name.size(); ++k) {
      if (static_cast<unsigned char>(name[k]) >= 0x80)
        throw base::UnicodeDecodeError("'ascii' codec can't decode byte 0x" + base::hex(name.substr(k, 1)) +
                                       " in position " + std::to_string(k) + ": ordinal not in range(128)");
    }
    auto [body_len, p2] = decode_varint(blob, pos);
    pos = p2;
    BytesView body = take(blob, pos, body_len);
    out.set(base::Bytes(name), kz9_core::decompress_streams(body, UINT64_MAX - 1));
  }
  return out;
}

}  // namespace sshlog_codec
