#include "container/compress_queryable.h"

#include <chrono>
#include <iostream>

#include "container/integrity.h"
#include "container/output_sink.h"
#include "container/pack.h"
#include "core/files.h"
#include "core/text.h"
#include "core/value.h"

namespace kz9 {

uint64_t compress_queryable_streaming(const std::string& domain, const std::string& input_path,
                                      const std::string& output_path, const QueryableStreamOptions& options) {
  return compress_queryable_streaming_with(registry_codec_factory(), domain, input_path, output_path, options);
}

uint64_t compress_queryable_streaming_with(const CodecFactory& factory, const std::string& domain,
                                           const std::string& input_path, const std::string& output_path,
                                           const QueryableStreamOptions& o) {
  MakeCodecOptions mo;
  mo.delimiter = o.delimiter;
  mo.row_group = o.row_group;
  CodecPtr codec = factory(domain, mo);
  if (!codec->has_encode_streaming())
    throw base::ValueError("domain '" + domain + "' has no bounded-memory encoder");
  const auto t0 = std::chrono::steady_clock::now();

  EncodeResult enc = codec->encode_streaming(input_path, o.row_group);
  Bytes container;
  {
    Packed packed = pack(enc.streams, o.preset, o.backend, codec->stored_streams);
    enc.streams = StreamSet();
    container.reserve(MAGIC.size() + 1 + packed.blob.size() + INTEG_LEN);
    container.append(MAGIC);
    container.push_back(static_cast<char>(CODEC_ID.at(domain)));
    container.append(packed.blob);
  }

  // The gate reads the whole input: this stage is not bounded like the encode.
  const Bytes input = base::read_file(input_path);
  if (!ProofGate(factory, domain).proves(container, MAGIC.size() + 1, input)) refuse_mismatch(output_path);
  container = _append_integrity(container, input);
  base::write_file_atomic(output_path, container);
  CompressResult r;
  r.form = CompressForm::kBounded;
  r.domain = domain;
  r.name = base::base_name(input_path);
  r.original = input.size();
  r.written = container.size();
  r.stats = std::move(enc.stats);
  r.proven = true;
  r.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  if (!o.quiet) print_compress_result(progress_stream(output_path), r);
  return r.written;
}

}  // namespace kz9
