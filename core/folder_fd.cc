#include "core/folder_fd.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <deque>
#include <vector>

#include "core/files.h"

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

}  // namespace base
