#include "core/folder_fd.h"

#include <fcntl.h>
#include <stdio.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <deque>
#include <vector>

#include "core/errors.h"
#include "core/files.h"
#include "core/text.h"

namespace base {
namespace {

constexpr int kMaxLinks = 40;  // as many as the kernel follows

// The components of a relative path, in order ("a//b/" gives a, b).
void split_into(const std::string& rel, std::deque<std::string>& out, bool front) {
  std::vector<std::string> parts;
  for (size_t at = 0; at <= rel.size();) {
    size_t end = rel.find('/', at);
    if (end == std::string::npos) end = rel.size();
    if (end > at) parts.emplace_back(rel.substr(at, end - at));
    at = end + 1;
  }
  if (front)
    out.insert(out.begin(), parts.begin(), parts.end());
  else
    out.insert(out.end(), parts.begin(), parts.end());
}

// The text of the link `name` in the folder `dir`; false (errno set) when
// it is none.
bool read_link_at(int dir, const std::string& name, std::string& to) {
  std::vector<char> buf(4096);
  for (;;) {
    const ssize_t n = ::readlinkat(dir, name.c_str(), buf.data(), buf.size());
    if (n < 0) return false;
    if (static_cast<size_t>(n) < buf.size()) {
      to.assign(buf.data(), static_cast<size_t>(n));
      return true;
    }
    buf.resize(buf.size() * 2);
  }
}

bool is_link_at(int dir, const std::string& name) {
  struct stat st {};
  return ::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode);
}

int fail(int err) {
  errno = err;
  return -1;
}

}  // namespace

int open_beneath_by_walk(int dirfd, const std::string& rel, int flags, mode_t mode) {
  if (!rel.empty() && rel[0] == '/') return fail(EXDEV);
  std::deque<std::string> todo;
  split_into(rel, todo, false);
  // The folders entered below `dirfd`, innermost last: ".." leaves the
  // innermost, and none is left to leave at `dirfd` itself.
  std::vector<UniqueFd> entered;
  auto here = [&] { return entered.empty() ? dirfd : entered.back().get(); };
  int links = 0;
  // The path named `dirfd` itself ("", "."): open it as asked.
  if (todo.empty()) todo.emplace_back(".");
  while (!todo.empty()) {
    const std::string c = todo.front();
    todo.pop_front();
    const bool last = todo.empty();
    if (c == "..") {
      if (entered.empty()) return fail(EXDEV);
      entered.pop_back();
      if (last) todo.emplace_back(".");
      continue;
    }
    if (c == "." && !last) continue;
    if (!last) {
      const int fd = ::openat(here(), c.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (fd >= 0) {
        entered.emplace_back(fd);
        continue;
      }
      const int err = errno;
      std::string to;
      if ((err != ENOTDIR && err != ELOOP) || !is_link_at(here(), c) || !read_link_at(here(), c, to)) return fail(err);
      if (++links > kMaxLinks) return fail(ELOOP);
      if (to.empty() || to[0] == '/') return fail(EXDEV);
      split_into(to, todo, true);
      continue;
    }
    const int fd = ::openat(here(), c.c_str(), flags | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd >= 0) return fd;
    const int err = errno;
    // A link at the last component: followed below the folder, unless the
    // caller asked for none to be followed there.
    std::string to;
    if (err != ELOOP || (flags & O_NOFOLLOW) || !is_link_at(here(), c) || !read_link_at(here(), c, to))
      return fail(err);
    if (++links > kMaxLinks) return fail(ELOOP);
    if (to.empty() || to[0] == '/') return fail(EXDEV);
    split_into(to, todo, true);
    if (todo.empty()) todo.emplace_back(".");
  }
  return fail(ENOENT);  // not reached: the last component returns
}

int open_beneath(int dirfd, const std::string& rel, int flags, mode_t mode) {
  struct open_how how {};
  how.flags = static_cast<uint64_t>(flags | O_CLOEXEC);
  how.mode = (flags & (O_CREAT | O_TMPFILE)) ? mode : 0;
  how.resolve = RESOLVE_BENEATH;
  const std::string path = rel.empty() ? "." : rel;
  // A rename elsewhere during the lookup makes the kernel unsure that a
  // ".." stayed below: it asks for another try.
  for (int tries = 0; tries < 8; ++tries) {
    const long fd = ::syscall(SYS_openat2, dirfd, path.c_str(), &how, sizeof how);
    if (fd >= 0) return static_cast<int>(fd);
    if (errno == EAGAIN) continue;
    // No openat2 here (an older kernel, or a filter that refuses it).
    if (errno == ENOSYS || errno == EPERM || errno == E2BIG) break;
    return -1;
  }
  return open_beneath_by_walk(dirfd, rel, flags, mode);
}

std::string descriptor_path(int fd) {
  return "/proc/" + std::to_string(::getpid()) + "/fd/" + std::to_string(fd);
}

HeldRoot::HeldRoot(std::string abs_path) : path_(std::move(abs_path)) {
  fd_ = open_fd(path_, O_RDONLY | O_DIRECTORY);
}

std::string HeldRoot::relative(const std::string& path) const {
  if (path_ == "/") return path.size() > 1 && path[0] == '/' ? path.substr(1) : "";
  if (path.size() > path_.size() + 1 && path.compare(0, path_.size(), path_) == 0 && path[path_.size()] == '/')
    return path.substr(path_.size() + 1);
  return "";
}

int HeldRoot::open(const std::string& path, int flags, mode_t mode) const {
  const std::string rel = relative(path);
  if (rel.empty()) {
    errno = EXDEV;
    return -1;
  }
  return open_beneath(fd_.get(), rel, flags, mode);
}

HeldFile::HeldFile(const HeldRoot& root, std::string path)
    : root_(root), path_(std::move(path)), name_(base_name(path_)) {
  const std::string rel = root_.relative(path_);
  if (rel.empty()) {
    error_ = EXDEV;
    return;
  }
  const size_t slash = rel.rfind('/');
  folder_.reset(
      open_beneath(root_.fd(), slash == std::string::npos ? "." : rel.substr(0, slash), O_RDONLY | O_DIRECTORY));
  if (folder_.get() < 0) error_ = errno;
}

int HeldFile::open(const std::string& suffix, int flags, bool* via_link) const {
  if (via_link) *via_link = false;
  const std::string name = name_ + suffix;
  const std::optional<struct stat> st = entry(suffix);
  if (!st || !S_ISLNK(st->st_mode)) {
    const int fd = ::openat(folder_.get(), name.c_str(), flags | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd >= 0 || errno != ELOOP) return fd;
  }
  // A link at the name: followed while it stays below the root.
  if (via_link) *via_link = true;
  return root_.open(path_ + suffix, flags);
}

int HeldFile::open_file(const std::string& suffix, int flags, mode_t* kind) const {
  const UniqueFd at(open(suffix, O_PATH));
  if (at.get() < 0) return -1;
  return open_regular(at.get(), flags, kind);
}

std::optional<struct stat> HeldFile::entry(const std::string& suffix) const {
  struct stat st {};
  if (::fstatat(folder_.get(), (name_ + suffix).c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return std::nullopt;
  return st;
}

std::optional<struct stat> HeldFile::target(const std::string& suffix) const {
  const UniqueFd fd(open(suffix, O_PATH));
  struct stat st {};
  if (fd.get() < 0 || ::fstat(fd.get(), &st) != 0) return std::nullopt;
  return st;
}

bool HeldFile::in_place() const {
  const std::string rel = root_.relative(path_);
  const size_t slash = rel.rfind('/');
  const UniqueFd now(open_beneath(root_.fd(), slash == std::string::npos ? "." : rel.substr(0, slash),
                                  O_PATH | O_DIRECTORY));
  struct stat at {}, held {};
  return now.get() >= 0 && ::fstat(now.get(), &at) == 0 && ::fstat(folder_.get(), &held) == 0 &&
         at.st_dev == held.st_dev && at.st_ino == held.st_ino;
}

namespace {

// The path the folder open at `fd` has now, as the kernel tells it.
std::string path_now(int fd) {
  std::string to;
  if (!read_link_at(AT_FDCWD, descriptor_path(fd), to)) return descriptor_path(fd);
  return to;
}

}  // namespace

HeldFile::Removal HeldFile::remove(const FileIdentity& id, const std::string& shown, const RemovalSteps& steps) const {
  // The held folder removed (with the file in it) is told from one moved.
  const auto gone = [&] {
    struct stat st {};
    return ::fstat(folder_.get(), &st) == 0 && st.st_nlink == 0;
  };
  if (!in_place()) return {gone() ? Removal::kFolderGone : Removal::kMoved, ""};
  // What the name holds now: the file itself, or a link that leads to it
  // below the root (the link is then what goes). The entry is known by its
  // own identity from here on: a link cannot be changed, only replaced.
  const std::optional<struct stat> at = entry("");
  if (!at) return {Removal::kChanged, ""};
  if (S_ISLNK(at->st_mode)) {
    const std::optional<struct stat> to = target("");
    if (!to || !same_file(*to, id)) return {Removal::kChanged, ""};
  } else if (!same_file(*at, id)) {
    return {Removal::kChanged, ""};
  }
  std::optional<KeepFolder> made;
  try {
    made.emplace(descriptor_path(folder_.get()));
  } catch (const Error& e) {
    // Said of the file: the folder's descriptor path means nothing to a user.
    const std::string text = e.what();
    const size_t words = text.find("': ");
    raise_retold(e, "cannot remove '" + shown + "': " + (words == std::string::npos ? text : text.substr(words + 3)));
  }
  KeepFolder& keep = *made;
  if (steps.taking) steps.taking();
  // The one call that takes the name, whatever it holds by now.
  if (::renameat(folder_.get(), name_.c_str(), keep.fd(), name_.c_str()) != 0) {
    if (errno == ENOENT) return {gone() ? Removal::kFolderGone : Removal::kChanged, ""};
    raise_errno(errno, shown, "remove");
  }
  if (steps.taken) steps.taken();
  // Puts what was taken back in the folder: under its name, or beside it
  // when the name was taken again meanwhile; its path when not under its
  // name ("" when it is). Left in the writer's folder, which stays, when
  // it can go nowhere (the next cleanup there puts it back).
  const auto put_back = [&]() -> std::optional<std::string> {
    if (const std::optional<std::string> as = put_kept_back(keep.fd(), folder_.get(), name_))
      return *as == name_ ? "" : path_now(folder_.get()) + "/" + *as;
    if (gone()) return std::nullopt;
    keep.leave();
    return path_now(folder_.get()) + "/" + keep.kept_path(name_);
  };
  struct stat taken {};
  if (::fstatat(keep.fd(), name_.c_str(), &taken, AT_SYMLINK_NOFOLLOW) != 0 || taken.st_dev != at->st_dev ||
      taken.st_ino != at->st_ino) {
    // Another file took the name after the checks: it is not ours to remove.
    const std::optional<std::string> other = put_back();
    if (!other) return {Removal::kFolderGone, ""};
    return {Removal::kChanged, *other};
  }
  if (!in_place()) {
    // The folder left its place while the name was taken: the file goes
    // back where it was, whatever that folder is called now.
    if (gone()) return {Removal::kFolderGone, ""};
    const std::optional<std::string> as = put_back();
    if (!as) return {Removal::kFolderGone, ""};
    return as->empty() ? Removal{Removal::kPutBack, ""} : Removal{Removal::kKeptAside, *as};
  }
  if (::unlinkat(keep.fd(), name_.c_str(), 0) != 0) {
    const int err = errno;
    put_back();
    raise_errno(err, shown, "remove");
  }
  return {Removal::kRemoved, ""};
}

std::string kind_words(mode_t mode) {
  if (S_ISDIR(mode)) return "a folder";
  if (S_ISFIFO(mode)) return "a FIFO";
  if (S_ISSOCK(mode)) return "a socket";
  if (S_ISCHR(mode) || S_ISBLK(mode)) return "a device";
  if (S_ISLNK(mode)) return "a link";
  return "an entry of another kind";
}

int open_regular(int at, int flags, mode_t* kind) {
  struct stat st {};
  if (::fstat(at, &st) != 0) return -1;
  if (!S_ISREG(st.st_mode)) {
    if (kind) *kind = st.st_mode;
    errno = EINVAL;
    return -1;
  }
  // The descriptor's path leads to the very file judged, whatever its
  // name holds by now.
  return ::open(descriptor_path(at).c_str(), flags | O_CLOEXEC | O_NOCTTY);
}

void take_mode(int fd, const struct stat& of, const std::string& shown) {
  if (::geteuid() == 0 && ::fchown(fd, of.st_uid, of.st_gid) != 0) raise_errno(errno, shown);
  if (::fchmod(fd, of.st_mode & 07777) != 0) raise_errno(errno, shown);
}

FileIdentity identity_of_fd(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return {};
  return identity_of(st);
}

bool HeldFile::is_regular(const std::string& suffix) const {
  const UniqueFd fd(open(suffix, O_PATH));
  struct stat st {};
  return fd.get() >= 0 && ::fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode);
}

std::string HeldNames::hold(const std::vector<std::pair<int, std::string>>& files, const std::string& shown) {
  const std::string folder = dir_ + "/held" + std::to_string(next_++);
  if (::mkdir(folder.c_str(), 0700) != 0) raise_errno(errno, folder, "create a folder");
  for (const auto& [fd, name] : files) {
    const std::string at = folder + "/" + name;
    if (::symlink(descriptor_path(fd).c_str(), at.c_str()) != 0) raise_errno(errno, at, "create");
  }
  folders_.emplace_back(folder, shown);
  return folder;
}

std::string HeldNames::shown(std::string text) const {
  for (const auto& [held, folder] : folders_) {
    const std::string from = held + "/";
    const std::string to = folder + "/";
    for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
      text.replace(at, from.size(), to);
  }
  return text;
}

void raise_retold(const Error& e, const std::string& text) {
  if (dynamic_cast<const KZ9Error*>(&e)) throw KZ9Error(text);
  if (dynamic_cast<const FileNotFoundError*>(&e)) throw FileNotFoundError(text);
  if (dynamic_cast<const OSError*>(&e)) throw OSError(text);
  if (dynamic_cast<const ValueError*>(&e)) throw ValueError(text);
  throw RuntimeError(text);
}

bool publish_at(int from_dir, const std::string& from, int to_dir, const std::string& to, const std::string& shown,
                bool replace) {
  {
    const UniqueFd f(::openat(from_dir, from.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (f.get() < 0) raise_errno(errno, shown, "write");
    if (::fsync(f.get()) != 0) raise_errno(errno, shown, "write");
  }
  if (!replace) {
    if (::renameat2(from_dir, from.c_str(), to_dir, to.c_str(), RENAME_NOREPLACE) == 0) {
      if (::fsync(to_dir) != 0) raise_errno(errno, shown, "write");
      return true;
    }
    if (errno != EEXIST && errno != EINVAL) raise_errno(errno, shown, "write");
    // Taken, or a file system without the no-replace rename: what stands
    // at the name is looked at. A link is replaced (what it leads to is
    // not touched); anything else is kept.
    struct stat st {};
    if (::fstatat(to_dir, to.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISLNK(st.st_mode)) return false;
  }
  if (::renameat(from_dir, from.c_str(), to_dir, to.c_str()) != 0) raise_errno(errno, shown, "write");
  if (::fsync(to_dir) != 0) raise_errno(errno, shown, "write");
  return true;
}

}  // namespace base
