// Where a decode's output goes until its digest has been checked: a
// temporary file beside a regular target (renamed into place on commit),
// or, for a target that is not a regular file (standard output, a pipe, a
// device), its first `held_bytes` in memory and the rest in a temporary
// file in temp_dir(), both written out on commit, in order. Destroying an
// uncommitted sink leaves nothing at the target and removes its temporary
// file.
#pragma once

#include <memory>
#include <optional>
#include <ostream>
#include <string>

#include "core/bytes.h"
#include "core/files.h"

namespace kz9 {

class OutputSink {
 public:
  // Output a sink for a target that is not a regular file keeps in memory
  // before it moves to a temporary file.
  static constexpr size_t kHeldBytes = size_t{64} << 20;

  // `shown`, when given, is what a failed write names in place of
  // `target` (the user's file, when the target is a private temporary).
  explicit OutputSink(const std::string& target, size_t held_bytes = kHeldBytes, const std::string& shown = "");
  OutputSink(const OutputSink&) = delete;
  OutputSink& operator=(const OutputSink&) = delete;

  void write(base::BytesView data);
  // Publishes the output at the target (a regular file by the publish
  // step of base::TempFile::commit). REQUIRES: called at most once.
  void commit(base::Durability durability = base::Durability::kDurable);

 private:
  std::string target_;
  std::string shown_;
  size_t held_bytes_;
  std::unique_ptr<base::TempFile> file_;   // regular target
  base::Bytes buffer_;                     // any other target: its first held_bytes_
  std::unique_ptr<base::TempFile> spill_;  // any other target: what follows them
};

// How a compress or decompress publishes its output: flushed to the disk,
// unless it is a caller's private temporary (one whose errors name another
// file, `shown_output`), which the caller publishes, and so flushes, as
// what it becomes.
base::Durability output_durability(const std::optional<std::string>& shown_output);

// The stream for progress lines: standard output, or standard error when
// the decoded bytes themselves go to standard output.
std::ostream& progress_stream(const std::string& output_path);

}  // namespace kz9
