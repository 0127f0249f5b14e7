#include "container/output_sink.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <iostream>

#include "core/errors.h"
#include "core/files.h"

namespace kz9 {

OutputSink::OutputSink(const std::string& target, size_t held_bytes, const std::string& shown)
    : target_(target), shown_(shown.empty() ? target : shown), held_bytes_(held_bytes) {
  if (!base::is_regular_target(target)) return;
  // Renaming would replace a file the user may not write; refuse as
  // opening it for writing would.
  if (::access(target.c_str(), F_OK) == 0 && ::access(target.c_str(), W_OK) != 0) {
    base::raise_errno(errno, target);
  }
  file_ = std::make_unique<base::TempFile>(base::dir_name(target), ".part", shown_);
}

void OutputSink::write(base::BytesView data) {
  if (file_) {
    file_->write(data);
  } else if (spill_) {
    spill_->write(data);
  } else if (buffer_.size() + data.size() <= held_bytes_) {
    buffer_.append(data);
  } else {
    // A large output for a pipe or standard output: holding it all until
    // its digest is checked would take the output's size in memory. The
    // first held_bytes_ stay; what follows waits in the temporary file.
    const size_t room = held_bytes_ - buffer_.size();
    buffer_.append(data.substr(0, room));
    spill_ = std::make_unique<base::TempFile>(base::temp_dir(), ".part", shown_);
    spill_->write(data.substr(room));
  }
}

void OutputSink::commit(base::Durability durability) {
  if (file_) {
    file_->commit(target_, durability);
    file_.reset();
  } else if (spill_) {
    spill_->close();
    base::copy_file_to(spill_->path(), target_, buffer_);  // "-" or a non-regular file: written directly
    spill_.reset();
    base::Bytes().swap(buffer_);
  } else {
    base::write_file_atomic(target_, buffer_);  // "-" or a non-regular file: written directly
    base::Bytes().swap(buffer_);
  }
}

base::Durability output_durability(const std::optional<std::string>& shown_output) {
  return shown_output ? base::Durability::kAtomic : base::Durability::kDurable;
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
