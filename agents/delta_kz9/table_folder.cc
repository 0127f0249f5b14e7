/*
 * Reaches files by folder descriptor and name instead of by full path, so a path is resolved again
 * only where a link has to be followed. TableFolder turns an absolute path into one relative to
 * the table and opens it there; TableFile opens a file's folder that way once and looks up each
 * suffixed name in it. HeldNames gives open descriptors temporary paths and later rewrites those
 * paths in messages, while publish_at flushes and renames between two folder descriptors. Failed
 * opens are reported through errno, so callers must read it before another call changes it.
 */
#include "agents/delta_kz9/table_folder.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "core/errors.h"
#include "core/folder_fd.h"
#include "core/text.h"

namespace delta_kz9 {

TableFolder::TableFolder(std::string abs_table) : path_(std::move(abs_table)) {
  fd_ = base::open_fd(path_, O_RDONLY | O_DIRECTORY);
}

// The character after the prefix must be a slash: for the table "/data/t", "/data/t2/a" has '2' at
// index 7 and gives "". The root is handled apart because its path already ends in the slash.
std::string TableFolder::relative(const std::string& path) const {
  if (path_ == "/") return path.size() > 1 && path[0] == '/' ? path.substr(1) : "";
  if (path.size() > path_.size() + 1 && path.compare(0, path_.size(), path_) == 0 && path[path_.size()] == '/')
    return path.substr(path_.size() + 1);
  return "";
}

int TableFolder::open(const std::string& path, int flags, mode_t mode) const {
  const std::string rel = relative(path);
  if (rel.empty()) {
    errno = EXDEV;
    return -1;
  }
  return base::open_beneath(fd_.get(), rel, flags, mode);
}

// Keeps a reference to the table, which must outlive this object.
TableFile::TableFile(const TableFolder& table, std::string path)
    : table_(table), path_(std::move(path)), name_(base::base_name(path_)) {
  const std::string rel = table_.relative(path_);
  if (rel.empty()) {
    error_ = EXDEV;
    return;
  }
  const size_t slash = rel.rfind('/');
  // A file directly in the table has no slash in rel, so "." opens the table's own folder;
  // "year=2024/a.parquet" opens "year=2024".
  folder_.reset(base::open_beneath(table_.fd(), slash == std::string::npos ? "." : rel.substr(0, slash),
                                   O_RDONLY | O_DIRECTORY));
  if (folder_.get() < 0) error_ = errno;
}

int TableFile::open(const std::string& suffix, int flags, bool* via_link) const {
  if (via_link) *via_link = false;
  const std::string name = name_ + suffix;
  const std::optional<struct stat> st = entry(suffix);
  if (!st || !S_ISLNK(st->st_mode)) {
    // A missing entry comes here too, so that O_CREAT can make it. In a read or write open, a link
    // put at the name since the look above fails with ELOOP and is then handled as a link.
    const int fd = ::openat(folder_.get(), name.c_str(), flags | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd >= 0 || errno != ELOOP) return fd;
  }
  // A link at the name: followed while it stays in the table.
  if (via_link) *via_link = true;
  return table_.open(path_ + suffix, flags);
}

int TableFile::open_file(const std::string& suffix) const {
  // O_NONBLOCK lets the open of a FIFO return at once; the type is then checked on the descriptor,
  // not the name.
  base::UniqueFd fd(open(suffix, O_RDONLY | O_NONBLOCK));
  if (fd.get() < 0) return -1;
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return -1;
  if (!S_ISREG(st.st_mode)) {
    errno = EINVAL;
    return -1;
  }
  return fd.release();
}

std::optional<struct stat> TableFile::entry(const std::string& suffix) const {
  struct stat st {};
  if (::fstatat(folder_.get(), (name_ + suffix).c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return std::nullopt;
  return st;
}

bool TableFile::is_regular(const std::string& suffix) const {
  // O_PATH needs no read permission on the file and does not open a FIFO or device for reading.
  const base::UniqueFd fd(open(suffix, O_PATH));
  struct stat st {};
  return fd.get() >= 0 && ::fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode);
}

// The links lead to descriptor paths, so the caller must keep the descriptors open while the names
// are in use.
std::string HeldNames::hold(const std::vector<std::pair<int, std::string>>& files, const std::string& shown) {
  const std::string folder = dir_ + "/held" + std::to_string(next_++);
  if (::mkdir(folder.c_str(), 0700) != 0) base::raise_errno(errno, folder, "create a folder");
  for (const auto& [fd, name] : files) {
    const std::string at = folder + "/" + name;
    if (::symlink(base::descriptor_path(fd).c_str(), at.c_str()) != 0) base::raise_errno(errno, at, "create");
  }
  folders_.emplace_back(folder, shown);
  return folder;
}

std::string HeldNames::shown(std::string text) const {
  for (const auto& [held, folder] : folders_) {
    // The closing slash keeps "held1" from matching inside "held10".
    const std::string from = held + "/";
    const std::string to = folder + "/";
    // The search resumes after the inserted text, so a replacement is never itself replaced in
    // this loop.
    for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
      text.replace(at, from.size(), to);
  }
  return text;
}

// The first match decides, so a kind derived from another must be tested before it.
void raise_retold(const base::Error& e, const std::string& text) {
  if (dynamic_cast<const base::KZ9Error*>(&e)) throw base::KZ9Error(text);
  if (dynamic_cast<const base::FileNotFoundError*>(&e)) throw base::FileNotFoundError(text);
  if (dynamic_cast<const base::OSError*>(&e)) throw base::OSError(text);
  if (dynamic_cast<const base::ValueError*>(&e)) throw base::ValueError(text);
  throw base::RuntimeError(text);
}

bool publish_at(int from_dir, const std::string& from, int to_dir, const std::string& to, const std::string& shown,
                bool replace) {
  {
    // The data is flushed before the rename, so that after a crash the new name does not stand for
    // unwritten content.
    const base::UniqueFd f(::openat(from_dir, from.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (f.get() < 0) base::raise_errno(errno, shown, "write");
    if (::fsync(f.get()) != 0) base::raise_errno(errno, shown, "write");
  }
  if (!replace) {
    if (::renameat2(from_dir, from.c_str(), to_dir, to.c_str(), RENAME_NOREPLACE) == 0) {
      if (::fsync(to_dir) != 0) base::raise_errno(errno, shown, "write");
      return true;
    }
    if (errno != EEXIST && errno != EINVAL) base::raise_errno(errno, shown, "write");
    // Taken, or a file system without the no-replace rename: what stands
    // at the name is looked at. A link is replaced (what it leads to is
    // not touched); anything else is kept.
    struct stat st {};
    // A free name, possible after EINVAL, goes on to the plain rename. When false is returned, the
    // source is still in its folder.
    if (::fstatat(to_dir, to.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISLNK(st.st_mode)) return false;
  }
  if (::renameat(from_dir, from.c_str(), to_dir, to.c_str()) != 0) base::raise_errno(errno, shown, "write");
  // Makes the rename itself durable; an error raised here comes after the file already stands at
  // its new name.
  if (::fsync(to_dir) != 0) base::raise_errno(errno, shown, "write");
  return true;
}

}  // namespace delta_kz9
