#include "container/compress_queryable.h"

#include <chrono>
#include <iostream>

#include "container/integrity.h"
#include "container/output_sink.h"
#include "container/pack.h"
#include "container/proof_gate.h"
#include "core/files.h"
#include "core/input_watch.h"
#include "core/resources.h"
#include "core/text.h"
#include "core/value.h"

namespace kz9 {

uint64_t compress_queryable_streaming(const std::string& domain, const std::string& input_path,
                                      const std::string& output_path, const QueryableStreamOptions& options) {
  return compress_queryable_streaming_with(registry_codec_factory(), domain, input_path, output_path, options);
}

uint64_t compress_queryable_streaming_with(const CodecFactory& factory, const std::string& domain,
                                           const std::string& input_path, const std::string& output_path,
                                           const QueryableStreamOptions& options) {
  const CompressResult r = compress_queryable_result(factory, domain, input_path, output_path, options);
  if (!options.quiet) print_compress_result(progress_stream(output_path), r);
  return r.written;
}

CompressResult compress_queryable_result(const CodecFactory& factory, const std::string& domain,
                                         const std::string& input_path, const std::string& output_path,
                                         const QueryableStreamOptions& o) {
  MakeCodecOptions mo;
  mo.delimiter = o.delimiter;
  mo.row_group = o.row_group;
  CodecPtr codec = factory(domain, mo);
  if (!codec->has_encode_streaming())
    throw base::ValueError("domain '" + domain + "' has no bounded-memory encoder");
  const auto t0 = std::chrono::steady_clock::now();

  // The file is read several times (the encoder's passes, the proof): it
  // is watched from before the first read to the end of the last, and a
  // failure met in a file that changed meanwhile is told as that change.
  const base::InputWatch watch(input_path, o.input_identity);
  // One unit of the progress line's model: the encode codes the blocks;
  // there is no raw alternative.
  if (o.progress) {
    CompressProgress::Unit unit;
    unit.domain = domain;
    unit.bytes = base::file_size(input_path);
    unit.coders = base::coders_within(base::coder_budget(), base::encoder_memory(o.backend, o.preset), SIZE_MAX);
    unit.windowed = o.backend == B_XZ;
    o.progress->unit(std::move(unit));
  }
  auto step = [&o](CompressProgress::Step s, PackInput in = {}) {
    if (o.progress) o.progress->step(s, in.bytes, in.weighted, std::move(in.parts));
  };
  EncodeResult enc;
  try {
    enc = codec->encode_streaming(input_path, o.row_group);
  } catch (const base::Error&) {
    watch.check();
    throw;
  }
  step(CompressProgress::Step::kPack, pack_input(enc.streams, o.preset, o.backend, codec->stored_streams, nullptr));
  Packed packed = pack(enc.streams, o.preset, o.backend, codec->stored_streams);
  enc.streams = StreamSet();
  Bytes head(MAGIC);
  head.push_back(static_cast<char>(CODEC_ID.at(domain)));

  // The proof reads the input again block by block as the decoder hands
  // its output on, and the same read gives the digest of the trailer: the
  // input is never held whole, nor is the decoded output.
  step(CompressProgress::Step::kProof);
  FileComparer original(input_path);
  if (!ProofGate(factory, domain).proves(packed.blob, 0, original)) {
    watch.check();
    refuse_mismatch(output_path);
  }
  watch.check(original.bytes_read());
  const Bytes trailer = integrity_trailer(original.digest());
  const uint64_t written = head.size() + packed.blob.size() + trailer.size();
  step(CompressProgress::Step::kWrite);
  if (base::is_regular_target(output_path)) {
    base::TempFile tmp(base::dir_name(output_path), ".part", o.shown_output.value_or(output_path));
    tmp.write(head);
    tmp.write(packed.blob);
    tmp.write(trailer);
    tmp.commit(output_path, output_durability(o.shown_output));
  } else {
    head.append(packed.blob);
    packed = Packed();
    head.append(trailer);
    base::write_file_atomic(output_path, head);
  }
  CompressResult r;
  r.form = CompressForm::kBounded;
  r.domain = domain;
  r.codec_id = CODEC_ID.at(domain);
  r.name = base::base_name(input_path);
  r.original = original.bytes_read();
  r.written = written;
  r.stats = std::move(enc.stats);
  r.proven = true;
  r.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  if (o.progress) o.progress->unit_done();
  return r;
}

}  // namespace kz9
