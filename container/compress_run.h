// One compress run, whichever its pipeline: the one entry point of the
// kz9 program's compress and of every agent, application and service that
// archives a file. The codec table and the options pick the pipeline:
//
//   whole file (no `stream`)        the input in memory, proven, the raw
//                                   alternative beside it, the shorter kept
//   bounded (`stream`, a codec      one row group at a time, proven against
//   with a bounded encoder)         the input read again (compress_queryable.h)
//   framed (`stream`, any other     chunks of `chunk_lines` lines, each
//   streamable codec)               proven (compress_stream.h)
//
// The output appears whole or not at all (a temporary file beside it,
// renamed into place), and the run's record comes back: what was kept
// (codec_id says whether the raw fallback won), its sizes and figures.
// Nothing is printed but the whole-file raw note (unless quiet); the
// caller prints the record (print_compress_result) or reads it.
//
// Before any work, an output that would replace the input file and an
// output whose folder cannot take a new file are refused
// (base::refuse_same_file, base::check_output_folder). An input file that
// changed while it was read (or since options.input_identity was taken)
// raises base::InputChanged once the read ends, before anything is
// written (core/input_watch.h).
//
// A refused proof raises base::ProofRefused: nothing was written, except
// by a framed run, whose output (exact, the refused chunks stored raw)
// stands and whose refusal text carries its report first. Every other
// error passes unchanged, and an existing output is left as it was.
#pragma once

#include <optional>
#include <string>

#include "container/compress.h"
#include "container/compress_stream.h"
#include "core/bytes.h"

namespace kz9 {

// What a run compresses.
struct CompressInput {
  std::string path;                      // the input file (may be empty when `bytes` holds the input)
  std::optional<base::BytesView> bytes;  // the whole input, already read (whole-file and framed runs)
  ByteSource* source = nullptr;          // framed runs: an open stream, read as it comes (its owner closes it)
  std::string name;                      // the name the record gives it; empty: the path's last component
  RawAlternative raw;                    // whole file: a raw alternative of `bytes` already under way
  std::optional<PriorEncode> prior;      // whole file: auto's trial encode of `bytes`
};

// Compresses `input` as `domain` into `output_path` (see above).
CompressResult run_compress(const CodecFactory& factory, const std::string& domain, CompressInput input,
                            const std::string& output_path, const CompressOptions& options = {});

}  // namespace kz9
