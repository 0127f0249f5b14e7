// Where a decode's output goes until its digest has been checked: a
// temporary file beside a regular target (renamed into place on commit),
// or memory for a target that is not a regular file (standard output, a
// pipe, a device), written out on commit. Destroying an uncommitted sink
// leaves nothing at the target.
#pragma once

#include <memory>
#include <ostream>
#include <string>

#include "core/bytes.h"
#include "core/files.h"

namespace kz9 {

class OutputSink {
 public:
  explicit OutputSink(const std::string& target);
  OutputSink(const OutputSink&) = delete;
  OutputSink& operator=(const OutputSink&) = delete;

  void write(base::BytesView data);
  // Publishes the output at the target. REQUIRES: called at most once.
  void commit();

 private:
  std::string target_;
  std::unique_ptr<base::TempFile> file_;  // regular target
  base::Bytes buffer_;                    // any other target
};

// The stream for progress lines: standard output, or standard error when
// the decoded bytes themselves go to standard output.
std::ostream& progress_stream(const std::string& output_path);

}  // namespace kz9
