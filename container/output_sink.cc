#include "container/output_sink.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <iostream>

#include "core/errors.h"

namespace kz9 {

OutputSink::OutputSink(const std::string& target) : target_(target) {
  if (!base::is_regular_target(target)) return;
  // Renaming would replace a file the user may not write; refuse as
  // opening it for writing would.
  if (::access(target.c_str(), F_OK) == 0 && ::access(target.c_str(), W_OK) != 0) {
    base::raise_errno(errno, target);
  }
  file_ = std::make_unique<base::TempFile>(base::dir_name(target), ".part");
}

void OutputSink::write(base::BytesView data) {
  if (file_) {
    file_->write(data);
  } else {
    buffer_.append(data);
  }
}

void OutputSink::commit() {
  if (file_) {
    file_->commit(target_);
    file_.reset();
  } else {
    base::write_file_atomic(target_, buffer_);  // "-" or a non-regular file: written directly
    base::Bytes().swap(buffer_);
  }
}

std::ostream& progress_stream(const std::string& output_path) {
  if (output_path == "-") return std::cerr;
  struct stat out {}, target {};
  if (::fstat(STDOUT_FILENO, &out) == 0 && ::stat(output_path.c_str(), &target) == 0 && out.st_dev == target.st_dev &&
      out.st_ino == target.st_ino)
    return std::cerr;
  return std::cout;
}

}  // namespace kz9
