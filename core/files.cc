#include "core/files.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <mutex>
#include <map>
#include <random>
#include <set>
#include <utility>
#include <vector>

#include "core/decode_buffer.h"
#include "core/errors.h"
#include "core/program.h"
#include "core/sha256.h"
#include "core/stop_point.h"
#include "core/text.h"

namespace base {

namespace {

// Paths to remove if the process is interrupted, and child process groups
// to pass the signal on to. Access from the signal handler is best effort:
// the handler only reads the fixed-size tables.
constexpr int kMaxPending = 256;
constexpr sig_atomic_t kPendingFile = 1, kPendingDir = 2;
char g_pending[kMaxPending][4096];
volatile sig_atomic_t g_pending_used[kMaxPending];  // 0, kPendingFile or kPendingDir
std::mutex g_pending_mu;
constexpr int kMaxGroups = 256;
volatile pid_t g_groups[kMaxGroups];  // 0: free
std::mutex g_groups_mu;

int register_pending(const std::string& p, sig_atomic_t kind = kPendingFile) {
  std::lock_guard<std::mutex> lock(g_pending_mu);
  if (p.size() >= sizeof g_pending[0]) return -1;
  for (int i = 0; i < kMaxPending; ++i) {
    if (!g_pending_used[i]) {
      std::memcpy(g_pending[i], p.c_str(), p.size() + 1);
      g_pending_used[i] = kind;
      return i;
    }
  }
  return -1;
}

void unregister_pending(int slot) {
  if (slot < 0) return;
  std::lock_guard<std::mutex> lock(g_pending_mu);
  g_pending_used[slot] = 0;
}

// Removes `name` (relative to `dirfd`) and, for a directory, everything
// below it, with system calls only: it runs inside a signal handler, where
// neither the allocator nor opendir may be used. Symbolic links are removed,
// never followed.
void remove_tree_at(int dirfd, const char* name, int depth) {
  if (::unlinkat(dirfd, name, 0) == 0 || (errno != EISDIR && errno != EPERM)) return;
  if (depth > 32) return;
  int fd = ::openat(dirfd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return;
  char buf[2048];
  // Removing entries while reading can make the listing skip some: read
  // again from the start until a whole pass removes nothing.
  for (bool removed = true; removed;) {
    removed = false;
    ::lseek(fd, 0, SEEK_SET);
    long n;
    while ((n = ::syscall(SYS_getdents64, fd, buf, sizeof buf)) > 0) {
      for (long off = 0; off < n;) {
        // struct linux_dirent64: d_ino (8), d_off (8), d_reclen (2), d_type (1), d_name.
        unsigned short reclen;
        std::memcpy(&reclen, buf + off + 16, sizeof reclen);
        const char* entry = buf + off + 19;
        if (std::strcmp(entry, ".") != 0 && std::strcmp(entry, "..") != 0) {
          remove_tree_at(fd, entry, depth + 1);
          removed = true;
        }
        off += reclen;
      }
    }
  }
  ::close(fd);
  ::unlinkat(dirfd, name, AT_REMOVEDIR);
}

extern "C" void cleanup_and_reraise(int sig) {
  int saved = errno;
  for (int i = 0; i < kMaxGroups; ++i)
    if (g_groups[i] > 0) ::kill(-g_groups[i], sig);
  for (int i = 0; i < kMaxPending; ++i) {
    if (g_pending_used[i] == kPendingFile) ::unlink(g_pending[i]);
    else if (g_pending_used[i] == kPendingDir) remove_tree_at(AT_FDCWD, g_pending[i], 0);
  }
  errno = saved;
  ::signal(sig, SIG_DFL);
  ::raise(sig);
}

std::string random_token() {
  static thread_local std::mt19937_64 rng{std::random_device{}()};
  static const char* alphabet = "abcdefghijklmnopqrstuvwxyz0123456789";
  std::string s;
  for (int i = 0; i < 12; ++i) s += alphabet[rng() % 36];
  return s;
}

// Raises the error of errno for `path`: "cannot <action> '<path>': ...".
[[noreturn]] void throw_os(const char* action, const std::string& path) { raise_errno(errno, path, action); }

// The process's file-creation mask. Linux reports it in /proc; setting the
// mask to read it back would, for that moment, let files other threads
// create come out world-writable, so that is only the fallback.
mode_t current_umask() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("Umask:", 0) != 0) continue;
    char* end = nullptr;
    unsigned long mask = std::strtoul(line.c_str() + 6, &end, 8);
    if (end != line.c_str() + 6) return static_cast<mode_t>(mask & 0777);
  }
  static std::mutex fallback;
  std::lock_guard<std::mutex> lock(fallback);
  mode_t um = ::umask(0);
  ::umask(um);
  return um;
}

}  // namespace

namespace {

// close(2) of `fd`, which is -1 afterwards whatever close says: Linux
// frees the descriptor even when close reports an error, and closing it
// again could close a file another thread has opened since. False, with
// errno set, when close reported one: a file system that writes at close
// (NFS, FUSE, a quota) says there that the data did not reach the file.
bool close_succeeds(int& fd) {
  const int rc = ::close(fd);
  fd = -1;
  return rc == 0;
}

}  // namespace

void fsync_path(const std::string& path, int flags) {
  int fd = ::open(path.c_str(), flags | O_CLOEXEC);
  if (fd < 0) throw_os("open", path);
  const int rc = ::fsync(fd);
  const int e = errno;
  if (!close_succeeds(fd) && rc == 0) throw_os("write", path);
  errno = e;
  if (rc != 0) throw_os("write", path);
}

void flush_to_disk(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) throw_os("open", path);
  fsync_path(path, S_ISDIR(st.st_mode) ? O_RDONLY | O_DIRECTORY : O_RDONLY);
}

int register_child_group(pid_t pgid) {
  install_cleanup_handlers();
  std::lock_guard<std::mutex> lock(g_groups_mu);
  for (int i = 0; i < kMaxGroups; ++i) {
    if (g_groups[i] == 0) {
      g_groups[i] = pgid;
      return i;
    }
  }
  return -1;
}

void unregister_child_group(int slot) {
  if (slot < 0) return;
  std::lock_guard<std::mutex> lock(g_groups_mu);
  g_groups[slot] = 0;
}

void install_cleanup_handlers() {
  static std::once_flag once;
  std::call_once(once, [] {
    struct sigaction sa {};
    sa.sa_handler = cleanup_and_reraise;
    sigemptyset(&sa.sa_mask);
    for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE, SIGXFSZ, SIGXCPU, SIGALRM, SIGUSR1, SIGUSR2}) {
      struct sigaction old {};
      sigaction(sig, nullptr, &old);
      if (old.sa_handler == SIG_DFL) sigaction(sig, &sa, nullptr);
    }
  });
}

Bytes read_file(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw_os("open", path);
  struct stat st {};
  Bytes out;
  // A regular file is read straight into room of its size (asking for huge
  // pages: a large input otherwise costs a page fault per 4 KiB); a file
  // that grows meanwhile, or one of unknown size, in 64 KiB steps past it.
  size_t have = 0;
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
    out.reserve(static_cast<size_t>(st.st_size) + 1);
    base::advise_huge_pages(out.data(), out.capacity());
    out.resize(static_cast<size_t>(st.st_size));
  }
  char buf[1 << 16];
  while (true) {
    // Into the room while there is some; the end (or more) through `buf`.
    const bool room = have < out.size();
    ssize_t n = room ? ::read(fd, out.data() + have, out.size() - have) : ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      ::close(fd);
      errno = e;
      throw_os("read", path);
    }
    if (n == 0) break;
    if (!room) out.append(buf, static_cast<size_t>(n));
    have += static_cast<size_t>(n);
  }
  ::close(fd);
  out.resize(have);
  return out;
}

void write_all(int fd, BytesView data, const std::string& path) {
  size_t off = 0;
  while (off < data.size()) {
    ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Standard output's loss reads alike in every program, whatever wrote.
      if (fd == STDOUT_FILENO) throw StdoutLost(errno);
      throw_os("write", path);
    }
    off += static_cast<size_t>(n);
  }
}

void write_file(const std::string& path, BytesView data) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) throw_os("open", path);
  try {
    write_all(fd, data, path);
  } catch (...) {
    ::close(fd);
    throw;
  }
  if (!close_succeeds(fd)) throw_os("write", path);
}

bool path_exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

uint64_t file_size(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) throw_os("open", path);
  return static_cast<uint64_t>(st.st_size);
}

FileIdentity identity_of(const struct stat& st) {
  return FileIdentity{st.st_dev, st.st_ino, st.st_size,
                      int64_t{st.st_mtim.tv_sec} * 1000000000 + st.st_mtim.tv_nsec};
}

std::optional<FileIdentity> regular_file_identity(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return identity_of(st);
}

namespace {

// stat(2) of `path`, or of the descriptor `std_fd` when `path` is "-".
bool stat_target(const std::string& path, int std_fd, struct stat& st) {
  return path == "-" ? ::fstat(std_fd, &st) == 0 : ::stat(path.c_str(), &st) == 0;
}

}  // namespace

void refuse_same_file(const std::string& input, const std::string& output) {
  struct stat in {}, out {};
  const bool in_exists = stat_target(input, STDIN_FILENO, in), out_exists = stat_target(output, STDOUT_FILENO, out);
  bool same = false;
  if (in_exists && out_exists) {
    // Only a regular file is replaced: a terminal or /dev/null read and
    // written is no loss.
    same = S_ISREG(in.st_mode) && in.st_dev == out.st_dev && in.st_ino == out.st_ino;
  } else if (!in_exists && !out_exists && input != "-" && output != "-") {
    std::error_code ea, eb;
    const auto a = std::filesystem::weakly_canonical(std::filesystem::absolute(input, ea), ea);
    const auto b = std::filesystem::weakly_canonical(std::filesystem::absolute(output, eb), eb);
    same = !ea && !eb && a == b;
  }
  if (!same) return;
  if (input == "-" && output == "-")
    throw SameFileRefused("input and output are the same file: standard input is standard output");
  if (input == "-") throw SameFileRefused("input and output are the same file: '" + output + "' (standard input)");
  throw SameFileRefused("input and output are the same file: '" + input + "'");
}

void check_output_folder(const std::string& output) {
  if (output == "-") return;
  struct stat st {};
  if (::stat(output.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
    // A folder standing at the output would refuse the finished file only
    // after the whole work.
    if (S_ISDIR(st.st_mode)) raise_errno(EISDIR, output);
    return;
  }
  const std::string dir = dir_name(output);
  const std::string cannot = "cannot write '" + output + "': ";
  if (::stat(dir.c_str(), &st) != 0) {
    if (errno == ENOENT) throw FileNotFoundError(cannot + "there is no folder '" + dir + "'");
    if (errno == ENOTDIR) throw NotADirectoryError(cannot + "'" + dir + "' is not a folder");
    raise_errno(errno, dir);
  }
  if (!S_ISDIR(st.st_mode)) throw NotADirectoryError(cannot + "'" + dir + "' is not a folder");
  if (::access(dir.c_str(), W_OK | X_OK) != 0) {
    if (errno == EACCES || errno == EROFS || errno == EPERM)
      throw PermissionError(cannot + "the folder '" + dir + "' is not writable");
    raise_errno(errno, dir);
  }
}

std::string base_name(const std::string& path) {
  auto p = path.find_last_of('/');
  return p == std::string::npos ? path : path.substr(p + 1);
}

std::string dir_name(const std::string& path) {
  auto p = path.find_last_of('/');
  if (p == std::string::npos) return ".";
  if (p == 0) return "/";
  return path.substr(0, p);
}

namespace {

// Standard output ("-"), or an existing file at `path` that is neither a
// regular file nor a folder: a device, a pipe, a socket.
bool is_device_or_pipe(const std::string& path) {
  if (path == "-") return true;
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode);
}

}  // namespace

std::string temp_dir_for(const std::string& target) {
  return is_device_or_pipe(target) ? temp_dir() : dir_name(target);
}

bool is_terminal_output(const std::string& output) { return output == "-" && ::isatty(STDOUT_FILENO); }

std::string terminal_refusal(const std::string& what, const std::string& example) {
  return "refusing to write " + what + " to a terminal: name an output file, or redirect standard output (" + example +
         ")";
}

std::string temp_dir() {
  const char* t = std::getenv("TMPDIR");
  return (t && *t) ? t : "/tmp";
}

namespace {

// A temporary that cannot be made in `dir`: "cannot create a temporary
// <what> in '<dir>': <words>", and, when TMPDIR chose `dir`, the way to
// choose another. The temporary's own name is never shown.
[[noreturn]] void temp_failure(int err, const std::string& dir, const std::string& what) {
  std::string message = errno_message(err, dir, "create a temporary " + what + " in");
  const char* t = std::getenv("TMPDIR");
  if (t && *t && dir == t) message += " (TMPDIR names it: set TMPDIR to a folder you may write, or unset it)";
  raise_errno_text(err, message);
}

}  // namespace

namespace {

// Every temporary lives in a folder of its own writer: "<dir>/.kz9tmp-<pid>-
// <12 letters or digits>", mode 0700, on which the writer holds an
// exclusive flock(2) for as long as it lives. The kernel drops the lock
// when the writer ends in any way (also when it is killed outright), so a
// later writer in the same folder, or in the temporary folder (TMPDIR),
// tells a folder whose writer is gone by the lock it can take, and removes
// it with what it holds. A folder whose lock is held is never touched, and
// only folders of exactly that form, owned by this user and of mode 0700,
// are ever removed, and empty ones being made whose writers have ended
// (see kMakingMode). (Names alone cannot say whether a writer lives: a pid
// can be reused, and can belong to another pid namespace.)
constexpr std::string_view kOwnedHead = ".kz9tmp-";

}  // namespace

bool is_temp_folder_name(std::string_view name) {
  if (!name.starts_with(kOwnedHead)) return false;
  name.remove_prefix(kOwnedHead.size());
  const size_t dash = name.find('-');
  if (dash == 0 || dash == std::string_view::npos || dash > 10 || name.size() != dash + 1 + 12) return false;
  for (size_t i = 0; i < name.size(); ++i) {
    const char c = name[i];
    const bool ok = i < dash ? (c >= '0' && c <= '9') : i == dash || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
    if (!ok) return false;
  }
  return true;
}

namespace {

// Whether `rest` is "-XXXXXX" (with `pid`: "-<pid>-XXXXXX"), the tail
// mkdtemp gives a run folder.
bool run_folder_tail(std::string_view rest, bool pid) {
  const auto alnum = [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
  };
  if (rest.empty() || rest[0] != '-') return false;
  rest.remove_prefix(1);
  if (pid) {
    const size_t dash = rest.find('-');
    if (dash == 0 || dash == std::string_view::npos || dash > 10) return false;
    if (!std::all_of(rest.begin(), rest.begin() + static_cast<std::ptrdiff_t>(dash), [](char c) { return c >= '0' && c <= '9'; }))
      return false;
    rest.remove_prefix(dash + 1);
  }
  return rest.size() == 6 && std::all_of(rest.begin(), rest.end(), alnum);
}

}  // namespace

std::optional<std::string_view> work_folder_owner(std::string_view name) {
  if (name == kCloudWorkName) return "kz9_cloud";
  if (name.starts_with(kSqlArchiverRunHead) && run_folder_tail(name.substr(kSqlArchiverRunHead.size()), false))
    return "sqlarchiver";
  static constexpr std::pair<std::string_view, std::string_view> kHeads[] = {
      {kMigrateStagingHead, "kz9_migrate"}, {kMigrateRunHead, "kz9_migrate"}, {kDeltaWorkHead, "delta_kz9"},
      {kDeltaRehydrateHead, "delta_kz9"},   {kDeltaScratchHead, "delta_kz9"}, {kLiveRunHead, "kz9_live"},
      {kTierRunHead, "kz9_tier"}};
  for (const auto& [head, owner] : kHeads)
    if (name.starts_with(head) && run_folder_tail(name.substr(head.size()), true)) return owner;
  if (name.starts_with(kWatchRunHead) && name.size() > kWatchRunHead.size() + 12) {
    const std::string_view tree = name.substr(kWatchRunHead.size(), 12);
    const auto hex = [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); };
    if (std::all_of(tree.begin(), tree.end(), hex) && run_folder_tail(name.substr(kWatchRunHead.size() + 12), true))
      return "kz9_watch";
  }
  return std::nullopt;
}

bool is_work_folder_name(std::string_view name) { return is_temp_folder_name(name) || work_folder_owner(name); }

std::string passed_over_text(const std::string& shown, std::optional<std::string_view> owner) {
  return "passed over " + shown + "/ (" +
         (owner ? std::string(*owner) + "'s work folder" : std::string("a table's folder: its files are the table's")) +
         ")";
}

bool is_segment_file_name(std::string_view name) {
  constexpr std::string_view pre = "seg_", suf = ".kz9";
  if (name.size() < pre.size() + 6 + suf.size() || !name.starts_with(pre) || !name.ends_with(suf)) return false;
  const std::string_view digits = name.substr(pre.size(), name.size() - pre.size() - suf.size());
  return std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool is_table_file_name(std::string_view name) { return name == "_manifest.json" || is_segment_file_name(name); }

namespace {

// A folder is made not writable by its owner (mode 0500) and given its
// form's mode only once its writer holds its lock: a folder of the form
// that its owner may not write in is one being made, and goes only once
// the process its name gives has ended (and it is empty, as a kill before
// the lock leaves it). So no folder is taken for an ended writer's
// between its making and its lock. (The pid is that of the writer's own
// pid namespace: a cleanup in another one may take a folder being made,
// whose writer then makes another.)
constexpr mode_t kMakingMode = 0500;

// Whether the process a folder's name gives has ended (in this pid
// namespace).
bool process_gone(std::string_view name) {
  name.remove_prefix(kOwnedHead.size());
  int64_t pid = 0;
  for (const char c : name.substr(0, name.find('-'))) pid = pid * 10 + (c - '0');
  return pid > 0 && pid <= std::numeric_limits<pid_t>::max() && ::kill(static_cast<pid_t>(pid), 0) != 0 &&
         errno == ESRCH;
}

std::function<void(const std::string&)>& folder_made_hook() {
  static std::function<void(const std::string&)> hook;
  return hook;
}

// The folder in a writer's folder that holds the files it keeps while it
// removes them (see KeepFolder).
constexpr const char* kKeepName = "keep";

// Whether every file kept in the writer's folder open at `folder` (none
// when it holds no folder "keep") stands in `dir` again, each put back
// where it is not (put_kept_back).
bool kept_files_put_back(int folder, int dir) {
  const int keep = ::openat(folder, kKeepName, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (keep < 0) return errno == ENOENT;
  const int list_fd = ::dup(keep);
  DIR* d = list_fd >= 0 ? ::fdopendir(list_fd) : nullptr;
  if (!d) {
    if (list_fd >= 0) ::close(list_fd);
    ::close(keep);
    return false;
  }
  std::vector<std::string> names;
  while (const dirent* e = ::readdir(d))
    if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) names.emplace_back(e->d_name);
  ::closedir(d);
  bool all = true;
  for (const std::string& name : names) all = put_kept_back(keep, dir, name).has_value() && all;
  ::close(keep);
  return all;
}

// Removes the owned folders in `dir` whose writers are gone; errors are
// not raised (what cannot be removed stays for a later run).
void remove_ended_folders(const std::string& dir) {
  const int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd < 0) return;
  const int list_fd = ::dup(dfd);
  DIR* d = list_fd >= 0 ? ::fdopendir(list_fd) : nullptr;
  if (!d) {
    if (list_fd >= 0) ::close(list_fd);
    ::close(dfd);
    return;
  }
  std::vector<std::string> names;
  while (const dirent* e = ::readdir(d))
    if (is_temp_folder_name(e->d_name)) names.emplace_back(e->d_name);
  ::closedir(d);
  for (const std::string& name : names) {
    struct stat st {};
    if (::fstatat(dfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(st.st_mode) ||
        st.st_uid != ::geteuid())
      continue;
    if ((st.st_mode & 0200) == 0) {
      // Being made, or its writer was killed before its lock: empty.
      if (process_gone(name)) ::unlinkat(dfd, name.c_str(), AT_REMOVEDIR);
      continue;
    }
    const int fd = ::openat(dfd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) continue;
    // Under the lock: no writer can take the folder meanwhile. A file it
    // kept while removing it is put back first.
    if (::fstat(fd, &st) == 0 && st.st_uid == ::geteuid() && (st.st_mode & 07777) == 0700 &&
        ::flock(fd, LOCK_EX | LOCK_NB) == 0 && kept_files_put_back(fd, dfd))
      remove_tree_at(dfd, name.c_str(), 0);
    ::close(fd);
  }
  ::close(dfd);
}

// Each folder is looked through once per process: the first temporary
// there, and the first anywhere for the temporary folder.
void remove_ended_folders_once(const std::string& dir) {
  static std::mutex mu;
  static std::set<std::string> done;
  std::vector<std::string> todo;
  {
    std::lock_guard<std::mutex> lock(mu);
    for (const std::string& d : {temp_dir(), dir})
      if (done.insert(d).second) todo.push_back(d);
  }
  for (const std::string& d : todo) remove_ended_folders(d);
}

// A folder of this writer (see above): its path, the descriptor that
// holds its lock, and its interrupt-cleanup slot.
struct OwnedFolder {
  std::string path;
  int fd = -1;
  int slot = -1;
};

// Makes an owned folder in `dir`; raises errno's error with `fail` (which
// names what the user knows). One not `interruptible` stays where it is
// when the process is interrupted.
OwnedFolder make_owned_folder(const std::string& dir, const std::function<void(int)>& fail,
                              bool interruptible = true) {
  install_cleanup_handlers();
  remove_ended_folders_once(dir);
  for (int attempt = 0; attempt < 100; ++attempt) {
    const std::string path = dir + "/" + std::string(kOwnedHead) + std::to_string(::getpid()) + "-" + random_token();
    if (::mkdir(path.c_str(), kMakingMode) != 0) {
      if (errno == EEXIST) continue;
      fail(errno);
    }
    ::chmod(path.c_str(), kMakingMode);  // whatever the umask: readable, to be opened and locked
    if (folder_made_hook()) folder_made_hook()(path);
    const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0 && errno == ENOENT) continue;  // taken by a cleanup in another pid namespace (see above)
    if (fd < 0) fail(errno);
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0 && (errno == EWOULDBLOCK || errno == EINTR)) {
      ::close(fd);
      continue;
    }
    // (A file system without locks: the folder is used unlocked, and no
    // later run removes it: none can tell whether its writer lives.) Now
    // the folder takes the form a later run recognizes.
    struct stat st {};
    if (::fchmod(fd, 0700) != 0) {
      const int err = errno;
      ::close(fd);
      ::rmdir(path.c_str());
      fail(err);
    }
    if (::fstat(fd, &st) != 0 || st.st_nlink == 0) {
      ::close(fd);
      continue;
    }
    if (!interruptible) return {path, fd, -1};
    std::error_code ec;
    const std::string absolute = std::filesystem::absolute(path, ec).string();
    return {path, fd, register_pending(ec ? path : absolute, kPendingDir)};
  }
  fail(EEXIST);
  throw OSError("unreachable");
}

// Removes the folder with what it holds and lets its lock go.
void drop_owned_folder(OwnedFolder& f) {
  if (f.path.empty()) return;
  remove_tree_at(AT_FDCWD, f.path.c_str(), 0);
  unregister_pending(f.slot);
  if (f.fd >= 0) ::close(f.fd);
  f = OwnedFolder{};
}

// The folders inside the temporary folder (one per TMPDIR in use) that
// hold this process's temporaries without an owner object: those of
// create_temp_file and TempDir. Removed when the process exits.
struct RunFolders {
  std::mutex made;  // held while a temporary is made in a folder, or the folder removed
  std::mutex mu;
  std::map<std::string, OwnedFolder> by_tmpdir;
  pid_t owner = ::getpid();
};
RunFolders& run_folders() {
  static RunFolders* folders = [] {
    auto* f = new RunFolders;  // never destroyed: exit handlers may still use it
    std::atexit([] {
      RunFolders& r = run_folders();
      if (r.owner != ::getpid()) return;  // a forked child's exit: the folders are its parent's
      std::lock_guard<std::mutex> lock(r.mu);
      for (auto& [tmpdir, folder] : r.by_tmpdir) drop_owned_folder(folder);
    });
    return f;
  }();
  return *folders;
}

// This process's folder in the temporary folder (made on first use, made
// again when something removed it).
std::string run_folder(const std::function<void(int)>& fail) {
  RunFolders& r = run_folders();
  const std::string tmpdir = temp_dir();
  std::lock_guard<std::mutex> lock(r.mu);
  if (r.owner != ::getpid()) {
    // A forked child: the folders are its parent's, left as they are.
    for (auto& [dir, folder] : r.by_tmpdir) {
      unregister_pending(folder.slot);
      ::close(folder.fd);
    }
    r.by_tmpdir.clear();
    r.owner = ::getpid();
  }
  auto it = r.by_tmpdir.find(tmpdir);
  if (it != r.by_tmpdir.end()) {
    struct stat st {};
    if (::fstat(it->second.fd, &st) == 0 && st.st_nlink > 0) return it->second.path;
    drop_owned_folder(it->second);
    r.by_tmpdir.erase(it);
  }
  OwnedFolder f = make_owned_folder(tmpdir, fail);
  const std::string path = f.path;
  r.by_tmpdir.emplace(tmpdir, std::move(f));
  return path;
}

// Removes this process's folder in the temporary folder that holds
// `path` once it holds nothing more (under the lock of the folders, so that
// no temporary is being made in it meanwhile).
void drop_run_folder_if_empty(const std::string& path) {
  RunFolders& r = run_folders();
  std::lock_guard<std::mutex> lock(r.mu);
  if (r.owner != ::getpid()) return;
  for (auto it = r.by_tmpdir.begin(); it != r.by_tmpdir.end(); ++it) {
    if (dir_name(path) != it->second.path) continue;
    if (::rmdir(it->second.path.c_str()) == 0) {
      unregister_pending(it->second.slot);
      ::close(it->second.fd);
      r.by_tmpdir.erase(it);
    }
    return;
  }
}

}  // namespace

std::string create_temp_file(const std::string& prefix, const std::string& suffix) {
  const auto fail = [](int err) { temp_failure(err, temp_dir(), "file"); };
  RunFolders& r = run_folders();
  std::lock_guard<std::mutex> lock(r.made);
  std::string tmpl = run_folder(fail) + "/" + prefix + "XXXXXX" + suffix;
  const int fd = ::mkostemps(tmpl.data(), static_cast<int>(suffix.size()), O_CLOEXEC);
  if (fd < 0) fail(errno);
  ::close(fd);
  return tmpl;
}

void remove_ended_temp_folders(const std::string& dir) { remove_ended_folders(dir); }

KeepFolder::KeepFolder(const std::string& dir) {
  OwnedFolder f = make_owned_folder(dir, [&](int err) { raise_errno(err, dir, "create a folder in"); },
                                    /*interruptible=*/false);
  path_ = std::move(f.path);
  folder_fd_ = f.fd;
  if (::mkdirat(folder_fd_, kKeepName, 0700) == 0)
    keep_fd_ = ::openat(folder_fd_, kKeepName, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (keep_fd_ < 0) {
    const int err = errno;
    remove_tree_at(AT_FDCWD, path_.c_str(), 0);
    ::close(folder_fd_);
    raise_errno(err, dir, "create a folder in");
  }
}

std::string KeepFolder::kept_path(const std::string& name) const {
  return base_name(path_) + "/" + kKeepName + "/" + name;
}

KeepFolder::~KeepFolder() {
  ::close(keep_fd_);
  if (!left_) remove_tree_at(AT_FDCWD, path_.c_str(), 0);
  ::close(folder_fd_);
}

std::optional<std::string> put_kept_back(int keep, int dir, const std::string& name) {
  struct stat kept {};
  if (::fstatat(keep, name.c_str(), &kept, AT_SYMLINK_NOFOLLOW) != 0) return std::nullopt;
  for (int n = 0; n < 100; ++n) {
    const std::string as = n == 0 ? name : name + ".kept" + (n == 1 ? "" : "-" + std::to_string(n));
    // Moved back, never over what stands there; where the file system has
    // no such rename, linked and then unlinked from `keep`.
    int rc = ::renameat2(keep, name.c_str(), dir, as.c_str(), RENAME_NOREPLACE);
    if (rc != 0 && errno == EINVAL) {
      rc = ::linkat(keep, name.c_str(), dir, as.c_str(), 0);
      if (rc == 0) ::unlinkat(keep, name.c_str(), 0);
    }
    if (rc == 0) {
      ::fsync(dir);  // best effort: the file stands whatever the flush says
      return as;
    }
    if (errno != EEXIST) return std::nullopt;
    struct stat there {};
    if (::fstatat(dir, as.c_str(), &there, AT_SYMLINK_NOFOLLOW) == 0 && there.st_dev == kept.st_dev &&
        there.st_ino == kept.st_ino)
      return as;
  }
  errno = EEXIST;
  return std::nullopt;
}

void set_temp_folder_made_hook(std::function<void(const std::string& folder)> hook) {
  folder_made_hook() = std::move(hook);
}

namespace {

std::optional<std::string>& shown_temp_override() {
  static std::optional<std::string> dir;
  return dir;
}

}  // namespace

std::string shown_temp_dir() { return shown_temp_override().value_or(temp_dir()); }

ShownTempDir::ShownTempDir(std::string dir) : previous_(shown_temp_override()) {
  shown_temp_override() = std::move(dir);
}

ShownTempDir::~ShownTempDir() { shown_temp_override() = previous_; }

void remove_temp_file(const std::string& path) {
  ::unlink(path.c_str());
  RunFolders& r = run_folders();
  std::lock_guard<std::mutex> lock(r.made);
  drop_run_folder_if_empty(path);
}

namespace {

// Raises errno's error `err` for a temporary that becomes (or serves)
// `shown`: "cannot write '<shown>': <words>", with the temporary folder
// named when the temporary lives there rather than beside `shown`.
[[noreturn]] void fail_for(int err, const std::string& shown, const std::string& dir) {
  std::string message = errno_message(err, shown, "write");
  const std::string tmp = temp_dir();
  if (shown != "-" && dir != dir_name(shown) && (dir == tmp || dir.starts_with(tmp + "/")))
    message += " (in the temporary folder '" + shown_temp_dir() + "')";
  raise_errno_text(err, message);
}

// The one step by which a finished file becomes the user's: its data
// flushed to the disk (kDurable), the descriptor that wrote it closed with
// close's answer checked, the file renamed over `to`, and the folder that
// holds `to` flushed (kDurable), so that after a crash of the machine `to`
// is the old file or the new one, whole. `fd` is the descriptor that wrote
// the file (-1: closed already; it is opened again to be flushed), and is
// -1 afterwards. `mode`, when given, is the mode the file gets before the
// rename. `held`, when not empty, is a free name on the file system of
// `to` where the old `to` waits until the new one is flushed: a failed
// flush of the folder puts it back (or removes a new `to` that replaced
// nothing), so that no failure leaves anything published. Every failure
// raises "cannot write '<shown>': <reason>". With `keep_held`, the old
// `to` stays at `held` after a publication, for the caller to put back or
// remove; the answer says what the publication replaced.
struct Replaced {
  bool held = false;     // the old `to` waits at `held`
  bool nothing = false;  // no file stood at `to`
};
Replaced publish_file(int& fd, const std::string& from, const std::string& to, Durability durability,
                      std::optional<mode_t> mode, const std::string& held, const std::string& shown,
                      bool keep_held = false) {
  const auto failed = [&](int err) {
    if (fd >= 0) ::close(fd);
    fd = -1;
    raise_errno(err, shown, "write");
  };
  const bool durable = durability == Durability::kDurable;
  if (durable) {
    if (fd < 0) fd = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0 || ::fsync(fd) != 0) failed(errno);
  }
  // Inside the writer's own folder (mode 0700) the mode of the finished
  // file shows nobody the data before the rename.
  if (mode && fd >= 0) ::fchmod(fd, *mode);
  if (mode && fd < 0) ::chmod(from.c_str(), *mode);
  if (fd >= 0 && !close_succeeds(fd)) failed(errno);
  bool holding = false, replaces_nothing = false;
  if (durable && !held.empty()) {
    holding = ::linkat(AT_FDCWD, to.c_str(), AT_FDCWD, held.c_str(), 0) == 0;
    replaces_nothing = !holding && errno == ENOENT;
  }
  if (::rename(from.c_str(), to.c_str()) != 0) {
    const int err = errno;
    if (holding) ::unlink(held.c_str());
    failed(err);
  }
  if (durable) {
    // The rename lives in the folder: unflushed, a crash may bring back
    // the old name.
    int dir = ::open(dir_name(to).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    int err = dir < 0 ? errno : 0;
    if (dir >= 0 && ::fsync(dir) != 0) err = errno;
    if (dir >= 0 && !close_succeeds(dir) && err == 0) err = errno;
    if (err != 0) {
      if (holding) {
        ::rename(held.c_str(), to.c_str());
      } else if (replaces_nothing) {
        ::unlink(to.c_str());
      }
      failed(err);
    }
  }
  if (holding && !keep_held) ::unlink(held.c_str());
  return {holding, replaces_nothing};
}

// Flushes the folder `dir` to the disk; a failure is not raised.
void flush_folder_quietly(const std::string& dir) {
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

}  // namespace

TempFile::TempFile(const std::string& dir, const std::string& suffix, const std::string& shown)
    : shown_(shown), dir_(dir) {
  const auto fail = [&](int err) {
    if (shown.empty()) temp_failure(err, dir, "file");
    if (dir == dir_name(shown)) {
      // The folder of the user's file is missing, no folder or not
      // writable: said of the file, as a check before the work says it.
      check_output_folder(shown);
    }
    fail_for(err, shown, dir);
  };
  OwnedFolder f = make_owned_folder(dir, fail);
  folder_ = std::move(f.path);
  folder_fd_ = f.fd;
  slot_ = f.slot;
  for (int attempt = 0; attempt < 100; ++attempt) {
    // The file's own name also says it is a temporary, for the listings
    // that pass over such names.
    std::string p = folder_ + "/" + std::string(kOwnedHead) + random_token() + suffix;
    int fd = ::open(p.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd >= 0) {
      path_ = std::move(p);
      fd_ = fd;
      return;
    }
    if (errno != EEXIST) {
      const int err = errno;
      remove();
      fail(err);
    }
  }
  remove();
  fail(EEXIST);
}

TempFile::~TempFile() {
  try {
    remove();
  } catch (...) {
  }
}

void TempFile::write(BytesView data) {
  if (shown_.empty()) {
    write_all(fd_, data, path_);
  } else {
    for (size_t off = 0; off < data.size();) {
      const ssize_t n = ::write(fd_, data.data() + off, data.size() - off);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) fail_for(errno, shown_, dir_);
      off += static_cast<size_t>(n);
    }
  }
  // A large file is handed to the disk while it is written, so that the
  // flush that publishes it waits only for its last part. A hint: it
  // neither waits nor fails.
  written_ += data.size();
  if (written_ - handed_ >= kHandOver) {
    ::sync_file_range(fd_, static_cast<off_t>(handed_), static_cast<off_t>(written_ - handed_), SYNC_FILE_RANGE_WRITE);
    handed_ = written_;
  }
}

void TempFile::close() {
  if (fd_ < 0 || close_succeeds(fd_)) return;
  if (shown_.empty()) throw_os("write", path_);
  fail_for(errno, shown_, dir_);
}

void TempFile::commit(const std::string& target, Durability durability) {
  stop_point();  // the last moment the work's caller may end it with nothing published
  if (is_device_or_pipe(target)) {
    // A pipe or a device takes the bytes: a rename would put a file in
    // place of the device itself.
    close();
    copy_file_to(path_, target);
    remove();
    return;
  }
  const std::string& shown = shown_.empty() ? target : shown_;
  // The old target waits in the writer's folder until the new one is
  // flushed.
  publish_file(fd_, path_, target, durability, 0666 & ~current_umask(), folder_.empty() ? "" : path_ + ".old", shown);
  owned_ = false;
  remove();  // the writer's folder, now empty, and its lock
}

void TempFile::commit_undoable(const std::string& target) {
  if (is_device_or_pipe(target) || folder_.empty()) {
    commit(target);
    return;
  }
  const Replaced r = publish_file(fd_, path_, target, Durability::kDurable, 0666 & ~current_umask(), path_ + ".old",
                                  shown_.empty() ? target : shown_, true);
  // The writer's folder stays, with the old target in it, until the
  // object dies or the publication is taken back.
  owned_ = false;
  published_ = target;
  holds_old_ = r.held;
  replaced_nothing_ = r.nothing;
}

void TempFile::take_back() {
  if (published_.empty()) return;
  if (holds_old_) {
    ::rename((path_ + ".old").c_str(), published_.c_str());
  } else if (replaced_nothing_) {
    ::unlink(published_.c_str());
  }
  // (A file system that refused the link leaves the new file: nothing
  // holds the old one.)
  if (holds_old_ || replaced_nothing_) flush_folder_quietly(dir_name(published_));
  published_.clear();
  holds_old_ = replaced_nothing_ = false;
}

void TempFile::remove() {
  if (fd_ >= 0) ::close(fd_);  // a removed file's data is wanted by nobody
  fd_ = -1;
  if (owned_ && !path_.empty()) ::unlink(path_.c_str());
  owned_ = false;
  OwnedFolder f{folder_, folder_fd_, slot_};
  drop_owned_folder(f);
  folder_.clear();
  folder_fd_ = -1;
  slot_ = -1;
}

TempDir::TempDir(const std::string& prefix) : TempDir(std::string(), prefix) {}

TempDir::TempDir(const std::string& dir, const std::string& prefix) {
  install_cleanup_handlers();
  // In the system temporary folder: inside this process's own folder
  // there, which a later run removes if this one is killed.
  const std::string shown_dir = dir.empty() ? temp_dir() : dir;
  const auto fail = [&](int err) { temp_failure(err, shown_dir, "folder"); };
  std::unique_lock<std::mutex> made(run_folders().made, std::defer_lock);
  if (dir.empty()) made.lock();
  std::string tmpl = (dir.empty() ? run_folder(fail) : dir) + "/" + prefix + "-XXXXXX";
  if (!::mkdtemp(tmpl.data())) fail(errno);  // the folder, not a name never made
  in_run_folder_ = dir.empty();
  // Registered by absolute path: the handler must not depend on the
  // working directory of the moment.
  path_ = tmpl;
  std::error_code ec;
  std::string absolute = std::filesystem::absolute(tmpl, ec).string();
  slot_ = register_pending(ec ? tmpl : absolute, kPendingDir);
}

void TempDir::keep() {
  unregister_pending(slot_);
  slot_ = -1;
  kept_ = true;
}

TempDir::~TempDir() {
  unregister_pending(slot_);
  if (kept_) return;
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
  if (in_run_folder_) {
    std::lock_guard<std::mutex> lock(run_folders().made);
    drop_run_folder_if_empty(path_);
  }
}

void rename_durable(const std::string& from, const std::string& to, const std::string& held) {
  int fd = -1;
  publish_file(fd, from, to, Durability::kDurable, std::nullopt, held, to);
}

bool is_regular_target(const std::string& path) {
  if (path == "-") return false;
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return true;  // new file
  return S_ISREG(st.st_mode);
}

void write_file_atomic(const std::string& target, BytesView data, Durability durability, const std::string& shown) {
  write_parts_atomic(target, {data}, durability, shown);
}

namespace {

// Writes what `write_parts` hands on to a target that is not a regular
// path: standard output for "-", else the device or pipe opened for
// writing.
void write_to_stream_target(const std::string& target, const std::function<void(int, const std::string&)>& write_parts) {
  const bool out = target == "-";
  const int fd = out ? STDOUT_FILENO : ::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) throw_os("open", target);
  try {
    write_parts(fd, target);
  } catch (...) {
    if (!out) ::close(fd);
    throw;
  }
  int opened = fd;
  if (!out && !close_succeeds(opened)) throw_os("write", target);
}

}  // namespace

void copy_file_to(const std::string& from, const std::string& target, BytesView head) {
  UniqueFd in = open_fd(from, O_RDONLY);
  write_to_stream_target(target, [&](int fd, const std::string& shown) {
    write_all(fd, head, shown);
    std::vector<char> slice(size_t{1} << 20);
    for (;;) {
      const ssize_t n = ::read(in.get(), slice.data(), slice.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) throw_os("read", from);
      if (n == 0) return;
      write_all(fd, BytesView(slice.data(), static_cast<size_t>(n)), shown);
    }
  });
}

void write_parts_atomic(const std::string& target, std::initializer_list<BytesView> parts, Durability durability,
                        const std::string& shown) {
  if (!is_regular_target(target)) {
    write_to_stream_target(target, [&](int fd, const std::string& shown) {
      for (BytesView part : parts) write_all(fd, part, shown);
    });
    return;
  }
  // The temporary is ours alone: every error names the target, the path
  // the caller knows.
  TempFile tmp(dir_name(target), ".part", shown.empty() ? target : shown);
  for (BytesView part : parts) tmp.write(part);
  tmp.commit(target, durability);
}

void UniqueFd::reset(int fd) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

UniqueFd open_fd(const std::string& path, int flags, mode_t mode) {
  UniqueFd fd(::open(path.c_str(), flags | O_CLOEXEC, mode));
  if (fd.get() < 0) raise_errno(errno, path);
  return fd;
}

std::string sha256_fd(int fd, const std::string& path) {
  Sha256 h;
  std::string buf(size_t{1} << 20, '\0');
  while (true) {
    const ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      raise_errno(errno, path, "read");
    }
    if (n == 0) break;
    h.update(BytesView(buf.data(), static_cast<size_t>(n)));
  }
  return hex(h.digest());
}

std::string sha256_file(const std::string& path, int flags) {
  const UniqueFd fd = open_fd(path, O_RDONLY | flags, 0);
  return sha256_fd(fd.get(), path);
}

}  // namespace base
