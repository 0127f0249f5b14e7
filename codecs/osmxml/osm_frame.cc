#include "codecs/osmxml/osm_frame.h"

#include <chrono>
#include <cstdint>

#include "codecs/sshlog/varint.h"
#include "core/component.h"
#include "core/errors.h"
#include "core/text.h"
#include "core/varint.h"

namespace osmxml_codec {

std::pair<base::Bytes, SizeMap> frame_streams(const base::StreamSet& streams, const std::vector<std::string>& names,
                                              int preset) {
  base::Bytes blob;
  SizeMap sizes;
  kz9_core::append_varint(blob, names.size());
  for (const std::string& name : names) {
    const base::Bytes& data = streams.at(name);
    base::Bytes body = kz9_core::compress_stream(data, preset);
    sizes.set(name, {data.size(), body.size()});
    for (char c : name)
      if (static_cast<unsigned char>(c) > 0x7F)
        throw base::UnicodeEncodeError("'ascii' codec can't encode stream name");
    kz9_core::append_varint(blob, name.size());
    blob += name;
    kz9_core::append_varint(blob, body.size());
    blob += body;
  }
  return {std::move(blob), std::move(sizes)};
}

std::pair<base::Bytes, SizeMap> serialize(const base::StreamSet& streams, int preset) {
  static const std::vector<std::string> kNames = {"meta",  "opcodes", "tag_keys",  "roles",
                                                  "nodes", "ways",    "relations", "verbatim"};
  return frame_streams(streams, kNames, preset);
}

base::StreamSet deserialize(base::BytesView blob) {
  // A run of `len` bytes at `pos`, cut at the end of the blob; `pos` moves
  // by the whole length (clamped to the end, which reads the same).
  auto take = [&](size_t& pos, kz9_core::Varint len) {
    size_t avail = pos < blob.size() ? blob.size() - pos : 0;
    size_t n = len < avail ? static_cast<size_t>(len) : avail;
    base::BytesView run = blob.substr(pos < blob.size() ? pos : blob.size(), n);
    pos = len < avail ? pos + n : blob.size();
    return run;
  };
  auto [count, pos] = sshlog_codec::decode_varint(blob, 0);
  base::StreamSet streams;
  for (kz9_core::Varint i = 0; i < count; ++i) {
    auto [name_len, p1] = sshlog_codec::decode_varint(blob, pos);
    pos = p1;
    base::BytesView name = take(pos, name_len);
    for (char c : name)
      if (static_cast<unsigned char>(c) > 0x7F)
        throw base::UnicodeDecodeError("'ascii' codec can't decode stream name");
    auto [body_len, p2] = sshlog_codec::decode_varint(blob, pos);
    pos = p2;
    base::BytesView body = take(pos, body_len);
    streams.set(std::string(name), kz9_core::decompress_streams(body, UINT64_MAX));
  }
  return streams;
}

std::string scope_label(std::optional<int64_t> max_lines) {
  if (!max_lines || *max_lines == 0) return "full file";
  return "first " + base::group(*max_lines) + " lines";
}

double wall_clock() {
  using namespace std::chrono;
  return duration<double>(system_clock::now().time_since_epoch()).count();
}

}  // namespace osmxml_codec
