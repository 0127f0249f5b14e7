// Whole-file compress: encode a file with a named codec, prove the packed
// result by decoding it again with a codec built from the domain name
// alone, build the raw alternative (the whole input through the same
// backend), keep the shorter container, append the integrity trailer and
// write the file atomically.
//
// A proof that fails prints the refusal line and throws
// base::ExitRequest{2}; nothing is written. Every other error passes
// unchanged, and an existing output file is left as it was.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "codecs/codec.h"
#include "container/constants.h"
#include "container/proof_gate.h"
#include "container/registry.h"
#include "container/report.h"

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
};

// The codec options of a compress run (the encoding codec's).
MakeCodecOptions codec_options(const CompressOptions& options);

// Compresses `input_path` into `output_path` and prints the report unless
// `quiet`; returns the bytes written (the chosen container plus the 36-byte
// trailer).
uint64_t compress(const std::string& domain, const std::string& input_path, const std::string& output_path,
                  const CompressOptions& options = {});

// The same with the codec objects built by `factory` (tests).
uint64_t compress_with(const CodecFactory& factory, const std::string& domain, const std::string& input_path,
                       const std::string& output_path, const CompressOptions& options = {});

// The same run without the report: its record. Prints only the raw note
// (unless quiet) and the refusal line.
CompressResult compress_result(const CodecFactory& factory, const std::string& domain, const std::string& input_path,
                               const std::string& output_path, const CompressOptions& options = {});

// The same run on an input already in memory (`input` is the whole
// file; a line limit cuts it here), reported under the file name `name`.
CompressResult compress_bytes(const CodecFactory& factory, const std::string& domain, base::BytesView input,
                              const std::string& name, const std::string& output_path,
                              const CompressOptions& options = {});

// True for the domains whose structured container compress treats as
// queryable in place (the codec table's keeps_queryable column).
bool is_queryable_domain(const std::string& domain);

// Number of worker threads the pipelines may add beside the caller's:
// 0 when KZ9_ENCODE_WORKERS is 1 or the machine has one core.
unsigned extra_encode_threads();

}  // namespace kz9
