// Bounded-memory queryable compress: a queryable codec's streaming encoder
// holds one row group of column data at a time; the stream set is packed
// into an ordinary whole-file container, proven by a full decode with a
// codec built from the domain name alone against the input read again
// block by block (neither is held whole), and written atomically with its
// integrity trailer. No raw alternative: the result always stays
// queryable in place. A failed proof raises base::ProofRefused; nothing
// is written.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "container/compress.h"

namespace kz9 {

struct QueryableStreamOptions {
  int preset = 9;                     // every non-stored stream
  std::string delimiter = ",";        // "qcolumnar" only
  int backend = B_XZ;                 // every non-stored stream
  std::optional<uint64_t> row_group;  // none: the codec's default
  bool quiet = false;                 // no report lines
  // The name errors give the output in place of its path: a caller that
  // writes into a private temporary names the file it becomes.
  std::optional<std::string> shown_output;
  // The input file's identity when the caller first opened it (see
  // CompressOptions).
  std::optional<base::FileIdentity> input_identity;
  // The model the progress line shown draws from, if any (see
  // CompressOptions).
  CompressProgress* progress = nullptr;
};

// Prints the report unless quiet; returns the bytes written (container
// plus trailer). A codec without a streaming encoder raises ValueError
// before anything is read.
uint64_t compress_queryable_streaming(const std::string& domain, const std::string& input_path,
                                      const std::string& output_path, const QueryableStreamOptions& options = {});

// The same with codec objects built by `factory` (tests).
uint64_t compress_queryable_streaming_with(const CodecFactory& factory, const std::string& domain,
                                           const std::string& input_path, const std::string& output_path,
                                           const QueryableStreamOptions& options);

// The same run without the report: its record.
CompressResult compress_queryable_result(const CodecFactory& factory, const std::string& domain,
                                         const std::string& input_path, const std::string& output_path,
                                         const QueryableStreamOptions& options);

}  // namespace kz9
