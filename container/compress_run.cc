/*
 * Routes one compress request to the compressor that fits it and returns that run's record. The
 * output path is checked first; then the stream option, the codec's registry row and the presence
 * of bytes in memory choose the route. The two streaming routes copy CompressOptions field by
 * field into their own option structs, so a new option reaches them only once it is added there.
 */
#include "container/compress_run.h"

#include <optional>
#include <utility>

#include "container/compress_queryable.h"
#include "container/registry.h"
#include "core/errors.h"
#include "core/files.h"

namespace kz9 {

namespace {

CompressResult run_bounded(const CodecFactory& factory, const std::string& domain, const CompressInput& input,
                           const std::string& output_path, const CompressOptions& o) {
  // The bounded encoder reads its file twice (encode, then proof): an
  // input in memory has no second read.
  if (input.path.empty()) throw base::ValueError("domain '" + domain + "' compresses in bounded memory from a file");
  // Designated initializers must follow the order in which QueryableStreamOptions declares its
  // fields. The chunk_lines and quote_aware options have no counterpart there and do not apply on
  // this route.
  const QueryableStreamOptions q{
      .preset = o.preset, .delimiter = o.delimiter, .backend = o.backend, .row_group = o.row_group, .quiet = o.quiet,
      .shown_output = o.shown_output, .input_identity = o.input_identity, .progress = o.progress};
  return compress_queryable_result(factory, domain, input.path, output_path, q);
}

CompressResult run_framed(const CodecFactory& factory, const std::string& domain, const CompressInput& input,
                          const std::string& output_path, const CompressOptions& o) {
  const StreamOptions s{.preset = o.preset,
                        .chunk_lines = o.chunk_lines,
                        .delimiter = o.delimiter,
                        .quote_aware = o.quote_aware,
                        .backend = o.backend,
                        .label = input.name.empty() ? std::nullopt : std::optional<std::string>(input.name),
                        .quiet = o.quiet,
                        .shown_output = o.shown_output,
                        .input_identity = o.input_identity,
                        .progress = o.progress};
  // A source takes precedence over bytes, and bytes over the path. Each call passes either a path
  // or a source and leaves the other empty.
  if (input.source) return compress_stream_result(factory, domain, std::nullopt, input.source, output_path, s);
  if (!input.bytes) return compress_stream_result(factory, domain, input.path, nullptr, output_path, s);
  MemorySource source(*input.bytes);
  return compress_stream_result(factory, domain, std::nullopt, &source, output_path, s);
}

}  // namespace

CompressResult run_compress(const CodecFactory& factory, const std::string& domain, CompressInput input,
                            const std::string& output_path, const CompressOptions& o) {
  // Before any work: the output never replaces the input, and its folder
  // takes a new file.
  if (!input.path.empty()) base::refuse_same_file(input.path, output_path);
  base::check_output_folder(output_path);
  const CodecRow* row = find_codec(domain);
  CompressResult r;
  // An unknown domain gives a null row and is not rejected here; it goes on to one of the other
  // routes.
  if (o.stream && row && row->bounded_encode) {
    r = run_bounded(factory, domain, input, output_path, o);
  } else if (o.stream) {
    r = run_framed(factory, domain, input, output_path, o);
  } else if (input.bytes) {
    const std::string name = input.name.empty() ? base::base_name(input.path) : input.name;
    // raw and prior are moved out of the by-value input; input.name is not, because it is read
    // again below.
    r = compress_bytes(factory, domain, *input.bytes, name, output_path, o, std::move(input.raw),
                       std::move(input.prior));
  } else {
    r = compress_result(factory, domain, input.path, output_path, o);
  }
  // The bounded route names its record after the file's path, so a name given by the caller is put
  // in its place here.
  if (!input.name.empty()) r.name = input.name;
  return r;
}

}  // namespace kz9
