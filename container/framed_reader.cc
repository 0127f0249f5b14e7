// Reader of the framed container.
#include <functional>
#include <iostream>

#include "container/backends.h"
#include "container/decode_into.h"
#include "container/decompress.h"
#include "container/framed.h"
#include "container/integrity.h"
#include "container/output_sink.h"
#include "container/pack.h"
#include "container/registry.h"
#include "container/report.h"
#include "core/sha256.h"
#include "core/varint.h"

namespace kz9 {
namespace {

using base::decode_varint;
using base::Varint;

// The header of a framed core: the domain and the position of the first
// frame. Validates the codec id before anything else is read.
std::pair<std::string, size_t> read_header(BytesView blob) {
  if (blob.size() < 5) throw NotAContainer("not a KZ-9 file (only " + std::to_string(blob.size()) + " bytes)");
  const int id = base::byte_at(blob, 4);
  auto it = ID_DOMAIN.find(id);
  if (it == ID_DOMAIN.end()) throw KZ9Error("unknown codec id " + std::to_string(id));
  auto [chunk_lines, pos] = decode_varint(blob, 5);  // the writer's chunk size plays no part in decoding
  (void)chunk_lines;
  return {it->second, pos};
}

// Decodes every frame from `pos` in order and hands each chunk to `emit`.
void for_each_chunk(BytesView blob, size_t pos, const std::string& domain, Codec& codec,
                    const std::function<void(BytesView)>& emit) {
  const Varint size = blob.size();
  const bool checked = is_checked_magic(blob.substr(0, 4));
  while (pos < blob.size()) {
    auto [n, next] = decode_varint(blob, pos);
    pos = next;
    if (n == 0 || Varint(pos) + n > size) throw KZ9Error("frame length out of range");
    BytesView frame = blob.substr(pos, static_cast<size_t>(n));
    pos += static_cast<size_t>(n);
    if (base::byte_at(frame, 0) == FRAME_RAW) {
      if (frame.size() < 2) throw KZ9Error("truncated raw frame");
      emit(_backend_decompress(frame.substr(2), base::byte_at(frame, 1)));
    } else {
      const StreamSet streams = unpack_to_end(frame, 1, checked);
      emit(base::decoding(codec_damage_text(domain), [&] { return codec.decode(streams); }));
    }
  }
}

}  // namespace

void decompress_stream(BytesView blob, const std::string& output_path, const std::optional<Bytes>& expected,
                       const std::optional<std::string>& shown_output,
                       const std::optional<std::string>& written_as) {
  auto [domain, pos] = read_header(blob);
  CodecPtr codec = make_codec(domain);
  base::Sha256 digest;
  OutputSink sink(output_path, OutputSink::kHeldBytes, written_as.value_or(""));
  for_each_chunk(blob, pos, domain, *codec, [&](BytesView chunk) {
    digest.update(chunk);
    sink.write(chunk);
  });
  DecompressResult r;
  r.form = DecompressForm::kFramed;
  r.label = domain;
  r.output = shown_output.value_or(output_path);
  r.has_digest = expected.has_value();
  std::ostream& out = progress_stream(output_path);
  if (expected && digest.digest() != *expected) throw KZ9Error(STREAM_INTEGRITY_FAILED_TEXT);  // nothing is published
  sink.commit(output_durability(shown_output));
  print_decompressed(out, r);  // only once the output is whole at its target
  print_integrity(out, r);
}

Bytes decode_framed(BytesView blob) {
  Bytes out;
  decode_framed_into(blob, [&](BytesView chunk) { out.append(chunk); });
  return out;
}

void decode_framed_into(BytesView blob, const std::function<void(BytesView)>& sink) {
  auto [domain, pos] = read_header(blob);
  CodecPtr codec = make_codec(domain);
  for_each_chunk(blob, pos, domain, *codec, sink);
}

}  // namespace kz9
