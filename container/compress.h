// Whole-file compress: encode a file with a named codec, prove the packed
// result by decoding it again with a codec built from the domain name
// alone, build the raw alternative (the whole input through the same
// backend), keep the shorter container, append the integrity trailer and
// write the file atomically.
//
// A proof that fails raises base::ProofRefused (the refusal line, shown by
// the program); nothing is written. Every other error passes unchanged,
// and an existing output file is left as it was. compress_run.h picks
// this pipeline or a streaming one for a run.
#pragma once

#include <cstdint>
#include <functional>
#include <atomic>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "codecs/codec.h"
#include "container/compress_progress.h"
#include "container/constants.h"
#include "container/proof_gate.h"
#include "container/registry.h"
#include "container/report.h"
#include "core/files.h"

namespace kz9 {

struct CompressOptions {
  int preset = 9;                           // every compressed stream and the raw alternative
  std::optional<std::string> template_csv;  // "ssh" template file
  std::optional<uint64_t> max_lines;        // line limit (the codec's keep_lines cuts the input)
  std::string delimiter = ",";              // delimited-table codecs
  bool quote_aware = false;                 // delimited-table codecs
  int backend = B_XZ;                       // every non-stored stream and the raw alternative
  std::optional<uint64_t> row_group;        // queryable codecs
  bool bloom = false;                       // "qcolumnar"
  bool quiet = false;                       // no report lines, no note
  bool keep_queryable = false;              // keep a queryable container even when raw is shorter
  std::string block_backend = "auto";       // queryable codecs
  bool stream = false;                      // run_compress: a streaming pipeline (see compress_run.h)
  int64_t chunk_lines = 500000;             // run_compress, framed streaming: lines per frame
  // The name the report shows for the input in place of its file name: a
  // caller that compresses a private temporary file names what it holds.
  std::optional<std::string> shown_name;
  // The name errors give the output in place of its path: a caller that
  // writes into a private temporary names the file it becomes.
  std::optional<std::string> shown_output;
  // The input file's identity when the caller first opened it (to hash it,
  // or to choose its codec): a change since refuses the run as a change
  // during its own read does (core/input_watch.h).
  std::optional<base::FileIdentity> input_identity;
  // The model of this compress that the progress line shown draws from,
  // if any: every pipeline tells it its steps as they begin.
  CompressProgress* progress = nullptr;
};

// The codec options of a compress run (the encoding codec's).
MakeCodecOptions codec_options(const CompressOptions& options);

// Compresses `input_path` into `output_path` and prints the report unless
// `quiet`; returns the bytes written (the chosen container plus the 36-byte
// trailer).
uint64_t compress(const std::string& domain, const std::string& input_path, const std::string& output_path,
                  const CompressOptions& options = {});

// The same with the codec objects built by `factory` (tests, and writers
// that make the table codec's header decision: table_header_factory).
uint64_t compress_with(const CodecFactory& factory, const std::string& domain, const std::string& input_path,
                       const std::string& output_path, const CompressOptions& options = {});

// The same run without the report: its record. Prints only the raw note
// (unless quiet).
CompressResult compress_result(const CodecFactory& factory, const std::string& domain, const std::string& input_path,
                               const std::string& output_path, const CompressOptions& options = {});

// The raw alternative of an input computed on a thread of its own: the
// payload of `input` through `backend` at `preset`. `payload` is invalid
// when it was not started. Its owner keeps `input` alive until the payload
// is taken or the object is gone (its destructor waits for the thread).
struct RawAlternative {
  base::BytesView input;
  int backend = B_XZ;
  int preset = 9;
  std::shared_future<base::Bytes> payload;
  // Input bytes coded so far and the CPU time they took (for the progress
  // line).
  std::shared_ptr<base::WorkTally> coded = std::make_shared<base::WorkTally>();
};

// The coders the raw alternative of `bytes` runs on at once, under the
// coder budget in force (as _backend_compress chooses them).
unsigned raw_alternative_workers(uint64_t bytes, int backend, int preset);

// An encode made before the compress (auto's trial of an input it could
// try whole): the domain, codec options and bytes it encoded, its result,
// and every compressed stream's payload. The compress takes it in place of
// encoding and packing again when all three match its own run; the proof
// still decodes what is written.
struct PriorEncode {
  std::string domain;
  MakeCodecOptions options;
  base::BytesView input;
  EncodeResult result;
  std::vector<std::string> stored;  // the codec's stored_streams
  base::ReadyPayloads ready;    // the packed payloads, with their settings
};

// Starts the raw alternative of `input` under `options` (backend, preset)
// when the resource policy gives a thread for it (extra_encode_threads())
// and, when `beside_memory` is not 0, the free memory also holds that many
// bytes of other encoders running beside it; otherwise returns one not
// started. One started is told to `options.progress`.
RawAlternative start_raw_alternative(base::BytesView input, const CompressOptions& options,
                                     uint64_t beside_memory = 0);

// The same run on an input already in memory (`input` is the whole
// file; a line limit cuts it here), reported under the file name `name`.
// A started `raw` of the same bytes, backend and preset is taken as the
// raw alternative instead of computing it again; any other is waited for
// and left unused. A `prior` encode of the same bytes, domain and codec
// options is taken in place of encoding again.
CompressResult compress_bytes(const CodecFactory& factory, const std::string& domain, base::BytesView input,
                              const std::string& name, const std::string& output_path,
                              const CompressOptions& options = {}, RawAlternative raw = {},
                              std::optional<PriorEncode> prior = std::nullopt);

// Number of worker threads the pipelines may add beside the caller's:
// 0 when KZ9_ENCODE_WORKERS is 1 or the machine has one core.
unsigned extra_encode_threads();

}  // namespace kz9
