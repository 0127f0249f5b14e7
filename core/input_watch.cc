#include "core/input_watch.h"

#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <utility>

#include "core/text.h"

namespace base {

namespace {

// Whether `st` is a file whose size and time tell whether it changed: a
// regular file that is not standard input and not on /proc or /sys.
bool watchable(const std::string& path, const struct stat& st) {
  if (!S_ISREG(st.st_mode)) return false;
  struct stat in {};
  if (::fstat(STDIN_FILENO, &in) == 0 && in.st_dev == st.st_dev && in.st_ino == st.st_ino) return false;
  struct statfs fs {};
  if (::statfs(path.c_str(), &fs) == 0 && (fs.f_type == PROC_SUPER_MAGIC || fs.f_type == SYSFS_MAGIC)) return false;
  return true;
}

}  // namespace

InputChanged::InputChanged(const std::string& input) : OSError(quoted_name(input) + " changed while it was read") {}

InputWatch::InputWatch(std::string path, std::optional<FileIdentity> since) : path_(std::move(path)) {
  // The caller's identity holds whatever stands at the name now: a file
  // replaced by a pipe since is a change, not an input read as it comes.
  if (since) {
    taken_ = since;
    return;
  }
  struct stat st {};
  if (path_ == "-" || ::stat(path_.c_str(), &st) != 0 || !watchable(path_, st)) return;
  taken_ = identity_of(st);
}

bool InputWatch::unchanged(std::optional<uint64_t> bytes_read) const {
  if (!taken_) return true;
  struct stat st {};
  // Gone (deleted, or a folder on its path renamed) is changed too.
  if (::stat(path_.c_str(), &st) != 0 || identity_of(st) != *taken_) return false;
  return !bytes_read || *bytes_read == static_cast<uint64_t>(taken_->size);
}

void InputWatch::check(std::optional<uint64_t> bytes_read) const {
  if (!unchanged(bytes_read)) throw changed();
}

Bytes read_input(const std::string& path, std::optional<FileIdentity> since) {
  const InputWatch watch(path, since);
  Bytes data = read_file(path);
  watch.check(data.size());
  return data;
}

}  // namespace base
